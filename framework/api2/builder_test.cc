/*
 * Tests that the graph builder turns tags, indexes, untagged ports, options and side packets into
 * the expected configuration. It also tests that misconnections end the process.
 * BuilderScaleInterface only supplies a registered name for AddNode<T>, and ParseConfig turns
 * expected text into a configuration to compare against.
 */
#include "framework/api2/builder.h"

#include <string>

#include "gtest/gtest.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "framework/calculator.pb.h"
#include "framework/tool/testdata/night_light_options.pb.h"
#include "google/protobuf/text_format.h"

namespace orvanta {
namespace api2 {
namespace {

// Only its name matters to the builder.
class BuilderScaleInterface : public NodeIntf {
 public:
  static constexpr Input<float> kIn{"IN"};
  static constexpr Output<float> kOut{"OUT"};
  // The name is recorded as written, "::orvanta::BuilderScaleNode". AddNode<T> drops the leading
  // "::" and writes "::" as ".", giving "orvanta.BuilderScaleNode".
  ORV_NODE_INTERFACE(::orvanta::BuilderScaleNode, kIn, kOut);
};

kavemi::CalculatorGraphConfig ParseConfig(const std::string& text) {
  kavemi::CalculatorGraphConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config));
  return config;
}

TEST(GraphBuilderTest, ProducesTheConfiguration) {
  builder::Graph graph;
  // Naming before Cast works because both handles refer to the same port.
  builder::Source<int> in = graph.In("IN").SetName("in").Cast<int>();
  // Left unnamed, this becomes "__side_packet_0", since graph ports are named before node ports.
  builder::SideSource<> model = graph.SideIn("MODEL");

  builder::NodeBase& first = graph.AddNode("FirstCalculator");
  in.ConnectTo(first.In("IN"));
  model.ConnectTo(first.SideIn("MODEL"));
  // GetOptions marks the node as having options, so the options block with the extension appears
  // in the config.
  first.GetOptions<kavemi::test::NightLightCalculatorOptions>().set_gain(2.5);

  builder::NodeBase& second = graph.AddNode<BuilderScaleInterface>();
  // One source may feed several destinations.
  first.Out("OUT", 0).ConnectTo(second.In("", 0));
  // OUT:0 is never named, so it gets "__stream_0", and both of its destinations, FIRST and the
  // untagged input 0, show that name.
  first.Out("OUT", 0).ConnectTo(graph.Out("FIRST"));
  // The next unnamed stream gets "__stream_1". Streams and side packets are counted separately.
  first.Out("OUT", 1).ConnectTo(second.In("", 1));
  // Untagged ports are written without a tag or index, as "scaled" and "__stream_0".
  second.Out("").SetName("scaled").ConnectTo(graph.Out("SCALED"));
  second.In("AUX");          // never connected: left out
  // It takes "__side_packet_1", because the graph's MODEL already took 0.
  second.SideOut("STATS");   // unconnected outputs are still listed

  const kavemi::CalculatorGraphConfig expected = ParseConfig(R"pb(
    input_stream: "IN:in"
    output_stream: "FIRST:__stream_0"
    output_stream: "SCALED:scaled"
    input_side_packet: "MODEL:__side_packet_0"
    node {
      calculator: "FirstCalculator"
      input_stream: "IN:in"
      output_stream: "OUT:0:__stream_0"
      output_stream: "OUT:1:__stream_1"
      input_side_packet: "MODEL:__side_packet_0"
      options {
        [kavemi.test.NightLightCalculatorOptions.ext] { gain: 2.5 }
      }
    }
    node {
      calculator: "orvanta.BuilderScaleNode"
      input_stream: "__stream_0"
      input_stream: "__stream_1"
      output_stream: "scaled"
      output_side_packet: "STATS:__side_packet_1"
    }
  )pb");
  // Comparing DebugString also checks field order, so the order in which GetConfig writes ports
  // matters.
  EXPECT_EQ(graph.GetConfig().DebugString(), expected.DebugString());
  // Producing the configuration changes nothing.
  EXPECT_EQ(graph.GetConfig().DebugString(), expected.DebugString());
}

TEST(GraphBuilderDeathTest, MisconnectionsAreFatal) {
  builder::Graph graph;
  builder::NodeBase& node = graph.AddNode("Calculator");
  graph.In("A").ConnectTo(node.In("IN"));
  // node.In("IN") returns the same port as before, which A already feeds, so the CHECK in
  // ConnectTo fires.
  EXPECT_DEATH(graph.In("B").ConnectTo(node.In("IN")),
               "dest.base_.source == nullptr");

  // Untagged ports are listed by position, so none may be missing.
  graph.In("C").ConnectTo(node.In("", 1));
  EXPECT_DEATH(graph.GetConfig(), "untagged port 0 is missing");
}

}  // namespace
}  // namespace api2
}  // namespace orvanta
