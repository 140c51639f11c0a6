/*
 * Tests GraphTracer end to end. They cover how the configured capacity maps to buffer slots and
 * which capacities are refused. They check that the window keeps the newest events in order and
 * that infinite-time, unregistered and disabled events are dropped. They check how thread ids are
 * handed out and that concurrent writers never leave a torn event for a reader. The last tests use
 * a node context built outside any graph to check the events derived from input and output
 * packets.
 */
#include "framework/profiler/graph_tracer.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_context.h"
#include "framework/calculator_context_manager.h"
#include "framework/calculator_state.h"
#include "framework/output_stream_shard.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "framework/tool/tag_map.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

// A failure is recorded as a test error, and null is returned so callers can stop with ASSERT_NE.
std::unique_ptr<GraphTracer> MakeTracer(const kavemi::ProfilerConfig& config) {
  absl::StatusOr<std::unique_ptr<GraphTracer>> tracer =
      GraphTracer::Create(config);
  EXPECT_TRUE(tracer.ok()) << tracer.status();
  return tracer.ok() ? std::move(*tracer) : nullptr;
}

std::unique_ptr<GraphTracer> MakeTracer(int64_t capacity) {
  kavemi::ProfilerConfig config;
  config.set_trace_log_capacity(capacity);
  return MakeTracer(config);
}

// Copies the buffer's current contents oldest first, as the 9, 10, 11, 12 result below shows.
std::vector<TraceEvent> Window(const GraphTracer& tracer) {
  std::vector<TraceEvent> events;
  const auto end = tracer.trace_buffer().end();
  for (auto it = tracer.trace_buffer().begin(); !(it == end); ++it) {
    events.push_back(*it);
  }
  return events;
}

// An event whose fields all derive from (writer, seq), so that a torn copy
// shows as a mismatch.
TraceEvent NumberedEvent(int writer, int64_t seq) {
  TraceEvent event(TraceEvent::PROCESS);
  event.node_id = writer;
  event.input_timestamp = Timestamp(seq);
  event.packet_timestamp = Timestamp(seq);
  // For writers 0 to 7, each (writer, seq) pair gets a distinct time; writer 3, seq 2 gives 19 µs.
  event.event_time = absl::FromUnixMicros(seq * 8 + writer);
  // The writer goes into the upper 32 bits and seq into the lower ones.
  event.event_data = (int64_t{writer} << 32) | seq;
  return event;
}

bool IsWhole(const TraceEvent& event) {
  // Every other field is checked against the sequence number that the packet timestamp carries.
  const int64_t seq = event.packet_timestamp.Value();
  return event.event_type == TraceEvent::PROCESS &&
         event.input_timestamp.Value() == seq &&
         absl::ToUnixMicros(event.event_time) == seq * 8 + event.node_id &&
         event.event_data == ((int64_t{event.node_id} << 32) | seq);
}

TEST(GraphTracerTest, CapacityGivesSlots) {
  struct Case {
    int64_t configured;
    uint64_t capacity;
    uint64_t slots;
  };
  // Slack is rounded down: 4 × 0.25 adds one slot, giving 5, while 1, 2 and 3 gain none. 0 takes
  // the default, 20000 plus 5000.
  for (const Case& c : std::vector<Case>{
           {0, 20000, 25000}, {4, 4, 5}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}) {
    SCOPED_TRACE(c.configured);
    std::unique_ptr<GraphTracer> tracer = MakeTracer(c.configured);
    ASSERT_NE(tracer, nullptr);
    EXPECT_EQ(tracer->trace_buffer().capacity(), c.capacity);
    EXPECT_EQ(tracer->trace_buffer().slot_count(), c.slots);
  }
}

TEST(GraphTracerTest, RefusesNegativeAndHugeCapacities) {
  // Both negative values fail the sign check; int64 max and 1 << 40 go over the memory limit.
  for (int64_t configured :
       {int64_t{-1}, std::numeric_limits<int64_t>::min(),
        std::numeric_limits<int64_t>::max(), int64_t{1} << 40}) {
    SCOPED_TRACE(configured);
    kavemi::ProfilerConfig config;
    config.set_trace_log_capacity(configured);
    absl::StatusOr<std::unique_ptr<GraphTracer>> tracer =
        GraphTracer::Create(config);
    EXPECT_EQ(tracer.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_NE(tracer.status().message().find("trace_log_capacity"),
              std::string::npos);
  }
}

TEST(GraphTracerTest, WindowHoldsTheLastCapacityEventsInOrder) {
  std::unique_ptr<GraphTracer> tracer = MakeTracer(4);
  EXPECT_TRUE(Window(*tracer).empty());
  // Thirteen events into a capacity of 4 leave only seq 9 to 12.
  for (int seq = 0; seq < 13; ++seq) tracer->LogEvent(NumberedEvent(0, seq));
  std::vector<int64_t> seqs;
  for (const TraceEvent& event : Window(*tracer)) {
    seqs.push_back(event.packet_timestamp.Value());
  }
  EXPECT_EQ(seqs, (std::vector<int64_t>{9, 10, 11, 12}));
}

// A GPU timing that could not be read carries an infinite time: it is not
// logged, so it never becomes a trace's base time.
TEST(GraphTracerTest, EventsOfInfiniteTimeAreNotLogged) {
  kavemi::ProfilerConfig config;
  config.set_trace_log_capacity(8);
  std::unique_ptr<GraphTracer> tracer = MakeTracer(config);
  ASSERT_NE(tracer, nullptr);
  for (absl::Time time : {absl::InfinitePast(), absl::InfiniteFuture()}) {
    TraceEvent event(TraceEvent::GPU_TASK);
    event.event_time = time;
    tracer->LogEvent(event);
  }
  // Seq 5 from writer 0 has a time of 5 × 8 + 0 = 40 µs.
  tracer->LogEvent(NumberedEvent(0, 5));
  const std::vector<TraceEvent> events = Window(*tracer);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(absl::ToUnixMicros(events[0].event_time), 40);
  kavemi::GraphTrace trace;
  tracer->GetLog(absl::InfinitePast(), absl::InfiniteFuture(), &trace);
  // A base time of 40 shows that neither infinite event reached the buffer.
  EXPECT_EQ(trace.base_time(), 40);
}

TEST(GraphTracerTest, ConcurrentWritersAndReaderKeepEventsWhole) {
  // 8 × 1500 = 12000 events go through a capacity of 1000, so the buffer wraps many times while it
  // is being read.
  constexpr int kWriters = 8;
  constexpr int kEventsPerWriter = 1500;
  constexpr int kCapacity = 1000;
  std::unique_ptr<GraphTracer> tracer = MakeTracer(kCapacity);
  std::atomic<int> writers_done{0};
  std::atomic<int> torn{0};
  std::atomic<int> windows{0};
  std::thread reader([&] {
    kavemi::GraphTrace trace;
    // The reader runs at least one round even if every writer has already finished.
    while (writers_done.load() < kWriters || windows.load() == 0) {
      for (const TraceEvent& event : Window(*tracer)) {
        if (!IsWhole(event)) torn.fetch_add(1);
      }
      // Trace building copies its window while logging goes on, too.
      tracer->GetLog(absl::InfinitePast(), absl::InfiniteFuture(), &trace);
      // A log with more entries than the capacity counts as a failure, the same as a torn event.
      if (trace.calculator_trace_size() > kCapacity) torn.fetch_add(1);
      windows.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    writers.emplace_back([&, writer] {
      for (int seq = 0; seq < kEventsPerWriter; ++seq) {
        tracer->LogEvent(NumberedEvent(writer, seq));
      }
      writers_done.fetch_add(1);
    });
  }
  for (std::thread& writer : writers) writer.join();
  reader.join();
  EXPECT_EQ(torn.load(), 0);

  // Each writer's events in the final window are the tail of its sequence,
  // in order, all with that writer's thread id; together exactly `capacity`.
  const std::vector<TraceEvent> window = Window(*tracer);
  ASSERT_EQ(window.size(), static_cast<size_t>(kCapacity));
  std::map<int, std::vector<int64_t>> seqs;
  std::map<int, std::set<int32_t>> thread_ids;
  for (const TraceEvent& event : window) {
    ASSERT_TRUE(IsWhole(event));
    seqs[event.node_id].push_back(event.packet_timestamp.Value());
    thread_ids[event.node_id].insert(event.thread_id);
  }
  std::set<int32_t> all_thread_ids;
  for (const auto& [writer, writer_seqs] : seqs) {
    SCOPED_TRACE(writer);
    // Each writer must hold the tail of its own sequence; a writer with 120 events in the window
    // must hold 1380 to 1499.
    for (size_t i = 0; i < writer_seqs.size(); ++i) {
      EXPECT_EQ(writer_seqs[i], kEventsPerWriter -
                                    static_cast<int64_t>(writer_seqs.size()) +
                                    static_cast<int64_t>(i));
    }
    ASSERT_EQ(thread_ids[writer].size(), 1u);
    all_thread_ids.insert(*thread_ids[writer].begin());
  }
  EXPECT_EQ(all_thread_ids.size(), seqs.size());
}

TEST(GraphTracerTest, RecordsOnlyRegisteredEnabledTypes) {
  kavemi::ProfilerConfig config;
  config.add_trace_event_types_disabled(TraceEvent::READY_FOR_PROCESS);
  config.add_trace_event_types_disabled(25);  // unregistered
  config.add_trace_event_types_disabled(-3);
  std::unique_ptr<GraphTracer> tracer = MakeTracer(config);
  // Only 4, 2 and 15 should survive; the rest are dropped by the registry lookup, the UNKNOWN
  // check or the disabled flag.
  for (int type : {0, 21, 31, 5, 4, 2, 15}) {
    tracer->LogEvent(TraceEvent(static_cast<TraceEvent::EventType>(type)));
  }
  std::vector<int> logged;
  for (const TraceEvent& event : Window(*tracer)) {
    logged.push_back(event.event_type);
  }
  EXPECT_EQ(logged, (std::vector<int>{4, 2, 15}));
}

TEST(GraphTracerTest, ThreadIdsFollowFirstRecordedEvent) {
  std::unique_ptr<GraphTracer> tracer = MakeTracer(16);
  auto log_on_new_thread = [&](TraceEvent::EventType type) {
    // Each call runs on a fresh thread and joins it before the next call starts.
    std::thread([&] {
      TraceEvent event(type);
      event.thread_id = 42;  // replaced
      tracer->LogEvent(event);
    }).join();
  };
  log_on_new_thread(TraceEvent::OPEN);
  log_on_new_thread(TraceEvent::UNKNOWN);  // dropped: takes no id
  log_on_new_thread(TraceEvent::CLOSE);
  tracer->LogEvent(TraceEvent(TraceEvent::OPEN));
  tracer->LogEvent(TraceEvent(TraceEvent::OPEN));
  const std::vector<TraceEvent> window = Window(*tracer);
  ASSERT_EQ(window.size(), 4u);
  EXPECT_EQ(window[1].thread_id, window[0].thread_id + 1);
  EXPECT_EQ(window[2].thread_id, window[3].thread_id);
  EXPECT_NE(window[2].thread_id, window[0].thread_id);
  EXPECT_NE(window[2].thread_id, window[1].thread_id);

  // Ids are process-wide: another tracer sees the same id for this thread.
  std::unique_ptr<GraphTracer> other = MakeTracer(16);
  other->LogEvent(TraceEvent(TraceEvent::OPEN));
  EXPECT_EQ(Window(*other)[0].thread_id, window[2].thread_id);
}

TEST(GraphTracerTest, TraceLogInterval) {
  for (const auto& [usec, interval] :
       std::vector<std::pair<int64_t, absl::Duration>>{
           {250000, absl::Milliseconds(250)}, {0, absl::Milliseconds(500)}}) {
    kavemi::ProfilerConfig config;
    config.set_trace_log_interval_usec(usec);
    EXPECT_EQ(MakeTracer(config)->GetTraceLogInterval(), interval) << usec;
  }
}

TEST(GraphTracerTest, GetTraceAndGetLogReadTheWindow) {
  std::unique_ptr<GraphTracer> tracer = MakeTracer(16);
  for (bool finish : {false, true}) {
    TraceEvent event(TraceEvent::PROCESS);
    // Start at 10 µs and finish at 30 µs; the trace reports times relative to the base of 10,
    // giving 0 and 20.
    event.event_time = absl::FromUnixMicros(finish ? 30 : 10);
    event.is_finish_event = finish;
    event.input_timestamp = Timestamp(5);
    event.node_id = 0;
    tracer->LogEvent(event);
  }
  kavemi::GraphTrace trace;
  tracer->GetTrace(absl::FromUnixMicros(0), absl::FromUnixMicros(100), &trace);
  ASSERT_EQ(trace.calculator_trace_size(), 1);
  EXPECT_EQ(trace.calculator_trace(0).start_time(), 0);
  EXPECT_EQ(trace.calculator_trace(0).finish_time(), 20);
  tracer->GetLog(absl::FromUnixMicros(0), absl::FromUnixMicros(100), &trace);
  EXPECT_EQ(trace.calculator_trace_size(), 2);
}

// A node's default context with real shards, outside any graph.
class TracerContextTest : public ::testing::Test {
 protected:
  // The 3 is the node id that events carry in the tests below.
  TracerContextTest()
      : state_("node", 3, "Calc", kavemi::CalculatorGraphConfig::Node(),
               nullptr) {}

  CalculatorContext* Prepare(std::vector<std::string> inputs,
                             std::vector<std::string> outputs) {
    manager_.Initialize(&state_, *tool::TagMap::Create(inputs),
                        *tool::TagMap::Create(outputs), false);
    specs_.resize(outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
      // The spec name is the part after the last ':'. "A:a" gives "a"; for "z", rfind returns
      // npos, and npos + 1 wraps to 0, so the whole string is kept.
      specs_[i].name = outputs[i].substr(outputs[i].rfind(':') + 1);
    }
    // Shards keep pointers into specs_, so specs_ must not be resized after this call.
    EXPECT_TRUE(manager_
                    .PrepareForRun([this](CalculatorContext* context) {
                      int i = 0;
                      for (OutputStreamShard& shard : context->Outputs()) {
                        shard.SetSpec(&specs_[i++]);
                      }
                      return absl::OkStatus();
                    })
                    .ok());
    return manager_.GetDefaultCalculatorContext();
  }

  CalculatorState state_;
  CalculatorContextManager manager_;
  std::vector<OutputStreamSpec> specs_;
};

TEST_F(TracerContextTest, NodeWithoutInputsTakesFirstQueuedOutputTimestamp) {
  CalculatorContext* context = Prepare({}, {"A:a", "B:b"});
  std::unique_ptr<GraphTracer> tracer = MakeTracer(16);
  // With nothing queued, the timestamp is Unset and no output event is logged.
  EXPECT_EQ(GraphTracer::GetOutputTimestamp(context), Timestamp::Unset());
  tracer->LogOutputEvents(TraceEvent::PROCESS, context, absl::UnixEpoch());
  EXPECT_TRUE(Window(*tracer).empty());

  // B is filled first, but A comes first in stream order, so 12 is the timestamp picked.
  context->Outputs().Get("B", 0).AddPacket(MakePacket<int>(1).At(Timestamp(9)));
  context->Outputs().Get("B", 0).AddPacket(
      MakePacket<int>(2).At(Timestamp(11)));
  context->Outputs().Get("A", 0).AddPacket(
      MakePacket<int>(3).At(Timestamp(12)));
  EXPECT_EQ(GraphTracer::GetOutputTimestamp(context), Timestamp(12));

  tracer->LogOutputEvents(TraceEvent::PROCESS, context,
                          absl::FromUnixMicros(77));
  const std::vector<TraceEvent> window = Window(*tracer);
  ASSERT_EQ(window.size(), 3u);
  // Events follow stream order, then queue order: A's 12, then B's 9 and 11.
  const int64_t expected_packets[] = {12, 9, 11};
  for (size_t i = 0; i < window.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(window[i].is_finish_event);
    // Every event carries 12 as its input timestamp because the node has no inputs.
    EXPECT_EQ(window[i].input_timestamp, Timestamp(12));
    EXPECT_EQ(window[i].packet_timestamp, Timestamp(expected_packets[i]));
    EXPECT_EQ(window[i].node_id, 3);
    EXPECT_EQ(window[i].event_time, absl::FromUnixMicros(77));
    EXPECT_NE(window[i].event_data, 0);
  }
  EXPECT_EQ(*window[0].stream, "a");
  EXPECT_EQ(*window[1].stream, "b");
}

TEST_F(TracerContextTest, InputEventsSkipEmptyPackets) {
  CalculatorContext* context = Prepare({"x", "y"}, {"z"});
  // Both input and output events below take 20 from this pushed timestamp.
  manager_.PushInputTimestampToContext(context, Timestamp(20));
  std::unique_ptr<GraphTracer> tracer = MakeTracer(16);
  tracer->LogInputEvents(TraceEvent::PROCESS, context, absl::UnixEpoch());
  EXPECT_TRUE(Window(*tracer).empty());

  Packet packet = MakePacket<int>(5).At(Timestamp(20));
  // Only the second input, "y", receives a packet, so exactly one start event is expected.
  context->Inputs().Get("", 1).AddPacket(Packet(packet), false);
  tracer->LogInputEvents(TraceEvent::PROCESS, context, absl::UnixEpoch());
  context->Outputs().Get("", 0).AddPacket(MakePacket<int>(6).At(Timestamp(20)));
  tracer->LogOutputEvents(TraceEvent::PROCESS, context, absl::UnixEpoch());
  const std::vector<TraceEvent> window = Window(*tracer);
  ASSERT_EQ(window.size(), 2u);
  EXPECT_FALSE(window[0].is_finish_event);
  EXPECT_EQ(window[0].input_timestamp, Timestamp(20));
  EXPECT_EQ(window[0].event_data, TraceDataId(packet));
  EXPECT_TRUE(window[1].is_finish_event);
  EXPECT_EQ(window[1].input_timestamp, Timestamp(20));
}

}  // namespace
}  // namespace orvanta
