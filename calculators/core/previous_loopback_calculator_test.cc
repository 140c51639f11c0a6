#include "calculators/core/previous_loopback_calculator.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "calculators/core/graph_for_test.h"
#include "framework/calculator_graph.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// "main" reaches the node through a gate (-1: bound only, -2: close);
// "loop" is fed directly. "closed" gets 1 once PREV_LOOP is closed.
constexpr char kGraph[] = R"pb(
  input_stream: "main_in"
  input_stream: "loop"
  node {
    calculator: "TestGateCalculator"
    input_stream: "main_in"
    output_stream: "main"
  }
  node {
    calculator: "PreviousLoopbackCalculator"
    input_stream: "MAIN:main"
    input_stream: "LOOP:loop"
    output_stream: "PREV_LOOP:prev"
  }
  node {
    calculator: "TestHeaderAtOpenCalculator"
    input_stream: "prev"
    output_stream: "prev_header"
  }
  node {
    calculator: "TestCloseMarkerCalculator"
    input_stream: "prev"
    output_stream: "closed"
  }
)pb";

class PreviousLoopbackCalculatorTest : public ::testing::Test {
 protected:
  void Start(const std::map<std::string, Packet>& headers = {}) {
    ASSERT_TRUE(graph_.Initialize(ParseGraph(kGraph)).ok());
    ASSERT_TRUE(prev_.Observe(graph_, "prev", /*observe_bounds=*/true).ok());
    ASSERT_TRUE(prev_header_.Observe(graph_, "prev_header").ok());
    ASSERT_TRUE(closed_.Observe(graph_, "closed").ok());
    ASSERT_TRUE(graph_.StartRun({}, headers).ok());
  }
  // One packet at a time, each fully handled before the next.
  void Send(const char* stream, int value, int64_t t) {
    ASSERT_TRUE(graph_
                    .AddPacketToInputStream(
                        stream, MakePacket<int>(value).At(Timestamp(t)))
                    .ok());
    ASSERT_TRUE(graph_.WaitUntilIdle().ok());
  }
  // (timestamp, value) of what "prev" carried; -1 for a bound alone.
  std::vector<std::pair<int64_t, int>> Prev() {
    std::vector<std::pair<int64_t, int>> result;
    for (const Packet& p : prev_.packets()) {
      result.emplace_back(p.Timestamp().Value(),
                          p.IsEmpty() ? -1 : p.Get<int>());
    }
    return result;
  }
  void Finish() {
    ASSERT_TRUE(graph_.CloseAllPacketSources().ok());
    ASSERT_TRUE(graph_.WaitUntilDone().ok());
  }

  CalculatorGraph graph_;
  StreamRecorder prev_, prev_header_, closed_;
};

TEST_F(PreviousLoopbackCalculatorTest, SendsThePreviousLoopValue) {
  Start();
  for (int t : {10, 20, 30}) {
    Send("main_in", t, t);
    Send("loop", 100 + t, t);
  }
  EXPECT_THAT(Prev(), ElementsAre(Pair(10, -1), Pair(20, 110), Pair(30, 120)));
  Finish();
}

TEST_F(PreviousLoopbackCalculatorTest, LoopValuesWaitForTheirMainPacket) {
  Start();
  Send("main_in", 10, 10);
  Send("loop", 110, 10);
  Send("loop", 120, 20);
  EXPECT_THAT(Prev(), ElementsAre(Pair(10, -1)));
  Send("main_in", 20, 20);
  Send("main_in", 30, 30);
  EXPECT_THAT(Prev(), ElementsAre(Pair(10, -1), Pair(20, 110), Pair(30, 120)));
  Finish();
}

TEST_F(PreviousLoopbackCalculatorTest, SkippedLoopValueGivesOnlyABound) {
  Start();
  Send("main_in", 10, 10);
  Send("loop", 110, 10);
  Send("main_in", 20, 20);
  Send("main_in", 30, 30);
  // The loop stream moves from 21 to 31 without a packet at 20.
  Send("loop", 130, 30);
  EXPECT_THAT(Prev(), ElementsAre(Pair(10, -1), Pair(20, 110), Pair(30, -1)));
  Finish();
}

TEST_F(PreviousLoopbackCalculatorTest, EmptyMainPacketGivesNoOutput) {
  Start();
  Send("main_in", 10, 10);
  Send("loop", 110, 10);
  Send("main_in", -1, 15);  // MAIN's bound moves to 16, no packet
  Send("main_in", 20, 20);
  EXPECT_THAT(Prev(), ElementsAre(Pair(10, -1), Pair(15, -1), Pair(20, 110)));
  Finish();
}

TEST_F(PreviousLoopbackCalculatorTest, CopiesTheHeaderAndClosesAfterMain) {
  Start({{"loop", MakePacket<int>(77)}});
  Send("main_in", 10, 10);
  Send("loop", 110, 10);
  Send("main_in", 20, 20);
  EXPECT_THAT(prev_header_.values(), ElementsAre(77));
  EXPECT_TRUE(closed_.packets().empty());
  // MAIN closes; its last entry is settled once the loop value of 20
  // arrives, and PREV_LOOP closes while LOOP stays open.
  Send("main_in", -2, 30);
  EXPECT_TRUE(closed_.packets().empty());
  Send("loop", 120, 20);
  EXPECT_THAT(closed_.values(), ElementsAre(1));
  Finish();
}

}  // namespace
}  // namespace orvanta
