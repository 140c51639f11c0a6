#ifndef SORVANE_COMMON_SELECTORS_SPECIAL_SELECTOR_H_
#define SORVANE_COMMON_SELECTORS_SPECIAL_SELECTOR_H_

// The fused patterns tried at a node before it is selected on its own.

#include <map>
#include <set>

#include "absl/status/status.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/gpu_model.h"
#include "sorvane/common/model.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/task/subgraph.h"
#include "sorvane/common/task/tensor_desc.h"

namespace sorvane {

// Tries the pattern matchers in order (the special kernels only with model
// hint 4); the first that matches fills `gpu_subgraph` and adds the nodes
// it covers to `consumed_nodes`. NotFound "No special combination." when
// none does; a failed matcher leaves both untouched.
absl::Status GPUSubgraphFromGraph(
    const ModelHints& hints, const GpuInfo& gpu_info,
    CalculationsPrecision precision, const GraphFloat32& graph,
    NodeId first_node_id,
    const std::map<ValueId, TensorDescriptor>& tensor_descriptors,
    std::set<NodeId>* consumed_nodes, GPUOperationsSubgraph* gpu_subgraph);

}  // namespace sorvane

#endif  // SORVANE_COMMON_SELECTORS_SPECIAL_SELECTOR_H_
