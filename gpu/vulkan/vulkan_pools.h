/*
 * Declares object pools for Vulkan buffers and images. VulkanObjectPool keeps released objects of
 * one description for reuse and trims them to a count that includes those in use. The two
 * subclasses add a static factory and a typed getter. The multi-pool classes map a hashable
 * description of flags, size or extent to such a pool through a ResourceCache under a mutex. The
 * buffer variant also caches the memory flags chosen for each usage and may repeat failed
 * allocations.
 */
#ifndef GPU_VULKAN_VULKAN_POOLS_H_
#define GPU_VULKAN_VULKAN_POOLS_H_

#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/functional/any_invocable.h"
#include "absl/hash/hash.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "compat/source_location.h"
#include "gpu/resource_cache.h"
#include "gpu/vulkan/vulkan_buffer.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_hpp.h"
#include "gpu/vulkan/vulkan_image.h"
#include "gpu/vulkan/vulkan_memory.h"

namespace orvanta {

// Recycles objects of one description. Objects leave as shared pointers
// whose release handler holds only a weak reference to the pool: returned
// while the pool lives, destroyed directly after. Holds at most `keep_count`
// objects, counting those in use. Thread-safe.
template <typename T>
class VulkanObjectPool
    : public std::enable_shared_from_this<VulkanObjectPool<T>> {
 public:
  using Factory = absl::AnyInvocable<absl::StatusOr<std::unique_ptr<T>>(
      absl::SourceLocation) const>;

  VulkanObjectPool(Factory factory, int keep_count)
      : factory_(std::move(factory)), keep_count_(keep_count) {}

  // Reused objects come from the back of `available_`, last released first, and get
  // Reuse(location). When nothing is available the factory is called while mutex_ is held. A
  // factory error is returned without counting the object as in use.
  absl::StatusOr<std::shared_ptr<T>> Get(absl::SourceLocation location) {
    std::unique_ptr<T> object;
    {
      absl::MutexLock lock(&mutex_);
      if (available_.empty()) {
        absl::StatusOr<std::unique_ptr<T>> created = factory_(location);
        if (!created.ok()) return created.status();
        object = *std::move(created);
      } else {
        object = std::move(available_.back());
        available_.pop_back();
        object->Reuse(location);
      }
      ++in_use_count_;
    }
    // weak_from_this is empty unless the pool is owned by a shared_ptr, as the Create functions
    // arrange. In that case released objects are simply destroyed.
    std::weak_ptr<VulkanObjectPool> weak = this->weak_from_this();
    // The deleter takes back ownership first, so if the pool is gone `owned` destroys the object
    // when it leaves scope.
    return std::shared_ptr<T>(object.release(), [weak](T* released) {
      std::unique_ptr<T> owned(released);
      if (std::shared_ptr<VulkanObjectPool> pool = weak.lock()) {
        pool->Return(std::move(owned));
      }
    });
  }

  // Each object from Get must come back here exactly once, because in_use_count_ is decremented
  // unconditionally.
  void Return(std::unique_ptr<T> object) {
    std::vector<std::unique_ptr<T>> trimmed;
    {
      absl::MutexLock lock(&mutex_);
      --in_use_count_;
      available_.push_back(std::move(object));
      // `trimmed` is declared outside the locked block, so the surplus objects are destroyed after
      // mutex_ is released.
      trimmed = TrimAvailable();
    }
  }

  int available_count() const {
    absl::MutexLock lock(&mutex_);
    return static_cast<int>(available_.size());
  }

 private:
  // Free objects may fill only the room that objects in use leave: with keep_count_ 2 and two in
  // use, `keep` is 0 and every free object is trimmed. The count is clamped at zero when more than
  // keep_count_ are out.
  std::vector<std::unique_ptr<T>> TrimAvailable()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    const size_t keep =
        static_cast<size_t>(std::max(0, keep_count_ - in_use_count_));
    std::vector<std::unique_ptr<T>> trimmed;
    while (available_.size() > keep) {
      trimmed.push_back(std::move(available_.back()));
      available_.pop_back();
    }
    return trimmed;
  }

  const Factory factory_;
  const int keep_count_;
  mutable absl::Mutex mutex_;
  // Objects handed out and not yet returned.
  int in_use_count_ ABSL_GUARDED_BY(mutex_) = 0;
  // Objects ready for reuse; their number never exceeds keep_count_ minus in_use_count_ after a
  // Return.
  std::vector<std::unique_ptr<T>> available_ ABSL_GUARDED_BY(mutex_);
};

class VulkanBufferPool : public VulkanObjectPool<VulkanBuffer> {
 public:
  using VulkanObjectPool::VulkanObjectPool;
  static std::shared_ptr<VulkanBufferPool> Create(
      const VulkanContext& context, vk::MemoryPropertyFlags memory_flags,
      const vk::BufferCreateInfo& create_info, int keep_count);
  absl::StatusOr<std::shared_ptr<VulkanBuffer>> GetBuffer(
      absl::SourceLocation location = absl::SourceLocation::current()) {
    return Get(location);
  }
};

class VulkanImagePool : public VulkanObjectPool<VulkanImage> {
 public:
  using VulkanObjectPool::VulkanObjectPool;
  static std::shared_ptr<VulkanImagePool> Create(
      const VulkanContext& context, vk::MemoryPropertyFlags memory_flags,
      vk::ImageUsageFlags usage_flags, int width, int height,
      vk::Format format, bool exportable, int keep_count);
  absl::StatusOr<std::shared_ptr<VulkanImage>> GetImage(
      absl::SourceLocation location = absl::SourceLocation::current()) {
    return Get(location);
  }
};

// True for the driver releases whose buffer allocations fail now and then
// and succeed when repeated.
bool HasFlakyBufferAllocation(uint32_t vendor_id, uint32_t driver_version);

// Maps buffer descriptions to pools; a description gets a pool on its
// second request. Thread-safe.
class VulkanBufferMultiPool {
 public:
  // A complete description of a pooled buffer; equal specs share one pool.
  struct BufferSpec {
    vk::MemoryPropertyFlags memory_flags;
    vk::BufferCreateFlags create_flags;
    vk::BufferUsageFlags usage_flags;
    uint64_t size = 0;

    bool operator==(const BufferSpec& o) const {
      return memory_flags == o.memory_flags && create_flags == o.create_flags &&
             usage_flags == o.usage_flags && size == o.size;
    }
    // Hashes exactly the fields compared by operator==, with the flags taken as their raw 32-bit
    // masks, so equal specs hash equally.
    template <typename H>
    friend H AbslHashValue(H h, const BufferSpec& s) {
      return H::combine(std::move(h), s.size,
                        static_cast<uint32_t>(s.memory_flags),
                        static_cast<uint32_t>(s.create_flags),
                        static_cast<uint32_t>(s.usage_flags));
    }
  };

  explicit VulkanBufferMultiPool(const VulkanContext& context);

  absl::StatusOr<std::shared_ptr<VulkanBuffer>> GetBuffer(
      vk::MemoryPropertyFlags memory_flags, vk::BufferCreateFlags create_flags,
      vk::BufferUsageFlags usage_flags, uint64_t size,
      absl::SourceLocation location = absl::SourceLocation::current());
  absl::StatusOr<std::shared_ptr<VulkanBuffer>> GetBuffer(
      VulkanMemoryUsage usage, vk::BufferCreateFlags create_flags,
      vk::BufferUsageFlags usage_flags, uint64_t size,
      absl::SourceLocation location = absl::SourceLocation::current());
  std::shared_ptr<VulkanBufferPool> RequestPool(const BufferSpec& spec);

  // Fixed when the multi-pool is built from the physical device's vendor and driver version.
  bool retry_failed_allocations() const { return retry_failed_allocations_; }

 private:
  using UsageKey = std::tuple<VulkanMemoryUsage, uint32_t, uint32_t>;

  // Held by reference here and in every pool's factory, so the context must outlive the multi-pool
  // and any pool it handed out.
  const VulkanContext& context_;
  const bool retry_failed_allocations_;
  absl::Mutex mutex_;
  ResourceCache<BufferSpec, std::shared_ptr<VulkanBufferPool>> cache_
      ABSL_GUARDED_BY(mutex_);
  // The memory flags chosen for each usage, create-flags and usage-flags triple, filled on first
  // use.
  absl::flat_hash_map<UsageKey, vk::MemoryPropertyFlags> usage_flags_
      ABSL_GUARDED_BY(mutex_);
};

// Maps 2-D image descriptions to pools; a description gets a pool on its
// second request. Thread-safe.
class VulkanImageMultiPool {
 public:
  // A complete description of a pooled 2-D image.
  struct ImageSpec {
    vk::MemoryPropertyFlags memory_flags;
    vk::ImageUsageFlags usage_flags;
    int32_t width = 0;
    int32_t height = 0;
    vk::Format format = vk::Format::eUndefined;

    bool operator==(const ImageSpec& o) const {
      return memory_flags == o.memory_flags && usage_flags == o.usage_flags &&
             width == o.width && height == o.height && format == o.format;
    }
    // Like BufferSpec, this hashes the same fields operator== compares.
    template <typename H>
    friend H AbslHashValue(H h, const ImageSpec& s) {
      return H::combine(std::move(h), s.width, s.height,
                        static_cast<int32_t>(s.format),
                        static_cast<uint32_t>(s.memory_flags),
                        static_cast<uint32_t>(s.usage_flags));
    }
  };

  VulkanImageMultiPool(const VulkanContext& context, bool exportable);

  absl::StatusOr<std::shared_ptr<VulkanImage>> GetImage(
      vk::MemoryPropertyFlags memory_flags, vk::ImageUsageFlags usage_flags,
      int width, int height, vk::Format format,
      absl::SourceLocation location = absl::SourceLocation::current());
  // Skips the cache and always creates a fresh, unpooled image.
  absl::StatusOr<std::shared_ptr<VulkanImage>> GetImageWithoutPool(
      const ImageSpec& spec,
      absl::SourceLocation location = absl::SourceLocation::current());
  std::shared_ptr<VulkanImagePool> RequestPool(const ImageSpec& spec);

 private:
  const VulkanContext& context_;
  const bool exportable_;
  absl::Mutex mutex_;
  ResourceCache<ImageSpec, std::shared_ptr<VulkanImagePool>> cache_
      ABSL_GUARDED_BY(mutex_);
};

}  // namespace orvanta

#endif  // GPU_VULKAN_VULKAN_POOLS_H_
