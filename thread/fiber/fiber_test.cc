// Fiber behaviour common to both scheduling modes; the cooperative program
// runs these cases too. Cases about the worker pool skip in cooperative mode.

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/synchronization/blocking_counter.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/init_tavoro.h"
#include "base/per_thread.h"
#include "base/scheduling/domain.h"
#include "base/scheduling/schedulable.h"
#include "compat/log/log.h"
#include "gmock/gmock.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"
#include "thread/fiber/channel.h"
#include "thread/fiber/fiber-internal.h"
#include "thread/fiber/fiber.h"
#include "thread/fiber/fiber.pb.h"
#include "thread/fiber/init-domain.h"
#include "thread/fiber/internal/fiber-thread-pool.h"
#include "thread/fiber/select.h"

namespace thread {
namespace {

using ::testing::HasSubstr;
using thread::fiber::FiberType;

// The calling thread's current fiber, without making one.
Fiber* CurrentFiberOrNull() {
  // Reads the per-thread slot directly, so unlike Fiber::Current this never makes the dynamic
  // fiber; a key of 0 means no slot has been allocated on any thread yet.
  const std::int32_t key = current_fiber_key.load();
  if (key == 0) return nullptr;
  return static_cast<Fiber*>(PerThread::Slot(key));
}

// Waits until the current fiber is cancelled.
void AwaitCancel() {
  // With OnCancel as the only case and an infinite deadline, SelectUntil can only return index 0,
  // once the current fiber is cancelled; an expired deadline would give -1 instead.
  EXPECT_EQ(SelectUntil(nullptr, absl::InfiniteFuture(), CaseVector{OnCancel()}),
            0);
}

using CounterArray =
    std::atomic<std::int64_t>[internal::PerDomainCounters::kFiberTypes];

// Counter `array` of the default domain at `type`; cooperative mode only.
std::int64_t DomainCount(CounterArray internal::PerDomainCounters::*array,
                         FiberType type) {
  // `array` is a pointer to one of the per-type counter arrays of PerDomainCounters (cancelled,
  // alive, ...). It is applied with ->* to the default domain's counters and indexed by fiber
  // type. Callers read it only in cooperative mode and use 0 otherwise.
  return (DefaultDomain()->MutableCounters().get()->*array)[type].load();
}

TEST(FiberBundleTest, HundredFibersJoinAllThenDestroy) {
  std::atomic<int> ran{0};
  {
    Bundle bundle;
    for (int i = 0; i < 100; ++i) {
      bundle.Add([&ran] { ran.fetch_add(1); });
    }
    bundle.JoinAll();
    EXPECT_EQ(ran.load(), 100);
  }
  // Destroying the joined bundle neither reruns nor loses a body, so the count stays 100.
  EXPECT_EQ(ran.load(), 100);
}

TEST(FiberBundleTest, BodiesRunInTheirFiberAndTheCreatorsContext) {
  Fiber* const creator = Fiber::Current();
  const absl::Time deadline = absl::Now() + absl::Hours(1);
  // The deadline is set in the creator's context before Add, and the body runs in that context, so
  // it sees exactly this deadline.
  base::WithContext context(
      base::ContextBuilder(base::CurrentContext()).set_deadline(deadline)
          .BuildValue());
  Bundle bundle;
  FiberType seen_type = FiberType::FIBER_TYPE_UNKNOWN;
  absl::Time seen_deadline;
  bundle.Add([&] {
    seen_type = Fiber::Current()->type();
    seen_deadline = base::CurrentContext()->deadline();
  });
  bundle.JoinAll();
  EXPECT_EQ(seen_type, FiberType::FIBER_TYPE_BUNDLE);
  EXPECT_EQ(seen_deadline, deadline);
  EXPECT_EQ(bundle.root()->type(), FiberType::FIBER_TYPE_BUNDLE_ROOT);
  // Joining leaves the calling thread's current fiber unchanged: it is still the thread's dynamic
  // fiber, which is the bundle root's parent.
  EXPECT_EQ(Fiber::Current(), creator);
  EXPECT_EQ(creator->type(), FiberType::FIBER_TYPE_DYNAMIC);
}

TEST(FiberBundleTest, NestedBundlesJoinInsideBodies) {
  std::atomic<int> leaves{0};
  Bundle outer;
  for (int i = 0; i < 4; ++i) {
    outer.Add([&leaves] {
      // Each inner bundle's root is a child of the outer bundle fiber running this body, so its
      // JoinAll must run here to satisfy the parent-only join rule; 4 bodies times 4 leaves gives
      // 16.
      Bundle inner;
      for (int j = 0; j < 4; ++j) inner.Add([&leaves] { leaves.fetch_add(1); });
      inner.JoinAll();
    });
  }
  outer.JoinAll();
  EXPECT_EQ(leaves.load(), 16);
}

TEST(FiberDeathTest, MisuseIsFatalWithItsMessage) {
  // The threadsafe style re-executes the binary for each death check, since pool worker threads
  // already exist in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A bundle destroyed without JoinAll leaves its root unjoined, so the state check in ~Fiber
  // fires. The second expectation runs the same code and matches the explanatory part of the
  // message.
  EXPECT_DEATH(
      {
        Bundle bundle;
        bundle.Add([] {});
      },
      HasSubstr("Check JOINED == state_ failed: F 0x"));
  EXPECT_DEATH(
      {
        Bundle bundle;
        bundle.Add([] {});
      },
      HasSubstr(" attempting to destroy an unjoined Fiber.  (Did you forget "
                "to Join() on a child?)"));
  // The other thread's current fiber is its own dynamic fiber, not the root's parent, so the
  // parent check in Join fails.
  EXPECT_DEATH(
      {
        Bundle bundle;
        std::thread other([&bundle] { bundle.JoinAll(); });
        other.join();
      },
      HasSubstr("Check parent_ == current_fiber failed: Join() called from "
                "non-parent fiber"));
  // Inside the body the current fiber is the bundle fiber itself, so Join hits the self-join
  // check.
  EXPECT_DEATH(
      {
        Bundle bundle;
        bundle.Add([] { Fiber::Current()->Join(); });
        bundle.JoinAll();
      },
      HasSubstr("Check this != current_fiber failed: Fiber trying to join "
                "itself!"));
}

TEST(FiberCancelTest, ChildOfCancelledParentStartsCancelled) {
  Bundle bundle;
  // The root is cancelled before Add, so the new child starts cancelled. Cancellation spreads only
  // downward, so the creator, the root's parent, stays uncancelled.
  bundle.root()->Cancel();
  bool cancelled_at_start = false;
  bundle.Add([&] { cancelled_at_start = Cancelled(); });
  bundle.JoinAll();
  EXPECT_TRUE(cancelled_at_start);
  EXPECT_FALSE(Cancelled());  // the creator was not cancelled
}

TEST(FiberCancelTest, CancelReachesEveryLevelOnceAndOnlyOnce) {
  const bool cooperative = internal::CooperativeScheduling();
  // Counts the three levels, so Cancel comes only after every fiber and bundle exists; the
  // counters then show cancellation spreading rather than fibers starting cancelled.
  absl::BlockingCounter started(3);
  std::atomic<int> saw_cancel{0};
  auto level = [&](auto&& below) {
    started.DecrementCount();
    // An empty AnyInvocable converts to false, which marks the innermost level: it has no bundle
    // of its own.
    if (below) {
      Bundle bundle;
      bundle.Add(std::move(below));
      AwaitCancel();
      saw_cancel.fetch_add(1);
      bundle.JoinAll();
    } else {
      AwaitCancel();
      saw_cancel.fetch_add(1);
    }
  };
  Bundle top;
  top.Add([&] {
    level(absl::AnyInvocable<void() &&>([&] {
      level(absl::AnyInvocable<void() &&>(
          [&] { level(absl::AnyInvocable<void() &&>()); }));
    }));
  });
  started.Wait();

  // The baselines are taken after every level has started, so they include no cancellation from
  // this tree.
  const std::int64_t roots_before =
      cooperative ? DomainCount(&internal::PerDomainCounters::cancelled,
                                FiberType::FIBER_TYPE_BUNDLE_ROOT)
                  : 0;
  const std::int64_t fibers_before =
      cooperative ? DomainCount(&internal::PerDomainCounters::cancelled,
                                FiberType::FIBER_TYPE_BUNDLE)
                  : 0;
  top.root()->Cancel();
  EXPECT_TRUE(top.root()->cancelled());
  auto counts = [&] {
    return std::make_pair(
        DomainCount(&internal::PerDomainCounters::cancelled,
                    FiberType::FIBER_TYPE_BUNDLE_ROOT) -
            roots_before,
        DomainCount(&internal::PerDomainCounters::cancelled,
                    FiberType::FIBER_TYPE_BUNDLE) -
            fibers_before);
  };
  // Three roots and three fibers: the top root, the fiber in it, and the
  // bundle and fiber of each level below.
  const std::pair<std::int64_t, std::int64_t> three_each(3, 3);
  if (cooperative) {
    EXPECT_EQ(counts(), three_each);
  }
  // A second Cancel must change no counter, because every descendant is already cancelled and is
  // skipped.
  top.root()->Cancel();
  if (cooperative) {
    EXPECT_EQ(counts(), three_each);
  }
  top.JoinAll();
  // Each level adds 1 once after its wait returns, so 3 means every level saw the cancellation
  // exactly once.
  EXPECT_EQ(saw_cancel.load(), 3);
  EXPECT_FALSE(Cancelled());
}

TEST(FiberDeadlineTest, EarlierContextDeadlineCancelsTheFiberWhenItPasses) {
  Bundle bundle;
  absl::Time deadline;
  absl::Time cancelled_at;
  {
    deadline = absl::Now() + absl::Milliseconds(20);
    // The context exists only around Add. The fiber takes its deadline at creation and is
    // cancelled when that deadline passes, while the root was made before this context and is
    // untouched.
    base::WithContext context(
        base::ContextBuilder(base::CurrentContext()).set_deadline(deadline)
            .BuildValue());
    bundle.Add([&] {
      AwaitCancel();
      cancelled_at = absl::Now();
    });
  }
  bundle.JoinAll();
  // The cancellation is never seen before the deadline, so the recorded time is at or after it.
  EXPECT_GE(cancelled_at, deadline);
  EXPECT_FALSE(bundle.root()->cancelled());  // only the fiber was
}

TEST(FiberDeadlineTest, InfinitePastStartsCancelled) {
  Bundle bundle;
  bool cancelled_at_start = false;
  {
    // A deadline of InfinitePast has already passed at creation, so the fiber is cancelled before
    // its body runs.
    base::WithContext context(base::ContextBuilder(base::CurrentContext())
                                  .set_deadline(absl::InfinitePast())
                                  .BuildValue());
    bundle.Add([&] { cancelled_at_start = Cancelled(); });
  }
  bundle.JoinAll();
  EXPECT_TRUE(cancelled_at_start);
}

TEST(FiberDeadlineTest, ParentDeadlineIsInheritedWithoutATimerOfItsOwn) {
  const absl::Time deadline = absl::Now() + absl::Hours(2);
  base::WithContext context(
      base::ContextBuilder(base::CurrentContext()).set_deadline(deadline)
          .BuildValue());
  Bundle bundle;
  // The root is made inside the context and takes its deadline; its child then inherits the same
  // value from the root.
  EXPECT_EQ(bundle.root()->deadline(), deadline);
  absl::Time child_deadline;
  bundle.Add([&] { child_deadline = Fiber::Current()->deadline(); });
  bundle.JoinAll();
  EXPECT_EQ(child_deadline, deadline);
}

TEST(FiberCurrentTest, CancelledMakesNoFiberAndOnCancelMakesTheDynamicOne) {
  std::thread fresh([] {
    EXPECT_EQ(CurrentFiberOrNull(), nullptr);
    // On a thread with no fiber, Cancelled answers false and leaves the slot empty, as the next
    // check shows.
    EXPECT_FALSE(Cancelled());
    EXPECT_EQ(CurrentFiberOrNull(), nullptr);
    // OnCancel needs a fiber, so it makes the thread's dynamic fiber.
    const Case on_cancel = OnCancel();
    Fiber* dynamic = CurrentFiberOrNull();
    ASSERT_NE(dynamic, nullptr);
    EXPECT_EQ(dynamic->type(), FiberType::FIBER_TYPE_DYNAMIC);
    EXPECT_EQ(Fiber::Current(), dynamic);
    // The fiber is not cancelled and a deadline of InfinitePast has already passed, so SelectUntil
    // returns -1 at once.
    EXPECT_EQ(SelectUntil(nullptr, absl::InfinitePast(), CaseVector{on_cancel}),
              -1);
    // Freed at thread exit: the leak checker and, in cooperative mode, the
    // alive counter show it.
  });
  fresh.join();
}

TEST(FiberCurrentTest, DynamicFiberIsFreedAtThreadExitAfterItsChildren) {
  const bool cooperative = internal::CooperativeScheduling();
  const std::int64_t alive_before =
      cooperative ? DomainCount(&internal::PerDomainCounters::alive,
                                FiberType::FIBER_TYPE_DYNAMIC)
                  : 0;
  std::atomic<int> ran{0};
  std::thread user([&] {
    Bundle bundle;
    bundle.Add([&ran] { ran.fetch_add(1); });
    bundle.JoinAll();
  });
  // At thread exit the slot's destructor frees the dynamic fiber once its bundle root is joined,
  // so the alive count of dynamic fibers returns to its baseline.
  user.join();
  EXPECT_EQ(ran.load(), 1);
  if (cooperative) {
    EXPECT_EQ(DomainCount(&internal::PerDomainCounters::alive,
                          FiberType::FIBER_TYPE_DYNAMIC),
              alive_before);
  }
}

TEST(FiberOptionsTest, NameDecodesTheLengthInFrontOfIt) {
  EXPECT_EQ(FiberOptions().name(), "");
  // 127 is the longest one-byte length and 128 the shortest four-byte one; 200 and the empty name
  // cover the rest of both layouts.
  for (const std::string& name :
       {std::string("fiber"), std::string(200, 'n'), std::string(127, 'x'),
        std::string(128, 'y'), std::string()}) {
    SCOPED_TRACE(name.size());
    FiberName stored(name);
    EXPECT_EQ(FiberOptions().set_name(stored.get()).name(), name);
  }
  FiberName five("fiver");
  // A 5-character name stores its length in the single byte before the first character.
  EXPECT_EQ(five.get()[-1], 5);
  FiberName long_name(std::string(200, 'n'));
  const unsigned char* p =
      reinterpret_cast<const unsigned char*>(long_name.get()) - 4;
  // For 200 the four bytes before hold ~200 as a little-endian word. p[3] is made unsigned before
  // the shift because it is 0xFF here, and shifting the promoted int by 24 would overflow.
  EXPECT_EQ(p[0] | p[1] << 8 | p[2] << 16 | static_cast<unsigned>(p[3]) << 24,
            ~200u);
}

TEST(FiberOptionsTest, NameAndStackReachTheBody) {
  FiberName name("named-fiber");
  Bundle bundle;
  absl::Notification done;
  // A bundle fiber made with new under the root joins and frees itself when its body returns, so
  // there is no delete; the root's JoinAll still waits for it.
  new Fiber(Fiber::BundleFiberType(), bundle.root(),
            [&done] {
              EXPECT_EQ(Fiber::Current()->options().name(), "named-fiber");
              EXPECT_EQ(Fiber::Current()->options().GetStackSize(), 1u << 20);
              done.Notify();
            },
            FiberOptions().set_name(name.get()).set_stack_size(1 << 20));
  bundle.JoinAll();
  EXPECT_TRUE(done.HasBeenNotified());
}

// A domain thread made for a schedulable takes the stack class of what the
// fiber it carries asks for, else the domain's default.
TEST(FiberOptionsTest, DomainThreadTakesTheStackTheFiberAsksFor) {
  constexpr int kDomainDefault = 65536;
  struct Case {
    std::size_t requested;
    bool carries_fiber;
    std::size_t stack;
  };
  // A 5 MiB request is rounded up to its 8 MiB class only when the schedulable carries the fiber
  // flag. Without the flag, or with a request of 0, the domain default of 65536 applies.
  for (const Case& c : std::vector<Case>{
           {5 << 20, true, 8 << 20},  // rounded up to its class
           {5 << 20, false, kDomainDefault},
           {0, true, kDomainDefault},
       }) {
    SCOPED_TRACE(testing::Message() << c.requested << " " << c.carries_fiber);
    std::size_t stack = 0;
    Bundle bundle;
    new Fiber(
        Fiber::BundleFiberType(), bundle.root(),
        [&] {
          base::scheduling::Schedulable schedulable(
              base::scheduling::Schedulable::kExecutable, nullptr);
          // The current fiber is set as the argument so that its stack request can be read through
          // the schedulable.
          schedulable.argument = Fiber::Current();
          if (c.carries_fiber) {
            schedulable.set_managed_flag(
                base::scheduling::Schedulable::kFiberFlag);
          }
          stack = internal::ThreadOptionsForSchedulable(&schedulable,
                                                        kDomainDefault)
                      .stack_size();
        },
        FiberOptions().set_stack_size(c.requested));
    bundle.JoinAll();
    EXPECT_EQ(stack, c.stack);
  }
}

// The body runs on a stack of at least the size the fiber asks for, also
// when the fiber waits for its slot behind one of the default size.
TEST(FiberOptionsTest, BodyRunsOnAStackOfTheSizeItAsksFor) {
  constexpr std::size_t kStack = std::size_t{8} << 20;
  std::atomic<bool> large_started{false};
  std::size_t stack = 0;
  Bundle bundle;
  // Cooperatively, holds the bundle's one slot until the large fiber is
  // queued; not an Abseil wait, which would hand the slot on.
  bundle.Add([&] {
    while (!large_started.load()) std::this_thread::yield();
  });
  // The constructor starts the fiber at once. Cooperatively it queues behind the spinning fiber
  // that holds the bundle's one slot, and setting the flag afterwards releases that slot.
  new Fiber(Fiber::BundleFiberType(), bundle.root(),
            [&] { stack = internal::CurrentThreadStack().size; },
            FiberOptions().set_stack_size(kStack));
  large_started = true;
  bundle.JoinAll();
  // At least, not equal: the thread may come from a larger stack class.
  EXPECT_GE(stack, kStack);
}

TEST(WriteUnlessCancelledOrExpiredTest, CancelledFiberWritesNothing) {
  Channel<int> channel(1);
  Bundle bundle;
  // The cancelled root makes the fiber start cancelled, so the write returns false before any
  // select.
  bundle.root()->Cancel();
  bool written = true;
  bundle.Add([&] { written = channel.writer()->WriteUnlessCancelledOrExpired(7); });
  bundle.JoinAll();
  EXPECT_FALSE(written);
  int value = 0;
  bool ok = false;
  // The buffered channel is still empty, so a read with an already-passed deadline finds nothing
  // and gives -1.
  EXPECT_EQ(SelectUntil(nullptr, absl::InfinitePast(),
                        CaseVector{channel.reader()->OnRead(&value, &ok)}),
            -1);
}

TEST(WriteUnlessCancelledOrExpiredTest, UnbufferedWithoutReaderGivesUpAtDeadline) {
  // Capacity 0 with no reader means the write case never becomes ready, so SelectUntil returns at
  // the context deadline and the write reports false.
  Channel<int> channel(0);
  const absl::Time deadline = absl::Now() + absl::Milliseconds(10);
  base::WithContext context(
      base::ContextBuilder(base::CurrentContext()).set_deadline(deadline)
          .BuildValue());
  EXPECT_FALSE(channel.writer()->WriteUnlessCancelledOrExpired(7));
  EXPECT_GE(absl::Now(), deadline);
}

TEST(WriteUnlessCancelledOrExpiredTest, ReaderTakesTheValue) {
  Channel<int> channel(0);
  int read = 0;
  std::thread reader([&] { EXPECT_TRUE(channel.reader()->Read(&read)); });
  // The write case is index 1 of the select, so the reader taking the value makes the call return
  // true.
  EXPECT_TRUE(channel.writer()->WriteUnlessCancelledOrExpired(7));
  reader.join();
  EXPECT_EQ(read, 7);
}

TEST(FiberPoolTest, NextFiberOfAClassRunsOnTheWorkerThatFinishedLast) {
  if (internal::CooperativeScheduling()) GTEST_SKIP() << "no worker pool";
  // A class no other case uses, so that its workers are this case's.
  constexpr std::size_t kStack = std::size_t{1} << 21;
  // A 2 MiB class that no other case uses, so the pool's workers of this class serve only these
  // two fibers.
  const int size_class = internal::StackSizeToStackSizeClass(kStack);
  CommonFiberThreadPool* pool = GetPreemptiveThreadPool();
  std::thread::id ran_on[2];
  for (std::thread::id& id : ran_on) {
    Bundle bundle;
    new Fiber(Fiber::BundleFiberType(), bundle.root(),
              [&id] { id = std::this_thread::get_id(); },
              FiberOptions().set_stack_size(kStack));
    bundle.JoinAll();
    // The join returns before the worker is back on the idle list.
    while (pool->ClassCountsForTesting(size_class).num_active != 0) {
      sched_yield();
    }
  }
  // The idle worker that finished last is reused first, so both bodies ran on the same thread.
  EXPECT_EQ(ran_on[0], ran_on[1]);
}

// Bulk file work runs logging and protobuf code on default-class workers,
// whose stacks the sanitizer builds enlarge.
TEST(FiberPoolTest, LoggingAndParsingFitTheDefaultStack) {
  Bundle bundle;
  bool parsed = false;
  bundle.Add([&parsed] {
    google::protobuf::FileDescriptorProto file;
    thread::fiber::FiberType_descriptor()->file()->CopyTo(&file);
    const std::string bytes = file.SerializeAsString();
    google::protobuf::FileDescriptorProto reparsed;
    // The reparse and the check of the enum's value count show that the full round trip completed
    // on a fiber's default-class stack.
    parsed = reparsed.ParseFromString(bytes) &&
             reparsed.enum_type(0).value_size() == 8;
    LOG(INFO) << "parsed " << reparsed.name() << " on a fiber: "
              << reparsed.ShortDebugString();
  });
  bundle.JoinAll();
  EXPECT_TRUE(parsed);
}

TEST(FiberModuleTest, ThreadExitHandlerInitialiserIsRegistered) {
  // The module must register this initializer under this name.
  EXPECT_TRUE(
      TavoroInitializer::IsRegistered("module", "fiber_thread_exit_handler"));
}

}  // namespace
}  // namespace thread
