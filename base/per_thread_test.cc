#include "base/per_thread.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"

namespace {

// Destructor calls in order, across the test's threads.
absl::Mutex events_mu;
std::vector<std::string> events ABSL_GUARDED_BY(events_mu);
void Record(const std::string& event) {
  absl::MutexLock lock(&events_mu);
  events.push_back(event);
}
std::vector<std::string> TakeEvents() {
  absl::MutexLock lock(&events_mu);
  std::vector<std::string> result;
  result.swap(events);
  return result;
}

void AllocateUntilExhausted() {
  static std::atomic<std::int32_t> first{0};
  static std::atomic<std::int32_t> second{0};
  PerThread::Allocate(&first, nullptr);
  PerThread::Allocate(&second, nullptr);
  PerThread::Allocate(&first, nullptr);  // Already set: no new slot.
  std::fprintf(stderr, "keys %d %d\n", first.load(), second.load());
  static std::atomic<std::int32_t> more[64];
  for (auto& key : more) PerThread::Allocate(&key, nullptr);
}

TEST(PerThreadDeathTest, KeysAreSlotOffsetsAndRunOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, so that no other key was taken before.
  EXPECT_EXIT(AllocateUntilExhausted(), ::testing::KilledBySignal(SIGABRT),
      "keys 8 16\n(.|\n)*Check next_free_key < kPerThreadSlots failed: too "
      "many PerThread keys in use");
}

std::atomic<std::int32_t> key_a{0}, key_b{0};
int sentinel;  // A value that must never be freed.

void DestroyA(void* value) {
  Record(value == &sentinel ? "A:sentinel" : "A");
  // Refills B once: it must be destroyed in a later pass.
  void*& b = PerThread::Slot(key_b.load());
  if (value != &sentinel && b == nullptr) b = &sentinel;
}
void DestroyB(void* value) {
  Record(value == &sentinel ? "B:sentinel" : "B");
  // Refills its own slot for ever: passes must stop after four.
  PerThread::Slot(key_b.load()) = &sentinel;
}

TEST(PerThreadTest, DestructorsRunInUpToFourPasses) {
  PerThread::Allocate(&key_a, DestroyA);
  PerThread::Allocate(&key_b, DestroyB);
  EXPECT_NE(key_a.load(), key_b.load());
  EXPECT_EQ(key_a.load() % 8, 0);
  TakeEvents();
  std::thread([] { PerThread::Slot(key_a.load()) = &key_a; }).join();
  // Pass 1 destroys A, which fills B, and then B; B refills itself, so
  // passes 2-4 destroy it again; the value left after pass 4 is left alone.
  EXPECT_EQ(TakeEvents(),
            (std::vector<std::string>{"A", "B:sentinel", "B:sentinel",
                                      "B:sentinel", "B:sentinel"}));
  // Slots are per thread: this thread's slot was never set.
  EXPECT_EQ(PerThread::Slot(key_a.load()), nullptr);
}

struct Named {
  explicit Named(std::string n) : name(std::move(n)) {}
  ~Named() { Record("~" + name); }
  std::string name;
};
void DeleteNamed(void* p) { delete static_cast<Named*>(p); }

TEST(StaticThreadLocalTest, DestroyedInReverseOrder) {
  TakeEvents();
  std::thread([] {
    static thread_local base::internal::StaticThreadLocalList a_node, b_node;
    a_node.object = new Named("A");
    base::internal::StaticThreadLocalRegister(&a_node, DeleteNamed);
    b_node.object = new Named("B");
    base::internal::StaticThreadLocalRegister(&b_node, DeleteNamed);
  }).join();
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"~B", "~A"}));
}

}  // namespace
