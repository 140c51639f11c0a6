/*
 * Tests the Cache and its two helpers, TryGetFromCacheOrCreate and SaveIntoCache, through
 * calculator contexts of type "Calc" that carry the cache as a graph service. Each test counts
 * calls to the create function to tell an object taken over from one that was built. It reads
 * entry states through StateForTest and checks the log lines gathered by two sinks built from the
 * paths of cache.h and cache.cc. The fixture adds the sinks in its constructor and removes them in
 * its destructor.
 */
#include "research/kavemi/app/nubrix/cache.h"

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "compat/log/log_sink_registry.h"
#include "framework/calculator_context.h"
#include "framework/calculator_state.h"
#include "framework/tool/tag_map.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/task/log_lines_for_test.h"

namespace kavemi::nubrix {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Turns this file's path into cache.h's by replacing the 8-character suffix "_test.cc";
// CacheSource does the same for cache.cc.
std::string CacheHeader() {
  std::string file = __FILE__;
  file.replace(file.rfind("_test.cc"), 8, ".h");
  return file;
}
std::string CacheSource() {
  std::string file = __FILE__;
  file.replace(file.rfind("_test.cc"), 8, ".cc");
  return file;
}

// Cached object whose id tells which create call made it.
struct Runner {
  explicit Runner(int id) : id(id) {}
  int id;
};

// A calculator context of type "Calc" whose graph offers `cache` (or no
// cache when null).
class CalculatorContextWithCache {
 public:
  // Builds a node state of calculator type "Calc" with empty tag maps. The cache becomes the
  // service that TryGetFromCacheOrCreate and SaveIntoCache look up, so a null cache leaves that
  // service unavailable.
  explicit CalculatorContextWithCache(std::shared_ptr<Cache> cache)
      : state_("node", 0, "Calc", CalculatorGraphConfig::Node(), nullptr),
        context_(&state_, *orvanta::tool::TagMap::Create({}),
                 *orvanta::tool::TagMap::Create({})) {
    if (cache != nullptr) {
      EXPECT_TRUE(state_
                      .SetServicePacket(kCacheService,
                                        orvanta::MakePacket<std::shared_ptr<Cache>>(
                                            std::move(cache)))
                      .ok());
    }
  }
  orvanta::CalculatorContext* get() { return &context_; }

 private:
  orvanta::CalculatorState state_;
  orvanta::CalculatorContext context_;
};

// Create function that counts its calls in `*calls`, which must outlive it.
absl::AnyInvocable<absl::StatusOr<std::unique_ptr<Runner>>()> Make(
    int id, int* calls) {
  return [id, calls]() -> absl::StatusOr<std::unique_ptr<Runner>> {
    ++*calls;
    return std::make_unique<Runner>(id);
  };
}

class CacheTest : public ::testing::Test {
 protected:
  CacheTest() : header_sink_(CacheHeader()), source_sink_(CacheSource()) {
    absl::AddLogSink(&header_sink_);
    absl::AddLogSink(&source_sink_);
  }
  ~CacheTest() override {
    absl::RemoveLogSink(&header_sink_);
    absl::RemoveLogSink(&source_sink_);
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> texts;
    for (auto& line : header_sink_.Take()) texts.push_back(line.text);
    for (auto& line : source_sink_.Take()) texts.push_back(line.text);
    return texts;
  }

  // Declared before cc_, so it is constructed before cc_ copies it into the service.
  std::shared_ptr<Cache> cache_ = std::make_shared<Cache>();
  CalculatorContextWithCache cc_{cache_};
  ::util::LogLineSink header_sink_;
  ::util::LogLineSink source_sink_;
};

// Follows one entry through its states: absent, reserved while the first caller builds object 1,
// available after the save, and reserved again by the second caller, who takes object 1 without
// calling create.
TEST_F(CacheTest, FirstBorrowReservesThenTheSavedObjectIsTakenOver) {
  int calls = 0;
  auto first = TryGetFromCacheOrCreate<Runner>(cc_.get(), Make(1, &calls), "k",
                                               absl::ZeroDuration(), true);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->id, 1);
  EXPECT_EQ(cache_->StateForTest("Calc", "k"), Cache::kBorrowed);
  ASSERT_TRUE(SaveIntoCache(cc_.get(), "k", *std::move(first)).ok());
  EXPECT_EQ(cache_->StateForTest("Calc", "k"), Cache::kAvailable);
  auto second = TryGetFromCacheOrCreate<Runner>(
      cc_.get(), Make(2, &calls), "k", absl::ZeroDuration(), true);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->id, 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cache_->StateForTest("Calc", "k"), Cache::kBorrowed);
  // Keys are per calculator type.
  EXPECT_EQ(cache_->StateForTest("Other", "k"), Cache::kAbsent);
  ASSERT_TRUE(SaveIntoCache(cc_.get(), "k", *std::move(second)).ok());
  EXPECT_THAT(Lines(), ::testing::IsEmpty());
}

TEST_F(CacheTest, DeferredBorrowCreatesNothing) {
  cache_->set_defer_when_borrowed(true);
  int calls = 0;
  auto holder = TryGetFromCacheOrCreate<Runner>(
      cc_.get(), Make(1, &calls), "k", absl::ZeroDuration(), true);
  ASSERT_TRUE(holder.ok());
  // The holder's reservation is still in place. With a zero timeout the borrow sees kBorrowed at
  // once and, because the cache defers, returns a null object instead of calling create.
  auto deferred = TryGetFromCacheOrCreate<Runner>(
      cc_.get(), Make(2, &calls), "k", absl::ZeroDuration(), true);
  ASSERT_TRUE(deferred.ok());
  EXPECT_EQ(*deferred, nullptr);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(SaveIntoCache(cc_.get(), "k", *std::move(holder)).ok());
}

TEST_F(CacheTest, WaiterGetsTheObjectPutBackWithinTheTimeout) {
  int calls = 0;
  auto holder = TryGetFromCacheOrCreate<Runner>(
      cc_.get(), Make(1, &calls), "k", absl::ZeroDuration(), true);
  ASSERT_TRUE(holder.ok());
  absl::Notification waiting;
  // Puts the holder's object back 50 ms after the notification; whether that happens before or
  // during the borrow below, the borrow takes object 1.
  std::thread putter([&] {
    waiting.WaitForNotification();
    absl::SleepFor(absl::Milliseconds(50));
    cache_->Put("Calc", "k", *std::move(holder));
  });
  CalculatorContextWithCache other(cache_);
  waiting.Notify();
  int other_calls = 0;
  // Waits up to 10 s on the entry that the holder still reserves; `allow_deferred` is false, so
  // deferral plays no part.
  auto taken = TryGetFromCacheOrCreate<Runner>(
      other.get(), Make(2, &other_calls), "k", absl::Seconds(10), false);
  putter.join();
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ((*taken)->id, 1);
  EXPECT_EQ(other_calls, 0);
  EXPECT_THAT(Lines(), ::testing::IsEmpty());
}

TEST_F(CacheTest, WaiterThatTimesOutCreatesItsOwnWithAWarning) {
  int calls = 0;
  auto holder = TryGetFromCacheOrCreate<Runner>(
      cc_.get(), Make(1, &calls), "k", absl::ZeroDuration(), true);
  ASSERT_TRUE(holder.ok());
  // The wait ends after 100 ms with the entry still borrowed, so create runs and the header logs
  // its warning.
  auto own = TryGetFromCacheOrCreate<Runner>(
      cc_.get(), Make(2, &calls), "k", absl::Milliseconds(100), false);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ((*own)->id, 2);
  EXPECT_THAT(Lines(),
              ElementsAre("Waited for max duration of cacheable object, but it "
                          "couldn't be acquired. Creating a new cacheable "
                          "object to resolve a potential deadlock"));
  // Both go back; the later one stays.
  ASSERT_TRUE(SaveIntoCache(cc_.get(), "k", *std::move(holder)).ok());
  ASSERT_TRUE(SaveIntoCache(cc_.get(), "k", *std::move(own)).ok());
  // Put replaced object 1 with object 2; a borrow without reserve takes the object and leaves the
  // entry absent.
  auto last = cache_->Borrow<Runner>("Calc", "k", absl::ZeroDuration(), false);
  EXPECT_EQ(last.state, Cache::kAvailable);
  EXPECT_EQ(last.object->id, 2);
  EXPECT_EQ(cache_->StateForTest("Calc", "k"), Cache::kAbsent);
}

TEST_F(CacheTest, FailedCreationReleasesTheReservation) {
  auto failed = TryGetFromCacheOrCreate<Runner>(
      cc_.get(),
      []() -> absl::StatusOr<std::unique_ptr<Runner>> {
        return absl::InternalError("no model");
      },
      "k", absl::ZeroDuration(), true);
  // create failed on an entry that this call had reserved, so the entry was released instead of
  // being left borrowed.
  EXPECT_EQ(failed.status().message(), "no model");
  EXPECT_EQ(cache_->StateForTest("Calc", "k"), Cache::kAbsent);
  // The next borrower builds at once instead of waiting out its timeout.
  int calls = 0;
  // Finds the entry absent and builds at once; no warning is logged, since that happens only after
  // waiting on a borrowed entry.
  auto next = TryGetFromCacheOrCreate<Runner>(
      cc_.get(), Make(3, &calls), "k", absl::Seconds(30), false);
  ASSERT_TRUE(next.ok());
  EXPECT_THAT(Lines(), ::testing::IsEmpty());
  EXPECT_EQ(calls, 1);
}

TEST_F(CacheTest, ErrorsAndLoggedMisuse) {
  CalculatorContextWithCache without(nullptr);
  int calls = 0;
  // The service check comes first, so the create function is never called.
  EXPECT_EQ(TryGetFromCacheOrCreate<Runner>(without.get(), Make(1, &calls), "k",
                                            absl::ZeroDuration(), true)
                .status()
                .message(),
            "Cache service is not available");
  EXPECT_EQ(SaveIntoCache(without.get(), "k", std::make_unique<Runner>(1))
                .message(),
            "Cache service is not available");
  // A null object is logged and not stored, yet the status is OK.
  EXPECT_TRUE(SaveIntoCache<Runner>(cc_.get(), "k", nullptr).ok());
  EXPECT_THAT(Lines(),
              ElementsAre("Attempt to save a nullptr object in the cache"));
  EXPECT_EQ(calls, 0);
}

TEST_F(CacheTest, DestructionLogsBorrowedEntries) {
  {
    // Entries a and b are left reserved, while c holds an object, so only a and b are logged; the
    // map's order is unspecified, hence the unordered match.
    Cache cache;
    cache.Borrow<Runner>("Calc", "a", absl::ZeroDuration(), true);
    cache.Borrow<Runner>("Calc", "b", absl::ZeroDuration(), true);
    cache.Put("Calc", "c", std::make_unique<Runner>(1));
  }
  EXPECT_THAT(Lines(),
              UnorderedElementsAre("Cached Calc::a still borrowed at destruction.",
                                   "Cached Calc::b still borrowed at destruction."));
}

TEST_F(CacheTest, ManyThreadsShareOneKey) {
  constexpr int kThreads = 8;
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own context, but all are of type "Calc", so they share one entry.
      CalculatorContextWithCache cc(cache_);
      for (int round = 0; round < 20; ++round) {
        // Only the first reservation finds the entry absent. After that, each borrow waits for the
        // object another thread saves back, so create runs once unless a wait passes 5 s, which
        // would also log a warning.
        auto runner = TryGetFromCacheOrCreate<Runner>(
            cc.get(),
            [&, t]() -> absl::StatusOr<std::unique_ptr<Runner>> {
              ++created;
              return std::make_unique<Runner>(t);
            },
            "shared", absl::Seconds(5), false);
        ASSERT_TRUE(runner.ok());
        ASSERT_NE(*runner, nullptr);
        ASSERT_TRUE(SaveIntoCache(cc.get(), "shared", *std::move(runner)).ok());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Objects pass from thread to thread: one is built, none timed out.
  EXPECT_EQ(created.load(), 1);
  EXPECT_THAT(Lines(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace kavemi::nubrix
