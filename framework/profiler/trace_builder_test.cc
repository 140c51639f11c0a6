/*
 * Tests the trace builder on hand-made events. A small pipeline's expected task trace pins the
 * stream and data ids, the relative times, and the matching of inputs to producers. Further cases
 * cover later captures, event logs, empty, infinite and reversed windows, the registry contents
 * and the TaskId hash.
 */
#include "framework/profiler/trace_builder.h"

#include <limits>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "framework/calculator_profile.pb.h"
#include "framework/profiler/circular_buffer.h"
#include "framework/profiler/trace_event.h"
#include "framework/timestamp.h"
#include "google/protobuf/text_format.h"
#include "framework/tool/testdata/equals_proto.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using kavemi::GraphTrace;

// All event times are offsets in microseconds from this instant, so At(100) is written as
// base_time 1700000000000100.
constexpr int64_t kT0Usec = 1700000000000000;  // Unix microseconds

template <typename Message>
Message ParseText(const std::string& text) {
  Message message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message))
      << text;
  return message;
}

template <typename Message>
void ExpectProto(const Message& actual, const std::string& expected) {
  EXPECT_THAT(actual, tool::EqualsProto(ParseText<Message>(expected)));
}

absl::Time At(int64_t usec) { return absl::FromUnixMicros(kT0Usec + usec); }

// Synthetic events of a small pipeline: a graph input feeding node 0, node 0
// feeding node 1; nodes 3 and 4 both emit the packet of stream "dup" that
// node 5 consumes; stream "early" was produced before the window.
class TraceBuilderTest : public ::testing::Test {
 protected:
  TraceBuilderTest()
      : buffer_(CircularBuffer<TraceEvent>::Create(64, 0.25)) {}

  // Input and packet timestamps get the same value; when `timestamp` is the Unset value, both are
  // left untouched, as READY_FOR_PROCESS needs.
  void Log(int64_t usec, TraceEvent::EventType type, bool finish, int node,
           const std::string* stream, int64_t timestamp, int64_t data,
           int thread = 0) {
    TraceEvent event(type);
    event.event_time = At(usec);
    event.is_finish_event = finish;
    if (timestamp != Timestamp::Unset().Value()) {
      event.input_timestamp = Timestamp(timestamp);
      event.packet_timestamp = Timestamp(timestamp);
    }
    event.node_id = node;
    event.stream = stream;
    event.event_data = data;
    event.thread_id = thread;
    buffer_->push_back(event);
  }

  // With windows starting at +80, the event at +50 is outside, so node 0's "early" input has no
  // producer and no start_time. Base_time becomes +100 and base_timestamp 1000.
  void LogPipeline() {
    const int64_t kUnset = Timestamp::Unset().Value();
    Log(50, TraceEvent::PROCESS, true, -1, &early_, 1000, 0xE);
    Log(100, TraceEvent::PROCESS, true, -1, &in_, 1000, 0xA);
    Log(110, TraceEvent::PROCESS, false, 0, &in_, 1000, 0xA, /*thread=*/7);
    Log(110, TraceEvent::PROCESS, false, 0, &early_, 1000, 0xE, 9);
    Log(120, TraceEvent::READY_FOR_PROCESS, false, 1, nullptr, kUnset, 0, 3);
    // Nodes 3 and 4 both finish packet (dup, 2000); the later one, node 4 at +135, is the producer
    // matched to node 5's input.
    Log(125, TraceEvent::PROCESS, true, 3, &dup_, 2000, 0xD1);
    Log(135, TraceEvent::PROCESS, true, 4, &dup_, 2000, 0xD2);
    Log(150, TraceEvent::PROCESS, true, 0, &mid_, 1000, 0xB, 8);
    // A PACKET_QUEUED event's data is a queue size (2), written unchanged rather than mapped to an
    // address id.
    Log(155, TraceEvent::PACKET_QUEUED, false, 1, &mid_copy_, 1000, 2);
    // Uses mid_copy_, a different pointer with the same text as mid_, so it must resolve to mid's
    // stream id and match node 0's output.
    Log(160, TraceEvent::PROCESS, false, 1, &mid_copy_, 1000, 0xB);
    Log(165, TraceEvent::PROCESS, false, 5, &dup_, 2000, 0xD2);
    Log(200, TraceEvent::PROCESS, true, 1, &out_, 1000, 0xC);
  }

  // Equal names behind different pointers share one stream id.
  const std::string in_ = "in", early_ = "early", dup_ = "dup", mid_ = "mid",
                    mid_copy_ = "mid", out_ = "out";
  std::unique_ptr<CircularBuffer<TraceEvent>> buffer_;
  TraceBuilder builder_;
};

// Ids come in first-seen order within the first task trace: 0 is the reserved empty name, then in
// (+100), early (+110), dup (+125), mid (+150) and out (+200).
constexpr char kStreamNames[] = R"pb(
  stream_name: ""
  stream_name: "in"
  stream_name: "early"
  stream_name: "dup"
  stream_name: "mid"
  stream_name: "out"
)pb";

// Data ids follow the order entries are built: 0xA to 1, 0xE to 2, 0xB to 3, 0xD1 to 4, 0xD2 to 5,
// 0xC to 6. Node 0's task sits at its first event (+110), and node 1's PROCESS at +160 comes after
// the PACKET_QUEUED entry at +155.
TEST_F(TraceBuilderTest, TaskTraceMatchesInputsWithTheirProducers) {
  LogPipeline();
  GraphTrace trace;
  builder_.CreateTrace(*buffer_, At(80), At(1000), &trace);
  ExpectProto(trace, std::string(R"pb(
    base_time: 1700000000000100
    base_timestamp: 1000
    calculator_trace {
      node_id: -1 input_timestamp: 0 event_type: PROCESS finish_time: 0
      thread_id: 0
      output_trace { packet_timestamp: 0 stream_id: 1 event_data: 1 }
    }
    calculator_trace {
      node_id: 0 input_timestamp: 0 event_type: PROCESS
      start_time: 10 finish_time: 50 thread_id: 7
      input_trace { start_time: 0 finish_time: 10 packet_timestamp: 0
                    stream_id: 1 event_data: 1 }
      input_trace { finish_time: 10 packet_timestamp: 0
                    stream_id: 2 event_data: 2 }
      output_trace { packet_timestamp: 0 stream_id: 4 event_data: 3 }
    }
    calculator_trace {
      node_id: 1 event_type: READY_FOR_PROCESS start_time: 20 thread_id: 3
    }
    calculator_trace {
      node_id: 3 input_timestamp: 1000 event_type: PROCESS finish_time: 25
      thread_id: 0
      output_trace { packet_timestamp: 1000 stream_id: 3 event_data: 4 }
    }
    calculator_trace {
      node_id: 4 input_timestamp: 1000 event_type: PROCESS finish_time: 35
      thread_id: 0
      output_trace { packet_timestamp: 1000 stream_id: 3 event_data: 5 }
    }
    calculator_trace {
      node_id: 1 input_timestamp: 0 event_type: PACKET_QUEUED start_time: 55
      thread_id: 0
      input_trace { finish_time: 55 packet_timestamp: 0 stream_id: 4
                    event_data: 2 }
    }
    calculator_trace {
      node_id: 1 input_timestamp: 0 event_type: PROCESS
      start_time: 60 finish_time: 100 thread_id: 0
      input_trace { start_time: 50 finish_time: 60 packet_timestamp: 0
                    stream_id: 4 event_data: 3 }
      output_trace { packet_timestamp: 0 stream_id: 5 event_data: 6 }
    }
    calculator_trace {
      node_id: 5 input_timestamp: 1000 event_type: PROCESS start_time: 65
      thread_id: 0
      input_trace { start_time: 35 finish_time: 65 packet_timestamp: 1000
                    stream_id: 3 event_data: 5 }
    }
  )pb") + kStreamNames);
}

// A later capture keeps base_time +100 and base_timestamp 1000, so older values come out negative:
// the early output at +50 has finish_time -50, and timestamp 500 becomes -500.
TEST_F(TraceBuilderTest, LaterCapturesKeepTheFirstBasesAndIds) {
  LogPipeline();
  GraphTrace trace;
  builder_.CreateTrace(*buffer_, At(80), At(1000), &trace);
  builder_.Clear();
  // Older than both bases; a stream event without a stream.
  Log(55, TraceEvent::PROCESS, false, 2, nullptr, 500, 0xF);

  // In the log the null-stream event gets no stream trace, and the early output keeps stream id 2
  // and data id 2 from the first capture.
  builder_.CreateLog(*buffer_, At(0), At(60), &trace);
  builder_.Clear();
  ExpectProto(trace, std::string(R"pb(
    base_time: 1700000000000100
    base_timestamp: 1000
    calculator_trace {
      node_id: -1 input_timestamp: 0 event_type: PROCESS finish_time: -50
      thread_id: 0
      output_trace { packet_timestamp: 0 stream_id: 2 event_data: 2 }
    }
    calculator_trace {
      node_id: 2 input_timestamp: -500 event_type: PROCESS start_time: -45
      thread_id: 0
    }
  )pb") + kStreamNames);

  // In a task trace the same event keeps a stream trace, on stream id 0.
  builder_.CreateTrace(*buffer_, At(0), At(60), &trace);
  builder_.Clear();
  // The window [0, +60) holds the early output at +50 and the new event at +55. The null stream
  // maps to id 0, and 0xF gets data id 7 because ids 1 to 6 were taken by the first capture.
  ASSERT_EQ(trace.calculator_trace_size(), 2);
  ExpectProto(trace.calculator_trace(1), R"pb(
    node_id: 2 input_timestamp: -500 event_type: PROCESS start_time: -45
    thread_id: 0
    input_trace { finish_time: -45 packet_timestamp: -500 stream_id: 0
                  event_data: 7 }
  )pb");
}

TEST_F(TraceBuilderTest, EventLogHasOneUntimedEntryPerEvent) {
  LogPipeline();
  GraphTrace trace;
  builder_.CreateLog(*buffer_, At(80), At(1000), &trace);
  builder_.Clear();
  // Eleven of the twelve pipeline events lie in [+80, +1000); the one at +50 is left out.
  ASSERT_EQ(trace.calculator_trace_size(), 11);
  // Node 0's first input: a start time, a stream trace without times.
  ExpectProto(trace.calculator_trace(1), R"pb(
    node_id: 0 input_timestamp: 0 event_type: PROCESS start_time: 10
    thread_id: 7
    input_trace { packet_timestamp: 0 stream_id: 1 event_data: 1 }
  )pb");
  // Queue sizes are written as they are.
  ExpectProto(trace.calculator_trace(7), R"pb(
    node_id: 1 input_timestamp: 0 event_type: PACKET_QUEUED start_time: 55
    thread_id: 0
    input_trace { packet_timestamp: 0 stream_id: 4 event_data: 2 }
  )pb");
  // Five named streams plus the reserved empty name.
  EXPECT_EQ(trace.stream_name_size(), 6);
}

TEST_F(TraceBuilderTest, EmptyFirstWindowFixesBothBasesAtZero) {
  GraphTrace trace;
  // The window holds nothing, so the first capture fixes both bases at 0; the output still lists
  // the reserved empty stream name.
  builder_.CreateTrace(*buffer_, At(0), At(1000), &trace);
  builder_.Clear();
  ExpectProto(trace, R"pb(base_time: 0 base_timestamp: 0 stream_name: "")pb");

  LogPipeline();
  // Only the event at +100 falls in [+80, +101); with zero bases, its time and timestamp come out
  // absolute.
  builder_.CreateTrace(*buffer_, At(80), At(101), &trace);
  builder_.Clear();
  ExpectProto(trace, R"pb(
    base_time: 0
    base_timestamp: 0
    calculator_trace {
      node_id: -1 input_timestamp: 1000 event_type: PROCESS
      finish_time: 1700000000000100 thread_id: 0
      output_trace { packet_timestamp: 1000 stream_id: 1 event_data: 1 }
    }
    stream_name: ""
    stream_name: "in"
  )pb");
}

// A GPU timing that could not be read is stamped with an infinite time: it
// is left out, and the base time stays that of the real events.
TEST_F(TraceBuilderTest, InfiniteTimesAreLeftOut) {
  const int64_t kUnset = Timestamp::Unset().Value();
  Log(100, TraceEvent::PROCESS, true, -1, &in_, 1000, 0xA);
  // Events stamped with infinite times, which are left out even when the window itself spans from
  // infinite past to infinite future.
  for (absl::Time infinite : {absl::InfinitePast(), absl::InfiniteFuture()}) {
    TraceEvent event(TraceEvent::GPU_TASK);
    event.event_time = infinite;
    event.node_id = 2;
    buffer_->push_back(event);
  }
  Log(120, TraceEvent::READY_FOR_PROCESS, false, 1, nullptr, kUnset, 0);
  GraphTrace trace;
  builder_.CreateLog(*buffer_, absl::InfinitePast(), absl::InfiniteFuture(),
                     &trace);
  builder_.Clear();
  // The base comes from the real event at +100, so READY_FOR_PROCESS at +120 starts at 20.
  EXPECT_EQ(trace.base_time(), kT0Usec + 100);
  ASSERT_EQ(trace.calculator_trace_size(), 2);
  EXPECT_EQ(trace.calculator_trace(1).start_time(), 20);
}

TEST_F(TraceBuilderTest, WindowIsHalfOpenAndEmptyWhenReversed) {
  LogPipeline();
  GraphTrace trace;
  // The window [+110, +120) keeps the events at +110 and drops the one exactly at +120.
  builder_.CreateLog(*buffer_, At(110), At(120), &trace);
  builder_.Clear();
  EXPECT_EQ(trace.calculator_trace_size(), 2);  // both events at 110
  // Begin after end: no event can satisfy both bounds.
  builder_.CreateLog(*buffer_, At(200), At(100), &trace);
  builder_.Clear();
  EXPECT_EQ(trace.calculator_trace_size(), 0);
}

TEST(TraceBuilderRegistryTest, HoldsAllTypesEnabled) {
  TraceBuilder builder;
  const TraceEventRegistry& registry = *builder.trace_event_registry();
  // Types 0 through 20, one entry each, each enabled and described.
  ASSERT_EQ(registry.size(), 21u);
  for (int type = 0; type <= 20; ++type) {
    SCOPED_TRACE(type);
    auto it = registry.find(static_cast<TraceEvent::EventType>(type));
    ASSERT_NE(it, registry.end());
    EXPECT_EQ(it->second.event_type, type);
    EXPECT_TRUE(it->second.enabled);
    EXPECT_FALSE(it->second.description.empty());
  }
  struct Case {
    TraceEvent::EventType type;
    const char* description;
    bool task, stream, address;
  };
  // Spot checks of the flags, including PACKET_QUEUED as the one type whose data is not an
  // address.
  for (const Case& c : {
           Case{TraceEvent::PROCESS, "A call to Calculator::Process.", true,
                true, true},
           Case{TraceEvent::GPU_TASK, "GPU-time processing packets.", true,
                false, true},
           Case{TraceEvent::PACKET_QUEUED,
                "An input queue size when a packet arrives.", true, true,
                false},
           Case{TraceEvent::GPU_TASK_INVOKE_ADVANCED,
                "CPU timing for initiating a GPU task bypassing the TFLite "
                "interpreter.",
                false, false, true},
       }) {
    const TraceEventType& entry = registry.at(c.type);
    EXPECT_EQ(entry.description, c.description);
    EXPECT_EQ(entry.is_task_event, c.task);
    EXPECT_EQ(entry.is_stream_event, c.stream);
    EXPECT_EQ(entry.data_is_address, c.address);
  }
}

TEST(TaskIdTest, HashIsTheWrappingSum) {
  const TaskId key{3, std::numeric_limits<int64_t>::max(),
                   TraceEvent::PROCESS};
  // 3 + INT64_MAX wraps to INT64_MIN + 2, and PROCESS, whose value is 2, adds 2 * 1024.
  EXPECT_EQ(TaskIdHash()(key),
            static_cast<size_t>(std::numeric_limits<int64_t>::min()) + 2 +
                2 * 1024);
  // Keys that differ only in timestamp compare unequal.
  EXPECT_FALSE((key == TaskId{3, 0, TraceEvent::PROCESS}));
}

}  // namespace
}  // namespace orvanta
