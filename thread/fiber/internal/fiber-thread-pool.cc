/*
 * Runs fiber work on pooled noncooperative worker threads and releases workers that stay idle too
 * long. RunOnFiberThreadPool takes the newest idle worker of a stack-size class, or creates,
 * counts and starts a new one, then hands the work over the worker's channel. The worker's Run
 * loop runs the work, returns itself to the idle list and may start the reaper. Every list and
 * count change runs as a section of the pool's CombinerLock; num_idle_ is also readable without
 * it. The reaper repeats release passes, sleeping between them, and ends after its second pass
 * that finds no excess.
 */
#include "thread/fiber/internal/fiber-thread-pool.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/commandlineflags.h"
#include "compat/log/log.h"
#include "thread/fiber/channel-internal.h"
#include "thread/fiber/select.h"

DEFINE_V1_FLAG(int32, std::int32_t, switchto_domain_min_idle_threads, 50,
               "smallest number of idle threads we'll have waiting. We won't "
               "let any thread die of old age if we have this few available.")
DEFINE_V1_FLAG(int64, std::int64_t, switchto_domain_idle_thread_timeout_ms,
               60000,
               "Time an idle thread should be left cached waiting for newly "
               "spawned work.")
DEFINE_V1_FLAG(int64, std::int64_t,
               switchto_domain_idle_thread_death_interval_ms, 100,
               "Time our babysitter thread sleeps between killing aged-out "
               "threads as a rate limiter.")
DEFINE_V1_FLAG(int64, std::int64_t, fiber_thread_reaper_cooldown_ms, 5000,
               "If our thread reaper notices that it has not reclaimed any "
               "threads in a while, it will wait this long before destroying "
               "itself. We wait longer on mobile as a shorter cooldown period "
               "will result in more frequent wakeups. Additionally, mobile "
               "apps spawn fewer fibers in general, meaning lower frequency of "
               "thread state changes, meaning we need to wait longer to "
               "observe a steady-state.")

namespace thread {
namespace {

// Workers and the reaper read the flags while other threads may set them.
template <typename T>
T LoadFlag(const T& flag) {
  // Relaxed: only the value itself is needed, and no other memory is ordered by this read.
  return __atomic_load_n(&flag, __ATOMIC_RELAXED);
}

// A plain function, so it fits the NowFunction pointer type that tests can replace.
absl::Time RealNow() { return absl::Now(); }

struct PoolList {
  absl::Mutex mu;
  std::vector<CommonFiberThreadPool*> pools ABSL_GUARDED_BY(mu);
};

// Never destroyed, so pools constructed or destroyed during static teardown still find the list
// and its mutex.
PoolList& Pools() {
  static PoolList* const list = new PoolList;
  return *list;
}

}  // namespace

CommonFiberThread::CommonFiberThread(const thread::Options& options,
                                     absl::string_view name_prefix)
    : Thread(options, name_prefix),
      stack_size_class_(
          internal::StackSizeToStackSizeClass(options.stack_size())) {}

CommonFiberNoncooperativeThread::CommonFiberNoncooperativeThread(
    const thread::Options& options, absl::string_view name_prefix,
    CommonFiberThreadPool* pool)
    : CommonFiberThread(options, name_prefix), pool_(pool) {}

CommonFiberNoncooperativeThread::~CommonFiberNoncooperativeThread() {
  exit_.writer()->Close();
  work_.writer()->Close();
  // The worker is on the active list whenever it gets here: the reaper moves a released worker
  // back to active before Exit, a failed TryAddIdleThread leaves it active, and a worker whose
  // Start failed was counted active beforehand.
  pool_->RemoveActiveThread(this);
}

void CommonFiberNoncooperativeThread::PostWork(std::function<void()> work) {
  work_.writer()->Write(work);
}

void CommonFiberNoncooperativeThread::Exit() { exit_.writer()->Write(true); }

void CommonFiberNoncooperativeThread::Run() {
  for (;;) {
    std::function<void()> work;
    bool exit = false;
    bool ok = false;
    // Case 0 reads work and case 1 reads the exit request; both share `ok`.
    const int picked =
        SelectUntil(nullptr, absl::InfiniteFuture(),
                    CaseVector{work_.reader()->OnRead(&work, &ok),
                               exit_.reader()->OnRead(&exit, &ok)});
    THREAD_FIBER_CHECK(ok, "ok", "thread::Select() failed to read message.");
    // Exit was chosen, so the worker deletes itself, which takes it off the active list.
    if (picked == 1) {
      delete this;
      return;
    }
    work();
    // Destroys the finished work's captured state now rather than when the next work replaces it.
    work = nullptr;
    // Fails only once the pool is shutting down; the worker then ends while still counted active.
    if (!pool_->TryAddIdleThread(this)) {
      delete this;
      return;
    }
    // Each return to idle may be the one that brings idle workers up to the minimum that the
    // reaper needs.
    pool_->MaybeSpawnPeriodicReleaseThread();
  }
}

// The lists are intrusive: links live in the threads, so a thread can be on only one list at a
// time. A null head means the list is empty, so the new thread is also the tail.
void CommonFiberThreadPool::WorkerList::PushFront(CommonFiberThread* thread) {
  thread->prev_ = nullptr;
  thread->next_ = head;
  if (head != nullptr) {
    head->prev_ = thread;
  } else {
    tail = thread;
  }
  head = thread;
}

void CommonFiberThreadPool::WorkerList::PushBack(CommonFiberThread* thread) {
  thread->next_ = nullptr;
  thread->prev_ = tail;
  if (tail != nullptr) {
    tail->next_ = thread;
  } else {
    head = thread;
  }
  tail = thread;
}

void CommonFiberThreadPool::WorkerList::Remove(CommonFiberThread* thread) {
  (thread->prev_ != nullptr ? thread->prev_->next_ : head) = thread->next_;
  (thread->next_ != nullptr ? thread->next_->prev_ : tail) = thread->prev_;
  thread->prev_ = nullptr;
  thread->next_ = nullptr;
}

CommonFiberThreadPool::CommonFiberThreadPool(absl::string_view name)
    : name_(name), now_(&RealNow) {
  PoolList& list = thread::Pools();
  absl::MutexLock lock(&list.mu);
  list.pools.push_back(this);
}

CommonFiberThreadPool::~CommonFiberThreadPool() {
  PoolList& list = thread::Pools();
  absl::MutexLock lock(&list.mu);
  list.pools.erase(std::find(list.pools.begin(), list.pools.end(), this));
}

// Returns a copy taken under the lock, so callers iterate without holding it.
std::vector<CommonFiberThreadPool*> CommonFiberThreadPool::Pools() {
  PoolList& list = thread::Pools();
  absl::MutexLock lock(&list.mu);
  return list.pools;
}

CommonFiberNoncooperativeThread* CommonFiberThreadPool::TryGetIdleThread(
    int size_class) {
  CommonFiberThread* found = nullptr;
  auto section = [&]() -> long {
    // The idle head is the most recently idled worker, since going idle pushes to the front.
    found = thread_lists_[size_class].idle.head;
    if (found != nullptr) UpdateThreadActiveLocked(found, /*active=*/true);
    return 0;
  };
  lock_.ExecuteLocked(section);
  // Only noncooperative workers are ever made idle here.
  return static_cast<CommonFiberNoncooperativeThread*>(found);
}

// Called before Start, so a worker deleted after a failed Start balances this in
// RemoveActiveThread.
void CommonFiberThreadPool::AddNewActiveThread(CommonFiberThread* thread) {
  auto section = [&]() -> long {
    thread_list& list = thread_lists_[thread->stack_size_class()];
    ++list.num_active;
    ++num_active_;
    list.active.PushFront(thread);
    return 0;
  };
  lock_.ExecuteLocked(section);
}

bool CommonFiberThreadPool::TryAddIdleThread(CommonFiberThread* thread) {
  // Read before the section so that the locked work stays short.
  const absl::Duration timeout =
      absl::Milliseconds(LoadFlag(FLAGS_switchto_domain_idle_thread_timeout_ms));
  auto section = [&]() -> long {
    // A return of 0 makes TryAddIdleThread return false, and the worker then deletes itself.
    if (shutting_down_) return 0;
    UpdateThreadActiveLocked(thread, /*active=*/false);
    thread->idle_deadline_ = Now() + timeout;
    return 1;
  };
  return lock_.ExecuteLocked(section) != 0;
}

void CommonFiberThreadPool::RemoveActiveThread(CommonFiberThread* thread) {
  auto section = [&]() -> long {
    thread_list* thread_list_ = &thread_lists_[thread->stack_size_class()];
    --thread_list_->num_active;
    --num_active_;
    THREAD_FIBER_CHECK(thread_list_->num_active >= 0,
                       "thread_list_->num_active >= 0",
                       "corrupt thread_list_");
    thread_list_->active.Remove(thread);
    return 0;
  };
  lock_.ExecuteLocked(section);
}

void CommonFiberThreadPool::UpdateThreadActiveLocked(CommonFiberThread* thread,
                                                     bool active) {
  // Both branches keep the per-class counts, the totals and the lists in step. The idle list takes
  // pushes at the front, so its tail is the least recently idled worker.
  thread_list* const list = &thread_lists_[thread->stack_size_class()];
  if (active) {
    --list->num_idle;
    // Writers run only inside lock sections, so load-then-store loses no update. The release store
    // pairs with the acquire read in num_idle().
    num_idle_.store(num_idle_.load(std::memory_order_relaxed) - 1,
                    std::memory_order_release);
    THREAD_FIBER_CHECK(list->num_idle >= 0, "thread_list->num_idle >= 0",
                       "corrupt thread_list");
    list->idle.Remove(thread);
    ++list->num_active;
    ++num_active_;
    list->active.PushBack(thread);
  } else {
    --list->num_active;
    --num_active_;
    THREAD_FIBER_CHECK(list->num_active >= 0, "thread_list->num_active >= 0",
                       "corrupt thread_list");
    list->active.Remove(thread);
    ++list->num_idle;
    num_idle_.store(num_idle_.load(std::memory_order_relaxed) + 1,
                    std::memory_order_release);
    list->idle.PushFront(thread);
  }
}

void CommonFiberThreadPool::MaybeSpawnPeriodicReleaseThread() {
  // Relaxed early exit. With the default minimum of 50 and only 49 workers idle, a pass could
  // release nothing, so no reaper starts.
  if (num_idle_.load(std::memory_order_relaxed) <
      LoadFlag(FLAGS_switchto_domain_min_idle_threads)) {
    return;
  }
  // Only the caller that flips the flag from false starts a reaper.
  if (periodic_release_thread_running_.exchange(true,
                                                std::memory_order_acq_rel)) {
    return;
  }
  reaper_spawns_.fetch_add(1, std::memory_order_acq_rel);
  const absl::Status started =
      StartDetachedThread(absl::StrCat(name_, "-fiber_thread_reaper"),
                          [this] { ReaperLoop(); });
  if (!started.ok()) {
    // Idle workers stay until a later attempt succeeds.
    LOG(ERROR) << "Cannot start the fiber thread reaper: " << started;
    // Clears the flag so that a later call can try again.
    periodic_release_thread_running_.store(false, std::memory_order_release);
  }
}

absl::Duration CommonFiberThreadPool::PeriodicReleaseIdleThreads() {
  const std::int32_t min_idle =
      LoadFlag(FLAGS_switchto_domain_min_idle_threads);
  const absl::Duration death_interval = absl::Milliseconds(
      LoadFlag(FLAGS_switchto_domain_idle_thread_death_interval_ms));
  bool excess = false;
  absl::Duration delay = absl::Seconds(1);
  // Told to exit after the section: Exit waits for the worker, which must
  // not hold up the pool's lock, and could be the thread running the section.
  std::vector<CommonFiberThread*> released;
  auto section = [&]() -> long {
    const absl::Time now = Now();
    for (thread_list& list : thread_lists_) {
      // Keeps 99.9% of the class's idle workers, truncated, but never fewer than min_idle. With 60
      // idle and a minimum of 50, 60 × 0.999 = 59.94 gives a keep of 59, so one worker may go.
      // With 2000 idle, the keep is 1998, so two may go.
      const std::int32_t keep =
          std::max(static_cast<std::int32_t>(
                       static_cast<float>(list.num_idle) * 0.999f),
                   min_idle);
      while (list.num_idle > keep) {
        excess = true;
        CommonFiberThread* oldest = list.idle.tail;
        // The oldest worker has not aged out, so none in this class has. The class still counts as
        // excess, so the reaper keeps polling at the one-second delay.
        if (now < oldest->idle_deadline_) break;
        UpdateThreadActiveLocked(oldest, /*active=*/true);
        released.push_back(oldest);
        // Once something has been released, the next pass comes sooner, spaced by the death
        // interval as a rate limit.
        delay = death_interval;
      }
    }
    return 0;
  };
  lock_.ExecuteLocked(section);
  for (CommonFiberThread* thread : released) thread->Exit();
  // No class holds more than it keeps. The infinite result tells ReaperLoop to switch to the
  // cooldown.
  if (!excess) {
    idle_passes_.fetch_add(1, std::memory_order_acq_rel);
    return absl::InfiniteDuration();
  }
  return delay;
}

void CommonFiberThreadPool::ReaperLoop() {
  THREAD_FIBER_CHECK(
      periodic_release_thread_running_.load(std::memory_order_acquire),
      "periodic_release_thread_running_.load(std::memory_order_acquire)",
      "wrong running_ flag value on start");
  int idle_passes = 0;
  // reaper_mu_ guards stop_. It is released during each pass so that a stop request is not held up
  // by the pass.
  absl::MutexLock lock(&reaper_mu_);
  while (!stop_) {
    reaper_mu_.Unlock();
    absl::Duration delay = PeriodicReleaseIdleThreads();
    reaper_mu_.Lock();
    if (delay == absl::InfiniteDuration()) {
      delay = absl::Milliseconds(LoadFlag(FLAGS_fiber_thread_reaper_cooldown_ms));
      // idle_passes never resets, so any two quiet passes in this run end the reaper, whether or
      // not they are consecutive.
      if (++idle_passes == 2) break;
    }
    if (stop_) break;
    // Returns early when StopPeriodicReleaseThreadForTesting signals.
    reaper_cv_.WaitWithTimeout(&reaper_mu_, delay);
  }
  THREAD_FIBER_CHECK(periodic_release_thread_running_.exchange(
                         false, std::memory_order_acq_rel),
                     "periodic_release_thread_running_.exchange( false, "
                     "std::memory_order_acq_rel)",
                     "wrong running_ flag value on stop");
  // Wakes the stopper, which waits until the running flag is false.
  if (stop_) reaper_cv_.SignalAll();
}

void CommonFiberThreadPool::StopPeriodicReleaseThreadForTesting() {
  absl::MutexLock lock(&reaper_mu_);
  // If no reaper is running, the flag is already false and the wait below returns at once.
  stop_ = true;
  reaper_cv_.SignalAll();
  while (periodic_release_thread_running_.load(std::memory_order_acquire)) {
    reaper_cv_.Wait(&reaper_mu_);
  }
  // Reset so that a reaper started later does not stop immediately.
  stop_ = false;
}

CommonFiberThreadPool::Counts CommonFiberThreadPool::ClassCountsForTesting(
    int size_class) {
  Counts counts;
  auto section = [&]() -> long {
    counts = {thread_lists_[size_class].num_active,
              thread_lists_[size_class].num_idle};
    return 0;
  };
  lock_.ExecuteLocked(section);
  return counts;
}

CommonFiberThreadPool::Counts CommonFiberThreadPool::TotalCountsForTesting() {
  Counts counts;
  auto section = [&]() -> long {
    counts = {num_active_, num_idle_.load(std::memory_order_relaxed)};
    return 0;
  };
  lock_.ExecuteLocked(section);
  return counts;
}

CommonFiberThreadPool* GetPreemptiveThreadPool() {
  // A function-local static is initialized once, even when first calls race.
  static CommonFiberThreadPool* const pool =
      new CommonFiberThreadPool("default-preemptive-thread-pool");
  return pool;
}

namespace internal {

bool RunOnFiberThreadPool(CommonFiberThreadPool* pool, int size_class,
                          std::function<void()> work) {
  // Reuses a warm worker of the class when one is idle.
  if (CommonFiberNoncooperativeThread* idle = pool->TryGetIdleThread(size_class)) {
    idle->PostWork(std::move(work));
    return true;
  }
  thread::Options options;
  options.set_stack_size(StackSizeClassToStackSize(size_class));
  // Not joinable: the worker deletes itself when its Run loop ends.
  options.set_joinable(false);
  auto* worker =
      new CommonFiberNoncooperativeThread(options, "noncooperative-fiber", pool);
  pool->AddNewActiveThread(worker);
  if (!worker->Start().ok()) {
    delete worker;  // Start has logged why
    return false;
  }
  // Blocks on the capacity-0 channel until the new worker's Run loop receives the work.
  worker->PostWork(std::move(work));
  return true;
}

}  // namespace internal
}  // namespace thread
