/*
 * Runs fibers as a tree: each fiber records its parent, keeps its children in a circular doubly
 * linked ring, and moves under its mutex from CREATED or RUNNING to FINISHED and then JOINED. A
 * body runs either as a schedulable on a cooperative domain's tree scheduler or on a preemptive
 * thread pool, chosen by a flag that is read once. The current fiber lives in a per-thread slot; a
 * thread without one gets a dynamic fiber on first use, which is freed through the slot's release
 * function. A fiber counts as done only when its body has finished and all its children have been
 * joined. Cancellation spreads down the subtree, and deadlines inherited from the parent or the
 * context arm a timer that cancels.
 */
#include "thread/fiber/fiber.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "absl/base/internal/raw_logging.h"
#include "absl/flags/flag.h"
#include "absl/synchronization/mutex.h"
#include "base/commandlineflags.h"
#include "base/init_tavoro.h"
#include "base/per_thread.h"
#include "base/scheduling/domain.h"
#include "base/scheduling/downcalls.h"
#include "base/walltime.h"
#include "compat/log/log.h"
#include "thread/fiber/channel-internal.h"
#include "thread/fiber/init-domain.h"
#include "thread/fiber/internal/fiber-thread-pool.h"
#include "thread/fiber/scheduler-types.h"
#include "thread/live_thread.h"
#include "thread/thread.h"

// Read only by CooperativeScheduling, which caches it, so changes after the first fiber starts
// have no effect.
DEFINE_V1_FLAG(bool, bool, fibers_use_cooperative_scheduling, false,
               "When false, a traditional Executor is used to provide Fibers")

namespace thread {

// The per-thread key that CurrentFiberSlot passes to PerThread::Allocate and then reads its slot
// with.
std::atomic<std::int32_t> current_fiber_key{0};

namespace {

using base::scheduling::Schedulable;
using base::scheduling::Scheduler;
using thread::fiber::FiberType;

// The calling thread's current-fiber slot; holds null until a fiber is
// current.
void*& CurrentFiberSlot() {
  // Registers ReleaseDynamicallyCreatedFiber as the slot's release function, which frees the
  // thread's dynamic fiber.
  PerThread::Allocate(&current_fiber_key,
                      &internal::FiberHelpers::ReleaseDynamicallyCreatedFiber);
  return PerThread::Slot(current_fiber_key.load(std::memory_order_acquire));
}

// Domain threads take the stack that the fiber a schedulable carries asks
// for; the domain library reads it through this function.
std::size_t RequestedStackSize(const void* fiber) {
  return static_cast<const Fiber*>(fiber)->options().GetStackSize();
}
// Runs during static initialization, so domain threads created after load honour each fiber's
// stack size request.
const bool stack_size_function_set = [] {
  internal::SetFiberStackSizeFunction(&RequestedStackSize);
  return true;
}();

}  // namespace

namespace internal {

bool CooperativeScheduling() {
  // A function-local static: the flag is read on the first call, and later changes are ignored.
  static const bool cooperative =
      __atomic_load_n(&FLAGS_fibers_use_cooperative_scheduling,
                      __ATOMIC_RELAXED);
  return cooperative;
}

// With a null argument, the fiber is taken from the calling thread's slot and the slot is cleared,
// so the same fiber is not freed twice. Only dynamic fibers are freed here, because InternalJoin
// deletes self-joining fibers of every other type on its own.
void FiberHelpers::ReleaseDynamicallyCreatedFiber(void* p) {
  Fiber* fiber = static_cast<Fiber*>(p);
  if (fiber == nullptr) {
    void*& slot = CurrentFiberSlot();
    fiber = static_cast<Fiber*>(slot);
    if (fiber == nullptr || fiber->type_ != FiberType::FIBER_TYPE_DYNAMIC) {
      return;
    }
    slot = nullptr;
  }
  // A thread that ends inside a fiber body leaves that fiber to its joiner.
  if (fiber->type_ != FiberType::FIBER_TYPE_DYNAMIC) return;
  fiber->MarkFinished();
  fiber->InternalJoin();
  delete fiber;
}

}  // namespace internal

// The length sits just before the characters, as FiberName lays them out: one byte when it is
// below 128, otherwise four little-endian bytes holding its complement. For 200 the word is ~200,
// so the byte just before the text is 0xFF, which is at least 128, and ~word gives back 200.
absl::string_view FiberOptions::name() const {
  if (name_ == nullptr) return absl::string_view();
  const unsigned char short_length = static_cast<unsigned char>(name_[-1]);
  if (short_length < 128) return absl::string_view(name_, short_length);
  unsigned char bytes[4];
  std::memcpy(bytes, name_ - 4, 4);
  const std::uint32_t word = std::uint32_t{bytes[0]} |
                             std::uint32_t{bytes[1]} << 8 |
                             std::uint32_t{bytes[2]} << 16 |
                             std::uint32_t{bytes[3]} << 24;
  return absl::string_view(name_, ~word);
}

FiberName::FiberName(absl::string_view name) {
  // A long length's complement has its top bit set, so that its last byte,
  // just before the characters, reads as 128 or more.
  const std::size_t length = std::min<std::size_t>(
      name.size(), std::numeric_limits<std::int32_t>::max());
  // For example a 5-character name takes one prefix byte holding 5, while a 300-character name
  // takes four.
  prefix_ = length < 128 ? 1 : 4;
  storage_ = std::make_unique<char[]>(prefix_ + length);
  if (prefix_ == 1) {
    storage_[0] = static_cast<char>(length);
  } else {
    const std::uint32_t word = ~static_cast<std::uint32_t>(length);
    for (int i = 0; i < 4; ++i) {
      storage_[i] = static_cast<char>((word >> (8 * i)) & 0xff);
    }
  }
  std::memcpy(storage_.get() + prefix_, name.data(), length);
}

// Sets fields only; each tagged constructor then finishes setup for its kind.
Fiber::Fiber(FiberType type, bool self_joining, int context_init,
             const FiberOptions& options)
    : type_(type),
      self_joining_(self_joining),
      context_(context_init),
      options_(options) {}

// A dynamic fiber stands for a thread that is already running, so it is RUNNING at once, has no
// parent, and gets its own tree scheduler.
Fiber::Fiber(DynamicFiberType, const FiberOptions& options)
    : Fiber(FiberType::FIBER_TYPE_DYNAMIC, /*self_joining=*/true,
            base::Context::kDefault, options) {
  InitTreeScheduler(TreeOptions());
  Init();
  absl::MutexLock lock(&mu_);
  state_ = RUNNING;
}

// The root's parent is the current fiber, which Fiber::Current may create first; the root is not
// self-joining, so Bundle::JoinAll joins it and the Bundle deletes it.
Fiber::Fiber(BundleRootFiberType, const FiberOptions& options)
    : Fiber(FiberType::FIBER_TYPE_BUNDLE_ROOT, /*self_joining=*/false,
            base::Context::kFromThread, options) {
  parent_ = Current();
  Init();
  absl::MutexLock lock(&mu_);
  state_ = RUNNING;
}

// Self-joining: once the body returns, InternalJoin deletes the fiber, so nothing else may keep
// its pointer.
Fiber::Fiber(BundleFiberType, Fiber* parent,
             absl::AnyInvocable<void() &&> body, const FiberOptions& options)
    : Fiber(FiberType::FIBER_TYPE_BUNDLE, /*self_joining=*/true,
            base::Context::kFromThread, options) {
  parent_ = parent;
  body_ = std::move(body);
  Init();
  Start();
}

// timer_armed_ is copied under the lock, but the timer is stopped with the lock released, because
// a firing HandleDeadlineExpiry calls Cancel, which locks this fiber's mutex.
Fiber::~Fiber() {
  bool timer_armed;
  {
    absl::MutexLock lock(&mu_);
    timer_armed = timer_armed_;
  }
  // A deadline firing that is cancelling this fiber finishes first.
  if (timer_armed) deadline_timer_.Set(TimedCall::Stop, nullptr);
  absl::MutexLock lock(&mu_);
  if (state_ != JOINED) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s%p%s%s%s", "JOINED == state_",
                 "F ", static_cast<void*>(this), " attempting to destroy an ",
                 "unjoined Fiber.  (Did you forget to Join() ", "on a child?)");
  }
}

// A thread with no current fiber gets a dynamic one here, stored in its slot until the thread's
// slot is released.
Fiber* Fiber::Current() {
  void*& slot = CurrentFiberSlot();
  if (slot == nullptr) slot = new Fiber(DynamicFiberType(), FiberOptions());
  return static_cast<Fiber*>(slot);
}

// Slot count: max_concurrency capped by the parent's slots (8 against a parent with 4 gives 4);
// otherwise a hint of 2 or more; otherwise 1.
void Fiber::InitTreeScheduler(const TreeOptions& tree_options) {
  if (!internal::CooperativeScheduling()) return;
  if (tree_options.share_scheduler != nullptr) {
    tree_options.share_scheduler->AddReference();
    tree_scheduler_ = tree_options.share_scheduler;
    return;
  }
  Scheduler* parent = tree_options.parent_scheduler != nullptr
                          ? tree_options.parent_scheduler
                          : DefaultDomain()->root_scheduler();
  int slots = 1;
  if (tree_options.max_concurrency > 0) {
    slots = std::min(tree_options.max_concurrency, parent->num_slots());
  } else if (tree_options.concurrency_hint >= 2) {
    slots = tree_options.concurrency_hint;
  }
  Scheduler* scheduler = NewChildLIFOScheduler(parent, slots);
  scheduler->AddReference();
  // The framework frees it once the last reference goes.
  scheduler->Orphan();
  tree_scheduler_ = scheduler;
}

// Without cooperative scheduling or a domain, counters_ stays null and Count does nothing. The
// parent's mutex is taken before the child's, the same order Cancel uses when it walks down the
// tree.
void Fiber::Init() {
  if (parent_ != nullptr && tree_scheduler_ == nullptr) {
    tree_scheduler_ = parent_->tree_scheduler_;
  }
  if (internal::CooperativeScheduling()) {
    if (tree_scheduler_ == nullptr) {
      LOG(ERROR) << "A fiber's tree_scheduler_ is unexpectedly missing";
    } else if (tree_scheduler_->domain() == nullptr) {
      LOG(ERROR) << "A fiber's tree_scheduler_->domain() is unexpectedly "
                    "missing";
    } else {
      counters_ = tree_scheduler_->domain()->MutableCounters();
    }
  }
  bool started_cancelled = false;
  if (parent_ != nullptr) {
    absl::MutexLock parent_lock(&parent_->mu_);
    parent_->AddChild(this);
    // A child born under a cancelled parent is cancelled at once and never arms its own timer.
    if (parent_->cancel_event_.HasBeenNotified()) {
      cancel_event_.Notify();
      Count(kCancelledCounter, type_, 1);
      started_cancelled = true;
    }
    absl::MutexLock lock(&mu_);
    deadline_ = parent_->deadline_;
  } else {
    absl::MutexLock lock(&mu_);
    deadline_ = absl::InfiniteFuture();
  }
  Count(kCreatedCounter, type_, 1);
  Count(kAliveCounter, type_, 1);
  // Dynamic fibers take no deadline from the context.
  if (type_ == FiberType::FIBER_TYPE_DYNAMIC) return;

  const absl::Time context_deadline = context_.deadline();
  if (context_deadline == absl::InfiniteFuture()) return;
  // A deadline already in the past cancels the fiber before its body starts.
  if (context_deadline == absl::InfinitePast()) {
    Cancel();
    return;
  }
  absl::MutexLock lock(&mu_);
  // A context deadline only tightens the deadline inherited from the parent; a later one is
  // ignored.
  if (context_deadline < deadline_) {
    deadline_ = context_deadline;
    if (!started_cancelled) {
      timer_armed_ = true;
      deadline_timer_.Set(base::ToWallTime(context_deadline),
                          [this] { HandleDeadlineExpiry(); });
    }
  }
}

// The caller holds this fiber's mutex. first_child_->prev_sibling_ is the last child, so appending
// at the tail needs no walk.
void Fiber::AddChild(Fiber* child) {
  THREAD_FIBER_CHECK(state_ == RUNNING, "state_ == RUNNING",
                     "adding a child to a fiber that is not running");
  if (first_child_ == nullptr) {
    first_child_ = child;
    child->next_sibling_ = child;
    child->prev_sibling_ = child;
  } else {
    Fiber* last = first_child_->prev_sibling_;
    child->prev_sibling_ = last;
    child->next_sibling_ = first_child_;
    last->next_sibling_ = child;
    first_child_->prev_sibling_ = child;
  }
}

// The fiber flag on the schedulable makes domain threads read this fiber's stack size request
// through RequestedStackSize. Only fibers without a parent are offered for donation; every other
// one is posted.
void Fiber::Start() {
  if (internal::CooperativeScheduling()) {
    if (tree_scheduler_ == nullptr) {
      LOG(ERROR) << "A fiber's tree_scheduler_ is unexpectedly missing";
    } else {
      Schedulable* schedulable =
          tree_scheduler_->domain()->CreateExecutableSchedulable(
              tree_scheduler_, &Fiber::InvokeFiberBody, this);
      schedulable->set_managed_flag(Schedulable::kFiberFlag);
      if (parent_ == nullptr &&
          base::scheduling::DomainThreadDonator::ConsiderDonatingTo(
              schedulable)) {
        return;
      }
      base::scheduling::Downcalls::Post(schedulable);
      return;
    }
  }
  // Preemptive mode: the stack class comes from the fiber's options, else the flag's default, else
  // kDefaultRequiredStackSize.
  const int size_class = internal::InternalRequestedStackSizeToStackSizeClass(
      options_.GetStackSize(),
      absl::GetFlag(FLAGS_fibers_default_thread_stack_size));
  if (!internal::RunOnFiberThreadPool(GetPreemptiveThreadPool(), size_class,
                                      [this] { Body(); })) {
    // No thread can be made: the body runs here rather than never, so that
    // its joiner is not left waiting.
    LOG(ERROR) << "No fiber thread could be started; running the fiber on "
                  "the starting thread";
    Body();
  }
}

// Matches the plain function pointer CreateExecutableSchedulable takes, with the fiber passed as
// its argument.
void Fiber::InvokeFiberBody(void* fiber) { static_cast<Fiber*>(fiber)->Body(); }

void Fiber::Body() {
  // The previous slot value is restored after the body, so a body run inline on its starting
  // thread hands the current fiber back to the caller.
  void*& slot = CurrentFiberSlot();
  void* const previous = slot;
  slot = this;
  InternalSetCurrentFiberName(options_.name());
  const FiberType type = type_;
  Count(kRunningCounter, type, 1);
  {
    absl::MutexLock lock(&mu_);
    state_ = RUNNING;
  }
  // The context is moved out and installed only for the duration of the body.
  base::WithContext with_context(std::move(context_));
  std::move(body_)();
  // Releases whatever the body captured before the fiber is marked finished.
  body_ = nullptr;
  slot = previous;
  Count(kRunningCounter, type, -1);
  base::scheduling::InternalDetachFiber();
  InternalSetCurrentFiberName(absl::string_view());
  MarkFinished();
  // After this call the fiber may already be deleted, so nothing after it may touch members.
  if (self_joining_) InternalJoin();  // may free the fiber
}

// Only the first call from CREATED or RUNNING has any effect. The done event fires here only when
// no children remain; otherwise the last child's MarkJoined fires it.
void Fiber::MarkFinished() {
  bool join_proxy = false;
  {
    absl::MutexLock lock(&mu_);
    if (state_ != CREATED && state_ != RUNNING) return;
    Count(kFinishedCounter, type_, 1);
    Count(kAliveCounter, type_, -1);
    // Fibers without a parent hold their own scheduler reference and drop it on finishing.
    if (parent_ == nullptr && tree_scheduler_ != nullptr) {
      tree_scheduler_->DropReference();
      tree_scheduler_ = nullptr;
    }
    state_ = FINISHED;
    if (first_child_ == nullptr) {
      context_.Reset();
      done_event_.Notify();
      join_proxy = type_ == FiberType::FIBER_TYPE_BUNDLE_PROXY;
    }
  }
  if (join_proxy) InternalJoin();
}

// Waits for the done event, so children are joined before the parent counts as joined. Dynamic
// fibers are excluded from the delete because ReleaseDynamicallyCreatedFiber deletes them.
void Fiber::InternalJoin() {
  SelectUntil(nullptr, absl::InfiniteFuture(),
              CaseVector{done_event_.OnNotified()});
  MarkJoined();
  if (self_joining_ && type_ != FiberType::FIBER_TYPE_DYNAMIC) delete this;
}

// Unlinks this fiber from its parent's ring under the parent's mutex. When next_sibling_ is this
// fiber, it was the only child and the ring becomes empty.
void Fiber::MarkJoined() {
  {
    absl::MutexLock lock(&mu_);
    if (state_ == JOINED) return;
    state_ = JOINED;
  }
  Fiber* const parent = parent_;
  if (parent == nullptr) return;
  bool join_proxy = false;
  {
    absl::MutexLock lock(&parent->mu_);
    if (next_sibling_ == this) {
      parent->first_child_ = nullptr;
    } else {
      prev_sibling_->next_sibling_ = next_sibling_;
      next_sibling_->prev_sibling_ = prev_sibling_;
      if (parent->first_child_ == this) parent->first_child_ = next_sibling_;
    }
    next_sibling_ = nullptr;
    prev_sibling_ = nullptr;
    // A parent that finished while children were still alive becomes done when its last child
    // leaves.
    if (parent->first_child_ == nullptr && parent->state_ == FINISHED) {
      parent->done_event_.Notify();
      join_proxy = parent->type_ == FiberType::FIBER_TYPE_BUNDLE_PROXY;
    }
  }
  if (join_proxy) parent->InternalJoin();
}

// Only the parent fiber may join a fiber that has one, and a fiber may never join itself.
void Fiber::Join() {
  Fiber* const current_fiber = static_cast<Fiber*>(CurrentFiberSlot());
  THREAD_FIBER_CHECK(this != current_fiber, "this != current_fiber",
                     "Fiber trying to join itself!");
  if (parent_ != nullptr) {
    THREAD_FIBER_CHECK(parent_ == current_fiber, "parent_ == current_fiber",
                       "Join() called from non-parent fiber");
  }
  InternalJoin();
}

// Post-order over the subtree, holding the mutexes of the path from this
// fiber down to the visited one, so that no fiber on it can leave meanwhile.
void Fiber::Cancel() ABSL_NO_THREAD_SAFETY_ANALYSIS {
  Fiber* visited = this;
  // Locks stay held down the current path and are released one by one on the way back up.
  visited->mu_.Lock();
  for (;;) {
    // Descends only into fibers not yet cancelled; an already cancelled fiber's subtree was
    // handled when it was cancelled.
    while (!visited->cancel_event_.HasBeenNotified() &&
           visited->first_child_ != nullptr) {
      Fiber* child = visited->first_child_;
      child->mu_.Lock();
      visited = child;
    }
    bool not_cancelled_before = !visited->cancel_event_.HasBeenNotified();
    for (;;) {
      if (not_cancelled_before) {
        // kDontWait here, unlike the destructor's call, because this walk holds mutexes that a
        // firing HandleDeadlineExpiry would need through Cancel.
        if (visited->timer_armed_) {
          visited->deadline_timer_.Set(TimedCall::Stop, nullptr,
                                       TimedCall::kDontWait);
        }
        Count(kCancelledCounter, visited->type_, 1);
        visited->cancel_event_.Notify();
      }
      if (visited == this) {
        visited->mu_.Unlock();
        return;
      }
      Fiber* const parent = visited->parent_;
      Fiber* const next = visited->next_sibling_;
      // The ring wraps around, so reaching first_child_ again means every sibling has been
      // visited.
      const bool last_child = next == parent->first_child_;
      visited->mu_.Unlock();
      if (!last_child) {
        visited = next;
        visited->mu_.Lock();
        break;
      }
      // Every child of the parent is done; the parent was not cancelled, or
      // the walk would not have descended into it.
      visited = parent;
      not_cancelled_before = true;
    }
  }
}

void Fiber::HandleDeadlineExpiry() {
  Count(kDeadlineExpiredCounter, type_, 1);
  Cancel();
}

// The array list is indexed by `counter`, so its order has to match the Counter values.
void Fiber::Count(Counter counter, FiberType type, std::int64_t delta) {
  if (counters_ == nullptr) return;
  internal::PerDomainCounters& c = *counters_;
  std::atomic<std::int64_t>* arrays[] = {c.created,  c.cancelled,
                                         c.deadline_expired, c.finished,
                                         c.alive,    c.running};
  arrays[counter][type].fetch_add(delta, std::memory_order_relaxed);
}

// The root becomes the parent of every fiber added, and it copies the current fiber's options.
Bundle::Bundle()
    : root_(new Fiber(Fiber::BundleRootFiberType(),
                      Fiber::Current()->options())) {}

// The Fiber destructor fails unless the fiber was joined, so JoinAll must have run first.
Bundle::~Bundle() { delete root_; }

// The new fiber is linked into the root's children and deletes itself after its body; no pointer
// to it is kept.
void Bundle::Add(absl::AnyInvocable<void() &&> body) {
  new Fiber(Fiber::BundleFiberType(), root_, std::move(body),
            root_->options());
}

// The root has no body, so it is marked finished by hand; Join then waits until every added fiber
// has been joined. Join requires the caller to be the root's parent, the fiber current when the
// Bundle was built.
void Bundle::JoinAll() {
  root_->MarkFinished();
  root_->Join();
}

// Fiber::Current may create a dynamic fiber for a thread that has none.
Case OnCancel() { return Fiber::Current()->cancel_event_.OnNotified(); }

// Reads the slot without creating a fiber, so a thread with no fiber reports false.
bool Cancelled() {
  const Fiber* fiber = static_cast<const Fiber*>(CurrentFiberSlot());
  return fiber != nullptr && fiber->cancelled();
}

}  // namespace thread

// The thread library calls exit handlers for threads that end inside Run,
// possibly inside a fiber body: that fiber is its joiner's, not the thread's
// to free. The dynamic fiber stays for the slot's destructor.
REGISTER_MODULE_INITIALIZER(fiber_thread_exit_handler, {
  Thread::RegisterExitHandler([] {
    // With the slot cleared, the slot's release function sees no fiber, and the fiber that was
    // running is left to its joiner.
    void*& slot = thread::CurrentFiberSlot();
    const auto* fiber = static_cast<const thread::Fiber*>(slot);
    if (fiber != nullptr &&
        fiber->type() != thread::fiber::FiberType::FIBER_TYPE_DYNAMIC) {
      slot = nullptr;
    }
  });
})
