#ifndef COMPAT_TFLITE_DOUBLE_OP_FOR_TEST_H_
#define COMPAT_TFLITE_DOUBLE_OP_FOR_TEST_H_

#include <cstddef>

#include "compat/tflite/kernel_util.h"

namespace tflite {

// A custom operation the engines do not take, for tests that need a node
// left to the CPU: out = 2 * in, elementwise, float.
inline const TfLiteRegistration* RegisterDoubleForTest() {
  static TfLiteRegistration r = [] {
    TfLiteRegistration reg{};
    reg.prepare = [](TfLiteContext* context, TfLiteNode* node) {
      const TfLiteTensor* input = GetInput(context, node, 0);
      TfLiteTensor* output = GetOutput(context, node, 0);
      if (NumInputs(node) != 1 || input == nullptr || output == nullptr) {
        return kTfLiteError;
      }
      return context->ResizeTensor(context, output,
                                   TfLiteIntArrayCopy(input->dims));
    };
    reg.invoke = [](TfLiteContext* context, TfLiteNode* node) {
      const TfLiteTensor* input = GetInput(context, node, 0);
      TfLiteTensor* output = GetOutput(context, node, 0);
      const size_t n = input->bytes / sizeof(float);
      for (size_t i = 0; i < n; ++i) {
        GetTensorData<float>(output)[i] = 2 * GetTensorData<float>(input)[i];
      }
      return kTfLiteOk;
    };
    return reg;
  }();
  return &r;
}

}  // namespace tflite

#endif  // COMPAT_TFLITE_DOUBLE_OP_FOR_TEST_H_
