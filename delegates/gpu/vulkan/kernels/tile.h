#ifndef DELEGATES_GPU_VULKAN_KERNELS_TILE_H_
#define DELEGATES_GPU_VULKAN_KERNELS_TILE_H_

#include <memory>

#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Repetition in height, width and channels.
std::unique_ptr<NodeShader> NewTileNodeShader();

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_TILE_H_
