// Fibers scheduled cooperatively on a pthread domain of concurrency 2. The
// mode is chosen once per process, so these cases, and the common ones of
// fiber_test.cc, run in a program of their own with the flags set at load.

#include <atomic>
#include <cstdint>

#include "absl/synchronization/mutex.h"
#include "base/scheduling/domain.h"
#include "gtest/gtest.h"
#include "thread/fiber/fiber-internal.h"
#include "thread/fiber/fiber.h"
#include "thread/fiber/fiber.pb.h"
#include "thread/fiber/init-domain.h"

extern std::int32_t FLAGS_fibers_default_domain_concurrency;

namespace thread {
namespace {

using thread::fiber::FiberType;

const bool cooperative_flags_set = [] {
  FLAGS_fibers_use_cooperative_scheduling = true;
  FLAGS_fibers_default_domain_concurrency = 2;
  return true;
}();

TEST(CooperativeFiberTest, RunsOnTheDefaultPthreadDomain) {
  ASSERT_TRUE(cooperative_flags_set);
  EXPECT_TRUE(internal::CooperativeScheduling());
  EXPECT_EQ(DefaultDomain()->name(), "pthread-default");
  EXPECT_EQ(DefaultDomain()->concurrency(), 2);
  bool on_schedulable = false;
  Bundle bundle;
  bundle.Add([&] {
    on_schedulable = base::scheduling::Domain::CurrentThreadSchedulable() !=
                     nullptr;
  });
  bundle.JoinAll();
  EXPECT_TRUE(on_schedulable);
}

// Each fiber waits for its turn, so most of them block on the condition
// variable while holding no slot.
TEST(CooperativeFiberTest, FibersContendingOnAMutexAndCondVarFinish) {
  constexpr int kFibers = 16;
  absl::Mutex mu;
  absl::CondVar turn_changed;
  int turn = 0;
  Bundle bundle;
  for (int i = kFibers - 1; i >= 0; --i) {
    bundle.Add([&, i] {
      absl::MutexLock lock(&mu);
      while (turn != i) turn_changed.Wait(&mu);
      ++turn;
      turn_changed.SignalAll();
    });
  }
  bundle.JoinAll();
  absl::MutexLock lock(&mu);
  EXPECT_EQ(turn, kFibers);
}

TEST(CooperativeFiberTest, CreatedFinishedAndAliveCountsMatchPerType) {
  Fiber::Current();  // the thread's dynamic fiber is counted already
  internal::PerDomainCounters& counters =
      *DefaultDomain()->MutableCounters();
  struct Snapshot {
    std::int64_t created, finished, alive;
  };
  auto snapshot = [&](FiberType type) {
    return Snapshot{counters.created[type].load(),
                    counters.finished[type].load(),
                    counters.alive[type].load()};
  };
  const Snapshot roots = snapshot(FiberType::FIBER_TYPE_BUNDLE_ROOT);
  const Snapshot fibers = snapshot(FiberType::FIBER_TYPE_BUNDLE);
  {
    Bundle bundle;
    for (int i = 0; i < 10; ++i) bundle.Add([] {});
    bundle.JoinAll();
  }
  const Snapshot roots_after = snapshot(FiberType::FIBER_TYPE_BUNDLE_ROOT);
  const Snapshot fibers_after = snapshot(FiberType::FIBER_TYPE_BUNDLE);
  EXPECT_EQ(roots_after.created - roots.created, 1);
  EXPECT_EQ(roots_after.finished - roots.finished, 1);
  EXPECT_EQ(roots_after.alive, roots.alive);
  EXPECT_EQ(fibers_after.created - fibers.created, 10);
  EXPECT_EQ(fibers_after.finished - fibers.finished, 10);
  EXPECT_EQ(fibers_after.alive, fibers.alive);
  EXPECT_EQ(counters.running[FiberType::FIBER_TYPE_BUNDLE].load(), 0);
}

}  // namespace
}  // namespace thread
