#ifndef SORVANE_CL_API_H_
#define SORVANE_CL_API_H_

// The engine's inference API on OpenCL. This build has no OpenCL back end:
// creating an environment says so, and callers fall back to OpenGL. Tests
// install an environment factory of their own to drive the callers' OpenCL
// paths (serialized models, program caches).

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "sorvane/common/gpu_api.h"
#include "sorvane/common/model.h"

namespace sorvane {
namespace cl {

struct InferenceEnvironmentOptions {
  // Programs compiled by an earlier environment (GetSerializedBinaryCache),
  // which must outlive the creation; empty for none.
  absl::Span<const uint8_t> serialized_binary_cache;
};

struct InferenceEnvironmentProperties {
  bool is_opencl_available = false;
  bool is_gl_sharing_supported = false;
  bool is_gl_to_cl_fast_sync_supported = false;
  bool is_cl_to_gl_fast_sync_supported = false;
};

class InferenceEnvironment {
 public:
  virtual ~InferenceEnvironment() = default;
  // A builder of `model`, which it takes over.
  virtual absl::Status NewInferenceBuilder(
      const InferenceOptions &options, GraphFloat32 &&model,
      std::unique_ptr<InferenceBuilder> *builder) = 0;
  // A builder of a model BuildSerializedModel wrote.
  virtual absl::Status NewInferenceBuilder(
      absl::Span<const uint8_t> serialized_model,
      std::unique_ptr<InferenceBuilder> *builder) = 0;
  // `model` converted and stored, for a later NewInferenceBuilder.
  virtual absl::Status BuildSerializedModel(
      const InferenceOptions &options, GraphFloat32 &&model,
      std::vector<uint8_t> *serialized_model) = 0;
  // The programs compiled so far, for the next environment's options.
  virtual std::vector<uint8_t> GetSerializedBinaryCache() const = 0;
  virtual const InferenceEnvironmentProperties &properties() const = 0;
};

// Unavailable "OpenCL is not available in this build.", `environment`
// untouched and `properties` (when given) all false, unless a factory is
// installed.
absl::Status NewInferenceEnvironment(
    const InferenceEnvironmentOptions &options,
    std::unique_ptr<InferenceEnvironment> *environment,
    InferenceEnvironmentProperties *properties);

// Whether NewInferenceEnvironment can succeed: only with an installed
// factory.
bool IsOpenClAvailable();

using EnvironmentFactory = std::function<absl::Status(
    const InferenceEnvironmentOptions &,
    std::unique_ptr<InferenceEnvironment> *, InferenceEnvironmentProperties *)>;

// Tests: NewInferenceEnvironment calls `factory` from now on; an empty one
// restores the build's answer. Thread-safe.
void SetEnvironmentFactoryForTesting(EnvironmentFactory factory);

}  // namespace cl
}  // namespace sorvane

#endif  // SORVANE_CL_API_H_
