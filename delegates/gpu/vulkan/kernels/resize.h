#ifndef DELEGATES_GPU_VULKAN_KERNELS_RESIZE_H_
#define DELEGATES_GPU_VULKAN_KERNELS_RESIZE_H_

#include <memory>

#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Nearest or bilinear upscaling.
std::unique_ptr<NodeShader> NewResizeNodeShader();

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_RESIZE_H_
