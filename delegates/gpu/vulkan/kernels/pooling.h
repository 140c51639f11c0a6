#ifndef DELEGATES_GPU_VULKAN_KERNELS_POOLING_H_
#define DELEGATES_GPU_VULKAN_KERNELS_POOLING_H_

#include <memory>

#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Average and max pooling; max pooling optionally with a second output of
// the window indices of the maxima, as floats (index + 0.1).
std::unique_ptr<NodeShader> NewPoolingNodeShader();

// Scatters pooled values back to the positions their float indices name.
// Windows that overlap (kernel larger than the stride) are refused.
std::unique_ptr<NodeShader> NewMaxUnpoolingNodeShader();

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_POOLING_H_
