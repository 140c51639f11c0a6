/*
 * Helpers for the Vulkan back end that create buffers, images, views and pipelines, move bytes
 * between host memory and device resources, and compile and validate SPIR-V. Transfers go through
 * a host-visible, coherent buffer made for the call. Upload records a copy out of it, either into
 * a caller's StagingBuffer (which then owns the buffer and memory) or into a OneTimeCommandBuffer
 * that is submitted and waited for. Download always submits, waits, then maps and reads. Handles
 * are held in UniqueHandle wrappers until each step has succeeded, so a failure part way releases
 * what was made, and on success ownership passes out as raw handles.
 */
#include "sorvane/pelkar/util.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "shaderc/shaderc.h"
#include "sorvane/pelkar/shaderc_compiler.h"
#include "sorvane/pelkar/unique_handle.h"
#include "spirv-tools/libspirv.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace pelkar {
namespace {

// Memory for images and for CreateBuffer, which the host never maps here.
constexpr VkMemoryPropertyFlags kDeviceLocal =
    VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
// Coherent memory makes the host's memcpy visible to the device, and the device's writes visible
// to the host, without explicit flush or invalidate calls.
constexpr VkMemoryPropertyFlags kHostVisibleCoherent =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// Refuses sizes at or above kMaxTransferBytes, so equality also fails.
absl::Status CheckTransferSize(uint64_t size) {
  if (size >= kMaxTransferBytes) {
    return absl::InvalidArgumentError(
        absl::StrCat("Transfer of ", size, " bytes exceeds 2 GiB."));
  }
  return absl::OkStatus();
}

// A buffer and its own memory.
struct TransferBuffer {
  // Declared before the memory, so on destruction the buffer goes first and its memory after.
  UniqueBuffer buffer;
  UniqueMemory memory;
};

// A buffer bound to its own memory of a type with `memory_flags`.
absl::Status CreateBoundBuffer(VkPhysicalDevice physical_device,
                               VkDevice device, uint64_t size,
                               VkBufferUsageFlags usage,
                               VkMemoryPropertyFlags memory_flags,
                               TransferBuffer* out) {
  VkBufferCreateInfo create_info = {};
  create_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  create_info.size = size;
  create_info.usage = usage;
  create_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // Put destroys anything the buffer slot held before the new handle is written into it.
  RETURN_IF_ERROR(VkResultToStatus(
      vkCreateBuffer(device, &create_info, nullptr, out->buffer.Put(device))));
  VkMemoryRequirements requirements;
  vkGetBufferMemoryRequirements(device, out->buffer.get(), &requirements);
  VkMemoryAllocateInfo allocate_info = {};
  allocate_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  allocate_info.allocationSize = requirements.size;
  // The memory type must satisfy the buffer's requirements and have every flag in memory_flags;
  // see GetMemoryTypeIndex.
  RETURN_IF_ERROR(GetMemoryTypeIndex(physical_device, requirements,
                                     memory_flags,
                                     &allocate_info.memoryTypeIndex));
  RETURN_IF_ERROR(VkResultToStatus(vkAllocateMemory(
      device, &allocate_info, nullptr, out->memory.Put(device))));
  // Bound at offset 0; the allocation is exactly requirements.size, so the whole buffer fits.
  return VkResultToStatus(
      vkBindBufferMemory(device, out->buffer.get(), out->memory.get(), 0));
}

// A host-side buffer for moving `size` bytes to or from host memory of
// `host_bytes` bytes; refused when the host memory is shorter or at 2 GiB.
absl::Status CreateTransferBuffer(VkPhysicalDevice physical_device,
                                  VkDevice device, uint64_t size,
                                  uint64_t host_bytes, VkBufferUsageFlags usage,
                                  TransferBuffer* out) {
  RETURN_IF_ERROR(CheckTransferSize(size));
  // The host side must hold at least `size` bytes, since the memcpy moves exactly `size` bytes. A
  // longer host span is allowed and only its first `size` bytes move.
  if (host_bytes < size) {
    return absl::InvalidArgumentError(absl::StrCat("Transfer of ", size,
                                                   " bytes with ", host_bytes,
                                                   " bytes on the host."));
  }
  return CreateBoundBuffer(physical_device, device, size, usage,
                           kHostVisibleCoherent, out);
}

// Copies `data` into a new transfer buffer and has `record` record the copy
// out of it, into `staging` or into a one-time submission.
absl::Status Upload(VkPhysicalDevice physical_device, VkDevice device,
                    Queue* queue, uint64_t size, absl::Span<const uint8_t> data,
                    StagingBuffer* staging,
                    absl::FunctionRef<void(VkCommandBuffer, VkBuffer)> record) {
  // Nothing is created or recorded for an empty transfer, and `record` is not called.
  if (size == 0) return absl::OkStatus();
  TransferBuffer transfer;
  RETURN_IF_ERROR(
      CreateTransferBuffer(physical_device, device, size, data.size(),
                           VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &transfer));
  void* mapped = nullptr;
  RETURN_IF_ERROR(VkResultToStatus(
      vkMapMemory(device, transfer.memory.get(), 0, size, 0, &mapped)));
  // The mapping covers `size` bytes, and the length check above guarantees data has that many.
  std::memcpy(mapped, data.data(), size);
  vkUnmapMemory(device, transfer.memory.get());
  // With staging, the copy only gets recorded and runs later. The buffer and memory must live
  // until then, so they are handed to staging, which frees them in its Release.
  if (staging != nullptr) {
    record(staging->command_buffer, transfer.buffer.get());
    staging->buffers.push_back(transfer.buffer.Release());
    staging->memories.push_back(transfer.memory.Release());
    return absl::OkStatus();
  }
  // Without staging, the wait in SubmitAndWait ends the copy before `transfer` goes out of scope
  // and is destroyed.
  OneTimeCommandBuffer commands;
  RETURN_IF_ERROR(commands.Begin(device, queue));
  record(commands.get(), transfer.buffer.get());
  return commands.SubmitAndWait(queue);
}

// Has `record` record a copy into a new read-back buffer, submits it, waits
// and copies the bytes out.
absl::Status Download(
    VkPhysicalDevice physical_device, VkDevice device, Queue* queue,
    uint64_t size, absl::Span<uint8_t> destination,
    absl::FunctionRef<void(VkCommandBuffer, VkBuffer)> record) {
  // As in Upload, an empty transfer touches nothing.
  if (size == 0) return absl::OkStatus();
  TransferBuffer transfer;
  RETURN_IF_ERROR(
      CreateTransferBuffer(physical_device, device, size, destination.size(),
                           VK_BUFFER_USAGE_TRANSFER_DST_BIT, &transfer));
  OneTimeCommandBuffer commands;
  RETURN_IF_ERROR(commands.Begin(device, queue));
  record(commands.get(), transfer.buffer.get());
  // The mapping must wait for the submission, or the copy into the read-back buffer may not have
  // finished.
  RETURN_IF_ERROR(commands.SubmitAndWait(queue));
  void* mapped = nullptr;
  RETURN_IF_ERROR(VkResultToStatus(
      vkMapMemory(device, transfer.memory.get(), 0, size, 0, &mapped)));
  std::memcpy(destination.data(), mapped, size);
  vkUnmapMemory(device, transfer.memory.get());
  return absl::OkStatus();
}

// Every image gets four channels in a format from data_type, one mip level, one sample and the
// UNDEFINED layout. Callers must move it to a usable layout before use.
absl::Status CreateImage(VkDevice device, VkImageType type, int width,
                         int height, int depth, int layers, DataType data_type,
                         VkImageUsageFlags usage, VkImageTiling tiling,
                         VkImage* image) {
  // A zero or negative extent or layer count fails here, before the casts to unsigned below could
  // turn it into a huge value.
  if (width <= 0 || height <= 0 || depth <= 0 || layers <= 0) {
    return absl::InvalidArgumentError(absl::StrCat("Image extent ", width, "x",
                                                   height, "x", depth, ", ",
                                                   layers, " layers."));
  }
  VkImageCreateInfo create_info = {};
  create_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  create_info.imageType = type;
  create_info.format = GetImageFormat(data_type, 4);
  create_info.extent = {static_cast<uint32_t>(width),
                        static_cast<uint32_t>(height),
                        static_cast<uint32_t>(depth)};
  create_info.mipLevels = 1;
  create_info.arrayLayers = static_cast<uint32_t>(layers);
  create_info.samples = VK_SAMPLE_COUNT_1_BIT;
  create_info.tiling = tiling;
  create_info.usage = usage;
  create_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  create_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  return VkResultToStatus(vkCreateImage(device, &create_info, nullptr, image));
}

absl::Status CreateImageWithMemory(VkPhysicalDevice physical_device,
                                   VkDevice device, VkImageType type,
                                   VkImageViewType view_type, int width,
                                   int height, int depth, int layers,
                                   DataType data_type, VkImageUsageFlags usage,
                                   VkImageTiling tiling, ImageInfo* info) {
  // Image, memory and view stay wrapped until all three exist: a failure at any step destroys
  // those already made.
  UniqueImage image;
  RETURN_IF_ERROR(CreateImage(device, type, width, height, depth, layers,
                              data_type, usage, tiling, image.Put(device)));
  VkMemoryRequirements requirements;
  vkGetImageMemoryRequirements(device, image.get(), &requirements);
  VkMemoryAllocateInfo allocate_info = {};
  allocate_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  allocate_info.allocationSize = requirements.size;
  // Always device-local memory; the image's contents reach it only through copies.
  RETURN_IF_ERROR(GetMemoryTypeIndex(physical_device, requirements,
                                     kDeviceLocal,
                                     &allocate_info.memoryTypeIndex));
  UniqueMemory memory;
  RETURN_IF_ERROR(VkResultToStatus(
      vkAllocateMemory(device, &allocate_info, nullptr, memory.Put(device))));
  RETURN_IF_ERROR(VkResultToStatus(
      vkBindImageMemory(device, image.get(), memory.get(), 0)));
  UniqueImageView view;
  RETURN_IF_ERROR(CreateImageView(device, image.get(), view_type, data_type,
                                  static_cast<uint32_t>(layers),
                                  view.Put(device)));
  // On success, ownership of all three handles moves to `info`, which must later destroy them.
  info->image = image.Release();
  info->image_view = view.Release();
  info->memory = memory.Release();
  // The allocation size from the requirements, which may exceed width × height × depth × texel
  // size.
  info->memory_size = requirements.size;
  return absl::OkStatus();
}

}  // namespace

absl::Status CreateImageView(VkDevice device, VkImage image,
                             VkImageViewType view_type, DataType data_type,
                             uint32_t layers, VkImageView* view) {
  VkImageViewCreateInfo view_info = {};
  view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view_info.image = image;
  view_info.viewType = view_type;
  view_info.format = GetImageFormat(data_type, 4);
  view_info.components = {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G,
                          VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_A};
  // The view covers mip 0 and layers 0 to layers − 1, matching the single mip level that
  // CreateImage makes.
  view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
  return VkResultToStatus(vkCreateImageView(device, &view_info, nullptr, view));
}

// A texel view over the whole buffer from offset 0, with the same four-channel format as images of
// this data type.
absl::Status CreateBufferView(VkDevice device, VkBuffer buffer,
                              DataType data_type, VkBufferView* view) {
  VkBufferViewCreateInfo view_info = {};
  view_info.sType = VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO;
  view_info.buffer = buffer;
  view_info.format = GetImageFormat(data_type, 4);
  view_info.offset = 0;
  view_info.range = VK_WHOLE_SIZE;
  return VkResultToStatus(
      vkCreateBufferView(device, &view_info, nullptr, view));
}

// The pool is created for the queue's family, so the buffer can be submitted to that queue. The
// command buffer is freed with the pool, which this object owns.
absl::Status OneTimeCommandBuffer::Begin(VkDevice device, Queue* queue) {
  VkCommandPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  pool_info.queueFamilyIndex = queue->QueueFamilyIndex();
  RETURN_IF_ERROR(VkResultToStatus(
      vkCreateCommandPool(device, &pool_info, nullptr, pool_.Put(device))));
  VkCommandBufferAllocateInfo allocate_info = {};
  allocate_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  allocate_info.commandPool = pool_.get();
  allocate_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate_info.commandBufferCount = 1;
  RETURN_IF_ERROR(VkResultToStatus(
      vkAllocateCommandBuffers(device, &allocate_info, &command_buffer_)));
  VkCommandBufferBeginInfo begin_info = {};
  begin_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  // Marked for a single submission; the buffer is not reused after SubmitAndWait.
  begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  return VkResultToStatus(vkBeginCommandBuffer(command_buffer_, &begin_info));
}

// Must follow a successful Begin on the same queue, since it ends the recording that Begin
// started.
absl::Status OneTimeCommandBuffer::SubmitAndWait(Queue* queue) {
  RETURN_IF_ERROR(VkResultToStatus(vkEndCommandBuffer(command_buffer_)));
  return queue->WithQueue([&](VkQueue vk_queue) -> absl::Status {
    VkSubmitInfo submit_info = {};
    submit_info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit_info.commandBufferCount = 1;
    submit_info.pCommandBuffers = &command_buffer_;
    RETURN_IF_ERROR(VkResultToStatus(
        vkQueueSubmit(vk_queue, 1, &submit_info, VK_NULL_HANDLE)));
    // Waits for all work on the queue, not only this buffer. Resources used by the copy may
    // therefore be freed once this returns OK.
    return VkResultToStatus(vkQueueWaitIdle(vk_queue));
  });
}

// Buffers are destroyed before the memories bound to them, and null entries are skipped. Clearing
// both lists makes a second call do nothing.
void StagingBuffer::Release() {
  for (VkBuffer buffer : buffers) {
    if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(device, buffer, nullptr);
  }
  for (VkDeviceMemory memory : memories) {
    if (memory != VK_NULL_HANDLE) vkFreeMemory(device, memory, nullptr);
  }
  buffers.clear();
  memories.clear();
}

// Picks the lowest-indexed memory type the requirements allow whose flags include all of
// `properties`. For example, memoryTypeBits 0b0110 admits only types 1 and 2.
absl::Status GetMemoryTypeIndex(VkPhysicalDevice physical_device,
                                const VkMemoryRequirements& requirements,
                                VkMemoryPropertyFlags properties,
                                uint32_t* index) {
  VkPhysicalDeviceMemoryProperties memory_properties;
  vkGetPhysicalDeviceMemoryProperties(physical_device, &memory_properties);
  for (uint32_t i = 0; i < memory_properties.memoryTypeCount; ++i) {
    const VkMemoryType& type = memory_properties.memoryTypes[i];
    if ((requirements.memoryTypeBits & (1u << i)) != 0 &&
        (type.propertyFlags & properties) == properties &&
        requirements.size <
            memory_properties.memoryHeaps[type.heapIndex].size) {
      *index = i;
      return absl::OkStatus();
    }
  }
  return absl::InvalidArgumentError("No suitable memory.");
}

absl::Status CompileComputeGlslToByteCode(const std::string& glsl_source,
                                          const std::string& shader_name,
                                          std::vector<uint32_t>* spirv) {
  // The compiler comes from ProcessShadercCompiler and is not released here; the options and
  // result made in this call are released on every path below.
  ASSIGN_OR_RETURN(const shaderc_compiler_t compiler, ProcessShadercCompiler());
  shaderc_compile_options_t options = shaderc_compile_options_initialize();
  shaderc_compile_options_set_optimization_level(
      options, shaderc_optimization_level_performance);
  shaderc_compilation_result_t result = shaderc_compile_into_spv(
      compiler, glsl_source.data(), glsl_source.size(), shaderc_compute_shader,
      shader_name.c_str(), "main", options);
  absl::Status status;
  // A null result counts as failure and reports an empty error text.
  if (result == nullptr || shaderc_result_get_compilation_status(result) !=
                               shaderc_compilation_status_success) {
    const char* errors =
        result != nullptr ? shaderc_result_get_error_message(result) : "";
    // The error carries the whole GLSL source after the compiler's messages.
    status = absl::UnknownError(absl::StrCat("Compilation failed - ", errors,
                                             "\nin shader:\n\n", glsl_source));
  } else {
    const size_t length = shaderc_result_get_length(result);
    // SPIR-V is a sequence of 32-bit words, so the byte length divided by 4 gives the word count.
    spirv->resize(length / sizeof(uint32_t));
    std::memcpy(spirv->data(), shaderc_result_get_bytes(result),
                spirv->size() * sizeof(uint32_t));
  }
  if (result != nullptr) shaderc_result_release(result);
  shaderc_compile_options_release(options);
  return status;
}

absl::StatusOr<std::vector<uint32_t>> SpirvWordsFromBytes(
    absl::Span<const uint8_t> bytes) {
  // For example, 20 bytes give 5 words, while 18 bytes or none fail.
  if (bytes.empty() || bytes.size() % sizeof(uint32_t) != 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "SPIR-V of ", bytes.size(),
        " bytes is not a non-empty whole number of 32-bit words"));
  }
  std::vector<uint32_t> words(bytes.size() / sizeof(uint32_t));
  // Copying rather than reinterpreting the bytes works for byte spans at any alignment.
  std::memcpy(words.data(), bytes.data(), bytes.size());
  return words;
}

absl::Status ValidateSpirv(absl::Span<const uint32_t> spirv,
                           bool scalar_block_layout) {
  if (spirv.empty()) return absl::InvalidArgumentError("SPIR-V is empty");
  // Validation follows the Vulkan 1.1 rules.
  spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_1);
  spv_validator_options options = spvValidatorOptionsCreate();
  // The back end asks for VK_KHR_uniform_buffer_standard_layout.
  spvValidatorOptionsSetUniformBufferStandardLayout(options, true);
  // With scalar layout allowed, blocks may use the scalar packing that the validator otherwise
  // rejects.
  spvValidatorOptionsSetScalarBlockLayout(options, scalar_block_layout);
  spv_const_binary_t binary = {spirv.data(), spirv.size()};
  spv_diagnostic diagnostic = nullptr;
  const spv_result_t result =
      spvValidateWithOptions(context, options, &binary, &diagnostic);
  // The message is copied into a string before the diagnostic it points into is destroyed.
  const std::string message =
      diagnostic != nullptr && diagnostic->error != nullptr ? diagnostic->error
                                                             : "";
  spvDiagnosticDestroy(diagnostic);
  spvValidatorOptionsDestroy(options);
  spvContextDestroy(context);
  if (result != SPV_SUCCESS) {
    return absl::InvalidArgumentError(
        absl::StrCat("SPIR-V does not validate: ", message));
  }
  return absl::OkStatus();
}

absl::Status CreatePipelines(
    VkDevice device, VkPipelineCache cache,
    absl::Span<const VkComputePipelineCreateInfo> create_infos,
    absl::Span<VkPipeline> pipelines) {
  // An empty request or a count mismatch is refused before the Vulkan call, which writes one
  // pipeline per create info.
  if (create_infos.empty() || create_infos.size() != pipelines.size()) {
    return absl::InvalidArgumentError(
        "Expected an equal (and non-zero) number of create_infos and "
        "pipelines.");
  }
  return VkResultToStatus(vkCreateComputePipelines(
      device, cache, static_cast<uint32_t>(create_infos.size()),
      create_infos.data(), nullptr, pipelines.data()));
}

absl::StatusOr<VkPipeline> CreatePipeline(
    VkDevice device, VkPipelineCache cache,
    const VkComputePipelineCreateInfo& create_info) {
  // Stays null unless creation succeeds; on success the caller owns the returned pipeline.
  VkPipeline pipeline = VK_NULL_HANDLE;
  RETURN_IF_ERROR(CreatePipelines(device, cache, {&create_info, 1},
                                  absl::MakeSpan(&pipeline, 1)));
  return pipeline;
}

absl::Status CreateBuffer(VkPhysicalDevice physical_device, VkDevice device,
                          uint64_t size, VkBufferUsageFlags usage,
                          BufferCreateInfo* out) {
  // Zero bytes are refused here, while transfers treat them as nothing to do.
  if (size == 0) return absl::InvalidArgumentError("Buffer of 0 bytes.");
  TransferBuffer made;
  RETURN_IF_ERROR(CreateBoundBuffer(physical_device, device, size, usage,
                                    kDeviceLocal, &made));
  out->buffer = made.buffer.Release();
  out->size = size;
  out->memory = made.memory.Release();
  // The whole allocation is bound from offset 0, so the bound size equals the requested size.
  out->bound_size = size;
  out->bound_offset = 0;
  out->device = device;
  return absl::OkStatus();
}

// The format always has four channels, whatever `channels` says. BOOL shares UINT8's format, and
// FLOAT32 and every type not listed get 32-bit float.
VkFormat GetImageFormat(DataType data_type, int /*channels*/) {
  switch (data_type) {
    case DataType::FLOAT16:
      return VK_FORMAT_R16G16B16A16_SFLOAT;
    case DataType::UINT8:
    case DataType::BOOL:
      return VK_FORMAT_R8G8B8A8_UINT;
    case DataType::INT8:
      return VK_FORMAT_R8G8B8A8_SINT;
    case DataType::UINT16:
      return VK_FORMAT_R16G16B16A16_UINT;
    case DataType::INT16:
      return VK_FORMAT_R16G16B16A16_SINT;
    case DataType::UINT32:
      return VK_FORMAT_R32G32B32A32_UINT;
    case DataType::INT32:
      return VK_FORMAT_R32G32B32A32_SINT;
    default:
      return VK_FORMAT_R32G32B32A32_SFLOAT;
  }
}

// Creates the image only: no memory is bound and no view is made, unlike the overloads that take a
// physical device.
absl::Status CreateRGBAImage2D(VkDevice device, int width, int height,
                               DataType data_type, VkImageUsageFlags usage,
                               VkImageTiling tiling, VkImage* image) {
  return CreateImage(device, VK_IMAGE_TYPE_2D, width, height, 1, 1, data_type,
                     usage, tiling, image);
}

absl::Status CreateRGBAImage2DArray(VkDevice device, int width, int height,
                                    int layers, DataType data_type,
                                    VkImageUsageFlags usage,
                                    VkImageTiling tiling, VkImage* image) {
  return CreateImage(device, VK_IMAGE_TYPE_2D, width, height, 1, layers,
                     data_type, usage, tiling, image);
}

absl::Status CreateRGBAImage3D(VkDevice device, int width, int height,
                               int depth, DataType data_type,
                               VkImageUsageFlags usage, VkImageTiling tiling,
                               VkImage* image) {
  return CreateImage(device, VK_IMAGE_TYPE_3D, width, height, depth, 1,
                     data_type, usage, tiling, image);
}

absl::Status CreateRGBAImage2D(VkPhysicalDevice physical_device,
                               VkDevice device, int width, int height,
                               DataType data_type, VkImageUsageFlags usage,
                               VkImageTiling tiling, ImageInfo* info) {
  return CreateImageWithMemory(physical_device, device, VK_IMAGE_TYPE_2D,
                               VK_IMAGE_VIEW_TYPE_2D, width, height, 1, 1,
                               data_type, usage, tiling, info);
}

absl::Status CreateRGBAImage2DArray(VkPhysicalDevice physical_device,
                                    VkDevice device, int width, int height,
                                    int layers, DataType data_type,
                                    VkImageUsageFlags usage,
                                    VkImageTiling tiling, ImageInfo* info) {
  return CreateImageWithMemory(physical_device, device, VK_IMAGE_TYPE_2D,
                               VK_IMAGE_VIEW_TYPE_2D_ARRAY, width, height, 1,
                               layers, data_type, usage, tiling, info);
}

absl::Status CreateRGBAImage3D(VkPhysicalDevice physical_device,
                               VkDevice device, int width, int height,
                               int depth, DataType data_type,
                               VkImageUsageFlags usage, VkImageTiling tiling,
                               ImageInfo* info) {
  return CreateImageWithMemory(physical_device, device, VK_IMAGE_TYPE_3D,
                               VK_IMAGE_VIEW_TYPE_3D, width, height, depth, 1,
                               data_type, usage, tiling, info);
}

// Bytes covered by a copy region: for example, 16 bytes per texel over a 3×2×1 extent with 1 layer
// is 96 bytes. All factors are 64-bit, so large extents do not overflow 32 bits.
uint64_t RegionBytes(uint64_t bytes_per_texel,
                     const VkBufferImageCopy& region) {
  return bytes_per_texel * region.imageExtent.width *
         region.imageExtent.height * region.imageExtent.depth *
         region.imageSubresource.layerCount;
}

VkImageMemoryBarrier MakeImageBarrier(VkImage image, VkAccessFlags src_access,
                                      VkAccessFlags dst_access,
                                      VkImageLayout old_layout,
                                      VkImageLayout new_layout) {
  VkImageMemoryBarrier barrier = {};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  barrier.srcAccessMask = src_access;
  barrier.dstAccessMask = dst_access;
  barrier.oldLayout = old_layout;
  barrier.newLayout = new_layout;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  // Mip 0 only, and every layer from 0 up. Ignored queue families mean the image stays on its
  // queue family.
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0,
                              VK_REMAINING_ARRAY_LAYERS};
  return barrier;
}

absl::Status CopyDataToBuffer(VkPhysicalDevice physical_device, VkDevice device,
                              Queue* queue, VkBuffer destination, uint64_t size,
                              absl::Span<const uint8_t> data,
                              StagingBuffer* staging) {
  return Upload(physical_device, device, queue, size, data, staging,
                [&](VkCommandBuffer command_buffer, VkBuffer source) {
                  // Copies `size` bytes from offset 0 of the transfer buffer to offset 0 of
                  // `destination`.
                  const VkBufferCopy copy = {0, 0, size};
                  vkCmdCopyBuffer(command_buffer, source, destination, 1,
                                  &copy);
                });
}

absl::Status CopyDataToImage(VkPhysicalDevice physical_device, VkDevice device,
                             Queue* queue, VkImage destination,
                             int bytes_per_texel,
                             absl::Span<const uint8_t> data,
                             const VkBufferImageCopy& region,
                             StagingBuffer* staging) {
  // The bytes uploaded follow from the region, and `data` must hold at least that many.
  const uint64_t size =
      RegionBytes(static_cast<uint64_t>(bytes_per_texel), region);
  return Upload(
      physical_device, device, queue, size, data, staging,
      [&](VkCommandBuffer command_buffer, VkBuffer source) {
        // The upload replaces the whole image: its old contents may go.
        const VkImageMemoryBarrier to_transfer = MakeImageBarrier(
            destination, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
            VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        // Access 0 from the top of the pipe: the old contents are discarded, so no earlier write
        // has to be made visible.
        vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &to_transfer);
        vkCmdCopyBufferToImage(command_buffer, source, destination,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                               &region);
        const VkImageMemoryBarrier to_shader = MakeImageBarrier(
            destination, VK_ACCESS_TRANSFER_WRITE_BIT,
            VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        // The image ends in SHADER_READ_ONLY_OPTIMAL, ready for compute shaders; later uses must
        // expect that layout.
        vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0,
                             nullptr, 0, nullptr, 1, &to_shader);
      });
}

// Reads `size` bytes from offset 0 of `source`; `destination` must hold at least that many.
absl::Status CopyDataFromBuffer(VkPhysicalDevice physical_device,
                                VkDevice device, Queue* queue, VkBuffer source,
                                uint64_t size,
                                absl::Span<uint8_t> destination) {
  return Download(physical_device, device, queue, size, destination,
                  [&](VkCommandBuffer command_buffer, VkBuffer target) {
                    // Shader writes become visible to the copy.
                    VkMemoryBarrier barrier = {};
                    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
                    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT |
                                            VK_ACCESS_TRANSFER_WRITE_BIT;
                    barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
                    vkCmdPipelineBarrier(command_buffer,
                                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT |
                                             VK_PIPELINE_STAGE_TRANSFER_BIT,
                                         VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1,
                                         &barrier, 0, nullptr, 0, nullptr);
                    const VkBufferCopy copy = {0, 0, size};
                    vkCmdCopyBuffer(command_buffer, source, target, 1, &copy);
                  });
}

absl::Status CopyDataFromImage(VkPhysicalDevice physical_device,
                               VkDevice device, Queue* queue, VkImage source,
                               VkImageLayout layout, int bytes_per_texel,
                               absl::Span<uint8_t> destination,
                               const VkBufferImageCopy& region) {
  // As for uploads, the region fixes the byte count and `destination` must hold it.
  const uint64_t size =
      RegionBytes(static_cast<uint64_t>(bytes_per_texel), region);
  return Download(
      physical_device, device, queue, size, destination,
      [&](VkCommandBuffer command_buffer, VkBuffer target) {
        // `layout` must be the image's current layout. The image is left in TRANSFER_SRC_OPTIMAL,
        // so later use must start from that layout.
        const VkImageMemoryBarrier barrier = MakeImageBarrier(
            source, VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
            VK_ACCESS_TRANSFER_READ_BIT, layout,
            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        // Waits for compute and transfer writes to the image before the copy reads it.
        vkCmdPipelineBarrier(command_buffer,
                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT |
                                 VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &barrier);
        vkCmdCopyImageToBuffer(command_buffer, source,
                               VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target, 1,
                               &region);
      });
}

}  // namespace pelkar
}  // namespace sorvane
