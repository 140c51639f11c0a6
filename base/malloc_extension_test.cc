#include "base/malloc_extension.h"

#include <cstdlib>

#include "gtest/gtest.h"

namespace tcmalloc {
namespace {

// This process's allocator exports none of the entry points.
TEST(MallocExtensionTest, FallsBackWithoutAnExtendedAllocator) {
  EXPECT_FALSE(MallocExtension::GetNumericProperty("anything").has_value());
  EXPECT_FALSE(MallocExtension::NeedsProcessBackgroundActions());
  MallocExtension::MarkThreadIdle();
  MallocExtension::MarkThreadBusy();
  MallocExtension::ProcessBackgroundActions();  // Returns at once.
}

TEST(MallocExtensionTest, AllocationFallbacks) {
  sized_ptr_t block = tcmalloc_size_returning_operator_new(24);
  ASSERT_NE(block.p, nullptr);
  EXPECT_EQ(block.n, 24u);
  ::operator delete(block.p);
  // The sanitizer's allocator checks that malloc'ed memory is freed.
  sdallocx(std::malloc(16), 16, 0);
}

}  // namespace
}  // namespace tcmalloc
