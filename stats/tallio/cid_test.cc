#include "stats/tallio/cid.h"

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace stats_tallio {
namespace {

TEST(CIDTest, BuildJoinsThreePartsAndCutsTheLongOnes) {
  const std::string huge(40000, 'a');
  struct Case {
    std::string one, two, three;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", "", "++"},
           {"x", "", "", "x++"},
           {"a", "bb", "ccc", "a+bb+ccc"},
           // The first part keeps 32,765 bytes; the others are cut away.
           {huge, "b", "c", std::string(32765, 'a') + "++"},
           {"a", huge, "c", "a+" + std::string(32764, 'a') + "+"},
           {"a", "b", huge, "a+b+" + std::string(32763, 'a')},
       }) {
    SCOPED_TRACE(c.text.substr(0, 8));
    CID cid;
    cid.Build(c.one, c.two, c.three);
    EXPECT_EQ(cid.text(), c.text);
    EXPECT_EQ(cid.Empty(), c.text == "++");
  }
}

TEST(CIDTest, EmptinessAndOwnership) {
  EXPECT_TRUE(CID().Empty());
  EXPECT_TRUE(CID::kCIDEmpty.Empty());
  EXPECT_EQ(CID::kCIDEmpty.text(), "++");

  CID cid;
  cid.Build("one", "two", "three");
  // Rebuilding releases the old text (the leak checker sees it otherwise).
  cid.Build("four", "", "six");
  EXPECT_FALSE(cid.Empty());
  CID copy = cid;
  cid.Build("", "", "");
  EXPECT_EQ(copy.text(), "four++six");
  EXPECT_TRUE(cid.Empty());
  CID moved = std::move(copy);
  EXPECT_EQ(moved.text(), "four++six");
  moved = CID::kCIDEmpty;
  EXPECT_TRUE(moved.Empty());
}

TEST(CIDTest, AssignReusesAnOwnedBufferOnlyWhenItHoldsTheText) {
  struct Case {
    const char* target;  // null: a target with no text
    const char* source;  // null: a source with no text
    bool same_buffer;
  };
  for (const Case& c : std::vector<Case>{
           {"abc+d+ef", "a+b+c", true},  // shorter
           {"abc+d+ef", "xyz+w+uv", true},  // equal length
           {"a+b+c", "abc+d+ef", false},  // longer
           {nullptr, "a+b+c", false},
           {"a+b+c", nullptr, false},
       }) {
    SCOPED_TRACE(std::string(c.target ? c.target : "-") + " <- " +
                 (c.source ? c.source : "-"));
    auto make = [](const char* text) {
      CID cid;
      if (text == nullptr) return cid;
      const std::string s(text);
      const size_t a = s.find('+'), b = s.find('+', a + 1);
      cid.Build(s.substr(0, a), s.substr(a + 1, b - a - 1), s.substr(b + 1));
      return cid;
    };
    CID target = make(c.target);
    const CID source = make(c.source);
    const char* before = target.text().data();
    target.AssignReusingBuffer(source);
    EXPECT_EQ(target.text(), source.text());
    if (c.source != nullptr) {
      // A buffer too short is freed before the new one is allocated, which
      // may then land at the same address: only reuse shows by address.
      // Writing past a kept short buffer is AddressSanitizer's to catch.
      if (c.same_buffer) EXPECT_EQ(target.text().data(), before);
      EXPECT_NE(target.text().data(), source.text().data());
    }
  }
  // "++" counts as empty: the copy has no text at all.
  CID target;
  target.Build("a", "b", "c");
  target.AssignReusingBuffer(CID::kCIDEmpty);
  EXPECT_EQ(target.text(), "");
}

}  // namespace
}  // namespace stats_tallio
