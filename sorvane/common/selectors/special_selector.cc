/*
 * Tries a fixed sequence of fusion matchers at one node and stops at the first that succeeds, so
 * earlier matchers win over later ones. The special kernels are tried only when the hints allow
 * them; the matchers after them are tried regardless of hints. Each matcher's error is dropped, so
 * when none matches the caller sees only NotFound.
 */
#include "sorvane/common/selectors/special_selector.h"

#include "sorvane/common/tasks/mean_stddev_normalization.h"
#include "sorvane/common/tasks/reduce.h"
#include "sorvane/common/tasks/special/conv_pointwise.h"
#include "sorvane/common/tasks/special/dw7x7_conv2to6_concat_conv8to8.h"
#include "sorvane/common/tasks/special/fc_fc_add.h"
#include "sorvane/common/tasks/special/mish.h"
#include "sorvane/common/tasks/special/thin_pointwise_fuser.h"

namespace sorvane {

absl::Status GPUSubgraphFromGraph(
    const ModelHints& hints, const GpuInfo& gpu_info,
    CalculationsPrecision precision, const GraphFloat32& graph,
    NodeId first_node_id,
    const std::map<ValueId, TensorDescriptor>& tensor_descriptors,
    std::set<NodeId>* consumed_nodes, GPUOperationsSubgraph* gpu_subgraph) {
  using Matcher = absl::Status (*)(
      const GpuInfo&, CalculationsPrecision, const GraphFloat32&, NodeId,
      const std::map<ValueId, TensorDescriptor>&, std::set<NodeId>*,
      GPUOperationsSubgraph*);
  // Binds the shared arguments once, so each call differs only in the matcher; only whether the
  // call succeeded is kept.
  const auto try_matcher = [&](Matcher matcher) {
    return matcher(gpu_info, precision, graph, first_node_id,
                   tensor_descriptors, consumed_nodes, gpu_subgraph)
        .ok();
  };
  if (hints.Check(ModelHints::kAllowSpecialKernels)) {
    for (Matcher special : {&TryDW7x7Conv2To6ConcatConv8to8,
                            &TryThinPointwiseFuser, &TryFCFCAdd}) {
      if (try_matcher(special)) return absl::OkStatus();
    }
  }
  // Called directly, because its parameters come in a different order and it takes no GPU info, so
  // it does not fit Matcher.
  if (TryFusedPointwiseConv(graph, first_node_id, precision,
                            tensor_descriptors, consumed_nodes, gpu_subgraph)
          .ok()) {
    // This renames the first operation the matcher produced, so a successful matcher must leave at
    // least one operation in the subgraph.
    gpu_subgraph->operations[0].name = "slice_mul_reduce_concat";
    return absl::OkStatus();
  }
  if (try_matcher(&TryMeanStdDevNormalization)) {
    gpu_subgraph->operations[0].name = "mean_stddev_normalization";
    return absl::OkStatus();
  }
  if (try_matcher(&TryMish)) {
    gpu_subgraph->operations[0].name = "mish";
    return absl::OkStatus();
  }
  // This matcher's operations keep the names it gave them.
  if (try_matcher(&TryAddThenReduce)) return absl::OkStatus();
  return absl::NotFoundError("No special combination.");
}

}  // namespace sorvane
