/*
 * Helpers for delegates: converting a vector to a runtime int array, naming an operator for
 * messages, adding a retyped copy of a tensor, and FP16GraphPartitionHelper, which picks the nodes
 * a delegate can take when float16 constants reach their consumers through DEQUANTIZE nodes.
 * Partition must run first: it refills supported_nodes_ and fp16_dequant_inputs_.
 * GetNodesOfFirstNLargestPartitions reads both of these. It previews the runtime's partitioning of
 * the supported nodes and returns the nodes of the n largest partitions. It also rewires their
 * inputs to read the float16 constants directly.
 */
#include "compat/tflite/delegate_utils.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "compat/tflite/schema/schema_generated.h"

namespace tflite {

// The caller owns the returned array. An empty vector yields an array of size 0, and the copy is
// skipped.
TfLiteIntArray* ConvertVectorToTfLiteIntArray(const std::vector<int>& values) {
  TfLiteIntArray* array = TfLiteIntArrayCreate(static_cast<int>(values.size()));
  if (!values.empty()) {
    std::memcpy(array->data, values.data(), values.size() * sizeof(int));
  }
  return array;
}

// CUSTOM gives the custom name or "CUSTOM", and DELEGATE gives "DELEGATE " plus the name. A
// builtin code in range gives its schema name. A code out of range, or one with a null or empty
// name, gives for example "UNKNOWN(-5)".
std::string GetOpNameByRegistration(const TfLiteRegistration& registration) {
  const int32_t code = registration.builtin_code;
  if (code == BuiltinOperator_CUSTOM) {
    return registration.custom_name != nullptr ? registration.custom_name
                                               : "CUSTOM";
  }
  if (code == BuiltinOperator_DELEGATE) {
    return absl::StrCat("DELEGATE ", registration.custom_name != nullptr
                                         ? registration.custom_name
                                         : "");
  }
  const char* name = "";
  if (code >= BuiltinOperator_MIN && code <= BuiltinOperator_MAX) {
    name = EnumNameBuiltinOperator(static_cast<BuiltinOperator>(code));
  }
  if (name == nullptr || name[0] == '\0') {
    return absl::StrCat("UNKNOWN(", code, ")");
  }
  return name;
}

// Adds a tensor with the original's dims and a new type. Its dynamic allocation means storage
// follows ResizeTensor. An index outside the tensor table fails before anything is added.
TfLiteStatus CreateNewTensorWithDifferentType(TfLiteContext* context,
                                              int original_index,
                                              TfLiteType new_type,
                                              TfLiteTensor** new_tensor,
                                              int* new_tensor_index) {
  if (original_index < 0 ||
      static_cast<size_t>(original_index) >= context->tensors_size) {
    return kTfLiteError;
  }
  if (context->AddTensors(context, 1, new_tensor_index) != kTfLiteOk) {
    return kTfLiteError;
  }
  // AddTensors may have moved the tensor table.
  const TfLiteTensor& original = context->tensors[original_index];
  // Taken after AddTensors, for the same reason as the reference to the original above.
  TfLiteTensor* tensor = &context->tensors[*new_tensor_index];
  tensor->type = new_type;
  tensor->allocation_type = kTfLiteDynamic;
  TfLiteIntArray* dims = TfLiteIntArrayCopy(original.dims);
  // An original without dims gets an empty dims array rather than null.
  if (dims == nullptr) dims = TfLiteIntArrayCreate(0);
  // ResizeTensor takes the dims over, also on failure.
  if (context->ResizeTensor(context, tensor, dims) != kTfLiteOk) {
    return kTfLiteError;
  }
  *new_tensor = tensor;
  return kTfLiteOk;
}

namespace delegates {
namespace {

// True only for a DEQUANTIZE node with one input and one output whose input is a float16 read-only
// mmapped tensor, that is, a model constant. A negative or out-of-range input index gives false.
bool IsFp16Dequantize(const TfLiteContext* context, const TfLiteNode* node,
                      const TfLiteRegistration* registration) {
  if (registration->builtin_code != BuiltinOperator_DEQUANTIZE ||
      node->inputs->size != 1 || node->outputs->size != 1) {
    return false;
  }
  const int input = node->inputs->data[0];
  if (input < 0 || static_cast<size_t>(input) >= context->tensors_size) {
    return false;
  }
  const TfLiteTensor& tensor = context->tensors[input];
  return tensor.type == kTfLiteFloat16 &&
         tensor.allocation_type == kTfLiteMmapRo;
}

}  // namespace

FP16GraphPartitionHelper::FP16GraphPartitionHelper(
    TfLiteContext* context, IsNodeSupportedFn is_node_supported)
    : context_(context), is_node_supported_(std::move(is_node_supported)) {}

// Rewrites the node's inputs in place through fp16_dequant_inputs_ and returns the old list so
// that the caller can restore it. With the map 7→3, a node reading tensor 7 reads tensor 3
// afterwards.
std::vector<int> FP16GraphPartitionHelper::RemapFp16Inputs(
    TfLiteNode* node) const {
  std::vector<int> original(node->inputs->data,
                            node->inputs->data + node->inputs->size);
  for (int i = 0; i < node->inputs->size; ++i) {
    auto it = fp16_dequant_inputs_.find(node->inputs->data[i]);
    if (it != fp16_dequant_inputs_.end()) node->inputs->data[i] = it->second;
  }
  return original;
}

// State from any earlier call is cleared first, so repeated calls do not accumulate nodes.
TfLiteStatus FP16GraphPartitionHelper::Partition(
    std::set<std::string>* unsupported_nodes_info, int start_node_index,
    int end_node_index) {
  supported_nodes_.clear();
  fp16_dequant_inputs_.clear();
  TfLiteIntArray* plan = nullptr;
  if (context_->GetExecutionPlan(context_, &plan) != kTfLiteOk) {
    return kTfLiteError;
  }
  const std::vector<int> nodes(plan->data, plan->data + plan->size);
  // The range is clamped to the plan. With start -3, end 100 and a plan of 5 nodes, the range
  // becomes positions 0..4 and the total is 5. An empty or inverted range gives a total of 0, and
  // the loop does not run.
  const int first = std::max(start_node_index, 0);
  const int last =
      std::min<int64_t>(end_node_index, static_cast<int64_t>(nodes.size()) - 1);
  num_total_nodes_ = std::max(0, last - first + 1);

  std::vector<int> dequant_nodes;
  std::vector<int> supported;
  // Node -> whether it was judged supported (DEQUANTIZE nodes settled below).
  absl::flat_hash_map<int, bool> judged;
  for (int position = first; position <= last; ++position) {
    const int index = nodes[position];
    TfLiteNode* node = nullptr;
    TfLiteRegistration* registration = nullptr;
    if (context_->GetNodeAndRegistration(context_, index, &node,
                                         &registration) != kTfLiteOk) {
      return kTfLiteError;
    }
    // Nodes are visited in plan order. A DEQUANTIZE placed earlier in the plan than its consumers
    // therefore has its output→input mapping recorded before those consumers are judged.
    if (IsFp16Dequantize(context_, node, registration)) {
      fp16_dequant_inputs_[node->outputs->data[0]] = node->inputs->data[0];
      dequant_nodes.push_back(index);
      continue;
    }
    // Judge the node as reading the float16 constants directly.
    const std::vector<int> original = RemapFp16Inputs(node);
    std::string reason;
    const bool ok = is_node_supported_(context_, node, registration, &reason);
    // Restores the inputs so that judging leaves the graph unchanged.
    std::copy(original.begin(), original.end(), node->inputs->data);
    judged[index] = ok;
    if (ok) {
      supported.push_back(index);
    } else if (unsupported_nodes_info != nullptr) {
      unsupported_nodes_info->insert(
          absl::StrCat(GetOpNameByRegistration(*registration), ": ", reason));
    }
  }

  // A float16 DEQUANTIZE goes with its consumers: taken when they all are.
  for (int index : dequant_nodes) {
    TfLiteNode* node = nullptr;
    TfLiteRegistration* registration = nullptr;
    // The status is ignored; the same node was fetched successfully in the first loop.
    context_->GetNodeAndRegistration(context_, index, &node, &registration);
    const int output = node->outputs->data[0];
    bool consumers_taken = true;
    bool has_consumer = false;
    for (const auto& [consumer, ok] : judged) {
      TfLiteNode* c = nullptr;
      TfLiteRegistration* r = nullptr;
      context_->GetNodeAndRegistration(context_, consumer, &c, &r);
      for (int i = 0; i < c->inputs->size; ++i) {
        if (c->inputs->data[i] != output) continue;
        has_consumer = true;
        consumers_taken = consumers_taken && ok;
      }
    }
    if (has_consumer && consumers_taken) supported.push_back(index);
  }
  // DEQUANTIZE nodes were appended last, so the list is sorted back into plan order, with each
  // comparison doing a linear search of the plan.
  std::sort(supported.begin(), supported.end(), [&](int a, int b) {
    return std::find(nodes.begin(), nodes.end(), a) <
           std::find(nodes.begin(), nodes.end(), b);
  });
  supported_nodes_ = std::move(supported);
  return kTfLiteOk;
}

std::vector<int> FP16GraphPartitionHelper::GetNodesOfFirstNLargestPartitions(
    int n) {
  std::vector<int> result;
  // With no supported nodes or a non-positive n, the result is empty and no node is rewired.
  if (supported_nodes_.empty() || n <= 0) return result;
  IntArrayUniquePtr to_replace(ConvertVectorToTfLiteIntArray(supported_nodes_));
  TfLiteDelegateParams* params = nullptr;
  int num_partitions = 0;
  if (context_->PreviewDelegatePartitioning(context_, to_replace.get(), &params,
                                            &num_partitions) != kTfLiteOk) {
    // A failed preview also yields an empty result with no rewiring.
    return result;
  }
  std::vector<const TfLiteDelegateParams*> partitions;
  for (int i = 0; i < num_partitions; ++i) partitions.push_back(&params[i]);
  // A stable sort keeps equal-sized partitions in the runtime's order. With sizes 3, 5, 3 and n =
  // 2, the nodes of the 5-node partition come first, then those of the first 3-node partition.
  std::stable_sort(
      partitions.begin(), partitions.end(),
      [](const TfLiteDelegateParams* a, const TfLiteDelegateParams* b) {
        return a->nodes_to_replace->size > b->nodes_to_replace->size;
      });
  for (int i = 0; i < n && i < static_cast<int>(partitions.size()); ++i) {
    const TfLiteIntArray* part = partitions[i]->nodes_to_replace;
    result.insert(result.end(), part->data, part->data + part->size);
  }
  // The nodes taken keep reading the float16 constants directly.
  for (int index : result) {
    TfLiteNode* node = nullptr;
    TfLiteRegistration* registration = nullptr;
    if (context_->GetNodeAndRegistration(context_, index, &node,
                                         &registration) == kTfLiteOk &&
        !IsFp16Dequantize(context_, node, registration)) {
      // The returned original list is discarded, so the rewiring stays. The DEQUANTIZE nodes
      // themselves are left as they are.
      RemapFp16Inputs(node);
    }
  }
  return result;
}

}  // namespace delegates
}  // namespace tflite
