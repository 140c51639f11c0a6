#ifndef SORVANE_COMMON_TASKS_ADD_H_
#define SORVANE_COMMON_TASKS_ADD_H_

#include <vector>

#include "absl/status/statusor.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// The sum of every source, whose channel counts (`channels`, one per
// source) may differ: a source adds only to the destination slices it has,
// and its lanes past its own channels count as zero whatever they hold. An
// elementwise fragment when the destination has the first source's
// channels, else a kernel of its own. Refuses (InvalidArgument) a channel
// list that does not match the sources and sources whose width, height or
// batch differ from the destination's.
absl::StatusOr<GPUOperation> CreateAdd(const OperationDef& definition,
                                       const std::vector<int>& channels,
                                       int dst_channels);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_ADD_H_
