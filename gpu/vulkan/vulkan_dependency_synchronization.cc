/*
 * Works out the pipeline barriers a task needs before it runs on its queue family, from what it
 * declares and from each resource's recorded earlier use. CreateQueueSupports first turns the
 * device's queue families into per-family stage and access masks. A DependencySynchronization is
 * then built for one task and fed its buffer and image declarations. Each declaration is judged
 * against the resource's VulkanResourceState, may add a barrier and stages, and then advances that
 * state. When a resource last ran on another family, an acquire goes into the main barriers and
 * the matching release goes into that family's Transfer entry. The caller reads the barriers and
 * stages only after every declaration is added, and RecordBarrierCommandBuffer records them.
 */
#include "gpu/vulkan/vulkan_dependency_synchronization.h"

#include "compat/log/check.h"
#include "gpu/vulkan/vulkan_status.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

using Stage = vk::PipelineStageFlagBits;
using Access = vk::AccessFlagBits;
using AccessType = VulkanTask::AccessType;
using LastAccess = VulkanResourceState::LastAccess;

// What a task's buffer and image accesses may be, on any family.
constexpr vk::AccessFlags kBufferDestinationAccess =
    vk::AccessFlags(Access::eUniformRead) | Access::eShaderRead |
    Access::eShaderWrite | Access::eTransferRead | Access::eTransferWrite;
// Destination access covers everything a task may do to the resource, not just the declared
// access; it is masked later by the running family's support.
constexpr vk::AccessFlags kImageDestinationAccess =
    vk::AccessFlags(Access::eShaderRead) | Access::eShaderWrite |
    Access::eColorAttachmentRead | Access::eColorAttachmentWrite |
    Access::eTransferRead | Access::eTransferWrite;
// These fixed destination sets are also trimmed to the family's support, in DestinationStages.
constexpr vk::PipelineStageFlags kBufferDestinationStages =
    vk::PipelineStageFlags(Stage::eFragmentShader) | Stage::eComputeShader |
    Stage::eTransfer;
constexpr vk::PipelineStageFlags kImageDestinationStages =
    kBufferDestinationStages | Stage::eColorAttachmentOutput;

// A barrier is needed when ownership moves, after any write (read or write after write), or for a
// write after reads. A read after reads, or any use of an unused resource on the same family,
// needs none.
bool NeedsHazardBarrier(const VulkanResourceState& state, AccessType access,
                        bool transfer) {
  return transfer || state.last_access == LastAccess::kLastWrite ||
         (state.last_access == LastAccess::kLastRead &&
          access == AccessType::kWrite);
}

// Turns `barrier` into the acquire of an ownership transfer from `source` to
// `destination` and returns the matching release: it makes the latest write
// available on the source family, the acquire makes it visible here.
template <typename Barrier>
Barrier MakeAcquireAndRelease(Barrier& barrier, vk::AccessFlags latest_write,
                              uint32_t source, uint32_t destination) {
  // The acquire makes nothing available itself, so its source access is cleared; its destination
  // access still makes the data visible to this family.
  barrier.setSrcAccessMask({})
      .setSrcQueueFamilyIndex(source)
      .setDstQueueFamilyIndex(destination);
  // The release is copied only after the families are set, so both halves carry the same family
  // pair and, for images, the same layout pair, as the two halves of an ownership transfer must.
  Barrier release = barrier;
  release.setSrcAccessMask(latest_write).setDstAccessMask({});
  return release;
}

// A pipeline barrier may not have an empty source stage mask, so an empty set becomes top of pipe,
// which waits on nothing earlier.
vk::PipelineStageFlags OrTopOfPipe(vk::PipelineStageFlags stages) {
  return stages ? stages : vk::PipelineStageFlags(Stage::eTopOfPipe);
}

}  // namespace

// Each queue flag adds its own bits, so a family with several flags gets the union. A family with
// none of graphics, compute or transfer, such as sparse binding only, gets empty masks.
std::vector<QueueSupport> QueueSupport::CreateQueueSupports(
    absl::Span<const vk::QueueFamilyProperties> families) {
  std::vector<QueueSupport> supports;
  supports.reserve(families.size());
  for (const vk::QueueFamilyProperties& family : families) {
    QueueSupport support;
    // The graphics flag does not add the compute shader stage; that stage comes only from the
    // compute flag.
    if (family.queueFlags & vk::QueueFlagBits::eGraphics) {
      support.supported_stages |= Stage::eFragmentShader |
                                  Stage::eColorAttachmentOutput |
                                  Stage::eTransfer;
      support.supported_access |=
          Access::eIndexRead | Access::eVertexAttributeRead |
          Access::eUniformRead | Access::eInputAttachmentRead |
          Access::eShaderRead | Access::eShaderWrite |
          Access::eColorAttachmentRead | Access::eColorAttachmentWrite |
          Access::eTransferRead | Access::eTransferWrite;
    }
    if (family.queueFlags & vk::QueueFlagBits::eCompute) {
      support.supported_stages |= Stage::eComputeShader | Stage::eTransfer;
      support.supported_access |= Access::eUniformRead | Access::eShaderRead |
                                  Access::eShaderWrite | Access::eTransferRead |
                                  Access::eTransferWrite;
    }
    if (family.queueFlags & vk::QueueFlagBits::eTransfer) {
      support.supported_stages |= Stage::eTransfer;
      support.supported_access |= Access::eTransferRead | Access::eTransferWrite;
    }
    supports.push_back(support);
  }
  return supports;
}

// transfers_ has one entry per family, so any valid source family can be indexed directly.
DependencySynchronization::DependencySynchronization(
    uint32_t queue_family_index, absl::Span<const QueueSupport> queue_supports)
    : queue_family_index_(queue_family_index),
      queue_supports_(queue_supports),
      transfers_(queue_supports.size()) {
  // The task's family must index queue_supports, because every stage and access mask below is read
  // from that entry.
  CHECK(queue_family_index < queue_supports.size());
}

void DependencySynchronization::AddTaskDependencies(const VulkanTask& task) {
  for (const VulkanTask::BufferDependency& d : task.buffer_dependencies()) {
    AddBufferDependency(d.buffer->resource_state(), d.buffer->buffer(),
                        d.access_type, d.stages, d.access);
  }
  for (const VulkanTask::ImageDependency& d : task.image_dependencies()) {
    // The layout is read into a local, passed by reference and written back, so the image's
    // recorded layout becomes the declared layout. A later declaration of the same image is judged
    // against that new layout.
    vk::ImageLayout layout = d.image->layout();
    AddImageDependency(d.image->resource_state(), layout, d.image->image(),
                       d.access_type, d.layout, d.stages, d.access);
    d.image->set_layout(layout);
  }
}

// Returns nullopt for a resource never used (no family recorded) or last used on this family;
// otherwise it returns the old family, whose release must pair with this task's acquire.
std::optional<uint32_t> DependencySynchronization::TransferSource(
    const VulkanResourceState& state) const {
  if (!state.queue_family_index ||
      *state.queue_family_index == queue_family_index_) {
    return std::nullopt;
  }
  CHECK(*state.queue_family_index < transfers_.size());
  return state.queue_family_index;
}

void DependencySynchronization::AddSourceStages(
    const VulkanResourceState& state, std::optional<uint32_t> transfer_source) {
  const vk::PipelineStageFlags earlier_use =
      state.latest_write.pipeline_stages | state.read_stages;
  // When ownership moves, the earlier stages ran on the other queue, so they go on that family's
  // release. This family's barrier then waits only on top of pipe.
  if (transfer_source) {
    transfers_[*transfer_source].src_stages |= earlier_use;
    src_stages_ |= Stage::eTopOfPipe;
  } else {
    src_stages_ |= earlier_use;
  }
}

// Runs after the barrier is built, because the barrier reads the old latest write and read stages.
void DependencySynchronization::UpdateState(VulkanResourceState& state,
                                            AccessType access_type,
                                            vk::PipelineStageFlags stages,
                                            vk::AccessFlags access,
                                            bool transferred) const {
  // A release on the old family has ordered the reads made there.
  if (transferred) state.read_stages = {};
  // A write replaces the latest write and clears the reads, since the barrier for this write has
  // already ordered them.
  if (access_type == AccessType::kWrite) {
    state.last_access = LastAccess::kLastWrite;
    state.SetLatestWriteAccess({stages, access});
    state.read_stages = {};
  } else {
    state.last_access = LastAccess::kLastRead;
    // When a read follows a write, the write always got a barrier here, which made it visible.
    // Later barriers therefore carry no source access and only wait on the accumulated read
    // stages.
    state.latest_write = {};
    state.read_stages |= stages;
  }
  state.queue_family_index = queue_family_index_;
}

void DependencySynchronization::AddBufferDependency(
    VulkanResourceState& state, vk::Buffer buffer, AccessType access_type,
    vk::PipelineStageFlags stages, vk::AccessFlags access) {
  const std::optional<uint32_t> transfer_source = TransferSource(state);
  // Example: a compute read after a transfer write on the same family gives source access
  // TransferWrite and source stage Transfer. A read after reads gives no barrier.
  if (NeedsHazardBarrier(state, access_type, transfer_source.has_value())) {
    // Source access is the latest write's mask, empty after reads, which makes the barrier an
    // execution dependency only. Family indices 0 and 0 are equal, so no ownership transfer
    // happens. The range is the whole buffer.
    vk::BufferMemoryBarrier barrier(
        state.latest_write.access_mask,
        queue_supports_[queue_family_index_].supported_access &
            kBufferDestinationAccess,
        0, 0, buffer, 0, VK_WHOLE_SIZE);
    // This runs before the push below, so the stored main barrier is already the acquire, with
    // cleared source access and set families.
    if (transfer_source) {
      transfers_[*transfer_source].buffer_barriers.push_back(
          MakeAcquireAndRelease(barrier, state.latest_write.access_mask,
                                *transfer_source, queue_family_index_));
    }
    AddSourceStages(state, transfer_source);
    dst_stages_ |= kBufferDestinationStages;
    buffer_barriers_.push_back(barrier);
  }
  UpdateState(state, access_type, stages, access, transfer_source.has_value());
}

void DependencySynchronization::AddImageDependency(
    VulkanResourceState& state, vk::ImageLayout& current_layout,
    vk::Image image, AccessType access_type, vk::ImageLayout layout,
    vk::PipelineStageFlags stages, vk::AccessFlags access) {
  const std::optional<uint32_t> transfer_source = TransferSource(state);
  // Writes by other means (attachments) make their own layout transitions.
  const bool shader_or_transfer_write =
      static_cast<bool>(access & (Access::eShaderWrite | Access::eTransferWrite));
  const bool layout_differs = current_layout != layout;
  // A layout change alone also needs a barrier, but only for reads and shader or transfer writes.
  // Example: the first shader read of an unused image that is still in eUndefined gets an
  // eUndefined to eShaderReadOnlyOptimal barrier with empty source stages.
  const bool needed =
      NeedsHazardBarrier(state, access_type, transfer_source.has_value()) ||
      (layout_differs && (access_type == AccessType::kRead ||
                          shader_or_transfer_write));
  if (needed) {
    // An attachment write that still needs a hazard barrier keeps the current layout, so the
    // barrier transitions nothing.
    const vk::ImageLayout new_layout =
        access_type == AccessType::kRead || shader_or_transfer_write
            ? layout
            : current_layout;
    // The range covers the color aspect of mip level 0 and array layer 0 only.
    vk::ImageMemoryBarrier barrier(
        state.latest_write.access_mask,
        queue_supports_[queue_family_index_].supported_access &
            kImageDestinationAccess,
        current_layout, new_layout, 0, 0, image,
        vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1));
    if (transfer_source) {
      transfers_[*transfer_source].image_barriers.push_back(
          MakeAcquireAndRelease(barrier, state.latest_write.access_mask,
                                *transfer_source, queue_family_index_));
    }
    AddSourceStages(state, transfer_source);
    dst_stages_ |= kImageDestinationStages;
    image_barriers_.push_back(barrier);
  }
  UpdateState(state, access_type, stages, access, transfer_source.has_value());
  // The recorded layout becomes the declared one even when no barrier was added, as for a first
  // attachment write.
  current_layout = layout;
}

// The earlier use may list stages this family cannot run, such as fragment on a compute-only
// family, so they are masked to its support before the top-of-pipe fallback.
vk::PipelineStageFlags DependencySynchronization::SourceStages() const {
  return OrTopOfPipe(src_stages_ &
                     queue_supports_[queue_family_index_].supported_stages);
}

// Empty when no barrier was added, since dst_stages_ only grows with barriers.
vk::PipelineStageFlags DependencySynchronization::DestinationStages() const {
  return dst_stages_ & queue_supports_[queue_family_index_].supported_stages;
}

// The release runs on the other family, so it is masked by that family's support, not this one's.
vk::PipelineStageFlags DependencySynchronization::ReleaseSourceStages(
    uint32_t family) const {
  return OrTopOfPipe(transfers_[family].src_stages &
                     queue_supports_[family].supported_stages);
}

absl::Status RecordBarrierCommandBuffer(
    vk::CommandBuffer command_buffer, const vk::DispatchLoaderDynamic& dispatch,
    vk::PipelineStageFlags src_stages, vk::PipelineStageFlags dst_stages,
    absl::Span<const vk::BufferMemoryBarrier> buffer_barriers,
    absl::Span<const vk::ImageMemoryBarrier> image_barriers) {
  RET_CHECK_OK(::orvanta::StatusFromVulkan(
      command_buffer.begin(vk::CommandBufferBeginInfo(), dispatch)));
  // One barrier with no dependency flags and no global memory barriers; buffer and image barriers
  // are passed as pointer and count views of the caller's spans.
  command_buffer.pipelineBarrier(
      src_stages, dst_stages, {}, {},
      vk::ArrayProxy<const vk::BufferMemoryBarrier>(buffer_barriers.size(),
                                                    buffer_barriers.data()),
      vk::ArrayProxy<const vk::ImageMemoryBarrier>(image_barriers.size(),
                                                   image_barriers.data()),
      dispatch);
  RET_CHECK_OK(::orvanta::StatusFromVulkan(command_buffer.end(dispatch)));
  return absl::OkStatus();
}

}  // namespace orvanta
