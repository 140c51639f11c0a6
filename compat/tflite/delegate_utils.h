#ifndef COMPAT_TFLITE_DELEGATE_UTILS_H_
#define COMPAT_TFLITE_DELEGATE_UTILS_H_

// What a delegate needs beyond the runtime's C interface: int arrays from
// vectors, operator names, tensors added in prepare, and the choice of the
// node partitions to take.

#include <climits>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "compat/tflite/c_api.h"

namespace tflite {

// Frees a TfLiteIntArray.
struct TfLiteIntArrayDeleter {
  void operator()(TfLiteIntArray* a) const { TfLiteIntArrayFree(a); }
};
using IntArrayUniquePtr =
    std::unique_ptr<TfLiteIntArray, TfLiteIntArrayDeleter>;

// A new array holding `values`; the caller frees it (TfLiteIntArrayFree).
TfLiteIntArray* ConvertVectorToTfLiteIntArray(const std::vector<int>& values);

// The operator's name as reports give it: the schema name of a builtin, the
// custom name of a custom operator, "DELEGATE <name>" for a delegate kernel
// and "UNKNOWN(<code>)" for a code the schema does not know.
std::string GetOpNameByRegistration(const TfLiteRegistration& registration);

// Adds a dynamic tensor with the dims of tensor `original_index` and element
// type `new_type` to the context. Tensor pointers taken before the call are
// invalid afterwards (the tensor table may move).
TfLiteStatus CreateNewTensorWithDifferentType(TfLiteContext* context,
                                              int original_index,
                                              TfLiteType new_type,
                                              TfLiteTensor** new_tensor,
                                              int* new_tensor_index);

namespace delegates {

// Answers whether a node can be delegated; on "no" it may say why.
using IsNodeSupportedFn = std::function<bool(
    TfLiteContext*, TfLiteNode*, TfLiteRegistration*, std::string*)>;

// Splits the execution plan into partitions of supported nodes and picks
// the largest. A DEQUANTIZE of a float16 constant goes with its consumers:
// they are judged as reading the float16 constant directly, and the
// DEQUANTIZE is taken only when all of them are; the consumers taken are
// left reading the constant.
class FP16GraphPartitionHelper {
 public:
  FP16GraphPartitionHelper(TfLiteContext* context,
                           IsNodeSupportedFn is_node_supported);

  // Judges the nodes of the execution plan at positions [start, end].
  // Unsupported nodes are described as "<operator name>: <reason>".
  TfLiteStatus Partition(std::set<std::string>* unsupported_nodes_info,
                         int start_node_index = 0,
                         int end_node_index = INT_MAX);

  // The nodes of the n largest partitions (ties: the earlier first), in
  // partition order.
  std::vector<int> GetNodesOfFirstNLargestPartitions(int n);

  int num_total_nodes() const { return num_total_nodes_; }
  int num_supported_nodes() const {
    return static_cast<int>(supported_nodes_.size());
  }

 private:
  // Rewrites the node's inputs that are float16 DEQUANTIZE outputs to the
  // float16 constants; returns the original inputs.
  std::vector<int> RemapFp16Inputs(TfLiteNode* node) const;

  TfLiteContext* context_;
  IsNodeSupportedFn is_node_supported_;
  int num_total_nodes_ = 0;
  std::vector<int> supported_nodes_;
  // Output tensor of a float16 DEQUANTIZE -> its float16 input.
  absl::flat_hash_map<int, int> fp16_dequant_inputs_;
};

}  // namespace delegates
}  // namespace tflite

#endif  // COMPAT_TFLITE_DELEGATE_UTILS_H_
