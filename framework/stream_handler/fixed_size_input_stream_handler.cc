/*
 * Keeps a node's input queues short by erasing the oldest packets, layered on the default handler.
 * Every add or move erases surplus right after the base queues the packets. Readiness erases and
 * asks again until its answer is not behind kept_timestamp_. The fill erases while keeping one
 * processable timestamp, then fills at the earliest one still deliverable. A ready answer sets
 * pending_, which stops all erasing until the fill clears it.
 */
#include "framework/stream_handler/fixed_size_input_stream_handler.h"

#include <algorithm>
#include <utility>

#include "compat/log/log.h"
#include "framework/stream_handler/fixed_size_input_stream_handler.pb.h"

namespace orvanta {
namespace {

// t - 1 within the range; reserved values stay as they are.
Timestamp PreviousAllowedTimestamp(Timestamp t) {
  // For example, 10 gives 9, while reserved values such as Done come back unchanged.
  return t.IsRangeValue() ? t - TimestampDiff(1) : t;
}

}  // namespace

absl::StatusOr<std::unique_ptr<InputStreamHandler>>
FixedSizeInputStreamHandler::Create(
    std::shared_ptr<tool::TagMap> tag_map,
    CalculatorContextManager* calculator_context_manager,
    const kavemi::KavemiOptions& options, bool calculator_run_in_parallel) {
  return std::unique_ptr<InputStreamHandler>(new FixedSizeInputStreamHandler(
      std::move(tag_map), calculator_context_manager, options,
      calculator_run_in_parallel));
}

FixedSizeInputStreamHandler::FixedSizeInputStreamHandler(
    std::shared_ptr<tool::TagMap> tag_map,
    CalculatorContextManager* calculator_context_manager,
    const kavemi::KavemiOptions& options, bool calculator_run_in_parallel)
    : DefaultInputStreamHandler(std::move(tag_map), calculator_context_manager,
                                options, calculator_run_in_parallel) {
  // The fields are read even when the extension is absent, so the protobuf field defaults then
  // replace the member initializers.
  const auto& ext =
      options.GetExtension(kavemi::FixedSizeInputStreamHandlerOptions::ext);
  trigger_queue_size_ = ext.trigger_queue_size();
  target_queue_size_ = ext.target_queue_size();
  fixed_min_size_ = ext.fixed_min_size();
}

void FixedSizeInputStreamHandler::AddPackets(
    CollectionItemId id, const std::vector<Packet>& packets) {
  InputStreamHandler::AddPackets(id, packets);
  absl::MutexLock lock(&erase_mutex_);
  // Skipped while a fill is pending, so the packets that the ready answer counted on stay queued
  // until FillInputSet takes them.
  if (!pending_) EraseSurplusPackets(/*keep_one=*/false);
}

void FixedSizeInputStreamHandler::MovePackets(CollectionItemId id,
                                              std::vector<Packet>* packets) {
  InputStreamHandler::MovePackets(id, packets);
  absl::MutexLock lock(&erase_mutex_);
  if (!pending_) EraseSurplusPackets(/*keep_one=*/false);
}

void FixedSizeInputStreamHandler::EraseSurplusPackets(bool keep_one) {
  if (fixed_min_size_) {
    EraseAllSurplus();
  } else {
    EraseAnySurplus(keep_one);
  }
}

void FixedSizeInputStreamHandler::EraseAnySurplus(bool keep_one) {
  for (const InputStreamManager* stream : input_stream_managers_) {
    const int queue_size = stream->QueueSize();
    // A stream at or above the trigger is cut down to the target, while one below it may hold
    // trigger - 1. With trigger 4 and target 2, a queue of 1, 2, 3 keeps all three. A queue of 1,
    // 2, 3, 4 finds 2 as the third newest, so kept becomes 3 and only 3 and 4 remain.
    const int keep = queue_size >= trigger_queue_size_
                         ? target_queue_size_
                         : trigger_queue_size_ - 1;
    if (queue_size > keep) {
      // The oldest packet beyond the `keep` newest, and all before it, go.
      kept_timestamp_ = std::max(
          kept_timestamp_,
          stream->GetMinTimestampAmongNLatest(keep + 1).NextAllowedInStream());
    }
  }
  // Lowers the cut to just below the least stream bound. With every stream's newest packet at 10
  // the bound is 11, so 10 survives for the fill.
  if (keep_one) {
    kept_timestamp_ =
        std::min(kept_timestamp_, PreviousAllowedTimestamp(MinStreamBound()));
  }
  // The largest cut that any one stream needs is applied to every stream.
  for (InputStreamManager* stream : input_stream_managers_) {
    stream->ErasePacketsEarlierThan(kept_timestamp_);
  }
}

void FixedSizeInputStreamHandler::EraseAllSurplus() {
  // Nothing is erased unless every stream has reached the trigger. Then the least of the streams'
  // target-th newest timestamps is the cut. For example, A with 1, 2, 3 and B with 1, 2 at target
  // 1 give min(3, 2) = 2, leaving A with 2, 3 and B with 2. This path never changes
  // kept_timestamp_.
  Timestamp min_kept = Timestamp::Max();
  for (const InputStreamManager* stream : input_stream_managers_) {
    if (stream->QueueSize() < trigger_queue_size_) return;
    min_kept = std::min(
        min_kept, stream->GetMinTimestampAmongNLatest(target_queue_size_));
  }
  for (InputStreamManager* stream : input_stream_managers_) {
    stream->ErasePacketsEarlierThan(min_kept);
  }
}

Timestamp FixedSizeInputStreamHandler::MinStreamBound() const {
  Timestamp min_bound = Timestamp::Done();
  for (const InputStreamManager* stream : input_stream_managers_) {
    bool empty = false;
    // For a non-empty stream, the next timestamp after its newest packet replaces the value read
    // here. With no streams the result stays Done.
    Timestamp bound = stream->MinTimestampOrBound(&empty);
    if (!empty) {
      bound = stream->GetMinTimestampAmongNLatest(1).NextAllowedInStream();
    }
    min_bound = std::min(min_bound, bound);
  }
  return min_bound;
}

Timestamp FixedSizeInputStreamHandler::MinTimestampToProcess() const {
  Timestamp min_ts = Timestamp::Done();
  for (const InputStreamManager* stream : input_stream_managers_) {
    bool empty = false;
    // For example, A holding 12 and an empty B bounded at 10 give min(12, 9) = 9.
    Timestamp ts = stream->MinTimestampOrBound(&empty);
    // An empty stream has settled everything before its bound.
    if (empty) ts = PreviousAllowedTimestamp(ts);
    min_ts = std::min(min_ts, ts);
  }
  return min_ts;
}

InputStreamHandler::NodeReadiness FixedSizeInputStreamHandler::GetNodeReadiness(
    Timestamp* min_stream_timestamp) {
  absl::MutexLock lock(&erase_mutex_);
  if (pending_) {
    *min_stream_timestamp = Timestamp::Unset();
    return NodeReadiness::kNotReady;
  }
  NodeReadiness readiness;
  // A ready timestamp earlier than kept_timestamp_ is not accepted. Erasing and asking repeat
  // until the node is no longer ready for processing or the timestamp reaches the kept one.
  do {
    EraseSurplusPackets(/*keep_one=*/false);
    readiness =
        DefaultInputStreamHandler::GetNodeReadiness(min_stream_timestamp);
  } while (readiness == NodeReadiness::kReadyForProcess &&
           *min_stream_timestamp < kept_timestamp_);
  pending_ = readiness == NodeReadiness::kReadyForProcess;
  return readiness;
}

void FixedSizeInputStreamHandler::FillInputSet(Timestamp /*input_timestamp*/,
                                               InputStreamShardSet* input_set) {
  absl::MutexLock lock(&erase_mutex_);
  // A fill without a ready answer before it is logged but still served.
  if (!pending_) {
    LOG(ERROR) << "FillInputSet called without GetNodeReadiness.";
  }
  EraseSurplusPackets(/*keep_one=*/true);
  DefaultInputStreamHandler::FillInputSet(MinTimestampToProcess(), input_set);
  pending_ = false;
}

REGISTER_INPUT_STREAM_HANDLER(FixedSizeInputStreamHandler);

}  // namespace orvanta
