#ifndef SORVANE_COMMON_TASKS_ONE_HOT_H_
#define SORVANE_COMMON_TASKS_ONE_HOT_H_

#include <string>

#include "absl/status/statusor.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// The text: destination pixel (x, y, batch) holds the on value at the
// channel named by its index and the off value elsewhere; the indices of a
// batch are taken in order, pixel by pixel, whatever their own layout;
// an index below 0 or not below the channel count gives all off values.
// Lanes past the destination's channels are zero. Adds the two tensors.
std::string GetOneHotCode(const OperationDef& definition,
                          const OneHotAttributes& attr, GPUOperation* op);

// InvalidArgument, naming the shapes, when the source does not hold one
// index per destination pixel (per batch, as many as its height times
// width).
absl::StatusOr<GPUOperation> CreateOneHot(const OperationDef& definition,
                                          const OneHotAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_ONE_HOT_H_
