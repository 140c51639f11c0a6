#ifndef SORVANE_PELKAR_BUFFER_H_
#define SORVANE_PELKAR_BUFFER_H_

#include <cstdint>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/pelkar/environment.h"
#include "sorvane/pelkar/gpu_object.h"
#include "sorvane/pelkar/util.h"

namespace sorvane {
namespace pelkar {

// A device buffer with its own memory. Movable, not copyable; used on its
// owner's thread.
class Buffer : public GPUObject {
 public:
  Buffer() = default;
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() override { Release(); }

  // Makes the buffer and uploads the descriptor's data, if any (staged when
  // `staging` is given). What the buffer held before is released.
  absl::Status CreateFromBufferDescriptor(const BufferDescriptor& descriptor,
                                          Environment* environment,
                                          StagingBuffer* staging = nullptr);
  // Blocking upload of exactly `size` bytes.
  absl::Status WriteData(VkPhysicalDevice physical_device, Queue* queue,
                         absl::Span<const uint8_t> data);
  absl::Status GetGPUResources(const GPUObjectDescriptor* descriptor,
                               GPUResourcesWithValue* resources) const override;
  void Release();

  // Takes ownership of what `info` holds, releasing the old buffer.
  void Adopt(const BufferCreateInfo& info);

  VkBuffer buffer() const { return buffer_; }
  uint64_t size() const { return size_; }
  VkDeviceMemory memory() const { return memory_; }

 private:
  VkBuffer buffer_ = VK_NULL_HANDLE;
  uint64_t size_ = 0;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  uint64_t bound_size_ = 0;
  uint64_t bound_offset_ = 0;
  VkDevice device_ = VK_NULL_HANDLE;
};

// A buffer usable as storage buffer and texel buffer, read and written by
// kernels. What `out` held before is released.
absl::Status CreateReadWriteBuffer(uint64_t size, Environment* environment,
                                   Buffer* out);

}  // namespace pelkar
}  // namespace sorvane

#endif  // SORVANE_PELKAR_BUFFER_H_
