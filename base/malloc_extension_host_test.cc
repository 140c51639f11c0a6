// Plays a host whose allocator exports the extension entry points, showing
// that the optional references bind to them.

#include <atomic>
#include <cstddef>
#include <cstring>

#include "base/malloc_extension.h"
#include "gtest/gtest.h"

namespace {
// Atomic counters, one per entry point, each incremented once per call.
std::atomic<int> idle_marks{0};
std::atomic<int> busy_marks{0};
std::atomic<int> background_runs{0};
}  // namespace

extern "C" {
void MallocExtension_Internal_MarkThreadIdle() { ++idle_marks; }
void MallocExtension_Internal_MarkThreadBusy() { ++busy_marks; }
// Only the name test.stack_multiplier is known, with the value 4; comparing lengths first keeps
// memcmp from reading past a shorter name.
bool MallocExtension_Internal_GetNumericProperty(const char* name,
                                                 std::size_t name_len,
                                                 std::size_t* value) {
  constexpr char kKnown[] = "test.stack_multiplier";
  if (name_len != sizeof(kKnown) - 1 ||
      std::memcmp(name, kKnown, name_len) != 0) {
    return false;
  }
  *value = 4;
  return true;
}
void MallocExtension_Internal_ProcessBackgroundActions() { ++background_runs; }
}

namespace tcmalloc {
namespace {

// This binary defines the entry points, so each weak reference binds here and each call shows up
// once in its counter.
TEST(MallocExtensionHostTest, ForwardsToTheHostsEntryPoints) {
  EXPECT_EQ(MallocExtension::GetNumericProperty("test.stack_multiplier"), 4u);
  EXPECT_FALSE(MallocExtension::GetNumericProperty("test.other").has_value());
  EXPECT_TRUE(MallocExtension::NeedsProcessBackgroundActions());
  MallocExtension::MarkThreadIdle();
  MallocExtension::MarkThreadBusy();
  MallocExtension::ProcessBackgroundActions();
  EXPECT_EQ(idle_marks, 1);
  EXPECT_EQ(busy_marks, 1);
  EXPECT_EQ(background_runs, 1);
}

}  // namespace
}  // namespace tcmalloc
