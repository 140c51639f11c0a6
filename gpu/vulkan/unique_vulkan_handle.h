#ifndef GPU_VULKAN_UNIQUE_VULKAN_HANDLE_H_
#define GPU_VULKAN_UNIQUE_VULKAN_HANDLE_H_

#include <utility>

#include "absl/functional/any_invocable.h"

namespace orvanta {

// Owns a Vulkan handle and hands it to its deleter when destroyed (a pool's
// recycling, or a destroy call). Movable, not copyable.
template <typename T>
class UniqueVulkanHandle {
 public:
  using Deleter = absl::AnyInvocable<void(T)>;

  UniqueVulkanHandle() = default;
  UniqueVulkanHandle(T handle, Deleter deleter)
      : handle_(handle), deleter_(std::move(deleter)) {}
  UniqueVulkanHandle(UniqueVulkanHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, T())),
        deleter_(std::exchange(other.deleter_, nullptr)) {}
  UniqueVulkanHandle& operator=(UniqueVulkanHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      handle_ = std::exchange(other.handle_, T());
      deleter_ = std::exchange(other.deleter_, nullptr);
    }
    return *this;
  }
  ~UniqueVulkanHandle() { Reset(); }

  T get() const { return handle_; }
  T operator*() const { return handle_; }
  explicit operator bool() const { return static_cast<bool>(handle_); }

 private:
  // The stored handle is null before the deleter runs.
  void Reset() {
    if (!handle_ || !deleter_) return;
    T old = std::exchange(handle_, T());
    deleter_(old);
  }

  T handle_ = T();
  Deleter deleter_;
};

}  // namespace orvanta

#endif  // GPU_VULKAN_UNIQUE_VULKAN_HANDLE_H_
