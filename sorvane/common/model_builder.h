#ifndef SORVANE_COMMON_MODEL_BUILDER_H_
#define SORVANE_COMMON_MODEL_BUILDER_H_

// Import of a TensorFlow Lite model into the engine's graph: a capturing
// delegate hands every node to its operation parser.

#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "compat/tflite/c_api.h"
#include "compat/tflite/model.h"
#include "compat/tflite/op_resolver.h"
#include "sorvane/common/model.h"
#include "sorvane/common/object_reader.h"
#include "sorvane/common/operation_parser.h"
#include "sorvane/common/tensor.h"

namespace sorvane {

// The parser for a node's operator; the unsupported parser for operators
// without one, for excluded builtin codes, and for the quantisation
// operators unless `allow_quant_ops`. Never null.
std::unique_ptr<TFLiteOperationParser> NewOperationParser(
    const TfLiteRegistration* registration, bool allow_quant_ops = false,
    const absl::flat_hash_set<int>* excluded_ops = nullptr);

// OK when the node's parser accepts it.
absl::Status CheckIfSupportedNode(
    const TfLiteContext* context, const TfLiteNode* node,
    const TfLiteRegistration* registration, bool allow_quant_ops,
    const absl::flat_hash_set<int>* excluded_ops = nullptr);

// Imports every node of the model into `graph` (which should be empty), then
// runs the rewrite passes. Strict: a model with an operator the engine does
// not take is refused (unimplemented, with the report naming the operators),
// never imported in part; so is a model without operators. A parser's
// failure reaches the caller as "Conversion from TfLite model failed. "
// followed by the operator's name and the parser's message.
absl::Status BuildFromFlatBuffer(const tflite::FlatBufferModel& flatbuffer,
                                 const tflite::OpResolver& op_resolver,
                                 GraphFloat32* graph,
                                 bool allow_quant_ops = false);
// The same without the padding merges and convolution fusions: the graph to
// compare with its fused form.
absl::Status BuildFromFlatBufferWithoutFusions(
    const tflite::FlatBufferModel& flatbuffer,
    const tflite::OpResolver& op_resolver, GraphFloat32* graph,
    bool allow_quant_ops = false);

// The nodes of the `max_delegated_partitions` largest partitions of
// supported nodes; unsupported operators are reported through the
// context's error reporter. The caller frees the array.
TfLiteIntArray* GetOpsToReplace(
    TfLiteContext* context, bool allow_quant_ops = false,
    int max_delegated_partitions = 1,
    const absl::flat_hash_set<int>* excluded_ops = nullptr);

absl::Status BuildModelEnforceIO(
    TfLiteContext* context, const TfLiteDelegateParams* delegate_params,
    const std::vector<int>& input_ids, const std::vector<int>& output_ids,
    GraphFloat32* graph,
    absl::flat_hash_map<int, int>* quant_conversion_map = nullptr);

absl::Status PrecreateIOTensors(
    TfLiteContext* context, GraphFloat32* graph, const std::vector<int>& io_ids,
    absl::flat_hash_map<int, int>* quant_conversion_map,
    absl::flat_hash_map<int, Value*>* tensor_to_value);

absl::Status CopyVariableTensorOutputs(
    TfLiteNode* tflite_node, TfLiteRegistration* registration,
    GraphFloat32* graph, ObjectReader& reader,
    const absl::flat_hash_map<int, ValueId>& new_variable_tensor_values);

// False when a tensor has more than 4 dimensions or an unknown (-1)
// dimension in its shape signature, or is a run-time tensor of a type not
// in `allowed_types`. Absent optional tensors (-1) are skipped.
bool IsAllAllowedTensors(TfLiteContext* context,
                         const TfLiteIntArray* tensor_indices,
                         const std::vector<TfLiteType>& allowed_types);

// A "const" node producing `tensor` as a new value.
absl::Status NewConstNode(Tensor<BHWC, DataType::FLOAT32> tensor,
                          GraphFloat32* graph, Value** value);

// The rewrite passes run after import; true on success.
bool ApplyModelTransformations(GraphFloat32* graph);

}  // namespace sorvane

#endif  // SORVANE_COMMON_MODEL_BUILDER_H_
