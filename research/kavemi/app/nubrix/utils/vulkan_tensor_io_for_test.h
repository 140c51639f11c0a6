#ifndef RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_TENSOR_IO_FOR_TEST_H_
#define RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_TENSOR_IO_FOR_TEST_H_

// Floats into and out of Vulkan tensors for tests, roads and benchmarks,
// outside any graph.

#include <vector>

#include "absl/status/statusor.h"
#include "compat/tflite/gpu/shape.h"
#include "gpu/vulkan/vulkan_service.h"
#include "research/kavemi/app/nubrix/utils/vulkan_tensor.h"

namespace kavemi::nubrix {

// A tensor of `shape` in a host-visible storage buffer holding `values`
// (as many floats as the shape has elements).
absl::StatusOr<VulkanTensor> UploadVulkanTensor(
    orvanta::VulkanService& service, const tflite::gpu::BHWC& shape,
    const std::vector<float>& values);

// Every tensor's floats, dense BHWC, after the work that writes them; one
// transfer task, waited for.
absl::StatusOr<std::vector<std::vector<float>>> ReadVulkanTensors(
    orvanta::VulkanService& service, const std::vector<VulkanTensor>& tensors);

}  // namespace kavemi::nubrix

#endif  // RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_TENSOR_IO_FOR_TEST_H_
