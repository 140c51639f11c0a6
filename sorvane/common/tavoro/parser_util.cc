/*
 * Small checks and graph edits shared by the custom-operation parsers. Each reports trouble as an
 * absl::Status or StatusOr, so callers chain them with RETURN_IF_ERROR and ASSIGN_OR_RETURN. A
 * parser runs the version and count check, then the options check, then reads its record and
 * checks sizes and landmark indices. After building a node it overwrites the shape of the node's
 * first output.
 */
#include "sorvane/common/tavoro/parser_util.h"

#include "absl/strings/str_cat.h"
#include "sorvane/common/model_builder_helper.h"
#include "sorvane/common/tavoro/flex_options.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace tavoro {

absl::Status CheckVersionInputsOutputs(const TfLiteContext* context,
                                       const TfLiteNode* tflite_node,
                                       const TfLiteRegistration* registration,
                                       int max_version, int runtime_inputs,
                                       int outputs) {
  // A max_version of 0 or below skips the version check. The version is checked before the counts,
  // so a too-new node is reported as that.
  if (max_version > 0) {
    RETURN_IF_ERROR(CheckMaxSupportedOpVersion(registration, max_version));
  }
  RETURN_IF_ERROR(
      CheckInputsOutputs(context, tflite_node, runtime_inputs, outputs));
  return absl::OkStatus();
}

absl::Status CheckNodeOptions(const TfLiteNode* tflite_node) {
  return CheckCustomOptionsPresent(tflite_node->custom_initial_data,
                                   tflite_node->custom_initial_data_size);
}

absl::StatusOr<BHWC> NodeTensorShape(const TfLiteContext* context,
                                     const TfLiteIntArray* tensors,
                                     int position) {
  // The position is bounds-checked before `data` is read. A null array, as for a node without that
  // list, is refused the same way.
  if (tensors == nullptr || position < 0 || position >= tensors->size) {
    return absl::InvalidArgumentError(
        absl::StrCat("The node has no tensor at position ", position, "."));
  }
  const int id = tensors->data[position];
  // A negative id, which TFLite uses for an omitted optional tensor, is refused here rather than
  // used as an index. So is an id past the context's tensor table.
  if (id < 0 || static_cast<size_t>(id) >= context->tensors_size) {
    return absl::InvalidArgumentError(absl::StrCat(
        "The node's tensor at position ", position, " is absent."));
  }
  BHWC shape;
  RETURN_IF_ERROR(ExtractTensorShape(context->tensors[id], &shape));
  return shape;
}

absl::Status CheckSize(const char* what, int32_t h, int32_t w,
                       int32_t minimum) {
  if (h < minimum || w < minimum) {
    return absl::InvalidArgumentError(absl::StrCat(what, " must be at least ",
                                                   minimum, "x", minimum,
                                                   ", not ", h, "x", w, "."));
  }
  return absl::OkStatus();
}

absl::Status CheckLandmarkIndices(const std::vector<int32_t>& indices,
                                  int64_t stride, int64_t per_batch,
                                  const char* what) {
  for (const int32_t index : indices) {
    // The multiply widens index to int64. index * stride + 1 is where the landmark's y value sits,
    // and it must fall inside per_batch. With stride 3 and per_batch 30, index 9 reaches 28 and
    // passes; index 10 reaches 31 and is refused.
    if (index < 0 || index * stride + 1 >= per_batch) {
      return absl::InvalidArgumentError(
          absl::StrCat("Landmark index ", index, " is outside the input's ",
                       per_batch, " ", what, " (", stride, " per landmark)."));
    }
  }
  return absl::OkStatus();
}

std::vector<int32_t> AllIndices(
    const std::vector<std::pair<int32_t, int32_t>>& pairs,
    std::vector<int32_t> more) {
  // The pairs go after `more`, first then second of each pair: more {7} with pairs {(1, 2), (3,
  // 4)} gives {7, 1, 2, 3, 4}.
  for (const auto& [first, second] : pairs) {
    more.push_back(first);
    more.push_back(second);
  }
  return more;
}

absl::Status SetFirstOutputShape(GraphFloat32* graph, const Node* node,
                                 const BHWC& shape) {
  const std::vector<Value*> outputs = graph->FindOutputs(node->id);
  if (outputs.empty()) {
    return absl::InternalError("The node has no output value.");
  }
  // Only the first output changes; any further outputs keep the shapes the reader gave them.
  outputs[0]->tensor.shape = shape;
  return absl::OkStatus();
}

}  // namespace tavoro
}  // namespace sorvane
