/*
 * Tests BulkRunN directly, then the bulk defaults of the file factory over the in-memory file
 * system. The direct tests record the fiber and thread each index ran on, and a barrier proves how
 * many calls ran at once. A clock installed through the test seam makes the hand-out of indices
 * meet a passed deadline at its first blocked write. The factory tests compare BulkStat, BulkOpen
 * and BulkSetStat entry by entry with single calls, over path lists in which some paths are
 * missing.
 */
#include "file/base/bulk.h"

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "file/base/file.h"
#include "file/base/file_factory.h"
#include "file/base/filestat.h"
#include "file/base/options.h"
#include "file/base/user_name.h"
#include "file/memfile/memfile.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "thread/fiber/fiber.h"

namespace file {
namespace bulk {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

// Lets callers through once `count` of them have arrived: proves that many
// calls were running at the same time.
class Barrier {
 public:
  explicit Barrier(int count) : count_(count) {}
  // Each arrival waits under the mutex until count_ have arrived. If fewer calls can ever run at
  // once, the test hangs rather than fails. Once reached, the condition stays true, so later
  // arrivals pass straight through.
  void Arrive() {
    absl::MutexLock lock(&mu_);
    ++arrived_;
    mu_.Await(absl::Condition(
        +[](Barrier* b) ABSL_EXCLUSIVE_LOCKS_REQUIRED(b->mu_) {
          return b->arrived_ >= b->count_;
        },
        this));
  }

 private:
  absl::Mutex mu_;
  const int count_;
  int arrived_ ABSL_GUARDED_BY(mu_) = 0;
};

// Where each index ran.
struct Placement {
  thread::Fiber* fiber = nullptr;
  std::thread::id thread;
};

// An empty list takes the early return: fn is never called and the result is OK.
TEST(BulkRunNTest, NoCallsRunNothing) {
  std::vector<absl::Status> results;
  bool called = false;
  EXPECT_TRUE(BulkRunN(&results, [&called](int) {
                called = true;
                return absl::OkStatus();
              }).ok());
  EXPECT_FALSE(called);
  EXPECT_THAT(results, IsEmpty());
}

// A single call takes the n == 1 path, so the call sees the test's own fiber and thread.
TEST(BulkRunNTest, OneCallRunsOnTheCallerAndReturnsItsStatus) {
  std::vector<absl::Status> results(1);
  Placement placed;
  const absl::Status status = BulkRunN(&results, [&placed](int) {
    placed = {thread::Fiber::Current(), std::this_thread::get_id()};
    return absl::NotFoundError("only");
  });
  EXPECT_EQ(status, absl::NotFoundError("only"));
  EXPECT_EQ(results[0], absl::NotFoundError("only"));
  EXPECT_EQ(placed.fiber, thread::Fiber::Current());
  EXPECT_EQ(placed.thread, std::this_thread::get_id());
}

// A barrier of 100 shows that 100 calls run at once; the fibers seen show
// how many ran them (all are alive until the call returns, so distinct
// pointers are distinct fibers).
TEST(BulkRunNTest, HundredCallsRunOnDirectFibersAndAboveOnHundredWorkers) {
  struct Case {
    int calls;
    // Distinct fibers besides the caller's.
    size_t other_fibers;
  };
  // 100 calls take the direct path, where indices 1..99 each get a fiber of their own. 101 calls
  // take the pool, where 100 workers run everything and the caller runs nothing.
  for (const Case& c : std::vector<Case>{{100, 99}, {101, 100}}) {
    SCOPED_TRACE(c.calls);
    std::vector<absl::Status> results(c.calls);
    std::vector<Placement> placed(c.calls);
    // With 101 calls, the first 100 indices taken hold their workers until all have arrived, and
    // the last index passes the already-met barrier.
    Barrier barrier(100);
    EXPECT_TRUE(
        BulkRunN(&results, [&](int i) {
          placed[i] = {thread::Fiber::Current(), std::this_thread::get_id()};
          barrier.Arrive();
          return absl::OkStatus();
        }).ok());
    thread::Fiber* const caller = thread::Fiber::Current();
    std::set<thread::Fiber*> others;
    for (int i = 0; i < c.calls; ++i) {
      if (placed[i].fiber != caller) others.insert(placed[i].fiber);
    }
    EXPECT_THAT(others, SizeIs(c.other_fibers));
    if (c.calls <= 100) {
      // Index 0 on the caller, every other index on a fiber of its own.
      EXPECT_EQ(placed[0].fiber, caller);
      EXPECT_EQ(placed[0].thread, std::this_thread::get_id());
    } else {
      // In the pool case the caller only hands out indices, so no index ran on its fiber or its
      // thread.
      EXPECT_EQ(others.count(caller), 0u);
      for (int i = 0; i < c.calls; ++i) {
        EXPECT_NE(placed[i].thread, std::this_thread::get_id()) << i;
      }
    }
  }
}

// Indices 1 and 4 fail. The result is index 1's even if index 4 finishes first, because the final
// scan goes in index order.
TEST(BulkRunNTest, FirstFailureInIndexOrderWinsAndEachStaysInItsEntry) {
  std::vector<absl::Status> results(5);
  const absl::Status status = BulkRunN(&results, [](int i) {
    if (i == 1 || i == 4) return absl::InternalError(absl::StrCat("call ", i));
    return absl::OkStatus();
  });
  EXPECT_EQ(status, absl::InternalError("call 1"));
  EXPECT_EQ(results, (std::vector<absl::Status>{
                         absl::OkStatus(), absl::InternalError("call 1"),
                         absl::OkStatus(), absl::OkStatus(),
                         absl::InternalError("call 4")}));
}

// Every index runs exactly once, each call sees the caller's user name, and
// the pool threads that ran them have their own names back afterwards.
TEST(BulkRunNTest, EveryIndexRunsOnceUnderTheCallersUserName) {
  // 2 and 100 calls take the direct path; 101 and 1000 take the worker pool.
  for (int calls : {2, 100, 101, 1000}) {
    SCOPED_TRACE(calls);
    std::vector<absl::Status> results(calls);
    // Per-index atomic counters, because calls run concurrently. A count of exactly 1 proves that
    // no index is skipped or run twice.
    std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[calls]);
    for (int i = 0; i < calls; ++i) runs[i] = 0;
    std::atomic<int> wrong_name{0};
    {
      ScopedFileCurrentThreadUserNameOverride user("bulk-caller");
      EXPECT_TRUE(BulkRunN(&results, [&](int i) {
                    runs[i].fetch_add(1);
                    if (GetCurrentThreadUserName() != "bulk-caller") {
                      wrong_name.fetch_add(1);
                    }
                    return absl::OkStatus();
                  }).ok());
    }
    for (int i = 0; i < calls; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_EQ(wrong_name.load(), 0);

    // Pool threads have never set a name of their own here: they are back
    // to the empty one.
    std::atomic<int> kept_name{0};
    // New fibers started after BulkRunN returns. A name left behind by the override on a reused
    // thread would show up here.
    thread::Bundle after;
    for (int i = 0; i < 100; ++i) {
      after.Add([&kept_name] {
        if (!GetCurrentThreadUserName().empty()) kept_name.fetch_add(1);
      });
    }
    after.JoinAll();
    EXPECT_EQ(kept_name.load(), 0);
  }
}

// Opens `gate` when the hand-out of indices would wait for a free slot and
// reports the deadline as passed, keeping the mutex it was given held.
class GateOpeningClock : public util::Clock {
 public:
  explicit GateOpeningClock(absl::Notification* gate) : gate_(gate) {}
  absl::Time TimeNow() override { return absl::Now(); }
  void Sleep(absl::Duration) override {}
  void SleepUntil(absl::Time) override {}
  // Opening the gate on the first wait releases calls 0-99. Returning false makes the write fail,
  // so the hand-out stops at that index.
  bool AwaitWithDeadline(absl::Mutex*, const absl::Condition&,
                         absl::Time) override {
    awaits_.fetch_add(1);
    // The guard matters because an absl::Notification may be notified only once.
    if (!gate_->HasBeenNotified()) gate_->Notify();
    return false;
  }
  int awaits() const { return awaits_.load(); }

 private:
  absl::Notification* const gate_;
  std::atomic<int> awaits_{0};
};

// 400 calls take the worker pool. Indices 0-99 keep their workers busy until the gate opens, so
// the channel fills and a later write has to wait.
TEST(BulkRunNTest, PassedDeadlineStopsTheHandOutAtTheFirstBlockedIndex) {
  constexpr int kCalls = 400;
  absl::Notification gate;
  GateOpeningClock clock(&gate);
  util::Clock* const previous = internal::SetClockForTesting(&clock);
  std::vector<absl::Status> results(kCalls);
  std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[kCalls]);
  for (int i = 0; i < kCalls; ++i) runs[i] = 0;
  absl::Status status;
  {
    // The deadline has already passed, so StoppedStatus picks DEADLINE_EXCEEDED over CANCELLED.
    base::WithContext past(base::ContextBuilder(base::CurrentContext())
                               .set_deadline(absl::Now() - absl::Seconds(1))
                               .BuildValue());
    // Calls 0-99 hold their workers until the hand-out blocks: 200 more
    // indices fit the channel, the next one cannot.
    status = BulkRunN(&results, [&](int i) {
      if (i < 100) gate.WaitForNotification();
      runs[i].fetch_add(1);
      return i % 2 == 0 ? absl::OkStatus()
                        : absl::AbortedError(absl::StrCat("own ", i));
    });
  }
  // The clock is a local of this test, so it is uninstalled before it goes out of scope.
  internal::SetClockForTesting(previous);

  // k is the first DEADLINE_EXCEEDED entry. If all 100 workers took indices 0-99 before the
  // channel filled, indices 100-299 fill the 200 slots and k = 300. If no worker had taken one
  // yet, k = 200.
  int k = 0;
  while (k < kCalls && !absl::IsDeadlineExceeded(results[k])) ++k;
  EXPECT_GE(k, 200);
  EXPECT_LE(k, 300);
  // Exactly one wait proves the hand-out stopped at its first blocked write rather than retrying.
  EXPECT_EQ(clock.awaits(), 1);
  // Index 1 is the first failing index and lies below k, so its own error wins over the
  // DEADLINE_EXCEEDED entries.
  EXPECT_EQ(status, absl::AbortedError("own 1"));
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    if (i < k) {
      EXPECT_EQ(runs[i].load(), 1);
      EXPECT_EQ(results[i], i % 2 == 0
                                ? absl::OkStatus()
                                : absl::AbortedError(absl::StrCat("own ", i)));
    } else {
      EXPECT_EQ(runs[i].load(), 0);
      EXPECT_EQ(results[i], absl::DeadlineExceededError("BulkRunN"));
    }
  }
}

TEST(BulkRunNTest, CancelledCallerHandsOutNothing) {
  constexpr int kCalls = 400;
  std::vector<absl::Status> results(kCalls);
  std::atomic<int> ran{0};
  absl::Status status;
  // Runs inside a fiber of its own, so the cancellation does not reach the test's main fiber.
  thread::Bundle outer;
  outer.Add([&] {
    // Cancelled before the call, so the very first write fails: all 400 entries become CANCELLED
    // and no call runs.
    thread::Fiber::Current()->Cancel();
    status = BulkRunN(&results, [&ran](int) {
      ran.fetch_add(1);
      return absl::OkStatus();
    });
  });
  outer.JoinAll();
  EXPECT_EQ(status, absl::CancelledError("BulkRunN"));
  EXPECT_EQ(ran.load(), 0);
  for (const absl::Status& result : results) {
    EXPECT_EQ(result, absl::CancelledError("BulkRunN"));
  }
}

// ---- The bulk defaults of FileFactory over the in-memory file system.

MemFileFactory* MemFactory() {
  // A function-local static, so the factory is registered once per process and shared by every
  // test.
  static MemFileFactory* const factory = [] {
    RegisterNewMemFileFactory();
    // The first lookup of the process reports unfinished initialisation.
    FindFactoryOrNull("/memfile/x");
    return file::memfile::GetMemFileFactory();
  }();
  return factory;
}

// Paths 0..n-1 under a directory of their own; every seventh is missing.
class BulkDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { factory_ = MemFactory(); }
  // registered_ accumulates over every MakePaths call in a test and is all removed here.
  ~BulkDefaultsTest() override {
    for (const std::string& path : registered_) {
      file::memfile::UnregisterContents(path).IgnoreError();
    }
  }

  // With n = 1 no path is missing; for larger n, index 3 is the first missing path.
  static bool Missing(int i) { return i % 7 == 3; }
  static std::string Contents(int i) { return absl::StrCat("contents ", i); }

  void MakePaths(int n) {
    names_.clear();
    for (int i = 0; i < n; ++i) {
      // The directory includes n, so each size's paths differ from those an earlier size
      // registered in the same test.
      names_.push_back(absl::StrCat("/memfile/bulk", n, "/f", i));
      if (Missing(i)) continue;
      ASSERT_TRUE(
          file::memfile::RegisterContents(names_.back(), Contents(i)).ok());
      registered_.push_back(names_.back());
    }
    // paths_ views the strings in names_, so both are rebuilt together and names_ must not change
    // while paths_ is in use.
    paths_.assign(names_.begin(), names_.end());
  }

  MemFileFactory* factory_ = nullptr;
  std::vector<std::string> names_;
  std::vector<absl::string_view> paths_;
  std::vector<std::string> registered_;
};

// Stops at an error or a zero-byte read and returns whatever was read up to then.
std::string ReadAll(File* file) {
  std::string out;
  char buffer[16];
  while (true) {
    absl::StatusOr<std::int64_t> n = file->Read(buffer, sizeof(buffer));
    if (!n.ok() || *n == 0) break;
    out.append(buffer, static_cast<size_t>(*n));
  }
  return out;
}

TEST_F(BulkDefaultsTest, StatOpenAndSetStatMatchSingleCalls) {
  // 1 and 100 paths take the direct path; 101 and 300 take the pool.
  for (int n : {1, 100, 101, 300}) {
    SCOPED_TRACE(n);
    MakePaths(n);
    // The expected bulk status is path 3's own Stat error, the first missing path in index order;
    // with a single path nothing is missing, so the expectation is OK.
    const absl::Status first_missing =
        n > 3 ? factory_->Stat(paths_[3], static_cast<FileStat*>(nullptr),
                               Defaults())
              : absl::OkStatus();

    // The stale contents and wrong sizes show that BulkStat resizes both outputs to n and
    // overwrites every entry.
    std::vector<absl::Status> results = {absl::InternalError("stale")};
    std::vector<FileStat> stats(2);
    EXPECT_EQ(factory_->BulkStat(paths_, &results, &stats, Defaults()),
              first_missing);
    ASSERT_THAT(results, SizeIs(n));
    ASSERT_THAT(stats, SizeIs(n));
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE(i);
      FileStat single;
      EXPECT_EQ(results[i], factory_->Stat(paths_[i], &single, Defaults()));
      EXPECT_EQ(results[i].ok(), !Missing(i));
      EXPECT_EQ(stats[i].length, single.length);
      EXPECT_EQ(stats[i].mode, single.mode);
      EXPECT_EQ(stats[i].mtime, single.mtime);
      EXPECT_EQ(stats[i].owner, single.owner);
    }

    std::vector<File*> files = {nullptr, nullptr, nullptr};
    // Only the code is compared with path 3's Stat error.
    EXPECT_EQ(
        factory_->BulkOpen(paths_, "r", &results, &files, Defaults()).code(),
        first_missing.code());
    ASSERT_THAT(results, SizeIs(n));
    ASSERT_THAT(files, SizeIs(n));
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(results[i].ok(), !Missing(i));
      // Only missing paths leave a null file. Each opened file is read, closed and deleted by the
      // test.
      if (files[i] == nullptr) {
        EXPECT_TRUE(Missing(i));
        continue;
      }
      EXPECT_EQ(ReadAll(files[i]), Contents(i));
      EXPECT_TRUE(files[i]->Close(Defaults()).ok());
      delete files[i];
    }

    tech::file::StatProto owner;
    owner.set_owner("bulk-owner");
    EXPECT_EQ(factory_
                  ->BulkSetStat(paths_, tech::file::STAT_OWNER, owner, &results,
                                Defaults())
                  .code(),
              first_missing.code());
    ASSERT_THAT(results, SizeIs(n));
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(results[i].ok(), !Missing(i));
      FileStat single;
      // Missing paths fail Stat, so only existing paths are checked for the new owner.
      if (factory_->Stat(paths_[i], &single, Defaults()).ok()) {
        EXPECT_EQ(single.owner, "bulk-owner");
      }
    }
  }
}

// An empty path list clears the stale outputs and returns OK.
TEST_F(BulkDefaultsTest, EmptyPathListLeavesEmptyLists) {
  std::vector<absl::Status> results = {absl::OkStatus()};
  std::vector<FileStat> stats(3);
  EXPECT_TRUE(factory_->BulkStat({}, &results, &stats, Defaults()).ok());
  EXPECT_THAT(results, IsEmpty());
  EXPECT_THAT(stats, IsEmpty());
}

}  // namespace
}  // namespace bulk
}  // namespace file
