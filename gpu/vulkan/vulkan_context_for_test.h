#ifndef GPU_VULKAN_VULKAN_CONTEXT_FOR_TEST_H_
#define GPU_VULKAN_VULKAN_CONTEXT_FOR_TEST_H_

#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gtest/gtest.h"

// Status checks that print the failed status.
#ifndef EXPECT_OK
#define EXPECT_OK(expr)                               \
  do {                                                \
    const ::absl::Status orv_expect_ok = (expr);      \
    EXPECT_TRUE(orv_expect_ok.ok()) << orv_expect_ok; \
  } while (0)
#endif
#ifndef ASSERT_OK
#define ASSERT_OK(expr)                               \
  do {                                                \
    const ::absl::Status orv_assert_ok = (expr);      \
    ASSERT_TRUE(orv_assert_ok.ok()) << orv_assert_ok; \
  } while (0)
#endif

namespace orvanta {

// A context on the machine's Vulkan device (lavapipe here) with the default
// settings; fails the calling test when none can be built.
inline std::unique_ptr<VulkanContext> CreateVulkanContextForTest() {
  absl::StatusOr<std::unique_ptr<VulkanContext>> context =
      VulkanContextBuilder().Build();
  EXPECT_TRUE(context.ok()) << context.status();
  return context.ok() ? *std::move(context) : nullptr;
}

}  // namespace orvanta

#endif  // GPU_VULKAN_VULKAN_CONTEXT_FOR_TEST_H_
