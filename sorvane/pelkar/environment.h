#ifndef SORVANE_PELKAR_ENVIRONMENT_H_
#define SORVANE_PELKAR_ENVIRONMENT_H_

#include <memory>

#include "sorvane/pelkar/vulkan_device.h"
#include "sorvane/pelkar/vulkan_wrapper.h"

namespace sorvane {
namespace pelkar {

// What every resource-making routine of the back end receives: the device
// (read directly by its users) and, for an environment that made its own,
// the instance. Movable, not copyable; used on its owner's thread.
class Environment {
 public:
  // Any object the environment keeps alive until Release.
  class OwnedObject {
   public:
    virtual ~OwnedObject() = default;
  };

  Environment() = default;
  explicit Environment(VulkanDevice device) : device(std::move(device)) {}
  Environment(Environment&& other) noexcept;
  Environment& operator=(Environment&& other) noexcept;
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  ~Environment();

  // Drops the device, then the owned object, then the owned instance. A
  // second call does nothing.
  void Release();

  VkInstance instance = VK_NULL_HANDLE;
  std::unique_ptr<OwnedObject> owned_object;
  VulkanDevice device;
};

}  // namespace pelkar
}  // namespace sorvane

#endif  // SORVANE_PELKAR_ENVIRONMENT_H_
