/*
 * Implements the multiplexer handler on top of one SyncSet per input stream, built in the
 * constructor in id order so that an id's value indexes `streams_`. GetNodeReadiness reads the
 * control stream's head or bound, drops data packets older than it, and waits only on the stream
 * that the control packet selects. FillInputSet then pops the control packet, then the selected
 * stream, then discards the unselected streams' packets at that timestamp. Both take `mutex_`, so
 * inspection and popping do not interleave. FillInputSet relies on readiness having found a
 * control packet at `input_timestamp`.
 */
#include "framework/stream_handler/mux_input_stream_handler.h"

#include <utility>

#include "compat/log/check.h"

namespace orvanta {

absl::StatusOr<std::unique_ptr<InputStreamHandler>>
MuxInputStreamHandler::Create(
    std::shared_ptr<tool::TagMap> tag_map,
    CalculatorContextManager* calculator_context_manager,
    const kavemi::KavemiOptions& options, bool calculator_run_in_parallel) {
  return std::unique_ptr<InputStreamHandler>(new MuxInputStreamHandler(
      std::move(tag_map), calculator_context_manager, options,
      calculator_run_in_parallel));
}

MuxInputStreamHandler::MuxInputStreamHandler(
    std::shared_ptr<tool::TagMap> tag_map,
    CalculatorContextManager* calculator_context_manager,
    const kavemi::KavemiOptions& options, bool calculator_run_in_parallel)
    : InputStreamHandler(tag_map, calculator_context_manager, options,
                         calculator_run_in_parallel) {
  // `streams_` is guarded by `mutex_`, so even the constructor takes the lock before filling it.
  absl::MutexLock lock(&mutex_);
  for (CollectionItemId id = tag_map->BeginId(); id < tag_map->EndId(); ++id) {
    // A single-id SyncSet pops only its own stream, so a data stream can be filled without
    // touching the others.
    streams_.emplace_back(this, std::vector<CollectionItemId>{id});
  }
}

CollectionItemId MuxInputStreamHandler::SelectedStream(
    const Packet& control) const {
  // A control packet that is not an int selects nothing rather than failing.
  if (!control.ValidateAsType<int>().ok()) return CollectionItemId();
  const int select = control.Get<int>();
  // The control stream is the last one; the others are data streams.
  if (select < 0 || select >= input_stream_managers_.NumEntries() - 1) {
    return CollectionItemId();
  }
  return input_stream_managers_.BeginId() + select;
}

InputStreamHandler::NodeReadiness MuxInputStreamHandler::GetNodeReadiness(
    Timestamp* min_stream_timestamp) {
  absl::MutexLock lock(&mutex_);
  // The control stream is always the last id.
  const CollectionItemId control_id = input_stream_managers_.EndId() - 1;
  const InputStreamManager& control = input_stream_managers_.Get(control_id);
  bool control_empty = false;
  // `min` is the head's timestamp when a packet is queued; otherwise it is the stream's bound, and
  // `control_empty` is set.
  const Timestamp min = control.MinTimestampOrBound(&control_empty);
  *min_stream_timestamp = min;
  for (CollectionItemId id = input_stream_managers_.BeginId(); id < control_id;
       ++id) {
    // No later control packet can select a data packet older than `min`, so such packets are
    // dropped here rather than delivered.
    input_stream_managers_.Get(id).ErasePacketsEarlierThan(min);
  }
  if (control_empty) {
    // An empty control stream whose bound is Done means no selection can ever come, so the node
    // closes.
    return min == Timestamp::Done() ? NodeReadiness::kReadyForClose
                                    : NodeReadiness::kNotReady;
  }
  const CollectionItemId selected = SelectedStream(control.QueueHead());
  // Nothing to wait for: the calculator reports the bad selection.
  if (!selected.IsValid()) return NodeReadiness::kReadyForProcess;
  bool data_empty = false;
  const Timestamp data_ts =
      input_stream_managers_.Get(selected).MinTimestampOrBound(&data_empty);
  // Earlier data packets are gone, so a queued head is at `min` or later;
  // an empty queue counts once its bound has passed `min`.
  if (data_empty && data_ts <= min) return NodeReadiness::kNotReady;
  return NodeReadiness::kReadyForProcess;
}

void MuxInputStreamHandler::FillInputSet(Timestamp input_timestamp,
                                         InputStreamShardSet* input_set) {
  CHECK(input_set);
  absl::MutexLock lock(&mutex_);
  const CollectionItemId control_id = input_stream_managers_.EndId() - 1;
  // The control packet must be popped first, because its value decides which data stream to pop.
  streams_[control_id.value()].FillInputSet(input_timestamp, input_set);
  const Packet& control = input_set->Get(control_id).Value();
  // Readiness found the control packet at this timestamp, and only this
  // node's scheduling loop pops the stream.
  CHECK(!control.IsEmpty());
  const CollectionItemId selected = SelectedStream(control);
  if (selected.IsValid()) {
    // With an invalid selection only the control packet reaches the calculator.
    streams_[selected.value()].FillInputSet(input_timestamp, input_set);
  }
  for (CollectionItemId id = input_stream_managers_.BeginId(); id < control_id;
       ++id) {
    // NextAllowedInStream also drops packets at `input_timestamp` itself from the unselected
    // streams. The selected stream was already popped above.
    input_stream_managers_.Get(id).ErasePacketsEarlierThan(
        input_timestamp.NextAllowedInStream());
  }
}

REGISTER_INPUT_STREAM_HANDLER(MuxInputStreamHandler);

}  // namespace orvanta
