#ifndef DELEGATES_GPU_VULKAN_KERNELS_REGISTRY_H_
#define DELEGATES_GPU_VULKAN_KERNELS_REGISTRY_H_

#include <memory>

#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// The node shader the compiler talks to: every operation type the delegate
// runs, built-in and custom, mapped to its shaders, tried in order; the
// first that accepts a node generates it. An unknown type, or one whose
// list is empty, is NotFound "No shader implementation for <type>"; when
// every shader refuses, Unknown with their messages joined by ", ".
// Read-only once built: concurrent GenerateCode calls are safe.
std::unique_ptr<NodeShader> NewNodeShaderRegistry();

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_REGISTRY_H_
