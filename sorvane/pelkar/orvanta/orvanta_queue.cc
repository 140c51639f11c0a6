/*
 * Adapts the framework's Vulkan context to the engine. Queue access is forwarded to the context's
 * queue for one family, under the context's lock. The engine's extension list is built from the
 * instance and device extensions the context enabled, together with the 16-bit features it was
 * granted.
 */
#include "sorvane/pelkar/orvanta/orvanta_queue.h"

#include <string>
#include <utility>
#include <vector>

#include "sorvane/pelkar/gpu_info.h"

namespace sorvane {
namespace pelkar {

absl::Status OrvantaQueue::WithQueue(
    absl::FunctionRef<absl::Status(VkQueue)> fn) {
  // The context hands out a vk::Queue; the cast unwraps it to the raw handle the engine's callback
  // takes, and fn's status is returned unchanged.
  return context_->WithQueue(queue_family_index_, [&](vk::Queue queue) {
    return fn(static_cast<VkQueue>(queue));
  });
}

std::vector<std::string> EngineExtensionNames(
    const orvanta::VulkanContext& context) {
  std::vector<std::string> names;
  for (const std::string& name : context.GetEnabledInstanceExtensions()) {
    names.push_back(name);
  }
  for (const std::string& name : context.GetEnabledDeviceExtensions()) {
    names.push_back(name);
  }
  const orvanta::VulkanContext::Features& features = context.GetFeatures();
  GrantedFp16Features granted;
  granted.shader_float16 = features.shader_float16_int8.shaderFloat16;
  granted.storage_buffer_16bit_access =
      features.storage_16bit.storageBuffer16BitAccess;
  granted.uniform_and_storage_buffer_16bit_access =
      features.storage_16bit.uniformAndStorageBuffer16BitAccess;
  return ExtensionsForGrantedFeatures(std::move(names), granted);
}

}  // namespace pelkar
}  // namespace sorvane
