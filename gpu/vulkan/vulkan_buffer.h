#ifndef GPU_VULKAN_VULKAN_BUFFER_H_
#define GPU_VULKAN_VULKAN_BUFFER_H_

#include <cstdint>
#include <memory>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "compat/source_location.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_hpp.h"
#include "gpu/vulkan/vulkan_resource_state.h"

namespace orvanta {

// A buffer with its own memory, mapped for its whole life when the memory is
// host-visible. Not thread-safe: one holder at a time; mapped memory may be
// touched once the GPU work on it has completed.
class VulkanBuffer {
 public:
  // A buffer in memory with all of `memory_flags`.
  static absl::StatusOr<std::unique_ptr<VulkanBuffer>> Create(
      const VulkanContext& context, vk::MemoryPropertyFlags memory_flags,
      const vk::BufferCreateInfo& create_info,
      absl::SourceLocation location = absl::SourceLocation::current());

  // Takes ownership of both handles; `mapped` covers `size` bytes or is null.
  VulkanBuffer(const VulkanContext& context, vk::UniqueDeviceMemory memory,
               vk::UniqueBuffer buffer, uint64_t size, void* mapped,
               vk::MemoryPropertyFlags memory_flags,
               absl::SourceLocation location);

  VulkanBuffer(const VulkanBuffer&) = delete;
  VulkanBuffer& operator=(const VulkanBuffer&) = delete;

  // Readies a pooled buffer for its next holder: a fresh resource state and
  // names after `location`. The contents stay.
  void Reuse(absl::SourceLocation location = absl::SourceLocation::current());
  void UpdateDebugName(absl::SourceLocation location);

  // The mapping as size / sizeof(T) elements; FAILED_PRECONDITION when the
  // memory is not host-visible. Use a const T for reading.
  template <typename T>
  absl::StatusOr<absl::Span<T>> GetMappedSpan() const {
    if (mapped_ == nullptr) {
      return absl::FailedPreconditionError("Attempt to access unmapped memory");
    }
    return absl::Span<T>(static_cast<T*>(mapped_), size_ / sizeof(T));
  }

  // Calls `fn` once with the mapping, after making the device's writes
  // visible to the host.
  template <typename T>
  absl::Status WithReadMappedBuffer(
      absl::FunctionRef<void(absl::Span<const T>)> fn) const {
    absl::StatusOr<absl::Span<const T>> span = GetMappedSpan<const T>();
    if (!span.ok()) return span.status();
    if (absl::Status status = SyncIfNotCoherent(/*flush=*/false);
        !status.ok()) {
      return status;
    }
    fn(*span);
    return absl::OkStatus();
  }

  // Calls `fn` once with the mapping, then makes its writes visible to the
  // device.
  template <typename T>
  absl::Status WithWriteMappedBuffer(absl::FunctionRef<void(absl::Span<T>)> fn) {
    absl::StatusOr<absl::Span<T>> span = GetMappedSpan<T>();
    if (!span.ok()) return span.status();
    fn(*span);
    return SyncIfNotCoherent(/*flush=*/true);
  }

  vk::Buffer buffer() const { return *buffer_; }
  // The size asked for at creation, in bytes.
  uint64_t size() const { return size_; }
  vk::MemoryPropertyFlags memory_flags() const { return memory_flags_; }
  VulkanResourceState& resource_state() { return resource_state_; }
  const VulkanResourceState& resource_state() const { return resource_state_; }

 private:
  // Memory that is not host-coherent is flushed after host writes, and
  // invalidated before host reads.
  absl::Status SyncIfNotCoherent(bool flush) const;

  const VulkanContext& context_;
  // Freed (and so unmapped) after the buffer is destroyed.
  vk::UniqueDeviceMemory memory_;
  vk::UniqueBuffer buffer_;
  const uint64_t size_;
  void* const mapped_;
  const vk::MemoryPropertyFlags memory_flags_;
  VulkanResourceState resource_state_;
};

}  // namespace orvanta

#endif  // GPU_VULKAN_VULKAN_BUFFER_H_
