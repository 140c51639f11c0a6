#ifndef SORVANE_COMMON_TASKS_SPECIAL_MISH_H_
#define SORVANE_COMMON_TASKS_SPECIAL_MISH_H_

#include <map>
#include <set>

#include "absl/status/status.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/model.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/task/subgraph.h"
#include "sorvane/common/task/tensor_desc.h"

namespace sorvane {

// x * tanh(log(exp(x) + 1)), offered at its exp node, as one elementwise
// "mish" operation. NotFound on a mismatch ("Mish not suitable." or the
// step's own message), leaving `consumed_nodes` and `gpu_subgraph` as they
// were.
absl::Status TryMish(const GpuInfo& gpu_info, CalculationsPrecision precision,
                     const GraphFloat32& graph, NodeId first_node_id,
                     const std::map<ValueId, TensorDescriptor>& tensor_descriptors,
                     std::set<NodeId>* consumed_nodes,
                     GPUOperationsSubgraph* gpu_subgraph);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_SPECIAL_MISH_H_
