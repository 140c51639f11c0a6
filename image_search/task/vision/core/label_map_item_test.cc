/*
 * Exercises label-map building and the label hierarchy: how file contents are cut into lines, how
 * display names pair with labels, and which errors a count mismatch or an empty file produce. It
 * also checks ancestor queries on a chain with two parents, on a cycle, and after a failed
 * re-initialisation.
 */
#include "image_search/task/vision/core/label_map_item.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tflite::task::vision {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Collects the names in order so a whole label map can be compared against one vector.
std::vector<std::string> Names(const std::vector<LabelMapItem>& items) {
  std::vector<std::string> names;
  for (const LabelMapItem& item : items) names.push_back(item.name);
  return names;
}

TEST(BuildLabelMapFromFilesTest, SplitsLines) {
  struct Case {
    std::string labels;
    std::vector<std::string> names;
  };
  // "a\n\n" splits into "a", "", "" and only the last empty piece is dropped, leaving an empty
  // second label; "\n" likewise leaves one empty label.
  for (const Case& c : std::vector<Case>{
           {"a\nb\n", {"a", "b"}},
           {"a\nb", {"a", "b"}},
           {"a\n\n", {"a", ""}},
           {"\n", {""}},
           {"a\r\nb", {"a\r", "b"}},  // nothing but the line feed is removed
       }) {
    auto items = BuildLabelMapFromFiles(c.labels, "");
    ASSERT_TRUE(items.ok()) << items.status();
    EXPECT_EQ(Names(*items), c.names);
    // No display-names file was passed, so every display name must stay empty.
    for (const LabelMapItem& item : *items) EXPECT_THAT(item.display_name, IsEmpty());
  }
}

TEST(BuildLabelMapFromFilesTest, DisplayNames) {
  // The display-names text lacks a final feed yet still yields two lines, matching the two labels.
  auto items = BuildLabelMapFromFiles("a\nb\n", "Ah\nBe");
  ASSERT_TRUE(items.ok());
  EXPECT_EQ((*items)[0].display_name, "Ah");
  EXPECT_EQ((*items)[1].display_name, "Be");

  auto mismatch = BuildLabelMapFromFiles("a\nb\n", "Ah\nBe\nCe\n");
  EXPECT_EQ(mismatch.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(mismatch.status().message(),
            "Mismatch between number of labels (2) and display names (3).");
  // Checks the support status attached as a payload under its type-name key, not just the status
  // code.
  EXPECT_EQ(*mismatch.status().GetPayload(
                "tflite::support::TfLiteSupportStatus"),
            "205");
  EXPECT_EQ(BuildLabelMapFromFiles("", "").status().message(),
            "Expected non-empty labels file.");
}

TEST(LabelHierarchyTest, AncestorsAndRelations) {
  LabelHierarchy hierarchy;
  // dog has two parents, animal and pet, so the walk up from puppy must reach both branches.
  ASSERT_TRUE(hierarchy
                  .InitializeFromLabelMap({{"animal", "", {"dog"}},
                                           {"dog", "", {"puppy"}},
                                           {"puppy", "", {}},
                                           {"pet", "", {"dog"}}})
                  .ok());
  absl::flat_hash_set<std::string> ancestors;
  hierarchy.GetAncestors("puppy", &ancestors);
  EXPECT_THAT(ancestors, UnorderedElementsAre("dog", "animal", "pet"));
  EXPECT_THAT(hierarchy.GetParents("dog"), UnorderedElementsAre("animal", "pet"));
  // A root has no parents, so the lookup gives an empty set.
  EXPECT_THAT(hierarchy.GetParents("animal"), IsEmpty());
  EXPECT_TRUE(hierarchy.HaveAncestorDescendantRelationship("animal", "puppy"));
  EXPECT_FALSE(hierarchy.HaveAncestorDescendantRelationship("puppy", "animal"));
  // In an acyclic map a label is never its own ancestor.
  EXPECT_FALSE(hierarchy.HaveAncestorDescendantRelationship("dog", "dog"));
}

TEST(LabelHierarchyTest, CyclesEndAndFlatMapsFail) {
  LabelHierarchy hierarchy;
  ASSERT_TRUE(
      hierarchy.InitializeFromLabelMap({{"a", "", {"b"}}, {"b", "", {"a"}}})
          .ok());
  absl::flat_hash_set<std::string> ancestors;
  hierarchy.GetAncestors("a", &ancestors);
  // On the two-label cycle the walk comes back to a, so a is reported as its own ancestor, and the
  // loop still ends.
  EXPECT_THAT(ancestors, UnorderedElementsAre("a", "b"));

  const absl::Status flat =
      hierarchy.InitializeFromLabelMap({{"a", "", {}}, {"b", "", {}}});
  EXPECT_EQ(flat.message(),
            "Input labelmap is not hierarchical: there is no parent-child "
            "relationship.");
  // The failed call cleared the earlier relations, so b no longer has a as a parent.
  EXPECT_THAT(hierarchy.GetParents("b"), IsEmpty());  // left empty
}

}  // namespace
}  // namespace tflite::task::vision
