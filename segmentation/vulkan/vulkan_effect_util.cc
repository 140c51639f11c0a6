#include "segmentation/vulkan/vulkan_effect_util.h"

#include "absl/time/time.h"
#include "util/task/status_macros.h"

namespace hobrim_vandrix {

absl::StatusOr<std::shared_ptr<orvanta::VulkanTaskResourcePool::ResourceHolder>>
AllocateEffectResourceHolder(orvanta::VulkanService& service,
                             orvanta::VulkanTaskResourcePool& pool) {
  absl::StatusOr<
      std::shared_ptr<orvanta::VulkanTaskResourcePool::ResourceHolder>>
      holder = pool.AllocateResourceHolderWithTimeout(absl::ZeroDuration());
  if (holder.ok()) return holder;
  RETURN_IF_ERROR(service.GetTaskRunner().FlushTasks());
  return pool.AllocateResourceHolder();
}

void ReleaseEffectPool(orvanta::VulkanService* service,
                       std::unique_ptr<orvanta::VulkanTaskResourcePool>& pool) {
  if (pool == nullptr) return;
  // A failed flush leaves the runner's stall timeout to submit the rest.
  service->GetTaskRunner().FlushTasks().IgnoreError();
  pool.reset();
}

}  // namespace hobrim_vandrix
