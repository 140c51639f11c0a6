/*
 * Makers for the custom-operation node types, built by the same default selector the model builder
 * uses. AddCustomMakers maps each of the five types to MakeCustom. MakeCustom builds placeholder
 * values sized from the request's definition, asks SelectDefault for a subgraph and keeps only its
 * first operation.
 */
#include "sorvane/testing/kernel_road_custom.h"

#include <memory>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/common/selectors/tavoro/default_selector.h"
#include "sorvane/common/task/subgraph.h"
#include "sorvane/common/tavoro/keep_if_max_2d.h"
#include "sorvane/common/tavoro/landmarks_to_transform_matrix.h"
#include "sorvane/common/tavoro/roi_to_transform_matrix.h"
#include "sorvane/common/tavoro/transform_landmarks.h"
#include "sorvane/common/tavoro/transform_tensor_bilinear.h"

namespace sorvane::testing {
namespace {

absl::StatusOr<MadeKernel> MakeCustom(const KernelRequest& request) {
  // The selector wires its operation to values; the road binds tensors by
  // position, so stand-ins of the right count do.
  std::vector<Value> values(request.definition.src_tensors.size() +
                            request.definition.dst_tensors.size());
  std::vector<Value*> inputs, outputs;
  for (size_t i = 0; i < values.size(); ++i) {
    // Ids run 0..n-1, and the first src_tensors.size() of them become inputs. For example, 2
    // sources and 1 destination give inputs {0, 1} and output {2}.
    values[i].id = static_cast<ValueId>(i);
    (i < request.definition.src_tensors.size() ? inputs : outputs)
        .push_back(&values[i]);
  }
  GPUOperationsSubgraph subgraph;
  const absl::Status status =
      SelectDefault(*request.gpu_info, request.definition, ModelHints(), inputs,
                    outputs, *request.node, &subgraph);
  // A selector refusal becomes Unimplemented with the node type in front, so the road reports it
  // like a node with no maker.
  if (!status.ok()) {
    return absl::UnimplementedError(
        absl::StrCat(request.node->operation.type, ": ", status.message()));
  }
  // Only the first operation of the subgraph is kept, and `weights` stays unset.
  return MadeKernel{std::move(subgraph.operations[0].operation), {}};
}

}  // namespace

// Assigning with operator[] replaces any maker already in the map for these types.
void AddCustomMakers(std::map<std::string, KernelMaker>* makers) {
  for (const char* type : {kKeepIfMax2dPt2Type, kLandmarksToTransformMatrixType,
                           kRoIToTransformMatrixType, kTransformLandmarksType,
                           kTransformTensorBilinearType}) {
    (*makers)[type] = MakeCustom;
  }
}

}  // namespace sorvane::testing
