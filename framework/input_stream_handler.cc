/*
 * Routes what upstream streams send (packets, bounds and headers) into this node's
 * InputStreamManagers and turns their state into scheduled invocations. Subclasses supply
 * GetNodeReadiness and FillInputSet, and ScheduleInvocations keeps calling them, filling one
 * context per ready timestamp, until the node is not ready, the allowance is used up, or the node
 * is ready to close. Additions that make an empty stream non-empty, or that raise an empty
 * stream's bound, fire the notification callback so the node comes back to scheduling. A SyncSet
 * works out readiness for a group of streams from each stream's earliest packet or bound, and
 * remembers the last timestamp it handed out.
 */
#include "framework/input_stream_handler.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "util/task/status_builder.h"
#include "util/task/status_macros.h"

namespace orvanta {

InputStreamHandler::InputStreamHandler(
    std::shared_ptr<tool::TagMap> tag_map,
    CalculatorContextManager* calculator_context_manager,
    const kavemi::KavemiOptions& options, bool calculator_run_in_parallel)
    : input_stream_managers_(std::move(tag_map)),
      calculator_context_manager_(calculator_context_manager),
      options_(options),
      calculator_run_in_parallel_(calculator_run_in_parallel) {}

absl::Status InputStreamHandler::InitializeInputStreamManagers(
    InputStreamManager* flat_input_stream_managers) {
  // Each id's pointer goes to element id.value() of the flat array, so the array must hold at
  // least EndId().value() managers.
  for (CollectionItemId id = input_stream_managers_.BeginId();
       id < input_stream_managers_.EndId(); ++id) {
    input_stream_managers_.GetPtr(id) = &flat_input_stream_managers[id.value()];
  }
  return absl::OkStatus();
}

absl::Status InputStreamHandler::SetupInputShards(
    InputStreamShardSet* input_shards) {
  RET_CHECK(input_shards);
  for (CollectionItemId id = input_stream_managers_.BeginId();
       id < input_stream_managers_.EndId(); ++id) {
    const InputStreamManager& manager = input_stream_managers_.Get(id);
    InputStreamShard& shard = input_shards->Get(id);
    // The shard keeps a pointer to the manager's name, not a copy, so the manager must outlive the
    // shard.
    shard.name_ = &manager.Name();
    shard.header_ = manager.Header();
  }
  return absl::OkStatus();
}

void InputStreamHandler::UpdateInputShardHeaders(
    InputStreamShardSet* input_shards) {
  CHECK(input_shards);
  for (CollectionItemId id = input_stream_managers_.BeginId();
       id < input_stream_managers_.EndId(); ++id) {
    input_shards->Get(id).header_ = input_stream_managers_.Get(id).Header();
  }
}

void InputStreamHandler::PrepareForRun(
    std::function<void()> headers_ready_callback,
    std::function<void()> notification_callback,
    std::function<void(CalculatorContext*)> schedule_callback,
    std::function<void(absl::Status)> error_callback) {
  headers_ready_callback_ = std::move(headers_ready_callback);
  notification_ = std::move(notification_callback);
  schedule_callback_ = std::move(schedule_callback);
  error_callback_ = std::move(error_callback);
  int unset_header_count = 0;
  // Only streams that are not back edges are counted, so the headers-ready callback waits only on
  // them. With no such streams, SetHeader never reaches the count of 1 that fires the callback.
  for (InputStreamManager* manager : input_stream_managers_) {
    manager->PrepareForRun();
    if (!manager->BackEdge()) ++unset_header_count;
  }
  unset_header_count_.store(unset_header_count, std::memory_order_relaxed);
  prepared_context_for_close_ = false;
}

void InputStreamHandler::SetQueueSizeCallbacks(
    InputStreamManager::QueueSizeCallback becomes_full_callback,
    InputStreamManager::QueueSizeCallback becomes_not_full_callback) {
  for (InputStreamManager* manager : input_stream_managers_) {
    manager->SetQueueSizeCallbacks(becomes_full_callback,
                                   becomes_not_full_callback);
  }
}

// Decrements the count of streams still waiting for a header and fires the headers-ready callback
// on the call that takes it from 1 to 0. A rejected header goes to the error callback and is not
// counted.
void InputStreamHandler::SetHeader(CollectionItemId id, const Packet& header) {
  InputStreamManager& manager = input_stream_managers_.Get(id);
  absl::Status status = manager.SetHeader(header);
  if (!status.ok()) {
    error_callback_(status);
    return;
  }
  if (manager.BackEdge()) return;
  const int previous = unset_header_count_.fetch_sub(1);
  // More counted SetHeader calls than counted streams would take the count below zero; this check
  // stops the process when that happens.
  CHECK_GT(previous, 0);
  if (previous == 1) headers_ready_callback_();
}

void InputStreamHandler::SetMaxQueueSize(CollectionItemId id,
                                         int max_queue_size) {
  input_stream_managers_.Get(id).SetMaxQueueSize(max_queue_size);
}

void InputStreamHandler::SetMaxQueueSize(int max_queue_size) {
  for (InputStreamManager* manager : input_stream_managers_) {
    manager->SetMaxQueueSize(max_queue_size);
  }
}

void InputStreamHandler::AddPackets(CollectionItemId id,
                                    const std::vector<Packet>& packets) {
  InputStreamManager& manager = input_stream_managers_.Get(id);
  if (!packets.empty()) TracePacketQueued(manager, packets.back());
  bool notify = false;
  absl::Status status = manager.AddPackets(packets, &notify);
  // Packets accepted before the error are still queued, so the notification below is still needed.
  if (!status.ok()) error_callback_(status);
  if (notify) notification_();
}

void InputStreamHandler::MovePackets(CollectionItemId id,
                                     std::vector<Packet>* packets) {
  // Traced before the move empties the packets.
  InputStreamManager& manager = input_stream_managers_.Get(id);
  if (!packets->empty()) TracePacketQueued(manager, packets->back());
  bool notify = false;
  absl::Status status = manager.MovePackets(packets, &notify);
  if (!status.ok()) error_callback_(status);
  if (notify) notification_();
}

void InputStreamHandler::SetNextTimestampBound(CollectionItemId id,
                                               Timestamp bound) {
  bool notify = false;
  absl::Status status =
      input_stream_managers_.Get(id).SetNextTimestampBound(bound, &notify);
  if (!status.ok()) {
    error_callback_(status);
    return;
  }
  if (notify) notification_();
}

// A node without inputs gets its default context scheduled on every call, and max_allowance is not
// consulted. Otherwise each ready timestamp is pushed into a context and filled, and the context
// is handed to the schedule callback only once it holds batch_size_ timestamps.
bool InputStreamHandler::ScheduleInvocations(int max_allowance,
                                             Timestamp* input_bound) {
  *input_bound = Timestamp::Unset();
  if (input_stream_managers_.NumEntries() == 0) {
    schedule_callback_(
        calculator_context_manager_->GetDefaultCalculatorContext());
    return true;
  }
  if (max_allowance < 1) return false;
  int invocations_scheduled = 0;
  Timestamp min_stream_timestamp;
  // Ends in one of three ways: not ready, which falls through to computing input_bound; the
  // allowance is reached; or close is scheduled.
  while (true) {
    const NodeReadiness readiness = GetNodeReadiness(&min_stream_timestamp);
    if (readiness == NodeReadiness::kNotReady) break;
    if (readiness == NodeReadiness::kReadyForProcess) {
      CalculatorContext* context =
          calculator_context_manager_->PrepareCalculatorContext(
              min_stream_timestamp);
      calculator_context_manager_->PushInputTimestampToContext(
          context, min_stream_timestamp);
      FillInputSet(min_stream_timestamp, &context->Inputs());
      // With batch_size_ 3, the first two ready timestamps only accumulate in the context, and the
      // third one schedules it.
      if (calculator_context_manager_->NumberOfContextTimestamps(*context) ==
          batch_size_) {
        schedule_callback_(context);
        ++invocations_scheduled;
      }
      TraceSchedulingEvent(TraceEvent::READY_FOR_PROCESS, context);
      if (invocations_scheduled >= max_allowance) return true;
      continue;
    }
    CHECK(readiness == NodeReadiness::kReadyForClose);
    // Close waits until no invocation is in flight. prepared_context_for_close_ keeps close from
    // being scheduled twice within one run.
    if (calculator_context_manager_->HasActiveContexts() ||
        prepared_context_for_close_) {
      return invocations_scheduled > 0;
    }
    CalculatorContext* default_context =
        calculator_context_manager_->GetDefaultCalculatorContext();
    // Pushing Done tells the default context that this invocation is the close.
    calculator_context_manager_->PushInputTimestampToContext(
        default_context, Timestamp::Done());
    schedule_callback_(default_context);
    prepared_context_for_close_ = true;
    TraceSchedulingEvent(TraceEvent::READY_FOR_CLOSE, default_context);
    return true;
  }
  CalculatorContext* default_context =
      calculator_context_manager_->GetDefaultCalculatorContext();
  // Example: batch_size_ 3 with one timestamp, 40, already pushed into the default context.
  // input_bound then becomes that context's input timestamp, not the later min_stream_timestamp.
  if (batch_size_ > 1 &&
      calculator_context_manager_->NumberOfContextTimestamps(
          *default_context) > 0) {
    // A partial batch holds back everything from its first timestamp on.
    *input_bound = default_context->InputTimestamp();
  } else {
    *input_bound = min_stream_timestamp;
  }
  TraceSchedulingEvent(TraceEvent::NOT_READY, default_context);
  return invocations_scheduled > 0;
}

void InputStreamHandler::ClearCurrentInputs(
    CalculatorContext* calculator_context) {
  CHECK(calculator_context);
  // Drops one timestamp and at most one front packet per shard, matching what FillInputSet added
  // for that invocation.
  calculator_context->PopInputTimestamp();
  for (InputStreamShard& shard : calculator_context->Inputs()) {
    if (!shard.packet_queue_.empty()) shard.packet_queue_.pop_front();
  }
}

void InputStreamHandler::Close() {
  for (InputStreamManager* manager : input_stream_managers_) manager->Close();
}

absl::Status InputStreamHandler::SetBatchSize(int batch_size) {
  // Checks run in this order, so a batch size of 0 on a parallel node is reported as a
  // parallel-execution error.
  if (calculator_run_in_parallel_ && batch_size != 1) {
    return util::InvalidArgumentErrorBuilder(ABSL_LOC)
           << "Batching cannot be combined with parallel execution.";
  }
  if (batch_size < 1) {
    return util::InvalidArgumentErrorBuilder(ABSL_LOC)
           << "Batch size has to be greater than or equal to 1.";
  }
  if (batch_size > 1 && NumInputStreams() == 0) {
    return util::InvalidArgumentErrorBuilder(ABSL_LOC)
           << "Source nodes cannot batch input packets.";
  }
  batch_size_ = batch_size;
  return absl::OkStatus();
}

void InputStreamHandler::TracePacketQueued(const InputStreamManager& stream,
                                           const Packet& packet) {
  // A graph output stream's handler has no context manager.
  if (calculator_context_manager_ == nullptr ||
      !calculator_context_manager_->HasDefaultCalculatorContext()) {
    return;
  }
  CalculatorContext* context =
      calculator_context_manager_->GetDefaultCalculatorContext();
  ProfilingContext* profiler = context->GetProfilingContext();
  if (profiler == nullptr || !profiler->IsTracing()) return;
  TraceEvent event(TraceEvent::PACKET_QUEUED);
  event.input_timestamp = packet.Timestamp();
  event.packet_timestamp = packet.Timestamp();
  event.node_id = context->NodeId();
  event.stream = &stream.Name();
  // QueueSize is read before the packets are added, so this is the size before the addition plus
  // one.
  event.event_data = stream.QueueSize() + 1;
  profiler->LogEvent(event);
  // Only the timestamp: a copy of the head would make the node that consumes
  // it, perhaps already running on another thread, not its sole owner.
  const Timestamp head = stream.QueueHeadTimestamp();
  // A second event records the head's timestamp as packet_timestamp, but only when the queue
  // already held a packet.
  if (head != Timestamp::Unset()) {
    event.packet_timestamp = head;
    profiler->LogEvent(event);
  }
}

void InputStreamHandler::TraceSchedulingEvent(
    TraceEvent::EventType event_type, CalculatorContext* calculator_context) {
  ProfilingContext* profiler = calculator_context->GetProfilingContext();
  if (profiler == nullptr || !profiler->IsTracing()) return;
  TraceEvent event(event_type);
  event.node_id = calculator_context->NodeId();
  profiler->LogEvent(event);
}

InputStreamHandler::SyncSet::SyncSet(InputStreamHandler* input_stream_handler,
                                     std::vector<CollectionItemId> stream_ids)
    : input_stream_handler_(input_stream_handler),
      stream_ids_(std::move(stream_ids)) {}

void InputStreamHandler::SyncSet::PrepareForRun() {
  // Forgetting the last processed timestamp lets a new run process timestamps that earlier runs
  // already handed out.
  last_processed_ts_ = Timestamp::Unset();
}

// Takes the minimum bound over empty streams and the minimum head timestamp over non-empty ones.
// The set is ready to close once that overall minimum lies beyond PostStream.
InputStreamHandler::NodeReadiness InputStreamHandler::SyncSet::GetReadiness(
    Timestamp* min_stream_timestamp) {
  Timestamp min_bound = Timestamp::Done();
  Timestamp min_packet = Timestamp::Done();
  for (CollectionItemId id : stream_ids_) {
    const InputStreamManager& stream =
        input_stream_handler_->input_stream_managers_.Get(id);
    bool empty;
    const Timestamp stream_timestamp = stream.MinTimestampOrBound(&empty);
    if (empty) {
      min_bound = std::min(min_bound, stream_timestamp);
    } else {
      min_packet = std::min(min_packet, stream_timestamp);
    }
  }
  *min_stream_timestamp = std::min(min_bound, min_packet);
  // Every stream's packet or bound lies past PostStream, so nothing more can arrive for this set.
  if (*min_stream_timestamp > Timestamp::PostStream()) {
    *min_stream_timestamp = Timestamp::Done();
    last_processed_ts_ = Timestamp::Done().PreviousAllowedInStream();
    return NodeReadiness::kReadyForClose;
  }
  if (!input_stream_handler_->process_timestamp_bounds_) {
    // An empty stream could still receive a packet at or before min_packet.
    if (min_packet >= min_bound) return NodeReadiness::kNotReady;
    last_processed_ts_ = *min_stream_timestamp;
    return NodeReadiness::kReadyForProcess;
  }
  // The latest timestamp every empty stream has settled.
  const Timestamp settled =
      (min_packet == Timestamp::PostStream() &&
       min_bound > Timestamp::PostStream())
          ? Timestamp::PostStream()
          : min_bound.PreviousAllowedInStream();
  const Timestamp input_timestamp = std::min(settled, min_packet);
  // Example: A is empty with bound 12 and B is empty with bound 15. That settles 11 with no packet
  // involved; the set runs at 11 once, and a repeat call returns not ready until a bound moves.
  if (input_timestamp <= std::max(last_processed_ts_, Timestamp::Unstarted())) {
    return NodeReadiness::kNotReady;
  }
  *min_stream_timestamp = input_timestamp;
  last_processed_ts_ = input_timestamp;
  return NodeReadiness::kReadyForProcess;
}

void InputStreamHandler::SyncSet::FillInputSet(Timestamp input_timestamp,
                                               InputStreamShardSet* input_set) {
  CHECK(input_timestamp.IsAllowedInStream());
  CHECK(input_set);
  for (CollectionItemId id : stream_ids_) {
    InputStreamManager& stream =
        input_stream_handler_->input_stream_managers_.Get(id);
    int num_packets_dropped = 0;
    bool stream_is_done = false;
    // The count returned is -1 plus one per packet popped, plus one if the empty bound packet had
    // to be made. It is 0 only when the stream held no packet before input_timestamp.
    Packet packet = stream.PopPacketAtTimestamp(
        input_timestamp, &num_packets_dropped, &stream_is_done);
    CHECK_EQ(num_packets_dropped, 0)
        << absl::Substitute("Dropped $0 packet(s) on input stream \"$1\".",
                            num_packets_dropped, stream.Name());
    input_set->Get(id).AddPacket(std::move(packet), stream_is_done);
  }
}

void InputStreamHandler::SyncSet::FillInputBounds(
    InputStreamShardSet* input_set) {
  for (CollectionItemId id : stream_ids_) {
    const InputStreamManager& stream =
        input_stream_handler_->input_stream_managers_.Get(id);
    const Timestamp settled = stream.MinTimestampOrBound(nullptr);
    // A shard whose stream has settled up to Done is marked done.
    input_set->Get(id).AddPacket(
        Packet().At(settled.PreviousAllowedInStream()),
        settled == Timestamp::Done());
  }
}

}  // namespace orvanta
