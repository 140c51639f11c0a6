/*
 * Drives the default input stream handler directly, without a graph, for a node with int streams A
 * and B. The fixture builds the handler through the registry and connects it to two stream
 * managers and a context manager. It records every callback the handler fires: header readiness,
 * notifications, scheduled contexts and errors. Each test adds packets and bounds, calls
 * ScheduleInvocations and checks what the scheduled contexts hold, covering settlement, bound
 * processing, closing, parallel runs, batching, headers and stream errors.
 */
#include "framework/stream_handler/default_input_stream_handler.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_context.h"
#include "framework/calculator_context_manager.h"
#include "framework/calculator_state.h"
#include "framework/input_stream_handler.h"
#include "framework/input_stream_manager.h"
#include "framework/packet.h"
#include "framework/packet_type.h"
#include "framework/stream_handler/default_input_stream_handler.pb.h"
#include "framework/timestamp.h"
#include "framework/tool/tag_map.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;

kavemi::KavemiOptions BatchOptions(int batch_size) {
  kavemi::KavemiOptions options;
  options.MutableExtension(kavemi::DefaultInputStreamHandlerOptions::ext)
      ->set_batch_size(batch_size);
  return options;
}

// A node with input streams A and B, fed through its handler.
class DefaultInputStreamHandlerTest : public ::testing::Test {
 protected:
  DefaultInputStreamHandlerTest()
      : state_("node", 0, "Calc", kavemi::CalculatorGraphConfig::Node(),
               nullptr) {}

  // Stream managers are initialized before the handler is attached to them. The context manager's
  // PrepareForRun callback sets up input shards through handler_, which is assigned just before
  // it. Only stream B can be made a back edge.
  void Build(bool parallel = false,
             const kavemi::KavemiOptions& options = kavemi::KavemiOptions(),
             bool b_is_back_edge = false) {
    type_.Set<int>();
    auto tag_map = tool::TagMap::Create(std::vector<std::string>{"A:a", "B:b"});
    ASSERT_TRUE(tag_map.ok());
    ASSERT_TRUE(streams_[0].Initialize("a", &type_, false).ok());
    ASSERT_TRUE(streams_[1].Initialize("b", &type_, b_is_back_edge).ok());
    contexts_.Initialize(&state_, *tag_map, *tag_map, parallel);
    auto handler = InputStreamHandlerRegistry::functions()->Invoke(
        "DefaultInputStreamHandler", *tag_map, &contexts_, options, parallel);
    ASSERT_TRUE(handler.ok()) << handler.status();
    handler_ = *std::move(handler);
    ASSERT_TRUE(handler_->InitializeInputStreamManagers(streams_).ok());
    ASSERT_TRUE(contexts_
                    .PrepareForRun([this](CalculatorContext* cc) {
                      return handler_->SetupInputShards(&cc->Inputs());
                    })
                    .ok());
    // Each callback only counts or stores its argument, so tests can check how often each one
    // fired and with what.
    handler_->PrepareForRun(
        [this] { ++headers_ready_; }, [this] { ++notifications_; },
        [this](CalculatorContext* cc) { scheduled_.push_back(cc); },
        [this](absl::Status status) { errors_.push_back(status); });
  }

  void Add(int stream, std::vector<Packet> packets) {
    handler_->AddPackets(CollectionItemId(stream), packets);
  }
  // The packet's value equals its timestamp, so Add(0, 10) queues the int 10 at timestamp 10 on
  // stream A.
  void Add(int stream, int64_t t) {
    Add(stream, {MakePacket<int>(static_cast<int>(t)).At(Timestamp(t))});
  }
  void Bound(int stream, Timestamp bound) {
    handler_->SetNextTimestampBound(CollectionItemId(stream), bound);
  }
  // Schedules and returns the input bound.
  Timestamp Schedule(int max_allowance = 1) {
    // input_bound stays Unset when the handler reports no bound, as after a run that uses up the
    // whole allowance.
    Timestamp input_bound;
    handler_->ScheduleInvocations(max_allowance, &input_bound);
    return input_bound;
  }
  const Packet& Value(CalculatorContext* cc, const char* tag) {
    return cc->Inputs().Get(tag, 0).Value();
  }

  PacketType type_;
  CalculatorState state_;
  CalculatorContextManager contexts_;
  InputStreamManager streams_[2];
  std::unique_ptr<InputStreamHandler> handler_;
  std::vector<CalculatorContext*> scheduled_;
  std::vector<absl::Status> errors_;
  int notifications_ = 0;
  int headers_ready_ = 0;
};

// Trace: A holds 10 and B is settled only up to 4, so nothing runs and 5, the earliest unsettled
// timestamp, is reported. Each of the two inputs notified once. Raising B's bound to 11 settles 10
// on both streams, so the node runs there with A's value and an empty B packet stamped 10.
TEST_F(DefaultInputStreamHandlerTest, RunsOnceEveryStreamHasSettled) {
  Build();
  Add(0, 10);
  Bound(1, Timestamp(5));
  EXPECT_EQ(notifications_, 2);
  EXPECT_EQ(Schedule(), Timestamp(5));
  EXPECT_TRUE(scheduled_.empty());

  Bound(1, Timestamp(11));
  // The allowance is used up, so no bound is reported.
  EXPECT_EQ(Schedule(), Timestamp::Unset());
  ASSERT_EQ(scheduled_.size(), 1u);
  CalculatorContext* cc = scheduled_[0];
  EXPECT_EQ(cc, contexts_.GetDefaultCalculatorContext());
  EXPECT_EQ(cc->InputTimestamp(), Timestamp(10));
  EXPECT_EQ(Value(cc, "A").Get<int>(), 10);
  EXPECT_TRUE(Value(cc, "B").IsEmpty());
  EXPECT_EQ(Value(cc, "B").Timestamp(), Timestamp(10));
  EXPECT_EQ(cc->Inputs().Get("A", 0).Name(), "a");

  handler_->ClearCurrentInputs(cc);
  EXPECT_EQ(cc->InputTimestamp(), Timestamp::Unset());
  EXPECT_TRUE(Value(cc, "A").IsEmpty());
  EXPECT_TRUE(errors_.empty());
}

// With bound processing on, the node runs at the latest timestamp settled on every stream, even
// without packets. B is settled to 4 and A to 9, since A's next packet is at 10. So the run is at
// 4, with empty packets stamped at each stream's settled point, and A's packet stays queued. The
// later run at 10 reuses the same default context.
TEST_F(DefaultInputStreamHandlerTest, ProcessesSettledBoundsWhenAsked) {
  Build();
  handler_->SetProcessTimestampBounds(true);
  Add(0, 10);
  Bound(1, Timestamp(5));
  Schedule();
  ASSERT_EQ(scheduled_.size(), 1u);
  CalculatorContext* cc = scheduled_[0];
  EXPECT_EQ(cc->InputTimestamp(), Timestamp(4));
  EXPECT_TRUE(Value(cc, "A").IsEmpty());
  EXPECT_EQ(Value(cc, "A").Timestamp(), Timestamp(9));
  EXPECT_EQ(Value(cc, "B").Timestamp(), Timestamp(4));
  EXPECT_EQ(streams_[0].QueueSize(), 1);
  handler_->ClearCurrentInputs(cc);

  // Nothing new settled: no second run at 4.
  Schedule();
  EXPECT_EQ(scheduled_.size(), 1u);
  Bound(1, Timestamp(11));
  Schedule();
  ASSERT_EQ(scheduled_.size(), 2u);
  EXPECT_EQ(cc->InputTimestamp(), Timestamp(10));
  EXPECT_EQ(Value(cc, "A").Get<int>(), 10);
}

// Closing takes two schedules. The first delivers the last packet at 1, with A's shard already
// reporting done. Only after that context is cleared does the node run at Done. A third schedule
// adds nothing, so the close happens once.
TEST_F(DefaultInputStreamHandlerTest, SchedulesCloseOnceWhenAllDone) {
  Build();
  Add(0, 1);
  Bound(0, Timestamp::Done());
  Bound(1, Timestamp::Done());
  Schedule();
  ASSERT_EQ(scheduled_.size(), 1u);
  EXPECT_EQ(scheduled_[0]->InputTimestamp(), Timestamp(1));
  EXPECT_TRUE(scheduled_[0]->Inputs().Get("A", 0).IsDone());
  handler_->ClearCurrentInputs(scheduled_[0]);

  Schedule();
  ASSERT_EQ(scheduled_.size(), 2u);
  EXPECT_EQ(scheduled_[1]->InputTimestamp(), Timestamp::Done());
  Schedule();
  EXPECT_EQ(scheduled_.size(), 2u);
}

// With parallel runs each invocation gets its own context. An allowance of 2 starts runs at 1 and
// 2, and the next schedule can start only the run at 3. The close waits until all three contexts
// are recycled, then runs on the default context at Done.
TEST_F(DefaultInputStreamHandlerTest, ParallelNodeClosesAfterItsInvocations) {
  Build(/*parallel=*/true);
  for (int stream : {0, 1}) Add(stream, {MakePacket<int>(1).At(Timestamp(1)),
                                         MakePacket<int>(2).At(Timestamp(2)),
                                         MakePacket<int>(3).At(Timestamp(3))});
  Schedule(/*max_allowance=*/2);
  ASSERT_EQ(scheduled_.size(), 2u);
  EXPECT_NE(scheduled_[0], scheduled_[1]);
  EXPECT_EQ(Value(scheduled_[1], "B").Get<int>(), 2);
  Schedule(/*max_allowance=*/2);
  ASSERT_EQ(scheduled_.size(), 3u);

  Bound(0, Timestamp::Done());
  Bound(1, Timestamp::Done());
  Schedule();
  EXPECT_EQ(scheduled_.size(), 3u);  // invocations still in flight
  for (int i = 0; i < 3; ++i) contexts_.RecycleCalculatorContext();
  Schedule();
  ASSERT_EQ(scheduled_.size(), 4u);
  EXPECT_EQ(scheduled_[3], contexts_.GetDefaultCalculatorContext());
  EXPECT_EQ(scheduled_[3]->InputTimestamp(), Timestamp::Done());
}

// With a batch size of 3 the node waits for three settled timestamps. With only two, the schedule
// just reports 1 as the bound. The third yields one context holding timestamps 1, 2 and 3, which
// ClearCurrentInputs steps through in order until the context is unset.
TEST_F(DefaultInputStreamHandlerTest, BatchesConsecutiveTimestamps) {
  Build(/*parallel=*/false, BatchOptions(3));
  for (int t : {1, 2}) {
    Add(0, t);
    Add(1, t);
  }
  EXPECT_EQ(Schedule(/*max_allowance=*/5), Timestamp(1));
  EXPECT_TRUE(scheduled_.empty());
  Add(0, 3);
  Add(1, 3);
  Schedule(/*max_allowance=*/5);
  ASSERT_EQ(scheduled_.size(), 1u);
  CalculatorContext* cc = scheduled_[0];
  EXPECT_EQ(contexts_.NumberOfContextTimestamps(*cc), 3);
  for (int t : {1, 2, 3}) {
    EXPECT_EQ(cc->InputTimestamp(), Timestamp(t));
    EXPECT_EQ(Value(cc, "A").Get<int>(), t);
    handler_->ClearCurrentInputs(cc);
  }
  EXPECT_EQ(cc->InputTimestamp(), Timestamp::Unset());
}

// Each case creates the handler with a batch size. A null error means Create must succeed;
// otherwise it must fail as an invalid argument whose message contains the text. A batch size of 1
// passes even in parallel, while 2 does not.
TEST(DefaultInputStreamHandlerCreateTest, RejectsUnusableBatchSizes) {
  struct Case {
    const char* label;
    std::vector<std::string> inputs;
    int batch_size;
    bool parallel;
    const char* error;  // null: accepted
  };
  for (const Case& c : std::vector<Case>{
           {"zero", {"in"}, 0, false,
            "Batch size has to be greater than or equal to 1."},
           {"parallel", {"in"}, 2, true,
            "Batching cannot be combined with parallel execution."},
           {"source", {}, 2, false, "Source nodes cannot batch input packets."},
           {"one in parallel", {"in"}, 1, true, nullptr},
           {"batch", {"in"}, 4, false, nullptr},
       }) {
    SCOPED_TRACE(c.label);
    auto tag_map = tool::TagMap::Create(c.inputs);
    ASSERT_TRUE(tag_map.ok());
    CalculatorContextManager contexts;
    auto handler = InputStreamHandlerRegistry::functions()->Invoke(
        "DefaultInputStreamHandler", *tag_map, &contexts,
        BatchOptions(c.batch_size), c.parallel);
    if (c.error == nullptr) {
      EXPECT_TRUE(handler.ok()) << handler.status();
    } else {
      EXPECT_EQ(handler.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_THAT(std::string(handler.status().message()), HasSubstr(c.error));
    }
  }
}

// With B made a back edge, a header on B alone does not make headers ready. A header on A that
// carries a timestamp is reported as an error and not counted, while the unstamped one fires
// readiness once. The stored header reaches the context's input only through
// UpdateInputShardHeaders.
TEST_F(DefaultInputStreamHandlerTest, HeadersReadyWithoutBackEdges) {
  Build(/*parallel=*/false, kavemi::KavemiOptions(), /*b_is_back_edge=*/true);
  handler_->SetHeader(CollectionItemId(1), MakePacket<int>(1));
  EXPECT_EQ(headers_ready_, 0);
  handler_->SetHeader(CollectionItemId(0), MakePacket<int>(2).At(Timestamp(0)));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(headers_ready_, 0);
  handler_->SetHeader(CollectionItemId(0), MakePacket<int>(2));
  EXPECT_EQ(headers_ready_, 1);

  CalculatorContext* cc = contexts_.GetDefaultCalculatorContext();
  EXPECT_TRUE(cc->Inputs().Get("A", 0).Header().IsEmpty());
  handler_->UpdateInputShardHeaders(&cc->Inputs());
  EXPECT_EQ(cc->Inputs().Get("A", 0).Header().Get<int>(), 2);
}

// A string packet on an int stream is reported through the error callback, while the int packet
// before it still produces one notification. A later bound of 0 on A, below its packet at 1, is
// reported as a second error with code kUnknown.
TEST_F(DefaultInputStreamHandlerTest, StreamErrorsGoToTheNode) {
  Build();
  Add(0, {MakePacket<int>(1).At(Timestamp(1)),
          MakePacket<std::string>("x").At(Timestamp(2))});
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_THAT(std::string(errors_[0].message()),
              HasSubstr("Packet type mismatch"));
  EXPECT_EQ(notifications_, 1);  // the accepted packet still counts
  Bound(0, Timestamp(0));
  EXPECT_EQ(errors_.size(), 2u);
  EXPECT_EQ(errors_[1].code(), absl::StatusCode::kUnknown);
}

// A node without inputs is scheduled even with an allowance of 0: ScheduleInvocations returns true
// and hands over the default context once.
TEST(InputStreamHandlerSourceTest, SourceNodeRunsOnTheDefaultContext) {
  CalculatorState state("src", 0, "Calc",
                        kavemi::CalculatorGraphConfig::Node(), nullptr);
  auto tag_map = tool::TagMap::Create(std::vector<std::string>{});
  ASSERT_TRUE(tag_map.ok());
  CalculatorContextManager contexts;
  contexts.Initialize(&state, *tag_map, *tag_map, false);
  ASSERT_TRUE(
      contexts.PrepareForRun([](CalculatorContext*) { return absl::OkStatus(); })
          .ok());
  auto handler = InputStreamHandlerRegistry::functions()->Invoke(
      "DefaultInputStreamHandler", *tag_map, &contexts,
      kavemi::KavemiOptions(), false);
  ASSERT_TRUE(handler.ok());
  std::vector<CalculatorContext*> scheduled;
  (*handler)->PrepareForRun(
      [] {}, [] {}, [&](CalculatorContext* cc) { scheduled.push_back(cc); },
      [](absl::Status) {});
  Timestamp bound;
  EXPECT_TRUE((*handler)->ScheduleInvocations(0, &bound));
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0], contexts.GetDefaultCalculatorContext());
}

}  // namespace
}  // namespace orvanta
