/*
 * Implements the sending end of one output stream. Initialize fills the spec and calls
 * PrepareForRun, which clears the header, unlocks intro data and reopens the stream at
 * PreStream(). For each invocation, ResetShard seeds a shard from the published bound,
 * ComputeOutputTimestampBound derives the bound the shard's outputs imply, and
 * PropagateUpdatesToMirrors hands packets and that bound downstream. Close and PropagateHeader use
 * the same mirrors. stream_mutex_ guards only the published bound and the closed flag, and it is
 * never held during mirror calls.
 */
#include "framework/output_stream_manager.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "util/task/status_builder.h"

namespace orvanta {

absl::Status OutputStreamManager::Initialize(const std::string& name,
                                             const PacketType* packet_type) {
  output_stream_spec_.name = name;
  output_stream_spec_.packet_type = packet_type;
  output_stream_spec_.offset_enabled = false;
  // The stream is reopened with no error callback until the graph's PrepareForRun supplies one.
  PrepareForRun(nullptr);
  return absl::OkStatus();
}

void OutputStreamManager::PrepareForRun(
    std::function<void(absl::Status)> error_callback) {
  output_stream_spec_.error_callback = std::move(error_callback);
  output_stream_spec_.locked_intro_data = false;
  output_stream_spec_.header = Packet();
  LeafMutexLock lock(&stream_mutex_);
  // The bound and closed flag are reset under one lock, so ResetShard never sees one reset without
  // the other.
  next_timestamp_bound_ = Timestamp::PreStream();
  closed_ = false;
}

void OutputStreamManager::AddMirror(InputStreamHandler* input_stream_handler,
                                    CollectionItemId id) {
  CHECK(input_stream_handler);
  mirrors_.push_back({input_stream_handler, id});
}

void OutputStreamManager::SetMaxQueueSize(int max_queue_size) {
  for (const Mirror& mirror : mirrors_) {
    mirror.input_stream_handler->SetMaxQueueSize(mirror.id, max_queue_size);
  }
}

Timestamp OutputStreamManager::NextTimestampBound() const {
  LeafMutexLock lock(&stream_mutex_);
  return next_timestamp_bound_;
}

bool OutputStreamManager::IsClosed() const {
  return closed_.load(std::memory_order_acquire);
}

void OutputStreamManager::PropagateHeader() {
  // After LockIntroData the header is fixed; a late call reports FailedPrecondition instead of
  // resending it.
  if (output_stream_spec_.locked_intro_data) {
    output_stream_spec_.TriggerErrorCallback(
        util::FailedPreconditionErrorBuilder(ABSL_LOC)
        << "PropagateHeader must be called in CalculatorNode::OpenNode(). "
           "Stream: \""
        << Name() << "\".");
    return;
  }
  for (const Mirror& mirror : mirrors_) {
    mirror.input_stream_handler->SetHeader(mirror.id,
                                           output_stream_spec_.header);
  }
}

Timestamp OutputStreamManager::ComputeOutputTimestampBound(
    const OutputStreamShard& output_stream_shard,
    Timestamp input_timestamp) const {
  Timestamp candidate = Timestamp::Unset();
  // For Unstarted(), the node's open, no offset bound is computed; only explicit bounds and
  // packets count.
  if (input_timestamp != Timestamp::Unstarted()) {
    // Timestamps not allowed in a stream, such as Done(), are reported and yield Unset(), so
    // nothing is published.
    if (!input_timestamp.IsAllowedInStream()) {
      output_stream_spec_.TriggerErrorCallback(
          util::FailedPreconditionErrorBuilder(ABSL_LOC)
          << "Invalid input timestamp to compute the output timestamp bound. "
             "Stream: \""
          << Name() << "\", Timestamp: " << input_timestamp.DebugString()
          << ".");
      return Timestamp::Unset();
    }
    if (output_stream_spec_.offset_enabled) {
      const TimestampDiff offset = output_stream_spec_.offset;
      Timestamp offset_bound;
      if (input_timestamp == Timestamp::PreStream()) {
        // Only the header-like PreStream packet: anything may follow.
        offset_bound = Timestamp::Min();
      } else if (input_timestamp == Timestamp::PostStream()) {
        offset_bound = Timestamp::OneOverPostStream();
      } else if (input_timestamp == Timestamp::Max()) {
        // At Max() there is no next timestamp. A negative offset steps back first: Max() with
        // offset -5, then the next allowed timestamp, gives Max()-4. Otherwise everything up to
        // PostStream() is settled.
        offset_bound = offset < TimestampDiff(0)
                           ? (input_timestamp + offset).NextAllowedInStream()
                           : Timestamp::PostStream();
      } else {
        // Example: input 10 with offset 0 gives 11; with offset -5 it gives 6.
        offset_bound = input_timestamp.NextAllowedInStream() + offset;
      }
      // An offset bound that is not above the shard's current bound is dropped, leaving candidate
      // at Unset().
      if (offset_bound > output_stream_shard.NextTimestampBound()) {
        candidate = offset_bound;
      }
    }
  }
  // The result is the largest of three values: the offset candidate, an explicit bound set in the
  // shard, and one past the last packet. It is Unset() when all three are absent. Example: offset
  // 0 at input 10 with a packet at 15 gives 16.
  Timestamp bound = std::max(
      candidate, output_stream_shard.updated_next_timestamp_bound_);
  if (!output_stream_shard.output_queue_.empty()) {
    bound = std::max(bound, output_stream_shard.LastAddedPacketTimestamp()
                                .NextAllowedInStream());
  }
  return bound;
}

void OutputStreamManager::PropagateUpdatesToMirrors(
    Timestamp next_timestamp_bound, OutputStreamShard* output_stream_shard) {
  CHECK(output_stream_shard);
  // Unset() means there is no new bound: the stored bound is left alone and only packets go out.
  if (next_timestamp_bound != Timestamp::Unset()) {
    LeafMutexLock lock(&stream_mutex_);
    next_timestamp_bound_ = next_timestamp_bound;
    VLOG(3) << "Next timestamp bound for output " << Name() << " is "
            << next_timestamp_bound_;
  }
  // Example for the check below: a last packet at 10 with bound 11 sends no separate bound, but
  // bound 20 is sent.
  std::vector<Packet>* packets = &output_stream_shard->output_queue_;
  // A packet already implies its own bound.
  const bool add_bound =
      next_timestamp_bound != Timestamp::Unset() &&
      (packets->empty() ||
       packets->back().Timestamp().NextAllowedInStream() !=
           next_timestamp_bound);
  VLOG(3) << "Output stream: " << Name() << " queue size: " << packets->size();
  VLOG(3) << "Output stream: " << Name()
          << " next timestamp: " << next_timestamp_bound;
  const int num_mirrors = static_cast<int>(mirrors_.size());
  for (int i = 0; i < num_mirrors; ++i) {
    const Mirror& mirror = mirrors_[i];
    if (!packets->empty()) {
      // Every mirror but the last receives a copy, and the last takes the packets by move, saving
      // one copy of the batch.
      if (i == num_mirrors - 1) {
        mirror.input_stream_handler->MovePackets(mirror.id, packets);
      } else {
        mirror.input_stream_handler->AddPackets(mirror.id, *packets);
      }
    }
    if (add_bound) {
      mirror.input_stream_handler->SetNextTimestampBound(mirror.id,
                                                         next_timestamp_bound);
    }
  }
  // Clears whatever MovePackets left behind, and the queue itself when there are no mirrors.
  packets->clear();
}

void OutputStreamManager::ResetShard(OutputStreamShard* output_stream_shard) {
  LeafMutexLock lock(&stream_mutex_);
  // A closed stream gives a closed shard, so writes in later invocations are reported as errors.
  output_stream_shard->Reset(next_timestamp_bound_, closed_);
}

void OutputStreamManager::Close() {
  {
    LeafMutexLock lock(&stream_mutex_);
    // A second Close returns here without notifying the mirrors again.
    if (closed_) return;
    closed_ = true;
    next_timestamp_bound_ = Timestamp::Done();
  }
  // Mirrors are notified only after the lock is released.
  for (const Mirror& mirror : mirrors_) {
    mirror.input_stream_handler->SetNextTimestampBound(mirror.id,
                                                       Timestamp::Done());
  }
}

}  // namespace orvanta
