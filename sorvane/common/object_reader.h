#ifndef SORVANE_COMMON_OBJECT_READER_H_
#define SORVANE_COMMON_OBJECT_READER_H_

#include <cstdint>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "compat/tflite/c_api.h"
#include "compat/tflite/sparsity.h"
#include "sorvane/common/model.h"
#include "sorvane/common/model_builder_helper.h"
#include "sorvane/common/tensor.h"

namespace sorvane {

// 1 appends four zero elements after the data (kernels read whole
// 4-element slices).
enum class ReadTensorFlags : int32_t { kNone = 0, kSpareTail = 1 };

// The per-node services of the import: one graph value per TFLite tensor,
// node inputs and outputs, constant tensors. Lives for one node's Parse; the
// maps it points to live for the whole import.
class ObjectReader {
 public:
  // The one place where graph values for TFLite tensors are created. With a
  // quant conversion map, an 8-bit affine-quantised tensor is read through
  // a float32 tensor added to the context for it.
  static absl::Status ReadNonConstantTensor(
      TfLiteContext* context, absl::flat_hash_map<int, Value*>* tensor_to_value,
      absl::flat_hash_map<int, int>* quant_conversion_map, GraphFloat32* graph,
      uint32_t tensor_idx, Value** value = nullptr);

  ObjectReader(GraphFloat32* graph, TfLiteContext* context,
               const TfLiteNode* node,
               absl::flat_hash_map<int, Value*>* tensor_to_value,
               absl::flat_hash_map<int, int>* quant_conversion_map = nullptr)
      : graph_(graph),
        context_(context),
        node_(node),
        tensor_to_value_(tensor_to_value),
        quant_conversion_map_(quant_conversion_map) {}

  absl::Status ReadValue(uint32_t idx, Value** value);
  absl::Status ReadValueByTensorIdx(uint32_t tensor_idx, Value** value);
  int GetNumberOfRuntimeInputs() const;
  absl::Status GetTensorId(uint32_t input_id, int* tensor_id) const;
  absl::Status AddInput(const Node* node, uint32_t idx);
  absl::Status AddOutput(const Node* node, int id);
  absl::Status AddOutputs(const Node* node);
  absl::Status AddUpdate(const Node* node, uint32_t idx);
  // Null for a position outside the node or an absent optional input.
  TfLiteTensor* GetInputTensor(int index) const;
  TfLiteTensor* GetOutputTensor(int index) const;
  absl::Status VerifyInputsConstsOutputs(const TfLiteNode* node,
                                         int runtime_inputs, int const_inputs,
                                         int outputs) const;

  // Reads constant input `idx` into `t`: converted to T's element type,
  // sparse encodings expanded, shape checked against T's layout.
  template <typename TensorT>
  absl::Status ReadTensor(uint32_t idx, TensorT* t,
                          ReadTensorFlags flags = ReadTensorFlags::kNone) const;

  TfLiteContext* context() const { return context_; }
  const TfLiteNode* node() const { return node_; }

 private:
  GraphFloat32* graph_;
  TfLiteContext* context_;
  const TfLiteNode* node_;
  absl::flat_hash_map<int, Value*>* tensor_to_value_;
  absl::flat_hash_map<int, int>* quant_conversion_map_;
};

namespace object_reader_internal {

// The tensor's values as float, expanding a sparse encoding.
absl::Status ReadFloatData(const TfLiteTensor& tensor, std::vector<float>* out);

// The most elements a constant tensor may have (a GiB of floats).
inline constexpr int64_t kMaxConstantElements = int64_t{1} << 28;

// The product of the tensor's dimensions, multiplied with overflow checks;
// refused for a negative dimension and above kMaxConstantElements.
absl::Status CheckedElementCount(const TfLiteTensor& tensor, int tensor_id,
                                 int64_t* count);

}  // namespace object_reader_internal

template <typename TensorT>
absl::Status ObjectReader::ReadTensor(uint32_t idx, TensorT* t,
                                      ReadTensorFlags flags) const {
  if (idx >= static_cast<uint32_t>(node_->inputs->size)) {
    return absl::OutOfRangeError("Invalid data index found.");
  }
  const int32_t tensor_id = node_->inputs->data[idx];
  if (tensor_id < 0) {
    return absl::InvalidArgumentError(
        "Invalid data index found. Possibly an unset optional tensor is "
        "being read.");
  }
  if (static_cast<size_t>(tensor_id) >= context_->tensors_size) {
    return absl::OutOfRangeError(absl::StrCat("Tensor index: ", tensor_id));
  }
  const TfLiteTensor& tensor = context_->tensors[tensor_id];
  if (tensor.allocation_type != kTfLiteMmapRo) {
    return absl::InvalidArgumentError(
        absl::StrCat("Tensor ", tensor_id, " is not a constant."));
  }
  // A sparse constant is sized from its declared dimensions alone: they
  // are bounded before anything is allocated.
  int64_t n = 0;
  if (absl::Status s = object_reader_internal::CheckedElementCount(
          tensor, tensor_id, &n);
      !s.ok()) {
    return s;
  }
  t->data.assign(n + (flags == ReadTensorFlags::kSpareTail ? 4 : 0), {});
  using Element = typename TensorT::ElementType;
  if constexpr (std::is_same_v<Element, float>) {
    if (tensor.sparsity != nullptr) {
      std::vector<float> dense;
      absl::Status s = object_reader_internal::ReadFloatData(tensor, &dense);
      if (!s.ok()) return s;
      std::copy(dense.begin(), dense.end(), t->data.begin());
    } else {
      absl::Status s = CreateVectorCopyData(tensor, t->data.data());
      if (!s.ok()) return s;
    }
  } else {
    if (tensor.sparsity != nullptr) {
      return absl::InvalidArgumentError(
          "Unexpected data type in sparse tensor");
    }
    absl::Status s = CreateVectorCopyData(tensor, t->data.data());
    if (!s.ok()) return s;
  }
  t->id = tensor_id;
  return SetAllDimensions(tensor.dims, &t->shape);
}

}  // namespace sorvane

#endif  // SORVANE_COMMON_OBJECT_READER_H_
