#ifndef SORVANE_COMMON_TASKS_TILE_H_
#define SORVANE_COMMON_TASKS_TILE_H_

#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/tensor_desc.h"

namespace sorvane {

// Repeats the source: each destination position reads the source at its
// coordinates modulo the source's extents. `channels_aligned`: the source's
// channels are a multiple of 4, so whole slices are copied; otherwise
// channel by channel, with the lanes past the destination's channels zero.
GPUOperation CreateTile(const TensorDescriptor& src_desc,
                        const TensorDescriptor& dst_desc,
                        bool channels_aligned);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_TILE_H_
