/*
 * Drives a node's output streams through a run. InitializeOutputStreamManagers binds each tag-map
 * entry to one of the node's managers, and SetupOutputShards ties each shard to its manager's
 * spec. PrepareForRun resets the managers and the parallel bookkeeping, and Open sends what the
 * calculator wrote while opening, then locks headers and offsets. PrepareOutputs and PostProcess
 * bracket each invocation: a sequential node propagates its outputs directly from the default
 * context. A parallel node records completed timestamps and task bounds under handler_mutex_ and
 * leaves the ordering to the subclass's PropagationLoop.
 */
#include "framework/output_stream_handler.h"

#include <utility>

#include "compat/log/check.h"

namespace orvanta {

OutputStreamHandler::OutputStreamHandler(
    std::shared_ptr<tool::TagMap> tag_map,
    CalculatorContextManager* calculator_context_manager,
    const kavemi::KavemiOptions& options, bool calculator_run_in_parallel)
    : output_stream_managers_(std::move(tag_map)),
      calculator_context_manager_(calculator_context_manager),
      options_(options),
      calculator_run_in_parallel_(calculator_run_in_parallel) {
  CHECK(calculator_context_manager_);
}

absl::Status OutputStreamHandler::InitializeOutputStreamManagers(
    OutputStreamManager* flat_output_stream_managers) {
  for (CollectionItemId id = output_stream_managers_.BeginId();
       id < output_stream_managers_.EndId(); ++id) {
    // Id N maps to element N of the flat array, so the array needs at least EndId() managers in
    // tag-map order.
    output_stream_managers_.GetPtr(id) =
        &flat_output_stream_managers[id.value()];
  }
  return absl::OkStatus();
}

void OutputStreamHandler::SetupOutputShards(
    OutputStreamShardSet* output_shards) {
  CHECK(output_shards);
  for (CollectionItemId id = output_stream_managers_.BeginId();
       id < output_stream_managers_.EndId(); ++id) {
    output_shards->Get(id).SetSpec(output_stream_managers_.Get(id).Spec());
  }
}

void OutputStreamHandler::PrepareForRun(
    const std::function<void(absl::Status)>& error_callback) {
  for (OutputStreamManager* manager : output_stream_managers_) {
    manager->PrepareForRun(error_callback);
  }
  // The managers are reset before the lock is taken; only the parallel bookkeeping is guarded by
  // handler_mutex_.
  absl::MutexLock lock(&handler_mutex_);
  completed_input_timestamps_.clear();
  task_timestamp_bound_ = Timestamp::Unset();
  propagation_state_ = kIdle;
}

void OutputStreamHandler::Open(OutputStreamShardSet* output_shards) {
  CHECK(output_shards);
  // Unstarted() marks Open's outputs, so no offset bound is derived for them; only explicit bounds
  // and packets count.
  PropagateOutputPackets(Timestamp::Unstarted(), output_shards);
  for (OutputStreamManager* manager : output_stream_managers_) {
    // Headers go out after Open's packets. LockIntroData then makes any later SetHeader, SetOffset
    // or PropagateHeader report an error.
    manager->PropagateHeader();
    manager->LockIntroData();
  }
}

void OutputStreamHandler::PrepareOutputs(Timestamp /*input_timestamp*/,
                                         OutputStreamShardSet* output_shards) {
  CHECK(output_shards);
  for (CollectionItemId id = output_stream_managers_.BeginId();
       id < output_stream_managers_.EndId(); ++id) {
    // Each shard starts from its manager's published bound and closed state.
    output_stream_managers_.Get(id).ResetShard(&output_shards->Get(id));
  }
}

void OutputStreamHandler::PostProcess(Timestamp input_timestamp) {
  // Without parallel invocations only the default context's shards exist, and they are propagated
  // at once on the calling thread.
  if (!calculator_run_in_parallel_) {
    PropagateOutputPackets(
        input_timestamp,
        &calculator_context_manager_->GetDefaultCalculatorContext()->Outputs());
    return;
  }
  absl::MutexLock lock(&handler_mutex_);
  completed_input_timestamps_.insert(input_timestamp);
  // If no thread is propagating, this one runs the loop. If another thread is publishing a bound,
  // the state becomes pending so that thread looks again. In any other state the recorded
  // timestamp is enough.
  if (propagation_state_ == kIdle) {
    PropagationLoop();
  } else if (propagation_state_ == kPropagatingBound) {
    propagation_state_ = kPropagationPending;
  }
}

void OutputStreamHandler::UpdateTaskTimestampBound(Timestamp timestamp) {
  if (!calculator_run_in_parallel_) {
    TryPropagateTimestampBound(timestamp);
    return;
  }
  absl::MutexLock lock(&handler_mutex_);
  // A repeat of the current bound is ignored. Any other value must be strictly larger, or the
  // CHECK aborts.
  if (task_timestamp_bound_ == timestamp) return;
  CHECK_GT(timestamp, task_timestamp_bound_);
  task_timestamp_bound_ = timestamp;
  if (propagation_state_ == kIdle) {
    PropagationLoop();
  } else if (propagation_state_ == kPropagatingBound) {
    propagation_state_ = kPropagationPending;
  }
}

void OutputStreamHandler::PropagateOutputPackets(
    Timestamp input_timestamp, OutputStreamShardSet* output_shards) {
  CHECK(output_shards);
  for (CollectionItemId id = output_stream_managers_.BeginId();
       id < output_stream_managers_.EndId(); ++id) {
    OutputStreamManager& manager = output_stream_managers_.Get(id);
    // A closed stream is skipped, including any packets left in its shard.
    if (manager.IsClosed()) continue;
    OutputStreamShard& shard = output_shards->Get(id);
    const Timestamp bound =
        manager.ComputeOutputTimestampBound(shard, input_timestamp);
    manager.PropagateUpdatesToMirrors(bound, &shard);
    // A shard the calculator closed closes the manager after its last packets and bound have been
    // sent.
    if (shard.IsClosed()) manager.Close();
  }
}

void OutputStreamHandler::TryPropagateTimestampBound(Timestamp input_bound) {
  // Special timestamps are never offset. Ordinary ones, Min() and Max() included, go on.
  if (input_bound == Timestamp::PostStream() ||
      input_bound == Timestamp::OneOverPostStream() ||
      input_bound == Timestamp::Done() || input_bound == Timestamp::Unset() ||
      input_bound == Timestamp::Unstarted() ||
      input_bound == Timestamp::PreStream()) {
    return;
  }
  for (OutputStreamManager* manager : output_stream_managers_) {
    if (!manager->Spec()->offset_enabled || manager->IsClosed()) continue;
    // Example: input bound 10 with offset -2 gives 8, which is published only when the stream's
    // current bound is below 8.
    const Timestamp output_bound = input_bound + manager->Spec()->offset;
    if (manager->NextTimestampBound() < output_bound) {
      // An empty shard carries only the bound, so mirrors receive no packets.
      OutputStreamShard empty_shard;
      empty_shard.SetSpec(manager->Spec());
      manager->PropagateUpdatesToMirrors(output_bound, &empty_shard);
    }
  }
}

void OutputStreamHandler::Close(OutputStreamShardSet* output_shards) {
  for (CollectionItemId id = output_stream_managers_.BeginId();
       id < output_stream_managers_.EndId(); ++id) {
    OutputStreamManager& manager = output_stream_managers_.Get(id);
    // With null shards the streams are still closed, and each Close publishes Done() to its
    // mirrors.
    if (output_shards != nullptr) {
      manager.PropagateUpdatesToMirrors(Timestamp::Done(),
                                        &output_shards->Get(id));
    }
    manager.Close();
  }
}

}  // namespace orvanta
