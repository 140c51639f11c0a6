/*
 * Tests OptionsRegistry against protobuf's compiled descriptors of the same messages, which the
 * tests expect to be registered by the time they run. They compare names, field numbers, field
 * types and message types, recursing into nested types. They also check the full-name lookup rules
 * and the hand-installed descriptor messages, look up extensions by the name of the message they
 * extend, and run lookups from several threads.
 */
#include "framework/tool/options_registry.h"

#include <string>
#include <thread>
#include <vector>

#include "framework/calculator.pb.h"
#include "framework/tool/testdata/night_light_options.pb.h"
#include "google/protobuf/descriptor.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace tool {
namespace {

// Checks a registered descriptor against the compiled one, nested types
// included.
void ExpectSameAsCompiled(const google::protobuf::Descriptor* compiled) {
  // Failures inside the recursion show the chain of type and field names that led to them.
  SCOPED_TRACE(compiled->full_name());
  const Descriptor* registered =
      OptionsRegistry::GetProtobufDescriptor(compiled->full_name());
  // ASSERT only returns from this helper, so the caller goes on with the next type.
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(registered->full_name(), compiled->full_name());
  for (int i = 0; i < compiled->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = compiled->field(i);
    SCOPED_TRACE(field->name());
    const FieldDescriptor* found = registered->FindFieldByName(field->name());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->number(), field->number());
    // Compared as ints because the two enum types differ; both follow protobuf's numbering of
    // field types.
    EXPECT_EQ(static_cast<int>(found->type()), static_cast<int>(field->type()));
    // Message fields must resolve to a registered descriptor of the same name; scalar and enum
    // fields must resolve to null.
    if (field->message_type() != nullptr) {
      ASSERT_NE(found->message_type(), nullptr);
      EXPECT_EQ(found->message_type()->full_name(),
                field->message_type()->full_name());
    } else {
      EXPECT_EQ(found->message_type(), nullptr);
    }
  }
  // An unknown name gives null rather than a default field.
  EXPECT_EQ(registered->FindFieldByName("no_such_field"), nullptr);
  for (int i = 0; i < compiled->nested_type_count(); ++i) {
    ExpectSameAsCompiled(compiled->nested_type(i));
  }
}

TEST(OptionsRegistryTest, RegisteredSchemaMatchesTheCompiledOne) {
  // Every top-level message of three proto files, with their nested types through the recursion.
  for (const auto* file : {kavemi::CalculatorGraphConfig::descriptor()->file(),
                           kavemi::CalculatorOptions::descriptor()->file(),
                           kavemi::test::NightLightCalculatorOptions::descriptor()
                               ->file()}) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      ExpectSameAsCompiled(file->message_type(i));
    }
  }
  // Three more message types are checked one by one.
  ExpectSameAsCompiled(kavemi::StatusHandlerConfig::descriptor());
  ExpectSameAsCompiled(kavemi::PacketManagerConfig::descriptor());
  ExpectSameAsCompiled(kavemi::InputStreamHandlerConfig::descriptor());
}

TEST(OptionsRegistryTest, LooksUpFullNamesOnly) {
  const Descriptor* graph =
      OptionsRegistry::GetProtobufDescriptor("kavemi.CalculatorGraphConfig");
  ASSERT_NE(graph, nullptr);
  // One leading dot is ignored, and the lookup returns the very same entry.
  EXPECT_EQ(OptionsRegistry::GetProtobufDescriptor(".kavemi.CalculatorGraphConfig"),
            graph);
  // A name without its package is not found: lookup is by full name only, with no search through
  // enclosing scopes.
  EXPECT_EQ(OptionsRegistry::GetProtobufDescriptor("CalculatorGraphConfig"),
            nullptr);

  const Descriptor* node = OptionsRegistry::GetProtobufDescriptor(
      "kavemi.CalculatorGraphConfig.Node");
  ASSERT_NE(node, nullptr);
  const FieldDescriptor* option_value = node->FindFieldByName("option_value");
  ASSERT_NE(option_value, nullptr);
  EXPECT_EQ(option_value->number(), 17);
  EXPECT_EQ(option_value->type(), ProtoUtilLite::WireFormatLite::TYPE_STRING);
  EXPECT_EQ(option_value->message_type(), nullptr);
  const FieldDescriptor* node_options = node->FindFieldByName("node_options");
  ASSERT_NE(node_options, nullptr);
  EXPECT_EQ(node_options->number(), 8);
  EXPECT_EQ(node_options->type(), ProtoUtilLite::WireFormatLite::TYPE_MESSAGE);
  ASSERT_NE(node_options->message_type(), nullptr);
  // Resolving the Any field's type requires google.protobuf.Any to be registered too.
  EXPECT_EQ(node_options->message_type()->full_name(), "google.protobuf.Any");

  // Enum fields have no message type.
  const Descriptor* gpu = OptionsRegistry::GetProtobufDescriptor(
      "kavemi.test.NightLightCalculatorOptions.Delegate.Gpu");
  ASSERT_NE(gpu, nullptr);
  const FieldDescriptor* api = gpu->FindFieldByName("api");
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->type(), ProtoUtilLite::WireFormatLite::TYPE_ENUM);
  // An enum's type_name names an enum, and Register only adds messages to the table, so the lookup
  // finds nothing.
  EXPECT_EQ(api->message_type(), nullptr);
}

TEST(OptionsRegistryTest, BuiltInDescriptorMessages) {
  const Descriptor* field =
      OptionsRegistry::GetProtobufDescriptor("proto2.FieldDescriptorProto");
  ASSERT_NE(field, nullptr);
  struct Case {
    const char* name;
    int number;
  };
  // The numbers must match those hand-written in InstallBuiltinDescriptors, since they are used to
  // decode every registration.
  for (const Case& c : std::vector<Case>{{"name", 1},
                                         {"number", 3},
                                         {"type", 5},
                                         {"type_name", 6},
                                         {"extendee", 2}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(field->FindFieldByName(c.name), nullptr);
    EXPECT_EQ(field->FindFieldByName(c.name)->number(), c.number);
  }
  const Descriptor* message =
      OptionsRegistry::GetProtobufDescriptor("proto2.DescriptorProto");
  ASSERT_NE(message, nullptr);
  // Because message types are resolved by name, DescriptorProto's nested_type field leads back to
  // DescriptorProto itself.
  EXPECT_EQ(message->FindFieldByName("nested_type")->message_type(), message);
}

TEST(OptionsRegistryTest, FindsExtensionsByExtendedMessage) {
  // Starting with a null entry shows that FindAllExtensions clears the vector before filling it.
  std::vector<const FieldDescriptor*> extensions = {nullptr};
  OptionsRegistry::FindAllExtensions("kavemi.CalculatorOptions", &extensions);
  // Option schemas of the product register their extensions too.
  const FieldDescriptor* night_light = nullptr;
  for (const FieldDescriptor* extension : extensions) {
    // The extension is picked out by its field number among all those registered for the same
    // message.
    if (extension->number() == 441000001) night_light = extension;
  }
  ASSERT_NE(night_light, nullptr);
  EXPECT_EQ(night_light->name(), "ext");
  EXPECT_EQ(night_light->type(), ProtoUtilLite::WireFormatLite::TYPE_MESSAGE);
  ASSERT_NE(night_light->message_type(), nullptr);
  EXPECT_EQ(night_light->message_type()->full_name(),
            "kavemi.test.NightLightCalculatorOptions");

  OptionsRegistry::FindAllExtensions("kavemi.KavemiOptions", &extensions);
  // Exactly one extension is registered for this extended message.
  ASSERT_EQ(extensions.size(), 1u);
  EXPECT_EQ(extensions[0]->number(), 441000002);

  // The extended name is taken literally.
  OptionsRegistry::FindAllExtensions(".kavemi.CalculatorOptions", &extensions);
  EXPECT_TRUE(extensions.empty());
  // An extended name with no registrations leaves the vector cleared and empty.
  OptionsRegistry::FindAllExtensions("kavemi.PacketFactoryOptions", &extensions);
  EXPECT_TRUE(extensions.empty());
}

// Four threads, 200 rounds each, run both kinds of lookup under the reader lock; an ASSERT failure
// returns only from that thread's lambda.
TEST(OptionsRegistryTest, ConcurrentLookups) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        const Descriptor* node = OptionsRegistry::GetProtobufDescriptor(
            "kavemi.CalculatorGraphConfig.Node");
        ASSERT_NE(node, nullptr);
        ASSERT_NE(node->FindFieldByName("options")->message_type(), nullptr);
        std::vector<const FieldDescriptor*> extensions;
        OptionsRegistry::FindAllExtensions("kavemi.CalculatorOptions",
                                           &extensions);
        ASSERT_FALSE(extensions.empty());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace tool
}  // namespace orvanta
