#ifndef COMPAT_TFLITE_INTERPRETER_BUILDER_H_
#define COMPAT_TFLITE_INTERPRETER_BUILDER_H_

#include <memory>
#include <vector>

#include "compat/tflite/c_api.h"
#include "compat/tflite/interpreter.h"
#include "compat/tflite/model.h"
#include "compat/tflite/op_resolver.h"

namespace tflite {
namespace impl {

// Builds interpreters of one model. A builtin resolver
// (ops::builtin::BuiltinOpResolver) gives the runtime's builtin kernels plus
// its own registrations; any other resolver is asked for every operator.
// The model and the resolver must outlive the build; the model and the added
// delegates must also outlive the interpreters.
class InterpreterBuilder {
 public:
  InterpreterBuilder(const FlatBufferModel& model,
                     const OpResolver& op_resolver);
  InterpreterBuilder(const InterpreterBuilder&) = delete;
  InterpreterBuilder& operator=(const InterpreterBuilder&) = delete;

  // On failure `*interpreter` is reset and the reason reported to the
  // model's error reporter.
  TfLiteStatus operator()(std::unique_ptr<Interpreter>* interpreter);
  TfLiteStatus operator()(std::unique_ptr<Interpreter>* interpreter,
                          int num_threads);
  // -1 leaves the runtime's default.
  TfLiteStatus SetNumThreads(int num_threads);
  void AddDelegate(TfLiteDelegate* delegate);

 private:
  const FlatBufferModel& model_;
  const OpResolver& op_resolver_;
  int num_threads_ = -1;
  std::vector<TfLiteDelegate*> delegates_;
};

}  // namespace impl

using InterpreterBuilder = impl::InterpreterBuilder;

}  // namespace tflite

#endif  // COMPAT_TFLITE_INTERPRETER_BUILDER_H_
