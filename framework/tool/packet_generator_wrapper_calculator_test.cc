/*
 * Tests how a graph runs packet generators, either on its own or through
 * PacketGeneratorWrapperCalculator nodes. RunWrapperGraph parses a config, initialises the graph
 * with one set of side packets, runs it with another, and collects ints from stream "out", which
 * WithOutput wires to the side packet "last". The cases vary whether the first side packet arrives
 * at initialisation or at the run, and check the error texts of failing generators.
 */
#include "framework/tool/packet_generator_wrapper_calculator.h"

#include <map>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "framework/calculator_graph.h"
#include "framework/packet.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Makes side packets while the graph runs: "INT" is 41, "TEXT" "jammed".
class SidePacketSourceCalculator : public CalculatorBase {
 public:
  // Only the tags present in the config are declared, so a node may use INT, TEXT or both.
  static absl::Status GetContract(CalculatorContract* cc) {
    if (cc->OutputSidePackets().HasTag("INT")) {
      cc->OutputSidePackets().Get("INT", 0).Set<int>();
    }
    if (cc->OutputSidePackets().HasTag("TEXT")) {
      cc->OutputSidePackets().Get("TEXT", 0).Set<std::string>();
    }
    return absl::OkStatus();
  }
  // Values are set when the node opens, so they exist only once the graph runs.
  absl::Status Open(CalculatorContext* cc) override {
    if (cc->OutputSidePackets().HasTag("INT")) {
      cc->OutputSidePackets().Get("INT", 0).Set(MakePacket<int>(41));
    }
    if (cc->OutputSidePackets().HasTag("TEXT")) {
      cc->OutputSidePackets().Get("TEXT", 0).Set(
          MakePacket<std::string>("jammed"));
    }
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext*) override { return absl::OkStatus(); }
};
REGISTER_CALCULATOR(SidePacketSourceCalculator);

// Initialises a graph from `config` with `base` side packets, runs it with
// `run` side packets and returns the error or the values on stream "out".
absl::Status RunWrapperGraph(const std::string& config_text,
                      const std::map<std::string, Packet>& base,
                      const std::map<std::string, Packet>& run,
                      std::vector<int>* out) {
  // Returns the first failing status, from parsing, initialisation, observer setup or the run.
  kavemi::CalculatorGraphConfig config;
  if (!google::protobuf::TextFormat::ParseFromString(config_text, &config)) {
    return absl::InvalidArgumentError("unparsable test configuration");
  }
  CalculatorGraph graph;
  absl::Status status = graph.Initialize(std::move(config), base);
  if (!status.ok()) return status;
  // Packets are read with Get<int>, so "out" must carry ints; out collects them in arrival order.
  status = graph.ObserveOutputStream("out", [out](const Packet& packet) {
    out->push_back(packet.Get<int>());
    return absl::OkStatus();
  });
  if (!status.ok()) return status;
  return graph.Run(run);
}

// The last side packet of a chain, made visible on stream "out".
constexpr char kOutputNode[] = R"pb(
  node {
    calculator: "KavemiInternalSidePacketToPacketStreamCalculator"
    input_side_packet: "last"
    output_stream: "out"
  }
)pb";

std::string WithOutput(const std::string& config) {
  return config + kOutputNode;
}

TEST(GeneratorsInAGraphTest, ChainedGeneratorsFeedCalculators) {
  struct Case {
    const char* label;
    std::map<std::string, Packet> base;
    std::map<std::string, Packet> run;
    int expected;
  };
  // The generators are listed in reverse of their data order, so the graph has to order them by
  // their side packets.
  const std::string config = WithOutput(R"pb(
    packet_generator {
      packet_generator: "AddOneGenerator"
      input_side_packet: "middle"
      output_side_packet: "last"
    }
    packet_generator {
      packet_generator: "AddOneGenerator"
      input_side_packet: "first"
      output_side_packet: "middle"
    }
  )pb");
  // The expectations assume each AddOneGenerator adds one: 1 becomes 3, and 10, given only at the
  // run, becomes 12.
  for (const Case& c : std::vector<Case>{
           {"at initialisation", {{"first", MakePacket<int>(1)}}, {}, 3},
           {"before the run", {}, {{"first", MakePacket<int>(10)}}, 12},
       }) {
    SCOPED_TRACE(c.label);
    std::vector<int> out;
    ASSERT_TRUE(RunWrapperGraph(config, c.base, c.run, &out).ok());
    EXPECT_THAT(out, ElementsAre(c.expected));
  }
}

TEST(GeneratorsInAGraphTest, GeneratorErrorsKeepTheirTexts) {
  const std::string failing = WithOutput(R"pb(
    packet_generator {
      packet_generator: "FailingGenerator"
      input_side_packet: "text"
      output_side_packet: "last"
    }
  )pb");
  const std::string wrong_output = WithOutput(R"pb(
    packet_generator {
      packet_generator: "WrongOutputGenerator"
      input_side_packet: "number"
      output_side_packet: "last"
    }
  )pb");
  // config refers to the strings above, which outlive the loop.
  struct Case {
    const char* label;
    const std::string& config;
    std::map<std::string, Packet> base;
    std::map<std::string, Packet> run;
    absl::StatusCode code;
    const char* text;
  };
  // The first two cases differ only in when "text" arrives. The last two feed
  // WrongOutputGenerator: an int input passes and the error concerns its output, while a string
  // input is refused by the input type check.
  for (const Case& c : std::vector<Case>{
           {"failing at initialisation",
            failing,
            {{"text", MakePacket<std::string>("out of paper")}},
            {},
            absl::StatusCode::kFailedPrecondition,
            "FailingGenerator::Generate() failed. out of paper"},
           {"failing before the run",
            failing,
            {},
            {{"text", MakePacket<std::string>("out of ink")}},
            absl::StatusCode::kFailedPrecondition,
            "FailingGenerator::Generate() failed. out of ink"},
           {"wrong output type",
            wrong_output,
            {{"number", MakePacket<int>(1)}},
            {},
            absl::StatusCode::kInvalidArgument,
            "WrongOutputGenerator::Generate() output packets were of "
            "incorrect type: "},
           {"wrong input type",
            wrong_output,
            {{"number", MakePacket<std::string>("1")}},
            {},
            absl::StatusCode::kInvalidArgument,
            "Input side packet \"number\" for PacketGenerator "
            "\"WrongOutputGenerator\" is not of the correct type: "},
       }) {
    SCOPED_TRACE(c.label);
    std::vector<int> out;
    absl::Status status = RunWrapperGraph(c.config, c.base, c.run, &out);
    EXPECT_EQ(status.code(), c.code) << status;
    // Every error here comes wrapped in the graph's generator failure text.
    EXPECT_THAT(std::string(status.message()),
                HasSubstr("PacketGeneratorGraph failed."));
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.text));
    // No packet may reach "out" when a generator fails.
    EXPECT_TRUE(out.empty());
  }
}

// A generator reading what a calculator makes runs as a node of the graph.
TEST(PacketGeneratorWrapperCalculatorTest, RunsGeneratorAsNode) {
  // SidePacketSourceCalculator makes 41 when it opens, and AddOneGenerator turns it into 42.
  std::vector<int> out;
  ASSERT_TRUE(RunWrapperGraph(WithOutput(R"pb(
                         node {
                           calculator: "SidePacketSourceCalculator"
                           output_side_packet: "INT:from_node"
                         }
                         packet_generator {
                           packet_generator: "AddOneGenerator"
                           input_side_packet: "from_node"
                           output_side_packet: "last"
                         }
                       )pb"),
                       {}, {}, &out)
                  .ok());
  EXPECT_THAT(out, ElementsAre(42));
}

// A wrapper node written out, running `generator`.
std::string WrapperNode(const std::string& generator) {
  // The generator name is spliced into the text between two raw strings. The node has one untagged
  // output "x" and no options for the generator itself.
  return absl::StrCat(R"pb(
    node {
      calculator: "PacketGeneratorWrapperCalculator"
      output_side_packet: "x"
      options {
        [kavemi.PacketGeneratorWrapperCalculatorOptions.ext] {
          packet_generator: ")pb",
                      generator, R"pb("
        }
      }
    }
  )pb");
}

TEST(PacketGeneratorWrapperCalculatorTest, ReportsErrorsWithGeneratorName) {
  struct Case {
    const char* label;
    std::string config;
    absl::StatusCode code;
    std::vector<std::string> texts;
  };
  // The first case feeds FailingGenerator from a calculator, so it runs in a wrapper node and its
  // error carries the wrapper's "Generate() failed: " prefix before "jammed". The other two fail
  // in GetContract: one names an unknown generator, and the other is PacketFactoryWrapperGenerator
  // with no factory options, whose empty type makes the factory lookup fail with NotFound.
  for (const Case& c : std::vector<Case>{
           {"generate fails in the node",
            WithOutput(R"pb(
              node {
                calculator: "SidePacketSourceCalculator"
                output_side_packet: "TEXT:from_node"
              }
              packet_generator {
                packet_generator: "FailingGenerator"
                input_side_packet: "from_node"
                output_side_packet: "x"
              }
              packet_generator {
                packet_generator: "AddOneGenerator"
                input_side_packet: "x"
                output_side_packet: "last"
              }
            )pb"),
            absl::StatusCode::kFailedPrecondition,
            {"FailingGenerator::Generate() failed: jammed"}},
           {"unregistered generator",
            WrapperNode("NoSuchGenerator"),
            absl::StatusCode::kNotFound,
            {"NoSuchGenerator"}},
           {"fill expectations fails",
            WrapperNode("PacketFactoryWrapperGenerator"),
            absl::StatusCode::kNotFound,
            {"PacketFactoryWrapperGenerator::FillExpectations() failed: ",
             "Unable to find PacketFactory"}},
       }) {
    SCOPED_TRACE(c.label);
    std::vector<int> out;
    absl::Status status = RunWrapperGraph(c.config, {}, {}, &out);
    EXPECT_EQ(status.code(), c.code) << status;
    for (const std::string& text : c.texts) {
      EXPECT_THAT(std::string(status.message()), HasSubstr(text));
    }
  }
}

}  // namespace
}  // namespace orvanta
