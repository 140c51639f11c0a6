#ifndef SORVANE_PELKAR_SINGLE_OP_RUNNER_H_
#define SORVANE_PELKAR_SINGLE_OP_RUNNER_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "gpu/vulkan/vulkan_context.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/task/work_group_picking.h"
#include "sorvane/pelkar/environment.h"
#include "sorvane/pelkar/orvanta/orvanta_queue.h"
#include "sorvane/pelkar/vulkan_operation.h"

namespace sorvane {
namespace pelkar {

// Collects the validation layer's error messages, each "message id:
// message"; the layer may report from any thread.
class ValidationMessages : public orvanta::VulkanDebugMessageHandler {
 public:
  vk::DebugUtilsMessageSeverityFlagsEXT GetMessageSeverity() override;
  vk::DebugUtilsMessageTypeFlagsEXT GetMessageType() override;
  void OnMessage(vk::DebugUtilsMessageSeverityFlagBitsEXT severity,
                 vk::DebugUtilsMessageTypeFlagsEXT types,
                 const vk::DebugUtilsMessengerCallbackDataEXT& data) override;
  void OnMessengerCreationFailed(absl::string_view result) override;
  // The messages since the last call.
  std::vector<std::string> Take();
  // Take(), less the layer's own tracking thread giving up on a slow device
  // (lavapipe under the sanitizers, "UNASSIGNED-VkSemaphore-state-timeout"):
  // those name no hazard of ours and are printed instead.
  std::vector<std::string> TakeHazards();

 private:
  absl::Mutex mutex_;
  std::vector<std::string> messages_ ABSL_GUARDED_BY(mutex_);
};

// Asks `builder` for the validation layer with its synchronisation checks,
// each optional: where the layer is not installed the context builds
// without. Its messages go to `messages`, which must outlive the context.
void RequestSynchronizationValidation(orvanta::VulkanContextBuilder* builder,
                                      ValidationMessages* messages);

// Whether `context` loaded the validation layer.
bool ValidationLayerActive(const orvanta::VulkanContext& context);

// Runs one GPU operation on the machine's Vulkan device, as the engine model
// would: a framework context with the back end's extensions, a borrowed
// device and queue. For tests and for checking kernels against a CPU
// computation. Used by one thread at a time. Runners without the validation
// layer share the process's device (one per 16-bit feature request), each
// with its own environment.
class SingleOpRunner {
 public:
  struct Options {
    // Leave explicit float16 arithmetic off even where the device has it:
    // half tensors then run as packed halves.
    bool disable_explicit_fp16 = false;
    // When set, the GPU is classified by this name instead of the device's,
    // so that vendor branches of kernels run here.
    std::string device_name_override;
    // Load the validation layer, where it is installed, with its
    // synchronisation checks; its errors are collected (see
    // TakeValidationMessages).
    bool enable_synchronization_validation = false;
    // Tests of the packed road withhold this 16-bit feature: the device
    // then grants two of the three explicit halves need.
    bool request_uniform_and_storage_16bit_access = true;
    TuningType tuning_type = TuningType::kFast;
    // After the dispatch whose results Run returns: this many more, untimed,
    // then `timed_dispatches` more, each submitted and waited for alone.
    int warm_up_dispatches = 0;
    int timed_dispatches = 0;
  };

  // One input: its descriptor (data type, storage, layout, shape) and its
  // values, dense in BHWDC order (an int32 tensor's as floats, exact below
  // 2^24; so are its outputs). A BUFFER tensor may feed a source the
  // operation registered with AddSrcBuffer: the kernel then reads its
  // storage as that buffer. Without values, the descriptor's own contents
  // are uploaded as they are (padding lanes included).
  struct Input {
    TensorDescriptor descriptor;
    std::vector<float> values;
  };

  // What the last Run spent compiling GLSL to SPIR-V and tuning, and the
  // median and fastest of its timed dispatches (0 without any). The
  // process's CPU time per timed dispatch (the driver's threads included,
  // a software device's work with them) depends little on what else the
  // machine runs.
  struct Timings {
    double compile_ms = 0.0;
    double tuning_ms = 0.0;
    double dispatch_median_ms = 0.0;
    double dispatch_min_ms = 0.0;
    double dispatch_cpu_ms = 0.0;
  };

  static absl::StatusOr<std::unique_ptr<SingleOpRunner>> Create(
      const Options& options);
  static absl::StatusOr<std::unique_ptr<SingleOpRunner>> Create() {
    return Create(Options());
  }

  ~SingleOpRunner();

  // Assembles `operation` for this GPU, uploads the inputs, prepares, tunes
  // and dispatches it once, and returns each output's values, dense in
  // BHWDC order.
  // A kernel class with its own hooks runs as itself.
  absl::StatusOr<std::vector<std::vector<float>>> Run(
      std::unique_ptr<GPUOperation> operation, const std::vector<Input>& inputs,
      const std::vector<TensorDescriptor>& outputs);
  absl::StatusOr<std::vector<std::vector<float>>> Run(
      GPUOperation operation, const std::vector<Input>& inputs,
      const std::vector<TensorDescriptor>& outputs);

  // The same for an operation whose code is already assembled (a node of a
  // converted GpuModel): its text is taken as it stands.
  absl::StatusOr<std::vector<std::vector<float>>> RunAssembled(
      std::unique_ptr<GPUOperation> operation, const std::vector<Input>& inputs,
      const std::vector<TensorDescriptor>& outputs);

  // Records `op` into a command buffer of its own, submits it and waits.
  absl::Status Dispatch(VulkanOperation* op);

  // Whether the validation layer is loaded (asked for and installed).
  bool validation_active() const;
  // The validation layer's error messages since the last call, each
  // "message id: message".
  std::vector<std::string> TakeValidationMessages();

  const Timings& last_timings() const { return timings_; }
  // The outputs of the last Run as read back: descriptors with their
  // storage contents, padding included.
  const std::vector<TensorDescriptor>& last_outputs() const {
    return last_outputs_;
  }
  Environment* environment() { return &environment_; }
  const GpuInfo& gpu_info() const { return environment_.device.gpu_info; }
  const orvanta::VulkanContext& context() const { return *context_; }

 private:
  SingleOpRunner();

  absl::StatusOr<std::vector<std::vector<float>>> RunOperation(
      std::unique_ptr<GPUOperation> operation, const std::vector<Input>& inputs,
      const std::vector<TensorDescriptor>& outputs, bool assemble);

  Options options_;
  // Outlives the context, whose messenger reports into it.
  std::unique_ptr<ValidationMessages> validation_;
  Timings timings_;
  std::vector<TensorDescriptor> last_outputs_;
  // Shared with other runners unless the validation layer was asked for.
  std::shared_ptr<const orvanta::VulkanContext> context_;
  std::unique_ptr<OrvantaQueue> queue_;
  Environment environment_;
};

// The lanes past the channels in the last slice of a read-back output (see
// SingleOpRunner::last_outputs), as stored, position by position.
absl::StatusOr<std::vector<float>> PaddingLanes(TensorDescriptor read_back);

}  // namespace pelkar
}  // namespace sorvane

#endif  // SORVANE_PELKAR_SINGLE_OP_RUNNER_H_
