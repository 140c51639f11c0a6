#ifndef GPU_VULKAN_VULKAN_DEPENDENCY_SYNCHRONIZATION_H_
#define GPU_VULKAN_VULKAN_DEPENDENCY_SYNCHRONIZATION_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "absl/status/status.h"
#include "absl/types/span.h"
#include "gpu/vulkan/vulkan_hpp.h"
#include "gpu/vulkan/vulkan_resource_state.h"
#include "gpu/vulkan/vulkan_task.h"

namespace orvanta {

// The stages and access one queue family can take part in.
struct QueueSupport {
  vk::PipelineStageFlags supported_stages;
  vk::AccessFlags supported_access;

  // One entry per family, in the same order.
  static std::vector<QueueSupport> CreateQueueSupports(
      absl::Span<const vk::QueueFamilyProperties> families);
};

// The barriers one task needs before it runs on its family, from what it
// declares and how its resources were last used; advances each resource's
// state as it goes. A resource last used on another family gets an acquire
// barrier here and a release barrier for that family. Not thread-safe: the
// task runner's worker uses one per task, in submission order.
class DependencySynchronization {
 public:
  // The release barriers one other family must record for this task.
  struct Transfer {
    absl::InlinedVector<vk::BufferMemoryBarrier, 32> buffer_barriers;
    absl::InlinedVector<vk::ImageMemoryBarrier, 32> image_barriers;
    vk::PipelineStageFlags src_stages;

    bool empty() const {
      return buffer_barriers.empty() && image_barriers.empty();
    }
  };

  // `queue_supports` has one entry per queue family of the device; not owned,
  // it must outlive this object.
  DependencySynchronization(uint32_t queue_family_index,
                            absl::Span<const QueueSupport> queue_supports);

  // The task's buffer dependencies, then its image dependencies, in
  // declaration order.
  void AddTaskDependencies(const VulkanTask& task);

  void AddBufferDependency(VulkanResourceState& state, vk::Buffer buffer,
                           VulkanTask::AccessType access_type,
                           vk::PipelineStageFlags stages,
                           vk::AccessFlags access);
  // `current_layout` is the image's recorded layout; it becomes `layout`.
  void AddImageDependency(VulkanResourceState& state,
                          vk::ImageLayout& current_layout, vk::Image image,
                          VulkanTask::AccessType access_type,
                          vk::ImageLayout layout, vk::PipelineStageFlags stages,
                          vk::AccessFlags access);

  // The main barriers, recorded on the task's family when there are any.
  bool HasBarriers() const {
    return !buffer_barriers_.empty() || !image_barriers_.empty();
  }
  absl::Span<const vk::BufferMemoryBarrier> buffer_barriers() const {
    return buffer_barriers_;
  }
  absl::Span<const vk::ImageMemoryBarrier> image_barriers() const {
    return image_barriers_;
  }
  vk::PipelineStageFlags SourceStages() const;
  vk::PipelineStageFlags DestinationStages() const;

  // Indexed by family; a family with an empty entry records nothing.
  absl::Span<const Transfer> transfers() const { return transfers_; }
  vk::PipelineStageFlags ReleaseSourceStages(uint32_t family) const;
  static constexpr vk::PipelineStageFlags ReleaseDestinationStages() {
    return vk::PipelineStageFlagBits::eBottomOfPipe;
  }

 private:
  // Adds the stages of the state's earlier use (its latest write and the
  // reads since) to the release of the source family when ownership moves,
  // else to the main barrier.
  void AddSourceStages(const VulkanResourceState& state,
                       std::optional<uint32_t> transfer_source);
  void UpdateState(VulkanResourceState& state,
                   VulkanTask::AccessType access_type,
                   vk::PipelineStageFlags stages, vk::AccessFlags access,
                   bool transferred) const;
  std::optional<uint32_t> TransferSource(const VulkanResourceState& state) const;

  const uint32_t queue_family_index_;
  const absl::Span<const QueueSupport> queue_supports_;
  absl::InlinedVector<vk::BufferMemoryBarrier, 32> buffer_barriers_;
  absl::InlinedVector<vk::ImageMemoryBarrier, 32> image_barriers_;
  vk::PipelineStageFlags src_stages_;
  vk::PipelineStageFlags dst_stages_;
  std::vector<Transfer> transfers_;
};

// Records into `command_buffer`: begin, one pipeline barrier with all the
// buffer barriers and then all the image barriers, end.
absl::Status RecordBarrierCommandBuffer(
    vk::CommandBuffer command_buffer, const vk::DispatchLoaderDynamic& dispatch,
    vk::PipelineStageFlags src_stages, vk::PipelineStageFlags dst_stages,
    absl::Span<const vk::BufferMemoryBarrier> buffer_barriers,
    absl::Span<const vk::ImageMemoryBarrier> image_barriers);

}  // namespace orvanta

#endif  // GPU_VULKAN_VULKAN_DEPENDENCY_SYNCHRONIZATION_H_
