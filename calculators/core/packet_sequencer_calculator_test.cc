/*
 * Feeds PacketSequencerCalculator packets in batches, letting the graph go idle after each batch.
 * It checks the timestamps at which input packets reappear on the output and, where a case asks,
 * the last settled bound. The cases differ in stream handler, in how ticks and inputs interleave,
 * and in how many tick streams read one source. A last test checks that unequal INPUT and OUTPUT
 * counts are refused.
 */
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "calculators/core/graph_for_test.h"
#include "framework/calculator_graph.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

struct Step {
  const char* stream;  // "in" or "tick"
  int64_t timestamp;
};

struct SequencerCase {
  const char* name;
  const char* handler;
  // Steps fed together, before the graph is let to settle.
  std::vector<std::vector<Step>> batches;
  std::vector<int64_t> expected_timestamps;
  // The last timestamp the output settled (its bound minus one); 0 to skip.
  int64_t expected_settled;
};

std::string SequencerGraph(const std::string& handler) {
  // clang-format off
  return absl::StrCat(R"pb(
    input_stream: "in"
    input_stream: "tick"
    node {
      calculator: "PacketSequencerCalculator"
      input_stream: "INPUT:in"
      input_stream: "TICK:tick"
      output_stream: "OUTPUT:out"
      input_stream_handler { input_stream_handler: ")pb", handler, R"pb(" }
    }
  )pb");
  // clang-format on
}

// With no tick, nothing has moved the bound, so the max with Timestamp::Min in Process stamps the
// input at Min. Tick 10 moves the bound to 11, so an input at 15 goes out at 11. A second input
// then finds the bound at 12, which gives 11 and 12.
TEST(PacketSequencerCalculatorTest, StampsInputsOntoTheTickTimeline) {
  const int64_t kMin = Timestamp::Min().Value();
  const std::vector<SequencerCase> cases = {
      {"input before any tick",
       "ImmediateInputStreamHandler",
       {{{"in", 5}}},
       {kMin},
       0},
      {"input between ticks",
       "ImmediateInputStreamHandler",
       {{{"tick", 10}}, {{"in", 15}}, {{"tick", 20}}},
       {11},
       0},
      {"input with its tick",
       "DefaultInputStreamHandler",
       {{{"tick", 10}}, {{"in", 20}, {"tick", 20}}},
       {11},
       20},
      {"two inputs between ticks",
       "ImmediateInputStreamHandler",
       {{{"tick", 10}}, {{"in", 12}}, {{"in", 15}}},
       {11, 12},
       0},
  };
  // In the DefaultInputStreamHandler case, in and tick at 20 reach one Process call. The input is
  // sent at 11 before the bound moves to 21, and the last recorded entry is the bound settled at
  // 20.
  for (const SequencerCase& c : cases) {
    SCOPED_TRACE(c.name);
    CalculatorGraph graph;
    ASSERT_TRUE(graph.Initialize(ParseGraph(SequencerGraph(c.handler))).ok());
    StreamRecorder out;
    // Bounds are observed so that the last settled timestamp can be read from packets().
    ASSERT_TRUE(out.Observe(graph, "out", /*observe_bounds=*/true).ok());
    ASSERT_TRUE(graph.StartRun({}).ok());
    int value = 0;
    for (const std::vector<Step>& batch : c.batches) {
      for (const Step& step : batch) {
        ASSERT_TRUE(graph
                        .AddPacketToInputStream(step.stream,
                                                MakePacket<int>(value++).At(
                                                    Timestamp(step.timestamp)))
                        .ok());
      }
      // Waiting for idle between batches fixes the order in which batches reach the node.
      ASSERT_TRUE(graph.WaitUntilIdle().ok());
    }
    EXPECT_THAT(out.timestamps(), ElementsAreArray(c.expected_timestamps));
    if (c.expected_settled != 0) {
      ASSERT_FALSE(out.packets().empty());
      EXPECT_EQ(out.packets().back().Timestamp().Value(), c.expected_settled);
    }
    ASSERT_TRUE(graph.CloseAllPacketSources().ok());
    ASSERT_TRUE(graph.WaitUntilDone().ok());
  }
}

// Both TICK entries read the same stream, so both hold a packet at 10. The scan stops at the first
// one and the bound moves once, to 11, which is where the later input at 12 is stamped.
TEST(PacketSequencerCalculatorTest, SameTickTwiceStampsLikeOnce) {
  // Two tick streams carrying the same timestamp: the first stops the scan.
  CalculatorGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(ParseGraph(R"pb(
                    input_stream: "in"
                    input_stream: "tick"
                    node {
                      calculator: "PacketSequencerCalculator"
                      input_stream: "INPUT:in"
                      input_stream: "TICK:0:tick"
                      input_stream: "TICK:1:tick"
                      output_stream: "OUTPUT:out"
                    }
                  )pb"))
                  .ok());
  StreamRecorder out;
  ASSERT_TRUE(out.Observe(graph, "out").ok());
  ASSERT_TRUE(graph.StartRun({}).ok());
  ASSERT_TRUE(
      graph.AddPacketToInputStream("tick", MakePacket<int>(0).At(Timestamp(10)))
          .ok());
  ASSERT_TRUE(graph.WaitUntilIdle().ok());
  ASSERT_TRUE(
      graph.AddPacketToInputStream("in", MakePacket<int>(7).At(Timestamp(12)))
          .ok());
  // Closing the sources before waiting lets the graph finish and deliver the input at 12.
  ASSERT_TRUE(graph.CloseAllPacketSources().ok());
  ASSERT_TRUE(graph.WaitUntilDone().ok());
  EXPECT_THAT(out.timestamps(), ElementsAreArray({11}));
  EXPECT_THAT(out.values(), ElementsAreArray({7}));
}

TEST(PacketSequencerCalculatorTest, RejectsUnmatchedInputAndOutputCounts) {
  CalculatorGraph graph;
  const absl::Status status = graph.Initialize(ParseGraph(R"pb(
    input_stream: "a"
    input_stream: "b"
    node {
      calculator: "PacketSequencerCalculator"
      input_stream: "INPUT:0:a"
      input_stream: "INPUT:1:b"
      output_stream: "OUTPUT:out"
    }
  )pb"));
  // The RET_CHECK message holds the text of the checked expression, so this match depends on how
  // the condition is written in UpdateContract.
  EXPECT_THAT(status.message(),
              HasSubstr("kInput(cc).Count() == kOutput(cc).Count()"));
}

}  // namespace
}  // namespace orvanta
