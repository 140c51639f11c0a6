// The scheduling framework on a real pthread domain: schedulables that block
// in Abseil's primitives hand their slot on through the blocking hooks.

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/internal/thread_identity.h"
#include "absl/synchronization/internal/create_thread_identity.h"
#include "absl/synchronization/internal/kernel_timeout.h"
#include "absl/synchronization/internal/per_thread_sem.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/scheduling/domain.h"
#include "base/scheduling/downcalls.h"
#include "base/scheduling/scheduler.h"
#include "gtest/gtest.h"
#include "thread/fiber/fiber-internal.h"
#include "thread/fiber/init-domain.h"
#include "thread/fiber/scheduler-types.h"

namespace thread {
namespace {

using base::scheduling::Domain;
using base::scheduling::Downcalls;
using base::scheduling::Schedulable;
using base::scheduling::Slot;

// What the schedulables of one test did, in order.
class EventLog {
 public:
  void Add(std::string event) {
    absl::MutexLock lock(&mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() {
    absl::MutexLock lock(&mu_);
    return events_;
  }

 private:
  absl::Mutex mu_;
  std::vector<std::string> events_ ABSL_GUARDED_BY(mu_);
};

template <typename F>
Schedulable* MakeSchedulable(Domain* domain, base::scheduling::Scheduler* root,
                             F* body) {
  return domain->CreateExecutableSchedulable(
      root, [](void* f) { (*static_cast<F*>(f))(); }, body);
}

// A root FIFO scheduler that defers a function from inside Wake.
class DeferringScheduler : public OrderedScheduler {
 public:
  DeferringScheduler(Domain* domain, EventLog* log)
      : OrderedScheduler(domain, Ordering::kFirstInFirstOut), log_(log) {}

  Slot Wake(Schedulable* schedulable) override {
    Downcalls::RunWhenSchedulingAllowed(
        [](void* log) { static_cast<EventLog*>(log)->Add("deferred"); },
        log_);
    const Slot slot = OrderedScheduler::Wake(schedulable);
    log_->Add("wake returns");
    return slot;
  }

 private:
  EventLog* const log_;
};

TEST(RunWhenSchedulingAllowedTest, RunsOnceAfterTheSchedulerIsLeft) {
  EventLog log;
  Downcalls::RunWhenSchedulingAllowed(
      [](void* log) { static_cast<EventLog*>(log)->Add("at once"); }, &log);
  EXPECT_EQ(log.events(), std::vector<std::string>{"at once"});

  std::unique_ptr<Domain> domain = NewPthreadDomain("deferring", 1);
  auto* root = new DeferringScheduler(domain.get(), &log);
  absl::Notification ran;
  auto body = [&] {
    log.Add("runs");
    ran.Notify();
  };
  Downcalls::Post(MakeSchedulable(domain.get(), root, &body));
  ran.WaitForNotification();
  root->Orphan();
  domain.reset();
  EXPECT_EQ(log.events(), (std::vector<std::string>{
                              "at once", "wake returns", "deferred", "runs"}));
}

TEST(SchedulingDeathTest, SecondRootSchedulerDies) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<Domain> domain = NewPthreadDomain("two-roots", 1);
  OrderedScheduler* root = NewRootFIFOScheduler(domain.get());
  EXPECT_EQ(domain->root_scheduler(), root);
  EXPECT_DEATH(NewRootFIFOScheduler(domain.get()),
               "domain already has a root scheduler");
  root->Orphan();
}

// Each test: a pthread domain of concurrency 1 with a root FIFO scheduler.
class OneSlotDomainTest : public testing::Test {
 protected:
  void SetUp() override {
    domain_ = NewPthreadDomain("one-slot", 1);
    root_ = NewRootFIFOScheduler(domain_.get());
  }
  void TearDown() override {
    root_->Orphan();
    domain_.reset();
  }
  template <typename F>
  Schedulable* Make(F* body) {
    return MakeSchedulable(domain_.get(), root_, body);
  }

  std::unique_ptr<Domain> domain_;
  OrderedScheduler* root_ = nullptr;
};

// A waits on a notification that B gives, on a pthread domain of concurrency
// 1. B can only run once A's wait has handed the one slot on, and A only once
// B is done with it. Under a child scheduler the slot it holds in the root
// passes from A to B unchanged.
TEST(SlotHandOffTest, WaiterHandsItsSlotToTheNotifier) {
  for (const bool child : {false, true}) {
    SCOPED_TRACE(child ? "child LIFO scheduler" : "root FIFO scheduler");
    // A domain of its own: a slot still held by an earlier run's threads on
    // their way out would let B, the newest, run first under LIFO.
    std::unique_ptr<Domain> domain = NewPthreadDomain("hand-off", 1);
    OrderedScheduler* root = NewRootFIFOScheduler(domain.get());
    base::scheduling::Scheduler* scheduler =
        child ? NewChildLIFOScheduler(root, 1) : root;
    EventLog log;
    absl::Notification notification, both_done;
    std::atomic<int> finished{0};
    auto a_body = [&] {
      log.Add("A waits");
      notification.WaitForNotification();
      log.Add("A done");
      if (finished.fetch_add(1) == 1) both_done.Notify();
    };
    auto b_body = [&] {
      log.Add("B notifies");
      notification.Notify();
      log.Add("B done");
      if (finished.fetch_add(1) == 1) both_done.Notify();
    };
    Downcalls::Post(MakeSchedulable(domain.get(), scheduler, &a_body));
    Downcalls::Post(MakeSchedulable(domain.get(), scheduler, &b_body));
    both_done.WaitForNotification();
    EXPECT_EQ(log.events(), (std::vector<std::string>{
                                "A waits", "B notifies", "B done", "A done"}));
    if (child) scheduler->Orphan();
    root->Orphan();
    domain.reset();  // waits for the domain's threads
  }
}

// A sleep long enough to block in the kernel gives the slot away for its
// duration and ends with one post more than the schedulable had before.
TEST_F(OneSlotDomainTest, KernelBlockAndWakeupAddOnePost) {
  EventLog log;
  std::int32_t before = 0, after = 0;
  absl::Notification done;
  auto a_body = [&] {
    Schedulable* self = Domain::CurrentThreadSchedulable();
    before = self->runnable_count.load();
    log.Add("A sleeps");
    absl::SleepFor(absl::Milliseconds(1));
    after = self->runnable_count.load();
    log.Add("A woke");
    done.Notify();
  };
  auto b_body = [&] { log.Add("B runs"); };
  Downcalls::Post(Make(&a_body));
  Downcalls::Post(Make(&b_body));
  done.WaitForNotification();
  EXPECT_EQ(after, before + 1);
  EXPECT_EQ(log.events(),
            (std::vector<std::string>{"A sleeps", "B runs", "A woke"}));
}

// An expired time-out returns false at once and leaves the blocked counter as
// it found it, on a plain thread and on one that runs a schedulable.
TEST_F(OneSlotDomainTest, ExpiredSemaphoreWaitReturnsFalse) {
  using absl::synchronization_internal::KernelTimeout;
  struct Outcome {
    bool woken = true;
    int blocked_during = -1;
    int blocked_after = -1;
  };
  auto expired_wait = [](Outcome* outcome) {
    std::atomic<int> blocked{0};
    absl::base_internal::ThreadIdentity* identity =
        absl::synchronization_internal::GetOrCreateCurrentThreadIdentity();
    identity->blocked_count_ptr = &blocked;
    outcome->woken = ABSL_INTERNAL_C_SYMBOL(AbslInternalPerThreadSemWait)(
        KernelTimeout(absl::InfinitePast()));
    outcome->blocked_after = blocked.load();
    identity->blocked_count_ptr = nullptr;
  };
  Outcome plain;
  std::thread([&] { expired_wait(&plain); }).join();
  EXPECT_FALSE(plain.woken);
  EXPECT_EQ(plain.blocked_after, 0);

  Outcome scheduled;
  absl::Notification done;
  auto body = [&] {
    expired_wait(&scheduled);
    done.Notify();
  };
  Downcalls::Post(Make(&body));
  done.WaitForNotification();
  EXPECT_FALSE(scheduled.woken);
  EXPECT_EQ(scheduled.blocked_after, 0);
}

// Yielding in a mutex's spin loop lets the queued schedulable run first.
TEST_F(OneSlotDomainTest, YieldRequeuesBehindTheQueue) {
  EventLog log;
  std::atomic<bool> b_posted{false};
  absl::Notification done;
  auto a_body = [&] {
    // Not an Abseil wait, which would hand the slot to B at once.
    while (!b_posted.load()) std::this_thread::yield();
    log.Add("A yields");
    ABSL_INTERNAL_C_SYMBOL(AbslInternalMutexYield)();
    log.Add("A again");
    done.Notify();
  };
  auto b_body = [&] { log.Add("B runs"); };
  Downcalls::Post(Make(&a_body));
  Downcalls::Post(Make(&b_body));
  b_posted = true;
  done.WaitForNotification();
  EXPECT_EQ(log.events(),
            (std::vector<std::string>{"A yields", "B runs", "A again"}));
}

TEST_F(OneSlotDomainTest, WakingABoundBlockedSchedulablePostsItsThread) {
  std::atomic<int> runs{0};
  pthread_t before{}, after{};
  absl::Notification blocked, wake, done;
  auto body = [&] {
    runs.fetch_add(1);
    before = pthread_self();
    blocked.Notify();
    wake.WaitForNotification();  // blocks: the slot goes back
    after = pthread_self();
    done.Notify();
  };
  Schedulable* schedulable = Make(&body);
  EXPECT_FALSE(schedulable->has_managed_flag(1u << 17));
  Downcalls::Post(schedulable);
  blocked.WaitForNotification();
  wake.Notify();
  done.WaitForNotification();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(pthread_equal(before, after));
}

// The deadline passes while another schedulable holds the only slot: the
// framework answers "keep waiting", the wait goes on without a deadline, and
// ends, reported as timed out, once the slot is free again.
TEST_F(OneSlotDomainTest, DeadlineAnsweredKeepWaitingBlocksAgain) {
  std::atomic<bool> holder_posted{false};
  std::atomic<Schedulable*> waiter{nullptr};
  std::atomic<bool> holder_saw_timeout{false};
  bool woken = true;
  absl::Notification done;
  auto wait_body = [&] {
    while (!holder_posted.load()) sched_yield();
    absl::CondVar cv;
    absl::Mutex mu;
    absl::MutexLock lock(&mu);
    woken = !cv.WaitWithTimeout(&mu, absl::Milliseconds(20));
    done.Notify();
  };
  auto hold_body = [&] {
    // The timed-out waiter is runnable again but has no slot.
    while (waiter.load()->runnable_count.load() < 0) sched_yield();
    holder_saw_timeout = true;
  };
  Schedulable* a = Make(&wait_body);
  Schedulable* b = Make(&hold_body);
  waiter = a;
  Downcalls::Post(a);
  Downcalls::Post(b);
  holder_posted = true;
  done.WaitForNotification();
  EXPECT_FALSE(woken);
  EXPECT_TRUE(holder_saw_timeout.load());
}

// A schedulable that asks for a stack as a fiber does, and records the
// stack its body ran on.
struct StackProbe {
  explicit StackProbe(std::size_t requested) : requested(requested) {}

  static void Run(void* argument) {
    auto* probe = static_cast<StackProbe*>(argument);
    probe->stack = internal::CurrentThreadStack().size;
    probe->thread = pthread_self();
    probe->done.Notify();
  }
  static Schedulable* Make(Domain* domain, base::scheduling::Scheduler* root,
                           StackProbe* probe) {
    Schedulable* schedulable =
        domain->CreateExecutableSchedulable(root, &StackProbe::Run, probe);
    schedulable->set_managed_flag(Schedulable::kFiberFlag);
    return schedulable;
  }

  const std::size_t requested;
  std::size_t stack = 0;
  pthread_t thread{};
  absl::Notification done;
};

// While it lives, the domain reads the stack a probe asks for as that of the
// fiber a schedulable carries.
class ProbeStackRequests {
 public:
  ProbeStackRequests() { internal::SetFiberStackSizeFunction(&Requested); }
  ~ProbeStackRequests() { internal::SetFiberStackSizeFunction(nullptr); }

 private:
  static std::size_t Requested(const void* probe) {
    return static_cast<const StackProbe*>(probe)->requested;
  }
};

constexpr std::size_t kLargeStack = std::size_t{8} << 20;

// The thread that ran a schedulable of the domain's default class (64 KiB)
// runs the next one of that class too, but one asking for 8 MiB on a thread
// of its own.
TEST_F(OneSlotDomainTest, NextSchedulableRunsOnAStackOfItsClass) {
  ProbeStackRequests requests;
  for (const std::size_t requested : {std::size_t{0}, kLargeStack}) {
    SCOPED_TRACE(requested);
    StackProbe probe(requested);
    std::atomic<bool> probe_posted{false};
    pthread_t first_thread{};
    auto first = [&] {
      first_thread = pthread_self();
      // Holds the one slot until the probe waits for it; not an Abseil wait,
      // which would hand the slot on.
      while (!probe_posted.load()) std::this_thread::yield();
    };
    Downcalls::Post(Make(&first));
    Downcalls::Post(StackProbe::Make(domain_.get(), root_, &probe));
    probe_posted = true;
    probe.done.WaitForNotification();
    EXPECT_GE(probe.stack, requested);
    EXPECT_EQ(pthread_equal(probe.thread, first_thread) != 0, requested == 0);
  }
}

// A thread hosts a schedulable in place of its own only with room on its
// stack for the class asked for: the 4 KiB class runs right there, the
// 8 MiB class waits for a thread of its own.
TEST_F(OneSlotDomainTest, HostingThreadIsDonatedOnlyWithRoomForTheClass) {
  ProbeStackRequests requests;
  StackProbe tiny(1);
  StackProbe large(kLargeStack);
  bool tiny_donated = false;
  bool large_donated = true;
  pthread_t host{};
  auto body = [&] {
    host = pthread_self();
    Schedulable* current = Domain::CurrentThreadSchedulable();
    for (auto [probe, donated] :
         {std::pair(&tiny, &tiny_donated), std::pair(&large, &large_donated)}) {
      Schedulable* target = StackProbe::Make(domain_.get(), root_, probe);
      Domain::HostedEntry entry;
      *donated = domain_->DonateHostingThread(current, target, &entry);
      if (*donated) {
        entry();
        base::scheduling::DeleteSchedulable(target);
      } else {
        Downcalls::Post(target);
      }
    }
  };
  Downcalls::Post(Make(&body));
  tiny.done.WaitForNotification();
  large.done.WaitForNotification();
  EXPECT_TRUE(tiny_donated);
  EXPECT_TRUE(pthread_equal(tiny.thread, host));
  EXPECT_FALSE(large_donated);
  EXPECT_GE(large.stack, kLargeStack);
}

TEST_F(OneSlotDomainTest, SchedulerOfAnotherDomainDies) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<Domain> other = NewPthreadDomain("other", 1);
  OrderedScheduler* other_root = NewRootFIFOScheduler(other.get());
  EXPECT_DEATH(domain_->CreateExecutableSchedulable(
                   other_root, [](void*) {}, nullptr),
               "scheduler from remote domain");
  other_root->Orphan();
}

TEST_F(OneSlotDomainTest, InternalDetachFiberClearsTheFiberFlag) {
  bool flag_before = false, flag_after = true;
  absl::Notification done;
  auto body = [&] {
    Schedulable* self = Domain::CurrentThreadSchedulable();
    self->set_managed_flag(Schedulable::kFiberFlag);
    flag_before = self->has_managed_flag(Schedulable::kFiberFlag);
    base::scheduling::InternalDetachFiber();
    flag_after = self->has_managed_flag(Schedulable::kFiberFlag);
    done.Notify();
  };
  Downcalls::Post(Make(&body));
  done.WaitForNotification();
  // On a thread without a schedulable it does nothing.
  base::scheduling::InternalDetachFiber();
  EXPECT_TRUE(flag_before);
  EXPECT_FALSE(flag_after);
}

}  // namespace
}  // namespace thread
