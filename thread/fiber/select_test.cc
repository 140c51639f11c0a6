/*
 * Table-driven tests run SelectUntil over PermanentEvent cases with polling, passed, short and
 * unbounded deadlines, notifying events beforehand or from a second thread once SelectPeer shows a
 * linked waiter, and require every ring empty afterwards. Further tests drive the wait through a
 * clock whose AwaitWithDeadline never waits, check that repeated polls over two ready events
 * return both indexes, and that one Notify completes four blocked threads.
 */
#include "thread/fiber/select.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "thread/fiber/select_peer.h"

namespace thread {

namespace {

// How far off a row's deadline is; DeadlineOf turns it into an absl::Time at the moment of the
// select.
enum class Deadline { kPoll, kPassed, kShort, kInfinite };

constexpr absl::Duration kShort = absl::Milliseconds(50);

absl::Time DeadlineOf(Deadline deadline) {
  switch (deadline) {
    case Deadline::kPoll:
      return absl::InfinitePast();
    case Deadline::kPassed:
      return absl::Now() - absl::Seconds(1);
    case Deadline::kShort:
      return absl::Now() + kShort;
    case Deadline::kInfinite:
      return absl::InfiniteFuture();
  }
  return absl::InfinitePast();
}

TEST(SelectUntilTest, OverEvents) {
  struct Row {
    const char* what;
    int events;  // one case per event, in order
    std::vector<int> notified_before;
    Deadline deadline;
    int notified_while_waiting;  // -1: none
    int result;
  };
  // The 'no case, short deadline' row traces as: no cases but a finite deadline, so the select
  // waits, its timeout sets picked to n = 0, and 0 is not below n, giving -1.
  for (const Row& row : std::vector<Row>{
           {"poll on a notified event", 2, {1}, Deadline::kPoll, -1, 1},
           {"poll on no notified event", 2, {}, Deadline::kPoll, -1, -1},
           {"notified while waiting", 3, {}, Deadline::kInfinite, 2, 2},
           {"notified twice, then waited on", 1, {0, 0}, Deadline::kInfinite,
            -1, 0},
           {"passed deadline", 2, {}, Deadline::kPassed, -1, -1},
           {"short deadline", 1, {}, Deadline::kShort, -1, -1},
           {"no case, short deadline", 0, {}, Deadline::kShort, -1, -1},
           {"no case, no deadline", 0, {}, Deadline::kInfinite, -1, -1},
           {"no case, poll", 0, {}, Deadline::kPoll, -1, -1},
       }) {
    SCOPED_TRACE(row.what);
    std::vector<PermanentEvent> events(row.events);
    CaseVector cases;
    for (PermanentEvent& event : events) cases.push_back(event.OnNotified());
    for (int i : row.notified_before) events[i].Notify();

    std::thread notifier;
    if (row.notified_while_waiting >= 0) {
      // The notifier waits until the select has linked that event's state, so Notify finds a
      // waiter rather than a case that Handle completes while arming.
      notifier = std::thread([&] {
        PermanentEvent* event = &events[row.notified_while_waiting];
        while (SelectPeer::Waiters(event) == 0) std::this_thread::yield();
        event->Notify();
      });
    }
    const absl::Time deadline = DeadlineOf(row.deadline);
    EXPECT_EQ(SelectUntil(nullptr, deadline, cases), row.result);
    if (row.deadline == Deadline::kShort) {
      EXPECT_GE(absl::Now(), deadline);
    }
    if (notifier.joinable()) notifier.join();
    // Every ring is as it was: empty.
    for (PermanentEvent& event : events) {
      EXPECT_EQ(SelectPeer::Waiters(&event), 0);
    }
    for (size_t i = 0; i < events.size(); ++i) {
      const bool notified =
          static_cast<int>(i) == row.notified_while_waiting ||
          std::count(row.notified_before.begin(), row.notified_before.end(),
                     static_cast<int>(i)) > 0;
      EXPECT_EQ(events[i].HasBeenNotified(), notified) << i;
    }
  }
}

// A simulated clock whose deadline has always just passed.
class ExpiredClock : public util::Clock {
 public:
  absl::Time TimeNow() override { return absl::UnixEpoch(); }
  void Sleep(absl::Duration) override {}
  void SleepUntil(absl::Time) override {}
  bool AwaitWithDeadline(absl::Mutex* mu, const absl::Condition& cond,
                         absl::Time) override {
    mu->AssertHeld();
    ++awaits;
    // Evaluates the condition once without waiting: with picked still -1 it is false, and
    // ClockBlock then sets picked to the case count as if the deadline had passed.
    return cond.Eval();
  }
  int awaits = 0;
};

TEST(SelectUntilTest, SimulatedClockDecidesTheDeadline) {
  ExpiredClock clock;
  PermanentEvent event;
  const absl::Time start = absl::Now();
  EXPECT_EQ(SelectUntil(&clock, start + absl::Hours(1),
                        CaseVector{event.OnNotified()}),
            -1);
  EXPECT_LT(absl::Now() - start, absl::Minutes(1));
  // One await: ClockBlock chose the simulated clock, since it is neither null nor the real clock
  // and the deadline is finite.
  EXPECT_EQ(clock.awaits, 1);
  EXPECT_EQ(SelectPeer::Waiters(&event), 0);

  // Completed cases need no wait.
  event.Notify();
  EXPECT_EQ(SelectUntil(&clock, start + absl::Hours(1),
                        CaseVector{event.OnNotified()}),
            0);
  // Handle completed the notified case while arming, so ClockBlock was skipped and the count
  // stayed 1.
  EXPECT_EQ(clock.awaits, 1);
}

TEST(SelectUntilTest, ReadyCasesAreChosenInTurn) {
  PermanentEvent first;
  PermanentEvent second;
  first.Notify();
  second.Notify();
  const CaseVector cases = {first.OnNotified(), second.OnNotified()};
  int chosen[2] = {0, 0};
  for (int i = 0; i < 1000; ++i) {
    // Each poll's arming order hangs on the low bit of one draw from the shared LFSR, which
    // decides whether case 0 or case 1 is handled first.
    const int result = SelectUntil(nullptr, absl::InfinitePast(), cases);
    ASSERT_TRUE(result == 0 || result == 1) << result;
    ++chosen[result];
  }
  EXPECT_GT(chosen[0], 0);
  EXPECT_GT(chosen[1], 0);
}

TEST(PermanentEventTest, NotifyWakesEveryWaiter) {
  PermanentEvent event;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      // A local event nobody notifies keeps a second state linked, which the select must
      // unregister after the shared event completes it.
      PermanentEvent never;
      const int result = SelectUntil(
          nullptr, absl::InfiniteFuture(),
          CaseVector{never.OnNotified(), event.OnNotified()});
      if (result == 1) ++woken;
    });
  }
  while (SelectPeer::Waiters(&event) < 4) std::this_thread::yield();
  EXPECT_FALSE(event.HasBeenNotified());
  event.Notify();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(event.HasBeenNotified());
}

}  // namespace
}  // namespace thread
