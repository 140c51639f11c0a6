#ifndef SORVANE_COMMON_SELECTORS_TAVORO_DEFAULT_SELECTOR_H_
#define SORVANE_COMMON_SELECTORS_TAVORO_DEFAULT_SELECTOR_H_

#include <vector>

#include "absl/status/status.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/gpu_model.h"
#include "sorvane/common/model.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/subgraph.h"

namespace sorvane {

// The task of a custom operation's node, by its exact type name, as the one
// operation of `gpu_subgraph` wired to `inputs` and `outputs`. Any other
// name is Unimplemented ("No selector for " and the name); on any failure
// `gpu_subgraph` is left as it was. `gpu_info` and `hints` are not read.
absl::Status SelectDefault(const GpuInfo& gpu_info, const OperationDef& op_def,
                           const ModelHints& hints,
                           const std::vector<Value*>& inputs,
                           const std::vector<Value*>& outputs, const Node& node,
                           GPUOperationsSubgraph* gpu_subgraph);

}  // namespace sorvane

#endif  // SORVANE_COMMON_SELECTORS_TAVORO_DEFAULT_SELECTOR_H_
