#include "compat/tflite/interpreter.h"

#include <utility>

#include "base/race_detection.h"
#include "compat/tflite/interpreter_utils.h"

namespace tflite {
namespace impl {
namespace {

// The runtime library is not instrumented and its own copies of tensor
// memory are not tracked (scripts/tsan.supp): ThreadSanitizer would see
// neither its reads of the inputs nor its writes of the outputs. They are
// declared here, on the calling thread, so that another thread touching a
// tensor while it runs is reported against this call.
void DeclareRunAccesses([[maybe_unused]] const TfLiteInterpreter* interpreter) {
#ifdef ORV_THREAD_SANITIZER
  for (int32_t i = 0; i < TfLiteInterpreterGetInputTensorCount(interpreter);
       ++i) {
    const TfLiteTensor* t = TfLiteInterpreterGetInputTensor(interpreter, i);
    if (void* data = TfLiteTensorData(t); data != nullptr) {
      base::DeclareRead(data, TfLiteTensorByteSize(t));
    }
  }
  for (int32_t i = 0; i < TfLiteInterpreterGetOutputTensorCount(interpreter);
       ++i) {
    const TfLiteTensor* t = TfLiteInterpreterGetOutputTensor(interpreter, i);
    if (void* data = TfLiteTensorData(t); data != nullptr) {
      base::DeclareWrite(data, TfLiteTensorByteSize(t));
    }
  }
#endif
}

}  // namespace

Interpreter::Interpreter(std::shared_ptr<TfLiteModel> model,
                         ErrorReporter* reporter, size_t tensors_size)
    : model_(std::move(model)),
      interpreter_(nullptr, TfLiteInterpreterDelete),
      error_reporter_(reporter),
      tensors_size_(tensors_size) {}

Interpreter::~Interpreter() {
  // The runtime interpreter goes before the delegates it may use.
  interpreter_.reset();
  owned_delegates_.clear();
}

// The runtime keeps all tensors of the primary subgraph in one array, in
// model order; its address may change when the graph changes, so it is
// derived afresh from an input or output each time.
TfLiteTensor* Interpreter::TensorBase() const {
  if (!inputs_.empty()) {
    return TfLiteInterpreterGetInputTensor(interpreter_.get(), 0) - inputs_[0];
  }
  if (!outputs_.empty()) {
    return const_cast<TfLiteTensor*>(
               TfLiteInterpreterGetOutputTensor(interpreter_.get(), 0)) -
           outputs_[0];
  }
  return nullptr;
}

TfLiteTensor* Interpreter::tensor(int tensor_index) {
  if (tensor_index < 0 || static_cast<size_t>(tensor_index) >= tensors_size_) {
    return nullptr;
  }
  TfLiteTensor* base = TensorBase();
  return base == nullptr ? nullptr : base + tensor_index;
}

const TfLiteTensor* Interpreter::tensor(int tensor_index) const {
  return const_cast<Interpreter*>(this)->tensor(tensor_index);
}

TfLiteTensor* Interpreter::input_tensor(size_t index) {
  if (index >= inputs_.size()) return nullptr;
  return tensor(inputs_[index]);
}

TfLiteTensor* Interpreter::output_tensor(size_t index) {
  if (index >= outputs_.size()) return nullptr;
  return tensor(outputs_[index]);
}

const char* Interpreter::GetInputName(int index) const {
  if (index < 0 || index >= static_cast<int>(inputs_.size())) return nullptr;
  return tensor(inputs_[index])->name;
}

const char* Interpreter::GetOutputName(int index) const {
  if (index < 0 || index >= static_cast<int>(outputs_.size())) return nullptr;
  return tensor(outputs_[index])->name;
}

int Interpreter::InputPosition(int tensor_index) const {
  for (size_t i = 0; i < inputs_.size(); ++i) {
    if (inputs_[i] == tensor_index) return static_cast<int>(i);
  }
  return -1;
}

TfLiteStatus Interpreter::ResizeInputTensor(int tensor_index,
                                            const std::vector<int>& dims) {
  const int position = InputPosition(tensor_index);
  if (position < 0) {
    error_reporter_->Report("Tensor %d is not an input and cannot be resized.",
                            tensor_index);
    return kTfLiteError;
  }
  return TfLiteInterpreterResizeInputTensor(interpreter_.get(), position,
                                            dims.data(),
                                            static_cast<int32_t>(dims.size()));
}

TfLiteStatus Interpreter::ResizeInputTensorStrict(
    int tensor_index, const std::vector<int>& dims) {
  const TfLiteTensor* t = tensor(tensor_index);
  if (t == nullptr || InputPosition(tensor_index) < 0) {
    error_reporter_->Report("Tensor %d is not an input and cannot be resized.",
                            tensor_index);
    return kTfLiteError;
  }
  const TfLiteIntArray* signature =
      t->dims_signature != nullptr && t->dims_signature->size > 0
          ? t->dims_signature
          : t->dims;
  if (signature == nullptr ||
      signature->size != static_cast<int>(dims.size())) {
    error_reporter_->Report(
        "ResizeInputTensorStrict only allows mutating unknown dimensions "
        "identified by -1; the rank of tensor %d cannot change.",
        tensor_index);
    return kTfLiteError;
  }
  for (int i = 0; i < signature->size; ++i) {
    if (signature->data[i] != -1 && signature->data[i] != dims[i]) {
      error_reporter_->Report(
          "Attempting to resize dimension %d of tensor %d with value %d to %d. "
          "ResizeInputTensorStrict only allows mutating unknown dimensions "
          "identified by -1.",
          i, tensor_index, signature->data[i], dims[i]);
      return kTfLiteError;
    }
  }
  return ResizeInputTensor(tensor_index, dims);
}

TfLiteStatus Interpreter::AllocateTensors() {
  return TfLiteInterpreterAllocateTensors(interpreter_.get());
}

bool Interpreter::Cancelled() {
  if (check_cancelled_func_ == nullptr ||
      !check_cancelled_func_(cancellation_data_)) {
    return false;
  }
  error_reporter_->Report("Client requested cancel during Invoke()");
  return true;
}

TfLiteStatus Interpreter::InvokeWithFallback() {
  if (Cancelled()) return kTfLiteError;
  DeclareRunAccesses(interpreter_.get());
  return TfLiteInterpreterInvoke(interpreter_.get());
}

TfLiteStatus Interpreter::Invoke() {
  // Interpreters are built with the runtime's CPU fallback armed (it cannot
  // be switched per call); a plain Invoke reports a failed delegated run as
  // a failure even though the CPU retry produced outputs.
  const TfLiteStatus status = InvokeWithFallback();
  return status == kTfLiteDelegateError ? kTfLiteError : status;
}

TfLiteStatus Interpreter::ResetVariableTensors() {
  return TfLiteInterpreterResetVariableTensors(interpreter_.get());
}

TfLiteStatus Interpreter::ModifyGraphWithDelegate(TfLiteDelegate* delegate) {
  if (delegate == nullptr) return kTfLiteError;
  return TfLiteInterpreterModifyGraphWithDelegate(interpreter_.get(), delegate);
}

TfLiteStatus Interpreter::ModifyGraphWithDelegate(TfLiteDelegatePtr delegate) {
  TfLiteDelegate* raw = delegate.get();
  owned_delegates_.push_back(std::move(delegate));
  return ModifyGraphWithDelegate(raw);
}

void Interpreter::SetCancellationFunction(void* data,
                                          bool (*check_cancelled_func)(void*)) {
  cancellation_data_ = data;
  check_cancelled_func_ = check_cancelled_func;
}

}  // namespace impl

namespace delegates {

TfLiteStatus InterpreterUtils::InvokeWithCPUFallback(Interpreter* interpreter) {
  return interpreter->InvokeWithFallback();
}

}  // namespace delegates
}  // namespace tflite
