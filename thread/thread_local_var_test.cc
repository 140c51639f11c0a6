/*
 * Exercises Var, a per-thread variable built from a prototype Instance: each thread's first Get()
 * makes that thread's own copy with Clone(). Counted tallies its live objects in a shared atomic,
 * so each test can read when prototypes and copies are freed. The tests cover id reuse, copies
 * freed at thread exit or when the variable is destroyed, and a dying process that frees nothing.
 */
#include "thread/thread_local_var.h"

#include <atomic>
#include <memory>
#include <thread>

#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"
#include "base/process_state.h"

namespace thread {
namespace local {
namespace internal {
namespace {

// Counts live instances of itself.
class Counted : public Instance {
 public:
  // The constructor and destructor keep *live_ equal to the number of existing Counted objects,
  // clones included, since Clone() goes through this constructor.
  explicit Counted(std::atomic<int>* live) : live_(live) { ++*live_; }
  Instance* Clone() const override { return new Counted(live_); }

 protected:
  ~Counted() override { --*live_; }

 private:
  std::atomic<int>* live_;
};

TEST(ThreadLocalVarTest, IdsAreReusedLastFreedFirst) {
  std::atomic<int> live{0};
  auto a = std::make_unique<Var>(new Counted(&live));
  auto b = std::make_unique<Var>(new Counted(&live));
  auto c = std::make_unique<Var>(new Counted(&live));
  // Ids come out consecutively: with a at id n, b gets n+1 and c gets n+2.
  EXPECT_EQ(b->id(), a->id() + 1);
  EXPECT_EQ(c->id(), a->id() + 2);
  const int64_t freed = b->id();
  b.reset();  // never used by any thread: frees its prototype and id only
  EXPECT_EQ(live.load(), 2);
  auto d = std::make_unique<Var>(new Counted(&live));
  // d takes b's freed id rather than n+3.
  EXPECT_EQ(d->id(), freed);
}

TEST(ThreadLocalVarTest, EachThreadGetsItsOwnCopyReleasedAtExit) {
  std::atomic<int> live{0};
  Var var(new Counted(&live));
  Instance* mine = var.Get();
  EXPECT_EQ(var.Get(), mine);
  // Two live objects, the prototype and this thread's copy; the second Get() returned the same
  // copy and made no new one.
  EXPECT_EQ(live.load(), 2);
  Instance* theirs = nullptr;
  std::thread([&] { theirs = var.Get(); }).join();
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(live.load(), 2);  // the other thread's copy went with it
}

TEST(ThreadLocalVarTest, DestroyingVariableReleasesCopiesOfLiveThreads) {
  std::atomic<int> live{0};
  auto var = std::make_unique<Var>(new Counted(&live));
  absl::Notification got, destroyed;
  std::thread user([&] {
    var->Get();
    got.Notify();
    destroyed.WaitForNotification();
  });
  got.WaitForNotification();
  EXPECT_EQ(live.load(), 2);
  var.reset();
  // Zero while the user thread is still blocked: destroying var freed the prototype and that
  // thread's copy too.
  EXPECT_EQ(live.load(), 0);
  destroyed.Notify();
  user.join();  // its exit finds the slot already cleared
  EXPECT_EQ(live.load(), 0);
}

// After SignalThatProcessIsDying(), var.reset() frees nothing and keeps its id, so three Counted
// stay live (prototype, copy, next's prototype) and next gets a different id; _exit reports 0 only
// when both hold, skipping destructors.
TEST(ThreadLocalVarDeathTest, DyingProcessFreesNothing) {
  EXPECT_EXIT(
      {
        std::atomic<int> live{0};
        auto var = std::make_unique<Var>(new Counted(&live));
        var->Get();
        const int64_t id = var->id();
        base::SignalThatProcessIsDying();
        var.reset();
        Var next(new Counted(&live));
        _exit(live.load() == 3 && next.id() != id ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace internal
}  // namespace local
}  // namespace thread
