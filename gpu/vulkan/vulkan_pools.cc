/*
 * Recycles Vulkan buffers and images. VulkanBufferPool and VulkanImagePool wrap a factory that
 * makes objects of one fixed description. The two multi-pools keep a ResourceCache from
 * descriptions to pools and hand out a pooled object once a description has been requested before;
 * otherwise they create an unpooled object directly. The buffer multi-pool can also take a memory
 * usage instead of flags. It looks up and caches the matching memory flags, and on drivers named
 * by HasFlakyBufferAllocation it repeats failed allocations a few times.
 */
#include "gpu/vulkan/vulkan_pools.h"

#include "compat/log/log.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

// Each pool created by the multi-pools holds at most two objects, counting those handed out.
constexpr int kPoolKeepCount = 2;
// These limits are passed to cache_.Evict after every lookup. The tests show ten descriptions
// being kept while an eleventh never gets a pool.
constexpr int kMaxPooledSpecs = 10;
constexpr int kRequestCountWindow = 50;
// Extra attempts after the first failure, so a buffer gets at most five tries.
constexpr int kFlakyAllocationRetries = 4;

vk::BufferCreateInfo BufferInfo(vk::BufferCreateFlags create_flags,
                                vk::BufferUsageFlags usage_flags,
                                uint64_t size) {
  return vk::BufferCreateInfo(create_flags, size, usage_flags,
                              vk::SharingMode::eExclusive);
}

// Calls `fn` with the 2-D image create info every pooled image of the
// description uses; the external-memory info lives for the call.
template <typename Fn>
auto WithImageInfo(vk::ImageUsageFlags usage_flags, int width, int height,
                   vk::Format format, bool exportable, Fn&& fn) {
  // `external` lives on this stack frame and `info` points at it through pNext, so `info` must not
  // be used after `fn` returns.
  const vk::ExternalMemoryImageCreateInfo external(
      exportable ? vk::ExternalMemoryHandleTypeFlags(
                       vk::ExternalMemoryHandleTypeFlagBits::eOpaqueFd)
                 : vk::ExternalMemoryHandleTypeFlags());
  vk::ImageCreateInfo info(
      {}, vk::ImageType::e2D, format,
      vk::Extent3D(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                   1),
      1, 1, vk::SampleCountFlagBits::e1, vk::ImageTiling::eOptimal,
      usage_flags, vk::SharingMode::eExclusive, {},
      vk::ImageLayout::eUndefined);
  // External memory is chained only for exportable pools, with the opaque fd handle type.
  if (exportable) info.setPNext(&external);
  return fn(info);
}

absl::StatusOr<std::unique_ptr<VulkanImage>> CreateImage(
    const VulkanContext& context, vk::MemoryPropertyFlags memory_flags,
    vk::ImageUsageFlags usage_flags, int width, int height, vk::Format format,
    bool exportable, absl::SourceLocation location) {
  // Sizes are checked before the casts to uint32_t, where a width of -1 would become 4294967295.
  if (width <= 0 || height <= 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("Invalid image size ", width, "x", height));
  }
  return WithImageInfo(usage_flags, width, height, format, exportable,
                       [&](const vk::ImageCreateInfo& info) {
                         return VulkanImage::Create(context, memory_flags, info,
                                                    exportable, location);
                       });
}

// Taking the vector by value and clearing it destroys the evicted pools here, after the caller has
// released mutex_.
template <typename Value>
void ReleaseOutsideLock(std::vector<Value> evicted) {
  evicted.clear();
}

}  // namespace

std::shared_ptr<VulkanBufferPool> VulkanBufferPool::Create(
    const VulkanContext& context, vk::MemoryPropertyFlags memory_flags,
    const vk::BufferCreateInfo& create_info, int keep_count) {
  // The factory holds `context` by reference and copies `create_info`, so the context must outlive
  // the pool.
  return std::make_shared<VulkanBufferPool>(
      [&context, memory_flags, create_info](absl::SourceLocation location) {
        return VulkanBuffer::Create(context, memory_flags, create_info,
                                    location);
      },
      keep_count);
}

std::shared_ptr<VulkanImagePool> VulkanImagePool::Create(
    const VulkanContext& context, vk::MemoryPropertyFlags memory_flags,
    vk::ImageUsageFlags usage_flags, int width, int height, vk::Format format,
    bool exportable, int keep_count) {
  return std::make_shared<VulkanImagePool>(
      [&context, memory_flags, usage_flags, width, height, format,
       exportable](absl::SourceLocation location) {
        return CreateImage(context, memory_flags, usage_flags, width, height,
                           format, exportable, location);
      },
      keep_count);
}

// The range is half-open: the lower driver version counts and the upper one does not, and only the
// one vendor ID matches.
bool HasFlakyBufferAllocation(uint32_t vendor_id, uint32_t driver_version) {
  return vendor_id == 0x10de && driver_version >= 0x7599c040u &&
         driver_version < 0x7f9b00c0u;
}

namespace {

bool DetectFlakyBufferAllocation(const VulkanContext& context) {
  const vk::PhysicalDeviceProperties properties =
      context.GetPhysicalDevice().getProperties(context.GetDispatch());
  if (!HasFlakyBufferAllocation(properties.vendorID,
                                properties.driverVersion)) {
    return false;
  }
  // Logged once for each multi-pool built on an affected driver, since the result is computed only
  // in the constructor.
  LOG(WARNING) << "Identified broken driver, will retry buffer allocations "
                  "that fail.";
  return true;
}

}  // namespace

VulkanBufferMultiPool::VulkanBufferMultiPool(const VulkanContext& context)
    : context_(context),
      retry_failed_allocations_(DetectFlakyBufferAllocation(context)) {}

std::shared_ptr<VulkanBufferPool> VulkanBufferMultiPool::RequestPool(
    const BufferSpec& spec) {
  std::vector<std::shared_ptr<VulkanBufferPool>> evicted;
  std::shared_ptr<VulkanBufferPool> pool;
  {
    absl::MutexLock lock(&mutex_);
    // The factory returns null while a description has fewer than two requests, so the first
    // request gets no pool and the caller falls back to an unpooled object.
    pool = cache_.Lookup(spec, [this](const BufferSpec& s, int count) {
      return count < 2 ? nullptr
                       : VulkanBufferPool::Create(
                             context_, s.memory_flags,
                             BufferInfo(s.create_flags, s.usage_flags, s.size),
                             kPoolKeepCount);
    });
    evicted = cache_.Evict(kMaxPooledSpecs, kRequestCountWindow);
  }
  // Dropping evicted pools may destroy them and the objects they hold, which happens here outside
  // the lock.
  ReleaseOutsideLock(std::move(evicted));
  return pool;
}

absl::StatusOr<std::shared_ptr<VulkanBuffer>> VulkanBufferMultiPool::GetBuffer(
    vk::MemoryPropertyFlags memory_flags, vk::BufferCreateFlags create_flags,
    vk::BufferUsageFlags usage_flags, uint64_t size,
    absl::SourceLocation location) {
  // With a pool the buffer goes back to it on release. Without one, the buffer below is owned only
  // by its shared_ptr and is destroyed on release.
  if (std::shared_ptr<VulkanBufferPool> pool =
          RequestPool({memory_flags, create_flags, usage_flags, size})) {
    return pool->GetBuffer(location);
  }
  ASSIGN_OR_RETURN(std::unique_ptr<VulkanBuffer> buffer,
                   VulkanBuffer::Create(context_, memory_flags,
                                        BufferInfo(create_flags, usage_flags,
                                                   size),
                                        location));
  return std::shared_ptr<VulkanBuffer>(std::move(buffer));
}

absl::StatusOr<std::shared_ptr<VulkanBuffer>> VulkanBufferMultiPool::GetBuffer(
    VulkanMemoryUsage usage, vk::BufferCreateFlags create_flags,
    vk::BufferUsageFlags usage_flags, uint64_t size,
    absl::SourceLocation location) {
  vk::MemoryPropertyFlags memory_flags;
  {
    absl::MutexLock lock(&mutex_);
    // The key leaves out `size`, so the flags found for the first size are reused for every size
    // with the same usage and flags.
    const UsageKey key(usage, static_cast<uint32_t>(create_flags),
                       static_cast<uint32_t>(usage_flags));
    auto it = usage_flags_.find(key);
    if (it == usage_flags_.end()) {
      // This builds and destroys a temporary buffer while holding mutex_. On failure the error is
      // returned and nothing is cached, so the next call searches again.
      ASSIGN_OR_RETURN(
          const VulkanMemoryRequirements requirements,
          FindVulkanMemoryRequirementsForBuffer(
              context_, BufferInfo(create_flags, usage_flags, size),
              GetVulkanMemoryPropertyFlagsForUsage(usage)));
      it = usage_flags_.emplace(key, requirements.memory_property_flags).first;
    }
    memory_flags = it->second;
  }
  absl::StatusOr<std::shared_ptr<VulkanBuffer>> buffer =
      GetBuffer(memory_flags, create_flags, usage_flags, size, location);
  // The retries happen only when the driver was flagged at construction. For example, after a
  // failure followed by four more, the fifth result, failed or not, is returned.
  for (int retry = 0; !buffer.ok() && retry_failed_allocations_ &&
                      retry < kFlakyAllocationRetries;
       ++retry) {
    buffer = GetBuffer(memory_flags, create_flags, usage_flags, size, location);
  }
  return buffer;
}

VulkanImageMultiPool::VulkanImageMultiPool(const VulkanContext& context,
                                           bool exportable)
    : context_(context), exportable_(exportable) {}

std::shared_ptr<VulkanImagePool> VulkanImageMultiPool::RequestPool(
    const ImageSpec& spec) {
  std::vector<std::shared_ptr<VulkanImagePool>> evicted;
  std::shared_ptr<VulkanImagePool> pool;
  {
    absl::MutexLock lock(&mutex_);
    pool = cache_.Lookup(spec, [this](const ImageSpec& s, int count) {
      return count < 2 ? nullptr
                       : VulkanImagePool::Create(context_, s.memory_flags,
                                                 s.usage_flags, s.width,
                                                 s.height, s.format,
                                                 exportable_, kPoolKeepCount);
    });
    evicted = cache_.Evict(kMaxPooledSpecs, kRequestCountWindow);
  }
  ReleaseOutsideLock(std::move(evicted));
  return pool;
}

absl::StatusOr<std::shared_ptr<VulkanImage>> VulkanImageMultiPool::GetImage(
    vk::MemoryPropertyFlags memory_flags, vk::ImageUsageFlags usage_flags,
    int width, int height, vk::Format format, absl::SourceLocation location) {
  const ImageSpec spec{memory_flags, usage_flags, width, height, format};
  // Exportability is fixed per multi-pool and is not part of ImageSpec, so every pool here shares
  // `exportable_`.
  if (std::shared_ptr<VulkanImagePool> pool = RequestPool(spec)) {
    return pool->GetImage(location);
  }
  return GetImageWithoutPool(spec, location);
}

absl::StatusOr<std::shared_ptr<VulkanImage>>
VulkanImageMultiPool::GetImageWithoutPool(const ImageSpec& spec,
                                          absl::SourceLocation location) {
  // This always makes a new image that no pool takes back; it is destroyed when its last
  // shared_ptr goes.
  ASSIGN_OR_RETURN(std::unique_ptr<VulkanImage> image,
                   CreateImage(context_, spec.memory_flags, spec.usage_flags,
                               spec.width, spec.height, spec.format,
                               exportable_, location));
  return std::shared_ptr<VulkanImage>(std::move(image));
}

}  // namespace orvanta
