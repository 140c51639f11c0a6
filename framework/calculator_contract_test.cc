/*
 * Tests CalculatorContract initialisation from nodes, generators and status handlers, including
 * how tag map failures are collected into one status and that a failed call leaves the contract
 * usable. Further tests cover service requests per key, the graph service manager, per-thread
 * nesting of LegacyCalculatorSupport scopes, and calculator registry lookup. Parse turns
 * text-format protos into configs. EchoCalculator, registered at static initialisation, only fills
 * its contract when that same contract is published through a LegacyCalculatorSupport scope, so
 * the registry test opens that scope around GetContract.
 */
#include "framework/calculator_contract.h"

#include <memory>
#include <string>

#include "framework/calculator_base.h"
#include "framework/graph_service_manager.h"
#include "framework/legacy_calculator_support.h"
#include "framework/tool/packet_generator_wrapper_calculator.pb.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;

// A parse failure is recorded as a test failure, but the partly filled message is still returned
// and the test goes on.
template <typename Message>
Message Parse(const std::string& text) {
  Message message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message));
  return message;
}
using Node = kavemi::CalculatorGraphConfig::Node;

// "VIDEO:0:a" and "VIDEO:1:b" are two indexes under one tag and "c" is untagged, giving three
// inputs, two of them VIDEO.
TEST(CalculatorContractTest, InitializeFromNode) {
  Node node = Parse<Node>(R"pb(
    calculator: "MixCalculator"
    input_stream: "VIDEO:0:a"
    input_stream: "VIDEO:1:b"
    input_stream: "c"
    output_stream: "OUT:d"
    input_side_packet: "e"
    options {
      [kavemi.PacketGeneratorWrapperCalculatorOptions.ext] { package: "p" }
    }
  )pb");
  CalculatorContract cc;
  ASSERT_TRUE(cc.Initialize(node).ok());
  EXPECT_EQ(cc.Inputs().NumEntries(), 3);
  EXPECT_EQ(cc.Inputs().NumEntries("VIDEO"), 2);
  EXPECT_EQ(cc.Outputs().NumEntries("OUT"), 1);
  EXPECT_EQ(cc.InputSidePackets().NumEntries(), 1);
  EXPECT_EQ(cc.OutputSidePackets().NumEntries(), 0);
  // The contract borrows the node, so the untyped options are the node's own object, compared by
  // address.
  EXPECT_EQ(&cc.Options(), &node.options());
  EXPECT_EQ(
      cc.Options<kavemi::PacketGeneratorWrapperCalculatorOptions>().package(),
      "p");
  // Freshly created ports are unset and reported as such.
  EXPECT_THAT(std::string(ValidatePacketTypeSet(cc.Inputs()).message()),
              HasSubstr("Tag \"VIDEO\" index 0 was not expected."));

  // Defaults of an initialised contract.
  EXPECT_EQ(cc.GetInputStreamHandler(), "");
  EXPECT_FALSE(cc.GetProcessTimestampBounds());
  EXPECT_FALSE(cc.GetTimestampOffset().has_value());
  // A zero offset still counts as declared; has_value tells "declared as 0" apart from "not
  // declared".
  cc.SetTimestampOffset(TimestampDiff(0));
  EXPECT_EQ(cc.GetTimestampOffset(), TimestampDiff(0));
}

// A default node has no ports and no options: all four sets still exist with zero entries, and
// Options() falls back to the default instance.
TEST(CalculatorContractTest, EmptyNodeHasFourEmptySets) {
  Node node;
  CalculatorContract cc;
  ASSERT_TRUE(cc.Initialize(node).ok());
  for (const PacketTypeSet* set :
       {&cc.Inputs(), &cc.Outputs(), &cc.InputSidePackets(),
        &cc.OutputSidePackets()}) {
    EXPECT_EQ(set->NumEntries(), 0);
  }
  EXPECT_EQ(&cc.Options(), &kavemi::CalculatorOptions::default_instance());
}

TEST(CalculatorContractTest, TagMapFailuresAreCollected) {
  // Two lists fail: the input "Bad" does not fit the TAG:index:name form, and "X:1:y" names index
  // 1 of X without index 0; the valid output list adds nothing to the message.
  Node node = Parse<Node>(R"pb(
    input_stream: "Bad"
    output_stream: "ok"
    output_side_packet: "X:1:y"
  )pb");
  CalculatorContract cc;
  absl::Status status = cc.Initialize(node);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnknown);
  const std::string message(status.message());
  // rfind with position 0 succeeds only at 0, so this checks that the message starts with the
  // heading followed by the first failure.
  EXPECT_EQ(message.rfind("Unable to initialize TagMaps for node.\n"
                          "TAG:index:name is invalid, \"Bad\"",
                          0),
            0u)
      << message;
  EXPECT_THAT(message, HasSubstr("\nNot all indexes were assigned names."));
  // Failures keep list order: the input stream error comes before the output side packet error.
  EXPECT_LT(message.find("Bad"), message.find("Not all indexes"));

  // The contract was left untouched; a later good node still initialises.
  Node good = Parse<Node>(R"pb(input_stream: "a")pb");
  ASSERT_TRUE(cc.Initialize(good).ok());
  EXPECT_EQ(cc.Inputs().NumEntries(), 1);
}

// The empty options block still counts as present, so the wrapper is expected to carry options.
TEST(CalculatorContractTest, GeneratorGetsWrapperNode) {
  auto generator = Parse<kavemi::PacketGeneratorConfig>(R"pb(
    packet_generator: "MakeThingsGenerator"
    input_side_packet: "IN:a"
    output_side_packet: "b"
    output_side_packet: "c"
    options {}
  )pb");
  CalculatorContract cc;
  ASSERT_TRUE(cc.Initialize(generator, "my.package").ok());
  // A generator contract has no streams, only side packets.
  EXPECT_EQ(cc.Inputs().NumEntries(), 0);
  EXPECT_EQ(cc.Outputs().NumEntries(), 0);
  EXPECT_EQ(cc.InputSidePackets().NumEntries("IN"), 1);
  EXPECT_EQ(cc.OutputSidePackets().NumEntries(), 2);
  const Node& wrapper = cc.GetWrapperConfig();
  EXPECT_EQ(wrapper.calculator(), "PacketGeneratorWrapperCalculator");
  EXPECT_EQ(wrapper.output_side_packet_size(), 2);
  const auto& options =
      cc.Options<kavemi::PacketGeneratorWrapperCalculatorOptions>();
  EXPECT_EQ(options.packet_generator(), "MakeThingsGenerator");
  EXPECT_EQ(options.package(), "my.package");
  EXPECT_TRUE(options.has_options());

  // With options cleared, nothing is copied into the wrapper options.
  generator.clear_options();
  CalculatorContract without_options;
  ASSERT_TRUE(without_options.Initialize(generator, "").ok());
  EXPECT_FALSE(
      without_options.Options<kavemi::PacketGeneratorWrapperCalculatorOptions>()
          .has_options());

  // The generator heading differs from the node heading, and the failure follows it on the next
  // line.
  generator.add_output_side_packet("Bad");
  CalculatorContract bad;
  absl::Status status = bad.Initialize(generator, "");
  EXPECT_EQ(status.code(), absl::StatusCode::kUnknown);
  EXPECT_THAT(status.message(),
              HasSubstr("NodeTypeInfo Initialization failed.\nTAG:index:name"));
}

TEST(CalculatorContractTest, StatusHandlerHasOnlyInputSidePackets) {
  auto handler =
      Parse<kavemi::StatusHandlerConfig>(R"pb(status_handler: "H"
                                              input_side_packet: "a"
                                              input_side_packet: "b")pb");
  CalculatorContract cc;
  ASSERT_TRUE(cc.Initialize(handler).ok());
  EXPECT_EQ(cc.InputSidePackets().NumEntries(), 2);
  EXPECT_EQ(cc.Inputs().NumEntries() + cc.Outputs().NumEntries() +
                cc.OutputSidePackets().NumEntries(),
            0);
  // Index 1 of tag A without index 0 makes the list invalid, so a fresh contract fails with
  // Unknown.
  handler.add_input_side_packet("A:1:x");
  CalculatorContract bad;
  EXPECT_EQ(bad.Initialize(handler).code(), absl::StatusCode::kUnknown);
}

struct Gadget {
  int value = 0;
};
constexpr GraphService<Gadget> kGadgetService("kGadgetService");
constexpr GraphService<int> kOtherService("kOtherService");

// Three calls with one key give one request: the Optional set by the second call survives the
// third, and the request points at the very service object.
TEST(CalculatorContractTest, ServiceRequestsAreOnePerKey) {
  CalculatorContract cc;
  cc.UseService(kGadgetService);
  cc.UseService(kGadgetService).Optional();
  cc.UseService(kGadgetService);
  ASSERT_EQ(cc.ServiceRequests().size(), 1u);
  const auto& request = cc.ServiceRequests().at("kGadgetService");
  EXPECT_TRUE(request.IsOptional());
  EXPECT_EQ(&request.Service(), &kGadgetService);
  // A different key gets its own request, and a new request is not optional.
  EXPECT_FALSE(cc.UseService(kOtherService).IsOptional());
}

TEST(GraphServiceManagerTest, StoresObjectsByKey) {
  GraphServiceManager manager;
  // A manager with nothing set gives an empty packet and a null object.
  EXPECT_TRUE(manager.GetServicePacket(kGadgetService).IsEmpty());
  EXPECT_EQ(manager.GetServiceObject(kGadgetService), nullptr);
  auto gadget = std::make_shared<Gadget>();
  gadget->value = 7;
  ASSERT_TRUE(manager.SetServiceObject(kGadgetService, gadget).ok());
  EXPECT_EQ(manager.GetServiceObject(kGadgetService), gadget);
  // A binding over the stored object sees value 7; a default-constructed binding is unavailable,
  // and GetObject on it is expected to crash.
  ServiceBinding<Gadget> binding(manager.GetServiceObject(kGadgetService));
  EXPECT_EQ(binding.GetObject().value, 7);
  EXPECT_FALSE(ServiceBinding<Gadget>().IsAvailable());
  EXPECT_DEATH(ServiceBinding<Gadget>().GetObject(), "Service is unavailable.");
}

TEST(LegacyCalculatorSupportTest, ScopesNestPerThread) {
  using Scoped = LegacyCalculatorSupport::Scoped<CalculatorContract>;
  CalculatorContract outer, inner;
  EXPECT_EQ(Scoped::current(), nullptr);
  {
    Scoped outer_scope(&outer);
    {
      Scoped inner_scope(&inner);
      EXPECT_EQ(Scoped::current(), &inner);
      // The current pointer is per thread: a new thread sees null even while both scopes are open
      // on this one.
      std::thread([] { EXPECT_EQ(Scoped::current(), nullptr); }).join();
    }
    // Ending the inner scope restores the outer contract, so scopes stack like a nested stack.
    EXPECT_EQ(Scoped::current(), &outer);
  }
  EXPECT_EQ(Scoped::current(), nullptr);
}

// A calculator whose contract reaches the current contract the legacy way.
class EchoCalculator : public CalculatorBase {
 public:
  // Fails unless the caller published this very contract in a Scoped before the call; then
  // declares the untagged input 0 as any type and the untagged output 0 as the same type as that
  // input.
  static absl::Status GetContract(CalculatorContract* cc) {
    if (LegacyCalculatorSupport::Scoped<CalculatorContract>::current() != cc) {
      return absl::InternalError("contract not published");
    }
    cc->Inputs().Get("", 0).SetAny();
    cc->Outputs().Get("", 0).SetSameAs(&cc->Inputs().Get("", 0));
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext*) override { return absl::OkStatus(); }
};
REGISTER_CALCULATOR(EchoCalculator);

TEST(CalculatorRegistryTest, RegisteredCalculatorFillsItsContract) {
  // The calculator is found by name even when asked with a package it was not registered under.
  auto factory = CalculatorBaseRegistry::functions()->Invoke("some.package",
                                                             "EchoCalculator");
  ASSERT_TRUE(factory.ok()) << factory.status();
  EXPECT_EQ((*factory)->ContractMethodName(), "GetContract");

  Node node = Parse<Node>(R"pb(input_stream: "in" output_stream: "out")pb");
  CalculatorContract cc;
  ASSERT_TRUE(cc.Initialize(node).ok());
  {
    // Without this scope, GetContract's check of the current contract would fail with "contract
    // not published".
    LegacyCalculatorSupport::Scoped<CalculatorContract> scope(&cc);
    ASSERT_TRUE((*factory)->GetContract(&cc).ok());
  }
  EXPECT_TRUE(ValidatePacketTypeSet(cc.Inputs()).ok());
  // The output type names the input's type, which is Any, so the debug name shows that chain.
  EXPECT_EQ(cc.Outputs().Get("", 0).DebugTypeName(),
            "[Same Type As [Any Type]]");
  std::unique_ptr<CalculatorBase> calculator =
      (*factory)->CreateCalculator(nullptr);
  ASSERT_NE(calculator, nullptr);
  EXPECT_TRUE(calculator->Open(nullptr).ok());
  EXPECT_TRUE(calculator->Close(nullptr).ok());

  // An unknown name is expected to give NotFound with exactly this message.
  EXPECT_EQ(
      CalculatorBaseRegistry::functions()
          ->Invoke("", "MissingCalculator")
          .status(),
      absl::NotFoundError("No registered object with name: MissingCalculator"));
}

}  // namespace
}  // namespace orvanta
