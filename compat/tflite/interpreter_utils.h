#ifndef COMPAT_TFLITE_INTERPRETER_UTILS_H_
#define COMPAT_TFLITE_INTERPRETER_UTILS_H_

#include "compat/tflite/interpreter.h"

namespace tflite {
namespace delegates {

class InterpreterUtils {
 public:
  // Invokes; when a delegated run fails, removes every delegate, re-runs on
  // the CPU with the same inputs and returns kTfLiteDelegateError if that
  // succeeds (kTfLiteError if not). Later runs stay on the CPU.
  static TfLiteStatus InvokeWithCPUFallback(Interpreter* interpreter);
};

}  // namespace delegates
}  // namespace tflite

#endif  // COMPAT_TFLITE_INTERPRETER_UTILS_H_
