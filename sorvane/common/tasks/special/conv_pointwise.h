#ifndef SORVANE_COMMON_TASKS_SPECIAL_CONV_POINTWISE_H_
#define SORVANE_COMMON_TASKS_SPECIAL_CONV_POINTWISE_H_

#include <map>
#include <set>
#include <vector>

#include "absl/status/status.h"
#include "sorvane/common/model.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/subgraph.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/types.h"

namespace sorvane {

struct ConvPointwiseAttributes {
  // Per output channel, in concatenation order: the (x, y) start of that
  // branch's window into the second tensor.
  std::vector<Vec2<int32_t>> offsets;
  // The reductions are means: sums divided by the source channel count.
  bool mean = false;
};

// Output channel k: the channel dot product of source 0 with source 1
// shifted by offsets[k]. Lanes of the last destination slice past the
// offsets repeat the last one.
GPUOperation CreateConvPointwise(const OperationDef& definition,
                                 const ConvPointwiseAttributes& attr);

// Branches of slice (of one shared tensor), multiply (with one shared
// source), reduction over channels (all sums or all means), concatenated
// along channels, offered at the first branch's slice: one kernel named
// "slice_mul_reduce_concat". NotFound "FusedPointwiseConv not suitable." or
// a node test's own status on a mismatch, leaving `consumed_nodes` and
// `gpu_subgraph` as they were.
absl::Status TryFusedPointwiseConv(
    const GraphFloat32& graph, NodeId first_node_id,
    CalculationsPrecision precision,
    const std::map<ValueId, TensorDescriptor>& tensor_descriptors,
    std::set<NodeId>* consumed_nodes, GPUOperationsSubgraph* gpu_subgraph);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_SPECIAL_CONV_POINTWISE_H_
