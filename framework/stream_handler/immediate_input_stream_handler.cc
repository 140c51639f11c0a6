/*
 * Schedules a node as soon as any single input is ready by giving every input stream its own sync
 * set. GetNodeReadiness polls each sync set under mutex_ and records the timestamp it was found
 * ready at in ready_timestamps_. It then offers the least pending timestamp as the node's input
 * timestamp. FillInputSet consumes only the sync sets pending at exactly that timestamp and gives
 * every other one just its bound. A pending entry is not polled again until a fill clears it.
 * PrepareForRun resets both vectors before the base class takes the new callbacks.
 */
#include "framework/stream_handler/immediate_input_stream_handler.h"

#include <algorithm>
#include <utility>

#include "compat/log/check.h"

namespace orvanta {

// Wraps the private constructor and returns no error status of its own.
absl::StatusOr<std::unique_ptr<InputStreamHandler>>
ImmediateInputStreamHandler::Create(
    std::shared_ptr<tool::TagMap> tag_map,
    CalculatorContextManager* calculator_context_manager,
    const kavemi::KavemiOptions& options, bool calculator_run_in_parallel) {
  return std::unique_ptr<InputStreamHandler>(new ImmediateInputStreamHandler(
      std::move(tag_map), calculator_context_manager, options,
      calculator_run_in_parallel));
}

ImmediateInputStreamHandler::ImmediateInputStreamHandler(
    std::shared_ptr<tool::TagMap> tag_map,
    CalculatorContextManager* calculator_context_manager,
    const kavemi::KavemiOptions& options, bool calculator_run_in_parallel)
    : InputStreamHandler(tag_map, calculator_context_manager, options,
                         calculator_run_in_parallel) {
  // The lock satisfies the ABSL_GUARDED_BY annotations on both vectors.
  absl::MutexLock lock(&mutex_);
  // One sync set per input id, each holding only that id, so each input settles timestamps on its
  // own; tags A and B give two sync sets, as SyncSetCount shows in the tests.
  for (CollectionItemId id = tag_map->BeginId(); id < tag_map->EndId(); ++id) {
    sync_sets_.emplace_back(this, std::vector<CollectionItemId>{id});
    // ready_timestamps_ keeps the same length as sync_sets_ and is indexed in step with it.
    ready_timestamps_.push_back(Timestamp::Unset());
  }
}

void ImmediateInputStreamHandler::PrepareForRun(
    std::function<void()> headers_ready_callback,
    std::function<void()> notification_callback,
    std::function<void(CalculatorContext*)> schedule_callback,
    std::function<void(absl::Status)> error_callback) {
  {
    absl::MutexLock lock(&mutex_);
    // Drops timestamps found ready in an earlier run but never filled, so they cannot be scheduled
    // again in the new run.
    for (SyncSet& sync_set : sync_sets_) sync_set.PrepareForRun();
    std::fill(ready_timestamps_.begin(), ready_timestamps_.end(),
              Timestamp::Unset());
  }
  InputStreamHandler::PrepareForRun(
      std::move(headers_ready_callback), std::move(notification_callback),
      std::move(schedule_callback), std::move(error_callback));
}

int ImmediateInputStreamHandler::SyncSetCount() {
  absl::MutexLock lock(&mutex_);
  return static_cast<int>(sync_sets_.size());
}

InputStreamHandler::NodeReadiness ImmediateInputStreamHandler::GetNodeReadiness(
    Timestamp* min_stream_timestamp) {
  absl::MutexLock lock(&mutex_);
  // With no inputs there is nothing to wait for, so the node closes at Done() at once.
  if (sync_sets_.empty()) {
    *min_stream_timestamp = Timestamp::Done();
    return NodeReadiness::kReadyForClose;
  }
  // min_bound is the least timestamp any input may still reach; input_timestamp is the least
  // timestamp pending for a run. Both start at Done(), so an unchanged value means nothing held
  // them down.
  Timestamp min_bound = Timestamp::Done();
  Timestamp input_timestamp = Timestamp::Done();
  bool stream_became_done = false;
  for (size_t i = 0; i < sync_sets_.size(); ++i) {
    if (ready_timestamps_[i] != Timestamp::Unset()) {
      // Pending until a fill consumes it; holds the node's timestamp down.
      min_bound = std::min(min_bound, ready_timestamps_[i]);
      input_timestamp = std::min(input_timestamp, ready_timestamps_[i]);
      continue;
    }
    // Read before polling; it is compared below with Max() and Done() to tell whether this close
    // still needs a run.
    const Timestamp prev = sync_sets_[i].LastProcessed();
    Timestamp stream_ts;
    const NodeReadiness readiness = sync_sets_[i].GetReadiness(&stream_ts);
    min_bound = std::min(min_bound, stream_ts);
    switch (readiness) {
      case NodeReadiness::kReadyForProcess:
        // Kept as pending, so later polls reuse it without asking the sync set again until
        // FillInputSet clears it.
        ready_timestamps_[i] = stream_ts;
        input_timestamp = std::min(input_timestamp, stream_ts);
        break;
      case NodeReadiness::kReadyForClose:
        // A sync set reports ready-for-close only together with Done(), from
        // the stream's own bound; no packet or bound a graph sends can make
        // the two disagree.
        CHECK(stream_ts == Timestamp::Done());
        if (ProcessTimestampBounds()) {
          if (prev < Timestamp::Max()) {
            // One more run at Max() shows the node that the stream is done.
            min_bound = std::min(min_bound, Timestamp::Max());
            input_timestamp = std::min(input_timestamp, Timestamp::Max());
            ready_timestamps_[i] = Timestamp::Max();
          } else {
            // The Max() run has already happened; Done() keeps this stream from being polled again
            // and adds only Done() to both minimums.
            ready_timestamps_[i] = Timestamp::Done();
          }
        } else if (prev != Timestamp::Done()) {
          // Without bound processing, a stream closing for the first time forces one run so that
          // the node sees it done; afterwards Done() keeps it from holding the node back.
          ready_timestamps_[i] = Timestamp::Done();
          stream_became_done = true;
        }
        break;
      case NodeReadiness::kNotReady:
        break;
    }
  }
  *min_stream_timestamp = min_bound;
  // Every input is done or pending at Done(), so the node closes.
  if (min_bound == Timestamp::Done()) return NodeReadiness::kReadyForClose;
  // The earliest pending run wins, e.g. A pending at 10 and B at 5 gives 5, and A's 10 stays
  // pending for the next poll.
  if (input_timestamp < Timestamp::Done()) {
    *min_stream_timestamp = input_timestamp;
    return NodeReadiness::kReadyForProcess;
  }
  // A stream just closed without bound processing: run once at min_bound, which
  // *min_stream_timestamp already holds.
  if (stream_became_done) return NodeReadiness::kReadyForProcess;
  return NodeReadiness::kNotReady;
}

void ImmediateInputStreamHandler::FillInputSet(Timestamp input_timestamp,
                                               InputStreamShardSet* input_set) {
  absl::MutexLock lock(&mutex_);
  // Sync sets pending at another timestamp, even a later one, show only their settled bound, e.g.
  // A pending at 10 during a run at 5 shows 9.
  for (size_t i = 0; i < sync_sets_.size(); ++i) {
    if (ready_timestamps_[i] == input_timestamp) {
      sync_sets_[i].FillInputSet(input_timestamp, input_set);
      // Unset() makes the next GetNodeReadiness poll this sync set again.
      ready_timestamps_[i] = Timestamp::Unset();
    } else {
      sync_sets_[i].FillInputBounds(input_set);
    }
  }
}

// Registers the handler under its class name, which the tests pass to the harness.
REGISTER_INPUT_STREAM_HANDLER(ImmediateInputStreamHandler);

}  // namespace orvanta
