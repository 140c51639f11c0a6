/*
 * Tests the options field helpers by turning text-format protos into FieldData message values,
 * then reading, writing, merging and resolving option extensions along FieldPaths, and decoding
 * the results back into typed messages to check them. The small helpers build path steps from
 * registry descriptors and plain string values. The shared kOptions fixture is copied before every
 * write, so each case starts from the same message. The failure cases also compare serialized
 * bytes to show that a rejected write leaves the message untouched.
 */
#include "framework/tool/options_field_util.h"

#include <string>
#include <vector>

#include "framework/calculator.pb.h"
#include "framework/tool/options_registry.h"
#include "framework/tool/testdata/night_light_options.pb.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace tool {
namespace options_field_util {
namespace {

using ::kavemi::test::NightLightCalculatorOptions;
using ::kavemi::test::NightLightGraphOptions;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A parse failure is recorded as a test failure, but the partly filled message is still returned,
// so later expectations report on it.
template <typename T>
T ParseText(const std::string& text) {
  T message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message));
  return message;
}

// Checks the type URL, "type.googleapis.com/" plus T's full name, before parsing the serialized
// bytes of the message value.
template <typename T>
T FromData(const kavemi::FieldData& data) {
  T message;
  EXPECT_EQ(data.message_value().type_url(),
            "type.googleapis.com/" + T::descriptor()->full_name());
  EXPECT_TRUE(message.ParseFromString(data.message_value().value()));
  return message;
}

// Looks the type up through OptionsRegistry by full name. An unknown type fails the test and
// yields null, which then becomes a path step with no field.
const FieldDescriptor* Field(const std::string& type, const std::string& name) {
  const Descriptor* descriptor = OptionsRegistry::GetProtobufDescriptor(type);
  EXPECT_NE(descriptor, nullptr) << type;
  return descriptor == nullptr ? nullptr : descriptor->FindFieldByName(name);
}

// Shorthand for fields of the top-level test options message.
const FieldDescriptor* Options(const std::string& name) {
  return Field("kavemi.test.NightLightCalculatorOptions", name);
}

// Collects string_value of each value so a result can be matched with ElementsAre.
std::vector<std::string> Strings(const std::vector<kavemi::FieldData>& values) {
  std::vector<std::string> result;
  for (const auto& value : values) result.push_back(value.string_value());
  return result;
}

kavemi::FieldData Text(const char* text) {
  kavemi::FieldData data;
  data.set_string_value(text);
  return data;
}

// The fixture has a message nested three levels deep (delegate, gpu, api), a repeated int32 field
// and a repeated string field. All three shapes are used by the read and write paths below.
const kavemi::FieldData kOptions = AsFieldData(ParseText<NightLightCalculatorOptions>(R"pb(
  model_path: "m.tflite"
  delegate { gpu { api: OPENGL cached: true } threads: 2 }
  levels: [ 1, 2, 3 ]
  labels: [ "a", "b", "c" ]
)pb"));

TEST(OptionsFieldUtilTest, ReadsAlongPaths) {
  // The empty path yields exactly one value, the message itself, compared here by its serialized
  // bytes.
  auto values = GetFieldValues(kOptions, {});
  ASSERT_TRUE(values.ok());
  ASSERT_EQ(values->size(), 1u);
  EXPECT_EQ(values->front().message_value().value(),
            kOptions.message_value().value());

  // Index -1 on the last step returns every label in order.
  values = GetFieldValues(kOptions, {{Options("labels"), -1, ""}});
  ASSERT_TRUE(values.ok());
  EXPECT_THAT(Strings(*values), ElementsAre("a", "b", "c"));

  // Packed elements are values of their own.
  values = GetFieldValues(kOptions, {{Options("levels"), -1, ""}});
  ASSERT_TRUE(values.ok());
  ASSERT_EQ(values->size(), 3u);
  EXPECT_EQ((*values)[2].int32_value(), 3);

  const FieldDescriptor* delegate = Options("delegate");
  const FieldDescriptor* gpu =
      Field("kavemi.test.NightLightCalculatorOptions.Delegate", "gpu");
  const FieldDescriptor* api =
      Field("kavemi.test.NightLightCalculatorOptions.Delegate.Gpu", "api");
  // Three steps descend delegate, then gpu, then api. The enum comes back as its number, 1 for
  // OPENGL here.
  auto value = GetField(kOptions, {{delegate, -1, ""}, {gpu, -1, ""}, {api, -1, ""}});
  ASSERT_TRUE(value.ok()) << value.status();
  EXPECT_EQ(value->enum_value(), 1);

  // A step inside a path without index descends into the first value.
  const kavemi::FieldData graph = AsFieldData(ParseText<kavemi::CalculatorGraphConfig>(
      R"pb(node { name: "first" } node { name: "second" })pb"));
  // node is repeated and this step has index -1 inside the path, so it descends into the first
  // node rather than failing.
  value = GetField(graph, {{Field("kavemi.CalculatorGraphConfig", "node"), -1, ""},
                           {Field("kavemi.CalculatorGraphConfig.Node", "name"), -1, ""}});
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->string_value(), "first");
}

TEST(OptionsFieldUtilTest, ReadErrors) {
  // Index 3 is one past the three labels. The error names both the field and the index.
  auto values = GetFieldValues(kOptions, {{Options("labels"), 3, ""}});
  EXPECT_EQ(values.status().code(), absl::StatusCode::kOutOfRange);
  EXPECT_EQ(values.status().message(), "Missing field value: labels at index: 3");

  // A default FieldData holds no message, so even the first value of model_path is missing.
  auto value = GetField(kavemi::FieldData(), {{Options("model_path"), -1, ""}});
  EXPECT_EQ(value.status().code(), absl::StatusCode::kOutOfRange);
  EXPECT_EQ(value.status().message(),
            "Missing field value: model_path at index: -1");

  // A null field as the only step is kInternal here. The same path given to SetFieldValues is
  // kInvalidArgument "Field not found." (see the failure table below).
  values = GetFieldValues(kOptions, {{nullptr, -1, ""}});
  EXPECT_EQ(values.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(values.status().message(), HasSubstr("head.field != nullptr"));
}

TEST(OptionsFieldUtilTest, WritesAlongPaths) {
  struct Case {
    const char* name;
    FieldPath path;
    std::vector<kavemi::FieldData> values;
    std::vector<std::string> labels;
  };
  // Example: index 1 with values x and y replaces the single element "b" with both, so a, b, c
  // becomes a, x, y, c. Index -1 replaces the whole list, and an empty value list with -1 clears
  // it.
  const std::vector<Case> cases = {
      {"insert at index", {{Options("labels"), 1, ""}}, {Text("x"), Text("y")},
       {"a", "x", "y", "c"}},
      {"replace all", {{Options("labels"), -1, ""}}, {Text("x"), Text("y")},
       {"x", "y"}},
      {"remove all", {{Options("labels"), -1, ""}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so every case starts from a, b, c.
    kavemi::FieldData options = kOptions;
    ASSERT_TRUE(SetFieldValues(options, c.path, c.values).ok());
    auto message = FromData<NightLightCalculatorOptions>(options);
    EXPECT_THAT(message.labels(), ::testing::ElementsAreArray(c.labels));
    // The other fields must survive a write to labels.
    EXPECT_EQ(message.model_path(), "m.tflite");
    EXPECT_THAT(message.levels(), ElementsAre(1, 2, 3));
  }

  // A packed field is rewritten packed, with the other elements intact.
  kavemi::FieldData options = kOptions;
  kavemi::FieldData nine;
  nine.set_int32_value(9);
  // One value at index 1 replaces one element: 1, 2, 3 becomes 1, 9, 3.
  ASSERT_TRUE(SetFieldValues(options, {{Options("levels"), 1, ""}}, {nine}).ok());
  EXPECT_THAT(FromData<NightLightCalculatorOptions>(options).levels(),
              ElementsAre(1, 9, 3));

  // Nested writes keep the sibling fields of every level.
  kavemi::FieldData opencl;
  opencl.set_enum_value(2);
  const FieldPath api_path = {
      {Options("delegate"), -1, ""},
      {Field("kavemi.test.NightLightCalculatorOptions.Delegate", "gpu"), -1, ""},
      {Field("kavemi.test.NightLightCalculatorOptions.Delegate.Gpu", "api"), -1,
       ""}};
  // options still carries the levels change from above, so the check on levels below also shows
  // that an earlier write survives a later nested one.
  ASSERT_TRUE(SetFieldValues(options, api_path, {opencl}).ok());
  auto message = FromData<NightLightCalculatorOptions>(options);
  EXPECT_EQ(message.delegate().gpu().api(),
            NightLightCalculatorOptions::Delegate::Gpu::OPENCL);
  EXPECT_TRUE(message.delegate().gpu().cached());
  EXPECT_EQ(message.delegate().threads(), 2);
  EXPECT_THAT(message.levels(), ElementsAre(1, 9, 3));

  // The empty path replaces the whole message.
  ASSERT_TRUE(SetFieldValues(options, {}, {Text("whole")}).ok());
  EXPECT_EQ(options.string_value(), "whole");
}

TEST(OptionsFieldUtilTest, FailedWritesLeaveTheMessage) {
  struct Case {
    const char* name;
    FieldPath path;
    std::vector<kavemi::FieldData> values;
    absl::StatusCode code;
    const char* message;
  };
  kavemi::FieldData seven;
  seven.set_int32_value(7);
  // A null field is kInvalidArgument as the first and only step, but kInternal when later steps
  // follow it. Index 3 lies past the last of the three labels.
  const std::vector<Case> cases = {
      {"empty path without values", {}, {}, absl::StatusCode::kInvalidArgument,
       "Missing field value."},
      {"no field", {{nullptr, -1, ""}}, {Text("x")},
       absl::StatusCode::kInvalidArgument, "Field not found."},
      {"no field inside", {{nullptr, -1, ""}, {Options("labels"), -1, ""}},
       {Text("x")}, absl::StatusCode::kInternal, "entry.field != nullptr"},
      {"index past the end", {{Options("labels"), 3, ""}}, {Text("x")},
       absl::StatusCode::kInternal, "index + length"},
      // An int32 value in a string field would be written as "".
      {"value of another kind", {{Options("labels"), -1, ""}}, {Text("x"), seven},
       absl::StatusCode::kInvalidArgument, "Cannot write field data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kavemi::FieldData options = kOptions;
    absl::Status status = SetFieldValues(options, c.path, c.values);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_THAT(status.message(), HasSubstr(c.message));
    // Equal serialized bytes show that nothing was partly written before the error.
    EXPECT_EQ(options.message_value().value(), kOptions.message_value().value());
  }
}

TEST(OptionsFieldUtilTest, FindsOptionsInAnyFieldsAndExtensions) {
  auto graph = ParseText<kavemi::CalculatorGraphConfig>(R"pb(
    graph_options {
      [type.googleapis.com/kavemi.test.NightLightGraphOptions] { model_path: "g" }
    }
    graph_options {
      [type.googleapis.com/kavemi.test.NightLightCalculatorOptions] {
        model_path: "c"
      }
    }
    node { name: "after" }
  )pb");
  kavemi::FieldData data = AsFieldData(graph);
  const FieldDescriptor* graph_options =
      Field("kavemi.CalculatorGraphConfig", "graph_options");

  // "*" resolves to the first Any entry, index 0. A type name resolves to the entry that holds
  // that type, index 1.
  FieldPathEntry any_entry{graph_options, -1, "*"};
  ASSERT_TRUE(FindExtension(data, &any_entry).ok());
  EXPECT_EQ(any_entry.index, 0);
  FieldPathEntry typed{graph_options, -1, "kavemi.test.NightLightCalculatorOptions"};
  ASSERT_TRUE(FindExtension(data, &typed).ok());
  EXPECT_EQ(typed.index, 1);

  // Writing through an Any entry repacks it in place.
  ASSERT_TRUE(SetFieldValues(data, {typed, {Options("model_path"), -1, ""}},
                             {Text("changed")})
                  .ok());
  auto written = FromData<kavemi::CalculatorGraphConfig>(data);
  ASSERT_EQ(written.graph_options_size(), 2);
  NightLightCalculatorOptions unpacked;
  ASSERT_TRUE(written.graph_options(1).UnpackTo(&unpacked));
  EXPECT_EQ(unpacked.model_path(), "changed");
  EXPECT_TRUE(written.graph_options(0).Is<NightLightGraphOptions>());
  EXPECT_EQ(written.node(0).name(), "after");

  // Registered extensions: "*" takes one the message carries; a type name
  // takes its extension even when absent, which then reads as missing.
  const kavemi::FieldData with_ext = AsFieldData(ParseText<kavemi::CalculatorOptions>(
      R"pb([kavemi.test.NightLightCalculatorOptions.ext] { model_path: "e" })pb"));
  // With no field and "*", FindExtension fills in the field of the extension that the message
  // actually carries.
  FieldPathEntry star{nullptr, -1, "*"};
  ASSERT_TRUE(FindExtension(with_ext, &star).ok());
  ASSERT_NE(star.field, nullptr);
  EXPECT_EQ(star.field->number(), 441000001);
  // The resolved entry can be used directly as the first step of a read.
  auto value = GetField(with_ext, {star, {Options("model_path"), -1, ""}});
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->string_value(), "e");

  const kavemi::FieldData without_ext = AsFieldData(kavemi::CalculatorOptions());
  // With no extension set, "*" has nothing to pick, so the result is kNotFound.
  FieldPathEntry missing_star{nullptr, -1, "*"};
  EXPECT_EQ(FindExtension(without_ext, &missing_star).code(),
            absl::StatusCode::kNotFound);
  // The unresolved entry is passed straight to GetField, which resolves the type name to its
  // extension. The read then fails because the value is absent, and the error reports index 0
  // rather than the -1 given.
  value = GetField(without_ext,
                   {{nullptr, -1, "kavemi.test.NightLightCalculatorOptions"}});
  EXPECT_EQ(value.status().code(), absl::StatusCode::kOutOfRange);
  EXPECT_EQ(value.status().message(), "Missing field value: ext at index: 0");

  // A type name with no registered extension fails at resolution, naming the type.
  FieldPathEntry unknown{nullptr, -1, "kavemi.Nope"};
  absl::Status status = FindExtension(with_ext, &unknown);
  EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(status.message(), "Option extension not found: kavemi.Nope");
}

TEST(OptionsFieldUtilTest, MergesMessageValues) {
  const kavemi::FieldData graph = AsFieldData(ParseText<kavemi::CalculatorGraphConfig>(R"pb(
    node { name: "n0" calculator: "A" input_stream: "x" }
    node { name: "n1" }
    node { name: "n2" }
  )pb"));
  const FieldPath nodes = {{Field("kavemi.CalculatorGraphConfig", "node"), -1, ""}};
  kavemi::FieldData merged = graph;
  // One node merged at index -1 replaces all three nodes and is merged over the first. name is
  // overwritten, calculator is kept, repeated input_stream is appended to give x, y, and n1 and n2
  // are gone.
  ASSERT_TRUE(MergeFieldValues(merged, nodes,
                               {AsFieldData(ParseText<kavemi::CalculatorGraphConfig::Node>(
                                   R"pb(name: "new" input_stream: "y")pb"))})
                  .ok());
  auto result = FromData<kavemi::CalculatorGraphConfig>(merged);
  ASSERT_EQ(result.node_size(), 1);
  EXPECT_EQ(result.node(0).name(), "new");
  EXPECT_EQ(result.node(0).calculator(), "A");
  EXPECT_THAT(result.node(0).input_stream(), ElementsAre("x", "y"));

  kavemi::FieldData other = AsFieldData(NightLightGraphOptions());
  // Two message values of different types are rejected, and both type URLs are named.
  auto status = MergeMessages(kOptions, other).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(),
            "Cannot merge field data with message types: "
            "type.googleapis.com/kavemi.test.NightLightCalculatorOptions, "
            "type.googleapis.com/kavemi.test.NightLightGraphOptions");
  // A string value against a message value is a mismatch of data kinds, reported by their numbers.
  status = MergeMessages(Text("s"), kOptions).status();
  EXPECT_EQ(status.message(), "Cannot merge field data with data types: 9, 10");
  // An unset base yields `over` unchanged.
  auto unset = MergeMessages(kavemi::FieldData(), kOptions);
  ASSERT_TRUE(unset.ok());
  EXPECT_EQ(unset->message_value().value(), kOptions.message_value().value());
}

TEST(OptionsFieldUtilTest, SetOptionsMessageKeepsOtherExtensions) {
  auto node = ParseText<kavemi::CalculatorGraphConfig::Node>(R"pb(
    options {
      [kavemi.test.NightLightCalculatorOptions.ext] { model_path: "old" }
    }
    node_options {
      [type.googleapis.com/kavemi.test.NightLightGraphOptions] { model_path: "g" }
    }
  )pb");
  // An extension this binary does not link stays as it came.
  node.mutable_options()->GetReflection()->MutableUnknownFields(
      node.mutable_options())->AddVarint(441000099, 5);

  // The existing node_options entry has another type, so a new entry is appended at index 1. The
  // ext is removed from options, but options stays because it still holds the unknown field.
  SetOptionsMessage(
      AsFieldData(ParseText<NightLightCalculatorOptions>(R"pb(model_path: "new")pb")),
      &node);
  ASSERT_EQ(node.node_options_size(), 2);
  NightLightCalculatorOptions stored;
  ASSERT_TRUE(node.node_options(1).UnpackTo(&stored));
  EXPECT_EQ(stored.model_path(), "new");
  EXPECT_FALSE(node.options().HasExtension(NightLightCalculatorOptions::ext));
  ASSERT_TRUE(node.has_options());
  EXPECT_EQ(node.options().GetReflection()->GetUnknownFields(node.options())
                .field_count(),
            1);

  // The last entry of the type is updated in place; an options holder left
  // empty is dropped.
  auto only = ParseText<kavemi::CalculatorGraphConfig::Node>(R"pb(
    options {
      [kavemi.test.NightLightCalculatorOptions.ext] { model_path: "old" }
    }
  )pb");
  // The first call appends an entry and leaves options empty, so options is dropped. The second
  // call finds that entry and updates it, so the count stays 1.
  SetOptionsMessage(AsFieldData(stored), &only);
  SetOptionsMessage(AsFieldData(stored), &only);
  EXPECT_EQ(only.node_options_size(), 1);
  EXPECT_FALSE(only.has_options());
}

}  // namespace
}  // namespace options_field_util
}  // namespace tool
}  // namespace orvanta
