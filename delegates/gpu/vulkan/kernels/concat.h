#ifndef DELEGATES_GPU_VULKAN_KERNELS_CONCAT_H_
#define DELEGATES_GPU_VULKAN_KERNELS_CONCAT_H_

#include <memory>

#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Concatenation, tried in this order: two inputs along channels whose
// channel counts are multiples of 4; any number along height or width; any
// number along channels with any channel counts, repacked over slice
// boundaries.
std::unique_ptr<NodeShader> NewAlignedConcatNodeShader();
std::unique_ptr<NodeShader> NewFlatConcatNodeShader();
std::unique_ptr<NodeShader> NewConcatNodeShader();

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_CONCAT_H_
