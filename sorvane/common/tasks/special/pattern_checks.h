#ifndef SORVANE_COMMON_TASKS_SPECIAL_PATTERN_CHECKS_H_
#define SORVANE_COMMON_TASKS_SPECIAL_PATTERN_CHECKS_H_

// What every fused pattern must check before it swallows graph nodes, and
// the one way it commits a match.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "sorvane/common/model.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/subgraph.h"

namespace sorvane {

// A match: the graph nodes one fused kernel computes, the values it reads
// and the values it writes.
struct FusedPattern {
  std::vector<NodeId> nodes;
  std::vector<Value*> inputs;
  std::vector<Value*> outputs;
  // The operation's name in the subgraph.
  std::string name;
  // The pattern's not-found message ("AddThenReduce not suitable.").
  std::string not_suitable;
};

// OK when every value a node of `pattern` produces, other than its
// outputs, is read only by nodes of the pattern and is no graph output: a
// fused kernel never writes such a value, so nobody else may need it.
// NotFound with `pattern.not_suitable` otherwise.
absl::Status CheckPatternIsClosed(const GraphFloat32& graph,
                                  const FusedPattern& pattern);

// Runs the checks above and only then fills `gpu_subgraph` with `operation`
// wired from the pattern's inputs to its outputs and inserts the pattern's
// nodes into `consumed_nodes`. On a failure both are left as they were.
absl::Status CommitPattern(const GraphFloat32& graph,
                           const FusedPattern& pattern,
                           std::unique_ptr<GPUOperation> operation,
                           std::set<NodeId>* consumed_nodes,
                           GPUOperationsSubgraph* gpu_subgraph);

// A 1x1 convolution with strides and dilations 1 and no padding, as the
// special patterns take it.
bool IsConv1x1(const Convolution2DAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_SPECIAL_PATTERN_CHECKS_H_
