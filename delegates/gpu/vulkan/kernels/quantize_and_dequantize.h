#ifndef DELEGATES_GPU_VULKAN_KERNELS_QUANTIZE_AND_DEQUANTIZE_H_
#define DELEGATES_GPU_VULKAN_KERNELS_QUANTIZE_AND_DEQUANTIZE_H_

#include <memory>

#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Rounds to the steps of an 8-bit quantisation and back.
std::unique_ptr<NodeShader> NewQuantizeAndDequantizeNodeShader();

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_QUANTIZE_AND_DEQUANTIZE_H_
