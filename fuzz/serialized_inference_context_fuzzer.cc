// A stored inference context as the Vulkan back end checks it before making
// any Vulkan object: verification, signature, per-node vectors, programs
// and their SPIR-V capabilities against a described device; then, for
// bytes it accepts, the decoding of the model.

#include <cstddef>
#include <cstdint>

#include "absl/types/span.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/gpu_model.h"
#include "sorvane/pelkar/serialization_generated.h"
#include "sorvane/pelkar/vulkan_inference_context.h"

namespace {

// A device with explicit half precision and common compute limits.
const sorvane::GpuInfo& Device() {
  static const sorvane::GpuInfo* info = [] {
    auto* gpu = new sorvane::GpuInfo;
    gpu->gpu_api = sorvane::GpuApi::kVulkan;
    sorvane::VulkanInfo& vk = gpu->vulkan_info;
    vk.extensions = {"VK_KHR_16bit_storage", "VK_KHR_shader_float16_int8"};
    vk.max_compute_work_group_invocations = 1024;
    for (int i = 0; i < 3; ++i) {
      vk.max_compute_work_group_size[i] = i < 2 ? 1024 : 64;
      vk.max_compute_work_group_count[i] = 65535;
    }
    return gpu;
  }();
  return *info;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const absl::Span<const uint8_t> bytes(data, size);
  const bool fits = sorvane::pelkar::CheckSerializedContext(bytes, &Device()).ok();
  if (!sorvane::pelkar::CheckSerializedContext(bytes, nullptr).ok()) return 0;
  (void)fits;
  sorvane::GpuModel model;
  sorvane::Decode(sorvane::pelkar::data::GetInferenceContext(data)->gpu_model(),
                  &model)
      .IgnoreError();
  return 0;
}
