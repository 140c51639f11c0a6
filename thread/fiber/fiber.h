#ifndef THREAD_FIBER_FIBER_H_
#define THREAD_FIBER_FIBER_H_

// Fibers: units of concurrent work in a tree. Each has a parent, children, a
// cancellation signal that spreads to its descendants, a deadline inherited
// along the tree (and from its context), and a join that waits for the fiber
// and all its children. Every thread that uses the library gets a dynamic
// fiber standing for the thread itself.
//
// Bodies run on reused worker threads of the process fiber pool, or, with
// fibers_use_cooperative_scheduling, as schedulables of the default
// scheduling domain.
//
//   thread::Bundle bundle;
//   for (int i = 0; i < n; ++i) bundle.Add([i] { Work(i); });
//   bundle.JoinAll();  // every body has returned
//
// Lock order: a parent's mutex before its child's. Misuse (joining from the
// wrong fiber, destroying an unjoined fiber) is fatal.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/scheduling/scheduler.h"
#include "thread/fiber/channel.h"
#include "thread/fiber/fiber-internal.h"
#include "thread/fiber/fiber.pb.h"
#include "thread/fiber/select.h"
#include "thread/timed_call.h"
#include "util/time/clock.h"

extern bool FLAGS_fibers_use_cooperative_scheduling;

namespace thread {

class Fiber;
class FiberPeer;

// The per-thread slot (PerThread) of the current fiber; 0 until first use.
extern std::atomic<std::int32_t> current_fiber_key;

// How a fiber is made: its name and the stack its body wants.
class FiberOptions {
 public:
  FiberOptions() = default;

  // `encoded_name` points at the first character of a name laid out as
  // FiberName writes it; borrowed, it must outlive every fiber made with
  // these options.
  FiberOptions& set_name(const char* encoded_name) {
    name_ = encoded_name;
    return *this;
  }
  // 0: the default stack (fibers_default_thread_stack_size).
  FiberOptions& set_stack_size(std::size_t bytes) {
    stack_size_ = bytes;
    return *this;
  }

  // The name's length is stored in front of its characters: the byte before
  // the first one when below 128, else the complement of the 32-bit
  // little-endian word in the four bytes before it. Empty without a name.
  absl::string_view name() const;
  std::size_t GetStackSize() const { return stack_size_; }

 private:
  const char* name_ = nullptr;
  std::size_t stack_size_ = 0;
};

// Owns a fiber name in the layout FiberOptions::name() reads.
class FiberName {
 public:
  explicit FiberName(absl::string_view name);
  // The first character, for FiberOptions::set_name.
  const char* get() const { return storage_.get() + prefix_; }

 private:
  std::unique_ptr<char[]> storage_;
  std::size_t prefix_;
};

// Scheduler choices of a fiber tree in cooperative mode.
struct TreeOptions {
  // Slots of the tree's scheduler when max_concurrency is not set (2 or
  // more; else 1).
  std::int32_t concurrency_hint = 0;
  // Above 0: the slot count, capped at the parent scheduler's.
  std::int32_t max_concurrency = 0;
  // Null: the default domain's root scheduler.
  base::scheduling::Scheduler* parent_scheduler = nullptr;
  // Set: the tree runs under this scheduler instead of a new one.
  base::scheduling::Scheduler* share_scheduler = nullptr;
  base::Context context;
};

namespace internal {
struct FiberHelpers {
  // The thread-exit destructor of the current-fiber slot: destroys the given
  // dynamic fiber once its children are joined. With null, does so for the
  // calling thread's dynamic fiber and clears the slot.
  static void ReleaseDynamicallyCreatedFiber(void* fiber);
};
}  // namespace internal

class Fiber {
 public:
  struct DynamicFiberType {};
  struct BundleRootFiberType {};
  struct BundleFiberType {};

  enum State : std::uint8_t { CREATED = 0, RUNNING = 1, FINISHED = 2, JOINED = 3 };

  // The fiber standing for the calling thread; running at once.
  Fiber(DynamicFiberType, const FiberOptions& options);
  // A bundle's root, child of the current fiber; running at once.
  Fiber(BundleRootFiberType, const FiberOptions& options);
  // A fiber under `parent` (which must be running) that runs `body` in the
  // creating thread's context, started at once. It joins and frees itself
  // when its body returns.
  Fiber(BundleFiberType, Fiber* parent, absl::AnyInvocable<void() &&> body,
        const FiberOptions& options);
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;
  // Only a joined fiber may be destroyed.
  ~Fiber();

  // The calling thread's current fiber: the one whose body it runs, else
  // its dynamic fiber, made on first use.
  static Fiber* Current();

  // Waits until the fiber and all its children have finished. Only the
  // parent may join, and never the fiber itself.
  void Join();
  // Cancels the fiber and every descendant not yet cancelled, children
  // before parents. Any thread may call it.
  void Cancel();

  bool cancelled() const { return cancel_event_.HasBeenNotified(); }
  const FiberOptions& options() const { return options_; }
  thread::fiber::FiberType type() const { return type_; }
  absl::Time deadline() const {
    absl::MutexLock lock(&mu_);
    return deadline_;
  }

 private:
  friend class Bundle;
  friend class FiberPeer;
  friend struct internal::FiberHelpers;
  friend Case OnCancel();
  friend bool Cancelled();

  // Indexes of the per-domain counter arrays.
  enum Counter {
    kCreatedCounter = 0,
    kCancelledCounter = 1,
    kDeadlineExpiredCounter = 2,
    kFinishedCounter = 3,
    kAliveCounter = 4,
    kRunningCounter = 5,
  };

  // `context_init`: a base::Context init kind.
  Fiber(thread::fiber::FiberType type, bool self_joining, int context_init,
        const FiberOptions& options);

  void InitTreeScheduler(const TreeOptions& tree_options);
  void Init();
  void AddChild(Fiber* child) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Start();
  static void InvokeFiberBody(void* fiber);
  void Body();
  void MarkFinished();
  void InternalJoin();
  void MarkJoined();
  void HandleDeadlineExpiry();
  // Cooperative mode only: adds `delta` to this fiber's domain counter
  // `counter` at `type`.
  void Count(Counter counter, thread::fiber::FiberType type,
             std::int64_t delta);

  // Set in Init, read-only afterwards.
  std::shared_ptr<internal::PerDomainCounters> counters_;
  mutable absl::Mutex mu_;
  const thread::fiber::FiberType type_;
  const bool self_joining_;
  bool timer_armed_ ABSL_GUARDED_BY(mu_) = false;
  std::uint8_t state_ ABSL_GUARDED_BY(mu_) = CREATED;
  Fiber* parent_ = nullptr;
  Fiber* first_child_ ABSL_GUARDED_BY(mu_) = nullptr;
  // Guarded by the parent's mutex.
  Fiber* next_sibling_ = nullptr;
  Fiber* prev_sibling_ = nullptr;
  PermanentEvent cancel_event_;
  PermanentEvent done_event_;
  absl::AnyInvocable<void() &&> body_;
  base::scheduling::Scheduler* tree_scheduler_ = nullptr;
  base::Context context_;
  FiberOptions options_;
  absl::Time deadline_ ABSL_GUARDED_BY(mu_);
  // Last, so that it is destroyed first: a firing in progress finishes while
  // everything it touches still exists.
  TimedCall deadline_timer_;
};

// Fibers started and joined together. The thread that made the bundle must
// call JoinAll before destroying it.
class Bundle {
 public:
  Bundle();
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;
  ~Bundle();

  // Starts `body` as a fiber of the bundle, with the root's options.
  void Add(absl::AnyInvocable<void() &&> body);
  // Returns once every fiber of the bundle has finished.
  void JoinAll();

  Fiber* root() const { return root_; }

 private:
  Fiber* const root_;
};

// A case that completes once the current fiber is cancelled.
Case OnCancel();
// Whether the current fiber is cancelled; false, making no fiber, on a thread
// that has none.
bool Cancelled();

namespace internal {
// The value of fibers_use_cooperative_scheduling, read once.
bool CooperativeScheduling();
}  // namespace internal

template <typename T>
template <typename ClockType>
bool Writer<T>::WriteUnlessCancelledOrExpired(T&& value, ClockType* clock) {
  const absl::Time deadline = base::CurrentContext()->deadline();
  if (Cancelled()) return false;
  return SelectUntil(
             clock, deadline,
             CaseVector{OnCancel(),
                        state_->WriteCase(
                            &value, &internal::ChannelState<T>::ObjectOps::
                                        MoveTransfer)}) == 1;
}

}  // namespace thread

#endif  // THREAD_FIBER_FIBER_H_
