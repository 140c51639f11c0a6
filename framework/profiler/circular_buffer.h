#ifndef FRAMEWORK_PROFILER_CIRCULAR_BUFFER_H_
#define FRAMEWORK_PROFILER_CIRCULAR_BUFFER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <thread>

namespace orvanta {

// A lock-free ring that keeps the most recent `capacity` items for readers,
// in slots that also leave room (the slack) for writers running ahead while
// a reader copies the window. Any number of threads may append and read at
// once.
//
// Position p (counted from 0) lives in slot p % slot count and belongs to
// lap p / slot count + 1. Each slot has a lap byte: the 7-bit lap of the
// write that last filled it, 0 before the first write, and kHeld while a
// reader or writer copies the slot; readers and writers of one slot exclude
// each other through that byte, so no copy is ever torn.
template <typename T>
class CircularBuffer {
 public:
  class const_iterator;

  // Null when `capacity` is 0 or the slots cannot be allocated.
  static std::unique_ptr<CircularBuffer> Create(uint64_t capacity,
                                                double slack);

  CircularBuffer(const CircularBuffer&) = delete;
  CircularBuffer& operator=(const CircularBuffer&) = delete;

  // Computed as the buffer computes it: capacity × (1 + slack), truncated.
  static uint64_t SlotCount(uint64_t capacity, double slack) {
    return static_cast<uint64_t>(static_cast<double>(capacity) * (1.0 + slack));
  }

  uint64_t capacity() const { return capacity_; }
  uint64_t slot_count() const { return slot_count_; }

  // Lock-free apart from waiting while a reader holds the slot.
  void push_back(const T& item);

  // The readable window is [begin(), end()); take end() first, so that the
  // window holds the last `capacity` appends made before end() was taken
  // (or newer items in their slots). Dereferencing copies the item and waits
  // while the write of that position has been claimed but not finished.
  const_iterator end() const {
    return const_iterator(this, appended_.load(std::memory_order_acquire));
  }
  const_iterator begin() const {
    const uint64_t appended = appended_.load(std::memory_order_acquire);
    return const_iterator(this,
                          appended >= capacity_ ? appended - capacity_ : 0);
  }

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = T;

    T operator*() const { return buffer_->Read(position_); }
    const_iterator& operator++() {
      ++position_;
      return *this;
    }
    bool operator==(const const_iterator& other) const {
      return position_ == other.position_;
    }
    uint64_t position() const { return position_; }

   private:
    friend class CircularBuffer;
    const_iterator(const CircularBuffer* buffer, uint64_t position)
        : buffer_(buffer), position_(position) {}

    const CircularBuffer* buffer_;
    uint64_t position_;
  };

 private:
  static constexpr uint8_t kHeld = 0xFF;

  CircularBuffer(uint64_t capacity, uint64_t slot_count,
                 std::unique_ptr<T[]> slots,
                 std::unique_ptr<std::atomic<uint8_t>[]> laps)
      : capacity_(capacity),
        slot_count_(slot_count),
        slots_(std::move(slots)),
        laps_(std::move(laps)) {}

  static uint8_t LapByte(uint64_t lap) {
    return static_cast<uint8_t>(lap % 128);
  }
  // True when `lap` is earlier than `other` in 7-bit circular order.
  static bool IsEarlierLap(uint8_t lap, uint8_t other) {
    return lap != other && (static_cast<uint8_t>(lap - other) & 0x40) != 0;
  }
  static void Pause() { std::this_thread::yield(); }

  // A slot held by the caller: `lap` is the lap of the position asked for,
  // `held_lap` the lap byte's value before it was held.
  struct Hold {
    uint64_t slot;
    uint8_t lap;
    uint8_t held_lap;
  };
  // Spins until the slot of `position` is free (and, with `wait_for_write`,
  // written for its lap or a later one), then holds it.
  Hold Acquire(uint64_t position, bool wait_for_write) const;
  T Read(uint64_t position) const;

  const uint64_t capacity_;
  const uint64_t slot_count_;
  const std::unique_ptr<T[]> slots_;
  // Mutable through `const` reads too: a reader holds the slot while copying.
  const std::unique_ptr<std::atomic<uint8_t>[]> laps_;
  std::atomic<uint64_t> appended_{0};
};

template <typename T>
std::unique_ptr<CircularBuffer<T>> CircularBuffer<T>::Create(uint64_t capacity,
                                                             double slack) {
  const uint64_t slot_count = SlotCount(capacity, slack);
  if (capacity == 0 || slot_count == 0) return nullptr;
  std::unique_ptr<T[]> slots(new (std::nothrow) T[slot_count]());
  std::unique_ptr<std::atomic<uint8_t>[]> laps(
      new (std::nothrow) std::atomic<uint8_t>[slot_count]());
  if (slots == nullptr || laps == nullptr) return nullptr;
  return std::unique_ptr<CircularBuffer>(new CircularBuffer(
      capacity, slot_count, std::move(slots), std::move(laps)));
}

template <typename T>
typename CircularBuffer<T>::Hold CircularBuffer<T>::Acquire(
    uint64_t position, bool wait_for_write) const {
  Hold hold;
  hold.slot = position % slot_count_;
  hold.lap = LapByte(position / slot_count_ + 1);
  std::atomic<uint8_t>& lap_byte = laps_[hold.slot];
  for (;;) {
    hold.held_lap = lap_byte.load(std::memory_order_acquire);
    // A reader also waits while the slot still holds an earlier lap: the
    // write of `position` has been claimed but not finished.
    if (hold.held_lap == kHeld ||
        (wait_for_write && IsEarlierLap(hold.held_lap, hold.lap))) {
      Pause();
      continue;
    }
    if (lap_byte.compare_exchange_weak(hold.held_lap, kHeld,
                                       std::memory_order_acquire)) {
      return hold;
    }
  }
}

template <typename T>
void CircularBuffer<T>::push_back(const T& item) {
  const Hold hold = Acquire(appended_.fetch_add(1, std::memory_order_acq_rel),
                            /*wait_for_write=*/false);
  // A writer that fell a whole lap behind leaves the newer item in place:
  // its own item is already older than anything a reader may see there.
  if (IsEarlierLap(hold.lap, hold.held_lap)) {
    laps_[hold.slot].store(hold.held_lap, std::memory_order_release);
    return;
  }
  slots_[hold.slot] = item;
  laps_[hold.slot].store(hold.lap, std::memory_order_release);
}

template <typename T>
T CircularBuffer<T>::Read(uint64_t position) const {
  const Hold hold = Acquire(position, /*wait_for_write=*/true);
  T item = slots_[hold.slot];
  laps_[hold.slot].store(hold.held_lap, std::memory_order_release);
  return item;
}

}  // namespace orvanta

#endif  // FRAMEWORK_PROFILER_CIRCULAR_BUFFER_H_
