#ifndef SORVANE_COMMON_TASKS_TAVORO_CUSTOM_LANDMARKS_TO_TRANSFORM_MATRIX_H_
#define SORVANE_COMMON_TASKS_TAVORO_CUSTOM_LANDMARKS_TO_TRANSFORM_MATRIX_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/model.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/tavoro/landmarks_to_transform_matrix.h"

namespace sorvane {

// The crop matrix of the landmarks in "src_tensor", one per batch element,
// as the CPU kernels compute it. Landmarks are read by flat element index
// over height, width and channels, so folded and unfolded inputs read
// alike. Both refuse (InvalidArgument, with the CPU kernels' texts) what
// the CPU kernels refuse: an empty subset, negative rotation indices and,
// for version 1, `bbox_size_multiplier` 0, `dimensions` other than 2 or 3
// (3 on the CPU), `landmarks_range` below 1, input sides below 1 and
// output sides below 2; for version 2, output sides below 1 and scales not
// above 0.
std::string GetLandmarksToTransformMatrixV1KernelCode(
    const OperationDef& definition,
    const LandmarksToTransformMatrixV1Attributes& attr);
std::string GetLandmarksToTransformMatrixV2KernelCode(
    const OperationDef& definition);
absl::StatusOr<GPUOperation> CreateLandmarksToTransformMatrixV1(
    const OperationDef& definition,
    const LandmarksToTransformMatrixV1Attributes& attr);
absl::StatusOr<GPUOperation> CreateLandmarksToTransformMatrixV2(
    const OperationDef& definition,
    const LandmarksToTransformMatrixV2Attributes& attr);

// The task of the version the node's record has into `gpu_op`; a node
// without either record is refused (InvalidArgument) and `gpu_op` kept.
absl::Status CreateLandmarksToTransformMatrixFromNode(
    const OperationDef& definition, const Node& node,
    std::unique_ptr<GPUOperation>* gpu_op);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_TAVORO_CUSTOM_LANDMARKS_TO_TRANSFORM_MATRIX_H_
