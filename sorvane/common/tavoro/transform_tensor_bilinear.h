#ifndef SORVANE_COMMON_TAVORO_TRANSFORM_TENSOR_BILINEAR_H_
#define SORVANE_COMMON_TAVORO_TRANSFORM_TENSOR_BILINEAR_H_

// "TransformTensor" / "TransformTensorBilinear": an affine warp of a tensor.

#include <cstdint>

#include "absl/status/status.h"
#include "sorvane/common/model.h"
#include "sorvane/common/model_transformer.h"
#include "sorvane/common/operation_parser.h"
#include "sorvane/common/shape.h"

namespace sorvane {

inline constexpr char kTransformTensorBilinearType[] =
    "transform_tensor_bilinear";

struct TransformTensorBilinearAttributes {
  HW output_size;
  // The matrix maps pixel centres: its translation is corrected by half a
  // pixel before use (version 2 semantics; the CPU kernels' name for it is
  // half_pixel_centers).
  bool align_corners = false;
  int32_t version = 0;
};

// Version 1 reads "mode" (only "bilinear" is accepted) and "output_size"
// [h, w]; version 2 reads "output_height" and "output_width". The output
// shape is (1, h, w, 1). Shared with the CPU kernels.
absl::Status ParseTransformTensorBilinearV1Attributes(
    const void* data, uint32_t data_size,
    TransformTensorBilinearAttributes* attr, BHWC* output_shape);
absl::Status ParseTransformTensorBilinearV2Attributes(
    const void* data, uint32_t data_size,
    TransformTensorBilinearAttributes* attr, BHWC* output_shape);

// One node of type "transform_tensor_bilinear"; output sizes below 1 are
// refused.
class TransformTensorBilinearOperationParser : public TFLiteOperationParser {
 public:
  absl::Status IsSupported(const TfLiteContext* context,
                           const TfLiteNode* tflite_node,
                           const TfLiteRegistration* registration) final;
  absl::Status Parse(const TfLiteNode* tflite_node,
                     const TfLiteRegistration* registration,
                     GraphFloat32* graph, ObjectReader* reader) final;
};

// Version 2 to version 1 with `align_corners` set; the graph is unchanged.
class TransformTensorBilinearV2ToV1 : public NodeTransformation {
 public:
  TransformResult ApplyToNode(Node* node, GraphFloat32* graph) final;
};

}  // namespace sorvane

#endif  // SORVANE_COMMON_TAVORO_TRANSFORM_TENSOR_BILINEAR_H_
