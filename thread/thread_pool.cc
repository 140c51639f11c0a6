/*
 * Runs submitted work on a fixed set of ThreadPoolWorker threads, created at construction and
 * started by StartWorkers(). Every submission becomes a Closure in one shared
 * ProducerConsumerQueue, where a null entry stops one worker. Delayed submissions wait in an
 * AddAfterHelper whose add function is ForcePut, so they join the same queue when due. Setters
 * change options and workers only before the start. The destructor releases delayed work early,
 * queues one null per started worker behind the real work, joins them, and then frees whatever is
 * left with DropQueued.
 */
#include "thread/thread_pool.h"

#include <climits>
#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "thread/live_thread.h"
#include "thread/thread.h"
#include "thread/watchdog.h"

// One worker of a ThreadPool: runs closures from the pool's queue until it
// dequeues a null one.
class ThreadPoolWorker : public Thread {
 public:
  // The watchdog arguments point at the pool's own fields and are read only when Run() starts, so
  // setter calls made before StartWorkers() still reach every worker.
  ThreadPoolWorker(const thread::Options& options,
                   absl::string_view name_prefix, AbstractThreadPool* pool,
                   thread::CpuSubContainer* subcontainer,
                   const int64_t* watchdog_timeout,
                   const std::unique_ptr<Callback1<WatchDog*>>* watchdog_callback)
      : Thread(options, name_prefix),
        pool_(pool),
        watchdog_timeout_(watchdog_timeout),
        watchdog_callback_(watchdog_callback) {
    if (subcontainer != nullptr) SetInitialCpuSubContainer(subcontainer);
  }

  // StartWorkers() sets this just before Start(); Run() reads queue_ at once, so it must be set
  // first.
  void set_queue(ThreadWorkerQueue<Closure*>* queue) { queue_ = queue; }

 protected:
  // First makes the pool this thread's current executor for the code the closures run.
  void Run() override {
    *thread::Executor::CurrentExecutorPointerInternal() = pool_;
    std::unique_ptr<WatchDog> dog;
    // A timeout of 0 or less means no dog, and the loop runs closures unwatched.
    if (*watchdog_timeout_ > 0) {
      dog = std::make_unique<WatchDog>(
          absl::StrCat("ThreadPool worker ",
                       LiveThread_Name(Thread_GetMyLiveThread())),
          absl::Seconds(*watchdog_timeout_));
      // The pool keeps ownership of the callback; each dog's permanent callback only forwards to
      // it, so all workers share one callback.
      if (Callback1<WatchDog*>* callback = watchdog_callback_->get()) {
        dog->SetCallback(util::functional::NewPermanentCallback<WatchDog*>(
            [callback](WatchDog* d) { callback->Run(d); }));
      }
    }
    while (true) {
      // The dog measures a closure's run, never the wait for work.
      if (dog != nullptr) dog->Pause();
      Closure* closure = queue_->Get();
      // Null is the stop signal the destructor queues, one per started worker.
      if (closure == nullptr) break;
      if (dog != nullptr) dog->Alive();
      closure->Run();
    }
  }

 private:
  ThreadWorkerQueue<Closure*>* queue_ = nullptr;
  AbstractThreadPool* pool_;
  const int64_t* watchdog_timeout_;
  const std::unique_ptr<Callback1<WatchDog*>>* watchdog_callback_;
};

namespace {

// 64 KiB, the stack size used by the constructor that takes no options.
constexpr size_t kPoolStackSize = 65536;

thread::Options PoolOptions() {
  thread::Options options;
  options.set_stack_size(kPoolStackSize);
  return options;
}

// Owns `closure` until run; deletes it if never run.
absl::AnyInvocable<void() &&> RunClosure(Closure* closure) {
  // If the invocable is destroyed unrun, the unique_ptr deletes the closure; on a run, release()
  // gives up ownership first, so this wrapper never deletes a closure that ran.
  return [owned = std::unique_ptr<Closure>(closure)]() mutable {
    owned.release()->Run();
  };
}

}  // namespace

ThreadPool::ThreadPool(absl::string_view name_prefix, int num_threads)
    : options_(PoolOptions()), name_prefix_(name_prefix) {
  // Both constructors share Construct with an unbounded queue.
  Construct(num_threads, thread::ProducerConsumerQueue<Closure*>::kUnbounded);
}

ThreadPool::ThreadPool(const thread::Options& options,
                       absl::string_view name_prefix, int num_threads)
    : options_(options), name_prefix_(name_prefix) {
  Construct(num_threads, thread::ProducerConsumerQueue<Closure*>::kUnbounded);
}

void ThreadPool::Construct(int num_threads, int queue_capacity) {
  // Zero is raised to one with a warning; a negative count reaches the CHECK below and aborts.
  if (num_threads == 0) {
    LOG(WARNING) << "Attempted to create ThreadPool (name: " << name_prefix_
                 << ") with num_threads=0, "
                 << "falling back to num_threads=1.";
    num_threads = 1;
  }
  CHECK(num_threads > 0) << "num_threads > 0";
  CHECK(queue_capacity > 0) << "queue_capacity > 0";
  num_threads_ = num_threads;
  queue_ =
      std::make_unique<thread::ProducerConsumerQueue<Closure*>>(queue_capacity);
  // The result may be null; the worker constructor applies it only when it is not.
  subcontainer_ = thread::CpuSubContainer::Create(options_, name_prefix_);
  // Due delayed work enters through ForcePut, which appends without waiting.
  add_after_helper_ = std::make_unique<thread::AddAfterHelper>(
      nullptr,
      [this](absl::AnyInvocable<void() &&> fn) { ForcePut(std::move(fn)); });
  // Joinable, so that the destructor can Join() each started worker.
  options_.set_joinable(true);
  workers_.reserve(static_cast<size_t>(num_threads));
  for (int i = 0; i < num_threads; ++i) {
    // Each worker gets the addresses of watchdog_timeout_ and watchdog_callback_, not their
    // values.
    workers_.push_back(std::make_unique<ThreadPoolWorker>(
        options_, name_prefix_, this, subcontainer_.get(), &watchdog_timeout_,
        &watchdog_callback_));
  }
}

ThreadPool::~ThreadPool() {
  shutdown_.Notify();
  if (started_) {
    // Delayed work runs now, ahead of its time, rather than never.
    add_after_helper_->ShutdownAndRunPendingImmediately();
    // First in, first out: all work queued so far runs before the stops.
    for (int i = 0; i < num_started_; ++i) queue_->ForcePut(nullptr);
    // Only the first num_started_ workers run: if the second of 3 fails to start, num_started_ is
    // 1, so one null is queued and only worker 0 is joined.
    for (int i = 0; i < num_started_; ++i) workers_[static_cast<size_t>(i)]->Join();
  }
  workers_.clear();
  // A never-started pool's helper hands its delayed work to the queue here.
  add_after_helper_.reset();
  // What is left now was queued behind the nulls, for example by closures that ran during
  // shutdown, or, in a never-started pool, is all the submitted work.
  DropQueued(started_ ? "submitted while the pool was shutting down"
                      : "the pool was never started");
}

void ThreadPool::DropQueued(absl::string_view why) {
  int dropped = 0;
  // The count is read once, so the loop takes no more entries than were present when it began.
  for (int n = queue_->count(); n > 0; --n) {
    Closure* closure = queue_->Get();
    // Leftover stop signals are consumed but not counted as dropped.
    if (closure == nullptr) continue;
    // Repeatable closures belong to whoever queued them.
    if (!closure->IsRepeatable()) delete closure;
    ++dropped;
  }
  if (dropped > 0) {
    LOG(WARNING) << "ThreadPool " << name_prefix_ << " dropped " << dropped
                 << " closure(s) without running them: " << why;
  }
}

absl::Status ThreadPool::StartWorkers() {
  // A second call aborts.
  CHECK(!started_) << "!started_";
  started_ = true;
  for (auto& worker : workers_) {
    worker->set_queue(queue_.get());
    absl::Status status = worker->Start();
    // Returns at the first failure and starts no later worker; num_started_ counts only those that
    // did start, which is the number the destructor stops and joins.
    if (!status.ok()) {
      return absl::Status(
          status.code(),
          absl::StrCat("ThreadPool ", name_prefix_, " started ", num_started_,
                       " of ", num_threads_, " workers: ", status.message()));
    }
    ++num_started_;
  }
  return absl::OkStatus();
}

void ThreadPool::Schedule(absl::AnyInvocable<void() &&> fn) {
  Closure* closure = util::functional::ToCallback(std::move(fn));
  // A null entry is a worker's stop signal.
  if (closure == nullptr) {
    LOG(ERROR) << "ThreadPool " << name_prefix_ << ": ignoring empty callable";
    return;
  }
  queue_->Put(closure);
}

void ThreadPool::ScheduleRepeatable(Closure* closure) {
  CHECK(closure != nullptr && closure->IsRepeatable())
      << "ThreadPool " << name_prefix_ << ": a non-repeatable closure";
  // The queue is unbounded, and DropQueued never deletes a repeatable closure.
  queue_->Put(closure);
}

bool ThreadPool::TrySchedule(absl::AnyInvocable<void() &&> fn) {
  Closure* closure = util::functional::ToCallback(std::move(fn));
  if (closure == nullptr) return false;
  if (queue_->TryPut(closure)) return true;
  // Refused, so the wrapping closure is deleted here, and the state captured by fn with it.
  delete closure;
  return false;
}

bool ThreadPool::ScheduleIfReadyToRun(absl::AnyInvocable<void() &&> fn) {
  Closure* closure = util::functional::ToCallback(std::move(fn));
  if (closure == nullptr) return false;
  // Accepted only while an idle worker waits; otherwise it is freed like a refused TrySchedule.
  if (queue_->PutIfReadyToRun(closure)) return true;
  delete closure;
  return false;
}

void ThreadPool::ScheduleAfterForMigration(absl::Duration delay,
                                           absl::AnyInvocable<void() &&> fn) {
  Closure* closure = util::functional::ToCallback(std::move(fn));
  if (closure == nullptr) return;
  // The helper holds the closure until the delay has passed, then hands it to ForcePut, the add
  // function given in Construct.
  add_after_helper_->ScheduleAddAfter(delay, closure);
}

void ThreadPool::ScheduleAt(absl::Time time, absl::AnyInvocable<void() &&> fn) {
  // Earlier times are raised to one second after the Unix epoch: five hours before the epoch
  // becomes epoch + 1 s, which is long past, so the work is due at once.
  const absl::Time earliest = absl::UnixEpoch() + absl::Seconds(1);
  if (time < earliest) time = earliest;
  // Through a closure, so that the work keeps the submitter's context.
  Closure* closure = util::functional::ToCallback(std::move(fn));
  if (closure == nullptr) return;
  // RunClosure wraps it so that work the helper never runs is still deleted.
  add_after_helper_->ScheduleAddAfterAt(time, RunClosure(closure));
}

void ThreadPool::ForcePut(absl::AnyInvocable<void() &&> fn) {
  Closure* closure = util::functional::ToCallback(std::move(fn));
  // A null closure, from an empty callable, is dropped without a message.
  if (closure != nullptr) queue_->ForcePut(closure);
}

void ThreadPool::SetStackSize(size_t bytes) {
  // These setters must come before StartWorkers(); each updates options_ and every not-yet-started
  // worker.
  CHECK(!started_) << "!started_";
  options_.set_stack_size(bytes);
  for (auto& worker : workers_) worker->SetStackSize(bytes);
}

void ThreadPool::SetFIFOScheduling() {
  CHECK(!started_) << "!started_";
  options_.set_scheduling_policy(thread::Options::kFifoPolicy);
  for (auto& worker : workers_) worker->SetFIFOScheduling();
}

void ThreadPool::SetNiceLevel(int level) {
  CHECK(!started_) << "!started_";
  options_.set_nice_priority_level(level);
  for (auto& worker : workers_) worker->set_nice_priority_level(level);
}

void ThreadPool::SetThreadNamePrefix(absl::string_view name_prefix) {
  CHECK(!started_) << "!started_";
  name_prefix_ = std::string(name_prefix);
  for (auto& worker : workers_) worker->SetNamePrefix(name_prefix);
}

void ThreadPool::SetWatchdogTimeout(int64_t seconds) {
  CHECK(!started_) << "!started_";
  // Each worker reads this through a pointer when its Run() begins.
  watchdog_timeout_ = seconds;
}

void ThreadPool::SetWatchdogCallback(Callback1<WatchDog*>* callback) {
  CHECK(!started_) << "!started_";
  // Repeatable, since every worker's dog can run the same callback many times.
  CHECK(callback == nullptr || callback->IsRepeatable())
      << "callback == nullptr || callback->IsRepeatable()";
  watchdog_callback_.reset(callback);
}

void ThreadPool::SetWatchdogCallback(Closure* callback) {
  CHECK(!started_) << "!started_";
  CHECK(callback == nullptr || callback->IsRepeatable())
      << "callback == nullptr || callback->IsRepeatable()";
  if (callback == nullptr) {
    watchdog_callback_.reset();
    return;
  }
  // The forwarding lambda owns the closure through a shared_ptr, so it is deleted along with the
  // last copy of that lambda.
  std::shared_ptr<Closure> shared(callback);
  watchdog_callback_.reset(util::functional::NewPermanentCallback<WatchDog*>(
      [shared](WatchDog*) { shared->Run(); }));
}
