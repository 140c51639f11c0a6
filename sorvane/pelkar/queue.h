#ifndef SORVANE_PELKAR_QUEUE_H_
#define SORVANE_PELKAR_QUEUE_H_

#include <cstdint>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "sorvane/pelkar/vulkan_wrapper.h"

namespace sorvane {
namespace pelkar {

// The queue the back end submits to, borrowed from whoever owns the device.
// Every submission of the back end goes through WithQueue, so that other
// users of the same queue are kept out while it runs.
class Queue {
 public:
  virtual ~Queue() = default;

  // The family of the queue WithQueue hands out; every command pool of the
  // back end is made on it.
  virtual uint32_t QueueFamilyIndex() const = 0;

  // Calls `fn` with the queue while no other user can submit to it and
  // returns its status.
  virtual absl::Status WithQueue(
      absl::FunctionRef<absl::Status(VkQueue)> fn) = 0;
};

}  // namespace pelkar
}  // namespace sorvane

#endif  // SORVANE_PELKAR_QUEUE_H_
