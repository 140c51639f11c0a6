#ifndef SORVANE_COMMON_TASKS_RESAMPLER_H_
#define SORVANE_COMMON_TASKS_RESAMPLER_H_

#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// Bilinear sampling of "src_tensor" at the per-pixel coordinates (x, y) in
// the first two channels of "warp_tensor"; corners outside the source count
// as zero and a coordinate that is not finite gives zero. Refuses
// (InvalidArgument) a warp of fewer than two channels or whose batch,
// height or width differ from the destination's.
absl::StatusOr<GPUOperation> CreateResampler(const GpuInfo& gpu_info,
                                             const OperationDef& definition);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_RESAMPLER_H_
