// "TfLiteInferenceCalculator": the older inference node over TensorFlow
// Lite tensor records ("TENSORS", a std::vector<TfLiteTensor>), on the CPU
// kernels or the XNNPACK delegate.
//
// TensorFlow Lite's GL delegate and GPU runner are not in this build: a
// node asking for GPU inference with CPU records in and out runs on the CPU
// (logged once), and "TENSORS_GPU" ports are refused in the contract.
//
// Output records own their data and dimensions: the packet keeps them alive
// however long it lives, so later invocations never change what an earlier
// packet holds.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "calculators/tflite/tflite_inference_calculator.pb.h"
#include "calculators/tflite/tflite_tensors_packet.h"
#include "compat/log/log.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/interpreter.h"
#include "compat/tflite/interpreter_builder.h"
#include "compat/tflite/xnnpack_delegate.h"
#include "framework/api2/packet.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/packet.h"
#include "util/task/status_macros.h"
#include "util/tflite/tflite_model_loader.h"

namespace orvanta {
namespace {

constexpr char kTensorsTag[] = "TENSORS";
constexpr char kTensorsGpuTag[] = "TENSORS_GPU";
constexpr char kModelTag[] = "MODEL";
constexpr char kCustomOpResolverTag[] = "CUSTOM_OP_RESOLVER";

using ::kavemi::TfLiteInferenceCalculatorOptions;
using regular_tflite::TfLiteModelLoader;
using TfLiteTensors = std::vector<TfLiteTensor>;

// Records of the interpreter's outputs with copies of their data.
Packet CopyOutputs(tflite::Interpreter& interpreter, Timestamp timestamp) {
  std::vector<OwnedTfLiteTensor> outputs;
  outputs.reserve(interpreter.outputs().size());
  for (size_t i = 0; i < interpreter.outputs().size(); ++i) {
    outputs.push_back(CopyTfLiteTensor(*interpreter.output_tensor(i)));
  }
  return MakeTfLiteTensorsPacket(std::move(outputs), timestamp);
}

// `use_gpu` is deprecated but still asks for the GPU.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool WantsGpu(const TfLiteInferenceCalculatorOptions& options) {
  return options.use_gpu() ||
         (options.has_delegate() && options.delegate().has_gpu());
}
#pragma GCC diagnostic pop

}  // namespace

class TfLiteInferenceCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc);
  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;
  absl::Status Close(CalculatorContext* cc) override;

 private:
  absl::StatusOr<Packet> GetModelAsPacket(CalculatorContext* cc);
  absl::Status LoadModel(CalculatorContext* cc);
  absl::Status LoadDelegate(CalculatorContext* cc);
  absl::Status CopyInputs(const TfLiteTensors& input_tensors);

  // Released in reverse: the interpreter before its delegate, both before
  // the model they read.
  Packet model_packet_;
  tflite::TfLiteDelegatePtr delegate_{nullptr, [](TfLiteDelegate*) {}};
  std::unique_ptr<tflite::Interpreter> interpreter_;
};

absl::Status TfLiteInferenceCalculator::GetContract(CalculatorContract* cc) {
  RET_CHECK(cc->Inputs().HasTag(kTensorsTag) ^
            cc->Inputs().HasTag(kTensorsGpuTag));
  RET_CHECK(cc->Outputs().HasTag(kTensorsTag) ^
            cc->Outputs().HasTag(kTensorsGpuTag));
  const auto& options = cc->Options<TfLiteInferenceCalculatorOptions>();
  RET_CHECK(!options.model_path().empty() ^
            cc->InputSidePackets().HasTag(kModelTag))
      << "Either model as side packet or model path in options is required.";
  if (cc->Inputs().HasTag(kTensorsGpuTag) ||
      cc->Outputs().HasTag(kTensorsGpuTag)) {
    return absl::UnimplementedError(
        "TfLiteInferenceCalculator: TENSORS_GPU needs TensorFlow Lite's GL "
        "delegate, which this build does not have; use TENSORS");
  }
  cc->Inputs().Get(kTensorsTag, 0).Set<TfLiteTensors>();
  cc->Outputs().Get(kTensorsTag, 0).Set<TfLiteTensors>();
  if (cc->InputSidePackets().HasTag(kModelTag)) {
    cc->InputSidePackets().Get(kModelTag, 0).Set<TfLiteModelPtr>();
  }
  if (cc->InputSidePackets().HasTag(kCustomOpResolverTag)) {
    cc->InputSidePackets()
        .Get(kCustomOpResolverTag, 0)
        .Set<tflite::ops::builtin::BuiltinOpResolver>();
  }
  RET_CHECK_OK(TfLiteModelLoader::EnableOmbrixAssetRegistry());
  cc->SetInputStreamHandler("FixedSizeInputStreamHandler");
  return absl::OkStatus();
}

absl::Status TfLiteInferenceCalculator::Open(CalculatorContext* cc) {
  cc->SetOffset(TimestampDiff(0));
  if (WantsGpu(cc->Options<TfLiteInferenceCalculatorOptions>())) {
    LOG(WARNING) << "GPU inference is not available in this build; "
                    "TfLiteInferenceCalculator runs on the CPU.";
  }
  RETURN_IF_ERROR(LoadModel(cc));
  return LoadDelegate(cc);
}

absl::StatusOr<Packet> TfLiteInferenceCalculator::GetModelAsPacket(
    CalculatorContext* cc) {
  const auto& options = cc->Options<TfLiteInferenceCalculatorOptions>();
  if (!options.model_path().empty()) {
    ASSIGN_OR_RETURN(api2::Packet<TfLiteModelPtr> model,
                     TfLiteModelLoader::LoadFromPath(options.model_path()));
    return api2::ToOldPacket(std::move(model));
  }
  if (cc->InputSidePackets().HasTag(kModelTag)) {
    return cc->InputSidePackets().Get(kModelTag, 0);
  }
  return absl::NotFoundError(
      "Must specify TFLite model as path or loaded model.");
}

absl::Status TfLiteInferenceCalculator::LoadModel(CalculatorContext* cc) {
  ASSIGN_OR_RETURN(model_packet_, GetModelAsPacket(cc));
  const TfLiteModelPtr& model = model_packet_.Get<TfLiteModelPtr>();
  tflite::ops::builtin::BuiltinOpResolverWithoutDefaultDelegates
      default_resolver;
  const tflite::OpResolver* resolver = &default_resolver;
  if (cc->InputSidePackets().HasTag(kCustomOpResolverTag)) {
    resolver = &cc->InputSidePackets()
                    .Get(kCustomOpResolverTag, 0)
                    .Get<tflite::ops::builtin::BuiltinOpResolver>();
  }
  tflite::InterpreterBuilder builder(*model, *resolver);
  builder.SetNumThreads(
      cc->Options<TfLiteInferenceCalculatorOptions>().cpu_num_thread());
  builder(&interpreter_);
  RET_CHECK(interpreter_);
  RET_CHECK(interpreter_->AllocateTensors() == kTfLiteOk);
  return absl::OkStatus();
}

absl::Status TfLiteInferenceCalculator::LoadDelegate(CalculatorContext* cc) {
  const auto& options = cc->Options<TfLiteInferenceCalculatorOptions>();
  if (!options.has_delegate() || !options.delegate().has_xnnpack()) {
    // tflite, nnapi, gpu (absent here) or nothing: the CPU kernels.
    return absl::OkStatus();
  }
  TfLiteXNNPackDelegateOptions xnnpack_opts =
      TfLiteXNNPackDelegateOptionsDefault();
  const int num_threads = options.delegate().xnnpack().num_threads();
  xnnpack_opts.num_threads = num_threads == -1 ? 1 : num_threads;
  delegate_ = tflite::TfLiteDelegatePtr(
      TfLiteXNNPackDelegateCreate(&xnnpack_opts), &TfLiteXNNPackDelegateDelete);
  RET_CHECK(delegate_ != nullptr);
  RET_CHECK(interpreter_->ModifyGraphWithDelegate(delegate_.get()) ==
            kTfLiteOk);
  return absl::OkStatus();
}

absl::Status TfLiteInferenceCalculator::CopyInputs(
    const TfLiteTensors& input_tensors) {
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

absl::Status TfLiteInferenceCalculator::Process(CalculatorContext* cc) {
  const Packet& input = cc->Inputs().Get(kTensorsTag, 0).Value();
  // No input: no run, rather than running again on stale inputs.
  if (input.IsEmpty()) return absl::OkStatus();
  RETURN_IF_ERROR(CopyInputs(input.Get<TfLiteTensors>()));
  RET_CHECK(interpreter_->Invoke() == kTfLiteOk);
  cc->Outputs()
      .Get(kTensorsTag, 0)
      .AddPacket(CopyOutputs(*interpreter_, cc->InputTimestamp()));
  return absl::OkStatus();
}

absl::Status TfLiteInferenceCalculator::Close(CalculatorContext* /*cc*/) {
  interpreter_.reset();
  delegate_.reset();
  return absl::OkStatus();
}

REGISTER_CALCULATOR(TfLiteInferenceCalculator);

}  // namespace orvanta
