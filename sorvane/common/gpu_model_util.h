#ifndef SORVANE_COMMON_GPU_MODEL_UTIL_H_
#define SORVANE_COMMON_GPU_MODEL_UTIL_H_

// Building a GpuModel from the engine's graph model.

#include "absl/status/status.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/gpu_model.h"
#include "sorvane/common/model.h"

namespace sorvane {

// Converts `graph` into `gpu_model` (empty on entry) with the kernels
// `op_selector` chooses: a descriptor for every value, every node's kernels
// wired to value ids (tensors a selection creates get ids above the graph's),
// elementwise and reorder kernels merged into their neighbours, unused
// tensors dropped, code assembled and the shape-dependent arguments and grid
// sizes resolved. On failure the model is partly filled and the caller
// discards it. Runs on the calling thread; the selector is used only during
// the call.
absl::Status GraphToGpuModel(const GraphFloat32& graph,
                             const CreateGpuModelInfo& create_info,
                             const GpuInfo& gpu_info, OpSelector* op_selector,
                             GpuModel* gpu_model);

// The same with the selector every caller of the engine uses: each node's
// kernels for `gpu_info` and the fused patterns `create_info.hints` allow;
// with hint 16 convolutions of this model that use one constant weights
// tensor read one re-laid copy of it.
absl::Status GraphToGpuModel(const GraphFloat32& graph,
                             const CreateGpuModelInfo& create_info,
                             const GpuInfo& gpu_info, GpuModel* gpu_model);

// The rewrites a graph gets before conversion: "add_bias", "merge_padding"
// and "global pooling to mean", in place; Internal naming the first that
// fails.
absl::Status RunGraphTransformsForGpuModel(GraphFloat32* graph);

}  // namespace sorvane

#endif  // SORVANE_COMMON_GPU_MODEL_UTIL_H_
