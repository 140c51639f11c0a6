#ifndef GPU_VULKAN_VULKAN_CONTEXT_FOR_TEST_H_
#define GPU_VULKAN_VULKAN_CONTEXT_FOR_TEST_H_

#include <cstdint>
#include <memory>
#include <string>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"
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

// A real context seen through a double: every call is forwarded to `real`,
// which must outlive it; tests override what they fake.
class ForwardingVulkanContext : public VulkanContext {
 public:
  explicit ForwardingVulkanContext(const VulkanContext& real) : real_(real) {}

  vk::Instance GetInstance() const override { return real_.GetInstance(); }
  vk::Device GetDevice() const override { return real_.GetDevice(); }
  vk::PhysicalDevice GetPhysicalDevice() const override {
    return real_.GetPhysicalDevice();
  }
  absl::Status WithQueue(
      uint32_t queue_family_index,
      absl::FunctionRef<absl::Status(vk::Queue)> fn) const override {
    return real_.WithQueue(queue_family_index, fn);
  }
  absl::Span<const std::string> GetEnabledInstanceLayers() const override {
    return real_.GetEnabledInstanceLayers();
  }
  absl::Span<const std::string> GetEnabledInstanceExtensions() const override {
    return real_.GetEnabledInstanceExtensions();
  }
  absl::Span<const std::string> GetEnabledDeviceExtensions() const override {
    return real_.GetEnabledDeviceExtensions();
  }
  uint32_t GetQueueFamilyIndex(VulkanTaskType type) const override {
    return real_.GetQueueFamilyIndex(type);
  }
  const Features& GetFeatures() const override { return real_.GetFeatures(); }
  const vk::DispatchLoaderDynamic& GetDispatch() const override {
    return real_.GetDispatch();
  }

 protected:
  const VulkanContext& real() const { return real_; }

 private:
  const VulkanContext& real_;
};

}  // namespace orvanta

#endif  // GPU_VULKAN_VULKAN_CONTEXT_FOR_TEST_H_
