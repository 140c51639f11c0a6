/*
 * Tests the pass-through node through whole graphs. NodeGraph builds the graph text for one node,
 * and each test initialises a CalculatorGraph, feeds packets or side packets, and checks observed
 * outputs, a counter or initialisation errors. The expected error texts are copies of the
 * calculator's messages, so a change to those messages must be repeated here.
 */
#include "calculators/core/pass_through_calculator.h"

#include <map>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "calculators/core/graph_for_test.h"
#include "framework/calculator_graph.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kStreamsMessage[] =
    "Input and output streams to PassThroughCalculator must use matching "
    "tags and indexes.";
constexpr char kSidePacketsMessage[] =
    "Input and output side packets to PassThroughCalculator must use "
    "matching tags and indexes.";

// Builds graph text for one PassThroughCalculator node. Each input stream or side packet spec is
// also declared as a graph-level input under the part after its last colon; outputs stay local to
// the node. Example: "TAG:0:a" yields graph input_stream "a" and node input_stream "TAG:0:a". For
// "a", rfind returns npos, npos + 1 wraps to 0, and the whole string is used.
std::string NodeGraph(const std::vector<std::string>& inputs,
                      const std::vector<std::string>& outputs,
                      const std::vector<std::string>& side_inputs,
                      const std::vector<std::string>& side_outputs) {
  std::string graph;
  std::string node = "node { calculator: \"PassThroughCalculator\" ";
  for (const std::string& s : inputs) {
    absl::StrAppend(&graph, "input_stream: \"", s.substr(s.rfind(':') + 1),
                    "\" ");
    absl::StrAppend(&node, "input_stream: \"", s, "\" ");
  }
  for (const std::string& s : outputs) {
    absl::StrAppend(&node, "output_stream: \"", s, "\" ");
  }
  for (const std::string& s : side_inputs) {
    absl::StrAppend(&graph, "input_side_packet: \"",
                    s.substr(s.rfind(':') + 1), "\" ");
    absl::StrAppend(&node, "input_side_packet: \"", s, "\" ");
  }
  for (const std::string& s : side_outputs) {
    absl::StrAppend(&node, "output_side_packet: \"", s, "\" ");
  }
  return absl::StrCat(graph, node, "}");
}

TEST(PassThroughCalculatorTest, ContractNeedsMirroredTagsAndIndexes) {
  struct Case {
    const char* name;
    std::vector<std::string> inputs, outputs, side_inputs, side_outputs;
    const char* error;  // null when accepted
  };
  // Stream tag maps must match exactly, in both tag and count. Input side packets alone pass with
  // any layout, but once side outputs exist they must mirror the side inputs. "side packets
  // mirrored" has no streams at all, so it also shows that a node with only side packets is
  // accepted.
  for (const Case& c : std::vector<Case>{
           {"untagged", {"a", "b"}, {"x", "y"}, {}, {}, nullptr},
           {"indexed", {"TAG:0:a", "TAG:1:b"}, {"TAG:0:c", "TAG:1:d"}, {}, {},
            nullptr},
           {"other tag", {"TAG:0:a", "TAG:1:b"}, {"OTHER:0:c", "OTHER:1:d"},
            {}, {}, kStreamsMessage},
           {"fewer outputs", {"TAG:0:a", "TAG:1:b"}, {"TAG:0:c"}, {}, {},
            kStreamsMessage},
           {"side packets in only", {"a"}, {"x"}, {"SP:0:s", "SP:1:t"}, {},
            nullptr},
           {"side packets mirrored", {}, {}, {"SP:s"}, {"SP:u"}, nullptr},
           {"more side outputs", {"a"}, {"x"}, {"s"}, {"u", "v"},
            kSidePacketsMessage},
       }) {
    SCOPED_TRACE(c.name);
    CalculatorGraph graph;
    absl::Status status = graph.Initialize(ParseGraph(
        NodeGraph(c.inputs, c.outputs, c.side_inputs, c.side_outputs)));
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      // Both the code and the message are checked, so a failing case must come from the
      // calculator's own contract and not from some other initialisation error.
      EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
      EXPECT_THAT(status.message(), HasSubstr(c.error));
    }
  }
}

TEST(PassThroughCalculatorTest, ForwardsEachInputToItsOutputAtItsTimestamp) {
  CalculatorGraph graph;
  ASSERT_TRUE(
      graph.Initialize(ParseGraph(NodeGraph({"a", "b"}, {"x", "y"}, {}, {})))
          .ok());
  StreamRecorder x, y;
  ASSERT_TRUE(x.Observe(graph, "x").ok());
  ASSERT_TRUE(y.Observe(graph, "y").ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  ASSERT_TRUE(
      graph.AddPacketToInputStream("a", MakePacket<int>(1).At(Timestamp(10)))
          .ok());
  ASSERT_TRUE(
      graph.AddPacketToInputStream("b", MakePacket<int>(2).At(Timestamp(10)))
          .ok());
  // b gets a second packet at 20 with none on a, so x must stay at one packet while y gets two.
  ASSERT_TRUE(
      graph.AddPacketToInputStream("b", MakePacket<int>(3).At(Timestamp(20)))
          .ok());
  // Closing the sources lets the run end, so WaitUntilDone returns before the recorders are read.
  ASSERT_TRUE(graph.CloseAllPacketSources().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  EXPECT_THAT(x.values(), ElementsAre(1));
  EXPECT_THAT(x.timestamps(), ElementsAre(10));
  EXPECT_THAT(y.values(), ElementsAre(2, 3));
  EXPECT_THAT(y.timestamps(), ElementsAre(10, 20));
}

// Every Process call counts, also at timestamps where only some inputs
// have a packet; the count is read through the graph's counter factory
// under the node's name.
TEST(PassThroughCalculatorTest, CountsItsCallsUnderTheNodeName) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseGraph(R"pb(
                    input_stream: "a"
                    input_stream: "b"
                    node {
                      name: "relay"
                      calculator: "PassThroughCalculator"
                      input_stream: "a"
                      input_stream: "b"
                      output_stream: "x"
                      output_stream: "y"
                    }
                  )pb"))
                  .ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  // Packets on a at 1, 2 and 3 and on b at 2 only give three timestamps and so three calls.
  // Counting per packet would give 4.
  for (int64_t t : {1, 2, 3}) {
    ASSERT_TRUE(
        graph.AddPacketToInputStream("a", MakePacket<int>(0).At(Timestamp(t)))
            .ok());
  }
  ASSERT_TRUE(
      graph.AddPacketToInputStream("b", MakePacket<int>(0).At(Timestamp(2)))
          .ok());
  ASSERT_TRUE(graph.CloseAllPacketSources().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  // The counter key is the node name, a hyphen, then the name Process passes to GetCounter.
  EXPECT_EQ(graph.GetCounterFactory()->GetCounter("relay-PassThrough")->Get(),
            3);
}

TEST(PassThroughCalculatorTest, SetsTheInputHeaderBeforeTheFirstPacket) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseGraph(R"pb(
                    input_stream: "in"
                    node {
                      calculator: "PassThroughCalculator"
                      input_stream: "in"
                      output_stream: "passed"
                    }
                    node {
                      calculator: "TestHeaderAtOpenCalculator"
                      input_stream: "passed"
                      output_stream: "header"
                    }
                  )pb"))
                  .ok());
  StreamRecorder header;
  ASSERT_TRUE(header.Observe(graph, "header").ok());
  // The second StartRun argument sets stream headers. Header 42 on "in" reaches the downstream
  // node's Open only because the pass-through's Open copies it to "passed".
  ASSERT_TRUE(graph.StartRun({}, {{"in", MakePacket<int>(42)}}).ok());
  ASSERT_TRUE(
      graph.AddPacketToInputStream("in", MakePacket<int>(1).At(Timestamp(0)))
          .ok());
  ASSERT_TRUE(graph.CloseAllPacketSources().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  EXPECT_THAT(header.values(), ElementsAre(42));
}

TEST(PassThroughCalculatorTest, SidePacketOnlyNodeForwardsAndCloses) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseGraph(R"pb(
                    input_side_packet: "in"
                    node {
                      calculator: "PassThroughCalculator"
                      input_side_packet: "in"
                      output_side_packet: "forwarded"
                    }
                    node {
                      calculator: "KavemiInternalSidePacketToPacketStreamCalculator"
                      input_side_packet: "forwarded"
                      output_stream: "out"
                    }
                  )pb"))
                  .ok());
  StreamRecorder out;
  ASSERT_TRUE(out.Observe(graph, "out").ok());
  // Run returns only once every node, the pass-through included, closed.
  ASSERT_TRUE(graph.Run({{"in", MakePacket<int>(7)}}).ok());
  // 7 arrives only if Open set the "forwarded" side packet from "in". Run succeeding also shows
  // that the StatusStop from the node's single Process call ends it without an error.
  EXPECT_THAT(out.values(), ElementsAre(7));
}

}  // namespace
}  // namespace orvanta
