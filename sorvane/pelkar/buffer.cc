/*
 * Owns one Vulkan buffer and its device memory, moves them between objects, and destroys both in
 * one Release. The creation functions fill a BufferCreateInfo through CreateBuffer and pass it to
 * Adopt, which releases any earlier buffer first. CreateFromBufferDescriptor then uploads the
 * descriptor's bytes if there are any, and WriteData uploads later without staging.
 * GetGPUResources publishes the handle under the name "buffer".
 */
#include "sorvane/pelkar/buffer.h"

#include <cstdint>
#include <utility>

#include "absl/status/status.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace pelkar {
namespace {

constexpr char kSizeMismatch[] =
    "absl::Span<T> data size is different from buffer allocated size.";

}  // namespace

// Each exchange leaves the source empty, so its destructor's Release returns at once.
Buffer::Buffer(Buffer&& other) noexcept
    : buffer_(std::exchange(other.buffer_, VK_NULL_HANDLE)),
      size_(std::exchange(other.size_, 0)),
      memory_(std::exchange(other.memory_, VK_NULL_HANDLE)),
      bound_size_(std::exchange(other.bound_size_, 0)),
      bound_offset_(std::exchange(other.bound_offset_, 0)),
      device_(std::exchange(other.device_, VK_NULL_HANDLE)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  // Without this guard, a self-move would destroy the handles it is about to take.
  if (this != &other) {
    Release();
    buffer_ = std::exchange(other.buffer_, VK_NULL_HANDLE);
    size_ = std::exchange(other.size_, 0);
    memory_ = std::exchange(other.memory_, VK_NULL_HANDLE);
    bound_size_ = std::exchange(other.bound_size_, 0);
    bound_offset_ = std::exchange(other.bound_offset_, 0);
    device_ = std::exchange(other.device_, VK_NULL_HANDLE);
  }
  return *this;
}

// Fields are taken from info as given, with no checks.
void Buffer::Adopt(const BufferCreateInfo& info) {
  Release();
  buffer_ = info.buffer;
  size_ = info.size;
  memory_ = info.memory;
  bound_size_ = info.bound_size;
  bound_offset_ = info.bound_offset;
  device_ = info.device;
}

absl::Status Buffer::CreateFromBufferDescriptor(
    const BufferDescriptor& descriptor, Environment* environment,
    StagingBuffer* staging) {
  // Check the data first: nothing is made for a descriptor that cannot be
  // uploaded.
  if (descriptor.size <= 0) {
    return absl::InvalidArgumentError("Buffer descriptor without a size.");
  }
  const uint64_t size = static_cast<uint64_t>(descriptor.size);
  // Empty data is allowed and leaves the buffer unwritten. Non-empty data must match the size
  // exactly.
  if (!descriptor.data.empty() && descriptor.data.size() != size) {
    return absl::InvalidArgumentError(kSizeMismatch);
  }
  // Constant buffers are uniform and transfer destination only. All others are storage buffers
  // that can also be copied in or out.
  const VkBufferUsageFlags usage =
      descriptor.memory_type == MemoryType::CONSTANT
          ? VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT
          : VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  // A uniform block is declared as whole 16-byte vectors
  // (see ToGlslArguments): the buffer covers the last one entirely.
  const uint64_t allocation = descriptor.memory_type == MemoryType::CONSTANT
                                  ? (size + 15) / 16 * 16
                                  : size;
  const VulkanDevice& device = environment->device;
  BufferCreateInfo info;
  // Example: a CONSTANT descriptor of 20 bytes allocates 32 bytes, and only the 20 are copied
  // below.
  RETURN_IF_ERROR(CreateBuffer(device.physical_device, device.device,
                               allocation, usage, &info));
  // Adopt runs only after CreateBuffer succeeds, so any earlier failure leaves the old buffer in
  // place.
  Adopt(info);
  if (descriptor.data.empty()) return absl::OkStatus();
  // Copies the descriptor's size, not the allocation, so rounded-up padding is not written.
  return CopyDataToBuffer(device.physical_device, device_, device.queue,
                          buffer_, size, descriptor.data, staging);
}

absl::Status Buffer::WriteData(VkPhysicalDevice physical_device, Queue* queue,
                               absl::Span<const uint8_t> data) {
  // Accepts only data of exactly size_ bytes, and passes no staging buffer.
  if (data.size() != size_) return absl::InvalidArgumentError(kSizeMismatch);
  return CopyDataToBuffer(physical_device, device_, queue, buffer_, bound_size_,
                          data, nullptr);
}

absl::Status Buffer::GetGPUResources(const GPUObjectDescriptor* descriptor,
                                     GPUResourcesWithValue* resources) const {
  // Checks the descriptor's type with dynamic_cast. Only the buffer handle is published.
  if (dynamic_cast<const BufferDescriptor*>(descriptor) == nullptr) {
    return absl::InvalidArgumentError("Expected BufferDescriptor on input.");
  }
  resources->buffers.emplace_back("buffer", buffer_);
  return absl::OkStatus();
}

void Buffer::Release() {
  // On an empty or moved-from buffer this does nothing, so repeated calls are harmless.
  if (buffer_ == VK_NULL_HANDLE) return;
  vkDestroyBuffer(device_, buffer_, nullptr);
  vkFreeMemory(device_, memory_, nullptr);
  buffer_ = VK_NULL_HANDLE;
  memory_ = VK_NULL_HANDLE;
  size_ = bound_size_ = bound_offset_ = 0;
  device_ = VK_NULL_HANDLE;
}

absl::Status CreateReadWriteBuffer(uint64_t size, Environment* environment,
                                   Buffer* out) {
  const VulkanDevice& device = environment->device;
  BufferCreateInfo info;
  // Adds uniform texel usage to the storage usage. No data is uploaded, and `out` adopts only on
  // success.
  RETURN_IF_ERROR(CreateBuffer(device.physical_device, device.device, size,
                               VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                   VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                   VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT |
                                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                               &info));
  out->Adopt(info);
  return absl::OkStatus();
}

}  // namespace pelkar
}  // namespace sorvane
