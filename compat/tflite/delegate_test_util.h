#ifndef COMPAT_TFLITE_DELEGATE_TEST_UTIL_H_
#define COMPAT_TFLITE_DELEGATE_TEST_UTIL_H_

// For tests: runs a function inside a delegate's prepare on a model, where
// the context's node, tensor and partition calls are live.

#include <functional>
#include <memory>
#include <string>

#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/c_api.h"
#include "compat/tflite/interpreter.h"
#include "compat/tflite/interpreter_builder.h"
#include "compat/tflite/model.h"

namespace tflite {
namespace testing {

using PrepareFn = std::function<TfLiteStatus(TfLiteContext*, TfLiteDelegate*)>;

// kTfLiteError when the model cannot be built; otherwise the status of
// applying the delegate (that is, of `prepare`).
inline TfLiteStatus RunInDelegatePrepare(
    const std::string& model_bytes, PrepareFn prepare,
    ErrorReporter* reporter = DefaultErrorReporter()) {
  auto model = FlatBufferModel::BuildFromBuffer(model_bytes.data(),
                                                model_bytes.size(), reporter);
  if (model == nullptr) return kTfLiteError;
  ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<Interpreter> interpreter;
  if (InterpreterBuilder(*model, resolver)(&interpreter) != kTfLiteOk ||
      interpreter == nullptr) {
    return kTfLiteError;
  }
  TfLiteDelegate delegate = {};
  delegate.data_ = &prepare;
  delegate.Prepare = [](TfLiteContext* context, TfLiteDelegate* d) {
    return (*static_cast<PrepareFn*>(d->data_))(context, d);
  };
  return interpreter->ModifyGraphWithDelegate(&delegate);
}

}  // namespace testing
}  // namespace tflite

#endif  // COMPAT_TFLITE_DELEGATE_TEST_UTIL_H_
