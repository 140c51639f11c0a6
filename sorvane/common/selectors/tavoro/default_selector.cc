/*
 * Builds a custom operation by looking up the node's type name in a fixed table of factories. The
 * result becomes the operation in the slot that InitSingleOpSubgraph returns for the node's inputs
 * and outputs. The factory builds into a local pointer, and the subgraph is touched only after the
 * factory succeeds.
 */
#include "sorvane/common/selectors/tavoro/default_selector.h"

#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "sorvane/common/tasks/tavoro/custom/keep_if_max_2d.h"
#include "sorvane/common/tasks/tavoro/custom/landmarks_to_transform_matrix.h"
#include "sorvane/common/tasks/tavoro/custom/roi_to_transform_matrix.h"
#include "sorvane/common/tasks/tavoro/custom/transform_landmarks.h"
#include "sorvane/common/tasks/tavoro/custom/transform_tensor_bilinear.h"

namespace sorvane {

absl::Status SelectDefault(const GpuInfo& /*gpu_info*/,
                           const OperationDef& op_def,
                           const ModelHints& /*hints*/,
                           const std::vector<Value*>& inputs,
                           const std::vector<Value*>& outputs, const Node& node,
                           GPUOperationsSubgraph* gpu_subgraph) {
  using Factory = absl::Status (*)(const OperationDef&, const Node&,
                                   std::unique_ptr<GPUOperation>*);
  struct Entry {
    const char* type;
    Factory factory;
  };
  // Matching is an exact, case-sensitive string comparison, and the first equal entry wins, so a
  // type listed twice would only ever reach its first factory.
  static constexpr Entry kEntries[] = {
      {kKeepIfMax2dPt2Type, CreateKeepIfMax2dPt2FromNode},
      {kTransformLandmarksType, CreateTransformLandmarksFromNode},
      {kRoIToTransformMatrixType, CreateRoIToTransformMatrixFromNode},
      {kTransformTensorBilinearType, CreateTransformTensorBilinearFromNode},
      {kLandmarksToTransformMatrixType,
       CreateLandmarksToTransformMatrixFromNode},
  };
  for (const Entry& entry : kEntries) {
    if (node.operation.type != entry.type) continue;
    // Built aside, so that a refusal leaves the subgraph as it was.
    std::unique_ptr<GPUOperation> op;
    const absl::Status status = entry.factory(op_def, node, &op);
    // A factory's error is returned unchanged, keeping its own code and message.
    if (!status.ok()) return status;
    *InitSingleOpSubgraph(inputs, outputs, gpu_subgraph) = std::move(op);
    return absl::OkStatus();
  }
  // Any type that is absent from the table, including one that differs only in letter case, ends
  // here.
  return absl::UnimplementedError(
      absl::StrCat("No selector for ", node.operation.type));
}

}  // namespace sorvane
