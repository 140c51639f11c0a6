/*
 * Tests OptionsSyntaxUtil with tables of inputs and expected results: colon splitting, canonical
 * tags, and field paths resolved from the registered descriptor of a test options message.
 * Describe turns each path entry into a short string so that whole paths can be compared as string
 * lists.
 */
#include "framework/tool/options_syntax_util.h"

#include <string>
#include <vector>

#include "framework/tool/options_registry.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace tool {
namespace {

using ::testing::ElementsAreArray;

TEST(OptionsSyntaxUtilTest, SplitsAtSingleColons) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  };
  OptionsSyntaxUtil syntax;
  // Includes three-colon runs, empty pieces at either end, and an extension segment whose "::"
  // must not split.
  for (const Case& c : std::vector<Case>{
           {"delegate:options/delegate", {"delegate", "options/delegate"}},
           {"a::b:c", {"a::b", "c"}},
           {"a:::b", {"a::", "b"}},
           {":x", {"", "x"}},
           {"x:", {"x", ""}},
           {"", {""}},
           {"Ext::a.B/f:g:h", {"Ext::a.B/f", "g", "h"}},
       }) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> pieces;
    for (std::string_view piece : syntax.StrSplitTags(c.text)) {
      pieces.emplace_back(piece);
    }
    EXPECT_THAT(pieces, ElementsAreArray(c.pieces));
  }
}

TEST(OptionsSyntaxUtilTest, CanonicalTags) {
  struct Case {
    const char* part;
    const char* tag;
  };
  OptionsSyntaxUtil syntax;
  // Shows the prefix words are removed only in the order "OPTIONS" then "options", and that empty
  // segments are kept.
  for (const Case& c : std::vector<Case>{
           {"delegate", "OPTIONS/delegate"},
           {"options/delegate", "OPTIONS/delegate"},
           {"OPTIONS/delegate", "OPTIONS/delegate"},
           {"OPTIONS/options/x", "OPTIONS/x"},
           {"options/OPTIONS/x", "OPTIONS/OPTIONS/x"},
           {"", "OPTIONS/"},
           {"a//b", "OPTIONS/a//b"},
       }) {
    SCOPED_TRACE(c.part);
    EXPECT_EQ(syntax.OptionFieldsTag(c.part), c.tag);
  }
}

// A path in the compact form "name:index" or "Ext::type:index" per entry,
// "#" standing for an entry without field.
std::vector<std::string> Describe(const options_field_util::FieldPath& path) {
  std::vector<std::string> result;
  for (const auto& entry : path) {
    // Entries without a field print as "#".
    std::string name = entry.field != nullptr ? entry.field->name() : "#";
    if (!entry.extension_type.empty()) name += "Ext::" + entry.extension_type;
    // Plain fields carry -1 until a number follows them; extension entries carry 0.
    result.push_back(name + ":" + std::to_string(entry.index));
  }
  return result;
}

TEST(OptionsSyntaxUtilTest, ResolvesPathsDownTheMessageTypes) {
  // Every case below depends on this test message's types being registered.
  const Descriptor* options = OptionsRegistry::GetProtobufDescriptor(
      "kavemi.test.NightLightCalculatorOptions");
  ASSERT_NE(options, nullptr);
  struct Case {
    const char* tag;
    bool with_descriptor;
    std::vector<std::string> path;
  };
  // Cases without a descriptor show that an extension segment restarts resolution from the
  // registry, while a plain first name resolves nothing; an index before any field, as in
  // "OPTIONS/7", is dropped.
  const std::vector<Case> cases = {
      {"OPTIONS/delegate/gpu/api", true,
       {"delegate:-1", "gpu:-1", "api:-1"}},
      // api is an enum: a further name ends the path.
      {"OPTIONS/delegate/gpu/api/more", true,
       {"delegate:-1", "gpu:-1", "api:-1"}},
      {"OPTIONS/delegate/2", true, {"delegate:2"}},
      {"OPTIONS/delegate/ 2 ", true, {"delegate:2"}},
      {"OPTIONS/delegate//gpu", true, {"delegate:-1", "gpu:-1"}},
      {"OPTIONS/Ext::kavemi.test.NightLightCalculatorOptions/model_path", true,
       {"#Ext::kavemi.test.NightLightCalculatorOptions:0", "model_path:-1"}},
      {"OPTIONS/EXT::kavemi.test.NightLightCalculatorOptions/model_path", true,
       {"#Ext::kavemi.test.NightLightCalculatorOptions:0", "model_path:-1"}},
      {"OPTIONS/ext::kavemi.test.NightLightCalculatorOptions/model_path", false,
       {"#Ext::kavemi.test.NightLightCalculatorOptions:0", "model_path:-1"}},
      {"OPTIONS/nosuchfield/model_path", true, {"#:-1"}},
      {"OPTIONS/nosuchfield/3", true, {"#:3"}},
      {"OPTIONS/delegate", false, {}},
      {"OPTIONS/7/model_path", true, {"model_path:-1"}},
      {"OPTIONS/", true, {}},
      {"options/labels", true, {"labels:-1"}},
  };
  OptionsSyntaxUtil syntax;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_THAT(
        Describe(syntax.OptionFieldPath(c.tag, c.with_descriptor ? options : nullptr)),
        ElementsAreArray(c.path));
  }
}

}  // namespace
}  // namespace tool
}  // namespace orvanta
