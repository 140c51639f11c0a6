#ifndef SORVANE_COMMON_TASKS_CAST_H_
#define SORVANE_COMMON_TASKS_CAST_H_

#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// Converts the source's element type to the destination's (an elementwise
// fragment). Refuses (Unimplemented, naming the type) a source or
// destination of a type the GPU tensors cannot store.
absl::StatusOr<GPUOperation> CreateCast(const OperationDef& definition,
                                        const GpuInfo& gpu_info);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_CAST_H_
