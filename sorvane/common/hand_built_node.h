/*
 * A hand-assembled TFLite context, node and registration for tests, built up from tensors added
 * one at a time. AddTensor and Quantize fill the tensor list. SetNode points the node at tensor
 * indices. IsSupported, Parse and Reader then pass the three structures to the support check, the
 * operation parser or an ObjectReader. Tensors must exist before SetNode names them.
 * tensor_to_value_ is shared by every Parse and Reader call, so graph values created for a tensor
 * are reused across them.
 */
#ifndef SORVANE_COMMON_HAND_BUILT_NODE_H_
#define SORVANE_COMMON_HAND_BUILT_NODE_H_

// For tests: one TFLite node with its tensors, built by hand so that nodes
// the runtime would refuse to prepare (newer operators, crafted options)
// can be handed to the parsers.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "compat/tflite/c_api.h"
#include "compat/tflite/delegate_utils.h"
#include "sorvane/common/model_builder.h"
#include "sorvane/common/object_reader.h"

namespace sorvane {
namespace testing {

class HandBuiltNode {
 public:
  HandBuiltNode() = default;
  HandBuiltNode(const HandBuiltNode&) = delete;
  HandBuiltNode& operator=(const HandBuiltNode&) = delete;
  ~HandBuiltNode() {
    // Only quantization parameters made by Quantize are freed here; a sparsity struct given to
    // SetSparsity stays owned by the caller.
    for (TfLiteTensor& t : tensors_) {
      if (t.quantization.params != nullptr) {
        auto* q = static_cast<TfLiteAffineQuantization*>(t.quantization.params);
        TfLiteFloatArrayFree(q->scale);
        TfLiteIntArrayFree(q->zero_point);
        delete q;
      }
    }
  }

  // A run-time tensor, or a constant holding `data` (its bytes).
  template <typename T = float>
  int AddTensor(TfLiteType type, std::vector<int> dims, bool constant = false,
                const std::vector<T>& data = {}) {
    TfLiteTensor t = {};
    t.type = type;
    // The dims array is held by a unique pointer in arrays_, so t.dims stays valid when arrays_
    // grows.
    arrays_.emplace_back(tflite::ConvertVectorToTfLiteIntArray(dims));
    t.dims = arrays_.back().get();
    // Constants are marked read-only memory-mapped and run-time tensors arena read-write, the two
    // allocation types the tensor readers see.
    t.allocation_type = constant ? kTfLiteMmapRo : kTfLiteArenaRw;
    // The size is data.size() * sizeof(T), e.g. six floats give 24 bytes. Growing buffers_ moves
    // each inner vector, which keeps its heap block, so t.data.raw stays valid.
    buffers_.emplace_back(data.size() * sizeof(T));
    if (!data.empty()) {
      std::memcpy(buffers_.back().data(), data.data(), buffers_.back().size());
    }
    t.data.raw = buffers_.back().data();
    t.bytes = buffers_.back().size();
    tensors_.push_back(t);
    // The returned index is what Quantize, SetSparsity and SetNode take.
    return static_cast<int>(tensors_.size()) - 1;
  }

  // `tensor` must be an index returned by AddTensor; `axis` is stored as the quantized dimension
  // for per-channel scales.
  void Quantize(int tensor, std::vector<float> scales,
                std::vector<int> zero_points, int axis = 0) {
    auto* q = new TfLiteAffineQuantization;
    q->scale = TfLiteFloatArrayCreate(static_cast<int>(scales.size()));
    for (size_t i = 0; i < scales.size(); ++i) q->scale->data[i] = scales[i];
    q->zero_point = tflite::ConvertVectorToTfLiteIntArray(zero_points);
    q->quantized_dimension = axis;
    tensors_[tensor].quantization = {kTfLiteAffineQuantization, q};
  }

  void SetSparsity(int tensor, TfLiteSparsity* sparsity) {
    tensors_[tensor].sparsity = sparsity;
  }

  // `builtin_data` (and custom data) must outlive the node.
  void SetNode(int builtin_code, std::vector<int> inputs,
               std::vector<int> outputs, void* builtin_data = nullptr,
               int version = 1, const char* custom_name = nullptr,
               const void* custom_data = nullptr, int custom_size = 0) {
    // Node inputs and outputs are tensor indices into tensors_; -1 can mark an absent optional
    // input.
    arrays_.emplace_back(tflite::ConvertVectorToTfLiteIntArray(inputs));
    node_.inputs = arrays_.back().get();
    arrays_.emplace_back(tflite::ConvertVectorToTfLiteIntArray(outputs));
    node_.outputs = arrays_.back().get();
    node_.builtin_data = builtin_data;
    node_.custom_initial_data = custom_data;
    node_.custom_initial_data_size = custom_size;
    registration_.builtin_code = builtin_code;
    registration_.custom_name = custom_name;
    registration_.version = version;
  }

  TfLiteContext* context() {
    // Refreshed on every call because tensors_ may have reallocated since the last AddTensor.
    context_.tensors = tensors_.data();
    context_.tensors_size = tensors_.size();
    return &context_;
  }
  TfLiteNode* node() { return &node_; }
  TfLiteRegistration* registration() { return &registration_; }

  absl::Status IsSupported(bool allow_quant_ops = false) {
    return CheckIfSupportedNode(context(), &node_, &registration_,
                                allow_quant_ops);
  }

  absl::Status Parse(GraphFloat32* graph, bool allow_quant_ops = false) {
    // The parser is picked from the registration set by SetNode, so SetNode must come first.
    auto parser = NewOperationParser(&registration_, allow_quant_ops);
    ObjectReader reader(graph, context(), &node_, &tensor_to_value_);
    return parser->Parse(&node_, &registration_, graph, &reader);
  }

  ObjectReader Reader(GraphFloat32* graph) {
    return ObjectReader(graph, context(), &node_, &tensor_to_value_);
  }

 private:
  std::vector<TfLiteTensor> tensors_;
  std::vector<tflite::IntArrayUniquePtr> arrays_;
  std::vector<std::vector<char>> buffers_;
  TfLiteContext context_ = {};
  TfLiteNode node_ = {};
  TfLiteRegistration registration_ = {};
  absl::flat_hash_map<int, Value*> tensor_to_value_;
};

}  // namespace testing
}  // namespace sorvane

#endif  // SORVANE_COMMON_HAND_BUILT_NODE_H_
