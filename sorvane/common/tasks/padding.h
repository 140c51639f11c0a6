#ifndef SORVANE_COMMON_TASKS_PADDING_H_
#define SORVANE_COMMON_TASKS_PADDING_H_

#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// Enlarges the source along width, height, channels and batch, filling with
// zeros or by mirror reflection (the edge not repeated). Reflected
// coordinates are clamped into the source, so paddings as large as the
// source or negative ones never read outside it. Channels assembled one by
// one leave the lanes past the destination's channels zero.
GPUOperation CreatePadding(const OperationDef& definition,
                           const PadAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_PADDING_H_
