/*
 * Keeps output packets in timestamp order while barriers are outstanding. A packet at or below the
 * lowest barrier is delivered at once; a higher one is queued in the range of the greatest barrier
 * below it, and removing the lowest barrier delivers that range's queue. held_packet_count_ totals
 * all queues against max_queue_size_, and the three timestamps enforce ordering between calls.
 * Every method decides under mutex_ and runs callbacks only after releasing it.
 */
#include "effect/internal/output_packet_callback_adapter.h"

#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/check.h"
#include "util/task/status_macros.h"

namespace ombrix::effect::internal {
namespace {

using ::orvanta::Packet;
using ::orvanta::Timestamp;

// Unset means nothing has happened yet; each ordering check below is skipped while its timestamp
// is unset.
bool IsSet(const Timestamp& t) { return t != Timestamp::Unset(); }

class OutputPacketCallbackAdapterImpl : public OutputPacketCallbackAdapter {
 public:
  OutputPacketCallbackAdapterImpl(int32_t max_queue_size,
                                  PacketCallback output_callback,
                                  PacketCallback overflow_callback)
      : max_queue_size_(max_queue_size),
        output_callback_(std::move(output_callback)),
        overflow_callback_(std::move(overflow_callback)) {
    CHECK(max_queue_size_ >= 0) << "max_queue_size_ >= 0";
    // Empty callbacks become no-ops so the calls made after the lock need no test.
    if (!output_callback_) output_callback_ = [](const Packet&) {};
    if (!overflow_callback_) overflow_callback_ = [](const Packet&) {};
  }

  absl::Status EnqueueOutputPacket(const Packet& packet) override {
    const Timestamp packet_timestamp = packet.Timestamp();
    std::optional<Packet> overflow;
    bool deliver = false;
    {
      absl::MutexLock lock(&mutex_);
      // A packet equal to the lowest bound still goes out at once: with bound 1000, packet 1000 is
      // delivered and 1001 is held.
      if (barrier_bounded_packet_queues_.empty() ||
          packet_timestamp.Value() <=
              barrier_bounded_packet_queues_.begin()->first) {
        if (IsSet(last_output_packet_timestamp_)) {
          // Strict, so a repeated timestamp is refused as well as a lower one.
          RET_CHECK(last_output_packet_timestamp_ < packet_timestamp)
              << "Cannot enqueue a packet that has a lower timestamp than has "
              << "already been output";
        }
        last_output_packet_timestamp_ = packet_timestamp;
        RaiseMaxInput(packet_timestamp);
        deliver = true;
      } else {
        // The range of the greatest bound below the timestamp.
        auto range = std::prev(barrier_bounded_packet_queues_.lower_bound(
            packet_timestamp.Value()));
        // std::prev above is valid because the packet lies above the lowest bound, so lower_bound
        // never returns the first entry; with bounds 1000 and 2000, packet 1500 goes into the 1000
        // queue.
        std::deque<Packet>& queue = range->second;
        if (!queue.empty()) {
          RET_CHECK(packet_timestamp > queue.back().Timestamp())
              << "Packets must have increasing timestamps within a barrier "
              << "range. Current range begins with barrier: " << range->first;
        }
        bool hold = true;
        // With no room at all, every packet that would be held overflows at once and is never
        // queued.
        if (max_queue_size_ == 0) {
          overflow = packet;
          hold = false;
        } else if (held_packet_count_ >= max_queue_size_) {
          // The front of the first nonempty queue is the oldest held packet overall, since ranges
          // and queues both ascend. It is evicted only when older than the newcomer; otherwise the
          // newcomer overflows, e.g. with limit 2 holding 1006 and 1007, packet 1001 overflows.
          for (auto& [bound, held] : barrier_bounded_packet_queues_) {
            if (held.empty()) continue;
            if (held.front().Timestamp() < packet_timestamp) {
              overflow = std::move(held.front());
              held.pop_front();
              --held_packet_count_;
            } else {
              overflow = packet;
              hold = false;
            }
            break;
          }
        }
        if (hold) {
          queue.push_back(packet);
          ++held_packet_count_;
        }
        // Raised even when the packet overflowed, so a later barrier must still be at or above it.
        RaiseMaxInput(packet_timestamp);
      }
    }
    // Outside the lock; a packet is either delivered, held or overflowed, and holding it may push
    // an older packet to overflow.
    if (deliver) output_callback_(packet);
    if (overflow.has_value()) overflow_callback_(*overflow);
    return absl::OkStatus();
  }

  absl::Status AddBarrierTimestampBound(const Timestamp& bound) override {
    absl::MutexLock lock(&mutex_);
    if (IsSet(max_input_packet_timestamp_)) {
      RET_CHECK(bound >= max_input_packet_timestamp_)
          << "Barrier is not greater than max timestamp already enqueued";
    }
    if (IsSet(last_added_barrier_bound_)) {
      RET_CHECK(bound > last_added_barrier_bound_)
          << "Barrier must be greater than all previous added barriers";
    }
    // A barrier equal to the highest packet is allowed; operator[] creates the empty queue for the
    // new range.
    barrier_bounded_packet_queues_[bound.Value()];
    last_added_barrier_bound_ = bound;
    return absl::OkStatus();
  }

  absl::Status RemoveBarrierTimestampBound(const Timestamp& bound) override {
    std::deque<Packet> released;
    {
      absl::MutexLock lock(&mutex_);
      RET_CHECK(!barrier_bounded_packet_queues_.empty())
          << "There are no barriers to remove";
      auto it = barrier_bounded_packet_queues_.begin();
      // Only the lowest bound may go, so queues are released in bound order.
      RET_CHECK(it->first == bound.Microseconds())
          << "Barriers must be removed in the order they are added";
      released = std::move(it->second);
      // last_added_barrier_bound_ is kept, so a later barrier must still exceed every one added
      // since the last reset.
      barrier_bounded_packet_queues_.erase(it);
      if (!released.empty()) {
        // Released packets count as output, so later direct deliveries must be above the last of
        // them; an empty range leaves the previous value.
        last_output_packet_timestamp_ = released.back().Timestamp();
        held_packet_count_ -= static_cast<int32_t>(released.size());
      }
    }
    for (const Packet& packet : released) output_callback_(packet);
    return absl::OkStatus();
  }

  void FlushAndReset() override {
    std::vector<Packet> released;
    {
      absl::MutexLock lock(&mutex_);
      // Map order is ascending bound, so packets come out range by range, each range in arrival
      // order.
      for (auto& [bound, queue] : barrier_bounded_packet_queues_) {
        for (Packet& packet : queue) released.push_back(std::move(packet));
      }
      barrier_bounded_packet_queues_.clear();
      // Clearing every timestamp lets a packet or barrier of any value follow, e.g. packet 1 after
      // 2003 was delivered.
      max_input_packet_timestamp_ = Timestamp::Unset();
      last_output_packet_timestamp_ = Timestamp::Unset();
      last_added_barrier_bound_ = Timestamp::Unset();
      held_packet_count_ = 0;
    }
    for (const Packet& packet : released) output_callback_(packet);
  }

 private:
  // Keeps the highest packet timestamp ever enqueued, whatever then happened to the packet.
  void RaiseMaxInput(const Timestamp& t) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    if (!IsSet(max_input_packet_timestamp_) ||
        t > max_input_packet_timestamp_) {
      max_input_packet_timestamp_ = t;
    }
  }

  const int32_t max_queue_size_;
  PacketCallback output_callback_;
  PacketCallback overflow_callback_;
  absl::Mutex mutex_;
  Timestamp max_input_packet_timestamp_ ABSL_GUARDED_BY(mutex_);
  Timestamp last_output_packet_timestamp_ ABSL_GUARDED_BY(mutex_);
  Timestamp last_added_barrier_bound_ ABSL_GUARDED_BY(mutex_);
  // Keyed by the barrier's bound in µs; each queue holds the packets of the
  // range just above its bound.
  std::map<int64_t, std::deque<Packet>> barrier_bounded_packet_queues_
      ABSL_GUARDED_BY(mutex_);
  int32_t held_packet_count_ ABSL_GUARDED_BY(mutex_) = 0;
};

}  // namespace

std::unique_ptr<OutputPacketCallbackAdapter> OutputPacketCallbackAdapter::Make(
    int32_t max_queue_size, const PacketCallback& output_callback,
    const PacketCallback& overflow_callback) {
  return std::make_unique<OutputPacketCallbackAdapterImpl>(
      max_queue_size, output_callback, overflow_callback);
}

}  // namespace ombrix::effect::internal
