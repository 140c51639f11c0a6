#ifndef SORVANE_COMMON_TASKS_CONCAT_H_
#define SORVANE_COMMON_TASKS_CONCAT_H_

// Concatenation kernels: along channels with the sources' channel counts
// fixed at build time, and along width, height, depth or batch with the
// sources' extents read at run time.

#include <vector>

#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// Joins the sources along channels; `channels` holds each source's channel
// count in source order. Whole slices are copied when every count is a
// multiple of 4; otherwise channels are packed one by one and the lanes past
// the last channel are zero. InvalidArgument when `channels` does not match
// the sources (their number, or a descriptor's channel count).
absl::StatusOr<GPUOperation> CreateConcatZ(const OperationDef& definition,
                                           const std::vector<int>& channels,
                                           const GpuInfo& gpu_info);

// Joins the sources along `attr.axis` (width, height, depth or batch);
// destination positions past the sources are zero.
GPUOperation CreateConcatXY(const OperationDef& definition,
                            const ConcatAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_CONCAT_H_
