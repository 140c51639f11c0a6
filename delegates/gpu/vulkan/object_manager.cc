/*
 * Keeps the buffers and images of a model in two maps keyed by id, and owns their Vulkan handles,
 * their views and the record of where their memory lives. The Allocate methods create a Vulkan
 * object through the environment's device and dispatcher, then hand it to Register. Afterwards,
 * SetBufferMemory, SetImageMemory and SetImageView each fill their field once per id. Find methods
 * look records up by id, and FillMemory and MappedWrite copy host bytes into device memory by
 * mapping it. The const setters can still change records because the maps hold them by unique_ptr.
 */
#include "delegates/gpu/vulkan/object_manager.h"

#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "delegates/gpu/vulkan/vulkan_result.h"
#include "util/task/status_macros.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

}  // namespace

absl::Status ObjectManager::RegisterBuffer(int id,
                                           UniqueVkHandle<vk::Buffer> buffer,
                                           uint64_t size) {
  // The check runs before the handle is moved in, so on a duplicate the first record stays as it
  // was and the new handle is destroyed when the parameter goes out of scope.
  if (buffers_.count(id) != 0) {
    return absl::AlreadyExistsError(
        absl::StrCat("Buffer id already registered: ", id));
  }
  // The record lives on the heap, so pointers from Find methods stay valid until the id is erased.
  auto attributes = std::make_unique<BufferAttributes>();
  attributes->buffer = std::move(buffer);
  attributes->size = size;
  buffers_.emplace(id, std::move(attributes));
  return absl::OkStatus();
}

absl::Status ObjectManager::RegisterImage(int id,
                                          UniqueVkHandle<vk::Image> image,
                                          vk::Format format,
                                          vk::Extent3D extent) {
  if (images_.count(id) != 0) {
    return absl::AlreadyExistsError(
        absl::StrCat("Image id already registered: ", id));
  }
  auto attributes = std::make_unique<ImageAttributes>();
  attributes->image = std::move(image);
  attributes->format = format;
  attributes->extent = extent;
  images_.emplace(id, std::move(attributes));
  return absl::OkStatus();
}

absl::Status ObjectManager::AllocateBufferMemory(
    uint64_t size, UniqueVkHandle<vk::Buffer>* out) const {
  const vk::DispatchLoaderDynamic& d = environment_.dispatch();
  const uint32_t family = environment_.queue_family_index();
  // The buffer is exclusive to the environment's queue family. Its transfer flags let constants be
  // copied in from a staging buffer, and its storage flag lets shaders read and write it.
  const vk::BufferCreateInfo info(
      {}, size,
      vk::BufferUsageFlagBits::eTransferSrc |
          vk::BufferUsageFlagBits::eTransferDst |
          vk::BufferUsageFlagBits::eStorageBuffer,
      vk::SharingMode::eExclusive, 1, &family);
  vk::Buffer buffer;
  const vk::Device device = environment_.device();
  if (const vk::Result result = device.createBuffer(&info, nullptr, &buffer, d);
      result != vk::Result::eSuccess) {
    return VkResultToStatus(result);
  }
  *out = UniqueVkHandle<vk::Buffer>(
      buffer,
      vk::ObjectDestroy<vk::Device, vk::DispatchLoaderDynamic>(device, nullptr,
                                                               d));
  return absl::OkStatus();
}

absl::Status ObjectManager::AllocateImage2DMemory(
    vk::Format format, vk::Extent3D extent, vk::ImageLayout initial,
    UniqueVkHandle<vk::Image>* out) const {
  const vk::DispatchLoaderDynamic& d = environment_.dispatch();
  const uint32_t family = environment_.queue_family_index();
  // A preinitialized image is only sampled. Any other image can also receive a copy from the
  // staging buffer and be written by shaders.
  const vk::ImageUsageFlags usage =
      initial == vk::ImageLayout::ePreinitialized
          ? vk::ImageUsageFlags(vk::ImageUsageFlagBits::eSampled)
          : vk::ImageUsageFlagBits::eTransferDst |
                vk::ImageUsageFlagBits::eSampled |
                vk::ImageUsageFlagBits::eStorage;
  // extent.depth is used as the number of array layers, and the image itself is always one texel
  // deep; for example, an extent of (8, 4, 3) gives an 8x4 image with 3 layers. The alias flag is
  // set on every image.
  const vk::ImageCreateInfo info(
      vk::ImageCreateFlagBits::eAlias, vk::ImageType::e2D, format,
      vk::Extent3D(extent.width, extent.height, 1), 1, extent.depth,
      vk::SampleCountFlagBits::e1, vk::ImageTiling::eOptimal, usage,
      vk::SharingMode::eExclusive, 1, &family, initial);
  vk::Image image;
  const vk::Device device = environment_.device();
  if (const vk::Result result = device.createImage(&info, nullptr, &image, d);
      result != vk::Result::eSuccess) {
    return VkResultToStatus(result);
  }
  *out = UniqueVkHandle<vk::Image>(
      image, vk::ObjectDestroy<vk::Device, vk::DispatchLoaderDynamic>(
                 device, nullptr, d));
  return absl::OkStatus();
}

absl::Status ObjectManager::AllocateBuffer(int id, uint64_t size) {
  UniqueVkHandle<vk::Buffer> buffer;
  // If creation fails, nothing is registered. If the id is already taken, the buffer just created
  // is destroyed with the handle passed to RegisterBuffer.
  RETURN_IF_ERROR(AllocateBufferMemory(size, &buffer));
  return RegisterBuffer(id, std::move(buffer), size);
}

absl::Status ObjectManager::AllocateImage2D(int id, vk::Format format,
                                            vk::Extent3D extent,
                                            vk::ImageLayout initial) {
  UniqueVkHandle<vk::Image> image;
  RETURN_IF_ERROR(AllocateImage2DMemory(format, extent, initial, &image));
  return RegisterImage(id, std::move(image), format, extent);
}

absl::Status ObjectManager::SetBufferMemory(int id, vk::DeviceMemory memory,
                                            uint64_t offset) const {
  const auto it = buffers_.find(id);
  if (it == buffers_.end()) {
    return absl::NotFoundError(absl::StrCat("Unregistered Buffer id: ", id));
  }
  // A non-null memory handle means the buffer was already placed, so a second placement is refused
  // and the first offset is kept.
  if (it->second->memory) {
    return absl::AlreadyExistsError(
        absl::StrCat("Buffer id: ", id, " already associated to memory"));
  }
  it->second->memory = memory;
  it->second->offset = offset;
  return absl::OkStatus();
}

absl::Status ObjectManager::SetImageMemory(int id, vk::DeviceMemory memory,
                                           uint64_t offset) const {
  const auto it = images_.find(id);
  if (it == images_.end()) {
    return absl::NotFoundError(absl::StrCat("Unknown Image id: ", id));
  }
  // Images follow the same rule as buffers: memory can be recorded only once per id.
  if (it->second->memory) {
    return absl::AlreadyExistsError(
        absl::StrCat("Image id: ", id, " already associated to memory"));
  }
  it->second->memory = memory;
  it->second->offset = offset;
  return absl::OkStatus();
}

absl::Status ObjectManager::SetImageView(
    int id, UniqueVkHandle<vk::ImageView> image_view) const {
  const auto it = images_.find(id);
  if (it == images_.end()) {
    return absl::NotFoundError(absl::StrCat("Unknown Image id: ", id));
  }
  // The first view stays; the refused view is destroyed when its parameter goes out of scope.
  if (it->second->image_view) {
    return absl::AlreadyExistsError(
        absl::StrCat("ImageView for Image id: ", id, " already set"));
  }
  it->second->image_view = std::move(image_view);
  return absl::OkStatus();
}

const vk::Buffer* ObjectManager::FindBuffer(int id) const {
  const BufferAttributes* attributes = FindBufferAttributes(id);
  // Points into the record, not to a copy, so it follows the record's lifetime.
  return attributes == nullptr ? nullptr : &attributes->buffer.get();
}

const vk::Image* ObjectManager::FindImage(int id) const {
  const ImageAttributes* attributes = FindImageAttributes(id);
  return attributes == nullptr ? nullptr : &attributes->image.get();
}

const vk::ImageView* ObjectManager::FindImageView(int id) const {
  const ImageAttributes* attributes = FindImageAttributes(id);
  // An image whose view is not yet set gives a pointer to a null handle, not a null pointer.
  return attributes == nullptr ? nullptr : &attributes->image_view.get();
}

const ObjectManager::BufferAttributes* ObjectManager::FindBufferAttributes(
    int id) const {
  const auto it = buffers_.find(id);
  return it == buffers_.end() ? nullptr : it->second.get();
}

const ObjectManager::ImageAttributes* ObjectManager::FindImageAttributes(
    int id) const {
  const auto it = images_.find(id);
  return it == images_.end() ? nullptr : it->second.get();
}

absl::Status ObjectManager::RemoveBuffer(int id) {
  // Erasing the record destroys the buffer handle. The device memory is untouched, because the
  // pools own it.
  if (buffers_.erase(id) == 0) {
    return absl::InternalError(
        absl::StrCat("Couldn't find buffer for id: ", id));
  }
  return absl::OkStatus();
}

absl::Status ObjectManager::FillMemory(vk::DeviceMemory memory,
                                       uint64_t offset,
                                       const std::vector<uint8_t>& data) const {
  // Empty data returns before mapping, so no zero-byte range is ever mapped.
  if (data.empty()) return absl::OkStatus();
  return MappedWrite(memory, offset, data.size(),
                     [&data](absl::Span<uint8_t> mapped) {
                       // mapped.size() equals data.size() here, because that is the size passed to
                       // MappedWrite.
                       std::memcpy(mapped.data(), data.data(), mapped.size());
                       return absl::OkStatus();
                     });
}

absl::Status ObjectManager::MappedWrite(
    vk::DeviceMemory memory, uint64_t offset, uint64_t size,
    const std::function<absl::Status(absl::Span<uint8_t>)>& fn) const {
  const vk::DispatchLoaderDynamic& d = environment_.dispatch();
  const vk::Device device = environment_.device();
  void* mapped = nullptr;
  if (const vk::Result result =
          device.mapMemory(memory, offset, size, {}, &mapped, d);
      result != vk::Result::eSuccess) {
    return VkResultToStatus(result);
  }
  const absl::Status written =
      fn(absl::Span<uint8_t>(static_cast<uint8_t*>(mapped), size));
  // Unmapping happens whatever fn returned, so a failing writer never leaves the memory mapped.
  device.unmapMemory(memory, d);
  return written;
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
