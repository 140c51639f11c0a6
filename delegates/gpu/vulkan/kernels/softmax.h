#ifndef DELEGATES_GPU_VULKAN_KERNELS_SOFTMAX_H_
#define DELEGATES_GPU_VULKAN_KERNELS_SOFTMAX_H_

#include <memory>

#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Softmax over the channels: one invocation per pixel, or 32 sharing the
// channels of a single pixel.
std::unique_ptr<NodeShader> NewSoftmaxNodeShader();

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_SOFTMAX_H_
