#ifndef SORVANE_COMMON_TAVORO_KEEP_IF_MAX_2D_H_
#define SORVANE_COMMON_TAVORO_KEEP_IF_MAX_2D_H_

// "KeepIfMax2D": keeps the local maxima of a window, replaces the rest.

#include <cstdint>

#include "absl/status/status.h"
#include "sorvane/common/model.h"
#include "sorvane/common/operation_parser.h"
#include "sorvane/common/operations.h"

namespace sorvane {

inline constexpr char kKeepIfMax2dPt2Type[] = "keep_if_max_2d_pt2";

struct KeepIfMax2dPt2Attributes {
  int32_t kernel_height = 3;
  int32_t kernel_width = 3;
  float replace_value = 0.0f;  // written where an element is not the maximum
};

// Reads "kernel_width", "kernel_height" and "replace_value" over the
// record's values. Any other key is an invalid-argument status whose
// message is the key. Shared with the CPU kernel.
absl::Status ParseKeepIfMax2dOptions(const void* data, uint32_t data_size,
                                     KeepIfMax2dPt2Attributes* attr);

// Two nodes: a stride-1 max "pooling_2d" of the input, and a
// "keep_if_max_2d_pt2" node comparing the input with the pooled tensor.
// Kernel sizes below 1 are refused.
class KeepIfMax2dPt2OperationParser : public TFLiteOperationParser {
 public:
  absl::Status IsSupported(const TfLiteContext* context,
                           const TfLiteNode* tflite_node,
                           const TfLiteRegistration* registration) final;
  absl::Status Parse(const TfLiteNode* tflite_node,
                     const TfLiteRegistration* registration,
                     GraphFloat32* graph, ObjectReader* reader) final;
  // Both records from the node's options.
  static absl::Status ParseTfLiteNodeOption(
      const TfLiteNode* tflite_node, Pooling2DAttributes* pool_attr,
      KeepIfMax2dPt2Attributes* keep_attr);
};

}  // namespace sorvane

#endif  // SORVANE_COMMON_TAVORO_KEEP_IF_MAX_2D_H_
