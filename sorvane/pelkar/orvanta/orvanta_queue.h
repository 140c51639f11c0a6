#ifndef SORVANE_PELKAR_ORVANTA_ORVANTA_QUEUE_H_
#define SORVANE_PELKAR_ORVANTA_ORVANTA_QUEUE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "gpu/vulkan/vulkan_context.h"
#include "sorvane/pelkar/queue.h"

namespace sorvane {
namespace pelkar {

// The back end's queue over one family of the framework's Vulkan context:
// submissions hold the context's per-queue lock, shared with the framework's
// other users of that queue. Thread-safe as the context is.
class OrvantaQueue : public Queue {
 public:
  // `context` is borrowed and must outlive the queue.
  OrvantaQueue(const orvanta::VulkanContext* context,
               uint32_t queue_family_index)
      : context_(context), queue_family_index_(queue_family_index) {}

  uint32_t QueueFamilyIndex() const override { return queue_family_index_; }
  absl::Status WithQueue(absl::FunctionRef<absl::Status(VkQueue)> fn) override;

 private:
  const orvanta::VulkanContext* context_;
  uint32_t queue_family_index_;
};

// The extensions `context` enabled, instance ones first, as the engine's
// device description takes them: "VK_KHR_shader_float16_int8" only when
// the context was granted all three 16-bit features (Build may drop any).
std::vector<std::string> EngineExtensionNames(
    const orvanta::VulkanContext& context);

}  // namespace pelkar
}  // namespace sorvane

#endif  // SORVANE_PELKAR_ORVANTA_ORVANTA_QUEUE_H_
