#ifndef SORVANE_COMMON_TASKS_MOVEMENT_UTIL_H_
#define SORVANE_COMMON_TASKS_MOVEMENT_UTIL_H_

// What the data-movement kernels share: text pieces of the kernels that
// assemble a slice channel by channel, and the grids of the kernels that
// walk one axis.

#include <map>
#include <string>

#include "sorvane/common/shape.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// ".x", ".y", ".z" or ".w" for lane 0 to 3.
std::string LaneSuffix(int lane);

// Declares `array`[4] of "args.<tensor>::scalar_type", each zero.
std::string ZeroLanesCode(const std::string& tensor, const std::string& array);

// Declares "args.<tensor>::type result" and fills it from `array`.
std::string ResultFromLanesCode(const std::string& tensor,
                                const std::string& array);

// The head whose batch is split off global id 0 only when the destination
// has more than one: X, B, both tensors bound to B, Y and the slice `z`,
// and the return outside the destination.
std::string RuntimeBatchHeadCode(const std::string& z);

// The run-time extent of each axis of "src_tensor" (slices for channels).
std::map<Axis, std::string> SourceSizeCode();

// The source's extents with `axis` as 1, as (W * B, H * D, S).
Vec3<int> GridWithAxisOne(const GpuSpatialTensor& source, Axis axis);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_MOVEMENT_UTIL_H_
