/*
 * Builds an Interpreter around the runtime's C interpreter from a loaded model, an operator
 * resolver, a thread count and delegates. SetNumThreads and AddDelegate only record settings. The
 * call operator copies them into a C options object and hands the resolver over, either as a table
 * of registrations or as lookup callbacks. It then creates the C interpreter and caches its input
 * and output tensor indices. The three anonymous functions turn the C callbacks, which carry a
 * void* user data, back into calls on the C++ reporter and resolver.
 */
#include "compat/tflite/interpreter_builder.h"

#include <cstdarg>
#include <memory>

#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/schema/schema_generated.h"

namespace tflite {
namespace impl {
namespace {

// user_data is the model's ErrorReporter, as registered on the options in the call operator, so
// runtime messages land in the same reporter as the builder's own.
void ReportTrampoline(void* user_data, const char* format, va_list args) {
  static_cast<ErrorReporter*>(user_data)->Report(format, args);
}

// The runtime passes the operator as a plain integer; it is cast back to the schema enum before
// the resolver is asked.
const TfLiteRegistration* FindBuiltin(void* user_data, int32_t op,
                                      int version) {
  return static_cast<const OpResolver*>(user_data)->FindOp(
      static_cast<BuiltinOperator>(op), version);
}

const TfLiteRegistration* FindCustom(void* user_data, const char* op,
                                     int version) {
  return static_cast<const OpResolver*>(user_data)->FindOp(op, version);
}

}  // namespace

InterpreterBuilder::InterpreterBuilder(const FlatBufferModel& model,
                                       const OpResolver& op_resolver)
    : model_(model), op_resolver_(op_resolver) {}

TfLiteStatus InterpreterBuilder::SetNumThreads(int num_threads) {
  // -1 is accepted and means the runtime decides; 0 and above are stored as given, with no upper
  // bound.
  if (num_threads < -1) {
    model_.error_reporter()->Report(
        "num_threads should be >= 0 or just -1 to let TFLite runtime set the "
        "value.");
    return kTfLiteError;
  }
  num_threads_ = num_threads;
  return kTfLiteOk;
}

void InterpreterBuilder::AddDelegate(TfLiteDelegate* delegate) {
  if (delegate == nullptr) {
    model_.error_reporter()->Report("Null delegate.");
    return;
  }
  // Delegates accumulate in the order added and are passed to every later build by this builder,
  // not only the next one.
  delegates_.push_back(delegate);
}

TfLiteStatus InterpreterBuilder::operator()(
    std::unique_ptr<Interpreter>* interpreter, int num_threads) {
  if (SetNumThreads(num_threads) != kTfLiteOk) {
    // The caller's interpreter is also cleared here, so a rejected thread count never leaves an
    // older interpreter in place.
    if (interpreter != nullptr) interpreter->reset();
    return kTfLiteError;
  }
  return (*this)(interpreter);
}

TfLiteStatus InterpreterBuilder::operator()(
    std::unique_ptr<Interpreter>* interpreter) {
  ErrorReporter* reporter = model_.error_reporter();
  if (interpreter == nullptr) {
    reporter->Report("Null output pointer passed to InterpreterBuilder.");
    return kTfLiteError;
  }
  // Cleared before any check that can fail, so every later error return leaves *interpreter null.
  interpreter->reset();
  const ::tflite::Model* model = model_.GetModel();
  if (model == nullptr || model_.c_model_ == nullptr) {
    reporter->Report("Null pointer passed in as model.");
    return kTfLiteError;
  }
  if (model->subgraphs() == nullptr || model->subgraphs()->size() == 0) {
    reporter->Report("No subgraph in the model.");
    return kTfLiteError;
  }

  std::unique_ptr<TfLiteInterpreterOptions,
                  void (*)(TfLiteInterpreterOptions*)>
      options(TfLiteInterpreterOptionsCreate(), TfLiteInterpreterOptionsDelete);
  TfLiteInterpreterOptionsSetNumThreads(options.get(), num_threads_);
  TfLiteInterpreterOptionsSetErrorReporter(options.get(), ReportTrampoline,
                                           reporter);
  // Lets a delegated run that fails go back to the CPU kernels instead of failing permanently.
  TfLiteInterpreterOptionsSetEnableDelegateFallback(options.get(), true);
  if (const auto* builtin =
          dynamic_cast<const ops::builtin::BuiltinOpResolver*>(&op_resolver_)) {
    // Each registration is added for exactly one version, key.second serving as both minimum and
    // maximum; the registration pointers point into the resolver's maps, so the resolver must
    // outlive the build.
    for (const auto& [key, registration] : builtin->builtins_) {
      TfLiteInterpreterOptionsAddBuiltinOp(options.get(), key.first,
                                           &registration, key.second,
                                           key.second);
    }
    for (const auto& [key, registration] : builtin->customs_) {
      TfLiteInterpreterOptionsAddCustomOp(options.get(), key.first.c_str(),
                                          &registration, key.second,
                                          key.second);
    }
  } else {
    // Any other resolver is consulted operator by operator through the callbacks; the C API takes
    // a non-const void*, hence the const_cast, though the callbacks only read through it.
    TfLiteInterpreterOptionsSetOpResolver(
        options.get(), FindBuiltin, FindCustom,
        const_cast<OpResolver*>(&op_resolver_));
  }
  for (TfLiteDelegate* delegate : delegates_) {
    TfLiteInterpreterOptionsAddDelegate(options.get(), delegate);
  }

  // The tensor count is taken from the first subgraph only; a subgraph without a tensor vector
  // counts as 0.
  const auto* tensors = model->subgraphs()->Get(0)->tensors();
  std::unique_ptr<Interpreter> result(new Interpreter(
      model_.c_model_, reporter, tensors == nullptr ? 0 : tensors->size()));
  result->interpreter_.reset(
      TfLiteInterpreterCreate(model_.c_model_.get(), options.get()));
  // Nothing is reported here; the runtime's own reason arrives through ReportTrampoline, and
  // *interpreter stays null.
  if (result->interpreter_ == nullptr) return kTfLiteError;

  TfLiteInterpreter* c = result->interpreter_.get();
  // The counts are re-queried each iteration, and the indices are stored in the runtime's order.
  for (int32_t i = 0; i < TfLiteInterpreterGetInputTensorCount(c); ++i) {
    result->inputs_.push_back(TfLiteInterpreterGetInputTensorIndex(c, i));
  }
  for (int32_t i = 0; i < TfLiteInterpreterGetOutputTensorCount(c); ++i) {
    result->outputs_.push_back(TfLiteInterpreterGetOutputTensorIndex(c, i));
  }
  *interpreter = std::move(result);
  return kTfLiteOk;
}

}  // namespace impl
}  // namespace tflite
