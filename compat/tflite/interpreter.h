#ifndef COMPAT_TFLITE_INTERPRETER_H_
#define COMPAT_TFLITE_INTERPRETER_H_

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "compat/tflite/c_api.h"
#include "compat/tflite/error_reporter.h"

namespace tflite {

// A delegate with the function that releases it.
using TfLiteDelegatePtr =
    std::unique_ptr<TfLiteDelegate, void (*)(TfLiteDelegate*)>;

// The runtime's element type of T.
template <typename T>
constexpr TfLiteType typeToTfLiteType() {
  if constexpr (std::is_same_v<T, float>) return kTfLiteFloat32;
  if constexpr (std::is_same_v<T, int32_t>) return kTfLiteInt32;
  if constexpr (std::is_same_v<T, uint8_t>) return kTfLiteUInt8;
  if constexpr (std::is_same_v<T, int8_t>) return kTfLiteInt8;
  if constexpr (std::is_same_v<T, int16_t>) return kTfLiteInt16;
  if constexpr (std::is_same_v<T, int64_t>) return kTfLiteInt64;
  if constexpr (std::is_same_v<T, bool>) return kTfLiteBool;
  if constexpr (std::is_same_v<T, double>) return kTfLiteFloat64;
  if constexpr (std::is_same_v<T, TfLiteFloat16>) return kTfLiteFloat16;
  if constexpr (std::is_same_v<T, std::complex<float>>) return kTfLiteComplex64;
  return kTfLiteNoType;
}

namespace delegates {
class InterpreterUtils;
}

namespace impl {

class InterpreterBuilder;

// One model's interpreter; built by InterpreterBuilder. Tensor indices are
// the model's (primary subgraph). Tensor pointers stay valid until the next
// AllocateTensors, resize, delegate change or CPU fallback. Not thread-safe;
// one thread uses it at a time.
class Interpreter {
 public:
  using TfLiteDelegatePtr = ::tflite::TfLiteDelegatePtr;

  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;
  ~Interpreter();

  const std::vector<int>& inputs() const { return inputs_; }
  const std::vector<int>& outputs() const { return outputs_; }
  // Number of tensors of the model's primary subgraph.
  size_t tensors_size() const { return tensors_size_; }

  // Null for an index outside the tensor table.
  TfLiteTensor* tensor(int tensor_index);
  const TfLiteTensor* tensor(int tensor_index) const;
  TfLiteTensor* input_tensor(size_t index);
  TfLiteTensor* output_tensor(size_t index);
  const char* GetInputName(int index) const;
  const char* GetOutputName(int index) const;

  // Null when the index is out of range or the element type is not T.
  template <class T>
  T* typed_tensor(int tensor_index) {
    TfLiteTensor* t = tensor(tensor_index);
    if (t == nullptr || t->type != typeToTfLiteType<T>()) return nullptr;
    return reinterpret_cast<T*>(t->data.raw);
  }
  template <class T>
  T* typed_input_tensor(int index) {
    if (index < 0 || index >= static_cast<int>(inputs_.size())) return nullptr;
    return typed_tensor<T>(inputs_[index]);
  }
  template <class T>
  T* typed_output_tensor(int index) {
    if (index < 0 || index >= static_cast<int>(outputs_.size())) return nullptr;
    return typed_tensor<T>(outputs_[index]);
  }

  // Only input tensors can be resized.
  TfLiteStatus ResizeInputTensor(int tensor_index, const std::vector<int>& dims);
  // Changes only the dimensions the model marks as unknown (-1).
  TfLiteStatus ResizeInputTensorStrict(int tensor_index,
                                       const std::vector<int>& dims);
  TfLiteStatus AllocateTensors();
  TfLiteStatus Invoke();
  TfLiteStatus ResetVariableTensors();

  // The delegate must outlive the interpreter.
  TfLiteStatus ModifyGraphWithDelegate(TfLiteDelegate* delegate);
  // The interpreter keeps the delegate and releases it after itself.
  TfLiteStatus ModifyGraphWithDelegate(TfLiteDelegatePtr delegate);

  // Consulted before each Invoke; a cancelled run fails with kTfLiteError.
  // The runtime library offers no hook inside a running Invoke.
  void SetCancellationFunction(void* data, bool (*check_cancelled_func)(void*));

  // Recorded precision preference. The runtime library's CPU kernels do not
  // read it, and delegates receive their precision in their own settings.
  void SetAllowFp16PrecisionForFp32(bool allow) { allow_fp16_ = allow; }
  bool GetAllowFp16PrecisionForFp32() const { return allow_fp16_; }

  // Recorded only: the runtime library always reads delegated outputs back
  // into CPU memory, so delegates that write bound buffers in place (the GL
  // delegate) keep those bindings themselves.
  void SetAllowBufferHandleOutput(bool allow) {
    allow_buffer_handle_output_ = allow;
  }
  bool GetAllowBufferHandleOutput() const {
    return allow_buffer_handle_output_;
  }

  ErrorReporter* error_reporter() const { return error_reporter_; }

 private:
  friend class InterpreterBuilder;
  friend class ::tflite::delegates::InterpreterUtils;

  Interpreter(std::shared_ptr<TfLiteModel> model, ErrorReporter* reporter,
              size_t tensors_size);
  TfLiteTensor* TensorBase() const;
  int InputPosition(int tensor_index) const;
  bool Cancelled();
  // One run; with delegates present, a failed delegated run is retried on
  // the CPU and kTfLiteDelegateError returned.
  TfLiteStatus InvokeWithFallback();

  // Declared first so that they are released after the runtime interpreter.
  std::vector<TfLiteDelegatePtr> owned_delegates_;
  std::shared_ptr<TfLiteModel> model_;
  std::unique_ptr<TfLiteInterpreter, void (*)(TfLiteInterpreter*)> interpreter_;
  ErrorReporter* error_reporter_;
  size_t tensors_size_;
  std::vector<int> inputs_;
  std::vector<int> outputs_;
  void* cancellation_data_ = nullptr;
  bool (*check_cancelled_func_)(void*) = nullptr;
  bool allow_fp16_ = false;
  bool allow_buffer_handle_output_ = false;
};

}  // namespace impl

using Interpreter = impl::Interpreter;

}  // namespace tflite

#endif  // COMPAT_TFLITE_INTERPRETER_H_
