#ifndef CALCULATORS_TENSOR_TEST_MODELS_FOR_TEST_H_
#define CALCULATORS_TENSOR_TEST_MODELS_FOR_TEST_H_

// Small models with known results for the inference tests, and a place to
// write them so they load through the model loader.

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/kernel_util.h"
#include "compat/tflite/schema/schema_generated.h"
#include "gtest/gtest.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace orvanta::test_models {

using ::orvanta::model_tools::ModelEditor;

// out = a + b, float [1, 4]; with `dynamic` the batch is variable.
inline std::string FloatAdd(bool dynamic = false) {
  ModelEditor m;
  const int a = m.AddTensor("a", tflite::TensorType_FLOAT32, {1, 4});
  const int b = m.AddTensor("b", tflite::TensorType_FLOAT32, {1, 4});
  if (dynamic) {
    m.subgraph().tensors[a]->shape_signature = {-1, 4};
    m.subgraph().tensors[b]->shape_signature = {-1, 4};
  }
  const int out = m.AddTensor("out", tflite::TensorType_FLOAT32, {1, 4});
  tflite::BuiltinOptionsUnion options;
  options.Set(tflite::AddOptionsT());
  m.AddOperator(tflite::BuiltinOperator_ADD, {a, b}, {out},
                std::move(options));
  m.SetInputs({a, b});
  m.SetOutputs({out});
  return m.Serialize();
}

// sum = a + b and product = a * b, float [1, 4].
inline std::string SumAndProduct() {
  ModelEditor m;
  const int a = m.AddTensor("a", tflite::TensorType_FLOAT32, {1, 4});
  const int b = m.AddTensor("b", tflite::TensorType_FLOAT32, {1, 4});
  const int sum = m.AddTensor("sum", tflite::TensorType_FLOAT32, {1, 4});
  const int product = m.AddTensor("product", tflite::TensorType_FLOAT32, {1, 4});
  tflite::BuiltinOptionsUnion add;
  add.Set(tflite::AddOptionsT());
  m.AddOperator(tflite::BuiltinOperator_ADD, {a, b}, {sum}, std::move(add));
  tflite::BuiltinOptionsUnion mul;
  mul.Set(tflite::MulOptionsT());
  m.AddOperator(tflite::BuiltinOperator_MUL, {a, b}, {product},
                std::move(mul));
  m.SetInputs({a, b});
  m.SetOutputs({sum, product});
  return m.Serialize();
}

// One input of `input_type` [4], cast or quantized to `output_type` [4] by
// `op`. A quantized output has scale 0.5 and zero point 10.
inline std::string Unary(tflite::TensorType input_type,
                         tflite::TensorType output_type,
                         tflite::BuiltinOperator op) {
  ModelEditor m;
  const int in = m.AddTensor("in", input_type, {4});
  const int out = m.AddTensor("out", output_type, {4});
  if (op == tflite::BuiltinOperator_QUANTIZE) {
    m.SetQuantization(out, {0.5f}, {10});
  }
  m.AddOperator(op, {in}, {out});
  m.SetInputs({in});
  m.SetOutputs({out});
  return m.Serialize();
}

// out = in > 0, float [4] to bool [4].
inline std::string Greater() {
  ModelEditor m;
  const int in = m.AddTensor("in", tflite::TensorType_FLOAT32, {4});
  const int zero = m.AddConstTensor("zero", tflite::TensorType_FLOAT32, {1},
                                    std::vector<float>{0.0f});
  const int out = m.AddTensor("out", tflite::TensorType_BOOL, {4});
  m.AddOperator(tflite::BuiltinOperator_GREATER, {in, zero}, {out});
  m.SetInputs({in});
  m.SetOutputs({out});
  return m.Serialize();
}

// A string [1] through the custom "StringChars" kernel to int32 [8]: the
// number of strings, the first string's length, then up to six of its
// characters (0 past the end).
inline std::string StringChars() {
  ModelEditor m;
  const int in = m.AddTensor("in", tflite::TensorType_STRING, {1});
  const int out = m.AddTensor("out", tflite::TensorType_INT32, {8});
  m.AddCustomOperator("StringChars", {in}, {out});
  m.SetInputs({in});
  m.SetOutputs({out});
  return m.Serialize();
}

inline TfLiteStatus StringCharsInvoke(TfLiteContext* context,
                                      TfLiteNode* node) {
  const TfLiteTensor* in = tflite::GetInput(context, node, 0);
  TfLiteTensor* out = tflite::GetOutput(context, node, 0);
  int32_t* result = tflite::GetTensorData<int32_t>(out);
  std::memset(result, 0, 8 * sizeof(int32_t));
  int32_t header[3];
  if (in->bytes < sizeof(header)) return kTfLiteError;
  std::memcpy(header, in->data.raw, sizeof(header));
  result[0] = header[0];
  result[1] = header[2] - header[1];
  for (int i = 0; i < result[1] && i < 6; ++i) {
    result[2 + i] = in->data.raw[header[1] + i];
  }
  return kTfLiteOk;
}

// The builtin operators plus "StringChars".
inline tflite::ops::builtin::BuiltinOpResolver StringCharsResolver() {
  static TfLiteRegistration registration = [] {
    TfLiteRegistration r{};
    r.invoke = StringCharsInvoke;
    return r;
  }();
  tflite::ops::builtin::BuiltinOpResolver resolver;
  resolver.AddCustom("StringChars", &registration);
  return resolver;
}

// Writes `bytes` into the test's temporary directory; returns the path.
inline std::string WriteModel(const std::string& name,
                              const std::string& bytes) {
  const std::string path = testing::TempDir() + "/" + name;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(file.good()) << path;
  return path;
}

}  // namespace orvanta::test_models

#endif  // CALCULATORS_TENSOR_TEST_MODELS_FOR_TEST_H_
