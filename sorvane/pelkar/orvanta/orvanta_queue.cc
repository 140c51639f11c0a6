#include "sorvane/pelkar/orvanta/orvanta_queue.h"

namespace sorvane {
namespace pelkar {

absl::Status OrvantaQueue::WithQueue(
    absl::FunctionRef<absl::Status(VkQueue)> fn) {
  return context_->WithQueue(queue_family_index_, [&](vk::Queue queue) {
    return fn(static_cast<VkQueue>(queue));
  });
}

}  // namespace pelkar
}  // namespace sorvane
