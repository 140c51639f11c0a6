#include "segmentation/vulkan/vulkan_effect_util.h"

namespace hobrim_vandrix {

void ReleaseEffectPool(orvanta::VulkanService* service,
                       std::unique_ptr<orvanta::VulkanTaskResourcePool>& pool) {
  if (pool == nullptr) return;
  // A failed flush leaves the runner's stall timeout to submit the rest.
  service->GetTaskRunner().FlushTasks().IgnoreError();
  pool.reset();
}

}  // namespace hobrim_vandrix
