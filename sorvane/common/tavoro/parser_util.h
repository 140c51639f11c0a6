#ifndef SORVANE_COMMON_TAVORO_PARSER_UTIL_H_
#define SORVANE_COMMON_TAVORO_PARSER_UTIL_H_

// What the custom-operation parsers share: their support check, the checks
// of what they read from the model, and their edits of output shapes.

#include <cstdint>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "compat/tflite/c_api.h"
#include "sorvane/common/model.h"
#include "sorvane/common/shape.h"

namespace sorvane {
namespace tavoro {

// Version at most `max_version` (none when 0), then the run-time input and
// output counts.
absl::Status CheckVersionInputsOutputs(const TfLiteContext* context,
                                       const TfLiteNode* tflite_node,
                                       const TfLiteRegistration* registration,
                                       int max_version, int runtime_inputs,
                                       int outputs);

// The node's custom options, which its option reader needs: present and a
// valid FlexBuffers buffer.
absl::Status CheckNodeOptions(const TfLiteNode* tflite_node);

// The record of a node whose versions 1 and 2 read their options with `v1`
// and `v2`; other versions are refused with `version_message`.
template <typename Attributes>
absl::StatusOr<Attributes> ReadVersionedOptions(
    const TfLiteNode* tflite_node, int version,
    absl::Status (*v1)(const void*, uint32_t, Attributes*, BHWC*),
    absl::Status (*v2)(const void*, uint32_t, Attributes*, BHWC*),
    const char* version_message) {
  if (version != 1 && version != 2) {
    return absl::UnimplementedError(version_message);
  }
  absl::Status status = CheckNodeOptions(tflite_node);
  if (!status.ok()) return status;
  Attributes attr;
  BHWC shape;
  status = (version == 1 ? v1 : v2)(tflite_node->custom_initial_data,
                                    tflite_node->custom_initial_data_size,
                                    &attr, &shape);
  if (!status.ok()) return status;
  return attr;
}

// The BHWC shape of the tensor at `position` of `tensors` (a node's inputs
// or outputs), refused when the position or the tensor is absent.
absl::StatusOr<BHWC> NodeTensorShape(const TfLiteContext* context,
                                     const TfLiteIntArray* tensors,
                                     int position);

// Both sides at least `minimum`; `what` names the size in the message.
absl::Status CheckSize(const char* what, int32_t h, int32_t w,
                       int32_t minimum = 1);

// Every index addresses a landmark of `stride` values whose x and y lie
// inside the first `per_batch` values of the input; `what` names those
// values in the message.
absl::Status CheckLandmarkIndices(const std::vector<int32_t>& indices,
                                  int64_t stride, int64_t per_batch,
                                  const char* what = "values");

// The indices of a pair list followed by `more`.
std::vector<int32_t> AllIndices(
    const std::vector<std::pair<int32_t, int32_t>>& pairs,
    std::vector<int32_t> more);

// Overwrites the shape of the node's first output value.
absl::Status SetFirstOutputShape(GraphFloat32* graph, const Node* node,
                                 const BHWC& shape);

}  // namespace tavoro
}  // namespace sorvane

#endif  // SORVANE_COMMON_TAVORO_PARSER_UTIL_H_
