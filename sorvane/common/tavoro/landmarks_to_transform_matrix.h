#ifndef SORVANE_COMMON_TAVORO_LANDMARKS_TO_TRANSFORM_MATRIX_H_
#define SORVANE_COMMON_TAVORO_LANDMARKS_TO_TRANSFORM_MATRIX_H_

// "Landmarks2TransformMatrix" (versions 1 and 2): landmarks to the matrix of
// a rotated crop around them.

#include <cstdint>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "sorvane/common/model.h"
#include "sorvane/common/model_transformer.h"
#include "sorvane/common/operation_parser.h"
#include "sorvane/common/shape.h"

namespace sorvane {

inline constexpr char kLandmarksToTransformMatrixType[] =
    "landmarks_to_transform_matrix";

struct LandmarksToTransformMatrixV1Attributes {
  int32_t dimensions = 0;
  int32_t landmarks_range = 0;
  int32_t left_rotation_idx = 0;
  int32_t right_rotation_idx = 0;
  float bbox_size_multiplier = 0;
  HW input_hw;
  HW output_hw;
  std::vector<std::pair<int32_t, int32_t>> subset;
};

struct LandmarksToTransformMatrixV2Attributes {
  std::vector<std::pair<int32_t, int32_t>> subset_idxs;
  int32_t left_rotation_idx = 0;
  int32_t right_rotation_idx = 0;
  float target_rotation_radians = 0;
  int32_t output_height = 0;
  int32_t output_width = 0;
  float scale_x = 0;
  float scale_y = 0;
  // Set only by the GPU graph rewrite; the CPU kernel does not apply it.
  float multiplier = 1.0f;
};

// Missing keys read 0 (an empty list for the index lists). The output shape
// is (1, 1, 4, 4). Shared with the CPU kernels.
absl::Status ParseLandmarksToTransformMatrixV1Attributes(
    const void* data, uint32_t data_size,
    LandmarksToTransformMatrixV1Attributes* attr, BHWC* output_shape);
absl::Status ParseLandmarksToTransformMatrixV2Attributes(
    const void* data, uint32_t data_size,
    LandmarksToTransformMatrixV2Attributes* attr, BHWC* output_shape);

// One node of type "landmarks_to_transform_matrix" holding the record of
// the registration's version. Refused: landmark indices outside the input,
// version 1 `dimensions` other than 2 or 3, `landmarks_range` below 1 and
// output sides below 2 (the kernel divides by both), sizes below 1.
class LandmarksToTransformMatrixOperationParser : public TFLiteOperationParser {
 public:
  absl::Status IsSupported(const TfLiteContext* context,
                           const TfLiteNode* tflite_node,
                           const TfLiteRegistration* registration) final;
  absl::Status Parse(const TfLiteNode* tflite_node,
                     const TfLiteRegistration* registration,
                     GraphFloat32* graph, ObjectReader* reader) final;
};

// Folds reshape -> mul by a float scalar in front of a version 2 node into
// the node's `multiplier`. Skipped when either node also feeds other nodes.
class LandmarksToTransformMatrixV2ToV2WithMul : public NodeTransformation {
 public:
  TransformResult ApplyToNode(Node* node, GraphFloat32* graph) final;
};

}  // namespace sorvane

#endif  // SORVANE_COMMON_TAVORO_LANDMARKS_TO_TRANSFORM_MATRIX_H_
