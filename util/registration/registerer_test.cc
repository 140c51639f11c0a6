/*
 * Tests Registry directly for path cleaning, key matching, growth, concurrent lookups and its
 * fatal errors, then FactoryRegisterer end to end with a registered Shape creator. The registry
 * tests build their own Registry instances, while the factory test relies on a namespace-scope
 * registerer having run during static initialisation.
 */
#include "util/registration/registerer.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"

namespace util_registration {
namespace {

using internal::Registry;

// Only their addresses matter: they are the stored object pointers the tests compare against.
int a_object, b_object;

TEST(RegistryTest, SameFileAfterCleaningIsNotADuplicate) {
  Registry registry;
  EXPECT_TRUE(registry.Insert("model", &a_object, "lib/model.cc"));
  // Same file once cleaned, so false and no crash; the first object and the cleaned path stay.
  EXPECT_FALSE(registry.Insert("model", &b_object, "./lib//model.cc"));
  EXPECT_EQ(registry.Lookup("model")->object, &a_object);
  EXPECT_EQ(registry.Lookup("model")->filename, "lib/model.cc");
}

TEST(RegistryTest, NamesDifferingInLengthAreDistinct) {
  Registry registry;
  ASSERT_TRUE(registry.Insert("ab", &a_object, "x.cc"));
  ASSERT_TRUE(registry.Insert("abc", &b_object, "x.cc"));
  EXPECT_EQ(registry.Lookup("ab")->object, &a_object);
  EXPECT_EQ(registry.Lookup("abc")->object, &b_object);
  // "a" is a prefix of both keys and "" of all, yet neither is a member: keys match in full,
  // length included.
  EXPECT_FALSE(registry.Contains("a"));
  EXPECT_FALSE(registry.Contains(""));
}

TEST(RegistryTest, FourthEntryDoublesBucketsAndKeepsEntries) {
  Registry registry;
  for (int i = 0; i < 3; ++i) {
    registry.Insert(absl::StrCat("n", i), &a_object, "x.cc");
  }
  // Three entries still fit the initial four buckets; the fourth doubles them to eight, and every
  // earlier entry must still be found afterwards.
  EXPECT_EQ(registry.bucket_count(), 4u);
  registry.Insert("n3", &a_object, "x.cc");
  EXPECT_EQ(registry.bucket_count(), 8u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(registry.Contains(absl::StrCat("n", i)));
}

// Abseil's mutex creates a thread's wait identity on its first contended
// lock, inside a region ThreadSanitizer does not track, which it then reports
// as a race with the thread that wakes it. Creating the identity up front and
// passing a latch afterwards makes that ordering visible.
void StartTogether(std::atomic<int>* arrived, int count) {
  absl::Mutex mu;
  absl::CondVar cv;
  absl::MutexLock lock(&mu);
  cv.WaitWithTimeout(&mu, absl::ZeroDuration());
  // Each thread spins here until all `count` threads have arrived, so readers and writers start
  // racing together.
  arrived->fetch_add(1);
  while (arrived->load() < count) std::this_thread::yield();
}

// Readers run while a writer grows the table many times; every name the
// writer has published must stay visible to every reader.
TEST(RegistryTest, ConcurrentLookupsWhileGrowing) {
  Registry registry;
  // 3000 names force many doublings from four buckets, to at least 4096 by the final check.
  constexpr int kNames = 3000;
  std::atomic<int> published{0};
  std::atomic<bool> failed{false};
  std::atomic<int> arrived{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      // 5 is three readers plus two writers.
      StartTogether(&arrived, 5);
      // Acquire pairs with writer 0's release store, so every name below `upto` was inserted
      // before it is looked up.
      while (published.load(std::memory_order_acquire) < kNames) {
        int upto = published.load(std::memory_order_acquire);
        // Sampling every seventh name keeps each pass short while growth goes on.
        for (int i = 0; i < upto; i += 7) {
          if (!registry.Contains(absl::StrCat("name", i))) failed = true;
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    // Both writers insert every name; only one insert of each may win.
    writers.emplace_back([&, w] {
      StartTogether(&arrived, 5);
      for (int i = 0; i < kNames; ++i) {
        registry.Insert(absl::StrCat("name", i), &a_object, "x.cc");
        // Only writer 0 publishes, and only after its own Insert returned, so a published count
        // covers names that exist whichever writer won.
        if (w == 0) published.store(i + 1, std::memory_order_release);
      }
    });
  }
  // Writers join first; readers leave only once published reaches kNames.
  for (auto& t : writers) t.join();
  for (auto& t : readers) t.join();
  EXPECT_FALSE(failed);
  for (int i = 0; i < kNames; ++i) {
    ASSERT_TRUE(registry.Contains(absl::StrCat("name", i))) << i;
  }
  // Names run from 0 to 2999, so name3000 was never inserted.
  EXPECT_FALSE(registry.Contains("name3000"));
  EXPECT_GE(registry.bucket_count(), 4096u);
}

using RegistryDeathTest = ::testing::Test;

TEST_F(RegistryDeathTest, NameFromTwoFilesIsFatal) {
  Registry registry;
  registry.Insert("model", &a_object, "a/model.cc");
  // The CHECK_EQ text shows both cleaned paths before the conflict message.
  EXPECT_DEATH(registry.Insert("model", &b_object, "b/model.cc"),
               "iter->second.filename == canonical_filename \\(a/model.cc vs. "
               "b/model.cc\\).*: Object model is defined in different files. "
               "Please fix the name conflict.");
}

TEST_F(RegistryDeathTest, LookupOfUnknownNameIsFatal) {
  Registry registry;
  EXPECT_DEATH(registry.Lookup("Missing"),
               "item != objects_.end\\(\\).*: Object \"Missing\" hasn't been "
               "defined; maybe you forgot");
}

struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const = 0;
};
struct Polygon : Shape {
  explicit Polygon(int n) : n(n) {}
  int sides() const override { return n; }
  int n;
};
using ShapeRegisterer = FactoryRegisterer<Shape, int>;
// Runs during static initialisation, before any test, and puts the lambda into the registry of
// this <Shape, int> instantiation.
static ShapeRegisterer polygon_registerer(
    "Polygon", __FILE__, [](int n) { return std::make_unique<Polygon>(n); });

TEST(FactoryRegistererTest, CreatesRegisteredImplementation) {
  EXPECT_TRUE(ShapeRegisterer::IsRegistered("Polygon"));
  EXPECT_FALSE(ShapeRegisterer::IsRegistered("Circle"));
  EXPECT_EQ(ShapeRegisterer::CreateByNameOrDie("Polygon", 5)->sides(), 5);
  // CreateByNameOrDie sets the entry's used flag.
  EXPECT_TRUE(internal::GetRegistry<ShapeRegisterer>().Lookup("Polygon")->used);
}

}  // namespace
}  // namespace util_registration
