#ifndef GPU_VULKAN_VULKAN_IMAGE_H_
#define GPU_VULKAN_VULKAN_IMAGE_H_

#include <cstdint>
#include <memory>

#include "absl/status/statusor.h"
#include "compat/source_location.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_hpp.h"
#include "gpu/vulkan/vulkan_resource_state.h"

namespace orvanta {

// An image with its own memory and one 2-D colour view of level 0, layer 0.
// Not thread-safe: one holder at a time; the task runner's worker updates the
// resource state and layout while it builds a submission.
class VulkanImage {
 public:
  // INVALID_ARGUMENT for an extent that does not fit the image type, before
  // any Vulkan call. `exportable` memory can be exported as an opaque file
  // descriptor (the device needs the external-memory extensions).
  static absl::StatusOr<std::unique_ptr<VulkanImage>> Create(
      const VulkanContext& context, vk::MemoryPropertyFlags memory_flags,
      const vk::ImageCreateInfo& create_info, bool exportable,
      absl::SourceLocation location = absl::SourceLocation::current());

  // Takes ownership of the three handles.
  VulkanImage(const VulkanContext& context, vk::Format format,
              vk::Extent3D extent, vk::UniqueDeviceMemory memory,
              vk::UniqueImage image, vk::UniqueImageView view,
              uint64_t memory_size, bool prefers_dedicated_allocation,
              absl::SourceLocation location);

  VulkanImage(const VulkanImage&) = delete;
  VulkanImage& operator=(const VulkanImage&) = delete;

  // Readies a pooled image for its next holder: undefined layout (so the
  // next use may discard the contents), a fresh state, new names.
  void Reuse(absl::SourceLocation location = absl::SourceLocation::current());
  void UpdateDebugName(absl::SourceLocation location);

  vk::Image image() const { return *image_; }
  vk::ImageView view() const { return *view_; }
  vk::Format format() const { return format_; }
  vk::Extent3D extent() const { return extent_; }
  // The allocation size the driver asked for.
  uint64_t memory_size() const { return memory_size_; }
  bool prefers_dedicated_allocation() const {
    return prefers_dedicated_allocation_;
  }
  // The layout as last recorded by the task runner.
  vk::ImageLayout layout() const { return layout_; }
  void set_layout(vk::ImageLayout layout) { layout_ = layout; }
  VulkanResourceState& resource_state() { return resource_state_; }
  const VulkanResourceState& resource_state() const { return resource_state_; }

 private:
  const VulkanContext& context_;
  const vk::Format format_;
  const vk::Extent3D extent_;
  // Destroyed in reverse: view, image, memory.
  vk::UniqueDeviceMemory memory_;
  vk::UniqueImage image_;
  vk::UniqueImageView view_;
  const uint64_t memory_size_;
  const bool prefers_dedicated_allocation_;
  VulkanResourceState resource_state_;
  vk::ImageLayout layout_ = vk::ImageLayout::eUndefined;
};

}  // namespace orvanta

#endif  // GPU_VULKAN_VULKAN_IMAGE_H_
