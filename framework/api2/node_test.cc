/*
 * Checks, through the calculator registry, which contracts typed nodes declare from their static
 * port members. Each test parses a node config and fills a CalculatorContract with FillContract,
 * the way graph validation does. It then inspects the packet types, the validation errors, the
 * timestamp settings and the input stream handler. The test nodes do nothing in Process, so only
 * their port lists, contract steps and registrations matter.
 */
#include "framework/api2/node.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "framework/api2/packet.h"
#include "framework/api2/port.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_base.h"
#include "framework/calculator_contract.h"
#include "framework/packet.h"
#include "framework/packet_type.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace api2 {
namespace {

using ::testing::HasSubstr;
using NodeConfig = kavemi::CalculatorGraphConfig::Node;

// Covers each port shape: required, optional, OneOf, Multiple of any type, optional side input, an
// output typed after another port, a Multiple output and a side output.
class PortsNode : public Node {
 public:
  static constexpr Input<int> kIn{"IN"};
  static constexpr Input<float>::Optional kScale{"SCALE"};
  static constexpr Input<OneOf<int, std::string>> kValue{"VALUE"};
  static constexpr Input<AnyType>::Multiple kData{"DATA"};
  static constexpr SideInput<std::string>::Optional kName{"NAME"};
  // OUT's PacketType is made the same as DATA index 0, so configs for this node connect DATA; the
  // validation test below does so for that reason.
  static constexpr Output<SameType<kData>> kOut{"OUT"};
  static constexpr Output<int>::Multiple kCounts{"COUNT"};
  static constexpr SideOutput<bool> kDone{"DONE"};
  ORV_NODE_INTERFACE(PortsNode, kIn, kScale, kValue, kData, kName, kOut,
                     kCounts, kDone);

  absl::Status Process(CalculatorContext*) override {
    return absl::OkStatus();
  }
};
ORV_REGISTER_NODE(PortsNode);

// A control input given as a stream or as a side packet.
class SelectNode : public Node {
 public:
  // SELECT may come as a stream or as a side packet; its AddToContract declares both forms as
  // optional ints and fails unless exactly one is connected.
  static constexpr Input<int>::SideFallback kSelect{"SELECT"};
  static constexpr Input<AnyType>::Multiple kIn{"INPUT"};
  static constexpr Output<SameType<kIn>> kOut{"OUTPUT"};
  // The handler given here is expected back as a plain string from the contract's
  // GetInputStreamHandler.
  ORV_NODE_INTERFACE(SelectNode, kSelect, kIn, kOut,
                     StreamHandler("MuxInputStreamHandler"));

  absl::Status Process(CalculatorContext*) override {
    return absl::OkStatus();
  }
};
ORV_REGISTER_NODE(SelectNode);

class TwoFallbacksNode : public Node {
 public:
  // Two required fallbacks; the combining test leaves both unconnected so that each contributes
  // its own error.
  static constexpr Input<int>::SideFallback kA{"A"};
  static constexpr Input<int>::SideFallback kB{"B"};
  ORV_NODE_INTERFACE(TwoFallbacksNode, kA, kB);

  absl::Status Process(CalculatorContext*) override {
    return absl::OkStatus();
  }
};
ORV_REGISTER_NODE(TwoFallbacksNode);

// Stamps its outputs itself and checks its port counts after the ports.
class SequencerNode : public Node {
 public:
  static constexpr Input<>::Multiple kInput{"INPUT"};
  static constexpr Input<>::Multiple kTick{"TICK"};
  static constexpr Output<>::Multiple kOutput{"OUTPUT"};
  ORV_NODE_INTERFACE(SequencerNode, kInput, kTick, kOutput,
                     TimestampChange::Arbitrary());

  // Runs after the ports are added, so the counts come from the configured indexes; with 2 INPUT
  // and 1 OUTPUT the RET_CHECK fails and its expression text becomes the error message.
  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(kInput(cc).Count() == kOutput(cc).Count());
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext*) override {
    return absl::OkStatus();
  }
};
ORV_REGISTER_NODE(SequencerNode);

// Its own contract function declares the ports, then asks for bounds.
class BoundsNode : public Node {
 public:
  static constexpr Input<> kMain{"MAIN"};
  static constexpr Output<SameType<kMain>> kOut{"OUT"};
  ORV_NODE_INTERFACE(BoundsNode, kMain, kOut, TimestampChange::Arbitrary());

  // The ports are declared first; an error from that step is returned before the timestamp-bounds
  // flag is set.
  static absl::Status GetContract(CalculatorContract* cc) {
    RETURN_IF_ERROR(kContract.GetContract(cc));
    cc->SetProcessTimestampBounds(true);
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext*) override {
    return absl::OkStatus();
  }
};
ORV_REGISTER_NODE(BoundsNode);

// Ports and name in an interface, registered through the implementation.
class ScaleInterface : public NodeIntf {
 public:
  static constexpr Input<float> kIn{"IN"};
  static constexpr Output<float> kOut{"OUT"};
  // The node is named by a fully qualified name; the registration test expects both
  // "orvanta.ScaleNode" and "ScaleNode" to resolve, but "ScaleImpl" not.
  ORV_NODE_INTERFACE(::orvanta::ScaleNode, kIn, kOut);
};

class ScaleImpl : public NodeImpl<ScaleInterface> {
 public:
  absl::Status Process(CalculatorContext*) override {
    return absl::OkStatus();
  }
};
// Registering the implementation makes the registry build ScaleImpl objects under the interface's
// name, as the dynamic_cast in the last test checks.
ORV_REGISTER_NODE(ScaleImpl);

// A parse failure is recorded as a test failure, but the partly filled node is still returned, so
// the later assertions also report.
NodeConfig ParseNode(const std::string& text) {
  NodeConfig node;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &node));
  return node;
}

// Fills `contract` for `node` as graph validation does: through the factory
// registered under the node's calculator name.
absl::Status FillContract(const NodeConfig& node,
                          CalculatorContract& contract) {
  // Initialize must run first so that the config's tags and indexes exist in the contract;
  // Multiple ports only walk the entries found there.
  RETURN_IF_ERROR(contract.Initialize(node));
  ASSIGN_OR_RETURN(
      std::unique_ptr<orvanta::internal::CalculatorBaseFactory> factory,
      CalculatorBaseRegistry::functions()->Invoke("", node.calculator()));
  return factory->GetContract(&contract);
}

TEST(NodeContractTest, DeclaresEveryPortWithItsType) {
  const NodeConfig node = ParseNode(R"pb(
    calculator: "PortsNode"
    input_stream: "IN:in"
    input_stream: "VALUE:value"
    input_stream: "DATA:0:a"
    input_stream: "DATA:1:b"
    input_side_packet: "NAME:name"
    output_stream: "OUT:out"
    output_stream: "COUNT:0:c0"
    output_stream: "COUNT:1:c1"
    output_side_packet: "DONE:done"
  )pb");
  CalculatorContract cc;
  ASSERT_TRUE(FillContract(node, cc).ok());
  // All four sets validate: SCALE is the only port left unconnected, and it is optional.
  EXPECT_TRUE(ValidatePacketTypeSet(cc.Inputs()).ok());
  EXPECT_TRUE(ValidatePacketTypeSet(cc.Outputs()).ok());
  EXPECT_TRUE(ValidatePacketTypeSet(cc.InputSidePackets()).ok());
  EXPECT_TRUE(ValidatePacketTypeSet(cc.OutputSidePackets()).ok());

  const PacketType& in = cc.Inputs().Get("IN", 0);
  EXPECT_TRUE(in.IsExactType());
  EXPECT_FALSE(in.IsOptional());
  EXPECT_TRUE(in.Validate(orvanta::MakePacket<int>(1)).ok());
  // The type must match exactly: a float packet is refused, even though 1 would convert to int.
  EXPECT_FALSE(in.Validate(orvanta::MakePacket<float>(1)).ok());

  const PacketType& value = cc.Inputs().Get("VALUE", 0);
  EXPECT_TRUE(value.IsOneOf());
  EXPECT_TRUE(value.Validate(orvanta::MakePacket<int>(1)).ok());
  EXPECT_TRUE(value.Validate(orvanta::MakePacket<std::string>("s")).ok());
  // OneOf accepts only its listed alternatives, and float is not one of them.
  EXPECT_FALSE(value.Validate(orvanta::MakePacket<float>(1)).ok());

  EXPECT_TRUE(cc.Inputs().Get("DATA", 0).IsAny());
  EXPECT_TRUE(cc.Inputs().Get("DATA", 1).IsAny());
  // SetSameAs was given the address of DATA index 0's PacketType, so GetSameAs returns that same
  // address.
  EXPECT_EQ(cc.Outputs().Get("OUT", 0).GetSameAs(), &cc.Inputs().Get("DATA", 0));
  for (int i : {0, 1}) {
    EXPECT_TRUE(cc.Outputs().Get("COUNT", i).Validate(
                    orvanta::MakePacket<int>(1)).ok());
  }

  const PacketType& name = cc.InputSidePackets().Get("NAME", 0);
  EXPECT_TRUE(name.IsOptional());
  EXPECT_TRUE(name.Validate(orvanta::MakePacket<std::string>("n")).ok());
  EXPECT_TRUE(cc.OutputSidePackets().Get("DONE", 0).Validate(
                  orvanta::MakePacket<bool>(true)).ok());

  // Outputs follow the input timestamp unless the node says otherwise.
  EXPECT_EQ(cc.GetTimestampOffset(), TimestampDiff(0));
  // No stream handler is named in PortsNode's interface, so the string stays empty.
  EXPECT_EQ(cc.GetInputStreamHandler(), "");

  // What the ports tell in a contract.
  EXPECT_TRUE(PortsNode::kIn(&cc).IsConnected());
  // SCALE is absent from the config, so the contract port reads as unconnected with 0 entries.
  EXPECT_FALSE(PortsNode::kScale(&cc).IsConnected());
  EXPECT_EQ(PortsNode::kScale(&cc).Count(), 0);
  // Count is the number of entries of the tag: DATA:0 and DATA:1 give 2, and COUNT:0 and COUNT:1
  // give 2.
  EXPECT_EQ(PortsNode::kData(&cc).Count(), 2);
  EXPECT_EQ(PortsNode::kCounts(&cc).Count(), 2);
  EXPECT_TRUE(PortsNode::kDone(&cc).IsConnected());
}

TEST(NodeContractTest, ValidationReportsMissingRequiredAndUnexpectedPorts) {
  struct Case {
    std::vector<std::string> extra_inputs;
    std::string error;  // empty: valid
  };
  // IN and VALUE are enough, and optional SCALE may be added; without IN the missing tag is named;
  // a second IN index is rejected because a single port declares only index 0.
  for (const Case& c : std::vector<Case>{
           {{"IN:in", "VALUE:v"}, ""},
           {{"IN:in", "VALUE:v", "SCALE:s"}, ""},
           {{"VALUE:v"}, "Failed to get tag \"IN\" index 0"},
           {{"IN:0:in", "IN:1:in2", "VALUE:v"},
            "Tag \"IN\" index 1 was not expected."},
       }) {
    // DATA:0 stands for the type of OUT.
    NodeConfig node = ParseNode(R"pb(calculator: "PortsNode"
                                     input_stream: "DATA:d"
                                     output_side_packet: "DONE:done")pb");
    for (const std::string& input : c.extra_inputs) node.add_input_stream(input);
    SCOPED_TRACE(node.ShortDebugString());
    CalculatorContract cc;
    // Filling the contract succeeds in every case; the errors appear only when the input set is
    // validated.
    ASSERT_TRUE(FillContract(node, cc).ok());
    absl::Status status = ValidatePacketTypeSet(cc.Inputs());
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      EXPECT_THAT(status.message(), HasSubstr(c.error));
    }
  }
}

TEST(NodeContractTest, SideFallbackIsConnectedInExactlyOneForm) {
  struct Case {
    const char* text;
    const char* error;  // null: accepted
  };
  for (const Case& c : std::vector<Case>{
           {R"pb(input_stream: "SELECT:s")pb", nullptr},
           {R"pb(input_side_packet: "SELECT:s")pb", nullptr},
           {"", "SELECT must be connected"},
           {R"pb(input_stream: "SELECT:s" input_side_packet: "SELECT:t")pb",
            "SELECT can be connected as a stream or as a side packet, but "
            "not both"},
       }) {
    SCOPED_TRACE(c.text);
    NodeConfig node = ParseNode(c.text);
    // The calculator is set after parsing, so the text only varies how SELECT is connected;
    // INPUT:0 also gives OUTPUT the type it copies.
    node.set_calculator("SelectNode");
    node.add_input_stream("INPUT:0:a");
    node.add_output_stream("OUTPUT:out");
    CalculatorContract cc;
    absl::Status status = FillContract(node, cc);
    if (c.error == nullptr) {
      ASSERT_TRUE(status.ok()) << status;
      // Both forms are declared optional ints, so either validates.
      EXPECT_TRUE(ValidatePacketTypeSet(cc.Inputs()).ok());
      EXPECT_TRUE(ValidatePacketTypeSet(cc.InputSidePackets()).ok());
      // In a contract the port reads whichever set holds the tag, so it counts as connected in
      // both accepted forms.
      EXPECT_TRUE(SelectNode::kSelect(&cc).IsConnected());
      EXPECT_EQ(cc.GetInputStreamHandler(), "MuxInputStreamHandler");
    } else {
      // The error comes from AddToContract itself, not from validation; it is the tag followed by
      // a fixed phrase.
      EXPECT_EQ(status, absl::InvalidArgumentError(c.error));
    }
  }
}

TEST(NodeContractTest, ErrorsOfSeveralPortsAreCombined) {
  CalculatorContract cc;
  absl::Status status =
      FillContract(ParseNode(R"pb(calculator: "TwoFallbacksNode")pb"), cc);
  // Both fallbacks fail; the combined status keeps InvalidArgument and joins "Multiple errors"
  // with each message on its own line, A before B.
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(),
            "Multiple errors\nA must be connected\nB must be connected");
}

TEST(NodeContractTest, UpdateContractRunsAfterThePorts) {
  NodeConfig node = ParseNode(R"pb(
    calculator: "SequencerNode"
    input_stream: "INPUT:0:a"
    input_stream: "INPUT:1:b"
    input_stream: "TICK:t"
    output_stream: "OUTPUT:0:x"
    output_stream: "OUTPUT:1:y"
  )pb");
  CalculatorContract cc;
  ASSERT_TRUE(FillContract(node, cc).ok());
  // INPUT has two indexes and OUTPUT two, so the RET_CHECK passes; TICK, with one index, is not
  // part of the check.
  EXPECT_TRUE(ValidatePacketTypeSet(cc.Inputs()).ok());
  // Arbitrary timestamps: no offset is declared.
  EXPECT_FALSE(cc.GetTimestampOffset().has_value());

  // Dropping OUTPUT:1 leaves 2 inputs against 1 output, so the same config now fails inside
  // UpdateContract.
  node.mutable_output_stream()->RemoveLast();
  CalculatorContract mismatched;
  absl::Status status = FillContract(node, mismatched);
  EXPECT_THAT(status.message(),
              HasSubstr("kInput(cc).Count() == kOutput(cc).Count()"));
}

TEST(NodeContractTest, OwnGetContractReplacesTheDefaultStep) {
  CalculatorContract cc;
  ASSERT_TRUE(FillContract(ParseNode(R"pb(calculator: "BoundsNode"
                                          input_stream: "MAIN:m"
                                          output_stream: "OUT:o")pb"),
                           cc)
                  .ok());
  EXPECT_TRUE(ValidatePacketTypeSet(cc.Inputs()).ok());
  EXPECT_TRUE(ValidatePacketTypeSet(cc.Outputs()).ok());
  // Both steps took effect: the ports validate and the flag is set; the Arbitrary timestamp change
  // still leaves no offset.
  EXPECT_TRUE(cc.GetProcessTimestampBounds());
  EXPECT_FALSE(cc.GetTimestampOffset().has_value());
}

TEST(NodeRegistrationTest, ImplementationIsFoundUnderTheInterfaceName) {
  auto* registry = CalculatorBaseRegistry::functions();
  // The interface name resolves with or without its namespace prefix, but the implementation's
  // class name is not registered.
  EXPECT_TRUE(registry->IsRegistered("", "orvanta.ScaleNode"));
  EXPECT_TRUE(registry->IsRegistered("", "ScaleNode"));
  EXPECT_FALSE(registry->IsRegistered("", "ScaleImpl"));

  CalculatorContract cc;
  ASSERT_TRUE(FillContract(ParseNode(R"pb(calculator: "orvanta.ScaleNode"
                                          input_stream: "IN:in"
                                          output_stream: "OUT:out")pb"),
                           cc)
                  .ok());
  EXPECT_TRUE(cc.Outputs().Get("OUT", 0).Validate(
                  orvanta::MakePacket<float>(1)).ok());
  absl::StatusOr<std::unique_ptr<orvanta::internal::CalculatorBaseFactory>>
      factory = registry->Invoke("", "ScaleNode");
  ASSERT_TRUE(factory.ok());
  // Null is passed as the argument; only the dynamic type of the created calculator is checked.
  std::unique_ptr<CalculatorBase> calculator =
      (*factory)->CreateCalculator(nullptr);
  EXPECT_NE(dynamic_cast<ScaleImpl*>(calculator.get()), nullptr);
}

}  // namespace
}  // namespace api2
}  // namespace orvanta
