#ifndef SORVANE_COMMON_TASKS_TRANSPOSE_H_
#define SORVANE_COMMON_TASKS_TRANSPOSE_H_

#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// Permutes the BHWC axes. Channels kept last: a whole-slice reorder;
// otherwise channel by channel, with the lanes past the destination's
// channels zero.
GPUOperation CreateTranspose(const OperationDef& definition,
                             const TransposeAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_TRANSPOSE_H_
