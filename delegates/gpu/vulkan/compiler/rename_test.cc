/*
 * Tests the placeholder grammar that renaming depends on, and then Rename itself. The first two
 * tests feed strings to the object-element parser and to the parameter-reference parser, and check
 * the pieces each one splits out; an empty name is how either parser rejects the text. The Rename
 * tests build a GeneratedCode with CodeWithNames and rename it with the "n1_" prefix function.
 * They check the rewritten source and the renamed lists, and for each refused case they check the
 * status code, the message, and that the source is unchanged.
 */
#include "delegates/gpu/vulkan/compiler/rename.h"

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "delegates/gpu/vulkan/compiler/object_accessor.h"
#include "delegates/gpu/vulkan/compiler/variable_accessor.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using ::testing::ElementsAreArray;

// An element is a name followed by a bracketed index list that must close at the very end of the
// text. Index pieces keep their leading spaces, and empty or blank pieces are dropped. Text after
// the closing "]", a missing "]", or no bracket at all leaves the name empty.
TEST(PlaceholderGrammarTest, ParsesObjectElements) {
  struct Case {
    const char* text;
    const char* name;
    std::vector<std::string> indices;
  };
  // For example, "a[x,,y,]" splits at its commas into "x", "", "y" and "". The empty pieces are
  // dropped, which leaves {"x", "y"}.
  for (const Case& c : std::vector<Case>{
           {"input_data_0[gid.x, gid.y, gid.z]",
            "input_data_0",
            {"gid.x", " gid.y", " gid.z"}},
           // Empty and white-space pieces are dropped.
           {"a[x, , y]", "a", {"x", " y"}},
           {"a[x,,y,]", "a", {"x", "y"}},
           {"a[]", "a", {}},
           // Brackets inside stay part of an index.
           {"a[b[1], c]", "a", {"b[1]", " c"}},
           {"a[x]y", "", {}},
           {"a[x", "", {}},
           {"plain", "", {}},
           {"", "", {}},
       }) {
    SCOPED_TRACE(c.text);
    const object_accessor_internal::ParsedElement element =
        object_accessor_internal::ParseElement(c.text);
    EXPECT_EQ(element.name, c.name);
    EXPECT_THAT(element.indices, ElementsAreArray(c.indices));
  }
}

// The name runs up to the first "[" or "."; the index lies between the first "[" and the last "]".
// That is why "m[i][j]" gives the index "i][j". The field is everything from the first dot that
// comes after those, and surrounding spaces stay in the name.
TEST(PlaceholderGrammarTest, ParsesParameterReferences) {
  struct Case {
    const char* text;
    const char* name;
    const char* index;
    const char* field;
  };
  for (const Case& c : std::vector<Case>{
           {"stride", "stride", "", ""},
           {"widths.y", "widths", "", ".y"},
           // Everything from the first dot is the field.
           {"a.b.c", "a", "", ".b.c"},
           {"offsets[i]", "offsets", "i", ""},
           {"offsets[i + 1].x", "offsets", "i + 1", ".x"},
           {"m[i][j]", "m", "i][j", ""},
           {" spaced ", " spaced ", "", ""},
           // "[" without any "]", or only before it: not a reference.
           {"a[b", "", "", ""},
           {"a]b[c", "", "", ""},
           {"", "", "", ""},
       }) {
    SCOPED_TRACE(c.text);
    const variable_accessor_internal::ParsedReference reference =
        variable_accessor_internal::Parse(c.text);
    EXPECT_EQ(reference.name, c.name);
    EXPECT_EQ(reference.index, c.index);
    EXPECT_EQ(reference.field, c.field);
  }
}

// This is the rename function every Rename test uses, so "stride" becomes "n1_stride".
std::string Prefixed(absl::string_view name) {
  return absl::StrCat("n1_", name);
}

// Every parameter is an int32 with value 1 and every object is a buffer. Names are kept in the
// given order, duplicates included, so that Refuses can feed repeated names to Rename.
GeneratedCode CodeWithNames(std::vector<std::string> parameters,
                            std::vector<std::string> objects) {
  GeneratedCode code;
  for (std::string& name : parameters) {
    code.parameters.push_back({std::move(name), int32_t{1}});
  }
  for (std::string& name : objects) {
    Object object;
    object.object_type = ObjectType::BUFFER;
    code.objects.emplace_back(std::move(name), object);
  }
  return code;
}

// The expected source shows what changes: only placeholders that name a parameter or object of the
// code get the prefix. The index text of an element is kept as written ("[ k ,j]"), but the spaces
// around an assigned value are trimmed ("=  v * 2 " becomes "= v * 2"). output_data_0,
// input_data_0 and the inplace_update placeholder are not in the code's lists and come through
// unchanged.
TEST(RenameTest, RenamesParametersObjectsAndTheirPlaceholders) {
  GeneratedCode code =
      CodeWithNames({"stride", "offsets"}, {"hwc_buffer", "weights"});
  code.shared_variables.push_back({"stride_cache", int32_t{0}});
  code.workload = Vec3<uint32_t>(4, 5, 6);
  code.source_code =
      "int s = $stride$ + $offsets[i].x$;\n"
      "vec4 v = $hwc_buffer[gid.x, gid.y, 0]$;\n"
      "$weights[ k ,j] =  v * 2 $;\n"
      "$output_data_0[gid.x, gid.y, gid.z] = v$;\n"
      "vec4 w = $input_data_0[gid.x]$;\n"
      "$inplace_update:value_0$\n";
  ASSERT_TRUE(Rename(Prefixed, &code).ok());
  EXPECT_EQ(code.source_code,
            "int s = $n1_stride$ + $n1_offsets[i].x$;\n"
            "vec4 v = $n1_hwc_buffer[gid.x, gid.y, 0]$;\n"
            "$n1_weights[ k ,j] = v * 2$;\n"
            "$output_data_0[gid.x, gid.y, gid.z] = v$;\n"
            "vec4 w = $input_data_0[gid.x]$;\n"
            "$inplace_update:value_0$\n");
  ASSERT_EQ(code.parameters.size(), 2u);
  EXPECT_EQ(code.parameters[0].name, "n1_stride");
  EXPECT_EQ(code.parameters[1].name, "n1_offsets");
  ASSERT_EQ(code.objects.size(), 2u);
  EXPECT_EQ(code.objects[0].first, "n1_hwc_buffer");
  EXPECT_EQ(code.objects[1].first, "n1_weights");
  // Shared variables and the workload are outside what Rename touches, even when a shared name
  // starts with a parameter's name ("stride_cache").
  EXPECT_EQ(code.shared_variables[0].name, "stride_cache");
  EXPECT_EQ(code.workload, Vec3<uint32_t>(4, 5, 6));
}

// Duplicate names are refused before any source is read. A rewriting error quotes the failing
// placeholder, then the output produced so far ("x = $n1_a$ + "), then the parser's error. A lone
// trailing "$" gives kNotFound instead of kInternal.
TEST(RenameTest, Refuses) {
  struct Case {
    std::vector<std::string> parameters;
    std::vector<std::string> objects;
    const char* source;
    absl::StatusCode code;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {{"a", "b", "a"},
            {},
            "",
            absl::StatusCode::kInternal,
            "Variable name already exists"},
           {{},
            {"w", "w"},
            "",
            absl::StatusCode::kInternal,
            "Object name already exists"},
           // A bare name that is none of the code's parameters.
           {{"a"},
            {"w"},
            "x = $a$ + $unknown$;",
            absl::StatusCode::kInternal,
            "Error while rewriting '$unknown$': x = $n1_a$ + "
            "UNABLE_TO_PARSE_INDEXED_ELEMENT"},
           {{"a"},
            {},
            "$$",
            absl::StatusCode::kInternal,
            "Error while rewriting '$$': INVALID_SYNTAX"},
           {{"a"},
            {},
            "$a$ $",
            absl::StatusCode::kNotFound,
            "Unable to find end of inline block"},
       }) {
    // Each case has a different message, so the trace identifies the failing case.
    SCOPED_TRACE(c.message);
    GeneratedCode code = CodeWithNames(c.parameters, c.objects);
    code.source_code = c.source;
    const absl::Status status = Rename(Prefixed, &code);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    // Even when rewriting stops partway through, the source must read exactly as it did before the
    // call.
    EXPECT_EQ(code.source_code, c.source);
  }
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
