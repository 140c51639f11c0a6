#include "segmentation/vulkan/vulkan_effect_util.h"

namespace hobrim_vandrix {

absl::Status CheckR8StorageImages(const orvanta::VulkanContext& context) {
  if (context.GetFeatures().shader_storage_image_extended_formats) {
    return absl::OkStatus();
  }
  return absl::FailedPreconditionError(
      "The Vulkan device cannot write r8 storage images: "
      "shaderStorageImageExtendedFormats is not enabled");
}

void ReleaseEffectPool(orvanta::VulkanService* service,
                       std::unique_ptr<orvanta::VulkanTaskResourcePool>& pool) {
  if (pool == nullptr) return;
  // A failed flush leaves the runner's stall timeout to submit the rest.
  service->GetTaskRunner().FlushTasks().IgnoreError();
  pool.reset();
}

}  // namespace hobrim_vandrix
