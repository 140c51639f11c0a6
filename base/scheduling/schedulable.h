#ifndef BASE_SCHEDULING_SCHEDULABLE_H_
#define BASE_SCHEDULING_SCHEDULABLE_H_

#include <atomic>
#include <cstdint>

namespace base {
namespace scheduling {

class Domain;
class Scheduler;
struct Schedulable;

// One execution slot that a scheduler holds in its parent, or, for a root
// scheduler, directly in its domain: a handle of a managing schedulable.
class Slot {
 public:
  constexpr Slot() = default;
  constexpr explicit Slot(Schedulable* schedulable) : schedulable_(schedulable) {}
  static constexpr Slot NullSlot() { return Slot(); }

  Schedulable* get() const { return schedulable_; }
  Schedulable* operator->() const { return schedulable_; }
  friend bool operator==(Slot a, Slot b) {
    return a.schedulable_ == b.schedulable_;
  }
  friend bool operator!=(Slot a, Slot b) { return !(a == b); }

 private:
  Schedulable* schedulable_ = nullptr;
};

// Runnable counts. A count below 0 means not runnable; each post adds one,
// and the move from negative to 0 or more makes the schedulable runnable. A
// schedulable blocked in the kernel (inside a potentially blocking region)
// loses kSynchronizeBlockCount and gets kSynchronizeWakeupCount back when it
// wakes: one post more than it had, so that it is runnable again whatever it
// was posted meanwhile.
inline constexpr std::int32_t kSynchronizeBlockCount = 2147483646;
inline constexpr std::int32_t kSynchronizeWakeupCount = 2147483647;
inline constexpr std::int32_t kSynchronizeBlockMinCount = -1073741824;

// A unit the scheduling framework runs: an executable schedulable (a thread
// of work with an entry function) or a managing slot. Its own cache line, so
// that counts changed by different threads do not share one.
struct alignas(64) Schedulable {
  enum Type : std::uint32_t {
    kUnspecified = 0,
    kManagingSlot = 1,
    kExecutable = 2,
  };

  // The argument word holds a fiber.
  static constexpr std::uint32_t kFiberFlag = 1u << 24;

  Schedulable(Type type, Scheduler* scheduler)
      : type(type), scheduler(scheduler) {}
  Schedulable(const Schedulable&) = delete;
  Schedulable& operator=(const Schedulable&) = delete;

  // True when `flag` was clear and this call set it.
  bool set_managed_flag(std::uint32_t flag) {
    return (flags.fetch_or(flag, std::memory_order_acq_rel) & flag) == 0;
  }
  void clear_managed_flag(std::uint32_t flag) {
    flags.fetch_and(~flag, std::memory_order_acq_rel);
  }
  bool has_managed_flag(std::uint32_t flag) const {
    return (flags.load(std::memory_order_acquire) & flag) != 0;
  }

  // The domain of the scheduler that manages it or, for a top-level slot,
  // of the scheduler that owns it.
  Domain* domain() const;

  const Type type;
  std::atomic<std::int32_t> runnable_count{-1};
  // Manages it: wakes it, queues it, hands it slots. Null for the slots of a
  // root scheduler.
  Scheduler* const scheduler;
  // The slot it runs in, set each time it is given one.
  Slot managing_slot;
  // Entry function of an executable schedulable; a domain may reuse the word
  // once the schedulable is bound to one of its threads.
  std::uintptr_t entry = 0;
  // Owned by the scheduler that queues it.
  Schedulable* run_queue_link = nullptr;
  std::atomic<std::uint32_t> flags{0};
  void* argument = nullptr;
  // Managing slots: the scheduler whose slot this is.
  Scheduler* slot_owner = nullptr;
};

static_assert(sizeof(Schedulable) == 64, "one cache line per schedulable");

}  // namespace scheduling
}  // namespace base

#endif  // BASE_SCHEDULING_SCHEDULABLE_H_
