/*
 * Builds a VulkanImage in a fixed order: the extent is checked first, then the image is created,
 * its memory requirements are queried, memory of a matching type is allocated and bound at offset
 * 0, and one 2-D colour view of level 0, layer 0 is made. Each handle sits in a unique wrapper
 * from the moment it exists, so an error at any later step destroys whatever was already made. The
 * constructor and Reuse both name the image, view and memory after the caller's source location.
 */
#include "gpu/vulkan/vulkan_image.h"

#include <utility>

#include "absl/status/status.h"
#include "gpu/vulkan/vulkan_debug_name.h"
#include "gpu/vulkan/vulkan_memory.h"
#include "gpu/vulkan/vulkan_status.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

// Checks only the shape of the extent and leaves formats, usage and limits to the driver. A 3D
// image passes with any nonzero size, while a 2D image of 64×64×2 fails on its depth.
absl::Status CheckImageExtent(const vk::ImageCreateInfo& info) {
  const vk::Extent3D& extent = info.extent;
  if (extent.width == 0 || extent.height == 0 || extent.depth == 0) {
    return absl::InvalidArgumentError(
        "Image extent must be at least 1 in each dimension.");
  }
  if (info.imageType == vk::ImageType::e2D && extent.depth != 1) {
    return absl::InvalidArgumentError("2D images must have depth of 1.");
  }
  if (info.imageType == vk::ImageType::e1D &&
      (extent.height != 1 || extent.depth != 1)) {
    return absl::InvalidArgumentError(
        "1D images must have a depth and height of 1.");
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<std::unique_ptr<VulkanImage>> VulkanImage::Create(
    const VulkanContext& context, vk::MemoryPropertyFlags memory_flags,
    const vk::ImageCreateInfo& create_info, bool exportable,
    absl::SourceLocation location) {
  RETURN_IF_ERROR(CheckImageExtent(create_info));
  const vk::Device device = context.GetDevice();
  const vk::DispatchLoaderDynamic& dispatch = context.GetDispatch();
  ASSIGN_OR_RETURN(vk::UniqueImage image,
                   StatusOrFromVulkan(device.createImageUnique(
                       create_info, nullptr, dispatch)));

  // Asks for the dedicated-allocation preference and the plain requirements in one structure
  // chain, so both come from the same query.
  const auto requirements =
      device.getImageMemoryRequirements2<vk::MemoryRequirements2,
                                         vk::MemoryDedicatedRequirements>(
          vk::ImageMemoryRequirementsInfo2(*image), dispatch);
  const vk::MemoryRequirements& memory_requirements =
      requirements.get<vk::MemoryRequirements2>().memoryRequirements;
  const bool prefers_dedicated =
      requirements.get<vk::MemoryDedicatedRequirements>()
          .prefersDedicatedAllocation;
  // memoryTypeBits marks the memory types the driver accepts for this image. The lookup combines
  // them with memory_flags, and any error it returns passes straight out through ASSIGN_OR_RETURN.
  ASSIGN_OR_RETURN(const uint32_t memory_type_index,
                   FindVulkanMemoryTypeIndex(
                       context, memory_requirements.memoryTypeBits,
                       memory_flags));

  vk::MemoryAllocateInfo allocate_info(memory_requirements.size,
                                       memory_type_index);
  // Both extension structs live in this scope so the pNext pointers stay valid through the
  // allocation call. The dedicated struct is chained behind the export struct, so a dedicated
  // allocation is requested only for exportable memory whose image prefers one.
  vk::ExportMemoryAllocateInfo export_info(
      vk::ExternalMemoryHandleTypeFlagBits::eOpaqueFd);
  vk::MemoryDedicatedAllocateInfo dedicated_info(*image);
  if (exportable) {
    allocate_info.setPNext(&export_info);
    if (prefers_dedicated) export_info.setPNext(&dedicated_info);
  }
  ASSIGN_OR_RETURN(vk::UniqueDeviceMemory memory,
                   StatusOrFromVulkan(device.allocateMemoryUnique(
                       allocate_info, nullptr, dispatch)));
  // Binding at offset 0 relies on the allocation being sized to memory_requirements.size for this
  // image alone.
  RET_CHECK_OK(::orvanta::StatusFromVulkan(
      device.bindImageMemory(image.get(), memory.get(), 0, dispatch)));

  // The view always uses the 2-D view type, the image's own format and identity swizzle, and
  // covers only the first mip level and array layer.
  const vk::ImageViewCreateInfo view_info(
      {}, *image, vk::ImageViewType::e2D, create_info.format,
      vk::ComponentMapping(),
      vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1));
  ASSIGN_OR_RETURN(vk::UniqueImageView view,
                   StatusOrFromVulkan(device.createImageViewUnique(
                       view_info, nullptr, dispatch)));
  // memory_size comes from the driver's requirement, not from the extent. The driver may report
  // more than width × height × bytes per pixel.
  return std::make_unique<VulkanImage>(
      context, create_info.format, create_info.extent, std::move(memory),
      std::move(image), std::move(view), memory_requirements.size,
      prefers_dedicated, location);
}

VulkanImage::VulkanImage(const VulkanContext& context, vk::Format format,
                         vk::Extent3D extent, vk::UniqueDeviceMemory memory,
                         vk::UniqueImage image, vk::UniqueImageView view,
                         uint64_t memory_size,
                         bool prefers_dedicated_allocation,
                         absl::SourceLocation location)
    : context_(context),
      format_(format),
      extent_(extent),
      memory_(std::move(memory)),
      image_(std::move(image)),
      view_(std::move(view)),
      memory_size_(memory_size),
      prefers_dedicated_allocation_(prefers_dedicated_allocation) {
  UpdateDebugName(location);
}

void VulkanImage::Reuse(absl::SourceLocation location) {
  // Layout and resource state are reset together so that no record of the last holder's accesses
  // carries into the next holder's tasks.
  layout_ = vk::ImageLayout::eUndefined;
  resource_state_ = VulkanResourceState();
  UpdateDebugName(location);
}

void VulkanImage::UpdateDebugName(absl::SourceLocation location) {
  // All three handles get the same location, so a validation message about any of them points back
  // to the same creating or reusing call.
  VulkanSetDebugName(context_, vk::ObjectType::eImage,
                     VulkanHandleAsUint64(*image_), location);
  VulkanSetDebugName(context_, vk::ObjectType::eImageView,
                     VulkanHandleAsUint64(*view_), location);
  VulkanSetDebugName(context_, vk::ObjectType::eDeviceMemory,
                     VulkanHandleAsUint64(*memory_), location);
}

}  // namespace orvanta
