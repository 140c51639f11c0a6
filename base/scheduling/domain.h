#ifndef BASE_SCHEDULING_DOMAIN_H_
#define BASE_SCHEDULING_DOMAIN_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "absl/synchronization/internal/kernel_timeout.h"
#include "base/scheduling/schedulable.h"

namespace thread {
namespace internal {
struct PerDomainCounters;
}  // namespace internal
}  // namespace thread

namespace base {
namespace scheduling {

class Scheduler;

using KernelTimeout = absl::synchronization_internal::KernelTimeout;

// A scheduling domain: decides how the schedulables of its scheduler tree get
// OS threads. Its operations are called by the framework from any thread.
class Domain {
 public:
  // An entry function and its argument, handed to a caller that runs it.
  struct HostedEntry {
    void (*entry)(void*) = nullptr;
    void* argument = nullptr;
    void operator()() const { entry(argument); }
  };

  Domain(absl::string_view name, std::int32_t concurrency);
  Domain(const Domain&) = delete;
  Domain& operator=(const Domain&) = delete;
  // Leaves the process's domain list and drops the counters.
  virtual ~Domain();

  // A schedulable that runs entry(argument) under `scheduler`.
  virtual Schedulable* CreateExecutableSchedulable(Scheduler* scheduler,
                                                   void (*entry)(void*),
                                                   void* argument) = 0;
  // `schedulable` was given a slot: let it run on a thread.
  virtual void ResumeAdditionalSchedulable(Schedulable* schedulable) = 0;
  // Blocks the calling thread's `current` until it is resumed or the time-out
  // passes; true when it was resumed before the time-out.
  virtual bool BlockCurrent(Schedulable* current, KernelTimeout timeout) = 0;
  // Resumes `next` in place of `current`, then blocks `current`.
  virtual bool SwapCurrent(Schedulable* current, Schedulable* next,
                           KernelTimeout timeout) = 0;
  // Around a wait in the kernel: `current` gives its slot away for the wait
  // and takes one again afterwards.
  virtual void DomainStartPotentiallyBlockingRegion(Schedulable* current);
  virtual void DomainFinishPotentiallyBlockingRegion(Schedulable* current);
  virtual void EnteringScheduler(Schedulable* /*current*/) {}
  virtual void DomainTestDisableRescheduling() {}
  // Lets the calling thread, which runs `current`, host `target` instead:
  // false when `target` already has a thread, or when the calling thread's
  // stack is smaller than the one `target` asks for (it is then left to be
  // resumed on a thread of its own); otherwise `*functor` is set to target's
  // entry, which the caller runs.
  virtual bool DonateHostingThread(Schedulable* current, Schedulable* target,
                                   HostedEntry* functor) = 0;

  // Enters the process's domain list; the last step of a constructor.
  void MarkFullyConstructed();
  // The domains in the list, oldest first.
  static std::vector<Domain*> Domains();

  // Records `schedulable` (null: none) as the one the calling thread runs.
  static void SetCurrentThreadSchedulable(Schedulable* schedulable);
  // The calling thread's schedulable, or null.
  static Schedulable* CurrentThreadSchedulable();

  std::shared_ptr<thread::internal::PerDomainCounters> MutableCounters() const {
    return counters_;
  }
  const std::string& name() const { return name_; }
  std::int32_t concurrency() const { return concurrency_; }
  Scheduler* root_scheduler() const {
    return root_scheduler_.load(std::memory_order_acquire);
  }
  // For the root scheduler's constructor (set) and destructor (cleared).
  void set_root_scheduler(Scheduler* scheduler) {
    root_scheduler_.store(scheduler, std::memory_order_release);
  }

 protected:
  void set_counters(std::shared_ptr<thread::internal::PerDomainCounters> c) {
    counters_ = std::move(c);
  }

 private:
  std::shared_ptr<thread::internal::PerDomainCounters> counters_;
  const std::string name_;
  const std::int32_t concurrency_;
  std::atomic<Scheduler*> root_scheduler_{nullptr};
  bool listed_ = false;
};

// A thread that is prepared to give itself to a schedulable of its own
// domain, instead of waking another thread for it.
class DomainThreadDonator {
 public:
  // True, keeping `schedulable` as the thread's donation candidate, only when
  // the calling thread armed a donation and runs a schedulable of the same
  // domain.
  static bool ConsiderDonatingTo(Schedulable* schedulable);
};

}  // namespace scheduling
}  // namespace base

#endif  // BASE_SCHEDULING_DOMAIN_H_
