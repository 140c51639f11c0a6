#ifndef DELEGATES_GPU_VULKAN_VULKAN_RESULT_H_
#define DELEGATES_GPU_VULKAN_VULKAN_RESULT_H_

#include "absl/status/status.h"
#include "gpu/vulkan/vulkan_hpp.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// OK for VK_SUCCESS; every other result, the non-error ones included, is an
// error whose message is the result's name, or its signed decimal value for
// a result the delegate does not know (VK_ERROR_UNKNOWN, -13, among them).
absl::Status VkResultToStatus(VkResult result);
inline absl::Status VkResultToStatus(vk::Result result) {
  return VkResultToStatus(static_cast<VkResult>(result));
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

namespace vk {
namespace su {

// Records the barrier for an image-layout transition of all mips and layers
// of `image`'s colour aspect, without an ownership transfer. The access
// masks and stages follow from the layouts; a layout the delegate never
// uses (depth, stencil, present, ...) is refused with InvalidArgument and
// nothing is recorded. `format` does not matter for colour images.
absl::Status setImageLayout(const vk::CommandBuffer& command_buffer,
                            vk::Image image, vk::Format format,
                            vk::ImageLayout old_image_layout,
                            vk::ImageLayout new_image_layout,
                            const vk::DispatchLoaderDynamic& dispatch);

}  // namespace su
}  // namespace vk

#endif  // DELEGATES_GPU_VULKAN_VULKAN_RESULT_H_
