#ifndef SORVANE_PELKAR_UTIL_H_
#define SORVANE_PELKAR_UTIL_H_

// Making Vulkan objects and moving bytes between host and device for the
// back end: memory types, GLSL to SPIR-V, compute pipelines, buffers, RGBA
// images, and four blocking copies (two of which can instead record into a
// caller's StagingBuffer). Every submission goes through Queue::WithQueue.

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "sorvane/common/data_type.h"
#include "sorvane/pelkar/queue.h"
#include "sorvane/pelkar/unique_handle.h"
#include "sorvane/pelkar/vulkan_wrapper.h"

namespace sorvane {
namespace pelkar {

// A device-local buffer and its own allocation; the receiver owns them.
struct BufferCreateInfo {
  VkBuffer buffer = VK_NULL_HANDLE;
  uint64_t size = 0;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  uint64_t bound_size = 0;
  uint64_t bound_offset = 0;
  VkDevice device = VK_NULL_HANDLE;
};

// An image with its own allocation and a view of all of it; the receiver
// owns them.
struct ImageInfo {
  VkImage image = VK_NULL_HANDLE;
  VkImageView image_view = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  uint64_t memory_size = 0;
};

// A batch of uploads recorded into one command buffer the caller allocated
// and began. The caller ends it, submits it, waits for the queue to go idle
// and then destroys the staging buffer, which releases the transfer buffers
// and memories the uploads made (the command buffer stays the caller's).
// Used on one thread.
struct StagingBuffer {
  explicit StagingBuffer(VkDevice device = VK_NULL_HANDLE,
                         VkCommandBuffer command_buffer = VK_NULL_HANDLE)
      : device(device), command_buffer(command_buffer) {}
  StagingBuffer(const StagingBuffer&) = delete;
  StagingBuffer& operator=(const StagingBuffer&) = delete;
  ~StagingBuffer() { Release(); }
  void Release();

  VkDevice device;
  std::vector<VkDeviceMemory> memories;
  std::vector<VkBuffer> buffers;
  VkCommandBuffer command_buffer;
};

// A primary command buffer on a pool of its own, recorded once, submitted
// once and waited for; the pool and buffer go with the object.
class OneTimeCommandBuffer {
 public:
  // Makes the pool on the queue's family and begins the buffer.
  absl::Status Begin(VkDevice device, Queue* queue);
  VkCommandBuffer get() const { return command_buffer_; }
  // Ends the buffer, submits it and waits until the queue is idle.
  absl::Status SubmitAndWait(Queue* queue);

 private:
  // Freeing the pool frees the command buffer.
  UniqueCommandPool pool_;
  VkCommandBuffer command_buffer_ = VK_NULL_HANDLE;
};

// Transfers of this many bytes or more are refused.
inline constexpr uint64_t kMaxTransferBytes = uint64_t{1} << 31;

// The lowest memory type allowed by `requirements` that has every flag of
// `properties` and whose heap is larger than the requirement.
absl::Status GetMemoryTypeIndex(VkPhysicalDevice physical_device,
                                const VkMemoryRequirements& requirements,
                                VkMemoryPropertyFlags properties,
                                uint32_t* index);

// GLSL compute shader to SPIR-V with one process-wide compiler.
// Thread-safe.
absl::Status CompileComputeGlslToByteCode(const std::string& glsl_source,
                                          const std::string& shader_name,
                                          std::vector<uint32_t>* spirv);

// SPIR-V read as bytes (a stored model, a cache): refused when empty or
// not a whole number of 32-bit words.
absl::StatusOr<std::vector<uint32_t>> SpirvWordsFromBytes(
    absl::Span<const uint8_t> bytes);
// Runs SPIRV-Tools' validator for Vulkan 1.1 over `spirv` before a shader
// module is made from it; InvalidArgument with the validator's message.
// `scalar_block_layout` relaxes block layouts as the device's
// VK_EXT_scalar_block_layout does.
absl::Status ValidateSpirv(absl::Span<const uint32_t> spirv,
                           bool scalar_block_layout);

absl::Status CreatePipelines(
    VkDevice device, VkPipelineCache cache,
    absl::Span<const VkComputePipelineCreateInfo> create_infos,
    absl::Span<VkPipeline> pipelines);
absl::StatusOr<VkPipeline> CreatePipeline(
    VkDevice device, VkPipelineCache cache,
    const VkComputePipelineCreateInfo& create_info);

// A device-local buffer bound to its own memory; `out` is written only on
// success.
absl::Status CreateBuffer(VkPhysicalDevice physical_device, VkDevice device,
                          uint64_t size, VkBufferUsageFlags usage,
                          BufferCreateInfo* out);

// The four-channel format of images of `data_type`.
VkFormat GetImageFormat(DataType data_type, int channels);

// Images without memory; `image` is written only on success.
absl::Status CreateRGBAImage2D(VkDevice device, int width, int height,
                               DataType data_type, VkImageUsageFlags usage,
                               VkImageTiling tiling, VkImage* image);
absl::Status CreateRGBAImage2DArray(VkDevice device, int width, int height,
                                    int layers, DataType data_type,
                                    VkImageUsageFlags usage,
                                    VkImageTiling tiling, VkImage* image);
absl::Status CreateRGBAImage3D(VkDevice device, int width, int height,
                               int depth, DataType data_type,
                               VkImageUsageFlags usage, VkImageTiling tiling,
                               VkImage* image);
// The same with device-local memory and a view; `info` is written only on
// success.
absl::Status CreateRGBAImage2D(VkPhysicalDevice physical_device,
                               VkDevice device, int width, int height,
                               DataType data_type, VkImageUsageFlags usage,
                               VkImageTiling tiling, ImageInfo* info);
absl::Status CreateRGBAImage2DArray(VkPhysicalDevice physical_device,
                                    VkDevice device, int width, int height,
                                    int layers, DataType data_type,
                                    VkImageUsageFlags usage,
                                    VkImageTiling tiling, ImageInfo* info);
absl::Status CreateRGBAImage3D(VkPhysicalDevice physical_device,
                               VkDevice device, int width, int height,
                               int depth, DataType data_type,
                               VkImageUsageFlags usage, VkImageTiling tiling,
                               ImageInfo* info);

// A view of all of `layers` layers of the first mip level, in the format of
// `data_type`, components as they are.
absl::Status CreateImageView(VkDevice device, VkImage image,
                             VkImageViewType view_type, DataType data_type,
                             uint32_t layers, VkImageView* view);
// A texel view of the whole buffer.
absl::Status CreateBufferView(VkDevice device, VkBuffer buffer,
                              DataType data_type, VkBufferView* view);

// Bytes an image copy of `region` moves at `bytes_per_texel`.
uint64_t RegionBytes(uint64_t bytes_per_texel, const VkBufferImageCopy& region);

// Uploads the first `size` bytes of `data` (refused when shorter). With a
// staging buffer the copy is only recorded there; without, it is submitted
// and waited for.
absl::Status CopyDataToBuffer(VkPhysicalDevice physical_device, VkDevice device,
                              Queue* queue, VkBuffer destination, uint64_t size,
                              absl::Span<const uint8_t> data,
                              StagingBuffer* staging);
// Uploads into the whole of `region` (one mip level) and leaves the image in
// VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, ready for compute shaders.
absl::Status CopyDataToImage(VkPhysicalDevice physical_device, VkDevice device,
                             Queue* queue, VkImage destination,
                             int bytes_per_texel,
                             absl::Span<const uint8_t> data,
                             const VkBufferImageCopy& region,
                             StagingBuffer* staging);
// Blocking read-backs into `destination`, which holds at least the bytes
// moved. The image read-back starts from `layout`, the image's current
// layout after shader writes, and leaves it in
// VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL.
absl::Status CopyDataFromBuffer(VkPhysicalDevice physical_device,
                                VkDevice device, Queue* queue, VkBuffer source,
                                uint64_t size, absl::Span<uint8_t> destination);
absl::Status CopyDataFromImage(VkPhysicalDevice physical_device,
                               VkDevice device, Queue* queue, VkImage source,
                               VkImageLayout layout, int bytes_per_texel,
                               absl::Span<uint8_t> destination,
                               const VkBufferImageCopy& region);

// An image barrier of the colour aspect, first mip level, all layers,
// without a queue family transfer.
VkImageMemoryBarrier MakeImageBarrier(VkImage image, VkAccessFlags src_access,
                                      VkAccessFlags dst_access,
                                      VkImageLayout old_layout,
                                      VkImageLayout new_layout);

}  // namespace pelkar
}  // namespace sorvane

#endif  // SORVANE_PELKAR_UTIL_H_
