/*
 * Records a graph's trace events into a bounded circular buffer and builds traces from it. Create
 * checks the configured capacity, estimates the buffer's memory and builds the buffer; the
 * constructor then turns off the disabled event types in the builder's registry. LogEvent drops
 * events with an infinite time or an unregistered, UNKNOWN or disabled type, and stamps the rest
 * with a process-wide thread id. The two stream-logging methods turn each packet of a calculator
 * invocation into one event. GetTrace and GetLog read the buffer under one mutex shared by every
 * tracer in the process.
 */
#include "framework/profiler/graph_tracer.h"

#include <atomic>
#include <cstdint>
#include <utility>

#include "absl/strings/str_cat.h"
#include "framework/calculator_context.h"
#include "framework/input_stream_shard.h"
#include "framework/output_stream_shard.h"
#include "framework/packet.h"

namespace orvanta {
namespace {

// A bound on the buffer's memory: a bigger capacity is a configuration
// mistake, not something to attempt inside the host's process.
constexpr double kMaxTraceBufferBytes = 1 << 30;

// The calling thread's small id, handed out on its first recorded event.
int32_t CurrentThreadId() {
  // Each thread runs this initializer once, on its first call, so ids count up from 0 in the order
  // threads first reach here. Relaxed ordering is enough because only uniqueness matters. LogEvent
  // calls this only after its filters, so a dropped event takes no id.
  static std::atomic<int32_t> next_thread_id{0};
  thread_local const int32_t thread_id =
      next_thread_id.fetch_add(1, std::memory_order_relaxed);
  return thread_id;
}

TraceEvent StreamEvent(TraceEvent::EventType event_type, absl::Time event_time,
                       bool is_finish_event, Timestamp input_timestamp,
                       int node_id, const std::string& stream,
                       const Packet& packet) {
  TraceEvent event(event_type);
  event.event_time = event_time;
  event.is_finish_event = is_finish_event;
  event.input_timestamp = input_timestamp;
  event.packet_timestamp = packet.Timestamp();
  event.node_id = node_id;
  // The event keeps the address of the caller's name string, not a copy, so that string has to
  // outlive every read of the event.
  event.stream = &stream;
  event.event_data = TraceDataId(packet);
  return event;
}

}  // namespace

absl::Mutex* trace_builder_mutex() {
  // Allocated once and never deleted, so it stays usable whatever order static objects are
  // destroyed in.
  static absl::Mutex* const mutex = new absl::Mutex();
  return mutex;
}

absl::StatusOr<std::unique_ptr<GraphTracer>> GraphTracer::Create(
    const kavemi::ProfilerConfig& profiler_config) {
  const int64_t configured = profiler_config.trace_log_capacity();
  if (configured < 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("trace_log_capacity must not be negative: ", configured));
  }
  // A configured 0 selects the default of 20000.
  const uint64_t capacity =
      configured == 0 ? kDefaultTraceLogCapacity : configured;
  // The estimate is done in double so that huge capacities cannot wrap around. With the default,
  // 20000 plus a quarter of slack gives 25000 slots of sizeof(TraceEvent) + 1 bytes each. A
  // capacity of 1 << 40 goes over the 1 << 30 limit and is refused.
  const double bytes =
      static_cast<double>(
          CircularBuffer<TraceEvent>::SlotCount(capacity, kSlack)) *
      (sizeof(TraceEvent) + 1);
  if (bytes > kMaxTraceBufferBytes) {
    return absl::InvalidArgumentError(
        absl::StrCat("trace_log_capacity ", configured,
                     " needs more trace buffer memory than the limit of ",
                     kMaxTraceBufferBytes, " bytes"));
  }
  std::unique_ptr<CircularBuffer<TraceEvent>> buffer =
      CircularBuffer<TraceEvent>::Create(capacity, kSlack);
  // A null buffer from Create is reported as the same InvalidArgument error as the other checks.
  if (buffer == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat(
        "cannot allocate a trace buffer for trace_log_capacity ", configured));
  }
  // Plain new is used because the constructor is private.
  return std::unique_ptr<GraphTracer>(
      new GraphTracer(profiler_config, std::move(buffer)));
}

GraphTracer::GraphTracer(
    const kavemi::ProfilerConfig& profiler_config,
    std::unique_ptr<CircularBuffer<TraceEvent>> event_buffer)
    : profiler_config_(profiler_config),
      event_buffer_(std::move(event_buffer)),
      registry_(trace_builder_.trace_event_registry()) {
  // The registry is written only here, before any event can be logged; after this, registry_ is
  // only read.
  TraceEventRegistry* registry = trace_builder_.trace_event_registry();
  for (int32_t disabled : profiler_config_.trace_event_types_disabled()) {
    // A value outside the enum has no entry to disable; its events are
    // dropped as unregistered anyway.
    if (!kavemi::GraphTrace::EventType_IsValid(disabled)) continue;
    (*registry)[static_cast<TraceEvent::EventType>(disabled)].enabled = false;
  }
}

absl::Duration GraphTracer::GetTraceLogInterval() const {
  const int64_t interval_usec = profiler_config_.trace_log_interval_usec();
  // 0 selects 500 ms; for example, 250000 gives 250 ms.
  return interval_usec != 0 ? absl::Microseconds(interval_usec)
                            : absl::Milliseconds(500);
}

void GraphTracer::LogEvent(TraceEvent event) {
  // A GPU timing that could not be read carries an infinite time; it would
  // become every trace's base time.
  if (event.event_time == absl::InfinitePast() ||
      event.event_time == absl::InfiniteFuture()) {
    return;
  }
  auto it = registry_->find(event.event_type);
  if (it == registry_->end() || it->second.event_type == TraceEvent::UNKNOWN ||
      !it->second.enabled) {
    return;
  }
  // The thread id is set only after every filter has passed.
  event.thread_id = CurrentThreadId();
  event_buffer_->push_back(event);
}

void GraphTracer::LogInputEvents(TraceEvent::EventType event_type,
                                 const CalculatorContext* context,
                                 absl::Time event_time) {
  const Timestamp input_timestamp = context->InputTimestamp();
  for (const InputStreamShard& stream : context->Inputs()) {
    const Packet& packet = stream.Value();
    // Inputs without a packet for this invocation produce no event.
    if (packet.IsEmpty()) continue;
    LogEvent(StreamEvent(event_type, event_time, /*is_finish_event=*/false,
                         input_timestamp, context->NodeId(), stream.Name(),
                         packet));
  }
}

void GraphTracer::LogOutputEvents(TraceEvent::EventType event_type,
                                  const CalculatorContext* context,
                                  absl::Time event_time) {
  // A node with no inputs has no input timestamp, so its events take the timestamp of its first
  // queued output packet.
  const Timestamp input_timestamp = context->Inputs().NumEntries() > 0
                                        ? context->InputTimestamp()
                                        : GetOutputTimestamp(context);
  for (const OutputStreamShard& stream : context->Outputs()) {
    for (const Packet& packet : stream.output_queue_) {
      LogEvent(StreamEvent(event_type, event_time, /*is_finish_event=*/true,
                           input_timestamp, context->NodeId(), stream.Name(),
                           packet));
    }
  }
}

Timestamp GraphTracer::GetOutputTimestamp(const CalculatorContext* context) {
  for (const OutputStreamShard& stream : context->Outputs()) {
    for (const Packet& packet : stream.output_queue_) {
      // Streams are visited in order and each queue front first. Outputs A then B, with B holding
      // 9 and 11 and A holding 12, give 12.
      if (packet.Timestamp() != Timestamp::Unset()) return packet.Timestamp();
    }
  }
  return Timestamp::Unset();
}

void GraphTracer::GetTrace(absl::Time begin_time, absl::Time end_time,
                           kavemi::GraphTrace* result) {
  absl::MutexLock lock(trace_builder_mutex());
  // The mutex is process-wide, so builds of all tracers run one at a time while writers keep
  // logging.
  trace_builder_.CreateTrace(*event_buffer_, begin_time, end_time, result);
  // Clearing happens while the lock is still held, so no other build sees the builder in between.
  trace_builder_.Clear();
}

void GraphTracer::GetLog(absl::Time begin_time, absl::Time end_time,
                         kavemi::GraphTrace* result) {
  absl::MutexLock lock(trace_builder_mutex());
  trace_builder_.CreateLog(*event_buffer_, begin_time, end_time, result);
  trace_builder_.Clear();
}

}  // namespace orvanta
