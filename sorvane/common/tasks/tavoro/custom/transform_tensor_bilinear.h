#ifndef SORVANE_COMMON_TASKS_TAVORO_CUSTOM_TRANSFORM_TENSOR_BILINEAR_H_
#define SORVANE_COMMON_TASKS_TAVORO_CUSTOM_TRANSFORM_TENSOR_BILINEAR_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/model.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/tavoro/transform_tensor_bilinear.h"

namespace sorvane {

// Each destination pixel is "src_tensor" sampled bilinearly where rows 0
// and 1 of "matrix_transform" map it; zero outside the source, NaN where
// the matrix gives a NaN position (as the CPU kernel).
std::string GetTransformTensorBilinearKernelCode(const OperationDef& definition,
                                                 bool align_corners);
absl::StatusOr<GPUOperation> CreateTransformTensorBilinear(
    const OperationDef& definition,
    const TransformTensorBilinearAttributes& attr);

// The task of a version 1 node into `gpu_op`; a node of another version
// or without the record is refused (InvalidArgument) and `gpu_op` kept.
absl::Status CreateTransformTensorBilinearFromNode(
    const OperationDef& definition, const Node& node,
    std::unique_ptr<GPUOperation>* gpu_op);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_TAVORO_CUSTOM_TRANSFORM_TENSOR_BILINEAR_H_
