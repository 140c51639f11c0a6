/*
 * Test helpers that build small TFLite models in code with a model editor, serialize them and
 * import them into a GraphFloat32. Tensors get sequential names; Input and Output also record the
 * tensor so Serialize can set the model's input and output lists before writing bytes. Import
 * stores the serialized bytes in the object and passes them to ImportBytes, which parses the
 * flatbuffer and runs BuildFromFlatBuffer with the builtin op resolver. Options wraps an options
 * struct for Op, and Attr and NodeTypes read back the imported graph.
 */
#ifndef SORVANE_COMMON_MODEL_BUILDER_TEST_UTIL_H_
#define SORVANE_COMMON_MODEL_BUILDER_TEST_UTIL_H_

// For tests: small TFLite models built in code and imported.

#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/model.h"
#include "compat/tflite/schema/schema_generated.h"
#include "gtest/gtest.h"
#include "sorvane/common/model.h"
#include "sorvane/common/model_builder.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace sorvane {
namespace testing {

// Tensors and operators collect in one ModelEditor; the int each adder returns is what Op takes in
// its in and out lists.
class TestModel {
 public:
  int Input(std::vector<int> shape,
            tflite::TensorType type = tflite::TensorType_FLOAT32) {
    const int t = m_.AddTensor(Name(), type, std::move(shape));
    inputs_.push_back(t);
    return t;
  }
  int Tensor(std::vector<int> shape,
             tflite::TensorType type = tflite::TensorType_FLOAT32) {
    return m_.AddTensor(Name(), type, std::move(shape));
  }
  template <typename T = float>
  int Const(std::vector<int> shape, std::vector<T> values = {},
            tflite::TensorType type = tflite::TensorType_FLOAT32) {
    // Element count is the product of the dims, so a shape of {} gives 1 and any 0 dim gives 0.
    int n = 1;
    for (int d : shape) n *= d;
    // With no values given, the constant is filled with 1, 2, ..., n; shape {2, 2} gets 1, 2, 3,
    // 4, so entries are distinct and nonzero.
    if (values.empty()) {
      values.resize(n);
      for (int i = 0; i < n; ++i) values[i] = static_cast<T>(i + 1);
    }
    return m_.AddConstTensor(Name(), type, std::move(shape), values);
  }
  int Output(std::vector<int> shape,
             tflite::TensorType type = tflite::TensorType_FLOAT32) {
    const int t = m_.AddTensor(Name(), type, std::move(shape));
    outputs_.push_back(t);
    return t;
  }
  int Op(tflite::BuiltinOperator op, std::vector<int> in, std::vector<int> out,
         tflite::BuiltinOptionsUnion options = {}, int version = 1) {
    return m_.AddOperator(op, std::move(in), std::move(out), std::move(options),
                          version);
  }
  orvanta::model_tools::ModelEditor& editor() { return m_; }

  // Inputs and outputs are set from the recorded lists on every call, in the order Input and
  // Output were called.
  std::string Serialize() {
    m_.SetInputs(inputs_);
    m_.SetOutputs(outputs_);
    return m_.Serialize();
  }

  absl::StatusOr<GraphFloat32> Import(bool allow_quant_ops = false) {
    bytes_ = Serialize();
    return ImportBytes(bytes_, allow_quant_ops);
  }

  static absl::StatusOr<GraphFloat32> ImportBytes(const std::string& bytes,
                                                  bool allow_quant_ops) {
    auto model =
        tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size());
    // A null model means the bytes did not parse; that becomes InvalidArgument before the builder
    // is reached.
    if (model == nullptr) return absl::InvalidArgumentError("bad model");
    tflite::ops::builtin::BuiltinOpResolver resolver;
    GraphFloat32 graph;
    absl::Status status =
        BuildFromFlatBuffer(*model, resolver, &graph, allow_quant_ops);
    if (!status.ok()) return status;
    return graph;
  }

 private:
  // Post-increment, so the first tensor is named t0, the next t1.
  std::string Name() { return "t" + std::to_string(count_++); }

  orvanta::model_tools::ModelEditor m_;
  std::vector<int> inputs_, outputs_;
  int count_ = 0;
  std::string bytes_;
};

template <typename T>
tflite::BuiltinOptionsUnion Options(T options) {
  tflite::BuiltinOptionsUnion u;
  u.Set(std::move(options));
  return u;
}

// The node's attributes as T; a failure and an empty T when they are not.
template <typename T>
const T& Attr(const Node* node) {
  const T* attr = node->operation.TryGetAttributes<T>();
  // A missing attribute records a non-fatal failure that names the operation type, so the test
  // keeps running.
  EXPECT_NE(attr, nullptr) << node->operation.type;
  // The static empty T keeps the returned reference valid after the call; T must be
  // default-constructible.
  static const T kEmpty{};
  return attr ? *attr : kEmpty;
}

// Node types in execution order.
inline std::vector<std::string> NodeTypes(const GraphFloat32& graph) {
  std::vector<std::string> types;
  for (const Node* node : graph.nodes()) types.push_back(node->operation.type);
  return types;
}

}  // namespace testing
}  // namespace sorvane

#endif  // SORVANE_COMMON_MODEL_BUILDER_TEST_UTIL_H_
