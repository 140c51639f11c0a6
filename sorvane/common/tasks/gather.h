#ifndef SORVANE_COMMON_TASKS_GATHER_H_
#define SORVANE_COMMON_TASKS_GATHER_H_

#include "absl/status/statusor.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// Gathers source columns: destination column X is the source column named
// by channel X of "indices" (source 1) at position (0, 0), read as an int.
// An index outside [0, source width) gives zeros. InvalidArgument when the
// indices tensor holds fewer indices than the destination's width.
absl::StatusOr<GPUOperation> CreateGather(const OperationDef& definition,
                                          const GatherAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_GATHER_H_
