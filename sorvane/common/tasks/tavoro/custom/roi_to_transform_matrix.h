#ifndef SORVANE_COMMON_TASKS_TAVORO_CUSTOM_ROI_TO_TRANSFORM_MATRIX_H_
#define SORVANE_COMMON_TASKS_TAVORO_CUSTOM_ROI_TO_TRANSFORM_MATRIX_H_

#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/model.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/tavoro/roi_to_transform_matrix.h"

namespace sorvane {

// The crop matrix of the box (x0, y0, x1, y1) in the first element of
// "src_tensor" for an output of `output_size`, one per batch element.
// Refuses (InvalidArgument) a side of 0, as the CPU kernel does.
absl::StatusOr<GPUOperation> CreateRoIToTransformMatrix(
    const OperationDef& definition, const RoIToTransformMatrixAttributes& attr);

// The task of a version 1 node into `gpu_op`; a node of another version
// or without the record is refused (InvalidArgument) and `gpu_op` kept.
absl::Status CreateRoIToTransformMatrixFromNode(
    const OperationDef& definition, const Node& node,
    std::unique_ptr<GPUOperation>* gpu_op);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_TAVORO_CUSTOM_ROI_TO_TRANSFORM_MATRIX_H_
