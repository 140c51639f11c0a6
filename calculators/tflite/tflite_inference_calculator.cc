// "TfLiteInferenceCalculator": the older inference node over TensorFlow
// Lite tensor records ("TENSORS", a std::vector<TfLiteTensor>) or GL buffers
// ("TENSORS_GPU", TfLiteGlBuffers). Four roads, fixed in Open:
// - CPU kernels, or the XNNPACK delegate, on records;
// - the GL delegate, with GL buffers bound once to the model's GPU ports and
//   copied into and out of on the GPU per packet;
// - the advanced GPU road: the TFLite GPU runner with the incoming buffers
//   bound directly (GPU input only); a request for OpenCL where none exists
//   runs on OpenGL with a warning.
//
// Output records own their data and dimensions: the packet keeps them alive
// however long it lives, so later invocations never change what an earlier
// packet holds. Output buffers are fresh per packet for the same reason.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/types/span.h"
#include "calculators/tflite/gl_buffers_packet.h"
#include "calculators/tflite/tflite_inference_calculator.pb.h"
#include "calculators/tflite/tflite_tensors_packet.h"
#include "compat/log/log.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/gpu/api.h"
#include "compat/tflite/gpu/gl/gl_buffer.h"
#include "compat/tflite/gpu/gl_delegate.h"
#include "compat/tflite/interpreter.h"
#include "compat/tflite/interpreter_builder.h"
#include "compat/tflite/xnnpack_delegate.h"
#include "framework/api2/packet.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/packet.h"
#include "gpu/gl_calculator_helper.h"
#include "util/task/status_macros.h"
#include "util/tflite/opencl_on_opengl.h"
#include "util/tflite/tflite_gpu_runner.h"
#include "util/tflite/tflite_model_loader.h"

namespace orvanta {
namespace {

using ::kavemi::TfLiteInferenceCalculatorOptions;
using regular_tflite::TfLiteModelLoader;
using ::tflite::gpu::gl::GlBuffer;
using TfLiteTensors = std::vector<TfLiteTensor>;
using GpuOptions = TfLiteInferenceCalculatorOptions::Delegate::Gpu;

// `use_gpu` is deprecated but still asks for the GPU.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool WantsGpu(const TfLiteInferenceCalculatorOptions& options) {
  // True for the deprecated `use_gpu` flag or for a `gpu` delegate message. A GPU tag on either
  // port also turns GPU inference on, but that is decided in Open, not here.
  return options.use_gpu() ||
         (options.has_delegate() && options.delegate().has_gpu());
}
#pragma GCC diagnostic pop

// A zeroed float buffer of `elements`, refusing counts GL cannot take.
absl::Status CreateFloatGlBuffer(int64_t elements, GlBuffer* buffer) {
  // The upper bound keeps the byte size within 32 bits: UINT32_MAX / 4 is 1073741823 floats, or
  // 4294967292 bytes. Zero or negative counts are refused too, such as those from a zero or
  // negative dimension.
  if (elements <= 0 ||
      elements > static_cast<int64_t>(UINT32_MAX / sizeof(float))) {
    return absl::InvalidArgumentError(
        absl::StrCat("TfLiteInferenceCalculator: a GL buffer of ", elements,
                     " floats cannot be made"));
  }
  // The cast to uint32_t happens only after the range check, so the count cannot wrap.
  return tflite::gpu::gl::CreateReadWriteShaderStorageBuffer<float>(
      static_cast<uint32_t>(elements), buffer);
}

// Elements of a tensor's dimensions, 64-bit.
int64_t TensorElementCount(const TfLiteIntArray* dims) {
  // Starts at 1, so a tensor with no dimensions counts as one element. For example, dims {1, 224,
  // 224, 3} give 150528.
  int64_t count = 1;
  for (int i = 0; i < dims->size; ++i) count *= dims->data[i];
  return count;
}

}  // namespace

// Open fixes one road from the tags and options. Process then runs each non-empty input through
// ProcessInputsCpu or ProcessInputsGpu, then Invoke, then either copies records out or goes
// through ProcessOutputsGpu. Close and the destructor release the GL objects with the context
// current.
class TfLiteInferenceCalculator : public CalculatorBase {
 public:
  static constexpr char kTensorsTag[] = "TENSORS";
  static constexpr char kTensorsGpuTag[] = "TENSORS_GPU";
  static constexpr char kModelTag[] = "MODEL";
  // Takes a BuiltinOpResolver side packet. It replaces the built-in resolver for both the
  // interpreter and the GPU runner.
  static constexpr char kCustomOpResolverTag[] = "CUSTOM_OP_RESOLVER";

  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;
  absl::Status Close(CalculatorContext* cc) override;
  // Releases the GPU runner, which Close leaves alone.
  ~TfLiteInferenceCalculator() override;

 private:
  // A bound (or read-back) buffer of the GPU roads.
  struct GPUData {
    // Float count of the bound tensor. It is also the size of each fresh output buffer made from
    // it.
    int64_t elements = 1;
    GlBuffer buffer;
  };

  absl::StatusOr<Packet> GetModelAsPacket(CalculatorContext* cc);
  const tflite::OpResolver& OpResolverOf(CalculatorContext* cc);
  absl::Status LoadModel(CalculatorContext* cc);
  absl::Status LoadDelegate(CalculatorContext* cc);
  absl::Status InitTFLiteGPURunner(CalculatorContext* cc);
  absl::Status ProcessInputsCpu(const TfLiteTensors& input_tensors);
  absl::Status ProcessInputsGpu(const TfLiteGlBuffers& input_tensors,
                                TfLiteGlBuffers& output_buffers);
  absl::Status Invoke();
  absl::Status ProcessOutputsGpu(CalculatorContext* cc,
                                 std::unique_ptr<TfLiteGlBuffers> buffers);
  // `fn` in the GL context with GPU inference, directly otherwise.
  absl::Status RunInContextIfNeeded(absl::AnyInvocable<absl::Status()> fn);

  // Set in Open when GPU is asked for or either port is TENSORS_GPU. LoadModel clears it again for
  // a quantized model without GPU output.
  bool gpu_inference_ = false;
  bool gpu_input_ = false;
  bool gpu_output_ = false;
  // Kept only when the input is GPU buffers, because the runner binds those buffers directly.
  bool use_advanced_gpu_api_ = false;
  // These four GPU settings keep their defaults unless the options carry a `delegate.gpu` message.
  // `use_gpu` alone leaves them as they are.
  bool allow_precision_loss_ = true;
  GpuOptions::Api api_ = GpuOptions::ANY;
  GpuOptions::InferenceUsage usage_ = GpuOptions::SUSTAINED_SPEED;
  // Set by LoadModel from the first model input only.
  bool use_quantized_tensors_ = false;
  // Set when a delegated run failed: the runtime's CPU retry dropped the
  // GL delegate, so the bound outputs would never be written again.
  absl::Status broken_;

  // Used when no CUSTOM_OP_RESOLVER side packet is given. As a member it outlives the builder and
  // the runner that receive a reference to it.
  tflite::ops::builtin::BuiltinOpResolverWithoutDefaultDelegates
      default_resolver_;
  // Opened only when GPU inference survives LoadModel.
  GlCalculatorHelper gpu_helper_;
  // Released in reverse: buffers and the interpreter before the delegate,
  // all before the model they read.
  Packet model_packet_;
  // Starts with a no-op deleter, so resetting it while empty does nothing. It is replaced by an
  // XNNPACK or GL delegate together with that delegate's own deleter.
  tflite::TfLiteDelegatePtr delegate_{nullptr, [](TfLiteDelegate*) {}};
  std::unique_ptr<tflite::Interpreter> interpreter_;
  // Exists only on the advanced GPU road, where there is no interpreter.
  std::unique_ptr<tflite::gpu::TFLiteGPURunner> tflite_gpu_runner_;
  // The advanced road's output shapes in the model's terms, for records.
  std::vector<std::vector<int>> storage_shapes_;
  // GL road only: one buffer per model input, bound to that input before the delegate is applied.
  std::vector<std::unique_ptr<GPUData>> gpu_data_in_;
  // On the GL road these are the bound output buffers. On the advanced road they are read back
  // into records, or, with GPU output, only their element counts are used.
  std::vector<std::unique_ptr<GPUData>> gpu_data_out_;
};

// Each side takes exactly one of TENSORS or TENSORS_GPU, so CPU-in/GPU-out and GPU-in/CPU-out are
// allowed. The model must come from exactly one source: giving both a path and a side packet fails
// as surely as giving neither.
absl::Status TfLiteInferenceCalculator::GetContract(CalculatorContract* cc) {
  RET_CHECK(cc->Inputs().HasTag(kTensorsTag) ^
            cc->Inputs().HasTag(kTensorsGpuTag));
  RET_CHECK(cc->Outputs().HasTag(kTensorsTag) ^
            cc->Outputs().HasTag(kTensorsGpuTag));
  const auto& options = cc->Options<TfLiteInferenceCalculatorOptions>();
  RET_CHECK(!options.model_path().empty() ^
            cc->InputSidePackets().HasTag(kModelTag))
      << "Either model as side packet or model path in options is required.";
  if (cc->Inputs().HasTag(kTensorsTag)) {
    cc->Inputs().Get(kTensorsTag, 0).Set<TfLiteTensors>();
  }
  if (cc->Inputs().HasTag(kTensorsGpuTag)) {
    cc->Inputs().Get(kTensorsGpuTag, 0).Set<TfLiteGlBuffers>();
  }
  if (cc->Outputs().HasTag(kTensorsTag)) {
    cc->Outputs().Get(kTensorsTag, 0).Set<TfLiteTensors>();
  }
  if (cc->Outputs().HasTag(kTensorsGpuTag)) {
    cc->Outputs().Get(kTensorsGpuTag, 0).Set<TfLiteGlBuffers>();
  }
  if (cc->InputSidePackets().HasTag(kModelTag)) {
    cc->InputSidePackets().Get(kModelTag, 0).Set<TfLiteModelPtr>();
  }
  if (cc->InputSidePackets().HasTag(kCustomOpResolverTag)) {
    cc->InputSidePackets()
        .Get(kCustomOpResolverTag, 0)
        .Set<tflite::ops::builtin::BuiltinOpResolver>();
  }
  // Must succeed before the contract is accepted, ahead of any model load.
  RET_CHECK_OK(TfLiteModelLoader::EnableOmbrixAssetRegistry());
  // The GL helper's contract is added whenever Open may start GPU inference. Open can only narrow
  // this, not widen it.
  if (WantsGpu(options) || cc->Inputs().HasTag(kTensorsGpuTag) ||
      cc->Outputs().HasTag(kTensorsGpuTag)) {
    RETURN_IF_ERROR(GlCalculatorHelper::UpdateContract(cc));
  }
  // Queued surplus may be dropped, which is why Process skips an empty input.
  cc->SetInputStreamHandler("FixedSizeInputStreamHandler");
  return absl::OkStatus();
}

absl::Status TfLiteInferenceCalculator::Open(CalculatorContext* cc) {
  // Outputs carry the input's timestamp, so downstream bounds can advance without waiting.
  cc->SetOffset(TimestampDiff(0));
  const auto& options = cc->Options<TfLiteInferenceCalculatorOptions>();
  gpu_input_ = cc->Inputs().HasTag(kTensorsGpuTag);
  gpu_output_ = cc->Outputs().HasTag(kTensorsGpuTag);
  gpu_inference_ = WantsGpu(options) || gpu_input_ || gpu_output_;
  // Only a `delegate.gpu` message tunes the GPU. `use_gpu` alone keeps precision loss allowed, any
  // API and sustained speed.
  if (options.has_delegate() && options.delegate().has_gpu()) {
    const GpuOptions& gpu = options.delegate().gpu();
    use_advanced_gpu_api_ = gpu.use_advanced_gpu_api();
    allow_precision_loss_ = gpu.allow_precision_loss();
    api_ = gpu.api();
    usage_ = gpu.usage();
  }
  if (use_advanced_gpu_api_ && !gpu_input_) {
    LOG(WARNING) << "Cannot use advanced GPU APIs, input must be GPU buffers."
                    "Falling back to the default TFLite API.";
    use_advanced_gpu_api_ = false;
  }
  // Checked only when the advanced road is kept. The label names the model in the warning: a path
  // "a.tflite" gives "model a.tflite", while a side-packet model names the node instead.
  if (use_advanced_gpu_api_ &&
      tflite::gpu::OpenClRequestRunsOnOpenGl(
          api_ == GpuOptions::OPENCL,
          options.model_path().empty()
              ? absl::StrCat("the model of node ", cc->NodeName())
              : absl::StrCat("model ", options.model_path()))) {
    api_ = GpuOptions::OPENGL;
  }
  // Rejected before the model is loaded, so no interpreter or GL object is made for a node that
  // cannot run.
  if ((gpu_input_ || gpu_output_) && options.has_delegate() &&
      options.delegate().has_tflite()) {
    // No delegate: nothing would read or write the GL buffers.
    return absl::InvalidArgumentError(
        "TfLiteInferenceCalculator: delegate tflite runs on the CPU kernels, "
        "which take and give no TENSORS_GPU");
  }
  // Must come before the quantization check, since it sets use_quantized_tensors_. On the advanced
  // road it loads nothing, and the flag stays false.
  RETURN_IF_ERROR(LoadModel(cc));
  // LoadModel forces the flag off when the output is GPU, so reaching this means GPU input with
  // record output.
  if (use_quantized_tensors_ && gpu_input_) {
    // The quantized model runs on the CPU, which cannot read GL buffers.
    return absl::InvalidArgumentError(
        "TfLiteInferenceCalculator: the model's first input is quantized, "
        "which runs on the CPU kernels, but the node takes TENSORS_GPU and "
        "gives TENSORS; no road serves that combination");
  }
  // The helper opens first so its GL context exists. The delegate, GL buffers or runner are then
  // created with that context current.
  if (gpu_inference_) {
    RETURN_IF_ERROR(gpu_helper_.Open(cc));
    return gpu_helper_.RunInGlContext([&]() -> absl::Status {
      return use_advanced_gpu_api_ ? InitTFLiteGPURunner(cc) : LoadDelegate(cc);
    });
  }
  // CPU: either XNNPACK or the plain kernels.
  return LoadDelegate(cc);
}

absl::StatusOr<Packet> TfLiteInferenceCalculator::GetModelAsPacket(
    CalculatorContext* cc) {
  const auto& options = cc->Options<TfLiteInferenceCalculatorOptions>();
  // The contract allows only one source, so checking the path first decides nothing between two
  // present sources.
  if (!options.model_path().empty()) {
    ASSIGN_OR_RETURN(api2::Packet<TfLiteModelPtr> model,
                     TfLiteModelLoader::LoadFromPath(options.model_path()));
    // Wrapped as an old-style packet so model_packet_ holds a path-loaded model the same way as a
    // side-packet one.
    return api2::ToOldPacket(std::move(model));
  }
  if (cc->InputSidePackets().HasTag(kModelTag)) {
    return cc->InputSidePackets().Get(kModelTag, 0);
  }
  return absl::NotFoundError(
      "Must specify TFLite model as path or loaded model.");
}

// The returned reference must outlive its users. The side packet's resolver lives with the side
// packet, and the default one lives with the node.
const tflite::OpResolver& TfLiteInferenceCalculator::OpResolverOf(
    CalculatorContext* cc) {
  if (cc->InputSidePackets().HasTag(kCustomOpResolverTag)) {
    return cc->InputSidePackets()
        .Get(kCustomOpResolverTag, 0)
        .Get<tflite::ops::builtin::BuiltinOpResolver>();
  }
  // No delegate is applied implicitly.
  return default_resolver_;
}

absl::Status TfLiteInferenceCalculator::LoadModel(CalculatorContext* cc) {
  if (use_advanced_gpu_api_) return absl::OkStatus();  // the runner loads it
  // model_packet_ keeps the model alive for as long as the interpreter built from it.
  ASSIGN_OR_RETURN(model_packet_, GetModelAsPacket(cc));
  const TfLiteModelPtr& model = model_packet_.Get<TfLiteModelPtr>();
  tflite::InterpreterBuilder builder(*model, OpResolverOf(cc));
  builder.SetNumThreads(
      cc->Options<TfLiteInferenceCalculatorOptions>().cpu_num_thread());
  builder(&interpreter_);
  RET_CHECK(interpreter_);
  // Tensors are allocated before their quantization and dimensions are read, here and in
  // LoadDelegate, and before any delegate is applied.
  RET_CHECK(interpreter_->AllocateTensors() == kTfLiteOk);
  // With GPU output, quantization is never checked, and the GPU road is kept even for a quantized
  // model.
  if (gpu_output_) {
    use_quantized_tensors_ = false;
    return absl::OkStatus();
  }
  const TfLiteTensor* first_input = interpreter_->input_tensor(0);
  // A model with no inputs gives a null first input and counts as not quantized.
  use_quantized_tensors_ =
      first_input != nullptr &&
      first_input->quantization.type == kTfLiteAffineQuantization;
  // Clearing this means Open neither opens the helper nor makes the GL delegate, so a quantized
  // model asked to use the GPU runs on the CPU kernels.
  if (use_quantized_tensors_) gpu_inference_ = false;
  return absl::OkStatus();
}

absl::Status TfLiteInferenceCalculator::LoadDelegate(CalculatorContext* cc) {
  const auto& options = cc->Options<TfLiteInferenceCalculatorOptions>();
  // The `tflite` delegate means the plain CPU kernels, with no delegate applied.
  if (options.has_delegate() && options.delegate().has_tflite()) {
    return absl::OkStatus();
  }
  if (!gpu_inference_) {
    if (!options.has_delegate() || !options.delegate().has_xnnpack()) {
      // nnapi, gpu on a quantized model, or nothing: the CPU kernels.
      return absl::OkStatus();
    }
    TfLiteXNNPackDelegateOptions xnnpack_opts =
        TfLiteXNNPackDelegateOptionsDefault();
    const int num_threads = options.delegate().xnnpack().num_threads();
    // -1 becomes 1 thread; any other value, such as 4, is passed through as it stands.
    xnnpack_opts.num_threads = num_threads == -1 ? 1 : num_threads;
    delegate_ =
        tflite::TfLiteDelegatePtr(TfLiteXNNPackDelegateCreate(&xnnpack_opts),
                                  &TfLiteXNNPackDelegateDelete);
    RET_CHECK(delegate_ != nullptr);
    // Applied after AllocateTensors. Failure fails Open.
    RET_CHECK(interpreter_->ModifyGraphWithDelegate(delegate_.get()) ==
              kTfLiteOk);
    return absl::OkStatus();
  }

  // The GL delegate; the GL context is current.
  TfLiteGpuDelegateOptions gl_options = TfLiteGpuDelegateOptionsDefault();
  // The proto boolean is mapped to the 1/0 the C options take.
  gl_options.compile_options.precision_loss_allowed =
      allow_precision_loss_ ? 1 : 0;
  gl_options.compile_options.preferred_gl_object_type =
      TFLITE_GL_OBJECT_TYPE_FASTEST;
  // Dynamic batch is off because the bound buffers are sized once from the load-time dimensions.
  gl_options.compile_options.dynamic_batch_enabled = 0;
  gl_options.compile_options.inline_parameters = 1;
  if (delegate_ == nullptr) {
    delegate_ = tflite::TfLiteDelegatePtr(TfLiteGpuDelegateCreate(&gl_options),
                                          &TfLiteGpuDelegateDelete);
  }
  RET_CHECK(delegate_ != nullptr);
  // Input buffers are sized from each input's dimensions, for example {1, 224, 224, 3} gives
  // 150528 floats. They are bound by tensor index before ModifyGraphWithDelegate, and
  // ProcessInputsGpu copies each packet into them.
  if (gpu_input_) {
    gpu_data_in_.resize(interpreter_->inputs().size());
    for (size_t i = 0; i < gpu_data_in_.size(); ++i) {
      gpu_data_in_[i] = std::make_unique<GPUData>();
      gpu_data_in_[i]->elements =
          TensorElementCount(interpreter_->input_tensor(i)->dims);
      RETURN_IF_ERROR(CreateFloatGlBuffer(gpu_data_in_[i]->elements,
                                          &gpu_data_in_[i]->buffer));
      RET_CHECK(TfLiteGpuDelegateBindBufferToTensor(
                    delegate_.get(), gpu_data_in_[i]->buffer.id(),
                    interpreter_->inputs()[i]) == kTfLiteOk);
    }
  }
  if (gpu_output_) {
    // Tensor indices in output order. The i-th buffer is bound to the i-th output tensor.
    const std::vector<int>& output_indices = interpreter_->outputs();
    gpu_data_out_.resize(output_indices.size());
    for (size_t i = 0; i < gpu_data_out_.size(); ++i) {
      gpu_data_out_[i] = std::make_unique<GPUData>();
      gpu_data_out_[i]->elements =
          TensorElementCount(interpreter_->output_tensor(i)->dims);
    }
    // Outputs stay in their GL buffers.
    interpreter_->SetAllowBufferHandleOutput(true);
    for (size_t i = 0; i < gpu_data_out_.size(); ++i) {
      RETURN_IF_ERROR(CreateFloatGlBuffer(gpu_data_out_[i]->elements,
                                          &gpu_data_out_[i]->buffer));
      RET_CHECK(TfLiteGpuDelegateBindBufferToTensor(
                    delegate_.get(), gpu_data_out_[i]->buffer.id(),
                    output_indices[i]) == kTfLiteOk);
    }
  }
  // The delegate is applied last, after every buffer is bound.
  RET_CHECK(interpreter_->ModifyGraphWithDelegate(delegate_.get()) ==
            kTfLiteOk);
  return absl::OkStatus();
}

absl::Status TfLiteInferenceCalculator::InitTFLiteGPURunner(
    CalculatorContext* cc) {
  // The model is loaded here because LoadModel returns early on this road.
  ASSIGN_OR_RETURN(model_packet_, GetModelAsPacket(cc));
  const TfLiteModelPtr& model = model_packet_.Get<TfLiteModelPtr>();
  // The field defaults to SUSTAINED_SPEED, so only an explicit UNSPECIFIED is refused.
  if (usage_ == GpuOptions::UNSPECIFIED) {
    return absl::InternalError("inference usage need to be specified.");
  }
  tflite::gpu::InferenceOptions options;
  // Every usage other than FAST_SINGLE_ANSWER becomes SUSTAINED_SPEED.
  options.usage = usage_ == GpuOptions::FAST_SINGLE_ANSWER
                      ? tflite::gpu::InferenceUsage::FAST_SINGLE_ANSWER
                      : tflite::gpu::InferenceUsage::SUSTAINED_SPEED;
  // Only the first priority follows the precision option; the other two are left to the runner.
  options.priority1 = allow_precision_loss_
                          ? tflite::gpu::InferencePriority::MIN_LATENCY
                          : tflite::gpu::InferencePriority::MAX_PRECISION;
  options.priority2 = tflite::gpu::InferencePriority::AUTO;
  options.priority3 = tflite::gpu::InferencePriority::AUTO;
  tflite_gpu_runner_ = std::make_unique<tflite::gpu::TFLiteGPURunner>(options);
  switch (api_) {
    case GpuOptions::OPENCL:
      tflite_gpu_runner_->SelectOpenClBackend();
      break;
    case GpuOptions::OPENGL:
      tflite_gpu_runner_->SelectOpenGlBackend();
      break;
    default:
      break;  // the runner's own order
  }
  // Initialized after the back end is chosen and before Build.
  RETURN_IF_ERROR(tflite_gpu_runner_->InitializeWithModel(
      *model, OpResolverOf(cc), /*allow_quant_ops=*/true));
  const size_t num_outputs = tflite_gpu_runner_->GpuOutputShapes().size();
  // Record output needs the model's shapes, since the GPU shapes may differ in layout.
  if (!gpu_output_) {
    // Records of the model's output shapes receive the GPU results.
    ASSIGN_OR_RETURN(storage_shapes_,
                     StorageShapesForGpuOutputs(
                         num_outputs, tflite_gpu_runner_->ModelOutputShapes()));
  }
  // One buffer per GPU output. It is read back for records, while with GPU output only its element
  // count sizes the fresh buffers.
  gpu_data_out_.resize(num_outputs);
  for (size_t i = 0; i < num_outputs; ++i) {
    gpu_data_out_[i] = std::make_unique<GPUData>();
    ASSIGN_OR_RETURN(gpu_data_out_[i]->elements,
                     tflite_gpu_runner_->GetOutputElements(i));
    RETURN_IF_ERROR(CreateFloatGlBuffer(gpu_data_out_[i]->elements,
                                        &gpu_data_out_[i]->buffer));
  }
  return tflite_gpu_runner_->Build();
}

absl::Status TfLiteInferenceCalculator::RunInContextIfNeeded(
    absl::AnyInvocable<absl::Status()> fn) {
  // With GPU inference, every GL call of the run, including buffer creation and reads, runs in the
  // helper's context.
  if (gpu_inference_) return gpu_helper_.RunInGlContext(std::move(fn));
  return fn();
}

absl::Status TfLiteInferenceCalculator::Process(CalculatorContext* cc) {
  // Once set, every later packet fails with the same error.
  RETURN_IF_ERROR(broken_);
  const Packet& input =
      cc->Inputs().Get(gpu_input_ ? kTensorsGpuTag : kTensorsTag, 0).Value();
  // No input: no run, rather than running again on stale inputs.
  if (input.IsEmpty()) return absl::OkStatus();
  return RunInContextIfNeeded([&]() -> absl::Status {
    // Made up front so the advanced road with GPU output can fill it while binding. It is passed
    // to ProcessOutputsGpu, which emits it.
    auto output_buffers = std::make_unique<TfLiteGlBuffers>();
    if (gpu_input_) {
      RETURN_IF_ERROR(
          ProcessInputsGpu(input.Get<TfLiteGlBuffers>(), *output_buffers));
    } else {
      RETURN_IF_ERROR(ProcessInputsCpu(input.Get<TfLiteTensors>()));
    }
    RETURN_IF_ERROR(Invoke());
    // The advanced road always goes through ProcessOutputsGpu, even when it emits records.
    if (gpu_output_ || use_advanced_gpu_api_) {
      return ProcessOutputsGpu(cc, std::move(output_buffers));
    }
    std::vector<OwnedTfLiteTensor> outputs;
    outputs.reserve(interpreter_->outputs().size());
    for (size_t i = 0; i < interpreter_->outputs().size(); ++i) {
      // Each record is copied out, so the next Invoke cannot change it.
      outputs.push_back(CopyTfLiteTensor(*interpreter_->output_tensor(i)));
    }
    cc->Outputs()
        .Get(kTensorsTag, 0)
        .AddPacket(
            MakeTfLiteTensorsPacket(std::move(outputs), cc->InputTimestamp()));
    return absl::OkStatus();
  });
}

absl::Status TfLiteInferenceCalculator::Invoke() {
  if (use_advanced_gpu_api_) {
    // A runner failure is reported but does not set broken_.
    RET_CHECK(tflite_gpu_runner_->Invoke().ok());
    return absl::OkStatus();
  }
  const absl::Status status = [&]() -> absl::Status {
    RET_CHECK(interpreter_->Invoke() == kTfLiteOk);
    return absl::OkStatus();
  }();
  // Only a failure with GPU inference marks the node broken. After a CPU failure the next packet
  // runs normally.
  if (!status.ok() && gpu_inference_) {
    broken_ = absl::FailedPreconditionError(absl::StrCat(
        "TfLiteInferenceCalculator: the GL delegate is unusable since an "
        "invocation failed: ",
        status.ToString()));
  }
  return status;
}

absl::Status TfLiteInferenceCalculator::ProcessInputsCpu(
    const TfLiteTensors& input_tensors) {
  // An empty vector fails here before the count comparison.
  RET_CHECK(input_tensors.size() > 0);
  if (input_tensors.size() != interpreter_->inputs().size()) {
    return absl::InvalidArgumentError(
        absl::StrCat("TfLiteInferenceCalculator: ", input_tensors.size(),
                     " input tensors for a model with ",
                     interpreter_->inputs().size(), " inputs"));
  }
  for (size_t i = 0; i < input_tensors.size(); ++i) {
    const TfLiteTensor* input_tensor = &input_tensors[i];
    RET_CHECK(input_tensor->data.raw);
    TfLiteTensor* model_input = interpreter_->input_tensor(i);
    // Both type and byte size must match; no conversion is done. A float32 input of 16 bytes ([1,
    // 4]) against a model input of 32 bytes ([1, 8]) is refused.
    if (input_tensor->type != model_input->type ||
        input_tensor->bytes != model_input->bytes) {
      return absl::InvalidArgumentError(absl::StrCat(
          "TfLiteInferenceCalculator: input ", i, " is ",
          TfLiteTypeGetName(input_tensor->type), " of ", input_tensor->bytes,
          " bytes; the model takes ", TfLiteTypeGetName(model_input->type),
          " of ", model_input->bytes, " bytes"));
    }
    std::memcpy(model_input->data.raw, input_tensor->data.raw,
                input_tensor->bytes);
  }
  return absl::OkStatus();
}

absl::Status TfLiteInferenceCalculator::ProcessInputsGpu(
    const TfLiteGlBuffers& input_tensors, TfLiteGlBuffers& output_buffers) {
  if (use_advanced_gpu_api_) {
    RET_CHECK(!input_tensors.empty());
    const size_t model_inputs = tflite_gpu_runner_->GpuInputShapes().size();
    if (input_tensors.size() != model_inputs) {
      return absl::InvalidArgumentError(absl::StrCat(
          "TfLiteInferenceCalculator: ", input_tensors.size(),
          " GL buffers for a model with ", model_inputs, " inputs"));
    }
    for (size_t i = 0; i < input_tensors.size(); ++i) {
      // Incoming buffers are bound in place each packet, with no copy. The input packet keeps them
      // alive through Invoke.
      RETURN_IF_ERROR(tflite_gpu_runner_->BindSSBOToInputTensor(
          input_tensors[i].id(), static_cast<int>(i)));
    }
    if (gpu_output_) {
      // Fresh buffers are bound each packet, so the emitted buffers are never rewritten by a later
      // run.
      output_buffers.resize(gpu_data_out_.size());
      for (size_t j = 0; j < gpu_data_out_.size(); ++j) {
        RETURN_IF_ERROR(CreateFloatGlBuffer(gpu_data_out_[j]->elements,
                                            &output_buffers[j]));
        RETURN_IF_ERROR(tflite_gpu_runner_->BindSSBOToOutputTensor(
            output_buffers[j].id(), static_cast<int>(j)));
      }
    } else {
      // Record output reuses the same buffers, rebound each packet and read back after Invoke.
      for (size_t j = 0; j < gpu_data_out_.size(); ++j) {
        RETURN_IF_ERROR(tflite_gpu_runner_->BindSSBOToOutputTensor(
            gpu_data_out_[j]->buffer.id(), static_cast<int>(j)));
      }
    }
    return absl::OkStatus();
  }
  RET_CHECK(input_tensors.size() > 0);
  // The count is compared with the buffers bound at load, one per model input.
  if (input_tensors.size() != gpu_data_in_.size()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "TfLiteInferenceCalculator: ", input_tensors.size(),
        " GL buffers for a model with ", gpu_data_in_.size(), " inputs"));
  }
  for (size_t i = 0; i < input_tensors.size(); ++i) {
    // A GPU-side copy into the bound input buffer, which the delegate reads on Invoke.
    RETURN_IF_ERROR(
        tflite::gpu::gl::CopyBuffer(input_tensors[i], gpu_data_in_[i]->buffer));
  }
  return absl::OkStatus();
}

absl::Status TfLiteInferenceCalculator::ProcessOutputsGpu(
    CalculatorContext* cc, std::unique_ptr<TfLiteGlBuffers> buffers) {
  if (use_advanced_gpu_api_ && !gpu_output_) {
    std::vector<OwnedTfLiteTensor> outputs(gpu_data_out_.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
      OwnedTfLiteTensor& t = outputs[i];
      t.type = kTfLiteFloat32;
      // The element count comes from the stored model shape: {1, 2, 3} gives 6 floats, resized to
      // 24 bytes.
      t.dims = storage_shapes_[i];
      int64_t elements = 1;
      for (int dim : t.dims) elements *= dim;
      t.data.resize(static_cast<size_t>(elements) * sizeof(float));
      RETURN_IF_ERROR(gpu_data_out_[i]->buffer.Read(
          absl::MakeSpan(reinterpret_cast<float*>(t.data.data()), elements)));
    }
    cc->Outputs()
        .Get(kTensorsTag, 0)
        .AddPacket(
            MakeTfLiteTensorsPacket(std::move(outputs), cc->InputTimestamp()));
    return absl::OkStatus();
  }
  // On the GL road the bound outputs are copied into fresh buffers. On the advanced road the
  // buffers bound in ProcessInputsGpu already hold the results and are emitted as they are.
  if (!use_advanced_gpu_api_) {
    // Fresh buffers: the bound ones are rewritten by the next run.
    buffers->resize(gpu_data_out_.size());
    for (size_t i = 0; i < gpu_data_out_.size(); ++i) {
      RETURN_IF_ERROR(
          CreateFloatGlBuffer(gpu_data_out_[i]->elements, &(*buffers)[i]));
      RETURN_IF_ERROR(
          tflite::gpu::gl::CopyBuffer(gpu_data_out_[i]->buffer, (*buffers)[i]));
    }
  }
  cc->Outputs()
      .Get(kTensorsGpuTag, 0)
      .Add(buffers.release(), cc->InputTimestamp());
  return absl::OkStatus();
}

absl::Status TfLiteInferenceCalculator::Close(CalculatorContext* /*cc*/) {
  // The interpreter goes before the delegate it uses. GL buffers are cleared only when a delegate
  // existed and GPU inference ran.
  auto release = [this] {
    interpreter_.reset();
    if (delegate_ != nullptr) {
      delegate_.reset();
      if (gpu_inference_) {
        gpu_data_in_.clear();
        gpu_data_out_.clear();
      }
    }
  };
  // In the GL context when there is one; a helper never opened does nothing.
  if (gpu_inference_) {
    // The status of the context run is not checked, and Close always succeeds.
    gpu_helper_.RunInGlContext(release);
  } else {
    release();
  }
  return absl::OkStatus();
}

TfLiteInferenceCalculator::~TfLiteInferenceCalculator() {
  // The runner and the advanced road's buffers, with their context current;
  // nothing to do where the helper never opened.
  gpu_helper_.RunInGlContext([this] {
    // The runner goes first, then the buffers bound to it, then the interpreter before its
    // delegate.
    tflite_gpu_runner_.reset();
    gpu_data_out_.clear();
    gpu_data_in_.clear();
    interpreter_.reset();
    delegate_.reset();
  });
}

REGISTER_CALCULATOR(TfLiteInferenceCalculator);

}  // namespace orvanta
