/*
 * Runs a TensorFlow Lite interpreter, with one delegate applied when given, as an InferenceRunner.
 * The factory at the end builds the interpreter and allocates its tensors once. The runner then
 * owns the interpreter together with the model packet and the delegate. Each Run resizes any
 * dynamic-shape inputs and re-allocates, copies every input into the interpreter's buffers,
 * invokes under a profiler scope, and builds fresh CPU tensors from the outputs. Resizing comes
 * before copying because re-allocation can move the input buffers.
 */
#include "calculators/tensor/inference_interpreter_delegate_runner.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "compat/tflite/interpreter.h"
#include "compat/tflite/interpreter_builder.h"
#include "framework/profiler/graph_profiler.h"
#include "framework/profiler/trace_event.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace regular_tflite {
namespace {

// Product of the tensor's dims: [1, 4] gives 4, a rank-0 tensor gives 1, and any zero dim gives 0.
size_t ModelTensorElements(const TfLiteTensor& t) {
  size_t n = 1;
  for (int i = 0; i < t.dims->size; ++i) n *= t.dims->data[i];
  return n;
}

// Writes `text` as a one-string vector in the runtime's string layout:
// count, count + 1 offsets from the buffer start, then the characters.
absl::Status WriteOneString(const std::string& text, TfLiteTensor* input) {
  // For one string the header is three int32 values, 12 bytes: the count 1, the offset of the
  // first character, and the offset one past the last. For "hi" that is {1, 12, 14}, with 14 bytes
  // in all.
  const int32_t header = 3 * sizeof(int32_t);
  const int32_t offsets[3] = {1, header,
                              header + static_cast<int32_t>(text.size())};
  const size_t total = header + text.size();
  TfLiteTensorRealloc(total, input);
  // If the call did not give the tensor a buffer of exactly `total` bytes, the copies below could
  // overrun it, so that case is refused instead.
  if (input->data.raw == nullptr || input->bytes != total) {
    return absl::InternalError(
        "The model's string input cannot take a dynamic buffer");
  }
  std::memcpy(input->data.raw, offsets, header);
  std::memcpy(input->data.raw + header, text.data(), text.size());
  return absl::OkStatus();
}

// Holds no per-call state beyond the interpreter's own buffers, so each Run overwrites the
// previous call's inputs and outputs.
class InferenceInterpreterDelegateRunner : public InferenceRunner {
 public:
  InferenceInterpreterDelegateRunner(
      api2::Packet<TfLiteModelPtr> model, TfLiteDelegatePtr delegate,
      std::unique_ptr<tflite::Interpreter> interpreter)
      : model_(std::move(model)),
        delegate_(std::move(delegate)),
        interpreter_(std::move(interpreter)) {}

  absl::StatusOr<std::vector<Tensor>> Run(
      CalculatorContext* cc, const TensorSpan& tensor_span) override;

 private:
  absl::Status ResizeDynamicInputs(const TensorSpan& tensor_span);
  absl::Status CopyInput(int index, const Tensor& tensor);
  absl::StatusOr<Tensor> MakeOutput(int index);

  // Released in reverse: the interpreter, then its delegate, then the
  // model both read.
  api2::Packet<TfLiteModelPtr> model_;
  TfLiteDelegatePtr delegate_;
  std::unique_ptr<tflite::Interpreter> interpreter_;
};

absl::Status InferenceInterpreterDelegateRunner::ResizeDynamicInputs(
    const TensorSpan& tensor_span) {
  bool resized = false;
  for (int i = 0; i < static_cast<int>(tensor_span.size()); ++i) {
    const Tensor::Shape& shape = tensor_span[i]->shape();
    if (!shape.is_dynamic) continue;
    // Span position i feeds the model input whose tensor index is inputs()[i]. A strict resize may
    // change only the dims the model leaves unknown, and a refused shape is reported with its
    // dims, e.g. [1,3,224].
    const int tensor_index = interpreter_->inputs()[i];
    if (interpreter_->ResizeInputTensorStrict(tensor_index, shape.dims) !=
        kTfLiteOk) {
      return absl::InvalidArgumentError(
          absl::StrCat("Model input ", i, " cannot be resized to [",
                       absl::StrJoin(shape.dims, ","), "]"));
    }
    resized = true;
  }
  // One AllocateTensors after all the resizes. When no input is dynamic, the allocation made in
  // the factory stands.
  if (resized) {
    RET_CHECK(interpreter_->AllocateTensors() == kTfLiteOk)
        << "re-allocating tensors after resizing dynamic inputs";
  }
  return absl::OkStatus();
}

absl::Status InferenceInterpreterDelegateRunner::CopyInput(
    int index, const Tensor& tensor) {
  TfLiteTensor* input = interpreter_->input_tensor(index);
  RET_CHECK(input != nullptr);
  switch (input->type) {
    case kTfLiteFloat32:
    case kTfLiteInt32:
    case kTfLiteUInt8:
    case kTfLiteInt8:
    case kTfLiteBool: {
      // Plain types are copied byte for byte, so the sizes must match exactly: a [1, 4] float32
      // model input takes 16 bytes, and a 12-byte tensor is refused.
      if (tensor.bytes() != input->bytes) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Input tensor ", index, " has ", tensor.bytes(),
            " bytes, the model input ", input->bytes));
      }
      ASSIGN_OR_RETURN(auto view,
                       tensor.GetCpuReadView({"Input tensor", index}));
      std::memcpy(input->data.raw, view.buffer<char>(), tensor.bytes());
      return absl::OkStatus();
    }
    case kTfLiteString: {
      // The whole tensor's bytes become one string, so the model input must have exactly one
      // element.
      if (ModelTensorElements(*input) != 1) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Model input ", index, " must hold exactly one string"));
      }
      std::string text;
      {
        ASSIGN_OR_RETURN(auto view,
                         tensor.GetCpuReadView({"Input tensor", index}));
        text.assign(view.buffer<char>(), tensor.bytes());
      }
      return WriteOneString(text, input);
    }
    default:
      // float16 among them: the typed float access has no buffer for it.
      return absl::InvalidArgumentError(
          absl::StrCat("Unsupported input tensor type:", input->type));
  }
}

absl::StatusOr<Tensor> InferenceInterpreterDelegateRunner::MakeOutput(
    int index) {
  const TfLiteTensor* output = interpreter_->output_tensor(index);
  RET_CHECK(output != nullptr);
  Tensor::ElementType element_type;
  // Stays default except for the 8-bit types, which carry the model's scale and zero point.
  Tensor::QuantizationParameters quantization;
  switch (output->type) {
    case kTfLiteFloat32:
      element_type = Tensor::ElementType::kFloat32;
      break;
    case kTfLiteInt32:
      element_type = Tensor::ElementType::kInt32;
      break;
    case kTfLiteUInt8:
      element_type = Tensor::ElementType::kUInt8;
      quantization = {output->params.scale, output->params.zero_point};
      break;
    case kTfLiteInt8:
      element_type = Tensor::ElementType::kInt8;
      quantization = {output->params.scale, output->params.zero_point};
      break;
    case kTfLiteBool:
      element_type = Tensor::ElementType::kBool;
      break;
    default:
      return absl::InvalidArgumentError(absl::StrCat(
          "Unsupported output tensor type:", TfLiteTypeGetName(output->type)));
  }
  std::vector<int> dims(output->dims->data,
                        output->dims->data + output->dims->size);
  Tensor tensor(element_type, Tensor::Shape(std::move(dims)), quantization);
  // The shape and type must account for every byte the interpreter holds: a [1, 4] float32 output
  // must be 16 bytes.
  if (tensor.bytes() != output->bytes || output->data.raw == nullptr) {
    return absl::InternalError(absl::StrCat(
        "Model output ", index, " holds ", output->bytes,
        " bytes where its shape and type need ", tensor.bytes()));
  }
  {
    auto view = tensor.GetCpuWriteView();
    std::memcpy(view.buffer<char>(), output->data.raw, tensor.bytes());
  }
  return tensor;
}

absl::StatusOr<std::vector<Tensor>> InferenceInterpreterDelegateRunner::Run(
    CalculatorContext* cc, const TensorSpan& tensor_span) {
  // Inputs are matched to the model by position only, so their count must equal the model's.
  RET_CHECK_EQ(interpreter_->inputs().size(), tensor_span.size());
  RETURN_IF_ERROR(ResizeDynamicInputs(tensor_span));
  for (int i = 0; i < static_cast<int>(tensor_span.size()); ++i) {
    RETURN_IF_ERROR(CopyInput(i, *tensor_span[i]));
  }
  {
    // Only Invoke is timed. When cc is null, no profiling context is passed.
    GraphProfiler::Scope scope(TraceEvent::CPU_TASK_INVOKE, cc,
                               cc != nullptr ? cc->GetProfilingContext()
                                             : nullptr);
    RET_CHECK(interpreter_->Invoke() == kTfLiteOk);
  }
  std::vector<Tensor> outputs;
  outputs.reserve(interpreter_->outputs().size());
  // Outputs come back in the model's output order, one new tensor each. An unsupported output type
  // ends the run with no partial result.
  for (size_t j = 0; j < interpreter_->outputs().size(); ++j) {
    ASSIGN_OR_RETURN(Tensor tensor, MakeOutput(static_cast<int>(j)));
    outputs.push_back(std::move(tensor));
  }
  return outputs;
}

}  // namespace

absl::StatusOr<std::unique_ptr<InferenceRunner>>
CreateInferenceInterpreterDelegateRunner(
    api2::Packet<TfLiteModelPtr> model,
    api2::Packet<tflite::OpResolver> op_resolver, TfLiteDelegatePtr delegate,
    int interpreter_num_threads) {
  RET_CHECK(!model.IsEmpty() && !op_resolver.IsEmpty());
  tflite::InterpreterBuilder interpreter_builder(**model, *op_resolver);
  // The builder gets a raw pointer. Ownership stays with `delegate`, which moves into the runner
  // beside the interpreter.
  if (delegate != nullptr) interpreter_builder.AddDelegate(delegate.get());
  interpreter_builder.SetNumThreads(interpreter_num_threads);
  std::unique_ptr<tflite::Interpreter> interpreter;
  RET_CHECK(interpreter_builder(&interpreter) == kTfLiteOk);
  RET_CHECK(interpreter);
  // Allocating here lets a Run with no dynamic inputs copy straight into the buffers.
  RET_CHECK(interpreter->AllocateTensors() == kTfLiteOk);
  return std::make_unique<InferenceInterpreterDelegateRunner>(
      std::move(model), std::move(delegate), std::move(interpreter));
}

}  // namespace regular_tflite
}  // namespace orvanta
