/*
 * Checks subgraph expansion against a test-local registry. It covers where expanded nodes land in
 * the node list, how inner names get their prefix, and how nested subgraphs and declared ports are
 * wired. It also covers which malformed or self-containing subgraph nodes are rejected and with
 * what message, the nesting bound, conversion of legacy fields, and how node options reach inner
 * nodes as graph options. The fixture registers "Pair" for every test, and tests add more
 * subgraphs to that registry before expanding. Standalone tests cover TransformNames and
 * MakeSingleNodeGraph.
 */
#include "framework/tool/subgraph_expansion.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "framework/subgraph.h"
#include "framework/tool/testdata/night_light_options.pb.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"

// Packet generators are a deprecated part of the graph description that
// this code still converts, wires and validates.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace orvanta {
namespace tool {
namespace {

using ::google::protobuf::util::MessageDifferencer;
using ::kavemi::CalculatorGraphConfig;
using ::kavemi::test::NightLightCalculatorOptions;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A text that fails to parse records a test failure but still returns whatever was parsed, so the
// calling test keeps running on a partial configuration.
CalculatorGraphConfig ParseExpansionGraph(const std::string& text) {
  CalculatorGraphConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config));
  return config;
}

// Lists names in node order; unnamed nodes give empty strings, so the order checks below also show
// that expansion named every inner node.
std::vector<std::string> NodeNames(const CalculatorGraphConfig& config) {
  std::vector<std::string> names;
  for (const auto& node : config.node()) names.push_back(node.name());
  return names;
}

// Subgraphs known only to the test, with no fallback to the process-wide
// registry.
class SubgraphExpansionTest : public ::testing::Test {
 protected:
  // "Pair" chains two calculators, in -> mid -> out, and declares only the ends as ports, so after
  // expansion "mid" is the one name that stays internal and gets the node's prefix.
  SubgraphExpansionTest() : registry_(&no_fallback_) {
    registry_.Register("Pair", ParseExpansionGraph(R"pb(
                         input_stream: "IN:in"
                         output_stream: "OUT:out"
                         node {
                           name: "first"
                           calculator: "Calc"
                           input_stream: "in"
                           output_stream: "mid"
                         }
                         node {
                           name: "second"
                           calculator: "Calc"
                           input_stream: "mid"
                           output_stream: "out"
                         }
                       )pb"));
  }

  // Only the registry is passed; graph options and the service manager stay null.
  absl::Status Expand(CalculatorGraphConfig* config) {
    return ExpandSubgraphs(config, &registry_);
  }

  // Declared before registry_, so it is built before registry_ takes its address and is destroyed
  // after it. Being empty, it leaves unregistered names such as "B", "A" or "Calc" unresolved, so
  // those nodes stay calculators.
  GraphRegistry::FunctionRegistry no_fallback_;
  GraphRegistry registry_;
};

// B and A are unregistered, so nothing expands; the equality shows that unnamed calculator nodes
// are not named and keep their order when no subgraph is present.
TEST_F(SubgraphExpansionTest, GraphWithoutSubgraphsIsUnchanged) {
  const CalculatorGraphConfig original = ParseExpansionGraph(R"pb(
    input_stream: "in"
    node { calculator: "B" input_stream: "in" output_stream: "b" }
    node { calculator: "A" input_stream: "b" }
  )pb");
  CalculatorGraphConfig config = original;
  ASSERT_TRUE(Expand(&config).ok());
  EXPECT_TRUE(MessageDifferencer::Equals(config, original));
}

// s1 and s2 each expand into two nodes; the expected order puts the existing calculator c first,
// then the expansions in the order of their subgraph nodes, not at the subgraph nodes' positions.
TEST_F(SubgraphExpansionTest, CalculatorsFirstThenSubgraphNodesInOrder) {
  CalculatorGraphConfig config = ParseExpansionGraph(R"pb(
    node {
      name: "s1"
      calculator: "Pair"
      input_stream: "IN:a"
      output_stream: "OUT:b"
    }
    node { name: "c" calculator: "Calc" input_stream: "b" output_stream: "c" }
    node {
      name: "s2"
      calculator: "Pair"
      input_stream: "IN:c"
      output_stream: "OUT:d"
    }
  )pb");
  ASSERT_TRUE(Expand(&config).ok());
  EXPECT_THAT(NodeNames(config), ElementsAre("c", "s1__first", "s1__second",
                                             "s2__first", "s2__second"));
  // Declared ports take the node's names; the rest stays internal.
  EXPECT_THAT(config.node(1).input_stream(), ElementsAre("a"));
  // Pair's internal "mid" becomes "s1__mid": node name, two underscores, inner name.
  EXPECT_THAT(config.node(1).output_stream(), ElementsAre("s1__mid"));
  // Pair's OUT port takes the node's "b", so the inner chain still feeds c.
  EXPECT_THAT(config.node(2).output_stream(), ElementsAre("b"));
  EXPECT_THAT(config.node(3).input_stream(), ElementsAre("c"));
  EXPECT_THAT(config.node(4).output_stream(), ElementsAre("d"));
}

// Traces the canonical prefix. "Seg.Model Lite:x" becomes "seg_model_lite_x", and a lone unnamed
// FooSubgraph takes its lower-cased type, "foosubgraph". Two unnamed MySub nodes are numbered
// "mysub_1" and "mysub_2". The unnamed inner node takes its calculator name, "Calc", after the
// prefix.
TEST_F(SubgraphExpansionTest, PrefixComesFromTheCanonicalNodeName) {
  registry_.Register("FooSubgraph",
                     ParseExpansionGraph(R"pb(node { calculator: "Calc" })pb"));
  registry_.Register("MySub",
                     ParseExpansionGraph(R"pb(node { calculator: "Calc" })pb"));
  CalculatorGraphConfig config = ParseExpansionGraph(R"pb(
    node { name: "Seg.Model Lite:x" calculator: "FooSubgraph" }
    node { calculator: "FooSubgraph" }
    node { calculator: "MySub" }
    node { calculator: "MySub" }
    node { name: "Seg" calculator: "MySub" }
    node { name: "seg" calculator: "MySub" }
  )pb");
  ASSERT_TRUE(Expand(&config).ok());
  // Names differing only in case share a prefix; expansion does not object.
  EXPECT_THAT(
      NodeNames(config),
      ElementsAre("seg_model_lite_x__Calc", "foosubgraph__Calc",
                  "mysub_1__Calc", "mysub_2__Calc", "seg__Calc", "seg__Calc"));
}

// Outer holds a calculator and a subgraph node. The first pass places outer__Tail and a subgraph
// node prefixed outer__inner, and the next pass expands that node into Leaf after it, so prefixes
// compound level by level.
TEST_F(SubgraphExpansionTest, NestedSubgraphsExpandLevelByLevel) {
  registry_.Register("Inner", ParseExpansionGraph(R"pb(
                       input_stream: "IN:x"
                       output_stream: "OUT:y"
                       node {
                         name: "Leaf"
                         calculator: "Calc"
                         input_stream: "x"
                         output_stream: "y"
                       }
                     )pb"));
  registry_.Register("Outer", ParseExpansionGraph(R"pb(
                       input_stream: "IN:x"
                       output_stream: "OUT:y"
                       node {
                         name: "Inner"
                         calculator: "Inner"
                         input_stream: "IN:x"
                         output_stream: "OUT:t"
                       }
                       node {
                         name: "Tail"
                         calculator: "Calc"
                         input_stream: "t"
                         output_stream: "y"
                       }
                     )pb"));
  CalculatorGraphConfig config = ParseExpansionGraph(R"pb(
    input_stream: "frames"
    node {
      name: "Outer"
      calculator: "Outer"
      input_stream: "IN:frames"
      output_stream: "OUT:result"
    }
  )pb");
  ASSERT_TRUE(Expand(&config).ok());
  EXPECT_THAT(NodeNames(config),
              ElementsAre("outer__Tail", "outer__inner__Leaf"));
  // Outer's IN reaches Leaf through Inner's IN, two renamings deep, and becomes the graph's
  // "frames".
  EXPECT_THAT(config.node(1).input_stream(), ElementsAre("frames"));
  // Inner's OUT was connected to Outer's internal "t", so Leaf writes the prefixed "outer__t" that
  // Tail reads.
  EXPECT_THAT(config.node(1).output_stream(), ElementsAre("outer__t"));
  EXPECT_THAT(config.node(0).input_stream(), ElementsAre("outer__t"));
  EXPECT_THAT(config.node(0).output_stream(), ElementsAre("result"));
}

// Seg declares MASK, DEBUG and EXTRA, which the node leaves unconnected. Unconnected inputs vanish
// from the inner node, the generator and the handler, while the unconnected DEBUG output stays as
// an internal prefixed stream.
TEST_F(SubgraphExpansionTest, WiresDeclaredPortsAndDropsUnconnectedInputs) {
  registry_.Register("Seg", ParseExpansionGraph(R"pb(
                       input_stream: "IMAGE:img"
                       input_stream: "MASK:m"
                       output_stream: "OUT:o"
                       output_stream: "DEBUG:dbg"
                       input_side_packet: "MODEL:model"
                       input_side_packet: "EXTRA:extra"
                       output_side_packet: "LABELS:labels"
                       node {
                         calculator: "Calc"
                         input_stream: "IMAGE:img"
                         input_stream: "MASK:m"
                         output_stream: "o"
                         output_stream: "dbg"
                         input_side_packet: "model"
                         input_side_packet: "extra"
                       }
                       packet_generator {
                         packet_generator: "Gen"
                         input_side_packet: "model"
                         input_side_packet: "extra"
                         output_side_packet: "labels"
                       }
                       status_handler {
                         status_handler: "Handler"
                         input_side_packet: "MODEL:model"
                         input_side_packet: "extra"
                       }
                     )pb"));
  CalculatorGraphConfig config = ParseExpansionGraph(R"pb(
    node {
      name: "seg"
      calculator: "Seg"
      input_stream: "IMAGE:frame"
      output_stream: "OUT:out"
      input_side_packet: "MODEL:tflite"
      output_side_packet: "LABELS:label_map"
    }
  )pb");
  ASSERT_TRUE(Expand(&config).ok());
  const auto& node = config.node(0);
  // Only the name is rewritten: the inner entry's IMAGE tag stays, while MASK:m is gone.
  EXPECT_THAT(node.input_stream(), ElementsAre("IMAGE:frame"));
  // "dbg" keeps its place after "out" and gains the prefix, since an unconnected output is kept
  // rather than dropped.
  EXPECT_THAT(node.output_stream(), ElementsAre("out", "seg__dbg"));
  EXPECT_THAT(node.input_side_packet(), ElementsAre("tflite"));
  // The generator's "extra" input is dropped, and its "labels" output takes the node's LABELS
  // name.
  const auto& generator = config.packet_generator(0);
  EXPECT_THAT(generator.input_side_packet(), ElementsAre("tflite"));
  EXPECT_THAT(generator.output_side_packet(), ElementsAre("label_map"));
  // Status handlers are wired like generators.
  EXPECT_THAT(config.status_handler(0).input_side_packet(),
              ElementsAre("MODEL:tflite"));
}

// Each case is one bad subgraph node. Port mismatches name the node by its calculator and by the
// port kind being processed. Calculator-only fields such as buffer_size_hint or input_stream_info
// are reported by node name, which prints empty when the node has none.
TEST_F(SubgraphExpansionTest, ConnectionErrorsNameTheSubgraphNode) {
  struct Case {
    const char* node;
    absl::StatusCode code;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {R"pb(calculator: "Pair" input_stream: "EXTRA:x")pb",
            absl::StatusCode::kInvalidArgument,
            "while processing the input streams of subgraph node Pair: Tag "
            "\"EXTRA\" does not exist in the subgraph config."},
           {R"pb(calculator: "Pair"
                 input_stream: "IN:0:a"
                 input_stream: "IN:1:b")pb",
            absl::StatusCode::kInvalidArgument,
            "while processing the input streams of subgraph node Pair: Tag "
            "\"IN\" has 2 indexes in the subgraph node but has only 1 indexes "
            "in the subgraph config."},
           {R"pb(calculator: "Pair" output_side_packet: "P:p")pb",
            absl::StatusCode::kInvalidArgument,
            "while processing the output side packets of subgraph node Pair: "
            "Tag \"P\" does not exist in the subgraph config."},
           {R"pb(calculator: "Pair" buffer_size_hint: 4)pb",
            absl::StatusCode::kInvalidArgument,
            "Subgraph \"\" has a field that is only applicable to "
            "calculators."},
           {R"pb(name: "p"
                 calculator: "Pair"
                 input_stream_info { tag_index: "IN" })pb",
            absl::StatusCode::kInvalidArgument,
            "Subgraph \"p\" has a field that is only applicable to "
            "calculators."},
       }) {
    SCOPED_TRACE(c.node);
    CalculatorGraphConfig config;
    // A fresh configuration per case keeps one case's nodes out of the next; ASSERT here ends the
    // whole test on a malformed case text.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        c.node, config.add_node()));
    absl::Status status = Expand(&config);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
  }
}

// Each case expects the path from the top subgraph back to the repeated one; for Ping, the path
// through Pong skips Pong's plain Calc node.
TEST_F(SubgraphExpansionTest, SubgraphContainingItselfIsRejected) {
  registry_.Register("Self",
                     ParseExpansionGraph(R"pb(node { calculator: "Self" })pb"));
  // Two copies of itself per level would grow without bound.
  registry_.Register("Twice", ParseExpansionGraph(R"pb(
                       node { calculator: "Twice" }
                       node { calculator: "Twice" }
                     )pb"));
  registry_.Register("Ping",
                     ParseExpansionGraph(R"pb(node { calculator: "Pong" })pb"));
  registry_.Register("Pong", ParseExpansionGraph(R"pb(
                       node { calculator: "Calc" }
                       node { calculator: "Ping" }
                     )pb"));
  struct Case {
    const char* calculator;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"Self", "Subgraph \"Self\" contains itself: Self -> Self"},
           {"Twice", "Subgraph \"Twice\" contains itself: Twice -> Twice"},
           {"Ping", "Subgraph \"Ping\" contains itself: Ping -> Pong -> Ping"},
       }) {
    SCOPED_TRACE(c.calculator);
    CalculatorGraphConfig config;
    config.add_node()->set_calculator(c.calculator);
    absl::Status status = Expand(&config);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(), c.message);
  }
}

// Level70 is never registered, so without a depth bound the chain would end at a plain calculator
// and expand cleanly; the error shows the bound stops it first.
TEST_F(SubgraphExpansionTest, NestingDepthIsBounded) {
  // A chain of distinct subgraphs, one level each, deeper than any real
  // graph nests.
  constexpr int kLevels = 70;
  // Level i holds a single node of type Level i+1, e.g. Level0 holds a Level1 node.
  for (int i = 0; i < kLevels; ++i) {
    CalculatorGraphConfig level;
    level.add_node()->set_calculator(absl::StrCat("Level", i + 1));
    registry_.Register(absl::StrCat("Level", i), level);
  }
  CalculatorGraphConfig config;
  config.add_node()->set_calculator("Level0");
  absl::Status status = Expand(&config);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(status.message(),
              HasSubstr("Subgraphs are nested more than 64 levels deep"));
}

// Legacy's external_input entries become input side packets, and its packet_factory becomes a
// PacketFactoryWrapperGenerator. The declared "in" maps to "outer", and the internal "made" gets
// the l__ prefix on both ends.
TEST_F(SubgraphExpansionTest, ConvertsLegacyFieldsOfSubgraphs) {
  registry_.Register(
      "Legacy", ParseExpansionGraph(R"pb(
        input_side_packet: "IN:in"
        node { calculator: "Calc" external_input: "in" external_input: "made" }
        packet_factory { packet_factory: "Factory" external_output: "made" }
      )pb"));
  CalculatorGraphConfig config = ParseExpansionGraph(R"pb(
    node { name: "l" calculator: "Legacy" input_side_packet: "IN:outer" }
  )pb");
  ASSERT_TRUE(Expand(&config).ok());
  EXPECT_THAT(config.node(0).input_side_packet(),
              ElementsAre("outer", "l__made"));
  ASSERT_EQ(config.packet_generator_size(), 1);
  EXPECT_EQ(config.packet_generator(0).packet_generator(),
            "PacketFactoryWrapperGenerator");
  EXPECT_THAT(config.packet_generator(0).output_side_packet(),
              ElementsAre("l__made"));
}

// The node's node_options become the expanded graph's options. The option_value
// "model_path:model_path" then copies that field into the inner calculator's options, and
// option_value is cleared afterwards.
TEST_F(SubgraphExpansionTest, NodeOptionsReachInnerNodesAsGraphOptions) {
  registry_.Register(
      "Light", ParseExpansionGraph(R"pb(
        graph_options {
          [type.googleapis.com/kavemi.test.NightLightGraphOptions] {}
        }
        node {
          calculator: "NightLightCalculator"
          options {
            [kavemi.test.NightLightCalculatorOptions.ext] {}
          }
          option_value: "model_path:model_path"
        }
      )pb"));
  CalculatorGraphConfig config = ParseExpansionGraph(R"pb(
    node {
      calculator: "Light"
      node_options {
        [type.googleapis.com/kavemi.test.NightLightGraphOptions] {
          model_path: "night.tflite"
        }
      }
    }
  )pb");
  ASSERT_TRUE(Expand(&config).ok());
  // Reads the extension the inner node declared, now filled from the outer node's graph options.
  EXPECT_EQ(Subgraph::GetOptions<NightLightCalculatorOptions>(config.node(0))
                .model_path(),
            "night.tflite");
  EXPECT_THAT(config.node(0).option_value(), IsEmpty());
}

// Tags, indexes, the executor and input_stream_info keep their text. Only the name part changes,
// including in generators and status handlers, and the unnamed node is named from its canonical
// name "Calc".
TEST(TransformNamesTest, TouchesOnlyTheNamePart) {
  CalculatorGraphConfig config = ParseExpansionGraph(R"pb(
    input_stream: "VIDEO:2:frames"
    output_side_packet: "model"
    node {
      calculator: "Calc"
      executor: "gpu_pool"
      input_stream: "VIDEO:frames"
      input_stream_info { tag_index: "VIDEO" back_edge: true }
      output_stream: "out"
    }
    packet_generator { packet_generator: "G" output_side_packet: "M:model" }
    status_handler { status_handler: "H" input_side_packet: "model" }
  )pb");
  ASSERT_TRUE(TransformNames(&config, [](absl::string_view name) {
                return absl::StrCat("p__", name);
              }).ok());
  EXPECT_THAT(config.input_stream(), ElementsAre("VIDEO:2:p__frames"));
  EXPECT_THAT(config.output_side_packet(), ElementsAre("p__model"));
  EXPECT_EQ(config.node(0).name(), "p__Calc");
  EXPECT_EQ(config.node(0).executor(), "gpu_pool");
  EXPECT_THAT(config.node(0).input_stream(), ElementsAre("VIDEO:p__frames"));
  EXPECT_EQ(config.node(0).input_stream_info(0).tag_index(), "VIDEO");
  EXPECT_THAT(config.node(0).output_stream(), ElementsAre("p__out"));
  EXPECT_THAT(config.packet_generator(0).output_side_packet(),
              ElementsAre("M:p__model"));
  EXPECT_THAT(config.status_handler(0).input_side_packet(),
              ElementsAre("p__model"));
}

// Builds a graph from its own node and compares: the graph declares exactly the node's tagged
// ports, here an input stream and an output side packet, and nothing else.
TEST(MakeSingleNodeGraphTest, ExposesTheNodePorts) {
  CalculatorGraphConfig expected = ParseExpansionGraph(R"pb(
    input_stream: "A:a"
    output_side_packet: "P:p"
    node { calculator: "Calc" input_stream: "A:a" output_side_packet: "P:p" }
  )pb");
  EXPECT_TRUE(MessageDifferencer::Equals(MakeSingleNodeGraph(expected.node(0)),
                                         expected));
}

}  // namespace
}  // namespace tool
}  // namespace orvanta
