/*
 * Checks TagMap on small entry lists: the id order across tags and indices, per-tag queries and
 * their invalid results, the text forms, SameAs, the exact creation errors and CreateTagMap. Table
 * cases give the entries, the expected Names() in id order and the expected canonical entries.
 */
#include "framework/tool/tag_map.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace tool {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records a non-fatal failure and returns nullptr on a creation error, so callers that dereference
// should assert first.
std::shared_ptr<TagMap> MustCreate(const std::vector<std::string>& entries) {
  absl::StatusOr<std::shared_ptr<TagMap>> map = TagMap::Create(entries);
  EXPECT_TRUE(map.ok()) << map.status();
  return map.ok() ? *map : nullptr;
}

TEST(TagMapTest, NumbersByTagThenIndex) {
  struct Case {
    std::vector<std::string> entries;
    std::vector<std::string> names;
    std::vector<std::string> canonical;
  };
  // In the first case the bare names keep written order and AUDIO sorts before VIDEO; in the
  // third, VIDEO:c takes index 0 beside the explicit index 1; in the fourth, VIDEO:0:a becomes
  // VIDEO:a because its tag has one index.
  for (const Case& c : std::vector<Case>{
           {{"b", "a", "VIDEO:x", "AUDIO:y"},
            {"b", "a", "y", "x"},
            {"b", "a", "AUDIO:y", "VIDEO:x"}},
           {{"VIDEO:1:b", "VIDEO:0:a"}, {"a", "b"}, {"VIDEO:0:a", "VIDEO:1:b"}},
           {{"VIDEO:1:b", "VIDEO:c"}, {"c", "b"}, {"VIDEO:0:c", "VIDEO:1:b"}},
           {{"VIDEO:0:a", "b", "c"}, {"b", "c", "a"}, {"b", "c", "VIDEO:a"}},
           {{}, {}, {}},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.entries));
    std::shared_ptr<TagMap> map = MustCreate(c.entries);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->Names(), c.names);
    EXPECT_EQ(map->CanonicalEntries(), c.canonical);
    EXPECT_EQ(map->NumEntries(), static_cast<int>(c.names.size()));
  }
}

TEST(TagMapTest, Queries) {
  // Ids are b=0 and a=1 under the empty tag, AUDIO:y=2, VIDEO:x=3 and VIDEO:1:z=4.
  std::shared_ptr<TagMap> map =
      MustCreate({"b", "a", "VIDEO:x", "AUDIO:y", "VIDEO:1:z"});
  EXPECT_EQ(map->GetId("", 1), CollectionItemId(1));
  EXPECT_EQ(map->GetId("AUDIO", 0), CollectionItemId(2));
  EXPECT_EQ(map->GetId("VIDEO", 1), CollectionItemId(4));
  EXPECT_EQ(map->GetId("VIDEO", 2), CollectionItemId::GetInvalid());
  EXPECT_EQ(map->GetId("VIDEO", -1), CollectionItemId::GetInvalid());
  EXPECT_EQ(map->GetId("NONE", 0), CollectionItemId::GetInvalid());
  EXPECT_EQ(map->BeginId("VIDEO"), CollectionItemId(3));
  EXPECT_EQ(map->EndId("VIDEO"), CollectionItemId(5));
  // The invalid id compares equal to CollectionItemId(-1).
  EXPECT_EQ(map->EndId("NONE"), CollectionItemId(-1));
  EXPECT_EQ(map->NumEntries("NONE"), 0);
  EXPECT_EQ(map->NumEntries("VIDEO"), 2);
  EXPECT_TRUE(map->HasTag(""));
  EXPECT_FALSE(map->HasTag("NONE"));
  EXPECT_THAT(map->GetTags(), ElementsAre("", "AUDIO", "VIDEO"));
  EXPECT_EQ(map->TagAndIndexFromId(4), std::make_pair(std::string("VIDEO"), 1));
  // Id 5 equals NumEntries(), one past the last entry, so no tag covers it.
  EXPECT_EQ(map->TagAndIndexFromId(5), std::make_pair(std::string(""), -1));
  EXPECT_EQ(map->ShortDebugString(),
            "{\"\", 2}, {\"AUDIO\", 1}, {\"VIDEO\", 2}");
}

TEST(TagMapTest, TextForms) {
  EXPECT_EQ(MustCreate({})->DebugString(), "empty");
  EXPECT_EQ(MustCreate({})->ShortDebugString(), "empty");
  // The bare name c comes ahead of the VIDEO entries because the empty tag sorts first.
  EXPECT_EQ(MustCreate({"VIDEO:0:a", "VIDEO:1:b", "c"})->DebugString(),
            "c\nVIDEO:0:a\nVIDEO:1:b");
}

TEST(TagMapTest, SameAsComparesTagsAndCounts) {
  auto a = MustCreate({"VIDEO:a"});
  EXPECT_TRUE(a->SameAs(*a));
  // Different names under the same tag and count still match.
  EXPECT_TRUE(a->SameAs(*MustCreate({"VIDEO:b"})));
  EXPECT_FALSE(a->SameAs(*MustCreate({"VIDEO:0:a", "VIDEO:1:b"})));
  EXPECT_FALSE(a->SameAs(*MustCreate({"AUDIO:a"})));
}

TEST(TagMapTest, CreationErrors) {
  // A lone index 1 leaves index 0 unnamed, and the gap check lists every index.
  EXPECT_EQ(TagMap::Create(std::vector<std::string>{"VIDEO:1:b"}).status(),
            absl::FailedPreconditionError(
                "Not all indexes were assigned names.  Tag \"VIDEO\" has the "
                "following:\nindex 0 name <missing>\nindex 1 name \"b\"\n"));
  // Both entries take index 0 of VIDEO, so the second is a reassignment.
  EXPECT_EQ(
      TagMap::Create(std::vector<std::string>{"VIDEO:a", "VIDEO:b"}).status(),
      absl::FailedPreconditionError(
          "tag \"VIDEO\" index 0 already had a name \"a\" but is being "
          "reassigned a name \"b\""));
  absl::Status parse =
      TagMap::Create(std::vector<std::string>{"a", "Bad"}).status();
  EXPECT_EQ(parse.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(parse.message(), HasSubstr("TAG:index:name is invalid, \"Bad\""));
}

TEST(CreateTagMapTest, UntaggedNames) {
  absl::StatusOr<std::shared_ptr<TagMap>> map = CreateTagMap(3);
  ASSERT_TRUE(map.ok());
  EXPECT_THAT((*map)->Names(), ElementsAre("name0", "name1", "name2"));
  EXPECT_THAT((*map)->GetTags(), ElementsAre(""));
  absl::Status negative = CreateTagMap(-1).status();
  // CreateTagMap's own check rejects the count, giving an internal error that names the checked
  // value.
  EXPECT_EQ(negative.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(negative.message(), HasSubstr("num_entries"));
}

}  // namespace
}  // namespace tool
}  // namespace orvanta
