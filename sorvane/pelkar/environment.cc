/*
 * Moves and teardown for Environment. A move leaves the source's instance at VK_NULL_HANDLE, so
 * the source's own Release cannot destroy that instance a second time.
 */
#include "sorvane/pelkar/environment.h"

#include <utility>

namespace sorvane {
namespace pelkar {

Environment::Environment(Environment&& other) noexcept
    : instance(std::exchange(other.instance, VK_NULL_HANDLE)),
      owned_object(std::move(other.owned_object)),
      device(std::move(other.device)) {}

Environment& Environment::operator=(Environment&& other) noexcept {
  if (this != &other) {
    // Release empties this object first, so the swaps hand the source only emptied members and the
    // old handles are dropped here, not later by the source.
    Release();
    std::swap(instance, other.instance);
    std::swap(owned_object, other.owned_object);
    std::swap(device, other.device);
  }
  return *this;
}

// The destructor goes through the same Release, so teardown runs in one order whether Release was
// called first or not.
Environment::~Environment() { Release(); }

void Environment::Release() {
  device = VulkanDevice();
  owned_object.reset();
  if (instance != VK_NULL_HANDLE) {
    vkDestroyInstance(instance, nullptr);
    instance = VK_NULL_HANDLE;
  }
}

}  // namespace pelkar
}  // namespace sorvane
