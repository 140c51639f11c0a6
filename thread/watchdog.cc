/*
 * Keeps a registry of watched threads. Each WatchDog adds itself to the shared dogs_ vector under
 * dogs_lock_, and its thread stamps last_alive_ns_ from a cached clock on each Alive(). CheckAlive
 * scans the registry and marks each overdue dog with the checking thread's id. It runs their
 * callbacks with the lock released, then finds the dogs again by index and generation to restart
 * their clocks. A dog without a callback ends the process through Expire. The destructor waits
 * while another thread runs its dog's callback.
 */
#include "thread/watchdog.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "absl/base/internal/sysinfo.h"
#include "absl/time/clock.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "thread/live_thread.h"
#include "base/proc_maps.h"

namespace {

constexpr absl::Duration kSlack = absl::Seconds(4);

// Refreshed at every check, so Alive() costs no system call; it may lag the
// real time by up to a check period, which the slack covers.
std::atomic<int64_t> approximate_now_ns{0};

int64_t ApproximateNowNs() {
  int64_t now = approximate_now_ns.load(std::memory_order_relaxed);
  // Zero means nothing has stored a time yet; the first reader seeds the cache from the real
  // clock.
  if (now == 0) {
    now = absl::GetCurrentTimeNanos();
    approximate_now_ns.store(now, std::memory_order_relaxed);
  }
  return now;
}

void RefreshApproximateClock() {
  approximate_now_ns.store(absl::GetCurrentTimeNanos(),
                           std::memory_order_relaxed);
}

int CurrentTid() { return static_cast<int>(absl::base_internal::GetTID()); }

}  // namespace

absl::Mutex WatchDog::dogs_lock_(absl::kConstInit);
std::vector<WatchDog*>* WatchDog::dogs_ = nullptr;
int WatchDog::generation_count_ = 0;

WatchDog::WatchDog(absl::string_view name, absl::Duration timeout)
    : os_tid_(CurrentTid()),
      handle_(pthread_self()),
      name_(name),
      timeout_ns_(absl::ToInt64Nanoseconds(timeout)) {
  CHECK(timeout >= absl::Seconds(1));
  const int64_t now = absl::GetCurrentTimeNanos();
  last_alive_ns_.store(now, std::memory_order_relaxed);
  // Refreshes the cache so the dog's first Alive() stamps a current time, not one left by a
  // long-past check.
  approximate_now_ns.store(now, std::memory_order_relaxed);
  absl::MutexLock lock(&dogs_lock_);
  // Allocated by the first dog and never freed.
  if (dogs_ == nullptr) dogs_ = new std::vector<WatchDog*>();
  dogs_index_ = dogs_->size();
  dogs_->push_back(this);
  // The generation tells this dog apart from a later dog built at the same address; CheckAlive
  // compares it after running callbacks.
  generation_ = generation_count_++;
}

WatchDog::~WatchDog() {
  const int me = CurrentTid();
  absl::MutexLock lock(&dogs_lock_);
  // A callback may destroy its own dog: it runs on the handling thread.
  struct Waiting {
    const WatchDog* dog;
    int me;
    bool Done() const ABSL_NO_THREAD_SAFETY_ANALYSIS {
      // A dog whose callback is running on this very thread is deleting itself, so it must not
      // wait for that callback.
      return dog->handling_thread_ == 0 || dog->handling_thread_ == me;
    }
  } waiting{this, me};
  dogs_lock_.Await(absl::Condition(&waiting, &Waiting::Done));
  CHECK((*dogs_)[dogs_index_] == this) << "Watchdog " << this << " not found";
  // Swap-with-last removal: deleting A from [A, B, C] moves C to index 0 and updates its
  // dogs_index_, leaving [C, B]. Order is not kept, which is why CheckAlive searches when a saved
  // index no longer matches.
  WatchDog* last = dogs_->back();
  (*dogs_)[dogs_index_] = last;
  last->dogs_index_ = dogs_index_;
  dogs_->pop_back();
}

void WatchDog::Alive() {
  // Relaxed stores are enough because CheckAlive only needs a recent value, and a late one is
  // covered by the slack.
  last_alive_ns_.store(ApproximateNowNs(), std::memory_order_relaxed);
  // The first Alive() binds the dog to the thread calling it, which may differ from the
  // constructing thread; later calls skip the id lookup.
  if (!attached_.load(std::memory_order_relaxed)) {
    os_tid_.store(CurrentTid(), std::memory_order_relaxed);
    handle_.store(pthread_self(), std::memory_order_relaxed);
    attached_.store(true, std::memory_order_relaxed);
  }
  paused_.store(false, std::memory_order_relaxed);
}

void WatchDog::SetCallback(Callback1<WatchDog*>* callback) {
  CHECK(callback == nullptr || callback->IsRepeatable())
      << "callback should be NULL or repeatable";
  // Built before taking the lock; the old callback is destroyed when shared goes out of scope
  // after the lock is released. A callback replaced while running stays alive through CheckAlive's
  // copy.
  std::shared_ptr<Callback1<WatchDog*>> shared(callback);
  absl::MutexLock lock(&dogs_lock_);
  callback_.swap(shared);
}

void WatchDog::CheckAlive() {
  std::vector<DogCall> calls;
  {
    absl::MutexLock lock(&dogs_lock_);
    if (dogs_ == nullptr) return;
    // The cached clock, as refreshed by the previous check. With a 1 s timeout and Alive() at time
    // t, the dog is first reported once a check's cached clock is past t + 5 s.
    const int64_t now = ApproximateNowNs();
    const int me = CurrentTid();
    for (size_t i = 0; i < dogs_->size(); ++i) {
      WatchDog* dog = (*dogs_)[i];
      if (dog->paused_.load(std::memory_order_relaxed)) continue;
      const int64_t deadline = dog->last_alive_ns_.load(std::memory_order_relaxed) +
                               dog->timeout_ns_ + absl::ToInt64Nanoseconds(kSlack);
      // A nonzero handling_thread_ means a callback for this dog is still running, so the dog is
      // not reported twice.
      if (deadline >= now || dog->handling_thread_ != 0) continue;
      // Without a callback the process ends here, with the lock held.
      if (dog->callback_ == nullptr) dog->Expire();
      dog->handling_thread_ = me;
      // The shared_ptr copy keeps the callback alive even if SetCallback replaces it during the
      // run.
      calls.push_back({dog, i, dog->generation_, dog->callback_});
    }
    // Refreshed after the scan, so the next check compares against this moment.
    RefreshApproximateClock();
  }
  if (calls.empty()) return;
  // Just refreshed, so the handled dogs restart from when their callbacks began.
  const int64_t restart = ApproximateNowNs();
  // Run without the lock, so a callback may delete its dog or call SetCallback.
  for (DogCall& call : calls) call.callback->Run(call.dog);
  absl::MutexLock lock(&dogs_lock_);
  for (const DogCall& call : calls) {
    // The dog may be gone, or another dog may now live at its address.
    auto it = call.index < dogs_->size() && (*dogs_)[call.index] == call.dog
                  ? dogs_->begin() + static_cast<ptrdiff_t>(call.index)
                  : std::find(dogs_->begin(), dogs_->end(), call.dog);
    // A dog deleted by its callback is not found. A different generation means a new dog reused
    // the address and must not be reset.
    if (it == dogs_->end() || (*it)->generation_ != call.generation) continue;
    (*it)->last_alive_ns_.store(restart, std::memory_order_relaxed);
    (*it)->handling_thread_ = 0;
  }
}

void WatchDog::Expire() {
  const int64_t now = absl::GetCurrentTimeNanos();
  const int64_t last = last_alive_ns_.load(std::memory_order_relaxed);
  // Whole seconds of the last Alive(), converted to the local clock time shown in the message.
  const time_t last_seconds = static_cast<time_t>(last / 1000000000);
  struct tm local {};
  localtime_r(&last_seconds, &local);
  char message[456];
  const int tid = os_tid_.load(std::memory_order_relaxed);
  const int n = snprintf(
      message, sizeof(message),
      "Watchdog: %s (pthread id: %lx, tid: %u) expired; ", name_.c_str(),
      static_cast<unsigned long>(handle_.load(std::memory_order_relaxed)),
      static_cast<unsigned>(tid));
  // The second part is appended only if the first fit, since snprintf returns the length it
  // wanted, which may exceed the buffer.
  if (n > 0 && static_cast<size_t>(n) < sizeof(message)) {
    // cached_time_diff is how far the cached clock lags the real one, in milliseconds.
    snprintf(message + n, sizeof(message) - static_cast<size_t>(n),
             "Thread id %d last called Alive() %ds ago (%02d:%02d:%02d); "
             "timeout is %ds; cached_time_diff=%dms\n",
             tid, static_cast<int>((now - last) / 1000000000), local.tm_hour,
             local.tm_min, local.tm_sec,
             static_cast<int>(timeout_ns_ / 1000000000),
             static_cast<int>((now - ApproximateNowNs()) / 1000000));
  }
  LOG(ERROR) << message;
  PrintStackTrace();
  // LOG(FATAL) logs again and ends the process; abort() backs the noreturn declaration.
  LOG(FATAL) << message;
  abort();  // not reached
}

void WatchDog::PrintStackTrace() {
  PrintStackTraceTo(base::DebugWriteToStderr, nullptr);
}

void WatchDog::PrintStackTraceTo(base::DebugWriter* writer, void* arg) {
  const int tid = os_tid_.load(std::memory_order_relaxed);
  std::string kernel_stack;
  // Read before the user stacks are collected; a failure is reported only at the end.
  const bool kernel_stack_read =
      ReadProcFileToString("/proc/%d/stack", tid, 1024, &kernel_stack) >= 0;
  LOG(ERROR) << "Stack trace of thread " << tid << ":";
  struct Search {
    int tid;
    bool seen;
    base::DebugWriter* writer;
    void* arg;
  } search{tid, false, writer, arg};
  Thread_ProcessStackTracesArg trace_arg;
  trace_arg.timeout_ms = 10000;
  trace_arg.filter_arg = &search;
  // Captureless lambdas become plain function pointers; their state travels through filter_arg and
  // printer_arg as the Search struct.
  trace_arg.filter = +[](void* s, const LiveThread* thread) {
    auto* search = static_cast<Search*>(s);
    // Only the watched thread's stack is collected; seen records whether that thread was found at
    // all.
    if (thread->os_tid() != search->tid) return false;
    search->seen = true;
    return true;
  };
  trace_arg.printer_arg = &search;
  trace_arg.printer = +[](void* s, const LiveThread*, const StackTrace* trace) {
    if (trace == nullptr || trace->depth == 0) return;
    auto* search = static_cast<Search*>(s);
    // Caps output at 32 frames; the first PC is passed apart from the rest, so depth - 1 callers
    // follow it.
    const int depth = std::min(trace->depth, 32);
    base::DumpPCAndStackTrace(trace->pcs[0], trace->pcs + 1, depth - 1,
                              search->writer, search->arg);
  };
  const int failures = Thread_ProcessStackTraces(trace_arg);
  if (search.seen) {
    LOG(ERROR) << "Stack dump of thread " << tid << " done.";
  } else {
    LOG(ERROR) << "Thread " << tid << " not found.";
  }
  if (failures != 0) writer("Unable to extract user stack.\n", arg);
  if (!kernel_stack_read) {
    writer("Kernel stack unavailable.\n", arg);
  } else {
    writer("Kernel stack is:\n", arg);
    writer(kernel_stack.c_str(), arg);
  }
}
