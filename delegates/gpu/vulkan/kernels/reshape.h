#ifndef DELEGATES_GPU_VULKAN_KERNELS_RESHAPE_H_
#define DELEGATES_GPU_VULKAN_KERNELS_RESHAPE_H_

#include <memory>

#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// The same elements in HWC order under another shape.
std::unique_ptr<NodeShader> NewReshapeNodeShader();

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_RESHAPE_H_
