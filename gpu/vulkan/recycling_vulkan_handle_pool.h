#ifndef GPU_VULKAN_RECYCLING_VULKAN_HANDLE_POOL_H_
#define GPU_VULKAN_RECYCLING_VULKAN_HANDLE_POOL_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "compat/log/log.h"
#include "compat/source_location.h"
#include "gpu/vulkan/unique_vulkan_handle.h"
#include "util/task/status_builder.h"

namespace orvanta {

// Hands out handles from batches that `allocate` makes, and takes them back
// when their UniqueVulkanHandle goes: the most recently returned handle is
// handed out first. Thread-safe; a handle may come back on any thread. The
// pool outlives its handles: its destructor waits for all of them, then hands
// every handle to `free`.
template <typename T>
class RecyclingVulkanHandlePool {
 public:
  using Allocate = absl::AnyInvocable<absl::StatusOr<std::vector<T>>()>;
  using Free = absl::AnyInvocable<void(std::vector<T>)>;

  RecyclingVulkanHandlePool(Allocate allocate, Free free)
      : allocate_(std::move(allocate)), free_(std::move(free)) {}

  RecyclingVulkanHandlePool(const RecyclingVulkanHandlePool&) = delete;
  RecyclingVulkanHandlePool& operator=(const RecyclingVulkanHandlePool&) =
      delete;

  ~RecyclingVulkanHandlePool() {
    std::vector<T> available;
    {
      absl::MutexLock lock(&mu_);
      const auto all_returned = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return outstanding_ == 0;
      };
      while (!mu_.AwaitWithTimeout(absl::Condition(&all_returned),
                                   absl::Seconds(10))) {
        LOG(WARNING) << absl::StrFormat(
            "Blocked waiting for handles to be recycled in destructor: %d "
            "handles still outstanding",
            outstanding_);
      }
      available = std::move(available_);
    }
    // Destroyed outside the mutex.
    if (free_) free_(std::move(available));
  }

  absl::StatusOr<UniqueVulkanHandle<T>> GetHandle(
      absl::SourceLocation location = absl::SourceLocation::current()) {
    absl::MutexLock lock(&mu_);
    if (available_.empty()) {
      absl::StatusOr<std::vector<T>> batch = allocate_();
      if (!batch.ok()) return util::StatusBuilder(batch.status(), location);
      if (batch->empty()) {
        return absl::ResourceExhaustedError("No handles available");
      }
      available_.insert(available_.end(), batch->begin(), batch->end());
    }
    T handle = available_.back();
    available_.pop_back();
    ++outstanding_;
    return UniqueVulkanHandle<T>(handle,
                                 [this](T handle) { RecycleHandle(handle); });
  }

  void RecycleHandle(T handle) {
    absl::MutexLock lock(&mu_);
    available_.push_back(handle);
    --outstanding_;
  }

 private:
  Allocate allocate_;
  Free free_;
  absl::Mutex mu_;
  // A stack: the back is handed out next.
  std::vector<T> available_ ABSL_GUARDED_BY(mu_);
  // Handed out and not yet returned.
  int32_t outstanding_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace orvanta

#endif  // GPU_VULKAN_RECYCLING_VULKAN_HANDLE_POOL_H_
