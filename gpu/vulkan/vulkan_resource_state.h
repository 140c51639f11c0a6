#ifndef GPU_VULKAN_VULKAN_RESOURCE_STATE_H_
#define GPU_VULKAN_VULKAN_RESOURCE_STATE_H_

#include <cstdint>
#include <optional>

#include "compat/log/check.h"
#include "gpu/vulkan/vulkan_hpp.h"

namespace orvanta {

// How tasks have used a buffer or image so far: what the next task's barrier
// must wait for. Only the task runner's worker reads and changes it.
struct VulkanResourceState {
  enum class LastAccess {
    kUnused = 0,  // no task has used the resource
    kLastWrite = 1,
    kLastRead = 2,
  };

  struct WriteAccess {
    vk::PipelineStageFlags pipeline_stages;
    vk::AccessFlags access_mask;
  };

  void SetLatestWriteAccess(const WriteAccess& write_access) {
    CHECK(write_access.pipeline_stages != vk::PipelineStageFlags());
    latest_write = write_access;
  }

  LastAccess last_access = LastAccess::kUnused;
  // The family of the last task that used the resource.
  std::optional<uint32_t> queue_family_index;
  WriteAccess latest_write;
  // The stages of the reads since the last write: a later write or layout
  // change must not start before they are done.
  vk::PipelineStageFlags read_stages;
};

}  // namespace orvanta

#endif  // GPU_VULKAN_VULKAN_RESOURCE_STATE_H_
