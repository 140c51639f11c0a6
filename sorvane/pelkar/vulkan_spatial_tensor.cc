/*
 * Makes the Vulkan buffers and images behind spatial tensors, copies data in and out of them, and
 * hands their handles to kernels. A tensor gets memory in one of three ways: its own allocation
 * (CreateTensor, CreateFromDescriptor), a caller's allocation bound at offset 0
 * (CreateTensorShared), or a later shared allocation, where CreateTensorSharedMemory fills a
 * MemoryRequest and FinalizeSharedMemoryAllocation must be called after the caller's allocator
 * fills it in. Buffer-backed types (BUFFER, IMAGE_BUFFER) take buffer paths and the texture types
 * take image paths. Reads and writes track the image layout, and Release frees memory only when
 * the tensor owns it.
 */
#include "sorvane/pelkar/vulkan_spatial_tensor.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "sorvane/pelkar/unique_handle.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace pelkar {
namespace {

// Images can be copied in and out, sampled, and written as storage by shaders.
constexpr VkImageUsageFlags kImageUsage =
    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
constexpr VkBufferUsageFlags kBufferUsage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                            VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                            VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
// IMAGE_BUFFER also needs the uniform texel usage, because reads go through a buffer view (see
// GetGPUResources).
constexpr VkBufferUsageFlags kImageBufferUsage =
    kBufferUsage | VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT;


bool IsBufferStorage(TensorStorageType type) {
  return type == TensorStorageType::BUFFER ||
         type == TensorStorageType::IMAGE_BUFFER;
}

// The storage types a tensor can be made in.
absl::Status CheckCreatable(TensorStorageType type) {
  // UNKNOWN and SINGLE_TEXTURE_2D are rejected here, although IsImage counts SINGLE_TEXTURE_2D as
  // an image.
  if (type == TensorStorageType::BUFFER ||
      type == TensorStorageType::IMAGE_BUFFER ||
      type == TensorStorageType::TEXTURE_2D ||
      type == TensorStorageType::TEXTURE_3D ||
      type == TensorStorageType::TEXTURE_ARRAY) {
    return absl::OkStatus();
  }
  return absl::InternalError("Unsupported tensor storage type");
}

// Image extents in texels: x, y and z (depth or layers), each at least 1.
struct ImageExtent {
  int x = 1, y = 1, z = 1;
};

// Copies up to the first three storage dims into x, y and z; missing dims keep 1. For example,
// dims {16, 8, 2} give 16x8x2. A zero dim or one above INT32_MAX fails, and earlier dims may
// already have been written.
absl::Status GetImageExtent(const TensorDescriptor& descriptor,
                            ImageExtent* extent) {
  const std::vector<uint64_t> dims = descriptor.GetStorageDims();
  int* out[] = {&extent->x, &extent->y, &extent->z};
  for (size_t i = 0; i < dims.size() && i < 3; ++i) {
    if (dims[i] == 0 || dims[i] > std::numeric_limits<int32_t>::max()) {
      return absl::InvalidArgumentError(
          absl::StrCat("Tensor image extent ", dims[i], " out of range."));
    }
    *out[i] = static_cast<int>(dims[i]);
  }
  return absl::OkStatus();
}

// One region covers the whole resource: a 2D texture is one layer of depth 1, an array copies
// extent.z layers at depth 1, and a 3D texture copies depth extent.z in one layer.
VkBufferImageCopy FullRegion(const TensorDescriptor& descriptor,
                             const ImageExtent& extent) {
  const TensorStorageType type = descriptor.GetStorageType();
  VkBufferImageCopy region = {};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {static_cast<uint32_t>(extent.x),
                        static_cast<uint32_t>(extent.y), 1};
  if (type == TensorStorageType::TEXTURE_ARRAY) {
    region.imageSubresource.layerCount = static_cast<uint32_t>(extent.z);
  } else if (type == TensorStorageType::TEXTURE_3D) {
    region.imageExtent.depth = static_cast<uint32_t>(extent.z);
  }
  return region;
}

// Makes an image of the tensor's storage type without memory.
absl::Status CreateImageOnly(VkDevice device,
                             const TensorDescriptor& descriptor,
                             VkImageTiling tiling, VkImage* image) {
  ImageExtent extent;
  RETURN_IF_ERROR(GetImageExtent(descriptor, &extent));
  const DataType type = descriptor.GetDataType();
  switch (descriptor.GetStorageType()) {
    case TensorStorageType::TEXTURE_2D:
      return CreateRGBAImage2D(device, extent.x, extent.y, type, kImageUsage,
                               tiling, image);
    case TensorStorageType::TEXTURE_3D:
      return CreateRGBAImage3D(device, extent.x, extent.y, extent.z, type,
                               kImageUsage, tiling, image);
    case TensorStorageType::TEXTURE_ARRAY:
      return CreateRGBAImage2DArray(device, extent.x, extent.y, extent.z, type,
                                    kImageUsage, tiling, image);
    default:
      return absl::InternalError("Unsupported tensor storage type");
  }
}

absl::Status CreateBufferOnly(VkDevice device,
                              const TensorDescriptor& descriptor,
                              VkBuffer* buffer) {
  VkBufferCreateInfo create_info = {};
  create_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  create_info.size = descriptor.GetMemorySizeInBytes();
  create_info.usage =
      descriptor.GetStorageType() == TensorStorageType::IMAGE_BUFFER
          ? kImageBufferUsage
          : kBufferUsage;
  create_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // A zero-byte tensor fails before vkCreateBuffer is called.
  if (create_info.size == 0) {
    return absl::InvalidArgumentError("Tensor of 0 bytes.");
  }
  return VkResultToStatus(
      vkCreateBuffer(device, &create_info, nullptr, buffer));
}

// Makes the tensor's resource with its own memory and uploads `data` when
// it is not empty. On success `create_info` owns everything made; on failure
// nothing is left behind.
absl::Status AllocateTensorMemory(const TensorDescriptor& descriptor,
                                  absl::Span<const uint8_t> data,
                                  Environment* environment,
                                  VulkanSpatialTensorCreateInfo* create_info,
                                  StagingBuffer* staging) {
  const VulkanDevice& device = environment->device;
  const TensorStorageType storage = descriptor.GetStorageType();
  RETURN_IF_ERROR(CheckCreatable(storage));
  const uint64_t size = descriptor.GetMemorySizeInBytes();
  if (!data.empty() && data.size() < size) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Tensor data of ", data.size(),
        " bytes is shorter than its storage of ", size, " bytes."));
  }
  VkDevice vk_device = device.device;
  UniqueBuffer buffer;
  UniqueBufferView buffer_view;
  UniqueImage image;
  UniqueImageView image_view;
  UniqueMemory memory;
  if (IsBufferStorage(storage)) {
    BufferCreateInfo info;
    RETURN_IF_ERROR(CreateBuffer(device.physical_device, vk_device, size,
                                 storage == TensorStorageType::IMAGE_BUFFER
                                     ? kImageBufferUsage
                                     : kBufferUsage,
                                 &info));
    buffer = UniqueBuffer(vk_device, info.buffer);
    memory = UniqueMemory(vk_device, info.memory);
    if (storage == TensorStorageType::IMAGE_BUFFER) {
      RETURN_IF_ERROR(CreateBufferView(vk_device, buffer.get(),
                                       descriptor.GetDataType(),
                                       buffer_view.Put(vk_device)));
    }
    if (!data.empty()) {
      RETURN_IF_ERROR(CopyDataToBuffer(device.physical_device, vk_device,
                                       device.queue, buffer.get(), size, data,
                                       staging));
    }
  } else {
    ImageExtent extent;
    RETURN_IF_ERROR(GetImageExtent(descriptor, &extent));
    const VkImageTiling tiling =
        ChooseImageTiling(device.physical_device, device.gpu_info, descriptor);
    const DataType type = descriptor.GetDataType();
    ImageInfo info;
    if (storage == TensorStorageType::TEXTURE_2D) {
      RETURN_IF_ERROR(CreateRGBAImage2D(device.physical_device, vk_device,
                                        extent.x, extent.y, type, kImageUsage,
                                        tiling, &info));
    } else if (storage == TensorStorageType::TEXTURE_3D) {
      RETURN_IF_ERROR(CreateRGBAImage3D(device.physical_device, vk_device,
                                        extent.x, extent.y, extent.z, type,
                                        kImageUsage, tiling, &info));
    } else {
      RETURN_IF_ERROR(CreateRGBAImage2DArray(device.physical_device, vk_device,
                                             extent.x, extent.y, extent.z, type,
                                             kImageUsage, tiling, &info));
    }
    image = UniqueImage(vk_device, info.image);
    image_view = UniqueImageView(vk_device, info.image_view);
    memory = UniqueMemory(vk_device, info.memory);
    if (!data.empty()) {
      // Bytes per texel is the element size times the type size; for example, 4 channels of
      // FLOAT32 give 16.
      const int bytes_per_texel =
          descriptor.GetElementSize() * static_cast<int>(SizeOf(type));
      RETURN_IF_ERROR(CopyDataToImage(
          device.physical_device, vk_device, device.queue, image.get(),
          bytes_per_texel, data, FullRegion(descriptor, extent), staging));
    }
  }
  // Release hands each handle over without destroying it; handles that were never made stay null.
  create_info->buffer = buffer.Release();
  create_info->buffer_view = buffer_view.Release();
  create_info->image = image.Release();
  create_info->image_view = image_view.Release();
  create_info->memory = memory.Release();
  create_info->device = vk_device;
  create_info->queue = device.queue;
  create_info->owns_memory = true;
  return absl::OkStatus();
}

}  // namespace

// Memory and its offset sit on the heap, so pointers to them in a MemoryRequest stay valid when
// the tensor is moved. The offset starts at 0.
VulkanSpatialTensor::VulkanSpatialTensor(
    const VulkanSpatialTensorCreateInfo& create_info,
    const TensorDescriptor& descriptor)
    : buffer_(create_info.buffer),
      buffer_view_(create_info.buffer_view),
      image_(create_info.image),
      image_view_(create_info.image_view),
      device_(create_info.device),
      queue_(create_info.queue),
      memory_(std::make_unique<VkDeviceMemory>(create_info.memory)),
      memory_offset_(std::make_unique<uint64_t>(0)),
      owns_memory_(create_info.owns_memory),
      descriptor_(descriptor) {}

// The moved-from tensor keeps null handles and a null memory slot, so its Release later destroys
// and frees nothing.
VulkanSpatialTensor::VulkanSpatialTensor(VulkanSpatialTensor&& other) noexcept
    : buffer_(std::exchange(other.buffer_, VK_NULL_HANDLE)),
      buffer_view_(std::exchange(other.buffer_view_, VK_NULL_HANDLE)),
      image_(std::exchange(other.image_, VK_NULL_HANDLE)),
      image_view_(std::exchange(other.image_view_, VK_NULL_HANDLE)),
      image_layout_(other.image_layout_),
      device_(std::exchange(other.device_, VK_NULL_HANDLE)),
      queue_(std::exchange(other.queue_, nullptr)),
      memory_(std::move(other.memory_)),
      memory_offset_(std::move(other.memory_offset_)),
      owns_memory_(other.owns_memory_),
      descriptor_(other.descriptor_) {}

VulkanSpatialTensor& VulkanSpatialTensor::operator=(
    VulkanSpatialTensor&& other) noexcept {
  if (this != &other) {
    // The current resources are released first, so handles are never overwritten while live.
    Release();
    buffer_ = std::exchange(other.buffer_, VK_NULL_HANDLE);
    buffer_view_ = std::exchange(other.buffer_view_, VK_NULL_HANDLE);
    image_ = std::exchange(other.image_, VK_NULL_HANDLE);
    image_view_ = std::exchange(other.image_view_, VK_NULL_HANDLE);
    image_layout_ = other.image_layout_;
    device_ = std::exchange(other.device_, VK_NULL_HANDLE);
    queue_ = std::exchange(other.queue_, nullptr);
    memory_ = std::move(other.memory_);
    memory_offset_ = std::move(other.memory_offset_);
    owns_memory_ = other.owns_memory_;
    descriptor_ = other.descriptor_;
  }
  return *this;
}

bool VulkanSpatialTensor::IsImage() const {
  const TensorStorageType type = descriptor_.GetStorageType();
  return type == TensorStorageType::TEXTURE_2D ||
         type == TensorStorageType::TEXTURE_3D ||
         type == TensorStorageType::TEXTURE_ARRAY ||
         type == TensorStorageType::SINGLE_TEXTURE_2D;
}

// Any previous resources are released first. On failure the tensor is left empty, because
// AllocateTensorMemory leaves nothing behind. Data is uploaded from the argument; the stored
// descriptor keeps none.
absl::Status VulkanSpatialTensor::CreateFromDescriptor(
    const TensorDescriptor& descriptor, Environment* environment,
    StagingBuffer* staging) {
  Release();
  descriptor.CopyWithoutData(&descriptor_);
  owns_memory_ = true;
  image_layout_ = VK_IMAGE_LAYOUT_UNDEFINED;
  VulkanSpatialTensorCreateInfo info;
  RETURN_IF_ERROR(AllocateTensorMemory(descriptor_, descriptor.GetData(),
                                       environment, &info, staging));
  buffer_ = info.buffer;
  buffer_view_ = info.buffer_view;
  image_ = info.image;
  image_view_ = info.image_view;
  device_ = info.device;
  queue_ = info.queue;
  memory_ = std::make_unique<VkDeviceMemory>(info.memory);
  memory_offset_ = std::make_unique<uint64_t>(0);
  // A filled image was left ready for shader reads.
  if (IsImage() && !descriptor.GetData().empty()) {
    image_layout_ = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  }
  return absl::OkStatus();
}

// An image is checked before a buffer; with neither, the result is all zero.
VkMemoryRequirements VulkanSpatialTensor::GetMemoryRequirements() const {
  VkMemoryRequirements requirements = {};
  if (image_ != VK_NULL_HANDLE) {
    vkGetImageMemoryRequirements(device_, image_, &requirements);
  } else if (buffer_ != VK_NULL_HANDLE) {
    vkGetBufferMemoryRequirements(device_, buffer_, &requirements);
  }
  return requirements;
}

// With no resource, this returns OK without binding anything.
absl::Status VulkanSpatialTensor::BindMemory(VkDeviceMemory memory,
                                             uint64_t offset) {
  if (image_ != VK_NULL_HANDLE) {
    return VkResultToStatus(vkBindImageMemory(device_, image_, memory, offset));
  }
  if (buffer_ != VK_NULL_HANDLE) {
    return VkResultToStatus(
        vkBindBufferMemory(device_, buffer_, memory, offset));
  }
  return absl::OkStatus();
}

// Views are made only after memory is bound, as Vulkan requires. BUFFER and other types need no
// view and return OK. Array views cover extent.z layers.
absl::Status VulkanSpatialTensor::CreateResourceView() {
  const DataType type = descriptor_.GetDataType();
  switch (descriptor_.GetStorageType()) {
    case TensorStorageType::IMAGE_BUFFER:
      return CreateBufferView(device_, buffer_, type, &buffer_view_);
    case TensorStorageType::TEXTURE_2D:
      return CreateImageView(device_, image_, VK_IMAGE_VIEW_TYPE_2D, type, 1,
                             &image_view_);
    case TensorStorageType::TEXTURE_3D:
      return CreateImageView(device_, image_, VK_IMAGE_VIEW_TYPE_3D, type, 1,
                             &image_view_);
    case TensorStorageType::TEXTURE_ARRAY: {
      ImageExtent extent;
      RETURN_IF_ERROR(GetImageExtent(descriptor_, &extent));
      return CreateImageView(device_, image_, VK_IMAGE_VIEW_TYPE_2D_ARRAY, type,
                             static_cast<uint32_t>(extent.z), &image_view_);
    }
    default:
      return absl::OkStatus();
  }
}

// Call this only after the allocator has written the handle and offset through the MemoryRequest
// pointers; binding must come before making views.
absl::Status VulkanSpatialTensor::FinalizeSharedMemoryAllocation() {
  RETURN_IF_ERROR(BindMemory(memory(), memory_offset()));
  return CreateResourceView();
}

absl::Status VulkanSpatialTensor::GetGPUResources(
    const GPUObjectDescriptor* descriptor,
    GPUResourcesWithValue* resources) const {
  if (descriptor == nullptr) {
    return absl::InvalidArgumentError("Expected TensorDescriptor on input.");
  }
  const TensorStorageType storage = descriptor_.GetStorageType();
  // A plain BufferDescriptor is accepted only for BUFFER storage and gets the raw buffer with no
  // generic values.
  if (dynamic_cast<const BufferDescriptor*>(descriptor) != nullptr) {
    if (storage != TensorStorageType::BUFFER) {
      return absl::InvalidArgumentError(
          "Tensor can be used with BufferDescriptor only with "
          "TensorStorageType::BUFFER.");
    }
    resources->buffers.emplace_back("buffer", buffer_);
    return absl::OkStatus();
  }
  const auto* tensor_descriptor =
      dynamic_cast<const TensorDescriptor*>(descriptor);
  if (tensor_descriptor == nullptr) {
    return absl::InvalidArgumentError("Expected TensorDescriptor on input.");
  }
  // Shape-derived generic values come first, then exactly one handle chosen by storage type.
  // IMAGE_BUFFER is read through its texel view but written through the raw buffer.
  tensor_descriptor->GetGpuResources(descriptor_.GetBHWDCShape(),
                                     &resources->generic);
  switch (storage) {
    case TensorStorageType::BUFFER:
      resources->buffers.emplace_back("buffer", buffer_);
      break;
    case TensorStorageType::IMAGE_BUFFER:
      if (tensor_descriptor->GetAccess() == AccessType::READ) {
        resources->image_buffers.emplace_back("image_buffer", buffer_view_);
      } else {
        resources->buffers.emplace_back("buffer", buffer_);
      }
      break;
    case TensorStorageType::TEXTURE_2D:
    case TensorStorageType::SINGLE_TEXTURE_2D:
      resources->images2d.emplace_back("image2d", image_view_);
      break;
    case TensorStorageType::TEXTURE_3D:
      resources->images3d.emplace_back("image3d", image_view_);
      break;
    case TensorStorageType::TEXTURE_ARRAY:
      resources->image2d_arrays.emplace_back("image2d_array", image_view_);
      break;
    default:
      break;
  }
  return absl::OkStatus();
}

absl::Status VulkanSpatialTensor::WriteData(
    VkPhysicalDevice physical_device, absl::Span<const uint8_t> source) {
  const TensorStorageType storage = descriptor_.GetStorageType();
  // Buffers take the whole memory size from source. Images take a full-region copy at 4 channels
  // per texel, after which the layout is recorded as shader-read.
  if (storage == TensorStorageType::UNKNOWN || static_cast<int>(storage) > 6) {
    return absl::InternalError("Unsupported tensor storage type");
  }
  if (IsBufferStorage(storage)) {
    return CopyDataToBuffer(physical_device, device_, queue_, buffer_,
                            descriptor_.GetMemorySizeInBytes(), source,
                            nullptr);
  }
  ImageExtent extent;
  RETURN_IF_ERROR(GetImageExtent(descriptor_, &extent));
  const int bytes_per_texel =
      4 * static_cast<int>(SizeOf(descriptor_.GetDataType()));
  RETURN_IF_ERROR(CopyDataToImage(physical_device, device_, queue_, image_,
                                  bytes_per_texel, source,
                                  FullRegion(descriptor_, extent), nullptr));
  image_layout_ = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  return absl::OkStatus();
}

absl::Status VulkanSpatialTensor::ReadData(
    VkPhysicalDevice physical_device, absl::Span<uint8_t> destination) const {
  const TensorStorageType storage = descriptor_.GetStorageType();
  if (storage == TensorStorageType::UNKNOWN || static_cast<int>(storage) > 6) {
    return absl::InternalError("Unsupported tensor storage type");
  }
  if (IsBufferStorage(storage)) {
    return CopyDataFromBuffer(physical_device, device_, queue_, buffer_,
                              descriptor_.GetMemorySizeInBytes(), destination);
  }
  ImageExtent extent;
  RETURN_IF_ERROR(GetImageExtent(descriptor_, &extent));
  const int bytes_per_texel =
      4 * static_cast<int>(SizeOf(descriptor_.GetDataType()));
  // The current layout is passed so the copy can move the image from it; afterwards the layout is
  // recorded as transfer-source, which is why image_layout_ can change in a const method.
  RETURN_IF_ERROR(CopyDataFromImage(physical_device, device_, queue_, image_,
                                    image_layout_, bytes_per_texel, destination,
                                    FullRegion(descriptor_, extent)));
  image_layout_ = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  return absl::OkStatus();
}

absl::Status VulkanSpatialTensor::ToDescriptor(VkPhysicalDevice physical_device,
                                               TensorDescriptor* out) const {
  *out = descriptor_;
  // The read covers the descriptor's full memory size, and that data is stored in the returned
  // descriptor.
  std::vector<uint8_t> data(descriptor_.GetMemorySizeInBytes());
  RETURN_IF_ERROR(ReadData(physical_device, absl::MakeSpan(data)));
  out->SetData(std::move(data));
  return absl::OkStatus();
}

// Views are destroyed before their buffer or image. Memory is freed only when owned, and the
// memory slot is dropped either way. owns_memory_, memory_offset_ and the descriptor are left as
// they are.
void VulkanSpatialTensor::Release() {
  if (buffer_view_ != VK_NULL_HANDLE) {
    vkDestroyBufferView(device_, buffer_view_, nullptr);
  }
  if (buffer_ != VK_NULL_HANDLE) vkDestroyBuffer(device_, buffer_, nullptr);
  if (image_view_ != VK_NULL_HANDLE) {
    vkDestroyImageView(device_, image_view_, nullptr);
  }
  if (image_ != VK_NULL_HANDLE) vkDestroyImage(device_, image_, nullptr);
  if (owns_memory_ && memory_ && *memory_ != VK_NULL_HANDLE) {
    vkFreeMemory(device_, *memory_, nullptr);
  }
  buffer_view_ = VK_NULL_HANDLE;
  buffer_ = VK_NULL_HANDLE;
  image_view_ = VK_NULL_HANDLE;
  image_ = VK_NULL_HANDLE;
  device_ = VK_NULL_HANDLE;
  queue_ = nullptr;
  memory_.reset();
}

absl::Status CreateTensor(const TensorDescriptor& descriptor,
                          Environment* environment, VulkanSpatialTensor* out) {
  VulkanSpatialTensorCreateInfo info;
  // No data and no staging buffer are used, so the tensor is created without being filled.
  RETURN_IF_ERROR(
      AllocateTensorMemory(descriptor, {}, environment, &info, nullptr));
  *out = VulkanSpatialTensor(info, descriptor);
  return absl::OkStatus();
}

// Only buffer storage is accepted. The tensor does not own the memory, is bound at offset 0, and
// gets a view for IMAGE_BUFFER. If the bind fails, the tensor still holds the buffer.
absl::Status CreateTensorShared(VkDeviceMemory memory, Environment* environment,
                                const TensorDescriptor& descriptor,
                                VulkanSpatialTensor* out) {
  if (!IsBufferStorage(descriptor.GetStorageType())) {
    return absl::InvalidArgumentError(
        "Only buffer-backed tensors are made on a shared allocation.");
  }
  const VulkanDevice& device = environment->device;
  VulkanSpatialTensorCreateInfo info;
  RETURN_IF_ERROR(CreateBufferOnly(device.device, descriptor, &info.buffer));
  info.device = device.device;
  info.queue = device.queue;
  info.memory = memory;
  info.owns_memory = false;
  *out = VulkanSpatialTensor(info, descriptor);
  RETURN_IF_ERROR(out->BindMemory(memory, 0));
  return out->CreateResourceView();
}

// Linear tiling is picked only on Adreno, Mali or AMD GPUs, for a creatable image type with valid
// extents, when the device reports the 4-channel linear format as usable and large enough. For
// example, an 8-layer array needs maxArrayLayers of at least 8. Every other case uses optimal
// tiling.
VkImageTiling ChooseImageTiling(VkPhysicalDevice physical_device,
                                const GpuInfo& gpu_info,
                                const TensorDescriptor& descriptor) {
  const bool vendor_linear =
      gpu_info.IsAdreno() || gpu_info.IsMali() || gpu_info.IsAMD();
  const TensorStorageType storage = descriptor.GetStorageType();
  ImageExtent extent;
  if (!vendor_linear || IsBufferStorage(storage) ||
      !CheckCreatable(storage).ok() ||
      !GetImageExtent(descriptor, &extent).ok()) {
    return VK_IMAGE_TILING_OPTIMAL;
  }
  const bool is_3d = storage == TensorStorageType::TEXTURE_3D;
  const uint32_t layers = storage == TensorStorageType::TEXTURE_ARRAY
                              ? static_cast<uint32_t>(extent.z)
                              : 1;
  VkImageFormatProperties properties = {};
  const VkResult result = vkGetPhysicalDeviceImageFormatProperties(
      physical_device, GetImageFormat(descriptor.GetDataType(), 4),
      is_3d ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_LINEAR,
      kImageUsage, 0, &properties);
  const bool fits =
      result == VK_SUCCESS &&
      static_cast<uint32_t>(extent.x) <= properties.maxExtent.width &&
      static_cast<uint32_t>(extent.y) <= properties.maxExtent.height &&
      (!is_3d || static_cast<uint32_t>(extent.z) <= properties.maxExtent.depth) &&
      layers <= properties.maxArrayLayers;
  return fits ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL;
}

// Creates the buffer or image without memory. The request points into the tensor's heap-held
// memory and offset slots and carries its size and alignment needs. The caller allocates, writes
// both slots through the request, then calls FinalizeSharedMemoryAllocation. The tensor never
// frees that memory.
absl::Status CreateTensorSharedMemory(Environment* environment,
                                      const GpuInfo& gpu_info,
                                      const TensorDescriptor& descriptor,
                                      VulkanSpatialTensor* out,
                                      MemoryRequest* request) {
  RETURN_IF_ERROR(CheckCreatable(descriptor.GetStorageType()));
  const VulkanDevice& device = environment->device;
  VulkanSpatialTensorCreateInfo info;
  if (IsBufferStorage(descriptor.GetStorageType())) {
    RETURN_IF_ERROR(CreateBufferOnly(device.device, descriptor, &info.buffer));
  } else {
    RETURN_IF_ERROR(CreateImageOnly(
        device.device, descriptor,
        ChooseImageTiling(device.physical_device, gpu_info, descriptor),
        &info.image));
  }
  info.device = device.device;
  info.queue = device.queue;
  info.owns_memory = false;
  *out = VulkanSpatialTensor(info, descriptor);
  request->memory = out->memory_.get();
  request->offset = out->memory_offset_.get();
  request->requirements = out->GetMemoryRequirements();
  return absl::OkStatus();
}

}  // namespace pelkar
}  // namespace sorvane
