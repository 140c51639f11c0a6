// The graph description, options, template and field-data schemas: text and
// binary forms, presence rules and extensions as their readers rely on them.

#include <memory>
#include <string>
#include <vector>

#include "framework/asset_calculator.pb.h"
#include "framework/calculator.pb.h"
#include "framework/formats/image_format.pb.h"
#include "framework/packet_generator.pb.h"
#include "framework/stream_handler.pb.h"
#include "framework/thread_pool_executor.pb.h"
#include "framework/tool/calculator_graph_template.pb.h"
#include "framework/tool/field_data.pb.h"
#include "framework/tool/packet_generator_wrapper_calculator.pb.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/dynamic_message.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/unknown_field_set.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"

namespace kavemi {
namespace {

using ::google::protobuf::DescriptorPool;
using ::google::protobuf::Message;
using ::google::protobuf::MessageFactory;
using ::google::protobuf::TextFormat;
using ::google::protobuf::util::MessageDifferencer;

// Parses text into a fresh T. A parse failure is a non-fatal failure that prints the text, and the
// partly filled message is still returned, so the calling test goes on to its own checks.
template <typename T>
T ParseSchemaText(const std::string& text) {
  T message;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// Field numbers of the top-level records of `bytes`, in wire order.
std::vector<int> RecordFieldNumbers(const std::string& bytes) {
  // Parsing with no schema puts every top-level record into the set in wire order, known or not. A
  // repeated unpacked field therefore shows its number once per record.
  google::protobuf::UnknownFieldSet fields;
  EXPECT_TRUE(fields.ParseFromString(bytes));
  std::vector<int> numbers;
  for (int i = 0; i < fields.field_count(); ++i) {
    numbers.push_back(fields.field(i).number());
  }
  return numbers;
}

// Each case is looked up by full name in the generated pool and built from its prototype, so the
// table can name any linked message without its C++ type.
TEST(ProtoSchemaTest, EveryMessageRoundTripsTextAndBinary) {
  struct Case {
    const char* type;
    const char* text;
  };
  // The graph case sets many graph and node fields, both option forms (a proto2 extension inside
  // options and a type-tagged Any inside node_options) and a nested template dict. The cases with
  // empty text check that an empty message survives every step.
  const std::vector<Case> cases = {
      {"kavemi.CalculatorGraphConfig", R"pb(
         node {
           name: "blur"
           calculator: "ImageAssetCalculator"
           input_stream: "IMAGE:0:in"
           output_stream: "out"
           input_side_packet: "SIDE:side"
           output_side_packet: "done"
           options {
             [kavemi.AssetCalculatorOptions.ext] { asset_registry_id: "bg" }
           }
           node_options {
             [type.googleapis.com/kavemi.AssetCalculatorOptions] {
               image_file_path: "/a.png"
             }
           }
           source_layer: 2
           buffer_size_hint: 5
           input_stream_handler {
             input_stream_handler: "FixedSizeInputStreamHandler"
           }
           output_stream_handler { input_side_packet: "x" }
           input_stream_info { tag_index: "LOOP" back_edge: true }
           executor: "pool"
           max_in_flight: 3
           option_value: "image_file_path:options/path"
           external_input: "ext"
         }
         packet_factory {
           packet_factory: "F"
           external_output: "o"
           options {}
         }
         packet_generator {
           packet_generator: "G"
           input_side_packet: "a"
           output_side_packet: "b"
           options { merge_fields: false }
         }
         num_threads: 4
         status_handler { status_handler: "S" external_input: "e" }
         input_stream: "in"
         output_stream: "out"
         input_side_packet: "side"
         output_side_packet: "done"
         max_queue_size: -1
         report_deadlock: true
         input_stream_handler {
           options {
             [kavemi.ThreadPoolExecutorOptions.ext] { num_threads: 1 }
           }
         }
         output_stream_handler { output_stream_handler: "Other" }
         executor {
           name: "pool"
           type: "ThreadPoolExecutor"
           options {
             [kavemi.ThreadPoolExecutorOptions.ext] {
               num_threads: 2
               stack_size: 65536
               nice_priority_level: -1
               require_processor_performance: HIGH
               thread_name_prefix: "w"
             }
           }
         }
         profiler_config {
           histogram_interval_size_usec: 1000
           enable_profiler: true
           trace_event_types_disabled: 1
           trace_event_types_disabled: 7
           calculator_filter: "A.*"
         }
         package: "kavemi.effects"
         type: "Blur"
         options {
           [kavemi.ThreadPoolExecutorOptions.ext] { thread_name_prefix: "g" }
         }
         graph_options {
           [type.googleapis.com/kavemi.TemplateSubgraphOptions] {
             dict { arg { key: "k" value { num: 1 } } }
           }
         }
       )pb"},
      {"kavemi.InputCollectionSet", R"pb(
         input_collection {
           name: "c"
           side_packet_name: "s"
           external_input_name: "e"
           input_type: FOREIGN_CSV_TEXT
           file_name: "f.csv"
         }
       )pb"},
      {"kavemi.PacketManagerConfig",
       R"pb(packet { packet_factory: "F" output_side_packet: "p" })pb"},
      {"kavemi.ThreadPoolExecutorOptions",
       R"pb(num_threads: 0 require_processor_performance: NORMAL)pb"},
      {"kavemi.PacketGeneratorOptions", R"pb(merge_fields: true)pb"},
      {"kavemi.CalculatorOptions", R"pb(
         merge_fields: false
         [kavemi.PacketGeneratorWrapperCalculatorOptions.ext] {
           packet_generator: "G"
           options { merge_fields: false }
           package: "p"
         }
         [kavemi.TemplateSubgraphOptions.ext] {
           dict { arg { key: "l" value { element { str: "a" } } } }
         }
       )pb"},
      {"kavemi.CalculatorGraphTemplate", R"pb(
         config { node { calculator: "C" } }
         rule { op: "param" arg { param: "n" } arg { op: "literal" param: "1" } }
         rule {
           op: "+"
           arg { param: "n" }
           arg { op: "literal" param: "2" }
           path: "/1[0]/9[0]"
           field_type: TYPE_INT32
         }
         rule {
           param: "k"
           path: "/1[0]/7[0]/3[@1=key]"
           field_type: TYPE_STRING
           key_type: TYPE_STRING
           key_type: TYPE_INT32
           field_value: "\010\001"
         }
       )pb"},
      {"kavemi.TemplateDict", R"pb(
         arg { key: "a" value { str: "x" } }
         arg { key: "a" value { dict { arg { key: "b" value { num: -2.5 } } } } }
       )pb"},
      {"kavemi.FieldData",
       R"pb(message_value { type_url: "type.googleapis.com/kavemi.X" value: "\001" })pb"},
      {"kavemi.FieldData", R"pb(int32_value: -7)pb"},
      {"kavemi.FieldData", R"pb(uint64_value: 18446744073709551615)pb"},
      {"kavemi.FieldData", R"pb(enum_value: -1)pb"},
      {"kavemi.FieldDescriptorProto", ""},
      {"kavemi.ImageFormat", ""},
      {"kavemi.MessageData", R"pb(type_url: "" value: "")pb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const auto* descriptor =
        DescriptorPool::generated_pool()->FindMessageTypeByName(c.type);
    // An ASSERT inside the loop ends the whole test, so the cases after a missing type go
    // unchecked.
    ASSERT_NE(descriptor, nullptr);
    const Message* prototype =
        MessageFactory::generated_factory()->GetPrototype(descriptor);
    std::unique_ptr<Message> from_text(prototype->New());
    ASSERT_TRUE(TextFormat::ParseFromString(c.text, from_text.get()));

    // Text to binary to message must give an equal message, which shows that every field set in
    // the text has a number that serializes and parses back.
    std::string binary;
    ASSERT_TRUE(from_text->SerializeToString(&binary));
    std::unique_ptr<Message> from_binary(prototype->New());
    ASSERT_TRUE(from_binary->ParseFromString(binary));
    EXPECT_TRUE(MessageDifferencer::Equals(*from_text, *from_binary));
    // Nothing fell into unknown fields: every extension was recognised.
    EXPECT_EQ(from_binary->GetReflection()
                  ->GetUnknownFields(*from_binary)
                  .field_count(),
              0);

    // A second trip through printed text: the printer must write extensions and Any payloads in a
    // form the parser reads back.
    std::string printed;
    ASSERT_TRUE(TextFormat::PrintToString(*from_binary, &printed));
    std::unique_ptr<Message> reparsed(prototype->New());
    ASSERT_TRUE(TextFormat::ParseFromString(printed, reparsed.get()));
    EXPECT_TRUE(MessageDifferencer::Equals(*from_text, *reparsed)) << printed;
    // Byte-for-byte equality needs serialization to depend only on content, not on whether the
    // message came from text or binary.
    EXPECT_EQ(reparsed->SerializeAsString(), binary);
  }
}

// The binary form names an extension only by its number, so a changed number would make already
// serialized options unreadable as that extension.
TEST(ProtoSchemaTest, ExtensionsHaveTheirFixedNumbersAndHolders) {
  struct Case {
    const char* name;
    int number;
    const char* holder;
  };
  for (const Case& c : std::vector<Case>{
           {"kavemi.ThreadPoolExecutorOptions.ext", 157116819,
            "kavemi.KavemiOptions"},
           {"kavemi.PacketGeneratorWrapperCalculatorOptions.ext", 381945445,
            "kavemi.CalculatorOptions"},
           {"kavemi.AssetCalculatorOptions.ext", 116160814,
            "kavemi.CalculatorOptions"},
           {"kavemi.TemplateSubgraphOptions.ext", 172998261,
            "kavemi.CalculatorOptions"},
       }) {
    SCOPED_TRACE(c.name);
    const auto* ext =
        DescriptorPool::generated_pool()->FindExtensionByName(c.name);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->number(), c.number);
    EXPECT_EQ(ext->containing_type()->full_name(), c.holder);
    // Singular extensions: GetExtension gives one message, which the tests below read.
    EXPECT_FALSE(ext->is_repeated());
  }
  // Calculator options take their numbers below 525000000; the range above
  // it is held apart.
  const auto* options = CalculatorOptions::descriptor();
  // Descriptor range ends are exclusive, so the two ranges meet at 525000000 without overlap.
  ASSERT_EQ(options->extension_range_count(), 2);
  EXPECT_EQ(options->extension_range(0)->start, 20000);
  EXPECT_EQ(options->extension_range(0)->end, 525000000);
  EXPECT_EQ(options->extension_range(1)->start, 525000000);
  EXPECT_EQ(options->extension_range(1)->end, 530000000);
  // 536870912 is one past the largest field number protobuf allows, so the whole remaining number
  // space is open to extensions.
  EXPECT_EQ(KavemiOptions::descriptor()->extension_range(0)->end, 536870912);
}

TEST(ProtoSchemaTest, HandlerNamePresenceIsKeptApartFromItsDefault) {
  InputStreamHandlerConfig handler;
  // The proto2 string has a declared default: reading it gives the default name, yet presence
  // stays false and nothing is serialized.
  EXPECT_FALSE(handler.has_input_stream_handler());
  EXPECT_EQ(handler.input_stream_handler(), "DefaultInputStreamHandler");
  EXPECT_EQ(handler.ByteSizeLong(), 0u);

  // Setting the very value that is the default still marks presence, and the name is then written
  // out.
  handler.set_input_stream_handler("DefaultInputStreamHandler");
  EXPECT_TRUE(handler.has_input_stream_handler());
  // The expected bytes are the record's tag and length followed by the name itself.
  EXPECT_EQ(handler.SerializeAsString(),
            std::string("\x0a\x19") + "DefaultInputStreamHandler");

  // Absent handler messages read as their defaults, for graph and node.
  auto graph = ParseSchemaText<CalculatorGraphConfig>(R"pb(node {})pb");
  // An absent handler message reads as its default instance, whose name field falls back to the
  // declared default.
  EXPECT_EQ(graph.input_stream_handler().input_stream_handler(),
            "DefaultInputStreamHandler");
  EXPECT_FALSE(graph.input_stream_handler().has_options());
  EXPECT_EQ(graph.node(0).input_stream_handler().input_stream_handler(),
            "DefaultInputStreamHandler");
  // The output side has a different default name from the input side.
  EXPECT_EQ(graph.node(0).output_stream_handler().output_stream_handler(),
            "InOrderOutputStreamHandler");
}

TEST(ProtoSchemaTest, Proto2DefaultsAndPresence) {
  PacketGeneratorOptions generator_options;
  // merge_fields defaults to true here, but the default alone writes nothing.
  EXPECT_TRUE(generator_options.merge_fields());
  EXPECT_EQ(generator_options.SerializeAsString(), "");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EXPECT_FALSE(CalculatorOptions().merge_fields());
#pragma GCC diagnostic pop

  // Explicit zero is written for the executor's proto2 field...
  ThreadPoolExecutorOptions pool;
  EXPECT_FALSE(pool.has_num_threads());
  pool.set_num_threads(0);
  EXPECT_TRUE(pool.has_num_threads());
  // The explicit length keeps the zero byte, which a plain C string would end at.
  EXPECT_EQ(pool.SerializeAsString(), std::string("\x08\x00", 2));
  ThreadPoolExecutorOptions parsed;
  ASSERT_TRUE(parsed.ParseFromString(pool.SerializeAsString()));
  // Presence survives the binary round trip, so a reader can tell an explicit zero thread count
  // from an unset one.
  EXPECT_TRUE(parsed.has_num_threads());

  // ...but the graph's proto3 zero values are the same as absent.
  auto zeros = ParseSchemaText<CalculatorGraphConfig>(R"pb(
    num_threads: 0 max_queue_size: 0 report_deadlock: false type: ""
  )pb");
  // Implicit-presence zero values are neither serialized nor printed, so a reader cannot tell them
  // from unset fields.
  EXPECT_EQ(zeros.SerializeAsString(), "");
  std::string printed;
  TextFormat::PrintToString(zeros, &printed);
  EXPECT_EQ(printed, "");
}

TEST(ProtoSchemaTest, NodeFieldsSerializeInNumberOrder) {
  auto node = ParseSchemaText<CalculatorGraphConfig::Node>(R"pb(
    external_input: "e"
    node_options {
      [type.googleapis.com/kavemi.AssetCalculatorOptions] { asset_name: "a" }
    }
    options { [kavemi.AssetCalculatorOptions.ext] { asset_name: "b" } }
  )pb");
  // The three fields come out in ascending number order, 7, 8 and 1005, whatever their order in
  // the text.
  EXPECT_EQ(RecordFieldNumbers(node.SerializeAsString()),
            (std::vector<int>{7, 8, 1005}));
  AssetCalculatorOptions unpacked;
  // UnpackTo checks the Any's type URL against AssetCalculatorOptions before parsing the payload,
  // and gives false on a mismatch.
  ASSERT_TRUE(node.node_options(0).UnpackTo(&unpacked));
  EXPECT_EQ(unpacked.asset_name(), "a");
  EXPECT_EQ(node.node_options(0).type_url(),
            "type.googleapis.com/kavemi.AssetCalculatorOptions");
  // The other form is read through the extension on options, and it holds its own value, separate
  // from the Any.
  EXPECT_EQ(node.options().GetExtension(AssetCalculatorOptions::ext)
                .asset_name(),
            "b");
}

TEST(ProtoSchemaTest, ExecutorOptionsAndHandlerOptionsTakeAnyExtension) {
  // Both the executor's options and a node's input handler options accept the extension that
  // extends KavemiOptions.
  auto graph = ParseSchemaText<CalculatorGraphConfig>(R"pb(
    executor {
      options { [kavemi.ThreadPoolExecutorOptions.ext] { stack_size: 4096 } }
    }
    node {
      input_stream_handler {
        options { [kavemi.ThreadPoolExecutorOptions.ext] { num_threads: 3 } }
      }
    }
  )pb");
  ASSERT_EQ(graph.executor_size(), 1);
  // An executor with only options set leaves name and type empty.
  EXPECT_EQ(graph.executor(0).name(), "");
  EXPECT_EQ(graph.executor(0).type(), "");
  const auto& pool =
      graph.executor(0).options().GetExtension(ThreadPoolExecutorOptions::ext);
  // Extension sub-fields keep proto2 presence one by one: only stack_size was given.
  EXPECT_TRUE(pool.has_stack_size());
  EXPECT_EQ(pool.stack_size(), 4096);
  EXPECT_FALSE(pool.has_num_threads());
  EXPECT_FALSE(pool.has_nice_priority_level());
  EXPECT_EQ(graph.node(0)
                .input_stream_handler()
                .options()
                .GetExtension(ThreadPoolExecutorOptions::ext)
                .num_threads(),
            3);
}

TEST(ProtoSchemaTest, RepeatedScalarsPackedOnlyWhereDeclared) {
  // The graph's trace event types: proto3, packed into one record.
  auto profiler = ParseSchemaText<ProfilerConfig>(R"pb(
    trace_event_types_disabled: 1
    trace_event_types_disabled: 2
    trace_event_types_disabled: 3
  )pb");
  // A proto3 repeated scalar is packed by default, so the three values share one length-delimited
  // record.
  EXPECT_EQ(profiler.SerializeAsString(), std::string("\x42\x03\x01\x02\x03"));

  // A template rule's key types: proto2, one record per value, but the
  // packed form is accepted too.
  TemplateExpression rule;
  rule.add_key_type(FieldDescriptorProto::TYPE_STRING);
  rule.add_key_type(FieldDescriptorProto::TYPE_INT32);
  // Two records, one per value, each with its own tag.
  EXPECT_EQ(rule.SerializeAsString(), std::string("\x30\x09\x30\x05"));
  TemplateExpression from_packed;
  // A parser must accept the packed form even for a field declared unpacked, and the result equals
  // the record-per-value message.
  ASSERT_TRUE(from_packed.ParseFromString(std::string("\x32\x02\x09\x05")));
  EXPECT_TRUE(MessageDifferencer::Equals(rule, from_packed));
}

TEST(ProtoSchemaTest, StreamInfoBackEdgePrintsOnlyWhenTrue) {
  // back_edge is a proto3 bool, so false is the same as absent.
  auto info = ParseSchemaText<InputStreamInfo>(
      R"pb(tag_index: "LOOP" back_edge: true)pb");
  std::string printed;
  TextFormat::PrintToString(info, &printed);
  EXPECT_EQ(printed, "tag_index: \"LOOP\"\nback_edge: true\n");
  info.set_back_edge(false);
  // The printer skips a false implicit-presence bool, so only tag_index is left.
  TextFormat::PrintToString(info, &printed);
  EXPECT_EQ(printed, "tag_index: \"LOOP\"\n");
}

TEST(ProtoSchemaTest, UnknownFieldsSurviveBinaryRoundTrip) {
  // Field 999 is not part of either message; report_deadlock (21) is.
  const std::string bytes = std::string("\xba\x3e\x02hi\xa8\x01\x01", 8);
  CalculatorGraphConfig graph;
  // Fields the message doesn't know are kept as unknown fields rather than dropped.
  ASSERT_TRUE(graph.ParseFromString(bytes));
  EXPECT_TRUE(graph.report_deadlock());
  // Known fields are written before the retained unknown records, so the order is reversed from
  // the input.
  EXPECT_EQ(graph.SerializeAsString(),
            std::string("\xa8\x01\x01\xba\x3e\x02hi", 8));
  CalculatorGraphConfig::Node node;
  // The node message keeps an unknown varint record the same way and writes it back unchanged.
  ASSERT_TRUE(node.ParseFromString(std::string("\xb8\x3e\x05", 3)));
  EXPECT_EQ(node.SerializeAsString(), std::string("\xb8\x3e\x05", 3));
}

TEST(ProtoSchemaTest, AssetOneofKeepsOnlyTheLastCase) {
  AssetCalculatorOptions asset;
  // Setting a second member of the oneof clears the first.
  asset.set_asset_name("a");
  asset.set_image_file_path("/p");
  EXPECT_EQ(asset.asset_case(), AssetCalculatorOptions::kImageFilePath);
  EXPECT_FALSE(asset.has_asset_name());
  // Only the image path record is written; the cleared asset name leaves no trace.
  EXPECT_EQ(asset.SerializeAsString(), std::string("\x12\x02/p"));

  // The same holds when both arrive on the wire: the later record wins.
  AssetCalculatorOptions parsed;
  // Two oneof records arrive and the later one wins, so asset_name "y" is kept and the earlier
  // member is dropped.
  ASSERT_TRUE(parsed.ParseFromString(std::string("\x2a\x01x\x0a\x01y")));
  EXPECT_EQ(parsed.asset_case(), AssetCalculatorOptions::kAssetName);
  EXPECT_EQ(parsed.asset_name(), "y");
}

TEST(ProtoSchemaTest, TemplateArgumentListHasNoScalarCase) {
  TemplateArgument list;
  // Elements are a repeated field outside the oneof, so a list argument sets none of the scalar
  // cases.
  list.add_element()->set_str("a");
  list.add_element()->set_num(2);
  EXPECT_EQ(list.param_value_case(), TemplateArgument::PARAM_VALUE_NOT_SET);
  TemplateArgument parsed;
  ASSERT_TRUE(parsed.ParseFromString(list.SerializeAsString()));
  // The round trip keeps the list form: still no scalar case, and both elements.
  EXPECT_EQ(parsed.param_value_case(), TemplateArgument::PARAM_VALUE_NOT_SET);
  EXPECT_EQ(parsed.element_size(), 2);

  // A declaration rule has no path.
  auto rule = ParseSchemaText<TemplateExpression>(
      R"pb(op: "param" arg { param: "n" })pb");
  EXPECT_FALSE(rule.has_path());
  EXPECT_FALSE(rule.has_field_value());
  EXPECT_EQ(rule.field_type(), FieldDescriptorProto::TYPE_INVALID);
}

TEST(ProtoSchemaTest, FieldDescriptorTypesMatchTheLibrarysFieldTypes) {
  const auto* type_enum = FieldDescriptorProto::Type_descriptor();
  // The loop checks numbers 1 to 18 against the library's names; a count of 19 leaves room for
  // exactly one value outside that range.
  EXPECT_EQ(type_enum->value_count(), 19);
  for (int type = 1; type <= 18; ++type) {
    SCOPED_TRACE(type);
    const auto* value = type_enum->FindValueByNumber(type);
    ASSERT_NE(value, nullptr);
    // Each value must have the same name as the library's enum for that number, so the two type
    // enums can be converted by number.
    EXPECT_EQ(value->name(),
              google::protobuf::FieldDescriptorProto::Type_Name(
                  static_cast<google::protobuf::FieldDescriptorProto::Type>(
                      type)));
  }
}

// A message with an ImageFormat.Format field, built at run time on top of the
// generated pool as any schema file importing image_format.proto would be.
class ImageFormatFieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file depends on image_format.proto and is built in a pool layered over the generated
    // pool, so imports resolve against the linked descriptors.
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(TextFormat::ParseFromString(R"pb(
      name: "image_format_user.proto"
      package: "test"
      dependency: "research/kavemi/framework/formats/image_format.proto"
      message_type {
        name: "Holder"
        field {
          name: "format"
          number: 1
          label: LABEL_OPTIONAL
          type: TYPE_ENUM
          type_name: ".kavemi.ImageFormat.Format"
        }
      }
    )pb", &file));
    // BuildFile returns null when the file can't be built, such as when the enum type name does
    // not resolve through that import.
    ASSERT_NE(pool_.BuildFile(file), nullptr);
    // The dynamic factory builds a message class for the run-time type Holder.
    prototype_ = factory_.GetPrototype(pool_.FindMessageTypeByName("test.Holder"));
    ASSERT_NE(prototype_, nullptr);
  }

  // Declared before factory_, so pool_ is built first: members are built in declaration order, and
  // the factory takes the pool's address.
  DescriptorPool pool_{DescriptorPool::generated_pool()};
  google::protobuf::DynamicMessageFactory factory_{&pool_};
  const Message* prototype_ = nullptr;
};

TEST_F(ImageFormatFieldTest, NamedValueRoundTripsThroughText) {
  std::unique_ptr<Message> holder(prototype_->New());
  ASSERT_TRUE(TextFormat::ParseFromString("format: VEC32F2", holder.get()));
  // The named value is written by its number, 12, as the check below confirms.
  EXPECT_EQ(holder->SerializeAsString(), std::string("\x08\x0c"));
  std::string printed;
  TextFormat::PrintToString(*holder, &printed);
  EXPECT_EQ(printed, "format: VEC32F2\n");
  EXPECT_EQ(ImageFormat::VEC32F2, 12);
  // Number 11 is SBGRA, so a shifted enum would fail here.
  EXPECT_EQ(ImageFormat_Format_descriptor()->FindValueByNumber(11)->name(),
            "SBGRA");
}

TEST_F(ImageFormatFieldTest, UnknownNumberIsKeptAsUnknownField) {
  std::unique_ptr<Message> holder(prototype_->New());
  ASSERT_TRUE(holder->ParseFromString(std::string("\x08\x03")));  // GRAY8
  // Merging a second value for the same field would replace GRAY8 if 14 were a known value.
  ASSERT_TRUE(holder->MergeFromString(std::string("\x08\x0e")));  // 14
  const auto* field = holder->GetDescriptor()->FindFieldByName("format");
  EXPECT_EQ(holder->GetReflection()->GetEnumValue(*holder, field),
            ImageFormat::GRAY8);
  const auto& unknown = holder->GetReflection()->GetUnknownFields(*holder);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 1);
  EXPECT_EQ(unknown.field(0).varint(), 14u);
  // Serialization writes the known value and then the retained unknown record, so both numbers
  // survive.
  EXPECT_EQ(holder->SerializeAsString(), std::string("\x08\x03\x08\x0e"));
}

TEST(ProtoSchemaTest, AliasFilesDeclareNothingAndReexport) {
  for (const char* name : {"research/kavemi/framework/calculator_options.proto",
                           "research/kavemi/framework/formats/image_format.proto"}) {
    SCOPED_TRACE(name);
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr);
    // Each alias file has its own package, declares no messages and only re-exports one public
    // import; that is how the Holder file above reaches the enum through image_format.proto.
    EXPECT_EQ(file->package(), "dummy");
    EXPECT_EQ(file->message_type_count(), 0);
    EXPECT_EQ(file->public_dependency_count(), 1);
  }
}

}  // namespace
}  // namespace kavemi
