/*
 * Checks MuxCalculator in real graphs. The fixture wires in0, in1 and select through
 * TestGateCalculator so tests can send data, bounds (-1) and closes (-2). It records "out" with
 * bounds and the close marker on "closed", and Send waits until idle after each packet so each
 * step's effect is visible. Tests cover forwarding only the selected input, running when the
 * selected input settles without a packet, closing with the control stream, failing on an
 * out-of-range index, and SELECT as a side packet.
 */
#include "calculators/core/mux_calculator.h"

#include <cstdint>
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

// Every stream reaches the mux through a gate (-1: bound only, -2:
// close). "closed" gets 1 once "out" is closed.
constexpr char kMuxGraph[] = R"pb(
  input_stream: "in0_in"
  input_stream: "in1_in"
  input_stream: "select_in"
  node { calculator: "TestGateCalculator" input_stream: "in0_in" output_stream: "in0" }
  node { calculator: "TestGateCalculator" input_stream: "in1_in" output_stream: "in1" }
  node { calculator: "TestGateCalculator" input_stream: "select_in" output_stream: "select" }
  node {
    calculator: "MuxCalculator"
    input_stream: "INPUT:0:in0"
    input_stream: "INPUT:1:in1"
    input_stream: "SELECT:select"
    output_stream: "OUTPUT:out"
  }
  node { calculator: "TestCloseMarkerCalculator" input_stream: "out" output_stream: "closed" }
)pb";

class MuxCalculatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Setup uses ASSERT, so a failed step ends the test before the run starts.
    ASSERT_TRUE(graph_.Initialize(ParseGraph(kMuxGraph)).ok());
    // Bounds are recorded too, so a timestamp where the node ran but sent nothing still shows as
    // an empty packet.
    ASSERT_TRUE(out_.Observe(graph_, "out", /*observe_bounds=*/true).ok());
    ASSERT_TRUE(closed_.Observe(graph_, "closed").ok());
    ASSERT_TRUE(graph_.StartRun({}).ok());
  }
  // Each packet is fully handled before the next; returns the graph's state.
  absl::Status Send(const char* stream, int value, int64_t t) {
    absl::Status status = graph_.AddPacketToInputStream(
        stream, MakePacket<int>(value).At(Timestamp(t)));
    // Returns early if the graph rejected the packet, for instance after the run has failed.
    if (!status.ok()) return status;
    return graph_.WaitUntilIdle();
  }

  CalculatorGraph graph_;
  StreamRecorder out_, closed_;
};

TEST_F(MuxCalculatorTest, DeliversOnlyTheSelectedInput) {
  ASSERT_TRUE(Send("in0_in", 100, 1).ok());
  ASSERT_TRUE(Send("in1_in", 101, 1).ok());
  // Timestamp 1 selects in1, so 101 is sent and 100 is not.
  ASSERT_TRUE(Send("select_in", 1, 1).ok());
  // Unselected packets, before and after the control stream passes them.
  ASSERT_TRUE(Send("in0_in", 200, 2).ok());
  // The selection at 3 settles 2 with no control packet, so in0's 200 at 2 is never sent.
  ASSERT_TRUE(Send("select_in", 1, 3).ok());
  ASSERT_TRUE(Send("in0_in", 300, 3).ok());
  ASSERT_TRUE(Send("in1_in", 301, 3).ok());
  // At 4 in0 is selected and in1's 401 arrives first; the node waits for in0, so only 400 goes
  // out.
  ASSERT_TRUE(Send("select_in", 0, 4).ok());
  ASSERT_TRUE(Send("in1_in", 401, 4).ok());
  ASSERT_TRUE(Send("in0_in", 400, 4).ok());
  EXPECT_THAT(out_.values(), ElementsAre(101, 301, 400));
  // Each forwarded packet keeps its input timestamp.
  EXPECT_THAT(out_.timestamps(), ElementsAre(1, 3, 4));
  ASSERT_TRUE(graph_.CloseAllPacketSources().ok());
  ASSERT_TRUE(graph_.WaitUntilDone().ok());
}

TEST_F(MuxCalculatorTest, SelectedInputSettlingWithoutPacketRunsTheNode) {
  ASSERT_TRUE(Send("select_in", 0, 10).ok());
  // Waiting for in0 at 10: the output has settled only what came before.
  ASSERT_FALSE(out_.packets().empty());
  // While in0 is pending at 10, the output has settled everything before 10 but not 10 itself.
  EXPECT_LT(out_.packets().back().Timestamp(), Timestamp(10));
  ASSERT_TRUE(Send("in0_in", -1, 10).ok());  // in0 settles 10, no packet
  // The node ran at 10 and sent nothing: the output moved past 10 empty.
  EXPECT_TRUE(out_.values().empty());
  // The last record is a bound at 10, with no value sent.
  EXPECT_EQ(out_.packets().back().Timestamp(), Timestamp(10));
  ASSERT_TRUE(graph_.CloseAllPacketSources().ok());
  ASSERT_TRUE(graph_.WaitUntilDone().ok());
}

TEST_F(MuxCalculatorTest, ClosesWhenTheControlStreamIsDone) {
  ASSERT_TRUE(Send("select_in", 0, 1).ok());
  ASSERT_TRUE(Send("in0_in", 100, 1).ok());
  ASSERT_TRUE(Send("in0_in", 200, 2).ok());  // left queued
  // -2 closes the control stream at 5; the output closes even though in0's 200 at 2 was never
  // handled.
  ASSERT_TRUE(Send("select_in", -2, 5).ok());
  EXPECT_THAT(out_.values(), ElementsAre(100));
  // The marker on "closed" shows that "out" was closed.
  EXPECT_THAT(closed_.values(), ElementsAre(1));
  ASSERT_TRUE(graph_.CloseAllPacketSources().ok());
  ASSERT_TRUE(graph_.WaitUntilDone().ok());
}

TEST_F(MuxCalculatorTest, OutOfRangeSelectionFailsTheRun) {
  ASSERT_TRUE(Send("in0_in", 100, 1).ok());
  // Index 3 with two inputs fails the range check in Process.
  absl::Status status = Send("select_in", 3, 1);
  EXPECT_THAT(status.message(),
              HasSubstr("0 <= select && select < kIn(cc).Count()"));
  graph_.CloseAllPacketSources().IgnoreError();
  // The same error is also the run's final status.
  status = graph_.WaitUntilDone();
  EXPECT_THAT(status.message(),
              HasSubstr("0 <= select && select < kIn(cc).Count()"));
  EXPECT_TRUE(out_.values().empty());
}

TEST(MuxCalculatorSideSelectTest, ReadsTheSideSelectionAtEveryCall) {
  CalculatorGraph graph;
  // SELECT is a side packet here, so the node names the default handler, which waits for every
  // input at each timestamp.
  ASSERT_TRUE(graph
                  .Initialize(ParseGraph(R"pb(
                    input_stream: "in0"
                    input_stream: "in1"
                    input_side_packet: "select"
                    node {
                      calculator: "MuxCalculator"
                      input_stream: "INPUT:0:in0"
                      input_stream: "INPUT:1:in1"
                      input_side_packet: "SELECT:select"
                      output_stream: "OUTPUT:out"
                      input_stream_handler {
                        input_stream_handler: "DefaultInputStreamHandler"
                      }
                    }
                  )pb"))
                  .ok());
  StreamRecorder out;
  ASSERT_TRUE(out.Observe(graph, "out").ok());
  // The side selection 1 applies at every timestamp.
  ASSERT_TRUE(graph.StartRun({{"select", MakePacket<int>(1)}}).ok());
  for (int t : {1, 2}) {
    ASSERT_TRUE(
        graph.AddPacketToInputStream("in0", MakePacket<int>(t).At(Timestamp(t)))
            .ok());
    ASSERT_TRUE(graph
                    .AddPacketToInputStream(
                        "in1", MakePacket<int>(10 + t).At(Timestamp(t)))
                    .ok());
  }
  ASSERT_TRUE(graph.CloseAllPacketSources().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  // Only in1's values, 11 and 12, come out.
  EXPECT_THAT(out.values(), ElementsAre(11, 12));
}

TEST(MuxCalculatorSideSelectTest, SelectMustBeConnectedOnceAsStreamOrSide) {
  struct Case {
    const char* select;  // node entries for SELECT
    const char* error;
  };
  // Connecting SELECT neither way, or both ways, is rejected at Initialize with kInvalidArgument.
  for (const Case& c : std::vector<Case>{
           {"", "SELECT must be connected"},
           {R"(input_stream: "SELECT:s" input_side_packet: "SELECT:sp")",
            "SELECT can be connected as a stream or as a side packet, but not "
            "both"},
       }) {
    SCOPED_TRACE(c.error);
    CalculatorGraph graph;
    absl::Status status = graph.Initialize(ParseGraph(absl::StrCat(
        R"(input_stream: "in0" input_stream: "s" input_side_packet: "sp"
           node { calculator: "MuxCalculator" input_stream: "INPUT:0:in0"
                  output_stream: "OUTPUT:out" )",
        c.select, "}")));
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(status.message(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace orvanta
