/*
 * Builds and runs a TFLite model on the GPU, reading from and writing to OpenGL SSBOs. The call
 * order is InitializeWithModel, which converts the flatbuffer into two GraphFloat32 copies and
 * records the tensor shapes, then Build, then BindSSBOTo*Tensor for each input and output, then
 * Invoke. Build chooses the OpenCL back end unless OpenGL is forced, and falls back to OpenGL when
 * OpenCL fails. OpenCL can start from a cached binary and a serialized model stored beforehand,
 * and GetSerialized* return the bytes to cache afterwards. Build records the current GL context,
 * and every later GPU call, including destruction, must happen in that context's share group.
 */
#include "util/tflite/tflite_gpu_runner.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "compat/log/log.h"
#include "compat/tflite/gpu/data_type.h"
#include "compat/tflite/gpu/model_builder.h"
#include "compat/tflite/interpreter.h"
#include "compat/tflite/interpreter_builder.h"
#include "gpu/gl_context.h"
#include "util/task/status_macros.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
// Clang reports sanitizers through __has_feature.
#define ORV_RUNNER_HAS_LSAN 1
#endif
#endif
#if !defined(ORV_RUNNER_HAS_LSAN) && defined(__SANITIZE_ADDRESS__)
// GCC reports AddressSanitizer, which includes leak checking, through __SANITIZE_ADDRESS__
// instead.
#define ORV_RUNNER_HAS_LSAN 1
#endif
#ifdef ORV_RUNNER_HAS_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace tflite {
namespace gpu {
namespace {

using ::orvanta::GlContext;

// A channel count of 4 selects the DHWC4 layout and any other count selects BHWC. The objects are
// user-provided because the caller hands in the SSBOs through the Bind methods.
ObjectDef GlBufferDef(const BHWC& shape) {
  ObjectDef def;
  def.data_type = DataType::FLOAT32;
  def.data_layout = shape.c == 4 ? DataLayout::DHWC4 : DataLayout::BHWC;
  def.object_type = ObjectType::OPENGL_SSBO;
  def.user_provided = true;
  return def;
}

// Callers size buffers and tensors with 32-bit counts.
absl::Status CheckElementCounts(const std::vector<BHWC>& shapes,
                                const char* side) {
  // Every extent must be positive, and each tensor's product must fit in int32. For example,
  // 1x1024x1024x4096 passes after three factors (1048576) but reaches 4294967296 on the fourth,
  // which is over 2147483647 and returns an error.
  for (size_t i = 0; i < shapes.size(); ++i) {
    const BHWC& s = shapes[i];
    if (s.b <= 0 || s.h <= 0 || s.w <= 0 || s.c <= 0) {
      return absl::InvalidArgumentError(absl::StrCat(
          "GPU ", side, " ", i, " has a non-positive extent: ", s.b, "x", s.h,
          "x", s.w, "x", s.c));
    }
    // Each factor is below 2^31, so the running product is checked before
    // it could overflow 64 bits.
    int64_t count = 1;
    for (int32_t extent : {s.b, s.h, s.w, s.c}) {
      count *= extent;
      if (count > std::numeric_limits<int32_t>::max()) {
        return absl::InvalidArgumentError(absl::StrCat(
            "GPU ", side, " ", i, " of ", s.b, "x", s.h, "x", s.w, "x", s.c,
            " has more elements than 32-bit sizes hold"));
      }
    }
  }
  return absl::OkStatus();
}

std::vector<int> Dims(const TfLiteTensor* tensor) {
  // A missing tensor or a tensor without dims yields an empty shape rather than failing.
  if (tensor == nullptr || tensor->dims == nullptr) return {};
  return std::vector<int>(tensor->dims->data,
                          tensor->dims->data + tensor->dims->size);
}

template <typename T>
void Leak(std::unique_ptr<T>& object) {
  // Releasing drops ownership without running the destructor, which would need the GL context.
  // Under a leak sanitizer, the object is marked as ignored so the deliberate leak is not
  // reported.
  T* leaked = object.release();
#ifdef ORV_RUNNER_HAS_LSAN
  if (leaked != nullptr) __lsan_ignore_object(leaked);
#else
  (void)leaked;
#endif
}

}  // namespace

TFLiteGPURunner::TFLiteGPURunner(const InferenceOptions& options)
    : options_(options) {}

TFLiteGPURunner::~TFLiteGPURunner() {
  // A null context_ means Build never got far enough to create GPU objects, so there is nothing to
  // release.
  if (context_ == nullptr) return;  // Build made no GL object.
  const std::shared_ptr<GlContext> current = GlContext::GetCurrent();
  // When the current context shares the runner's group, the GL objects can be freed directly.
  if (current != nullptr && current->share_group() == context_->share_group()) {
    ReleaseGpuObjects();
    return;
  }
  // Otherwise the release is run through context_. If that left any object still held, the objects
  // are leaked below rather than destroyed without a usable context.
  const absl::Status status = context_->Run([this]() -> absl::Status {
    ReleaseGpuObjects();
    return absl::OkStatus();
  });
  if (runner_ == nullptr && gl_environment_ == nullptr &&
      cl_environment_ == nullptr) {
    return;
  }
  LOG(ERROR) << "TFLiteGPURunner: its GL context could not be made current ("
             << status << "); the GPU program is leaked, not released";
  Leak(runner_);
  Leak(cl_environment_);
  Leak(gl_environment_);
}

void TFLiteGPURunner::ReleaseGpuObjects() {
  runner_.reset();
  cl_environment_.reset();
  gl_environment_.reset();
}

void TFLiteGPURunner::StoreSerializedBinaryCache(std::vector<uint8_t> cache) {
  serialized_binary_cache_ = std::move(cache);
}

void TFLiteGPURunner::StoreSerializedModel(std::vector<uint8_t> model) {
  // New bytes have not been loaded yet, so GetSerializedModel must not return them as the model in
  // use.
  serialized_model_ = std::move(model);
  serialized_model_used_ = false;
}

absl::Status TFLiteGPURunner::InitializeWithModel(
    const FlatBufferModel& flatbuffer, const OpResolver& op_resolver,
    bool allow_quant_ops) {
  // Both graphs are replaced below, and Build has already consumed graph_gl_, so a runner that has
  // been built cannot be re-initialized.
  if (build_called_) {
    return absl::FailedPreconditionError(
        "InitializeWithModel: Build was called already");
  }
  // initialized_ is cleared first and set again only at the end, so any early return leaves Build
  // refusing to run.
  initialized_ = false;
  graph_gl_ = std::make_unique<GraphFloat32>();
  graph_cl_ = std::make_unique<GraphFloat32>();
  input_shapes_.clear();
  output_shapes_.clear();
  input_shape_from_model_.clear();
  output_shape_from_model_.clear();
  // Two separate conversions are needed: the OpenGL builder consumes graph_gl_ by move, while
  // graph_cl_ must stay whole for copies and serialization.
  RETURN_IF_ERROR(BuildFromFlatBuffer(flatbuffer, op_resolver, graph_gl_.get(),
                                      allow_quant_ops));
  RETURN_IF_ERROR(BuildFromFlatBuffer(flatbuffer, op_resolver, graph_cl_.get(),
                                      allow_quant_ops));
  for (const Value* value : graph_gl_->inputs()) {
    input_shapes_.push_back(value->tensor.shape);
  }
  for (const Value* value : graph_gl_->outputs()) {
    output_shapes_.push_back(value->tensor.shape);
  }
  // Checked before Build sizes any buffer, so every later product of a shape fits in int32.
  RETURN_IF_ERROR(CheckElementCounts(input_shapes_, "input"));
  RETURN_IF_ERROR(CheckElementCounts(output_shapes_, "output"));

  std::unique_ptr<Interpreter> interpreter;
  InterpreterBuilder interpreter_builder(flatbuffer, op_resolver);
  if (interpreter_builder(&interpreter) != kTfLiteOk ||
      interpreter == nullptr) {
    return absl::InternalError("Unable to prepare TfLite interpreter.");
  }
  // These dims come from the flatbuffer's tensors as the interpreter sees them, and are kept apart
  // from the GPU graph's BHWC shapes.
  for (int index : interpreter->inputs()) {
    input_shape_from_model_.push_back(Dims(interpreter->tensor(index)));
  }
  for (int index : interpreter->outputs()) {
    output_shape_from_model_.push_back(Dims(interpreter->tensor(index)));
  }
  initialized_ = true;
  return absl::OkStatus();
}

absl::StatusOr<int64_t> TFLiteGPURunner::GetOutputElements(int id) const {
  if (id < 0 || static_cast<size_t>(id) >= output_shapes_.size()) {
    return absl::InternalError("Wrong output tensor id.");
  }
  const BHWC& s = output_shapes_[id];
  // The product is taken in int64. InitializeWithModel has already ensured it fits int32; for
  // example, 1x2x3x4 gives 24.
  return static_cast<int64_t>(s.b) * s.h * s.w * s.c;
}

absl::Status TFLiteGPURunner::Build() {
  if (!initialized_) {
    return absl::FailedPreconditionError(
        "Build: InitializeWithModel has not succeeded");
  }
  if (build_called_) {
    return absl::FailedPreconditionError("Build: called a second time");
  }
  // The context current at Build becomes the one every later GPU call and the destructor must
  // share a group with.
  context_ = GlContext::GetCurrent();
  if (context_ == nullptr) {
    return absl::FailedPreconditionError("Build: no GL context is current");
  }
  // build_called_ is set before the back end is created, so a failed Build cannot be retried on
  // the same runner.
  build_called_ = true;

  std::unique_ptr<InferenceBuilder> builder;
  if (opencl_is_forced_) {
    RETURN_IF_ERROR(InitializeOpenCL(&builder));
  } else if (opengl_is_forced_) {
    RETURN_IF_ERROR(InitializeOpenGL(&builder));
  } else {
    // The OpenCL attempt builds from a copy of graph_cl_, so graph_gl_ is still whole for the
    // OpenGL fallback.
    const absl::Status status = InitializeOpenCL(&builder);
    if (status.ok()) {
      VLOG(2) << "OpenCL backend is used.";
    } else {
      VLOG(2) << "Falling back to OpenGL: " << status.message();
      builder.reset();
      RETURN_IF_ERROR(InitializeOpenGL(&builder));
    }
  }
  // graph_gl_ has either been moved into the OpenGL builder or is unused by OpenCL, so it is
  // dropped here.
  graph_gl_.reset();

  for (size_t i = 0; i < input_shapes_.size(); ++i) {
    RETURN_IF_ERROR(builder->SetInputObjectDef(static_cast<int>(i),
                                               GlBufferDef(input_shapes_[i])));
  }
  for (size_t i = 0; i < output_shapes_.size(); ++i) {
    RETURN_IF_ERROR(builder->SetOutputObjectDef(
        static_cast<int>(i), GlBufferDef(output_shapes_[i])));
  }
  RETURN_IF_ERROR(builder->Build(&runner_));
  // Every slot starts unbound, and Invoke refuses to run until each one has been bound once.
  // Bindings persist across Invoke calls.
  input_bound_.assign(input_shapes_.size(), false);
  output_bound_.assign(output_shapes_.size(), false);
  return absl::OkStatus();
}

absl::Status TFLiteGPURunner::InitializeOpenGL(
    std::unique_ptr<InferenceBuilder>* builder) {
  gl::InferenceEnvironmentOptions env_options;
  gl::InferenceEnvironmentProperties properties;
  RETURN_IF_ERROR(
      gl::NewInferenceEnvironment(env_options, &gl_environment_, &properties));
  // graph_gl_ is moved away, so this can run only once per InitializeWithModel.
  return gl_environment_->NewInferenceBuilder(options_, std::move(*graph_gl_),
                                              builder);
}

absl::Status TFLiteGPURunner::InitializeOpenCL(
    std::unique_ptr<InferenceBuilder>* builder) {
  cl::InferenceEnvironmentOptions env_options;
  // An empty cache means there is none, so the environment gets no cache rather than an empty one.
  if (!serialized_binary_cache_.empty()) {
    env_options.serialized_binary_cache = serialized_binary_cache_;
  }
  cl::InferenceEnvironmentProperties properties;
  if (absl::Status status = cl::NewInferenceEnvironment(
          env_options, &cl_environment_, &properties);
      !status.ok()) {
    // A failed environment is dropped so that GetSerialized* and the destructor do not see a
    // half-made one.
    cl_environment_.reset();
    return status;
  }
  // When loading from a serialized model is required and none was stored, one is built from
  // graph_cl_ first and then loaded like stored bytes.
  if (serialized_model_.empty() && is_init_from_serialized_model_required_) {
    ASSIGN_OR_RETURN(serialized_model_, GetSerializedModel());
  }
  if (!serialized_model_.empty()) {
    const absl::Status status = InitializeOpenCLFromSerializedModel(builder);
    if (status.ok()) {
      serialized_model_used_ = true;
      return absl::OkStatus();
    }
    // Bytes that fail to load or whose shapes differ are not fatal: the graph is built from
    // scratch instead.
    VLOG(2) << "Failed to init from serialized model: [" << status
            << "]. Trying to init from scratch.";
  }
  GraphFloat32 copy;
  // A copy is used so graph_cl_ stays available for GetSerializedModel.
  RETURN_IF_ERROR(CopyGraph(*graph_cl_, &copy));
  return cl_environment_->NewInferenceBuilder(options_, std::move(copy),
                                              builder);
}

absl::Status TFLiteGPURunner::InitializeOpenCLFromSerializedModel(
    std::unique_ptr<InferenceBuilder>* builder) {
  // The environment's own builder verifies the caller's bytes; only an
  // accepted builder is handed on.
  std::unique_ptr<InferenceBuilder> from_bytes;
  RETURN_IF_ERROR(
      cl_environment_->NewInferenceBuilder(serialized_model_, &from_bytes));
  // Tensors are compared in order, shape by shape, against the shapes taken from graph_gl_. Any
  // mismatch in count or extent rejects the bytes.
  RETURN_IF_ERROR(VerifyShapes(from_bytes->inputs(), input_shapes_));
  RETURN_IF_ERROR(VerifyShapes(from_bytes->outputs(), output_shapes_));
  *builder = std::move(from_bytes);
  return absl::OkStatus();
}

absl::Status TFLiteGPURunner::VerifyShapes(
    const std::vector<TensorObjectDef>& actual,
    const std::vector<BHWC>& expected) {
  RET_CHECK(actual.size() == expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    const Dimensions& dims = actual[i].dimensions;
    const BHWC& bhwc = expected[i];
    RET_CHECK(dims.b == bhwc.b && dims.h == bhwc.h && dims.w == bhwc.w &&
              dims.c == bhwc.c);
  }
  return absl::OkStatus();
}

absl::StatusOr<std::vector<uint8_t>> TFLiteGPURunner::GetSerializedModel() {
  // Bytes loaded successfully at Build are returned as they are. Otherwise a model is serialized
  // afresh from graph_cl_, which needs an OpenCL environment.
  if (serialized_model_used_) return serialized_model_;
  RET_CHECK(graph_cl_) << "CL graph is not initialized.";
  RET_CHECK(cl_environment_) << "CL environment is not initialized.";
  GraphFloat32 copy;
  RETURN_IF_ERROR(CopyGraph(*graph_cl_, &copy));
  std::vector<uint8_t> serialized_model;
  RETURN_IF_ERROR(cl_environment_->BuildSerializedModel(
      options_, std::move(copy), &serialized_model));
  return serialized_model;
}

absl::StatusOr<std::vector<uint8_t>>
TFLiteGPURunner::GetSerializedBinaryCache() {
  RET_CHECK(cl_environment_) << "CL environment is not initialized.";
  // Without an OpenCL environment, for example after the OpenGL fallback, this returns an error
  // rather than empty bytes.
  return cl_environment_->GetSerializedBinaryCache();
}

absl::Status TFLiteGPURunner::CheckRunnable(const char* call) const {
  if (runner_ == nullptr) {
    return absl::FailedPreconditionError(
        absl::StrCat(call, ": no successful Build"));
  }
  const std::shared_ptr<GlContext> current = GlContext::GetCurrent();
  // Comparing share groups accepts any context that shares objects with the runner's, not only the
  // exact context that was current at Build.
  if (current == nullptr || current->share_group() != context_->share_group()) {
    return absl::FailedPreconditionError(absl::StrCat(
        call,
        ": the runner's GL context, or one sharing with it, must be "
        "current"));
  }
  return absl::OkStatus();
}

absl::Status TFLiteGPURunner::BindSSBOToInputTensor(GLuint ssbo_id,
                                                    int input_id) {
  RETURN_IF_ERROR(CheckRunnable("BindSSBOToInputTensor"));
  // The bound flags are sized at Build from the model's inputs, so their size is the valid range
  // of ids.
  if (input_id < 0 || static_cast<size_t>(input_id) >= input_bound_.size()) {
    return absl::OutOfRangeError(
        absl::StrCat("BindSSBOToInputTensor: no input ", input_id,
                     "; the model has ", input_bound_.size()));
  }
  RETURN_IF_ERROR(runner_->SetInputObject(input_id, OpenGlBuffer(ssbo_id)));
  // The flag is set only after SetInputObject succeeds, so a failed bind leaves the slot unbound.
  input_bound_[input_id] = true;
  return absl::OkStatus();
}

absl::Status TFLiteGPURunner::BindSSBOToOutputTensor(GLuint ssbo_id,
                                                     int output_id) {
  RETURN_IF_ERROR(CheckRunnable("BindSSBOToOutputTensor"));
  if (output_id < 0 || static_cast<size_t>(output_id) >= output_bound_.size()) {
    return absl::OutOfRangeError(
        absl::StrCat("BindSSBOToOutputTensor: no output ", output_id,
                     "; the model has ", output_bound_.size()));
  }
  RETURN_IF_ERROR(runner_->SetOutputObject(output_id, OpenGlBuffer(ssbo_id)));
  output_bound_[output_id] = true;
  return absl::OkStatus();
}

absl::Status TFLiteGPURunner::Invoke() {
  RETURN_IF_ERROR(CheckRunnable("Invoke"));
  // Every input and output must have been bound at least once since Build before the program runs.
  for (size_t i = 0; i < input_bound_.size(); ++i) {
    if (!input_bound_[i]) {
      return absl::FailedPreconditionError(
          absl::StrCat("Invoke: input ", i, " is not bound"));
    }
  }
  for (size_t i = 0; i < output_bound_.size(); ++i) {
    if (!output_bound_[i]) {
      return absl::FailedPreconditionError(
          absl::StrCat("Invoke: output ", i, " is not bound"));
    }
  }
  return runner_->Run();
}

}  // namespace gpu
}  // namespace tflite
