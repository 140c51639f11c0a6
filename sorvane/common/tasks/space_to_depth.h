#ifndef SORVANE_COMMON_TASKS_SPACE_TO_DEPTH_H_
#define SORVANE_COMMON_TASKS_SPACE_TO_DEPTH_H_

#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// Moves each block_size x block_size block of positions into channels:
// destination channel (row in block * block_size + column in block) *
// source channels + source channel. Lanes past the destination's channels
// read nothing and are zero.
GPUOperation CreateSpaceToDepth(const OperationDef& definition,
                                const SpaceToDepthAttributes& attr);

// The inverse: channels back into blocks of positions. Lanes past the
// destination's channels are zero.
GPUOperation CreateDepthToSpace(const OperationDef& definition,
                                const SpaceToDepthAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_SPACE_TO_DEPTH_H_
