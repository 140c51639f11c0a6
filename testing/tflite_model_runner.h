#ifndef TESTING_TFLITE_MODEL_RUNNER_H_
#define TESTING_TFLITE_MODEL_RUNNER_H_

// For tests: runs a model directly, outside any graph, to check what our
// graphs and adapted models make of it.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/interpreter.h"
#include "compat/tflite/interpreter_builder.h"
#include "compat/tflite/model.h"
#include "gtest/gtest.h"

namespace orvanta::tflite_for_test {

// Runs a float model with one input on `input` (which must fill it) with
// the built-in operators on two threads; its outputs in order. Failures are
// test failures and give no outputs.
inline std::vector<std::vector<float>> RunFloatModel(
    const std::string& bytes, const std::vector<float>& input) {
  auto model =
      tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size());
  EXPECT_NE(model, nullptr);
  if (model == nullptr) return {};
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
  EXPECT_EQ(tflite::InterpreterBuilder(*model, resolver)(&interpreter, 2),
            kTfLiteOk);
  if (interpreter == nullptr) return {};
  EXPECT_EQ(interpreter->AllocateTensors(), kTfLiteOk);
  EXPECT_EQ(interpreter->input_tensor(0)->bytes, input.size() * sizeof(float));
  if (interpreter->input_tensor(0)->bytes != input.size() * sizeof(float)) {
    return {};
  }
  std::copy(input.begin(), input.end(),
            interpreter->typed_input_tensor<float>(0));
  EXPECT_EQ(interpreter->Invoke(), kTfLiteOk);
  std::vector<std::vector<float>> outputs;
  for (size_t i = 0; i < interpreter->outputs().size(); ++i) {
    const float* out = interpreter->typed_output_tensor<float>(i);
    outputs.emplace_back(
        out, out + interpreter->output_tensor(i)->bytes / sizeof(float));
  }
  return outputs;
}

}  // namespace orvanta::tflite_for_test

#endif  // TESTING_TFLITE_MODEL_RUNNER_H_
