#ifndef DELEGATES_GPU_VULKAN_KERNELS_RELU_H_
#define DELEGATES_GPU_VULKAN_KERNELS_RELU_H_

#include <memory>

#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Clipped and leaky rectifiers.
std::unique_ptr<NodeShader> NewReLUNodeShader();

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_RELU_H_
