#ifndef SORVANE_COMMON_TASKS_SPECIAL_CHAIN_NODES_H_
#define SORVANE_COMMON_TASKS_SPECIAL_CHAIN_NODES_H_

// The steps the chain-shaped patterns (mish, the normalization) walk a
// graph with. Every failure is NotFound with the step's own message.

#include "absl/status/status.h"
#include "sorvane/common/model.h"
#include "sorvane/common/operations.h"

namespace sorvane {

// "Invalid node." for a null `node`, "Type mismatch." when its type is not
// `type`.
absl::Status CheckIfValidNodeOfType(const Node* node, OperationType type);

// The only consumer of `node`'s first output, of `type`; "Not a single
// consumer." when there is none or more than one.
absl::Status GetNextSingleNode(const GraphFloat32& graph, const Node& node,
                               OperationType type, Node** next);

// The float scalar of the node's elementwise attributes; "Not a scalar
// value inside attributes." otherwise.
absl::Status GetElementwiseScalarValue(const Node& node, float* result);

// The node's first input or output, or null.
Value* FirstInput(const GraphFloat32& graph, const Node& node);
Value* FirstOutput(const GraphFloat32& graph, const Node& node);

// True when `node` reads exactly `first` then `second`, by value id.
bool ReadsInOrder(const GraphFloat32& graph, const Node& node,
                  const Value* first, const Value* second);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_SPECIAL_CHAIN_NODES_H_
