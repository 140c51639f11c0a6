#ifndef SORVANE_COMMON_TASKS_POOLING_H_
#define SORVANE_COMMON_TASKS_POOLING_H_

#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// Average or max pooling over width and height windows; max pooling may
// also write each maximum's row-major position in its window to a second
// destination (as index + 0.1 into a float tensor, so truncation reads it
// back exactly). Positions outside the source never count: an average over
// none is zero, and max pooling starts from the type's lowest finite value
// and skips NaN. InvalidArgument for a pooling type other than average and
// max; Unimplemented for tensors with a depth axis.
absl::StatusOr<GPUOperation> CreatePooling(const OperationDef& definition,
                                           const GpuInfo& gpu_info,
                                           const Pooling2DAttributes& attr);

// The inverse of max pooling with indices: each output position takes the
// pooled value of its window where the window's index names it, else zero
// (also past the kernel when the stride is larger). Unimplemented for a
// kernel larger than its stride (overlapping windows) and for tensors with a
// depth axis.
absl::StatusOr<GPUOperation> CreateMaxUnpooling(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const MaxUnpooling2DAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_POOLING_H_
