#ifndef SORVANE_COMMON_SELECTORS_FULLY_CONNECTED_SELECTOR_H_
#define SORVANE_COMMON_SELECTORS_FULLY_CONNECTED_SELECTOR_H_

// Which fully connected kernel a GPU gets: the matrix-vector kernel for few
// output positions, a 1x1 convolution for many.

#include <memory>

#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

absl::StatusOr<std::unique_ptr<GPUOperation>> SelectFullyConnected(
    const FullyConnectedAttributes& attr, const GpuInfo& gpu_info,
    const OperationDef& op_def, const BHWC& dst_shape);

// Always the matrix-vector kernel.
absl::StatusOr<std::unique_ptr<GPUOperation>> SelectFullyConnected(
    const FullyConnectedInt8Attributes& attr, const GpuInfo& gpu_info,
    const OperationDef& op_def, const BHWC& dst_shape);

}  // namespace sorvane

#endif  // SORVANE_COMMON_SELECTORS_FULLY_CONNECTED_SELECTOR_H_
