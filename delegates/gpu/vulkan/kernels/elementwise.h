#ifndef DELEGATES_GPU_VULKAN_KERNELS_ELEMENTWISE_H_
#define DELEGATES_GPU_VULKAN_KERNELS_ELEMENTWISE_H_

#include <memory>

#include "compat/tflite/gpu/data_type.h"
#include "compat/tflite/gpu/operations.h"
#include "compat/tflite/gpu/shape.h"
#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// The one-argument functions (abs, copy, cos, elu, exp, floor, gelu,
// hard_swish, log, neg, rsqrt, sigmoid, sin, sqrt, square, tanh) and the
// two-argument ones (div, floor_div, floor_mod, maximum, minimum, pow,
// squared_diff, subtract) of two inputs, one broadcast into the other, or
// an input and a constant on either side. Null for any other type.
std::unique_ptr<NodeShader> NewElementwiseNodeShader(
    OperationType operation_type);

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_ELEMENTWISE_H_
