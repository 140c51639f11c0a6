// The pthread domain: every schedulable runs on an OS thread of its own, and
// a blocked schedulable waits on its thread's semaphore until a post resumes
// it. A thread runs one schedulable, then whatever unbound schedulable the
// framework hands it next that its stack holds, and ends when there is none.
// A schedulable never runs on a stack smaller than its class: one that a
// thread's stack cannot hold gets a thread of its own.

#include <errno.h>
#include <semaphore.h>
#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/base/internal/raw_logging.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/scheduling/domain.h"
#include "base/scheduling/downcalls.h"
#include "base/scheduling/scheduler.h"
#include "thread/fiber/fiber-internal.h"
#include "thread/fiber/init-domain.h"
#include "thread/thread.h"

namespace thread {
namespace {

using base::scheduling::Domain;
using base::scheduling::Downcalls;
using base::scheduling::KernelTimeout;
using base::scheduling::Schedulable;
using base::scheduling::Scheduler;

class PthreadDomain : public Domain {
 public:
  // The schedulable is bound to a domain thread; its entry word then holds
  // that thread's semaphore.
  static constexpr std::uint32_t kSchedulableManagedFlagBound = 1u << 17;

  PthreadDomain(absl::string_view name, int concurrency);
  ~PthreadDomain() override;

  Schedulable* CreateExecutableSchedulable(Scheduler* scheduler,
                                           void (*entry)(void*),
                                           void* argument) override;
  void ResumeAdditionalSchedulable(Schedulable* schedulable) override;
  bool BlockCurrent(Schedulable* current, KernelTimeout timeout) override;
  bool SwapCurrent(Schedulable* current, Schedulable* next,
                   KernelTimeout timeout) override;
  bool DonateHostingThread(Schedulable* current, Schedulable* target,
                           HostedEntry* functor) override;

  void ThreadFinished() {
    live_threads_.fetch_sub(1, std::memory_order_release);
  }

  // The options of the thread that `schedulable` would be given.
  thread::Options ThreadOptionsFor(const Schedulable* schedulable) const {
    return internal::ThreadOptionsForSchedulable(schedulable,
                                                 default_stack_size_);
  }

 private:
  const std::int32_t default_stack_size_;
  std::atomic<std::int64_t> live_threads_{0};
};

class PthreadDomainThread : public Thread {
 public:
  PthreadDomainThread(PthreadDomain* domain, Schedulable* schedulable,
                      const thread::Options& options,
                      absl::string_view name_prefix)
      : Thread(options, name_prefix),
        domain_(domain),
        stack_size_(options.stack_size()),
        schedulable_(schedulable) {
    sem_init(&semaphore_, /*pshared=*/0, /*value=*/0);
  }
  ~PthreadDomainThread() override { sem_destroy(&semaphore_); }

 protected:
  void Run() override;

 private:
  // Makes `schedulable` this thread's: later resumptions post the semaphore.
  void Bind(Schedulable* schedulable);

  PthreadDomain* const domain_;
  // The class size this thread's stack was made for.
  const std::size_t stack_size_;
  Schedulable* schedulable_;
  void (*entry_)(void*) = nullptr;
  void* argument_ = nullptr;
  sem_t semaphore_;
};

void PthreadDomainThread::Bind(Schedulable* schedulable) {
  if (!schedulable->set_managed_flag(
          PthreadDomain::kSchedulableManagedFlagBound)) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s",
                 "schedulable->set_managed_flag( "
                 "PthreadDomain::kSchedulableManagedFlagBound)",
                 "schedulable already bound");
  }
  schedulable_ = schedulable;
  entry_ = reinterpret_cast<void (*)(void*)>(schedulable->entry);
  argument_ = schedulable->argument;
  schedulable->entry = reinterpret_cast<std::uintptr_t>(&semaphore_);
}

void PthreadDomainThread::Run() {
  PthreadDomain* const domain = domain_;
  Schedulable* schedulable = schedulable_;
  Bind(schedulable);
  while (schedulable != nullptr) {
    Domain::SetCurrentThreadSchedulable(schedulable);
    entry_(argument_);
    Domain::SetCurrentThreadSchedulable(nullptr);
    schedulable_ = nullptr;
    Schedulable* next = Downcalls::DomainObservedBlocking(schedulable);
    base::scheduling::DeleteSchedulable(schedulable);
    schedulable = nullptr;
    if (next == nullptr) break;
    // Bound: back to its own thread. Of a larger class: a thread of its own.
    if (next->has_managed_flag(PthreadDomain::kSchedulableManagedFlagBound) ||
        domain->ThreadOptionsFor(next).stack_size() > stack_size_) {
      domain->ResumeAdditionalSchedulable(next);
    } else {
      Bind(next);
      schedulable = next;
    }
  }
  delete this;
  domain->ThreadFinished();
}

PthreadDomain::PthreadDomain(absl::string_view name, int concurrency)
    : Domain(name, concurrency),
      default_stack_size_(absl::GetFlag(FLAGS_fibers_default_thread_stack_size)) {
  set_counters(std::make_shared<internal::PerDomainCounters>());
}

PthreadDomain::~PthreadDomain() {
  // A thread that has let go of its last schedulable may still be on its way
  // out; it touches the domain for the last time when it counts itself off.
  for (int spins = 0; live_threads_.load(std::memory_order_acquire) != 0;
       ++spins) {
    if (spins < 100) {
      sched_yield();
    } else {
      absl::SleepFor(absl::Microseconds(100));
    }
  }
}

Schedulable* PthreadDomain::CreateExecutableSchedulable(Scheduler* scheduler,
                                                        void (*entry)(void*),
                                                        void* argument) {
  if (scheduler->domain() != this) {
    ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "scheduler->domain() == this",
                 "scheduler from remote domain");
  }
  Schedulable* schedulable =
      scheduler->NewManagedSchedulable(Schedulable::kExecutable);
  schedulable->entry = reinterpret_cast<std::uintptr_t>(entry);
  schedulable->argument = argument;
  schedulable->clear_managed_flag(Schedulable::kFiberFlag);
  return schedulable;
}

void PthreadDomain::ResumeAdditionalSchedulable(Schedulable* schedulable) {
  if (schedulable->has_managed_flag(kSchedulableManagedFlagBound)) {
    sem_post(reinterpret_cast<sem_t*>(schedulable->entry));
    return;
  }
  auto* domain_thread =
      new PthreadDomainThread(this, schedulable, ThreadOptionsFor(schedulable),
                              absl::StrCat(name(), "-PDomainT"));
  live_threads_.fetch_add(1, std::memory_order_relaxed);
  // A thread that cannot be made has been logged by Start().
  if (!domain_thread->Start().ok()) {
    delete domain_thread;
    ThreadFinished();
  }
}

bool PthreadDomain::BlockCurrent(Schedulable* current, KernelTimeout timeout) {
  sem_t* semaphore = reinterpret_cast<sem_t*>(current->entry);
  for (;;) {
    int result;
    if (timeout.has_timeout()) {
      const timespec deadline = timeout.MakeAbsTimespec();
      result = sem_timedwait(semaphore, &deadline);
    } else {
      result = sem_wait(semaphore);
    }
    if (result == 0) return true;
    if (errno == EINTR) continue;
    if (errno != ETIMEDOUT) {
      ABSL_RAW_LOG(FATAL, "Check %s failed: %s", "errno == ETIMEDOUT",
                   "unexpected wait exit");
    }
    // Past the deadline it is runnable again, and waits for a slot.
    Schedulable* next = Downcalls::DomainObservedTimeout(current);
    if (next == nullptr) {
      BlockCurrent(current, KernelTimeout::Never());
    } else if (next != current) {
      SwapCurrent(current, next, KernelTimeout::Never());
    }
    return false;
  }
}

bool PthreadDomain::SwapCurrent(Schedulable* current, Schedulable* next,
                                KernelTimeout timeout) {
  ResumeAdditionalSchedulable(next);
  return BlockCurrent(current, timeout);
}

bool PthreadDomain::DonateHostingThread(Schedulable* current,
                                        Schedulable* target,
                                        HostedEntry* functor) {
  // The host's stack must leave target as much room as a thread made for
  // it would have; else target keeps waiting for its own thread. Room, not
  // size: the static TLS at the stack's top is no frame's.
  if (internal::CurrentThreadStack().room <
      RequiredStackRoom(ThreadOptionsFor(target))) {
    return false;
  }
  if (!target->set_managed_flag(kSchedulableManagedFlagBound)) return false;
  functor->entry = reinterpret_cast<void (*)(void*)>(target->entry);
  functor->argument = target->argument;
  target->entry = current->entry;
  return true;
}

}  // namespace

std::unique_ptr<Domain> NewPthreadDomain(absl::string_view name,
                                         int concurrency) {
  auto domain = std::make_unique<PthreadDomain>(name, concurrency);
  domain->MarkFullyConstructed();
  return domain;
}

}  // namespace thread
