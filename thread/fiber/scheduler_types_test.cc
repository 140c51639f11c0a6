/*
 * Exercises CombinerLock and OrderedScheduler directly. CombinerLockPeer, a friend of the lock,
 * reads and overwrites queue_. This lets tests check that the lock ends free and empty, and lets
 * them trip the destructor's check. The scheduler test replays scripts of Wake, ScheduleManaged
 * and StopRunning calls on one thread and compares each call's result with the script. A death
 * test checks that a child may not have more slots than its parent.
 */
#include "thread/fiber/scheduler-types.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/scheduling/domain.h"
#include "base/scheduling/scheduler.h"
#include "gtest/gtest.h"
#include "thread/fiber/init-domain.h"

namespace thread {

class CombinerLockPeer {
 public:
  static std::uintptr_t Queue(internal::CombinerLock* lock) {
    return lock->queue_.load();
  }
  // Stores regardless of the lock's state; used only to provoke the destructor's check.
  static void SetQueue(internal::CombinerLock* lock, std::uintptr_t value) {
    lock->queue_.store(value);
  }
};

namespace {

using base::scheduling::Schedulable;
using base::scheduling::Scheduler;
using base::scheduling::Slot;
using internal::CombinerLock;

TEST(CombinerLockTest, UncontendedSectionRunsOnTheCaller) {
  CombinerLock lock;
  std::thread::id ran_on;
  auto section = [&]() -> long {
    ran_on = std::this_thread::get_id();
    return 42;
  };
  EXPECT_EQ(lock.ExecuteLocked(section), 42);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // 0: the lock bit is clear and nothing stayed queued.
  EXPECT_EQ(CombinerLockPeer::Queue(&lock), 0u);
}

// Sections queued by many threads at once: none overlaps another, none is
// lost, and each caller gets its own section's result, whichever thread ran
// it.
TEST(CombinerLockTest, ContendedSectionsAreExclusiveAndExact) {
  constexpr int kThreads = 8;
  constexpr int kSections = 100000;
  CombinerLock lock;
  std::atomic<bool> in_section{false};
  std::atomic<int> overlaps{0};
  std::atomic<int> wrong_results{0};
  std::atomic<int> ready{0};
  long counter = 0;  // plain: only sections touch it
  struct Call {
    long key;
    std::atomic<bool>* in_section;
    std::atomic<int>* overlaps;
    long* counter;
  };
  auto section = [](void* arg) -> long {
    Call* call = static_cast<Call*>(arg);
    // exchange returns true only if another section is still inside, so every overlap is counted.
    if (call->in_section->exchange(true)) call->overlaps->fetch_add(1);
    ++*call->counter;
    call->in_section->store(false);
    return call->key;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // All threads wait here until the eighth arrives, so their sections contend from the start.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kSections; ++i) {
        // Keys are unique per thread and iteration because i < 1000000. For example, t = 3 and i =
        // 7 give 3000007, so a result handed to the wrong caller is caught.
        Call call{t * 1000000L + i, &in_section, &overlaps, &counter};
        if (lock.ExecuteLocked(section, &call) != call.key) {
          wrong_results.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // counter is a plain long, so an exact total of 8 × 100000 = 800000 also shows that no section
  // was lost or run twice.
  EXPECT_EQ(counter, long{kThreads} * kSections);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(wrong_results.load(), 0);
  EXPECT_EQ(CombinerLockPeer::Queue(&lock), 0u);
}

TEST(CombinerLockDeathTest, DestroyedWithAPendingQueueDies) {
  // The threadsafe style re-executes the test binary for the child instead of only forking a
  // process that has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Storing 1 sets only the lock bit, so queue_ is not 0 when the lock is destroyed.
  EXPECT_DEATH(
      {
        CombinerLock lock;
        CombinerLockPeer::SetQueue(&lock, 1);
      },
      "queue not empty");
}

// Drives one ordered scheduler through a script of its three operations.
// Schedulables are named a, b, c; slots are numbered in the order Wake
// handed them out.
struct SchedulerStep {
  enum Op { kWake, kScheduleManaged, kStopRunning } op;
  char who;  // the woken, current or stopping schedulable; 0: none
  bool requeue;
  // Index into the slots that the script's Wake calls returned, in order. A slot given back and
  // handed out again by a later Wake gets a new index.
  int slot;  // the slot operated on
  // Wake: "slot" or "null"; ScheduleManaged: a name or "null";
  // StopRunning: "true" or "false".
  const char* result;
};

struct SchedulerScript {
  const char* what;
  Ordering ordering;
  int slots;
  std::vector<SchedulerStep> steps;
};

TEST(OrderedSchedulerTest, FollowsItsOrdering) {
  using S = SchedulerStep;
  constexpr S::Op W = S::kWake, M = S::kScheduleManaged, R = S::kStopRunning;
  // In "no free slot", LIFO puts b and then c at the head, so the queue is c, b, a. When c stops,
  // runnable_ 3 > 2 slots in use, so it takes a. When b and a stop, each finds runnable_ equal to
  // the slots in use and gives its slot back.
  const std::vector<SchedulerScript> scripts = {
      {"FIFO, one slot: wake order",
       Ordering::kFirstInFirstOut,
       1,
       {{W, 'a', false, 0, "slot"},
        {W, 'b', false, 0, "null"},
        {W, 'c', false, 0, "null"},
        {M, 0, false, 0, "a"},
        {M, 'a', false, 0, "b"},
        {M, 'b', false, 0, "c"},
        {M, 'c', false, 0, "null"},
        {W, 'a', false, 0, "slot"},
        {M, 0, false, 1, "a"},
        {M, 'a', false, 1, "null"}}},
      {"LIFO, one slot: newest first",
       Ordering::kLastInFirstOut,
       1,
       {{W, 'a', false, 0, "slot"},
        {M, 0, false, 0, "a"},
        {W, 'b', false, 0, "null"},
        {W, 'c', false, 0, "null"},
        {M, 'a', false, 0, "c"},
        {M, 'c', false, 0, "b"},
        {M, 'b', false, 0, "null"}}},
      {"no free slot: Wake only queues",
       Ordering::kLastInFirstOut,
       2,
       {{W, 'a', false, 0, "slot"},
        {W, 'b', false, 0, "slot"},
        {W, 'c', false, 0, "null"},
        {M, 0, false, 0, "c"},
        {M, 0, false, 1, "b"},
        {M, 'c', false, 0, "a"},
        {M, 'b', false, 1, "null"},
        {M, 'a', false, 0, "null"}}},
      {"FIFO requeue goes behind the queue",
       Ordering::kFirstInFirstOut,
       1,
       {{W, 'a', false, 0, "slot"},
        {M, 0, false, 0, "a"},
        {W, 'b', false, 0, "null"},
        {W, 'c', false, 0, "null"},
        {M, 'a', true, 0, "b"},
        {M, 'b', false, 0, "c"},
        {M, 'c', false, 0, "a"},
        {M, 'a', false, 0, "null"}}},
      {"LIFO requeue goes behind the queue",
       Ordering::kLastInFirstOut,
       1,
       {{W, 'a', false, 0, "slot"},
        {M, 0, false, 0, "a"},
        {W, 'b', false, 0, "null"},
        {W, 'c', false, 0, "null"},
        {M, 'a', true, 0, "c"},
        {M, 'c', false, 0, "b"},
        {M, 'b', false, 0, "a"},
        {M, 'a', false, 0, "null"}}},
      {"requeue on an empty queue keeps the slot",
       Ordering::kFirstInFirstOut,
       1,
       {{W, 'a', false, 0, "slot"},
        {M, 0, false, 0, "a"},
        {M, 'a', true, 0, "a"},
        {M, 'a', false, 0, "null"}}},
      {"StopRunning keeps the slot while others wait",
       Ordering::kFirstInFirstOut,
       1,
       {{W, 'a', false, 0, "slot"},
        {M, 0, false, 0, "a"},
        {W, 'b', false, 0, "null"},
        {R, 'a', false, 0, "true"},
        {M, 0, false, 0, "b"},
        {R, 'b', false, 0, "false"},
        {W, 'c', false, 0, "slot"},
        {M, 0, false, 1, "c"},
        {R, 'c', true, 1, "true"},
        {M, 0, false, 1, "c"},
        {R, 'c', false, 1, "false"}}},
  };
  for (const SchedulerScript& script : scripts) {
    SCOPED_TRACE(script.what);
    std::unique_ptr<base::scheduling::Domain> domain =
        NewPthreadDomain("ordered-test", script.slots);
    OrderedScheduler* root = NewRootFIFOScheduler(domain.get());
    OrderedScheduler* scheduler =
        script.ordering == Ordering::kFirstInFirstOut
            ? root
            : NewChildLIFOScheduler(root, script.slots);
    EXPECT_EQ(scheduler->ordering(), script.ordering);
    std::map<char, Schedulable*> named;
    std::map<Schedulable*, char> names;
    for (char name : {'a', 'b', 'c'}) {
      named[name] = scheduler->NewManagedSchedulable(Schedulable::kExecutable);
      names[named[name]] = name;
    }
    std::vector<Slot> slots;
    for (size_t i = 0; i < script.steps.size(); ++i) {
      const SchedulerStep& step = script.steps[i];
      SCOPED_TRACE(i);
      // A who of 0 passes nullptr, the case in which ScheduleManaged serves a freshly granted
      // slot.
      Schedulable* who = step.who != 0 ? named[step.who] : nullptr;
      std::string result;
      if (step.op == SchedulerStep::kWake) {
        const Slot slot = scheduler->Wake(who);
        if (slot != Slot::NullSlot()) slots.push_back(slot);
        result = slot != Slot::NullSlot() ? "slot" : "null";
      } else {
        // ASSERT ends the test if a step names a slot not yet handed out.
        ASSERT_LT(step.slot, static_cast<int>(slots.size()));
        const Slot slot = slots[step.slot];
        if (step.op == SchedulerStep::kScheduleManaged) {
          Schedulable* next = scheduler->ScheduleManaged(slot, who, step.requeue);
          result = next != nullptr ? std::string(1, names[next]) : "null";
        } else {
          result = scheduler->StopRunning(slot, who, step.requeue) ? "true"
                                                                   : "false";
        }
      }
      EXPECT_EQ(result, step.result);
    }
    // Schedulables are deleted before the schedulers are orphaned, and the child is orphaned
    // before the root. After the root is orphaned, the test expects the domain to have no root
    // scheduler.
    for (auto& [name, schedulable] : named) {
      base::scheduling::DeleteSchedulable(schedulable);
    }
    if (scheduler != root) scheduler->Orphan();
    root->Orphan();
    EXPECT_EQ(domain->root_scheduler(), nullptr);
  }
}

TEST(OrderedSchedulerDeathTest, ChildWithMoreSlotsThanItsParentDies) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<base::scheduling::Domain> domain =
      NewPthreadDomain("too-many-slots", 2);
  OrderedScheduler* root = NewRootFIFOScheduler(domain.get());
  EXPECT_EQ(root->num_slots(), 2);
  // 3 slots under a parent of 2 trips the constructor's check. Equal counts, as below, are
  // allowed.
  EXPECT_DEATH(NewChildLIFOScheduler(root, 3),
               "parent->num_slots\\(\\) >= num_slots_");
  OrderedScheduler* child = NewChildLIFOScheduler(root, 2);
  // The child sits one level below root.
  EXPECT_EQ(child->depth(), 1);
  EXPECT_EQ(child->parent(), root);
  child->Orphan();
  root->Orphan();
}

}  // namespace
}  // namespace thread
