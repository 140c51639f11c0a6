#ifndef SORVANE_PELKAR_VULKAN_SPATIAL_TENSOR_H_
#define SORVANE_PELKAR_VULKAN_SPATIAL_TENSOR_H_

#include <cstdint>
#include <memory>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/pelkar/environment.h"
#include "sorvane/pelkar/gpu_object.h"
#include "sorvane/pelkar/queue.h"
#include "sorvane/pelkar/util.h"

namespace sorvane {
namespace pelkar {

// The handles a tensor is built from; the tensor takes them over.
struct VulkanSpatialTensorCreateInfo {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkBufferView buffer_view = VK_NULL_HANDLE;
  VkImage image = VK_NULL_HANDLE;
  VkImageView image_view = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  Queue* queue = nullptr;
  bool owns_memory = true;
};

// One tensor's demand on a shared allocation: the planner writes the memory
// and offset through the two pointers, which stay valid while the tensor
// lives, even when the tensor object moves.
struct MemoryRequest {
  VkDeviceMemory* memory = nullptr;
  uint64_t* offset = nullptr;
  VkMemoryRequirements requirements = {};
};

// A tensor in one of five Vulkan forms chosen by its descriptor's storage
// type: storage buffer, texel buffer, 2-D image, 2-D image array or 3-D
// image. It owns its handles and, unless it lives in a shared allocation,
// its memory. Movable, not copyable; used on its owner's thread.
class VulkanSpatialTensor : public GPUObject, public GpuSpatialTensor {
 public:
  VulkanSpatialTensor() = default;
  VulkanSpatialTensor(const VulkanSpatialTensorCreateInfo& create_info,
                      const TensorDescriptor& descriptor);
  VulkanSpatialTensor(VulkanSpatialTensor&& other) noexcept;
  VulkanSpatialTensor& operator=(VulkanSpatialTensor&& other) noexcept;
  VulkanSpatialTensor(const VulkanSpatialTensor&) = delete;
  VulkanSpatialTensor& operator=(const VulkanSpatialTensor&) = delete;
  ~VulkanSpatialTensor() override { Release(); }

  // Makes the resource with its own memory and uploads the descriptor's
  // data, if any (staged when `staging` is given). What the tensor held
  // before is released.
  absl::Status CreateFromDescriptor(const TensorDescriptor& descriptor,
                                    Environment* environment,
                                    StagingBuffer* staging = nullptr);

  VkMemoryRequirements GetMemoryRequirements() const;
  absl::Status BindMemory(VkDeviceMemory memory, uint64_t offset);
  absl::Status CreateResourceView();
  // Binds the memory and offset the planner wrote, then makes the view.
  absl::Status FinalizeSharedMemoryAllocation();

  absl::Status GetGPUResources(const GPUObjectDescriptor* descriptor,
                               GPUResourcesWithValue* resources) const override;

  // Blocking read-back of the whole storage into `destination`, which holds
  // at least GetMemorySizeInBytes() bytes.
  absl::Status ReadData(VkPhysicalDevice physical_device,
                        absl::Span<uint8_t> destination) const;
  // Blocking upload of the whole storage from `source`, which holds at
  // least GetMemorySizeInBytes() bytes; an image is left ready for shader
  // reads.
  absl::Status WriteData(VkPhysicalDevice physical_device,
                         absl::Span<const uint8_t> source);
  // The descriptor with the contents read back.
  absl::Status ToDescriptor(VkPhysicalDevice physical_device,
                            TensorDescriptor* out) const;

  void Release();

  int Width() const override { return descriptor_.GetBHWDCShape().w; }
  int Height() const override { return descriptor_.GetBHWDCShape().h; }
  int Depth() const override { return descriptor_.GetBHWDCShape().d; }
  int Channels() const override { return descriptor_.GetBHWDCShape().c; }
  int Slices() const override { return (Channels() + 3) / 4; }
  int Batch() const override { return descriptor_.GetBHWDCShape().b; }
  const TensorDescriptor& GetDescriptor() const override { return descriptor_; }

  VkBuffer buffer() const { return buffer_; }
  VkBufferView buffer_view() const { return buffer_view_; }
  VkImage image() const { return image_; }
  VkImageView image_view() const { return image_view_; }
  VkDevice device() const { return device_; }
  VkDeviceMemory memory() const { return memory_ ? *memory_ : VK_NULL_HANDLE; }
  uint64_t memory_offset() const {
    return memory_offset_ ? *memory_offset_ : 0;
  }
  bool owns_memory() const { return owns_memory_; }
  bool IsImage() const;

  // The layout the image was last recorded into; tracked through const
  // tensors because recording a kernel changes it.
  VkImageLayout image_layout() const { return image_layout_; }
  void set_image_layout(VkImageLayout layout) const { image_layout_ = layout; }

 private:
  friend absl::Status CreateTensorSharedMemory(Environment*, const GpuInfo&,
                                               const TensorDescriptor&,
                                               VulkanSpatialTensor*,
                                               MemoryRequest*);

  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkBufferView buffer_view_ = VK_NULL_HANDLE;
  VkImage image_ = VK_NULL_HANDLE;
  VkImageView image_view_ = VK_NULL_HANDLE;
  mutable VkImageLayout image_layout_ = VK_IMAGE_LAYOUT_UNDEFINED;
  VkDevice device_ = VK_NULL_HANDLE;
  Queue* queue_ = nullptr;
  // Heap slots: their addresses survive moves of the tensor.
  std::unique_ptr<VkDeviceMemory> memory_;
  std::unique_ptr<uint64_t> memory_offset_;
  bool owns_memory_ = true;
  TensorDescriptor descriptor_;
};

// The tiling of an image-backed tensor: linear on the vendors whose drivers
// do better with it, optimal elsewhere, and optimal also where the device
// cannot make the linear image (Vulkan guarantees linear tiling only for
// single-layer 2D images). An unknown storage type gives optimal.
VkImageTiling ChooseImageTiling(VkPhysicalDevice physical_device,
                                const GpuInfo& gpu_info,
                                const TensorDescriptor& descriptor);

// A tensor with its own memory and no contents.
absl::Status CreateTensor(const TensorDescriptor& descriptor,
                          Environment* environment, VulkanSpatialTensor* out);
// A buffer-backed tensor at offset 0 of `memory`, which it does not own.
absl::Status CreateTensorShared(VkDeviceMemory memory, Environment* environment,
                                const TensorDescriptor& descriptor,
                                VulkanSpatialTensor* out);
// A tensor without memory and its demand; FinalizeSharedMemoryAllocation
// completes it once the planner has placed it.
absl::Status CreateTensorSharedMemory(Environment* environment,
                                      const GpuInfo& gpu_info,
                                      const TensorDescriptor& descriptor,
                                      VulkanSpatialTensor* out,
                                      MemoryRequest* request);

}  // namespace pelkar
}  // namespace sorvane

#endif  // SORVANE_PELKAR_VULKAN_SPATIAL_TENSOR_H_
