/*
 * Tests the immediate handler through InputStreamHandlerHarness. Each test adds packets or bounds
 * to numbered inputs and calls Schedule to get at most one invocation. It checks that invocation's
 * input timestamp and per-tag shards, then calls Finish before scheduling again. The cases cover
 * running on one input alone, choosing the earliest pending timestamp, a node without inputs,
 * closing with and without timestamp-bound processing, and the reset done by PrepareForRun.
 */
#include "framework/stream_handler/immediate_input_stream_handler.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "framework/calculator_context.h"
#include "framework/input_stream_handler.h"
#include "framework/stream_handler/input_stream_handler_harness_for_test.h"
#include "framework/timestamp.h"

namespace orvanta {
namespace {

using Readiness = InputStreamHandler::NodeReadiness;

// Downcast so tests can call GetNodeReadiness directly; it is used only on harnesses built with
// this handler.
ImmediateInputStreamHandler& Immediate(InputStreamHandlerHarness& harness) {
  return static_cast<ImmediateInputStreamHandler&>(harness.handler());
}

// The shard at index 0 of the given tag.
const InputStreamShard& Shard(CalculatorContext* cc, const char* tag) {
  return cc->Inputs().Get(tag, 0);
}

TEST(ImmediateInputStreamHandlerTest, RunsOnAPacketWithoutWaitingForOthers) {
  // Inputs A and B become streams 0 and 1, in entry order.
  InputStreamHandlerHarness node("ImmediateInputStreamHandler",
                                 {"A:a", "B:b"});
  EXPECT_EQ(node.handler().SyncSetCount(), 2);
  node.Add(0, 10);
  CalculatorContext* cc = node.Schedule();
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->InputTimestamp(), Timestamp(10));
  EXPECT_EQ(Shard(cc, "A").Get<int>(), 10);
  // B has settled nothing yet.
  EXPECT_TRUE(Shard(cc, "B").IsEmpty());
  // An empty shard still carries a timestamp; B has no bound yet, so it shows Unstarted().
  EXPECT_EQ(Shard(cc, "B").Value().Timestamp(), Timestamp::Unstarted());
  EXPECT_FALSE(Shard(cc, "B").IsDone());
  node.Finish(cc);

  // Bound 15 means B has settled everything below 15, so the run at 20 shows B at 14.
  node.Bound(1, Timestamp(15));
  node.Add(0, 20);
  cc = node.Schedule();
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->InputTimestamp(), Timestamp(20));
  EXPECT_EQ(Shard(cc, "B").Value().Timestamp(), Timestamp(14));
  node.Finish(cc);
  // The pending entry for 20 was consumed by the fill and nothing new arrived.
  EXPECT_EQ(node.Schedule(), nullptr);
  EXPECT_TRUE(node.errors().empty());
}

TEST(ImmediateInputStreamHandlerTest, RunsTheEarliestPendingTimestampFirst) {
  InputStreamHandlerHarness node("ImmediateInputStreamHandler",
                                 {"A:a", "B:b"});
  node.Add(0, 10);
  // B's packet at 5 is earlier than A's at 10, so it is run first.
  node.Add(1, 5);
  CalculatorContext* cc = node.Schedule();
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->InputTimestamp(), Timestamp(5));
  EXPECT_EQ(Shard(cc, "B").Get<int>(), 5);
  // A's packet at 10 stays queued for its own run.
  EXPECT_TRUE(Shard(cc, "A").IsEmpty());
  // A shows one below its queued packet at 10.
  EXPECT_EQ(Shard(cc, "A").Value().Timestamp(), Timestamp(9));
  node.Finish(cc);

  cc = node.Schedule();
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->InputTimestamp(), Timestamp(10));
  EXPECT_EQ(Shard(cc, "A").Get<int>(), 10);
  // B has settled up to its packet at 5, which the previous run consumed.
  EXPECT_EQ(Shard(cc, "B").Value().Timestamp(), Timestamp(5));
  node.Finish(cc);
  EXPECT_EQ(node.Schedule(), nullptr);
}

TEST(ImmediateInputStreamHandlerTest, NodeWithoutInputsIsReadyForClose) {
  InputStreamHandlerHarness node("ImmediateInputStreamHandler", {});
  Timestamp ts;
  // Called directly, since Schedule would not expose the close.
  EXPECT_EQ(Immediate(node).GetNodeReadiness(&ts), Readiness::kReadyForClose);
  EXPECT_EQ(ts, Timestamp::Done());
}

TEST(ImmediateInputStreamHandlerTest, ClosingInputRunsOnceAtMaxWithBounds) {
  InputStreamHandlerHarness node("ImmediateInputStreamHandler", {"A:a", "B:b"},
                                 kavemi::KavemiOptions(),
                                 /*process_timestamp_bounds=*/true);
  // With bound processing, a bound alone makes the node ready: B bounded at 3 has settled 2.
  node.Bound(1, Timestamp(3));
  CalculatorContext* cc = node.Schedule();
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->InputTimestamp(), Timestamp(2));  // B's settled bound
  node.Finish(cc);

  // A closing: one run at Max() tells the node A is done, while B is still open.
  node.Bound(0, Timestamp::Done());
  cc = node.Schedule();
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->InputTimestamp(), Timestamp::Max());
  EXPECT_TRUE(Shard(cc, "A").IsEmpty());
  EXPECT_TRUE(Shard(cc, "A").IsDone());
  EXPECT_FALSE(Shard(cc, "B").IsDone());
  node.Finish(cc);
  // A's close is reported again but not run again.
  EXPECT_EQ(node.Schedule(), nullptr);

  // B's own close also gets its run at Max(); once every entry is Done(), the next poll closes the
  // node at Done().
  node.Bound(1, Timestamp::Done());
  cc = node.Schedule();
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->InputTimestamp(), Timestamp::Max());
  EXPECT_TRUE(Shard(cc, "B").IsDone());
  node.Finish(cc);
  cc = node.Schedule();
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->InputTimestamp(), Timestamp::Done());
}

TEST(ImmediateInputStreamHandlerTest, ClosingInputReleasesNodeWithoutBounds) {
  InputStreamHandlerHarness node("ImmediateInputStreamHandler",
                                 {"A:a", "B:b"});
  node.Bound(1, Timestamp(5));
  // Without bound processing, B's bound alone does not make the node ready.
  EXPECT_EQ(node.Schedule(), nullptr);
  node.Bound(0, Timestamp::Done());
  // Once, at the least bound, so that the node learns A is done.
  CalculatorContext* cc = node.Schedule();
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->InputTimestamp(), Timestamp(5));
  EXPECT_TRUE(Shard(cc, "A").IsDone());
  EXPECT_TRUE(Shard(cc, "A").IsEmpty());
  node.Finish(cc);
  EXPECT_EQ(node.Schedule(), nullptr);

  // A no longer holds the node back.
  node.Add(1, 7);
  cc = node.Schedule();
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->InputTimestamp(), Timestamp(7));
  EXPECT_EQ(Shard(cc, "B").Get<int>(), 7);
  node.Finish(cc);

  // B closing leaves every entry at Done(), so the node closes instead of running again.
  node.Bound(1, Timestamp::Done());
  cc = node.Schedule();
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(cc->InputTimestamp(), Timestamp::Done());
}

TEST(ImmediateInputStreamHandlerTest, PrepareForRunForgetsPendingTimestamps) {
  InputStreamHandlerHarness node("ImmediateInputStreamHandler", {"A:a"});
  node.Add(0, 4);
  Timestamp ts;
  // The poll records 4 as pending without scheduling anything.
  ASSERT_EQ(Immediate(node).GetNodeReadiness(&ts),
            Readiness::kReadyForProcess);
  EXPECT_EQ(ts, Timestamp(4));
  // After PrepareForRun the pending 4 no longer counts, and the poll returns kNotReady.
  node.handler().PrepareForRun([] {}, [] {}, [](CalculatorContext*) {},
                               [](absl::Status) {});
  EXPECT_EQ(Immediate(node).GetNodeReadiness(&ts), Readiness::kNotReady);
}

}  // namespace
}  // namespace orvanta
