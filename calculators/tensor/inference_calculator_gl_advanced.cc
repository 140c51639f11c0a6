// "InferenceCalculatorGlAdvanced": TensorFlow Lite models through the TFLite
// GPU runner (OpenCL first, OpenGL as the fallback; a request for OpenCL
// where none exists runs on OpenGL with a warning), with the tensors' GL
// buffers bound to the model's inputs and outputs, no copies. Compiled
// programs and the serialized GPU model can be kept on disk between runs
// (OnDiskCacheHelper).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "calculators/tensor/inference_calculator.h"
#include "calculators/tensor/inference_calculator_gl_advanced_disk_cache.h"
#include "calculators/tensor/inference_calculator_gl_common.h"
#include "compat/log/log.h"
#include "compat/tflite/gpu/api.h"
#include "framework/profiler/graph_profiler.h"
#include "framework/profiler/perfetto_trace_scope.h"
#include "framework/profiler/trace_event.h"
#include "gpu/gl_base.h"
#include "gpu/gl_context.h"
#include "util/task/status_macros.h"
#include "util/tflite/opencl_on_opengl.h"
#include "util/tflite/tflite_gpu_runner.h"

namespace orvanta {
namespace api2 {

// This GL node hands each node a runner built on the TFLite GPU runner. The graph-side work stays
// in the shared base.
class InferenceCalculatorGlAdvancedImpl
    : public InferenceCalculatorGlNodeImpl<InferenceCalculatorGlAdvanced,
                                           InferenceCalculatorGlAdvancedImpl> {
 public:
  using OnDiskCacheHelper = ::orvanta::api2::OnDiskCacheHelper;
  class GpuInferenceRunner;

 protected:
  absl::StatusOr<std::unique_ptr<InferenceRunner>> CreateInferenceRunner(
      CalculatorContext* cc) override;
};

// Binds the callers' input buffers and freshly allocated output buffers directly to the GPU runner
// on each run, with no copies. On-disk caches are read before the build and saved after it.
class InferenceCalculatorGlAdvancedImpl::GpuInferenceRunner
    : public GlInferenceRunner {
 public:
  using Delegate = ::kavemi::InferenceCalculatorOptions::Delegate;

  // The GPU runner is released with its GL context current. A failure is logged, because it cannot
  // be returned.
  ~GpuInferenceRunner() override;

  absl::Status Init(CalculatorContext* cc,
                    std::shared_ptr<GlContext> gl_context);
  absl::StatusOr<std::vector<Tensor>> Run(
      CalculatorContext* cc, const TensorSpan& tensor_span) override;
  const std::shared_ptr<GlContext>& gl_context() const override {
    return gl_context_;
  }

 private:
  absl::Status InitTFLiteGPURunner(CalculatorContext* cc,
                                   const Delegate& delegate);
  // Inputs the runner can take as they are: its count, float32 with the
  // byte size of its GPU shape.
  absl::Status CheckInputs(const TensorSpan& tensor_span) const;

  // Kept for the runner's lifetime because the GPU runner was initialized from the model this
  // packet holds.
  Packet<TfLiteModelPtr> model_packet_;
  std::shared_ptr<GlContext> gl_context_;
  std::unique_ptr<tflite::gpu::TFLiteGPURunner> tflite_gpu_runner_;
  // These are filled once at init from the runner's BHWC output shapes. Each run allocates one
  // float32 tensor per entry.
  std::vector<Tensor::Shape> output_shapes_;
  // Holds the cache settings from `Init` and the identity that the cache files are matched
  // against.
  OnDiskCacheHelper on_disk_cache_helper_;
};

namespace {

using GpuOptions = ::kavemi::InferenceCalculatorOptions::Delegate::Gpu;

// The product is taken in 64 bits so that large shapes cannot overflow `int`. For example, {1,
// 257, 257, 3} gives 198147 * 4 = 792588 bytes.
int64_t Bytes(const tflite::gpu::BHWC& shape) {
  return int64_t{shape.b} * shape.h * shape.w * shape.c *
         static_cast<int64_t>(sizeof(float));
}

// What the cache files are made for besides the model: the GPU of the
// current GL context, which OpenCL shares.
std::string DeviceDescription() {
  // This needs a current GL context; it is only called from `InitTFLiteGPURunner`, which runs
  // inside `gl_context_->Run`. A string the driver does not return contributes an empty line.
  std::string description;
  for (GLenum name : {GL_VENDOR, GL_RENDERER, GL_VERSION}) {
    const GLubyte* text = glGetString(name);
    absl::StrAppend(&description,
                    text != nullptr ? reinterpret_cast<const char*>(text) : "",
                    "\n");
  }
  return description;
}

// What the log lines call the node's model.
std::string ModelDescription(CalculatorContext* cc) {
  // Uses the model path when the options give one, and otherwise the node's name.
  const std::string& path =
      cc->Options<kavemi::InferenceCalculatorOptions>().model_path();
  if (!path.empty()) return absl::StrCat("model ", path);
  return absl::StrCat("the model of node ", cc->NodeName());
}

}  // namespace

InferenceCalculatorGlAdvancedImpl::GpuInferenceRunner::~GpuInferenceRunner() {
  if (gl_context_ == nullptr) return;
  const absl::Status status = gl_context_->Run([this]() -> absl::Status {
    tflite_gpu_runner_.reset();
    return absl::OkStatus();
  });
  if (!status.ok()) {
    LOG(ERROR) << "Failed to close gpu inference runner: " << status;
  }
}

absl::Status InferenceCalculatorGlAdvancedImpl::GpuInferenceRunner::Init(
    CalculatorContext* cc, std::shared_ptr<GlContext> gl_context) {
  // The context is stored first, so the destructor can release the GPU runner in it even after a
  // failed init.
  gl_context_ = std::move(gl_context);
  const auto& options = cc->Options<kavemi::InferenceCalculatorOptions>();
  Delegate delegate = options.delegate();
  if (!kDelegate(cc).IsEmpty()) {
    const Delegate& input_side_packet_delegate = kDelegate(cc).Get();
    // Unlike the plain GL node, any GPU delegate is accepted here, including the advanced API.
    RET_CHECK(
        input_side_packet_delegate.has_gpu() ||
        input_side_packet_delegate.delegate_case() ==
            kavemi::InferenceCalculatorOptions::Delegate::DELEGATE_NOT_SET)
        << "inference_calculator_gl_advanced only supports gpu delegate "
           "configuration through side packet.";
    delegate.MergeFrom(input_side_packet_delegate);
  }
  // The selector rewrites such requests of the nodes it expands; this one
  // may have been named directly, or asked through its side packet.
  if (tflite::gpu::OpenClRequestRunsOnOpenGl(
          delegate.has_gpu() && delegate.gpu().api() == GpuOptions::OPENCL,
          ModelDescription(cc))) {
    // The request is switched to OpenGL, and the kernel-cache path and serialized-model directory
    // are removed, so the cache helper below is initialized without them.
    GpuOptions* gpu = delegate.mutable_gpu();
    gpu->set_api(GpuOptions::OPENGL);
    gpu->clear_cached_kernel_path();
    gpu->clear_serialized_model_dir();
  }
  // The cache helper is initialized before any GL work, from the node options and the effective
  // GPU settings, or defaults when none are set.
  RETURN_IF_ERROR(on_disk_cache_helper_.Init(
      options, delegate.has_gpu() ? delegate.gpu() : GpuOptions()));
  return gl_context_->Run(
      [&]() -> absl::Status { return InitTFLiteGPURunner(cc, delegate); });
}

absl::Status
InferenceCalculatorGlAdvancedImpl::GpuInferenceRunner::InitTFLiteGPURunner(
    CalculatorContext* cc, const Delegate& delegate) {
  // The model packet is stored in a member, so the model stays loaded while the GPU runner exists.
  ASSIGN_OR_RETURN(model_packet_, GetModelAsPacket(cc));
  const tflite::FlatBufferModel& model = *model_packet_.Get();
  const GpuOptions gpu = delegate.has_gpu() ? delegate.gpu() : GpuOptions();
  // An unspecified usage is refused before the runner is created.
  if (gpu.usage() == GpuOptions::UNSPECIFIED) {
    return absl::InternalError("inference usage need to be specified.");
  }

  tflite::gpu::InferenceOptions options;
  // UNSPECIFIED was rejected above, so every usage other than FAST_SINGLE_ANSWER becomes
  // SUSTAINED_SPEED.
  options.usage = gpu.usage() == GpuOptions::FAST_SINGLE_ANSWER
                      ? tflite::gpu::InferenceUsage::FAST_SINGLE_ANSWER
                      : tflite::gpu::InferenceUsage::SUSTAINED_SPEED;
  options.priority1 = gpu.allow_precision_loss()
                          ? tflite::gpu::InferencePriority::MIN_LATENCY
                          : tflite::gpu::InferencePriority::MAX_PRECISION;
  options.priority2 = tflite::gpu::InferencePriority::AUTO;
  options.priority3 = tflite::gpu::InferencePriority::AUTO;
  tflite_gpu_runner_ = std::make_unique<tflite::gpu::TFLiteGPURunner>(options);
  // ANY leaves the backend choice to the GPU runner. The SORVANE_* APIs cannot be served by it and
  // fail initialization.
  switch (gpu.api()) {
    case GpuOptions::ANY:
      break;
    case GpuOptions::OPENGL:
      tflite_gpu_runner_->SelectOpenGlBackend();
      break;
    case GpuOptions::OPENCL:
      tflite_gpu_runner_->SelectOpenClBackend();
      break;
    case GpuOptions::SORVANE_WEBGL:
      return absl::InvalidArgumentError(
          "TFLiteRunner and SORVANE_WEBGL are incompatible.");
    case GpuOptions::SORVANE_WEBGPU:
      return absl::InvalidArgumentError(
          "TFLiteRunner and SORVANE_WEBGPU are incompatible.");
    case GpuOptions::SORVANE_OPENGL:
      return absl::InvalidArgumentError(
          "TFLiteRunner and SORVANE_OPENGL are incompatible.");
    case GpuOptions::SORVANE_VULKAN:
      return absl::InvalidArgumentError(
          "TFLiteRunner and SORVANE_VULKAN are incompatible.");
  }

  ASSIGN_OR_RETURN(Packet<tflite::OpResolver> op_resolver,
                   GetOpResolverAsPacket(cc));
  // Quantized operators are accepted by the GPU runner here, unlike the model check of the plain
  // GL node.
  RETURN_IF_ERROR(tflite_gpu_runner_->InitializeWithModel(
      model, op_resolver.Get(), /*allow_quant_ops=*/true));

  // The shapes are cleared before refilling, then copied in batch, height, width, channel order.
  output_shapes_.clear();
  for (const tflite::gpu::BHWC& shape : tflite_gpu_runner_->GpuOutputShapes()) {
    output_shapes_.push_back(Tensor::Shape{shape.b, shape.h, shape.w, shape.c});
  }
  // This must be requested before `Build`, which is where a serialized model would be used.
  if (on_disk_cache_helper_.use_serialized_model()) {
    tflite_gpu_runner_->RequireSerializedModelInit();
  }
  // The identity combines the model's raw bytes, the GPU description and the inference options, so
  // cache files made for a different model, device or setting can be told apart.
  on_disk_cache_helper_.SetIdentity(
      absl::string_view(model.data(), model.size()), DeviceDescription(),
      options);
  // Caches are read before `Build` so it can use them. Saving comes after, once the compiled
  // programs exist.
  RETURN_IF_ERROR(on_disk_cache_helper_.ReadGpuCaches(*tflite_gpu_runner_));
  RETURN_IF_ERROR(tflite_gpu_runner_->Build());
  return on_disk_cache_helper_.SaveGpuCachesBasedOnBehavior(
      *tflite_gpu_runner_);
}

absl::Status InferenceCalculatorGlAdvancedImpl::GpuInferenceRunner::CheckInputs(
    const TensorSpan& tensor_span) const {
  const std::vector<tflite::gpu::BHWC>& shapes =
      tflite_gpu_runner_->GpuInputShapes();
  // The count is checked first, so indexing `shapes` and `tensor_span` below stays in range.
  if (tensor_span.size() != shapes.size()) {
    return absl::InvalidArgumentError(
        absl::StrCat("The model takes ", shapes.size(), " input tensors, got ",
                     tensor_span.size()));
  }
  for (size_t i = 0; i < shapes.size(); ++i) {
    const Tensor& tensor = *tensor_span[i];
    if (tensor.element_type() != Tensor::ElementType::kFloat32) {
      return absl::InvalidArgumentError(
          absl::StrCat("Input tensor ", i, " is not float32"));
    }
    // For example, an input of GPU shape {1, 257, 257, 3} must be 792588 bytes; a float32 [1, 256,
    // 256, 3] tensor (786432 bytes) is refused.
    if (static_cast<int64_t>(tensor.bytes()) != Bytes(shapes[i])) {
      return absl::InvalidArgumentError(
          absl::StrCat("Input tensor ", i, " has ", tensor.bytes(),
                       " bytes; the model's input takes ", Bytes(shapes[i])));
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<std::vector<Tensor>>
InferenceCalculatorGlAdvancedImpl::GpuInferenceRunner::Run(
    CalculatorContext* cc, const TensorSpan& tensor_span) {
  // A runner marked broken by an earlier failed invocation refuses every later call.
  RETURN_IF_ERROR(CheckNotBroken());
  RETURN_IF_ERROR(CheckInputs(tensor_span));
  std::vector<Tensor> outputs;
  RETURN_IF_ERROR(gl_context_->Run([&]() -> absl::Status {
    // Each input's own GL buffer is bound to the runner, so the caller's tensor is read in place.
    for (int i = 0; i < static_cast<int>(tensor_span.size()); ++i) {
      ASSIGN_OR_RETURN(auto input, tensor_span[i]->GetOpenGlBufferReadView(
                                       {"Input tensor", i}));
      RETURN_IF_ERROR(
          tflite_gpu_runner_->BindSSBOToInputTensor(input.name(), i));
    }
    outputs.reserve(output_shapes_.size());
    // New output tensors are allocated and bound on every run, so results already sent downstream
    // are never overwritten by the next invocation.
    for (size_t i = 0; i < output_shapes_.size(); ++i) {
      outputs.emplace_back(Tensor::ElementType::kFloat32, output_shapes_[i]);
      RETURN_IF_ERROR(tflite_gpu_runner_->BindSSBOToOutputTensor(
          outputs.back().GetOpenGlBufferWriteView().name(),
          static_cast<int>(i)));
    }
    // The profiler and trace scopes cover the invocation only. Both accept a null `cc`.
    GraphProfiler::Scope scope(
        TraceEvent::GPU_TASK_INVOKE_ADVANCED, cc,
        cc != nullptr ? cc->GetProfilingContext() : nullptr);
    std::optional<PerfettoTraceScope> trace_scope;
    if (cc != nullptr) {
      trace_scope.emplace(TraceEvent::GPU_TASK_INVOKE_ADVANCED,
                          "GPU_TASK_INVOKE_ADVANCED", cc);
    }
    // A failed invocation may leave the GPU program half run: the runner
    // is not reused.
    if (absl::Status status = tflite_gpu_runner_->Invoke(); !status.ok()) {
      // The error is passed to `MarkBroken`, whose status becomes this run's result. Later calls
      // then stop at `CheckNotBroken`.
      return MarkBroken(status);
    }
    return absl::OkStatus();
  }));
  // These are the same tensors bound as outputs, now written by the invocation.
  return outputs;
}

absl::StatusOr<std::unique_ptr<InferenceRunner>>
InferenceCalculatorGlAdvancedImpl::CreateInferenceRunner(
    CalculatorContext* cc) {
  auto runner = std::make_unique<GpuInferenceRunner>();
  // A runner whose Init fails is destroyed in its GL context here.
  RETURN_IF_ERROR(runner->Init(cc, gpu_helper().GetSharedGlContext()));
  return runner;
}

ORV_REGISTER_NODE(InferenceCalculatorGlAdvancedImpl);

}  // namespace api2
}  // namespace orvanta
