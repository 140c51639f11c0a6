#ifndef DELEGATES_GPU_VULKAN_TESTING_DELEGATE_ROADS_H_
#define DELEGATES_GPU_VULKAN_TESTING_DELEGATE_ROADS_H_

namespace tflite {
namespace gpu {
namespace vulkan {

// Registers the oracle roads "vulkan_delegate_f32" and "vulkan_delegate_f16"
// (precision loss allowed): models imported as the delegate's caller does
// and run through the Vulkan inference calculator's core (the delegate's
// entry with the node-shader registry, inner values in buffers, and the GPU
// conversions from and to dense BHWC) on the machine's Vulkan device; and
// "vulkan_delegate_images_f32" and "vulkan_delegate_images_f16", the same
// with inner values in images where they fit, as the calculator keeps them.
// Once; later calls do nothing.
void RegisterVulkanDelegateRoads();

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_TESTING_DELEGATE_ROADS_H_
