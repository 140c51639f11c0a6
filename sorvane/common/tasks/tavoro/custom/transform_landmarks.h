#ifndef SORVANE_COMMON_TASKS_TAVORO_CUSTOM_TRANSFORM_LANDMARKS_H_
#define SORVANE_COMMON_TASKS_TAVORO_CUSTOM_TRANSFORM_LANDMARKS_H_

#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/model.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/tavoro/transform_landmarks.h"

namespace sorvane {

// The landmarks of "src_tensor" (`dimensions` values each, packed along the
// channels) mapped through rows 0 and 1 of "matrix_transform", whose
// translation is multiplied by `scale`; a third value passes through.
// Refuses (InvalidArgument, with the CPU kernel's texts) `dimensions` other
// than 2 or 3, `scale` 0, and channels that are not whole landmarks.
absl::StatusOr<GPUOperation> CreateTransformLandmarks(
    const OperationDef& definition, const TransformLandmarksAttributes& attr);

// The task of a version 1 node into `gpu_op`; a node of another version
// or without the record is refused (InvalidArgument) and `gpu_op` kept.
absl::Status CreateTransformLandmarksFromNode(
    const OperationDef& definition, const Node& node,
    std::unique_ptr<GPUOperation>* gpu_op);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_TAVORO_CUSTOM_TRANSFORM_LANDMARKS_H_
