#ifndef UTIL_TFLITE_TFLITE_GPU_RUNNER_TEST_UTIL_H_
#define UTIL_TFLITE_TFLITE_GPU_RUNNER_TEST_UTIL_H_

// The runner road: a float model through TFLiteGPURunner on GL buffers of a
// GL context of the road's own (llvmpipe here); the road uploads the inputs
// and reads the outputs back, in the model's shapes, for the oracle to
// compare with the runtime's CPU kernels. Tests and tools only.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/gpu/api.h"
#include "compat/tflite/model.h"
#include "sorvane/testing/oracle/road.h"

namespace orvanta {
class GlContext;
}  // namespace orvanta

namespace tflite::gpu::testing {

class TfliteGpuRunnerRoad : public orvanta::engine_oracle::Road {
 public:
  // `opencl`: OpenCL forced, otherwise the runner's own choice.
  explicit TfliteGpuRunnerRoad(bool opencl = false);
  ~TfliteGpuRunnerRoad() override;

  std::string name() const override { return "tflite_gpu_runner"; }
  orvanta::engine_oracle::Precision precision() const override {
    return orvanta::engine_oracle::Precision::kF32;
  }
  // GPU inputs and outputs must match the model's in order and element
  // count; float32 only.
  absl::StatusOr<orvanta::engine_oracle::Tensors> Run(
      absl::string_view model,
      const orvanta::engine_oracle::Tensors& inputs) override;

 private:
  const bool opencl_;
  std::shared_ptr<orvanta::GlContext> context_;
};

// x [1, h, w, 3] into two outputs: a 3x3 SAME convolution to 4 channels
// with bias, then x plus a per-channel constant (3 channels), in that order.
std::string ConvAddModel(int h, int w);

// y = x + x over `shape`.
std::string DoubleModel(const std::vector<int>& shape);

// A model, parsed, with the resolver the runner takes.
struct LoadedModel {
  explicit LoadedModel(std::string model_bytes)
      : bytes(std::move(model_bytes)) {
    flatbuffer = FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size());
  }
  std::string bytes;
  std::unique_ptr<FlatBufferModel> flatbuffer;
  ops::builtin::BuiltinOpResolver resolver;
};

}  // namespace tflite::gpu::testing

#endif  // UTIL_TFLITE_TFLITE_GPU_RUNNER_TEST_UTIL_H_
