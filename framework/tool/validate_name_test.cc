/*
 * Exercises the port-name helpers: the three character rules with their exact error texts, the
 * forms that ParseTagIndexName and ParseTagIndex accept and reject, outputs left unchanged after a
 * rejection, the internal error for an index past the limit or a null output, the dying wrappers,
 * and the shortest texts built by CatTag and CatStream.
 */
#include "framework/tool/validate_name.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace tool {
namespace {

using ::testing::HasSubstr;

TEST(ValidateNameTest, CharacterRules) {
  EXPECT_TRUE(ValidateName("_a1").ok());
  EXPECT_TRUE(ValidateTag("_A1").ok());
  EXPECT_TRUE(ValidateNumber("0").ok());
  EXPECT_TRUE(ValidateNumber("120").ok());
  // The expected text holds a backslash followed by n, which shows that the newline is escaped in
  // the message.
  EXPECT_EQ(ValidateName("a\nb"),
            absl::InvalidArgumentError(
                "Name \"a\\nb\" does not match \"[a-z_][a-z0-9_]*\"."));
  EXPECT_EQ(ValidateTag("Video"),
            absl::InvalidArgumentError(
                "Tag \"Video\" does not match \"[A-Z_][A-Z0-9_]*\"."));
  EXPECT_EQ(ValidateNumber("02"),
            absl::InvalidArgumentError(
                "Number \"02\" does not match \"(0|[1-9][0-9]*)\"."));
  for (const char* bad : {"", "1abc", "aB"}) {
    EXPECT_FALSE(ValidateName(bad).ok()) << bad;
  }
  for (const char* bad : {"", "-1", "1a"}) {
    EXPECT_FALSE(ValidateNumber(bad).ok()) << bad;
  }
}

TEST(ParseTagIndexNameTest, ParsesValidForms) {
  struct Case {
    const char* text;
    const char* tag;
    int index;
    const char* name;
  };
  // Covers each accepted form: a bare name gets index -1 and TAG:name gets index 0, "_:_" shows
  // that a lone underscore is both a valid tag and a valid name, and 10000 is the largest index
  // accepted.
  for (const Case& c : std::vector<Case>{
           {"frames", "", -1, "frames"},
           {"VIDEO:frames", "VIDEO", 0, "frames"},
           {"VIDEO:2:frames", "VIDEO", 2, "frames"},
           {"_:_", "_", 0, "_"},
           {"VIDEO:10000:x", "VIDEO", 10000, "x"},
       }) {
    SCOPED_TRACE(c.text);
    std::string tag, name;
    int index;
    ASSERT_TRUE(ParseTagIndexName(c.text, &tag, &index, &name).ok());
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(name, c.name);
  }
}

TEST(ParseTagIndexNameTest, RejectsOtherForms) {
  // All of these fail with the same syntax error: ":frames" has an empty tag, "VIDEO::frames" an
  // empty number, "VIDEO:02:frames" a leading zero, "A:1:b:c" four pieces, and the others a piece
  // that misses its pattern.
  for (const char* text :
       {":frames", "VIDEO::frames", "VIDEO:02:frames", "video:frames",
        "VIDEO:Frames", "1abc", "", "A:1:b:c", "VIDEO:x:frames"}) {
    SCOPED_TRACE(text);
    // Sentinel values show that a failed parse leaves every output untouched.
    std::string tag = "keep", name = "keep";
    int index = 42;
    EXPECT_EQ(
        ParseTagIndexName(text, &tag, &index, &name),
        absl::InvalidArgumentError(absl::StrCat(
            "TAG:index:name is invalid, \"", text,
            "\" does not match "
            "\"([A-Z_][A-Z0-9_]*:((0|[1-9][0-9]*):)?)?[a-z_][a-z0-9_]*\" "
            "(examples: \"TAG:name\" \"VIDEO:2:name_b\", \"longer_name\").")));
    EXPECT_EQ(tag, "keep");
    EXPECT_EQ(index, 42);
    EXPECT_EQ(name, "keep");
  }
  std::string tag, name;
  int index;
  // One past the limit fails inside the index conversion with kInternal, not with the syntax error
  // above.
  absl::Status too_large =
      ParseTagIndexName("VIDEO:10001:x", &tag, &index, &name);
  EXPECT_EQ(too_large.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(too_large.message(), HasSubstr("kMaxCollectionItemId"));
  // A null output pointer is caught by RET_CHECK and reported as an internal error instead of
  // being dereferenced.
  EXPECT_EQ(ParseTagIndexName("x", nullptr, &index, &name).code(),
            absl::StatusCode::kInternal);
}

TEST(ParseTagIndexTest, ParsesAndRejects) {
  struct Case {
    const char* text;
    const char* tag;
    int index;
  };
  // ParseTagIndex, unlike ParseTagIndexName, accepts an empty tag, and the empty string parses to
  // ("", 0).
  for (const Case& c : std::vector<Case>{{"", "", 0},
                                         {"VIDEO", "VIDEO", 0},
                                         {":3", "", 3},
                                         {"A:12", "A", 12}}) {
    SCOPED_TRACE(c.text);
    std::string tag;
    int index;
    ASSERT_TRUE(ParseTagIndex(c.text, &tag, &index).ok());
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(index, c.index);
  }
  // "VIDEO:" has an empty number, "VIDEO:1:2" has three pieces, "video" is lowercase and "A:01"
  // has a leading zero.
  for (const char* text : {"VIDEO:", "VIDEO:1:2", "video", "A:01"}) {
    SCOPED_TRACE(text);
    std::string tag;
    int index;
    EXPECT_EQ(
        ParseTagIndex(text, &tag, &index),
        absl::InvalidArgumentError(absl::StrCat(
            "TAG:index is invalid, \"", text,
            "\" does not match \"([A-Z_][A-Z0-9_]*)?(:(0|[1-9][0-9]*))?\" "
            "(examples: \"TAG\" \"VIDEO:2\").")));
  }
  EXPECT_EQ(ParseTagIndex("VIDEO:2"), TagAndIndex("VIDEO", 2));
  EXPECT_EQ(ParseTagIndexFromStream("VIDEO:2:x"), TagAndIndex("VIDEO", 2));
  EXPECT_EQ(ParseNameFromStream("VIDEO:2:x"), "x");
}

// The parentheses are escaped because EXPECT_DEATH treats its second argument as a regular
// expression.
TEST(ParseTagIndexDeathTest, FatalFormsStopOnBadInput) {
  EXPECT_DEATH(ParseTagIndex("bad"),
               "tool::ParseTagIndex\\(tag_index, &tag, &index\\) is OK");
  EXPECT_DEATH(
      ParseNameFromStream("BAD"),
      "tool::ParseTagIndexName\\(stream, &tag, &index, &name\\) is OK");
}

TEST(CatTagTest, BuildsShortestForms) {
  EXPECT_EQ(CatTag("VIDEO", 2), "VIDEO:2");
  EXPECT_EQ(CatTag("VIDEO", 0), "VIDEO");
  EXPECT_EQ(CatTag("", 3), "");
  EXPECT_EQ(CatStream({"VIDEO", 2}, "frames"), "VIDEO:2:frames");
  EXPECT_EQ(CatStream({"VIDEO", 0}, "frames"), "VIDEO:frames");
  // Index -1 with an empty tag gives the bare name, the reverse of parsing "frames".
  EXPECT_EQ(CatStream({"", -1}, "frames"), "frames");
}

}  // namespace
}  // namespace tool
}  // namespace orvanta
