/*
 * Tests channels: hand-off timing with and without a buffer, ordering, close, selects that hold
 * both ends of one channel, move-only, copied and counted values, races among many threads, and
 * fatal misuse. ChannelPeer is a friend of the channel types. It reads the waiter rings and the
 * buffered count under the channel mutex, so a test can wait until a thread is truly linked as a
 * waiter instead of sleeping. Race tests release each round through atomic counters.
 */
#include "thread/fiber/channel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "thread/fiber/select_peer.h"

namespace thread {

// Looks at a channel's rings and buffer under its mutex.
class ChannelPeer {
 public:
  template <typename T>
  static int WaitingReaders(Channel<T>* channel) {
    // Each peer accessor takes the channel mutex so that the ring it reads cannot change while it
    // is counted.
    absl::MutexLock lock(&channel->state_.mu_);
    return SelectPeer::RingSize(channel->state_.waiting_readers_);
  }
  template <typename T>
  static int WaitingWriters(Channel<T>* channel) {
    absl::MutexLock lock(&channel->state_.mu_);
    return SelectPeer::RingSize(channel->state_.waiting_writers_);
  }
  template <typename T>
  static size_t Buffered(Channel<T>* channel) {
    absl::MutexLock lock(&channel->state_.mu_);
    return channel->state_.count_;
  }
  // Blocks until `readers` reads and `writers` writes wait on the channel.
  template <typename T>
  static void AwaitWaiters(Channel<T>* channel, int readers, int writers) {
    internal::ChannelState<T>& state = channel->state_;
    // Await needs the mutex held. It releases the mutex while waiting and returns with it held
    // again, here dropped at scope exit.
    absl::MutexLock lock(&state.mu_);
    // absl::Condition passes one argument pointer, so the state and both target counts travel
    // together in this struct.
    struct Want {
      internal::ChannelState<T>* state;
      int readers, writers;
    } want{&state, readers, writers};
    // The unary + turns the captureless lambda into the plain function pointer that this Condition
    // constructor takes. The condition is checked again whenever the mutex is released, so Await
    // returns only once both rings have exactly the wanted sizes.
    state.mu_.Await(absl::Condition(
        +[](Want* w) {
          const internal::ChannelState<T>& s = *w->state;
          return SelectPeer::RingSize(s.waiting_readers_) == w->readers &&
                 SelectPeer::RingSize(s.waiting_writers_) == w->writers;
        },
        &want));
  }

};

namespace {

using ::testing::ElementsAre;

TEST(ChannelTest, UnbufferedWriteWaitsForAReaderAndReadForAWriter) {
  Channel<int> channel(0);
  std::atomic<int> step{0};
  int wrote_at = 0;
  std::thread writer([&] {
    channel.writer()->Write(42);
    wrote_at = ++step;
  });
  // Once the writer is linked, it is known to be blocked with no reader, so the step taken here
  // (1) comes before the Write returns (2).
  ChannelPeer::AwaitWaiters(&channel, 0, 1);
  const int reading_at = ++step;  // the write has not returned yet
  int value = 0;
  // This Read finds the linked writer and takes the value straight from it, which also releases
  // that writer.
  EXPECT_TRUE(channel.reader()->Read(&value));
  writer.join();
  EXPECT_EQ(value, 42);
  EXPECT_EQ(reading_at, 1);
  EXPECT_EQ(wrote_at, 2);

  int read_at = 0;
  bool ok = false;
  std::thread reader([&] {
    ok = channel.reader()->Read(&value);
    read_at = ++step;
  });
  // The same check with the roles swapped: the reader waits first, and the steps continue at 3 and
  // 4.
  ChannelPeer::AwaitWaiters(&channel, 1, 0);
  const int writing_at = ++step;  // the read has not returned yet
  channel.writer()->Write(7);
  reader.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(writing_at, 3);
  EXPECT_EQ(read_at, 4);
}

// Stops only when a Read returns false, so this returns only for a channel that is closed and then
// drained.
std::vector<int> ReadAll(Channel<int>* channel) {
  std::vector<int> values;
  int value;
  while (channel->reader()->Read(&value)) values.push_back(value);
  return values;
}

TEST(ChannelTest, BufferedKeepsOrderAndAWaitingWriterFollowsInTheSameStep) {
  Channel<int> channel(2);
  channel.writer()->Write(1);
  channel.writer()->Write(2);
  // The buffer already holds 1 and 2, at capacity, so this write is linked as a waiting writer.
  std::thread writer([&] { channel.writer()->Write(3); });
  ChannelPeer::AwaitWaiters(&channel, 0, 1);
  int value = 0;
  EXPECT_TRUE(channel.reader()->Read(&value));
  EXPECT_EQ(value, 1);
  // The read that made room also took the writer's value in.
  EXPECT_EQ(ChannelPeer::Buffered(&channel), 2u);
  EXPECT_EQ(ChannelPeer::WaitingWriters(&channel), 0);
  // The writer was released during that read, so this join does not depend on any further read.
  writer.join();
  channel.writer()->Close();
  // 3 came in behind 2, so the buffered values still come out in the order written.
  EXPECT_THAT(ReadAll(&channel), ElementsAre(2, 3));
}

TEST(ChannelTest, CloseDeliversBufferedValuesThenNotOk) {
  Channel<int> channel(3);
  channel.writer()->Write(1);
  channel.writer()->Write(2);
  channel.writer()->Close();
  EXPECT_THAT(ReadAll(&channel), ElementsAre(1, 2));
  int value = -5;
  // The buffer is drained and the channel closed, so Read returns false without touching the
  // destination.
  EXPECT_FALSE(channel.reader()->Read(&value));
  EXPECT_EQ(value, -5);  // untouched

  Channel<int> empty(0);
  bool ok = true;
  std::thread reader([&] { ok = empty.reader()->Read(&value); });
  // The reader is linked on an unbuffered, empty channel, and Close releases it with ok false
  // through CloseAndReleaseReaders.
  ChannelPeer::AwaitWaiters(&empty, 1, 0);
  empty.writer()->Close();
  reader.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, -5);
}

TEST(ChannelTest, SelectNeverMatchesItsOwnReadAndWrite) {
  Channel<int> channel(0);
  int in = 0;
  int out = 9;
  bool ok = false;
  const CaseVector cases = {channel.reader()->OnRead(&in, &ok),
                            channel.writer()->OnWrite(&out)};
  // The InfinitePast deadline makes this a poll. It returns -1 because StartTransfer refuses to
  // pair the read and the write of one select.
  EXPECT_EQ(SelectUntil(nullptr, absl::InfinitePast(), cases), -1);
  // With a real deadline both cases are linked while waiting. The zero ring sizes checked below
  // show they were unlinked after the timeout.
  EXPECT_EQ(SelectUntil(nullptr, absl::Now() + absl::Milliseconds(20), cases),
            -1);
  EXPECT_EQ(ChannelPeer::WaitingReaders(&channel), 0);
  EXPECT_EQ(ChannelPeer::WaitingWriters(&channel), 0);

  // Another thread's read takes the write case.
  std::thread reader([&] { EXPECT_TRUE(channel.reader()->Read(&in)); });
  ChannelPeer::AwaitWaiters(&channel, 1, 0);
  // 1 is the index of the write case. The other thread's read takes 9 from it, while the read case
  // stays unmatched.
  EXPECT_EQ(SelectUntil(nullptr, absl::InfiniteFuture(), cases), 1);
  reader.join();
  EXPECT_EQ(in, 9);
}

// Counts live objects.
struct Counted {
  // live goes up on every construction and down on every destruction; assignments leave it as it
  // is.
  static std::atomic<int> live;
  Counted() { ++live; }
  Counted(const Counted&) { ++live; }
  Counted(Counted&&) noexcept { ++live; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { --live; }
};
std::atomic<int> Counted::live{0};

TEST(ChannelTest, ValueKinds) {
  {
    // Only the rvalue Write and OnWrite are used with this move-only type, and both use
    // MoveTransfer.
    Channel<std::unique_ptr<int>> channel(1);
    channel.writer()->Write(std::make_unique<int>(5));
    std::unique_ptr<int> value;
    ASSERT_TRUE(channel.reader()->Read(&value));
    EXPECT_EQ(*value, 5);
    std::unique_ptr<int> moved = std::make_unique<int>(6);
    std::thread reader([&] { EXPECT_TRUE(channel.reader()->Read(&value)); });
    // The channel's buffer is empty again at this point, so the write is either buffered or handed
    // to the reader. Both paths move out of `moved` and return case 0.
    EXPECT_EQ(SelectUntil(nullptr, absl::InfiniteFuture(),
                          CaseVector{channel.writer()->OnWrite(&moved)}),
              0);
    reader.join();
    EXPECT_EQ(moved, nullptr);
    EXPECT_EQ(*value, 6);
  }
  {
    Channel<std::function<void()>> channel(0);
    int calls = 0;
    const std::function<void()> work = [&calls] { ++calls; };
    // The lvalue `work` chooses the const T& overload and its CopyTransfer.
    std::thread writer([&] { channel.writer()->Write(work); });
    std::function<void()> received;
    ASSERT_TRUE(channel.reader()->Read(&received));
    writer.join();
    received();
    work();  // copied, not moved
    EXPECT_EQ(calls, 2);
  }
  {
    Channel<Counted> channel(3);
    // The temporary is move-constructed into a buffer slot and then destroyed, which leaves one
    // live object for each buffered value.
    channel.writer()->Write(Counted());
    channel.writer()->Write(Counted());
    EXPECT_EQ(Counted::live, 2);
  }
  EXPECT_EQ(Counted::live, 0);  // buffered values went with the channel
}

// Writer w wrote w * values_per_writer + i for i from 0: each value was
// received exactly once, and each reader got each writer's in the order
// written.
void ExpectEachValueOnceInWriteOrder(
    const std::vector<std::vector<int>>& received, int writers,
    int values_per_writer) {
  // seen counts how often each value arrived, indexed by the value itself.
  std::vector<int> seen(writers * values_per_writer, 0);
  for (const std::vector<int>& values : received) {
    std::vector<int> last(writers, -1);
    for (const int value : values) {
      ++seen[value];
      // The quotient is the writer and the remainder its position. For example, with 20000 values
      // per writer, 40005 is writer 2's position 5, and it must exceed the last position this
      // reader saw from writer 2. Starting at -1 lets position 0 pass.
      EXPECT_GT(value % values_per_writer, last[value / values_per_writer]);
      last[value / values_per_writer] = value % values_per_writer;
    }
  }
  // seen has exactly writers * values_per_writer entries, so this count matches only if every
  // entry is 1.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1),
            writers * values_per_writer);
}

TEST(ChannelTest, ManyWritersAndReaders) {
  constexpr int kThreads = 4;
  constexpr int kValues = 20000;
  // Capacity 0 covers direct hand-off, 1 a buffer that is nearly always full, and 200 a roomy
  // buffer.
  for (const size_t capacity : {0, 1, 200}) {
    SCOPED_TRACE(capacity);
    Channel<int> channel(capacity);
    std::vector<std::vector<int>> received(kThreads);
    std::vector<std::thread> readers;
    for (int r = 0; r < kThreads; ++r) {
      readers.emplace_back([&channel, &received, r] {
        received[r] = ReadAll(&channel);
      });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < kThreads; ++w) {
      writers.emplace_back([&channel, w] {
        for (int i = 0; i < kValues; ++i) {
          channel.writer()->Write(w * kValues + i);
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
    // Every writer has returned, so none is waiting and Close is allowed. The readers then drain
    // and exit.
    channel.writer()->Close();
    for (std::thread& reader : readers) reader.join();

    ExpectEachValueOnceInWriteOrder(received, kThreads, kValues);
  }
}

// Readers select over two channels while writers race on both: every value
// reaches exactly one reader, each writer's in the order written, and a
// channel closed under a waiting select leaves it to the other one.
TEST(ChannelRaceTest, ReadersSelectingOverTwoChannels) {
  constexpr int kWritersPerChannel = 2;
  constexpr int kReaders = 4;
  constexpr int kValues = 5000;
  constexpr int kWriters = 2 * kWritersPerChannel;
  for (const size_t capacity : {0, 1, 16}) {
    SCOPED_TRACE(capacity);
    Channel<int> channels[2] = {Channel<int>(capacity), Channel<int>(capacity)};
    std::vector<std::vector<int>> received(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&channels, &received, r] {
        bool open[2] = {true, true};
        int value[2] = {0, 0};
        bool ok[2] = {false, false};
        // Bounded: each pass takes a value or sees a channel closed.
        for (int pass = 0; pass < kWriters * kValues + 2; ++pass) {
          CaseVector cases;
          // A closed channel is left out of the next select, so case indices shift. For example,
          // once channel 0 has closed, case 0 means channel 1.
          int channel_of[2];
          for (int c = 0; c < 2; ++c) {
            if (!open[c]) continue;
            channel_of[cases.size()] = c;
            cases.push_back(channels[c].reader()->OnRead(&value[c], &ok[c]));
          }
          if (cases.empty()) return;
          const int picked = SelectUntil(nullptr, absl::InfiniteFuture(), cases);
          ASSERT_GE(picked, 0);
          const int c = channel_of[picked];
          if (ok[c]) {
            received[r].push_back(value[c]);
          } else {
            open[c] = false;
          }
        }
        // Reached only when the pass limit ran out before both channels reported closed.
        ADD_FAILURE() << "reader " << r << " never saw both channels closed";
      });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&channels, w] {
        for (int i = 0; i < kValues; ++i) {
          channels[w % 2].writer()->Write(w * kValues + i);
        }
      });
    }
    for (int c = 0; c < 2; ++c) {
      // Writers with w % 2 == c write to channel c. They are joined before that channel is closed,
      // since Close is fatal while a writer waits. Channel 0 closes while channel 1's writers may
      // still be running.
      for (int w = c; w < kWriters; w += 2) writers[w].join();
      channels[c].writer()->Close();
    }
    for (std::thread& reader : readers) reader.join();

    ExpectEachValueOnceInWriteOrder(received, kWriters, kValues);
    // An empty ring shows that selects unlinked their cases from the channel they did not pick.
    for (Channel<int>& channel : channels) {
      EXPECT_EQ(ChannelPeer::WaitingReaders(&channel), 0);
    }
  }
}

// Waits (yielding) until `counter` reaches `value`: the rounds of a race
// test start at once on threads that are already running.
void AwaitRound(const std::atomic<int>& counter, int value) {
  while (counter.load(std::memory_order_acquire) < value) sched_yield();
}

// A select waits on two unbuffered channels; one is closed while a writer
// offers a value on the other. The select completes once, on either, and
// the value is read exactly once: by it, or by the next read.
TEST(ChannelRaceTest, CloseDuringAMultiCaseSelect) {
  constexpr int kRounds = 500;
  // Each round has fresh channels, so one round's close or leftover waiter cannot reach the next.
  std::vector<std::unique_ptr<Channel<int>>> closing, offered;
  for (int round = 0; round < kRounds; ++round) {
    closing.push_back(std::make_unique<Channel<int>>(0));
    offered.push_back(std::make_unique<Channel<int>>(0));
  }
  std::atomic<int> started{0}, selected{0};
  int picked[kRounds];
  int value[kRounds];
  bool ok[kRounds][2];
  std::thread selector([&] {
    for (int round = 0; round < kRounds; ++round) {
      // The selector, the writer and the main thread all start a round on the same counter value.
      AwaitRound(started, round + 1);
      // -1 marks a destination that no read has written.
      value[round] = -1;
      picked[round] = SelectUntil(
          nullptr, absl::InfiniteFuture(),
          CaseVector{
              closing[round]->reader()->OnRead(&value[round], &ok[round][0]),
              offered[round]->reader()->OnRead(&value[round], &ok[round][1])});
      selected.store(round + 1, std::memory_order_release);
    }
  });
  std::thread writer([&] {
    for (int round = 0; round < kRounds; ++round) {
      AwaitRound(started, round + 1);
      offered[round]->writer()->Write(round);
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    started.store(round + 1, std::memory_order_release);
    // This Close races with the select and with the writer's Write on the other channel.
    closing[round]->writer()->Close();
    AwaitRound(selected, round + 1);
    ASSERT_TRUE(picked[round] == 0 || picked[round] == 1) << picked[round];
    // The select took the close, so the writer is still blocked on `offered`. This Read takes its
    // value and releases it.
    if (picked[round] == 0) {
      EXPECT_FALSE(ok[round][0]);
      EXPECT_EQ(value[round], -1);
      EXPECT_TRUE(offered[round]->reader()->Read(&value[round]));
    } else {
      EXPECT_TRUE(ok[round][1]);
    }
    // By either path, the round's value was read exactly once.
    EXPECT_EQ(value[round], round);
  }
  selector.join();
  writer.join();
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_EQ(ChannelPeer::WaitingReaders(closing[round].get()), 0);
    EXPECT_EQ(ChannelPeer::WaitingReaders(offered[round].get()), 0);
    EXPECT_EQ(ChannelPeer::WaitingWriters(offered[round].get()), 0);
  }
}

// A write's deadline expires while a reader arrives: either the reader has
// the value and the writer's is moved out, or the select gives up and the
// value is still the writer's; never both, never neither.
TEST(ChannelRaceTest, WriteDeadlineExpiringDuringTheHandOff) {
  constexpr int kRounds = 1000;
  Channel<std::unique_ptr<int>> channel(0);
  std::atomic<int> started{0};
  std::vector<int> got;
  std::thread reader([&] {
    for (int round = 0; round < kRounds; ++round) {
      AwaitRound(started, round + 1);
      std::unique_ptr<int> value;
      ASSERT_TRUE(channel.reader()->Read(&value));
      ASSERT_NE(value, nullptr);
      got.push_back(*value);
    }
  });
  int handed_off = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto value = std::make_unique<int>(round);
    started.store(round + 1, std::memory_order_release);
    // Deadlines run from 0 to 48 microseconds. For example, round 37 waits 12 * 2 = 24
    // microseconds, and round 0 is effectively a poll.
    const absl::Time deadline =
        absl::Now() + absl::Microseconds(round % 25 * 2);
    const int picked = SelectUntil(
        nullptr, deadline, CaseVector{channel.writer()->OnWrite(&value)});
    // A chosen write case means MoveTransfer moved the pointer out to the reader.
    if (picked == 0) {
      ++handed_off;
      EXPECT_EQ(value, nullptr);
    } else {
      // After a timeout the case must already be unlinked and the value still the writer's. A
      // plain Write then delivers it, so the reader receives each round once.
      ASSERT_EQ(picked, -1);
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(ChannelPeer::WaitingWriters(&channel), 0);
      channel.writer()->Write(std::move(value));
    }
  }
  reader.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kRounds));
  for (int round = 0; round < kRounds; ++round) EXPECT_EQ(got[round], round);
  // Records how many rounds the hand-off won before the deadline, as a property of the test
  // result.
  RecordProperty("handed_off", handed_off);
}

TEST(ChannelDeathTest, Misuse) {
  // The expected texts follow THREAD_FIBER_CHECK's "Check <text> failed: <message>" form, with
  // parentheses escaped for the regex.
  EXPECT_DEATH(
      {
        Channel<int> channel(1);
        channel.writer()->Close();
        channel.writer()->Write(1);
      },
      "Check !ch->closed_ failed: Calling Write\\(\\) on closed channel");
  EXPECT_DEATH(
      {
        Channel<int> channel(1);
        channel.writer()->Close();
        channel.writer()->Close();
      },
      "Check !closed_ failed: Calling Close\\(\\) on closed channel");
  // AwaitWaiters makes sure the detached writer is linked before Close, so the check on blocked
  // writers is what fires.
  EXPECT_DEATH(
      {
        Channel<int> channel(0);
        std::thread([&] { channel.writer()->Write(1); }).detach();
        ChannelPeer::AwaitWaiters(&channel, 0, 1);
        channel.writer()->Close();
      },
      "Check waiting_writers_ == nullptr failed: Calling Close\\(\\) on "
      "channel with blocked writers");
  // capacity + 1 would wrap to 0, so the first half of the check fails.
  EXPECT_DEATH(
      { Channel<int> channel(std::numeric_limits<size_t>::max()); },
      "Check capacity_ < std::numeric_limits<size_t>::max\\(\\) failed");
  // Here (capacity + 1) * sizeof(int) overflows size_t whenever sizeof(int) is 2 or more: 2^63 * 2
  // wraps on a 64-bit size_t. The same check text is reported.
  EXPECT_DEATH(
      { Channel<int> channel(std::numeric_limits<size_t>::max() / 2); },
      "Check capacity_ < std::numeric_limits<size_t>::max\\(\\) failed");
  // The reader is linked when the channel is destroyed, so the destructor's check on waiting
  // selects fires.
  EXPECT_DEATH(
      {
        auto* channel = new Channel<int>(0);
        std::thread([channel] {
          int value;
          channel->reader()->Read(&value);
        }).detach();
        ChannelPeer::AwaitWaiters(channel, 1, 0);
        delete channel;
      },
      "Destroying a channel on which a select is waiting");
}

TEST(ChannelDeathTest, DoubleNotification) {
  internal::Selector selector;
  const Case c{nullptr, nullptr, nullptr};
  internal::CaseState state;
  state.c = &c;
  state.sel = &selector;
  internal::CaseState* ring = nullptr;
  // Notify requires the selector mutex to be held.
  absl::MutexLock lock(&selector.mu);
  // The state is not linked and the ring is empty, so Notify only sets picked and signals.
  internal::Notify(&ring, &state);
  // picked now holds the state's index, 0 here.
  EXPECT_EQ(selector.picked, 0);
  // picked is no longer -1, so the second notification is fatal.
  EXPECT_DEATH(internal::Notify(&ring, &state),
               "Check c->sel->picked == -1 failed: Double-notifying selector");
}

}  // namespace
}  // namespace thread
