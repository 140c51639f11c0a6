#ifndef SORVANE_COMMON_TAVORO_TRANSFORM_LANDMARKS_H_
#define SORVANE_COMMON_TAVORO_TRANSFORM_LANDMARKS_H_

// "TransformLandmarks": landmarks mapped through an affine matrix.

#include <cstdint>

#include "absl/status/status.h"
#include "sorvane/common/model.h"
#include "sorvane/common/model_transformer.h"
#include "sorvane/common/operation_parser.h"
#include "sorvane/common/shape.h"

namespace sorvane {

inline constexpr char kTransformLandmarksType[] = "transform_landmarks";

struct TransformLandmarksAttributes {
  int32_t dimensions = 3;
  float scale = 1.0f;  // applied to the matrix's translation column
  int32_t version = 0;
};

// Version 1 reads "dimensions" and "scale"; absent keys keep the record's
// values. The shape is not used. Shared with the CPU kernels.
absl::Status ParseTransformLandmarksV1Attributes(
    const void* data, uint32_t data_size, TransformLandmarksAttributes* attr,
    BHWC* output_shape);
// Version 2 has no options: `dimensions` is the channel extent of
// `output_shape`, which the caller fills with the output's shape.
absl::Status ParseTransformLandmarksV2Attributes(
    const void* data, uint32_t data_size, TransformLandmarksAttributes* attr,
    BHWC* output_shape);

// One node of type "transform_landmarks"; landmarks of other than 2 or 3
// values are refused (the kernel would write zeros).
class TransformLandmarksOperationParser : public TFLiteOperationParser {
 public:
  absl::Status IsSupported(const TfLiteContext* context,
                           const TfLiteNode* tflite_node,
                           const TfLiteRegistration* registration) final;
  absl::Status Parse(const TfLiteNode* tflite_node,
                     const TfLiteRegistration* registration,
                     GraphFloat32* graph, ObjectReader* reader) final;
};

// Version 2 to version 1, removing the reshapes around the node. Skipped
// (graph unchanged) when a reshape to remove also feeds other nodes.
class TransformLandmarksV2ToV1 : public NodeTransformation {
 public:
  TransformResult ApplyToNode(Node* node, GraphFloat32* graph) final;
};

}  // namespace sorvane

#endif  // SORVANE_COMMON_TAVORO_TRANSFORM_LANDMARKS_H_
