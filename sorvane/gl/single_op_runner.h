#ifndef SORVANE_GL_SINGLE_OP_RUNNER_H_
#define SORVANE_GL_SINGLE_OP_RUNNER_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "gpu/gl_context.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/gl/gl_operation.h"

namespace sorvane {
namespace gl {

// Runs one GPU operation as an OpenGL ES 3.1 compute program on an EGL
// context of its own (llvmpipe here). For tests and for checking kernels
// against a CPU computation. Used by one thread at a time.
class SingleOpRunner {
 public:
  struct Options {
    // When set, the GPU is classified by this name instead of GL_RENDERER,
    // so that vendor branches of kernels compile and run here.
    std::string device_name_override;
  };

  // One input: its descriptor and its values, dense in BHWDC order.
  struct Input {
    TensorDescriptor descriptor;
    std::vector<float> values;
  };

  // What the last Run spent compiling and linking its program (0 when the
  // context's cache had it), and its one dispatch up to the read-back.
  struct Timings {
    double compile_ms = 0.0;
    double dispatch_ms = 0.0;
  };

  static absl::StatusOr<std::unique_ptr<SingleOpRunner>> Create(
      const Options &options);
  static absl::StatusOr<std::unique_ptr<SingleOpRunner>> Create() {
    return Create(Options());
  }

  ~SingleOpRunner();

  // Assembles `operation` for this GPU, uploads the inputs, compiles,
  // dispatches once and returns each output's values, dense in BHWDC order.
  absl::StatusOr<std::vector<std::vector<float>>> Run(
      std::unique_ptr<GPUOperation> operation, const std::vector<Input> &inputs,
      const std::vector<TensorDescriptor> &outputs);
  absl::StatusOr<std::vector<std::vector<float>>> Run(
      GPUOperation operation, const std::vector<Input> &inputs,
      const std::vector<TensorDescriptor> &outputs);

  const Timings &last_timings() const { return timings_; }
  // The outputs of the last Run as read back, padding included.
  const std::vector<TensorDescriptor> &last_outputs() const {
    return last_outputs_;
  }
  const GpuInfo &gpu_info() const { return gpu_info_; }
  const std::shared_ptr<orvanta::GlContext> &context() const {
    return context_;
  }

 private:
  SingleOpRunner() = default;

  Options options_;
  GpuInfo gpu_info_;
  Timings timings_;
  std::vector<TensorDescriptor> last_outputs_;
  std::shared_ptr<orvanta::GlContext> context_;
};

}  // namespace gl
}  // namespace sorvane

#endif  // SORVANE_GL_SINGLE_OP_RUNNER_H_
