/*
 * Turns Vulkan results into statuses and records image-layout barriers. VkResultToStatus handles
 * -13 itself and passes every other value to the engine's own converter. setImageLayout looks up
 * the old layout in one switch (what must finish first: access and stage) and the new layout in
 * another (what must wait: access and stage). Only when both lookups succeed does it record a
 * single image barrier, so an unsupported pair records nothing.
 */
#include "delegates/gpu/vulkan/vulkan_result.h"

#include <cstdint>

#include "absl/strings/str_cat.h"
#include "sorvane/pelkar/vulkan_wrapper.h"

namespace tflite {
namespace gpu {
namespace vulkan {

absl::Status VkResultToStatus(VkResult result) {
  // The engine's table names -13; the delegate reports it as unknown.
  constexpr int32_t kUnknownError = -13;
  // The comparison is made as a signed 32-bit integer, matching the negative error codes.
  if (static_cast<int32_t>(result) == kUnknownError) {
    // The message is the bare decimal value, "-13".
    return absl::UnknownError(absl::StrCat(kUnknownError));
  }
  // Every other value, success included, follows the engine's table.
  return ::sorvane::pelkar::VkResultToStatus(result);
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

namespace vk {
namespace su {
namespace {

// One half of a barrier: the access mask and pipeline stage on either the waiting or the
// waited-for side.
struct Side {
  vk::AccessFlags access;
  vk::PipelineStageFlags stage;
};

// Source side for the old layout. Undefined has nothing to wait for, so no access and top-of-pipe.
// Preinitialized waits for host writes.
bool SourceSide(vk::ImageLayout layout, Side* side) {
  switch (layout) {
    case vk::ImageLayout::eUndefined:
      *side = {{}, vk::PipelineStageFlagBits::eTopOfPipe};
      return true;
    case vk::ImageLayout::eGeneral:
      *side = {{}, vk::PipelineStageFlagBits::eHost};
      return true;
    case vk::ImageLayout::eTransferDstOptimal:
      *side = {vk::AccessFlagBits::eTransferWrite,
               vk::PipelineStageFlagBits::eTransfer};
      return true;
    case vk::ImageLayout::ePreinitialized:
      *side = {vk::AccessFlagBits::eHostWrite,
               vk::PipelineStageFlagBits::eHost};
      return true;
    default:
      return false;
  }
}

// Destination side for the new layout. The two transfer layouts wait at the transfer stage, and
// shader-read-only waits at the fragment shader stage.
bool DestinationSide(vk::ImageLayout layout, Side* side) {
  switch (layout) {
    case vk::ImageLayout::eGeneral:
      *side = {{}, vk::PipelineStageFlagBits::eHost};
      return true;
    case vk::ImageLayout::eColorAttachmentOptimal:
      *side = {vk::AccessFlagBits::eColorAttachmentWrite,
               vk::PipelineStageFlagBits::eColorAttachmentOutput};
      return true;
    case vk::ImageLayout::eShaderReadOnlyOptimal:
      *side = {vk::AccessFlagBits::eShaderRead,
               vk::PipelineStageFlagBits::eFragmentShader};
      return true;
    case vk::ImageLayout::eTransferSrcOptimal:
      *side = {vk::AccessFlagBits::eTransferRead,
               vk::PipelineStageFlagBits::eTransfer};
      return true;
    case vk::ImageLayout::eTransferDstOptimal:
      *side = {vk::AccessFlagBits::eTransferWrite,
               vk::PipelineStageFlagBits::eTransfer};
      return true;
    default:
      return false;
  }
}

}  // namespace

// Both layouts are resolved before anything is recorded, so an InvalidArgument return leaves the
// command buffer unchanged. Example: undefined to transfer-dst gives top-of-pipe to transfer, with
// access none to transfer write.
absl::Status setImageLayout(const vk::CommandBuffer& command_buffer,
                            vk::Image image, vk::Format /*format*/,
                            vk::ImageLayout old_image_layout,
                            vk::ImageLayout new_image_layout,
                            const vk::DispatchLoaderDynamic& dispatch) {
  Side source;
  if (!SourceSide(old_image_layout, &source)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Unsupported old image layout ",
                     vk::to_string(old_image_layout)));
  }
  Side destination;
  if (!DestinationSide(new_image_layout, &destination)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Unsupported new image layout ",
                     vk::to_string(new_image_layout)));
  }
  // Ignored queue families mean no ownership transfer. The range covers every mip level and array
  // layer from 0 of the colour aspect.
  const vk::ImageMemoryBarrier barrier(
      source.access, destination.access, old_image_layout, new_image_layout,
      VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, image,
      vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eColor, 0,
                                VK_REMAINING_MIP_LEVELS, 0,
                                VK_REMAINING_ARRAY_LAYERS));
  // No dependency flags and no memory or buffer barriers, just the one image barrier.
  command_buffer.pipelineBarrier(source.stage, destination.stage, {}, nullptr,
                                 nullptr, barrier, dispatch);
  return absl::OkStatus();
}

}  // namespace su
}  // namespace vk
