#ifndef UTIL_TFLITE_TFLITE_GPU_RUNNER_H_
#define UTIL_TFLITE_TFLITE_GPU_RUNNER_H_

// A TensorFlow Lite model as a program of the GPU inference API, run on GL
// shader-storage buffers of the caller's. OpenCL is tried first and OpenGL
// is the fallback, unless one back end is forced. OpenCL can start from a
// serialized model and a program cache, and hands both back (GpuCacheSource)
// for the disk caches.
//
// One thread at a time. Build runs with a GL context current and the runner
// keeps it: binding, Invoke and destruction need that context, or one of its
// share group, current.

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "compat/tflite/gpu/api.h"
#include "compat/tflite/gpu/model.h"
#include "compat/tflite/gpu/shape.h"
#include "compat/tflite/model.h"
#include "compat/tflite/op_resolver.h"
#include "gpu/gl_base.h"
#include "util/tflite/gpu_cache_source.h"

namespace orvanta {
class GlContext;
}  // namespace orvanta

namespace tflite {
namespace gpu {

class TFLiteGPURunner : public GpuCacheSource {
 public:
  explicit TFLiteGPURunner(const InferenceOptions& options);
  TFLiteGPURunner(const TFLiteGPURunner&) = delete;
  TFLiteGPURunner& operator=(const TFLiteGPURunner&) = delete;
  // Releases the GPU program in the kept context when another one is
  // current; when that context cannot be made current either, leaks it with
  // an error line rather than freeing GL objects in a foreign context.
  ~TFLiteGPURunner() override;

  // Before Build.
  void SelectOpenClBackend() { opencl_is_forced_ = true; }
  void SelectOpenGlBackend() { opengl_is_forced_ = true; }
  void RequireSerializedModelInit() {
    is_init_from_serialized_model_required_ = true;
  }
  void StoreSerializedBinaryCache(std::vector<uint8_t> cache) override;
  void StoreSerializedModel(std::vector<uint8_t> model) override;

  // First. Both the model and the resolver are only used during the call.
  // Shapes whose element count does not fit 32 bits are refused.
  absl::Status InitializeWithModel(const FlatBufferModel& flatbuffer,
                                   const OpResolver& op_resolver,
                                   bool allow_quant_ops = false);

  // In the GPU graph's order; valid after InitializeWithModel.
  const std::vector<BHWC>& GpuInputShapes() const { return input_shapes_; }
  const std::vector<BHWC>& GpuOutputShapes() const { return output_shapes_; }
  // The model's tensor dimensions, in the interpreter's order.
  const std::vector<std::vector<int>>& ModelInputShapes() const {
    return input_shape_from_model_;
  }
  const std::vector<std::vector<int>>& ModelOutputShapes() const {
    return output_shape_from_model_;
  }

  // b·h·w·c of GPU output `id`.
  absl::StatusOr<int64_t> GetOutputElements(int id) const;

  // Once, after InitializeWithModel, with a GL context current.
  absl::Status Build();

  // After Build. Binding records the buffer for every later Invoke, which
  // reads the bound inputs and writes the bound outputs.
  absl::Status BindSSBOToInputTensor(GLuint ssbo_id, int input_id);
  absl::Status BindSSBOToOutputTensor(GLuint ssbo_id, int output_id);
  absl::Status Invoke();

  // After Build; both need the OpenCL environment, except a serialized model
  // that OpenCL started from, which is handed back as it was.
  absl::StatusOr<std::vector<uint8_t>> GetSerializedBinaryCache() override;
  absl::StatusOr<std::vector<uint8_t>> GetSerializedModel() override;

 private:
  absl::Status InitializeOpenGL(std::unique_ptr<InferenceBuilder>* builder);
  absl::Status InitializeOpenCL(std::unique_ptr<InferenceBuilder>* builder);
  absl::Status InitializeOpenCLFromSerializedModel(
      std::unique_ptr<InferenceBuilder>* builder);
  static absl::Status VerifyShapes(const std::vector<TensorObjectDef>& actual,
                                   const std::vector<BHWC>& expected);

  // Built, and a context of the kept share group current; `call` names the
  // caller in the refusal.
  absl::Status CheckRunnable(const char* call) const;
  // Drops everything that may hold GL objects; the kept context (or one of
  // its share group) must be current.
  void ReleaseGpuObjects();

  InferenceOptions options_;
  std::unique_ptr<gl::InferenceEnvironment> gl_environment_;
  std::unique_ptr<cl::InferenceEnvironment> cl_environment_;
  std::vector<uint8_t> serialized_binary_cache_;
  std::vector<uint8_t> serialized_model_;
  bool serialized_model_used_ = false;
  std::unique_ptr<GraphFloat32> graph_gl_;
  std::unique_ptr<GraphFloat32> graph_cl_;
  std::unique_ptr<InferenceRunner> runner_;
  std::vector<BHWC> input_shapes_;
  std::vector<BHWC> output_shapes_;
  std::vector<std::vector<int>> input_shape_from_model_;
  std::vector<std::vector<int>> output_shape_from_model_;
  bool opencl_is_forced_ = false;
  bool opengl_is_forced_ = false;
  bool is_init_from_serialized_model_required_ = false;

  // Call order and the binding state behind the refusals.
  bool initialized_ = false;
  bool build_called_ = false;
  std::shared_ptr<orvanta::GlContext> context_;
  std::vector<bool> input_bound_;
  std::vector<bool> output_bound_;
};

}  // namespace gpu
}  // namespace tflite

#endif  // UTIL_TFLITE_TFLITE_GPU_RUNNER_H_
