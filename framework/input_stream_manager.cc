/*
 * Holds the queue of one input stream of a node, together with the lowest timestamp the stream may
 * still accept, and checks each arriving packet's type and timestamp order under a per-stream
 * mutex. Upstream threads add packets and raise the bound; the node's scheduling reads the head or
 * bound through MinTimestampOrBound and pops through PopPacketAtTimestamp, which raises the bound
 * past the selected timestamp. The full and not-full callbacks are called outside the lock, and
 * only when the queue crosses max_queue_size_, with -1 meaning no limit. Close pins the bound at
 * Done, after which additions and bounds are ignored without error.
 */
#include "framework/input_stream_manager.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "framework/tool/status_util.h"
#include "util/task/status_builder.h"

namespace orvanta {
namespace {

std::string Quoted(const std::string& name) {
  return absl::StrCat("\"", name, "\"");
}

}  // namespace

absl::Status InputStreamManager::Initialize(const std::string& name,
                                            const PacketType* packet_type,
                                            bool back_edge) {
  name_ = name;
  packet_type_ = packet_type;
  back_edge_ = back_edge;
  // Initialize also resets the per-run state. max_queue_size_ and the callbacks are not reset
  // here, so they carry over between runs.
  PrepareForRun();
  return absl::OkStatus();
}

void InputStreamManager::PrepareForRun() {
  LeafMutexLock lock(&stream_mutex_);
  queue_.clear();
  num_packets_added_ = 0;
  last_reported_stream_full_ = false;
  next_timestamp_bound_ = Timestamp::PreStream();
  last_select_timestamp_ = Timestamp::Unstarted();
  closed_ = false;
  header_ = Packet();
}

void InputStreamManager::SetQueueSizeCallbacks(
    QueueSizeCallback becomes_full_callback,
    QueueSizeCallback becomes_not_full_callback) {
  becomes_full_callback_ = std::move(becomes_full_callback);
  becomes_not_full_callback_ = std::move(becomes_not_full_callback);
}

Packet InputStreamManager::QueueHead() const {
  LeafMutexLock lock(&stream_mutex_);
  // Returns a copy of the head made under the lock, or an empty packet when the queue is empty.
  return queue_.empty() ? Packet() : queue_.front();
}

Timestamp InputStreamManager::QueueHeadTimestamp() const {
  LeafMutexLock lock(&stream_mutex_);
  return queue_.empty() ? Timestamp::Unset() : queue_.front().Timestamp();
}

absl::Status InputStreamManager::SetHeader(const Packet& header) {
  // Only an untimestamped packet may serve as a header.
  if (header.Timestamp() != Timestamp::Unset()) {
    return util::InvalidArgumentErrorBuilder(ABSL_LOC)
           << "Headers must not have a timestamp.  Stream: " << Quoted(name_)
           << ".";
  }
  header_ = header;
  return absl::OkStatus();
}

absl::Status InputStreamManager::AddPackets(
    const std::vector<Packet>& container, bool* notify) {
  return AddOrMovePacketsInternal<const std::vector<Packet>&>(container,
                                                              notify);
}

absl::Status InputStreamManager::MovePackets(std::vector<Packet>* container,
                                             bool* notify) {
  return AddOrMovePacketsInternal<std::vector<Packet>&>(*container, notify);
}

template <typename Container>
absl::Status InputStreamManager::AddOrMovePacketsInternal(Container container,
                                                          bool* notify) {
  *notify = false;
  absl::Status status;
  bool was_empty = false;
  bool was_below_limit = false;
  bool is_full = false;
  int queue_size = 0;
  int num_added = 0;
  {
    LeafMutexLock lock(&stream_mutex_);
    // A closed stream takes nothing, yet reports success with notify left false.
    if (closed_) return absl::OkStatus();
    was_empty = queue_.empty();
    was_below_limit =
        max_queue_size_ == -1 || static_cast<int>(queue_.size()) < max_queue_size_;
    // Checks each packet in turn: type, an allowed timestamp, PostStream only as the sole packet
    // ever added, then no earlier than the bound. The first failure stops the loop, and packets
    // before it stay queued.
    for (auto& packet : container) {
      status = packet_type_ != nullptr ? packet_type_->Validate(packet)
                                       : absl::OkStatus();
      if (!status.ok()) {
        status = tool::AddStatusPrefix(
            absl::StrCat("Packet type mismatch on a calculator receiving from "
                         "stream ",
                         Quoted(name_), ": "),
            status);
        break;
      }
      const Timestamp timestamp = packet.Timestamp();
      if (!timestamp.IsAllowedInStream()) {
        status = util::InvalidArgumentErrorBuilder(ABSL_LOC)
                 << "In stream " << Quoted(name_)
                 << ", timestamp not specified or set to illegal value: "
                 << timestamp.DebugString();
        break;
      }
      if (timestamp == Timestamp::PostStream() && num_packets_added_ > 0) {
        status = util::InvalidArgumentErrorBuilder(ABSL_LOC)
                 << "In stream " << Quoted(name_)
                 << ", a packet at Timestamp::PostStream() must be the only "
                    "Packet in an InputStream.";
        break;
      }
      // Example: two packets at 5 in a row. The first raises the bound to the next allowed
      // timestamp after 5, so the second is rejected here.
      if (timestamp < next_timestamp_bound_) {
        status =
            util::InvalidArgumentErrorBuilder(ABSL_LOC)
            << "Packet timestamp mismatch on a calculator receiving from "
               "stream "
            << Quoted(name_) << ". Current minimum expected timestamp is "
            << next_timestamp_bound_.DebugString() << " but received "
            << timestamp.DebugString()
            << ". Are you using a custom InputStreamHandler? Note that some "
               "InputStreamHandlers allow timestamps that are not strictly "
               "monotonically increasing. See for example the "
               "ImmediateInputStreamHandler class comment.";
        break;
      }
      next_timestamp_bound_ = timestamp.NextAllowedInStream();
      ++num_packets_added_;
      VLOG(3) << "Input stream:" << name_
              << " has added packet at time: " << timestamp;
      // The const instantiation (AddPackets) copies each packet; the MovePackets instantiation
      // moves it.
      if constexpr (std::is_const_v<std::remove_reference_t<Container>>) {
        queue_.push_back(packet);
      } else {
        queue_.push_back(std::move(packet));
      }
      ++num_added;
    }
    queue_size = static_cast<int>(queue_.size());
    is_full = max_queue_size_ != -1 && queue_size >= max_queue_size_;
    if (queue_size > 1) {
      VLOG(3) << "Queue size greater than 1: stream name: " << name_
              << " queue_size: " << queue_size;
    }
  }
  // What was accepted before a failure is queued; the caller must hear
  // about it like about any other addition or the node could stall.
  if (num_added > 0 && was_below_limit && is_full) {
    VLOG(3) << "Queue became full: " << name_;
    if (becomes_full_callback_) {
      becomes_full_callback_(this, &last_reported_stream_full_);
    }
  }
  *notify = was_empty && num_added > 0;
  VLOG(3) << "Input stream:" << name_
          << " becomes non-empty status:" << *notify << " Size: " << queue_size;
  return status;
}

absl::Status InputStreamManager::SetNextTimestampBound(Timestamp bound,
                                                       bool* notify) {
  *notify = false;
  LeafMutexLock lock(&stream_mutex_);
  if (closed_) return absl::OkStatus();
  // The bound may never go down; an equal bound is accepted and changes nothing.
  if (bound < next_timestamp_bound_) {
    return util::UnknownErrorBuilder(ABSL_LOC)
           << "SetNextTimestampBound must be called with a timestamp greater "
              "than or equal to the current bound. In stream "
           << Quoted(name_) << ". Current minimum expected timestamp is "
           << next_timestamp_bound_.DebugString() << " but received "
           << bound.DebugString();
  }
  if (bound > next_timestamp_bound_) {
    next_timestamp_bound_ = bound;
    VLOG(3) << "Next timestamp bound for input " << name_ << " is " << bound;
    // A raised bound matters to scheduling only when no queued packet is there to decide
    // readiness.
    if (queue_.empty()) *notify = true;
  }
  return absl::OkStatus();
}

void InputStreamManager::Close() {
  LeafMutexLock lock(&stream_mutex_);
  if (closed_) return;
  // Queued packets stay in the queue, and with the bound at Done the stream reports done once they
  // are popped.
  next_timestamp_bound_ = Timestamp::Done();
  last_select_timestamp_ = Timestamp::Done();
  closed_ = true;
}

int InputStreamManager::QueueSize() const {
  LeafMutexLock lock(&stream_mutex_);
  return static_cast<int>(queue_.size());
}

bool InputStreamManager::IsFull() const {
  LeafMutexLock lock(&stream_mutex_);
  return max_queue_size_ != -1 &&
         static_cast<int>(queue_.size()) >= max_queue_size_;
}

Timestamp InputStreamManager::MinTimestampOrBound(bool* is_empty) const {
  LeafMutexLock lock(&stream_mutex_);
  if (is_empty != nullptr) *is_empty = queue_.empty();
  // Gives the head packet's timestamp, or the bound when the queue is empty; is_empty tells the
  // caller which of the two it got.
  return queue_.empty() ? next_timestamp_bound_ : queue_.front().Timestamp();
}

Packet InputStreamManager::PopPacketAtTimestamp(Timestamp timestamp,
                                                int* num_packets_dropped,
                                                bool* stream_is_done) {
  *num_packets_dropped = -1;
  *stream_is_done = false;
  Packet packet;
  bool was_full = false;
  bool is_full = false;
  {
    LeafMutexLock lock(&stream_mutex_);
    // Selections must come in non-decreasing timestamp order.
    CHECK_LE(last_select_timestamp_, timestamp);
    last_select_timestamp_ = timestamp;
    // Raises the bound past the selected timestamp, so no packet at or before it can be added
    // later.
    if (timestamp >= next_timestamp_bound_) {
      next_timestamp_bound_ = timestamp.NextAllowedInStream();
    }
    VLOG(3) << "Input stream " << name_
            << " selecting at timestamp:" << timestamp
            << " next timestamp bound: " << next_timestamp_bound_;
    was_full = max_queue_size_ != -1 &&
               static_cast<int>(queue_.size()) >= max_queue_size_;
    // Pops every packet at or before the timestamp and keeps the last one. Example: a queue of 3,
    // 5, 8 popped at 5 returns the packet at 5 with a count of 1.
    while (!queue_.empty() && queue_.front().Timestamp() <= timestamp) {
      packet = std::move(queue_.front());
      queue_.pop_front();
      ++(*num_packets_dropped);
    }
    // Example: a queue holding only 8, popped at 6, pops nothing and returns an empty packet just
    // before 8, with a count of 0.
    if (packet.Timestamp() != timestamp) {
      // No packet at exactly this timestamp: hand over the settled bound.
      const Timestamp settled = queue_.empty() ? next_timestamp_bound_
                                               : queue_.front().Timestamp();
      packet = Packet().At(settled.PreviousAllowedInStream());
      ++(*num_packets_dropped);
    }
    *stream_is_done =
        next_timestamp_bound_ == Timestamp::Done() && queue_.empty();
    is_full = max_queue_size_ != -1 &&
              static_cast<int>(queue_.size()) >= max_queue_size_;
  }
  if (was_full && !is_full) {
    VLOG(3) << "Queue became non-full: " << name_;
    if (becomes_not_full_callback_) {
      becomes_not_full_callback_(this, &last_reported_stream_full_);
    }
  }
  return packet;
}

void InputStreamManager::SetMaxQueueSize(int max_queue_size) {
  int old_limit;
  int size;
  {
    LeafMutexLock lock(&stream_mutex_);
    old_limit = max_queue_size_;
    size = static_cast<int>(queue_.size());
    max_queue_size_ = max_queue_size;
  }
  // Fullness is compared at the current size under the old limit and the new one, so changing only
  // the limit can fire either callback.
  const bool was_full = old_limit != -1 && size >= old_limit;
  const bool is_full = max_queue_size != -1 && size >= max_queue_size;
  if (!was_full && is_full) {
    VLOG(3) << "Queue became full: " << name_;
    if (becomes_full_callback_) {
      becomes_full_callback_(this, &last_reported_stream_full_);
    }
  } else if (was_full && !is_full) {
    VLOG(3) << "Queue became non-full: " << name_;
    if (becomes_not_full_callback_) {
      becomes_not_full_callback_(this, &last_reported_stream_full_);
    }
  }
}

Timestamp InputStreamManager::GetMinTimestampAmongNLatest(int n) const {
  LeafMutexLock lock(&stream_mutex_);
  // No packet is among the 0 newest.
  if (queue_.empty() || n < 1) return Timestamp::Unset();
  const int size = static_cast<int>(queue_.size());
  // A larger n than the queue holds gives the front. Example: size 5 and n 2 read index 3.
  return queue_[size - std::min(size, n)].Timestamp();
}

void InputStreamManager::ErasePacketsEarlierThan(Timestamp timestamp) {
  bool was_full;
  bool is_full;
  int size;
  {
    LeafMutexLock lock(&stream_mutex_);
    was_full = max_queue_size_ != -1 &&
               static_cast<int>(queue_.size()) >= max_queue_size_;
    // Only packets strictly earlier are removed. The bound is left as it is, so no earlier packet
    // can be added again.
    while (!queue_.empty() && queue_.front().Timestamp() < timestamp) {
      queue_.pop_front();
    }
    size = static_cast<int>(queue_.size());
    is_full = max_queue_size_ != -1 && size >= max_queue_size_;
  }
  VLOG(3) << "Input stream removed packets:" << name_ << " Size:" << size;
  if (was_full && !is_full) {
    VLOG(3) << "Queue became non-full: " << name_;
    if (becomes_not_full_callback_) {
      becomes_not_full_callback_(this, &last_reported_stream_full_);
    }
  }
}

}  // namespace orvanta
