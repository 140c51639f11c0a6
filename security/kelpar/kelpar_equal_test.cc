/*
 * Table test of kelpar::IsEqual over pairs of tokens; each case is checked in both argument
 * orders, so the comparison must be symmetric.
 */
#include "security/kelpar/kelpar_equal.h"

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace kelpar {
namespace {

// A token with the given entries; `one_hop` unset when null.
Kelpar Token(std::vector<std::string> entries, const char* one_hop) {
  Kelpar token;
  for (std::string& entry : entries) {
    token.add_signature_and_message(std::move(entry));
  }
  // Null leaves the one-hop field unset, while an empty string sets it; the second case tells
  // these apart.
  if (one_hop != nullptr) token.set_one_hop_message(one_hop);
  return token;
}

TEST(KelparIsEqualTest, ComparesBytesInOrder) {
  using namespace std::string_literals;
  Kelpar unknown_only;
  // Field 9 is added only as unknown data, so this token must still equal a default one.
  unknown_only.mutable_unknown_fields()->AddVarint(9, 1);
  struct Case {
    const char* what;
    Kelpar a;
    Kelpar b;
    bool equal;
  };
  // The string literals with the s suffix keep their zero byte, so entries must be compared over
  // their full length, not just up to the first zero.
  for (const Case& c : std::vector<Case>{
           {"two defaults", Kelpar(), Kelpar(), true},
           {"empty one-hop against unset", Token({}, ""), Kelpar(), true},
           {"same entries", Token({"a", "b"}, "h"), Token({"a", "b"}, "h"),
            true},
           {"entries in another order", Token({"a", "b"}, nullptr),
            Token({"b", "a"}, nullptr), false},
           {"unknown fields only", unknown_only, Kelpar(), true},
           {"an entry a prefix of the other", Token({"ab"}, nullptr),
            Token({"abc"}, nullptr), false},
           {"different counts", Token({"a"}, nullptr),
            Token({"a", "a"}, nullptr), false},
           {"one-hop messages differ", Token({"a"}, "x"), Token({"a"}, "y"),
            false},
           {"bytes past a zero byte", Token({"a\0b"s}, nullptr),
            Token({"a\0c"s}, nullptr), false},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsEqual(c.a, c.b), c.equal);
    EXPECT_EQ(IsEqual(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace kelpar
