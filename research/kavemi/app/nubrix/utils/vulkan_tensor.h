#ifndef RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_TENSOR_H_
#define RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_TENSOR_H_

#include <memory>

#include "compat/tflite/gpu/shape.h"
#include "gpu/vulkan/vulkan_buffer.h"

namespace kavemi::nubrix {

// Float32 elements in a Vulkan buffer, dense BHWC: element (n, y, x, k) is
// float ((n * h + y) * w + x) * c + k from the start of the buffer, which
// holds at least b * h * w * c * 4 bytes. Copies share the buffer.
struct VulkanTensor {
  std::shared_ptr<orvanta::VulkanBuffer> buffer;
  tflite::gpu::BHWC shape;
};

}  // namespace kavemi::nubrix

#endif  // RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_TENSOR_H_
