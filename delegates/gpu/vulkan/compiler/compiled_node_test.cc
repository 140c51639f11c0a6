/*
 * Checks MergeCode's renaming rule on a table of name sets, including the source's text, and
 * ReplaceIdentifiers' whole-word, single-pass replacement.
 */
#include "delegates/gpu/vulkan/compiler/compiled_node.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using ::testing::ElementsAre;

// Parameter names in their stored order, for comparison with a row.
std::vector<std::string> ParameterNames(const CompiledNodeAttributes& attr) {
  std::vector<std::string> names;
  for (const Variable& v : attr.code.parameters) names.push_back(v.name);
  return names;
}

TEST(MergeCodeTest, ClashingNamesTakeTheNextFreeNumber) {
  struct Row {
    const char* label;
    std::vector<std::string> target_parameters;
    std::vector<std::string> target_objects;
    std::vector<std::string> source_parameters;
    std::vector<std::string> expected;  // the target's parameters after
  };
  // Two parameters plus one object give a start of 3, so w becomes w3. When w3 is the target's
  // object, it is skipped and w4 is used. When w3 belongs to the source, w4 is used, and the
  // source's own w3 stays because the target lacks it.
  const Row rows[] = {
      {"w takes the counter", {"w", "h"}, {"o"}, {"w"}, {"w", "h", "w3"}},
      {"w3 is the target's", {"w", "h"}, {"w3"}, {"w"}, {"w", "h", "w4"}},
      {"w3 is the source's",
       {"w", "h"},
       {"o"},
       {"w", "w3"},
       {"w", "h", "w4", "w3"}},
      {"no clash", {"a"}, {}, {"b"}, {"a", "b"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    CompiledNodeAttributes target;
    for (const std::string& name : row.target_parameters) {
      target.code.parameters.push_back({name, 1.0f});
    }
    for (const std::string& name : row.target_objects) {
      target.code.objects.push_back({name, Object()});
    }
    target.node_indices = {4};
    CompiledNodeAttributes source;
    for (const std::string& name : row.source_parameters) {
      source.code.parameters.push_back({name, 2.0f});
      // Every source parameter appears in the text as $name$, so the rename can be seen there.
      absl::StrAppend(&source.code.source_code, "x += $", name, "$;");
    }
    source.node_indices = {7};
    ASSERT_TRUE(MergeCode(&source, &target).ok());
    EXPECT_EQ(ParameterNames(target), row.expected);
    EXPECT_THAT(target.node_indices, ElementsAre(4, 7));
    // The source's text follows its new names.
    for (size_t i = row.target_parameters.size(); i < row.expected.size();
         ++i) {
      EXPECT_NE(source.code.source_code.find("$" + row.expected[i] + "$"),
                std::string::npos)
          << source.code.source_code;
    }
  }
}

TEST(ReplaceIdentifiersTest, WholeIdentifiersInOnePass) {
  // value_10 and xvalue_1 are different identifiers and stay; in value_1.x the dot ends the word,
  // so value_1 is replaced.
  EXPECT_EQ(ReplaceIdentifiers("value_1 + value_10 + xvalue_1 + value_1.x",
                               {{"value_1", "value_2"}}),
            "value_2 + value_10 + xvalue_1 + value_2.x");
  // Replaced text is not scanned again: a swap works.
  EXPECT_EQ(ReplaceIdentifiers("$input_data_0[gid.x]$ = value_0 * value_1",
                               {{"value_0", "value_1"},
                                {"value_1", "value_0"},
                                {"input_data_0", "input_data_3"}}),
            "$input_data_3[gid.x]$ = value_1 * value_0");
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
