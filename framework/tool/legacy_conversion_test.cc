/*
 * Tests the legacy conversions and the wrapper generator they rely on. Graph texts are parsed,
 * converted, then checked field by field or against an untouched copy. Each conflicting pair of
 * deprecated and current fields must give an internal error that names the kind of entity. Two
 * factories registered here, one producing 42 and one always failing, are run through the
 * registered PacketFactoryWrapperGenerator to check its declared type, its generated packet and
 * how it reports lookup, factory and tag errors.
 */
#include "framework/tool/legacy_conversion.h"

#include <string>

#include "framework/packet_factory.h"
#include "framework/packet_generator.h"
#include "framework/tool/packet_factory_wrapper_generator.h"
#include "framework/tool/packet_factory_wrapper_generator.pb.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"

// Packet generators are a deprecated part of the graph description that
// this code still converts, wires and validates.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace kavemi {
namespace tool {
namespace {

using ::google::protobuf::util::MessageDifferencer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A parse failure is recorded as a test failure, but the config is still returned so the later
// expectations run and report too.
CalculatorGraphConfig ParseGraph(const std::string& text) {
  CalculatorGraphConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config));
  return config;
}

// One entity of each kind uses a deprecated list, while node B already uses the current field and
// must come out unchanged.
TEST(ConvertExternalInputsTest, MovesDeprecatedListsIntoCurrentFields) {
  CalculatorGraphConfig config = ParseGraph(R"pb(
    node { calculator: "A" external_input: "a" external_input: "b" }
    node { calculator: "B" input_side_packet: "kept" }
    packet_generator {
      packet_generator: "G"
      external_input: "gi"
      external_output: "go"
    }
    packet_factory { packet_factory: "F" external_output: "x" }
    status_handler { status_handler: "H" external_input: "h" }
  )pb");
  ASSERT_TRUE(ConvertExternalInputs(&config).ok());

  EXPECT_THAT(config.node(0).input_side_packet(), ElementsAre("a", "b"));
  EXPECT_THAT(config.node(0).external_input(), IsEmpty());
  EXPECT_THAT(config.node(1).input_side_packet(), ElementsAre("kept"));
  EXPECT_THAT(config.packet_generator(0).input_side_packet(),
              ElementsAre("gi"));
  EXPECT_THAT(config.packet_generator(0).output_side_packet(),
              ElementsAre("go"));
  EXPECT_THAT(config.packet_generator(0).external_input(), IsEmpty());
  EXPECT_THAT(config.packet_generator(0).external_output(), IsEmpty());
  // The factory's singular external_output becomes its output_side_packet string and is no longer
  // present afterwards.
  EXPECT_EQ(config.packet_factory(0).output_side_packet(), "x");
  EXPECT_FALSE(config.packet_factory(0).has_external_output());
  EXPECT_THAT(config.status_handler(0).input_side_packet(), ElementsAre("h"));
  EXPECT_THAT(config.status_handler(0).external_input(), IsEmpty());
}

// Each case gives one entity both forms; the expected text is matched as a substring, so shorter
// prefixes suffice for the generator and factory cases.
TEST(ConvertExternalInputsTest, RejectsBothFormsForOneThing) {
  struct Case {
    const char* config;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {R"pb(node {
                   calculator: "A"
                   external_input: "a"
                   input_side_packet: "b"
                 })pb",
            "A Calculator may only use input_side_packet or the DEPRECATED "
            "external_input, not both."},
           {R"pb(packet_generator {
                   packet_generator: "G"
                   external_input: "a"
                   input_side_packet: "b"
                 })pb",
            "A PacketGenerator may only use input_side_packet"},
           {R"pb(packet_generator {
                   packet_generator: "G"
                   external_output: "a"
                   output_side_packet: "b"
                 })pb",
            "A PacketGenerator may only use output_side_packet"},
           {R"pb(packet_factory {
                   packet_factory: "F"
                   external_output: "a"
                   output_side_packet: "b"
                 })pb",
            "A PacketFactory may only use output_side_packet"},
           {R"pb(status_handler {
                   status_handler: "H"
                   external_input: "a"
                   input_side_packet: "b"
                 })pb",
            "A StatusHandler may only use input_side_packet or the DEPRECATED "
            "external_input, not both."},
       }) {
    // All cases share one loop, so the trace shows which config text failed.
    SCOPED_TRACE(c.config);
    CalculatorGraphConfig config = ParseGraph(c.config);
    absl::Status status = ConvertExternalInputs(&config);
    // The expected code is kInternal, which is what the RET_CHECK failures return, not
    // kInvalidArgument.
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
    EXPECT_THAT(status.message(), HasSubstr(c.message));
  }
}

// Both conversions begin with RET_CHECK(config), so a null graph yields an error status instead of
// being dereferenced.
TEST(ConvertExternalInputsTest, NullGraphIsAnError) {
  EXPECT_FALSE(ConvertExternalInputs(nullptr).ok());
  EXPECT_FALSE(ConvertPacketFactories(nullptr).ok());
}

// F1 has options and a side packet name, while F2 has neither; two generators follow so that both
// order and wrapper contents can be checked.
TEST(ConvertPacketFactoriesTest, WrappersComeFirstThenOwnGenerators) {
  CalculatorGraphConfig config = ParseGraph(R"pb(
    package: "my.pkg"
    packet_factory {
      packet_factory: "F1"
      output_side_packet: "one"
      options {}
    }
    packet_factory { packet_factory: "F2" }
    packet_generator { packet_generator: "G1" output_side_packet: "g1" }
    packet_generator { packet_generator: "G2" output_side_packet: "g2" }
  )pb");
  ASSERT_TRUE(ConvertPacketFactories(&config).ok());

  EXPECT_THAT(config.packet_factory(), IsEmpty());
  // Two wrappers and then two own generators: indexes 0 and 1 are F1 and F2 wrapped, 2 and 3 are
  // G1 and G2 in their original order.
  ASSERT_EQ(config.packet_generator_size(), 4);
  EXPECT_EQ(config.packet_generator(2).packet_generator(), "G1");
  EXPECT_EQ(config.packet_generator(3).packet_generator(), "G2");
  for (int i : {0, 1}) {
    EXPECT_EQ(config.packet_generator(i).packet_generator(),
              "PacketFactoryWrapperGenerator");
  }
  EXPECT_THAT(config.packet_generator(0).output_side_packet(),
              ElementsAre("one"));
  // A factory without a side packet name still gets one (empty) entry.
  EXPECT_THAT(config.packet_generator(1).output_side_packet(), ElementsAre(""));

  // The wrapper options carry the graph package and the factory type, plus the moved options only
  // for F1, which had an options block.
  const auto& first = config.packet_generator(0).options().GetExtension(
      PacketFactoryWrapperGeneratorOptions::ext);
  EXPECT_EQ(first.package(), "my.pkg");
  EXPECT_EQ(first.type(), "F1");
  EXPECT_TRUE(first.has_options());
  const auto& second = config.packet_generator(1).options().GetExtension(
      PacketFactoryWrapperGeneratorOptions::ext);
  EXPECT_EQ(second.type(), "F2");
  EXPECT_FALSE(second.has_options());
}

// MessageDifferencer::Equals compares the whole message, so any field added, reordered or cleared
// by either conversion would fail this test.
TEST(ConvertPacketFactoriesTest, GraphWithoutDeprecatedFieldsIsUnchanged) {
  const CalculatorGraphConfig original = ParseGraph(R"pb(
    node { calculator: "A" input_side_packet: "a" }
    packet_generator { packet_generator: "G" output_side_packet: "a" }
    status_handler { status_handler: "H" input_side_packet: "a" }
  )pb");
  CalculatorGraphConfig config = original;
  ASSERT_TRUE(ConvertExternalInputs(&config).ok());
  ASSERT_TRUE(ConvertPacketFactories(&config).ok());
  EXPECT_TRUE(MessageDifferencer::Equals(config, original));
}

// Makes the int 42, or fails when asked to by a side packet named "fail".
class FortyTwoFactory {
 public:
  // Declares the single output side packet as an int, which the wrapper must pass on as an exact
  // type.
  static absl::Status FillExpectations(const PacketFactoryOptions&,
                                       orvanta::PacketType* type) {
    type->Set<int>();
    return absl::OkStatus();
  }
  static absl::Status CreatePacket(const PacketFactoryOptions&,
                                   orvanta::Packet* packet) {
    *packet = orvanta::MakePacket<int>(42);
    return absl::OkStatus();
  }
};
// Registration makes the factory findable by its class name, which WrapperOptions passes as the
// type.
REGISTER_PACKET_FACTORY(FortyTwoFactory);

class BrokenFactory {
 public:
  static absl::Status FillExpectations(const PacketFactoryOptions&,
                                       orvanta::PacketType*) {
    // Fails in both steps so that the test can check that the wrapper prefixes the factory and
    // method name to the message.
    return absl::FailedPreconditionError("no model");
  }
  static absl::Status CreatePacket(const PacketFactoryOptions&,
                                   orvanta::Packet*) {
    return absl::FailedPreconditionError("no model");
  }
};
REGISTER_PACKET_FACTORY(BrokenFactory);

// Only the type is set; the package is left unset, and the tests find the factories by their bare
// class names.
PacketGeneratorOptions WrapperOptions(const std::string& type) {
  PacketGeneratorOptions options;
  options.MutableExtension(PacketFactoryWrapperGeneratorOptions::ext)
      ->set_type(type);
  return options;
}

// Looks the wrapper up in the generator registry by its name with an empty package; a failed
// lookup is recorded by the expectation.
std::unique_ptr<orvanta::internal::StaticAccessToGenerator> WrapperGenerator() {
  auto generator = orvanta::PacketGeneratorRegistry::functions()->Invoke(
      "", "PacketFactoryWrapperGenerator");
  EXPECT_TRUE(generator.ok()) << generator.status();
  return *std::move(generator);
}

TEST(PacketFactoryWrapperGeneratorTest, RunsTheRegisteredFactory) {
  auto generator = WrapperGenerator();
  // The wrapper takes no input side packets and one untagged output, so the sets are sized 0 and
  // 1.
  orvanta::PacketTypeSet inputs(0);
  orvanta::PacketTypeSet outputs(1);
  ASSERT_TRUE(generator
                  ->FillExpectations(WrapperOptions("FortyTwoFactory"), &inputs,
                                     &outputs)
                  .ok());
  EXPECT_TRUE(outputs.Get("", 0).IsExactType());

  orvanta::PacketSet input_packets(0);
  orvanta::PacketSet output_packets(1);
  ASSERT_TRUE(generator
                  ->Generate(WrapperOptions("FortyTwoFactory"), input_packets,
                             &output_packets)
                  .ok());
  // Generate ran the named factory's CreatePacket, which put 42 into the single output slot.
  EXPECT_EQ(output_packets.Get("", 0).Get<int>(), 42);
}

TEST(PacketFactoryWrapperGeneratorTest, ReportsFactoryFailures) {
  auto generator = WrapperGenerator();
  orvanta::PacketTypeSet inputs(0);
  orvanta::PacketTypeSet outputs(1);
  orvanta::PacketSet input_packets(0);
  orvanta::PacketSet output_packets(1);

  absl::Status status = generator->FillExpectations(
      WrapperOptions("NoSuchFactory"), &inputs, &outputs);
  // An unknown factory type is kNotFound with the name quoted; a factory's own failure keeps its
  // code and gains the prefix "Factory::Method() failed: ".
  EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
  EXPECT_THAT(status.message(),
              HasSubstr("Unable to find PacketFactory \"NoSuchFactory\""));

  status = generator->FillExpectations(WrapperOptions("BrokenFactory"), &inputs,
                                       &outputs);
  EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message(),
            "BrokenFactory::FillExpectations() failed: no model");

  status = generator->Generate(WrapperOptions("BrokenFactory"), input_packets,
                               &output_packets);
  EXPECT_EQ(status.message(), "BrokenFactory::CreatePacket() failed: no model");
}

// The single output here is tagged MODEL; both steps must return InvalidArgument for this slot
// instead of writing to it.
TEST(PacketFactoryWrapperGeneratorTest, TaggedSidePacketIsAnErrorNotACrash) {
  auto generator = WrapperGenerator();
  auto tag_map =
      orvanta::tool::TagMap::Create(std::vector<std::string>{"MODEL:m"});
  ASSERT_TRUE(tag_map.ok());
  orvanta::PacketTypeSet inputs(0);
  orvanta::PacketTypeSet outputs(*tag_map);
  EXPECT_EQ(generator
                ->FillExpectations(WrapperOptions("FortyTwoFactory"), &inputs,
                                   &outputs)
                .code(),
            absl::StatusCode::kInvalidArgument);

  orvanta::PacketSet input_packets(0);
  orvanta::PacketSet output_packets(*tag_map);
  EXPECT_EQ(generator
                ->Generate(WrapperOptions("FortyTwoFactory"), input_packets,
                           &output_packets)
                .code(),
            absl::StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace tool
}  // namespace kavemi
