#ifndef DELEGATES_GPU_VULKAN_KERNELS_PAD_H_
#define DELEGATES_GPU_VULKAN_KERNELS_PAD_H_

#include <memory>

#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Zero or mirror borders in height, width and channels.
std::unique_ptr<NodeShader> NewPadNodeShader();

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_PAD_H_
