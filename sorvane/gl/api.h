#ifndef SORVANE_GL_API_H_
#define SORVANE_GL_API_H_

// The engine's inference API on OpenGL ES 3.1 compute: an environment of
// the caller's GL context, a builder per model, a runner per build, with
// inputs and outputs in the caller's GL buffers or host memory.

#include <memory>

#include "absl/status/status.h"
#include "sorvane/common/gpu_api.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/model.h"
#include "sorvane/common/precision.h"

namespace sorvane {
namespace gl {

// The environment is the GL context current at its creation; nothing to
// choose.
struct InferenceEnvironmentOptions {};

struct InferenceEnvironmentProperties {
  // The current context runs OpenGL ES 3.1 compute programs.
  bool is_opengl_available = false;
};

class InferenceEnvironment {
 public:
  virtual ~InferenceEnvironment() = default;
  // Takes `model` over. Every input and output starts as a float32 BHWC
  // GL buffer of the caller's.
  virtual absl::Status NewInferenceBuilder(
      const InferenceOptions &options, GraphFloat32 &&model,
      std::unique_ptr<InferenceBuilder> *builder) = 0;
  virtual const InferenceEnvironmentProperties &properties() const = 0;
};

// An environment of the project GL context current on this thread, which it
// keeps; its builders and runners need that context, or one of its share
// group, current. FailedPrecondition without one, or without GLES 3.1.
absl::Status NewInferenceEnvironment(
    const InferenceEnvironmentOptions &options,
    std::unique_ptr<InferenceEnvironment> *environment,
    InferenceEnvironmentProperties *properties);

// The precision a build uses: F32 unless the first priority is MIN_LATENCY
// and the device has explicit float16 arithmetic.
CalculationsPrecision PrecisionForOptions(const InferenceOptions &options,
                                          const GpuInfo &gpu_info);

}  // namespace gl
}  // namespace sorvane

#endif  // SORVANE_GL_API_H_
