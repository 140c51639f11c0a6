#ifndef SORVANE_PELKAR_ORVANTA_PELKAR_MODEL_H_
#define SORVANE_PELKAR_ORVANTA_PELKAR_MODEL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "compat/tflite/model.h"
#include "compat/tflite/op_resolver.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_service.h"
#include "sorvane/common/model.h"
#include "sorvane/common/precision.h"
#include "sorvane/pelkar/environment.h"
#include "sorvane/pelkar/orvanta/orvanta_queue.h"
#include "sorvane/pelkar/unique_handle.h"
#include "sorvane/pelkar/vulkan_inference_context.h"

namespace sorvane {
namespace pelkar {

// A compiled engine model on the graph's Vulkan device, recorded once into
// one command buffer that every frame resubmits. It borrows the service's
// device, queue and pipeline cache and never destroys them. Move-only; made,
// recorded and used on one thread. The owner must not destroy it while a
// submission of the recorded buffer is pending.
class PelkarModel {
 public:
  // Loads the back end's entry points (once per process) and asks the
  // builder for the back end's instance and device extensions, each
  // optional, and for the 16-bit features its kernels use. Builds two probe
  // contexts from the builder on the way.
  static absl::Status EnablePelkarSupportInBuilder(
      orvanta::VulkanContextBuilder* builder);

  // Imports, builds, compiles and tunes the model, then records it.
  static absl::StatusOr<PelkarModel> Create(
      orvanta::VulkanService& service, const tflite::FlatBufferModel& model,
      const tflite::OpResolver& op_resolver, CalculationsPrecision precision);
  // Restores a stored inference context and records it. The bytes are not
  // kept. Bytes that are no stored context give InvalidArgument "Invalid
  // model flatbuffer." and bytes this device cannot run give the check's
  // error, both before any device object is made.
  static absl::StatusOr<PelkarModel> Create(orvanta::VulkanService& service,
                                            absl::Span<const uint8_t> bytes);

  // Whether Create could restore `bytes` on the service's device, without
  // making any device object.
  static absl::Status CheckSerializedModel(orvanta::VulkanService& service,
                                           absl::Span<const uint8_t> bytes);

  PelkarModel(PelkarModel&& other) noexcept;
  PelkarModel& operator=(PelkarModel&& other) noexcept;
  PelkarModel(const PelkarModel&) = delete;
  PelkarModel& operator=(const PelkarModel&) = delete;
  ~PelkarModel();

  VulkanInferenceContext& inference_context() { return *inference_context_; }
  const VulkanInferenceContext& inference_context() const {
    return *inference_context_;
  }
  // Recorded with simultaneous use; never re-recorded.
  VkCommandBuffer command_buffer() const { return command_buffer_; }
  // The imported graph; empty for a restored model.
  const GraphFloat32& graph() const { return *graph_; }
  const Environment& environment() const { return *environment_; }

  // The build of Create with the stored form written to `serialized` (fast
  // tuning only, so that the stored context fits any device of the kind and
  // its bytes do not depend on timing).
  absl::Status InitializeInferenceContext(
      const tflite::FlatBufferModel& model,
      const tflite::OpResolver& op_resolver, CalculationsPrecision precision,
      std::vector<uint8_t>* serialized);
  absl::Status InitializeCommandBuffer();

  // An empty model on `service`, for InitializeInferenceContext.
  explicit PelkarModel(orvanta::VulkanService& service);

 private:
  // Queue adapter, device description and environment.
  absl::Status InitializeEnvironment();
  // Destroys the members in reverse order.
  void Release();

  orvanta::VulkanService* service_;
  std::unique_ptr<OrvantaQueue> queue_;
  // Held behind pointers so that a move keeps the addresses the inference
  // context and its tensors refer to.
  std::unique_ptr<Environment> environment_;
  std::unique_ptr<VulkanInferenceContext> inference_context_;
  std::unique_ptr<GraphFloat32> graph_;
  UniqueCommandPool command_pool_;
  // Freed with the pool.
  VkCommandBuffer command_buffer_ = VK_NULL_HANDLE;
};

// Test seams, read at the first load of the process and on each enable:
// the loader the model runs once (LoadVulkanOnce by default), and the
// recommended device extensions of a physical device.
void SetPelkarVulkanLoaderForTesting(std::function<absl::Status()> loader);
void SetPelkarDeviceExtensionsForTesting(
    std::function<std::vector<std::string>(VkPhysicalDevice)> extensions);

}  // namespace pelkar
}  // namespace sorvane

#endif  // SORVANE_PELKAR_ORVANTA_PELKAR_MODEL_H_
