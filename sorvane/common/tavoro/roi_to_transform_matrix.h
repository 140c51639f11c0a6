#ifndef SORVANE_COMMON_TAVORO_ROI_TO_TRANSFORM_MATRIX_H_
#define SORVANE_COMMON_TAVORO_ROI_TO_TRANSFORM_MATRIX_H_

// "RoIToTransformMatrix": a box to the matrix of a crop of it.

#include <cstdint>

#include "absl/status/status.h"
#include "sorvane/common/model.h"
#include "sorvane/common/model_transformer.h"
#include "sorvane/common/operation_parser.h"
#include "sorvane/common/shape.h"

namespace sorvane {

inline constexpr char kRoIToTransformMatrixType[] = "roi_to_transform_matrix";

struct RoIToTransformMatrixAttributes {
  HW output_size;  // (h, w)
  int32_t version = 0;
};

// Version 1 reads "output_size" [h, w], version 2 "output_height" and
// "output_width"; missing values read 0. The output shape is (1, 1, 4, 4).
// Shared with the CPU kernels.
absl::Status ParseRoiToTransformMatrixV1Attributes(
    const void* data, uint32_t data_size, RoIToTransformMatrixAttributes* attr,
    BHWC* output_shape);
absl::Status ParseRoiToTransformMatrixV2Attributes(
    const void* data, uint32_t data_size, RoIToTransformMatrixAttributes* attr,
    BHWC* output_shape);

// One node of type "roi_to_transform_matrix". Output sizes below 1 are
// refused (the kernel would leave its output unwritten).
class RoIToTransformMatrixOperationParser : public TFLiteOperationParser {
 public:
  absl::Status IsSupported(const TfLiteContext* context,
                           const TfLiteNode* tflite_node,
                           const TfLiteRegistration* registration) final;
  absl::Status Parse(const TfLiteNode* tflite_node,
                     const TfLiteRegistration* registration,
                     GraphFloat32* graph, ObjectReader* reader) final;
};

// Version 2 to version 1, dropping an identity reshape in front unless its
// output feeds other nodes too.
class RoIToTransformMatrixV2ToV1 : public NodeTransformation {
 public:
  TransformResult ApplyToNode(Node* node, GraphFloat32* graph) final;
};

}  // namespace sorvane

#endif  // SORVANE_COMMON_TAVORO_ROI_TO_TRANSFORM_MATRIX_H_
