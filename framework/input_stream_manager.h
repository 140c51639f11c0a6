#ifndef FRAMEWORK_INPUT_STREAM_MANAGER_H_
#define FRAMEWORK_INPUT_STREAM_MANAGER_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "framework/deps/leaf_mutex.h"
#include "framework/packet.h"
#include "framework/packet_type.h"
#include "framework/timestamp.h"

namespace orvanta {

// The receiving end of one input stream: a queue of packets in strictly
// increasing timestamp order with the bound below which nothing more may
// arrive. Upstream threads add packets and bounds while the owning node's
// scheduling thread pops them; every queue operation takes `stream_mutex_`.
// The header is set and read without the lock: upstream nodes write it while
// they open, before any reader looks at it.
class InputStreamManager {
 public:
  // Called outside the stream lock when the queue reaches or leaves its
  // limit. The bool is the callback owner's record of the fullness it last
  // acted on; the stream only keeps it and resets it per run.
  using QueueSizeCallback = std::function<void(InputStreamManager*, bool*)>;

  InputStreamManager() = default;
  InputStreamManager(const InputStreamManager&) = delete;
  InputStreamManager& operator=(const InputStreamManager&) = delete;

  // `packet_type` is borrowed and must outlive the stream.
  absl::Status Initialize(const std::string& name,
                          const PacketType* packet_type, bool back_edge);

  // Empties the stream and reopens it; keeps the queue limit and callbacks.
  void PrepareForRun() ABSL_LOCKS_EXCLUDED(stream_mutex_);

  const std::string& Name() const { return name_; }
  bool BackEdge() const { return back_edge_; }

  // Before a run only.
  void SetQueueSizeCallbacks(QueueSizeCallback becomes_full_callback,
                             QueueSizeCallback becomes_not_full_callback);

  // The oldest queued packet, or an empty packet.
  Packet QueueHead() const ABSL_LOCKS_EXCLUDED(stream_mutex_);
  // The head packet's timestamp, Unset when the queue is empty. Takes no copy
  // of the packet, so a consumer can still be its payload's sole owner.
  Timestamp QueueHeadTimestamp() const ABSL_LOCKS_EXCLUDED(stream_mutex_);

  // Headers carry no timestamp.
  absl::Status SetHeader(const Packet& header);
  const Packet& Header() const { return header_; }

  // Appends `container` in order. `notify` is set when the queue turned from
  // empty to non-empty. Packets before an offending one stay queued, and the
  // caller is still told about them (notify, full callback) together with
  // the error. Packets sent to a closed stream are dropped silently.
  absl::Status AddPackets(const std::vector<Packet>& container, bool* notify)
      ABSL_LOCKS_EXCLUDED(stream_mutex_);
  // As AddPackets, moving the packets out of `container`.
  absl::Status MovePackets(std::vector<Packet>* container, bool* notify)
      ABSL_LOCKS_EXCLUDED(stream_mutex_);

  // Raises the bound; `notify` is set when it moved on an empty queue.
  // Lowering it is an error; a closed stream ignores it.
  absl::Status SetNextTimestampBound(Timestamp bound, bool* notify)
      ABSL_LOCKS_EXCLUDED(stream_mutex_);

  // The bound becomes Done(); queued packets stay until the next run.
  void Close() ABSL_LOCKS_EXCLUDED(stream_mutex_);

  int QueueSize() const ABSL_LOCKS_EXCLUDED(stream_mutex_);
  bool IsFull() const ABSL_LOCKS_EXCLUDED(stream_mutex_);

  // The front packet's timestamp, or the bound when the queue is empty.
  Timestamp MinTimestampOrBound(bool* is_empty) const
      ABSL_LOCKS_EXCLUDED(stream_mutex_);

  // Removes every packet at or before `timestamp` and returns the one at
  // exactly `timestamp`, or else an empty packet stamped with the latest
  // settled timestamp. `num_packets_dropped` counts the removed packets
  // other than the returned one. Timestamps must not decrease between calls.
  Packet PopPacketAtTimestamp(Timestamp timestamp, int* num_packets_dropped,
                              bool* stream_is_done)
      ABSL_LOCKS_EXCLUDED(stream_mutex_);

  // -1 means unlimited.
  void SetMaxQueueSize(int max_queue_size) ABSL_LOCKS_EXCLUDED(stream_mutex_);

  // The oldest of the `n` newest packets; Unset() when the queue is empty.
  Timestamp GetMinTimestampAmongNLatest(int n) const
      ABSL_LOCKS_EXCLUDED(stream_mutex_);

  // Drops queued packets before `timestamp`; the bound stays.
  void ErasePacketsEarlierThan(Timestamp timestamp)
      ABSL_LOCKS_EXCLUDED(stream_mutex_);

 private:
  template <typename Container>
  absl::Status AddOrMovePacketsInternal(Container container, bool* notify)
      ABSL_LOCKS_EXCLUDED(stream_mutex_);

  mutable LeafMutex stream_mutex_;
  std::deque<Packet> queue_ ABSL_GUARDED_BY(stream_mutex_);
  int64_t num_packets_added_ ABSL_GUARDED_BY(stream_mutex_) = 0;
  Timestamp next_timestamp_bound_ ABSL_GUARDED_BY(stream_mutex_) =
      Timestamp::Unset();
  Timestamp last_select_timestamp_ ABSL_GUARDED_BY(stream_mutex_) =
      Timestamp::Unset();
  bool closed_ ABSL_GUARDED_BY(stream_mutex_) = false;
  std::string name_;
  const PacketType* packet_type_ = nullptr;
  bool back_edge_ = false;
  Packet header_;
  int max_queue_size_ ABSL_GUARDED_BY(stream_mutex_) = -1;
  QueueSizeCallback becomes_full_callback_;
  QueueSizeCallback becomes_not_full_callback_;
  bool last_reported_stream_full_ = false;
};

}  // namespace orvanta

#endif  // FRAMEWORK_INPUT_STREAM_MANAGER_H_
