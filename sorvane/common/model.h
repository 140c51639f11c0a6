#ifndef SORVANE_COMMON_MODEL_H_
#define SORVANE_COMMON_MODEL_H_

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/shape.h"

namespace sorvane {

using NodeId = uint32_t;
using ValueId = uint32_t;

// What a node computes: the operation type's name (ToString of an
// OperationType, empty for a fresh node) and its attribute structure.
struct Operation {
  // The attributes as `T`, or null when they hold something else (or
  // nothing), so that a pass can report a malformed node instead of failing
  // a cast.
  template <typename T>
  T* TryGetAttributes() {
    return std::any_cast<T>(&attributes);
  }
  template <typename T>
  const T* TryGetAttributes() const {
    return std::any_cast<T>(&attributes);
  }

  std::string type;
  std::any attributes;
};

struct Node {
  NodeId id = 0;
  Operation operation;
};

// For an 8-bit quantized tensor: the real values of the lowest and highest
// code, and the step.
struct QuantizationParams {
  float min = 0;
  float max = 0;
  float scale = 0;
};

template <typename ShapeT>
struct TensorRef {
  DataType type = DataType::UNKNOWN;
  ShapeT shape;
  // Opaque reference to the tensor outside the graph (the imported model's
  // tensor index); -1 when none.
  int64_t ref = -1;
  // A state tensor: a graph input whose new content is written back.
  bool is_variable_input = false;
};

struct Value {
  ValueId id = 0;
  TensorRef<BHWC> tensor;
  std::optional<QuantizationParams> quant_params;
};

// The engine's model of a network: nodes are operations, values are tensors.
// Every edit keeps producer and consumer links consistent on both sides:
//  1. a value has at most one producer, and is in its outputs exactly once;
//  2. a node is among a value's consumers exactly when the value is among
//     the node's inputs, without duplicates;
//  3. no node consumes a value it produces;
//  4. ids are dense and never reused: a deleted node or value keeps its slot
//     (and a deleted node its place in the execution plan), emptied.
// The graph owns its nodes and values; a pointer stays valid until that node
// or value is deleted. Queries return copies, so callers may edit the graph
// while walking a result. Not thread-safe: one thread edits at a time.
class GraphFloat32 {
 public:
  GraphFloat32() = default;
  GraphFloat32(GraphFloat32&&) = default;
  GraphFloat32& operator=(GraphFloat32&&) = default;

  // Live nodes in execution-plan order.
  std::vector<Node*> nodes() const;
  // Live values in id order.
  std::vector<Value*> values() const;
  // Live values without producer, in id order.
  std::vector<Value*> inputs() const;
  // Live values flagged as variable inputs, in id order.
  std::vector<Value*> variable_inputs() const;
  // Live values without consumers, in id order.
  std::vector<Value*> outputs() const;

  // The node's inputs (outputs) in its own order; empty for an unknown id.
  std::vector<Value*> FindInputs(NodeId id) const;
  std::vector<Value*> FindOutputs(NodeId id) const;
  // Null for a graph input or an unknown id.
  Node* FindProducer(ValueId id) const;
  // In the order the links were made; empty for an unknown id.
  std::vector<Node*> FindConsumers(ValueId id) const;

  // Whether a live value has no producer (no consumers).
  bool IsGraphInput(ValueId id) const;
  bool IsGraphOutput(ValueId id) const;

  // Null for an unknown or deleted id.
  Node* GetNode(NodeId id) const;
  Value* GetValue(ValueId id) const;

  // A node with the next id, empty operation, last in the execution plan.
  Node* NewNode();
  // Like NewNode, but placed in the plan right after `id`.
  absl::Status InsertNodeAfter(NodeId id, Node** new_node);
  // A value with the next id and default tensor, unlinked.
  Value* NewValue();

  // Edits. A refused edit leaves the graph unchanged.
  absl::Status SetProducer(NodeId producer, ValueId value);
  absl::Status RemoveProducer(ValueId value);
  absl::Status AddConsumer(NodeId consumer, ValueId value);
  // Replaces `old_value` by `new_value` at its position among the node's
  // inputs, so ordered operands keep their order.
  absl::Status ReplaceInput(NodeId node, ValueId old_value,
                            ValueId new_value);
  // Unlinks the node from its values, which stay in the graph.
  absl::Status DeleteNode(NodeId id);
  // Unlinks the value from its producer and consumers.
  absl::Status DeleteValue(ValueId id);
  // Unlinks `consumer` from one of its inputs.
  absl::Status RemoveConsumer(NodeId consumer, ValueId value);

 private:
  friend absl::Status CopyGraph(const GraphFloat32& from, GraphFloat32* to);

  struct NodeDef {
    std::vector<Value*> inputs;
    std::vector<Value*> outputs;
    std::unique_ptr<Node> node;  // null once deleted
  };
  struct ValueDef {
    Node* producer = nullptr;
    std::vector<Node*> consumers;
    std::unique_ptr<Value> value;  // null once deleted
  };

  absl::Status LookupNode(NodeId id, NodeDef** node_def);
  absl::Status LookupValue(ValueId id, ValueDef** value_def);
  bool IsInput(NodeId node, ValueId value) const;
  std::vector<Value*> FilterValues(bool (*keep)(const ValueDef&)) const;
  const NodeDef* FindNodeDef(NodeId id) const;

  std::vector<ValueDef> values_;
  std::map<NodeId, NodeDef> nodes_;
  std::vector<NodeId> execution_plan_;
};

// Makes `*to` an exact copy of `from`: the same node and value ids (deleted
// slots included, so ids made later agree too), links, execution plan,
// tensors and attributes. Its previous content is dropped.
absl::Status CopyGraph(const GraphFloat32& from, GraphFloat32* to);

// Removes `to_remove`, which feeds only `to_keep`, and lets `to_keep` consume
// the removed node's inputs; the removed node's outputs are deleted.
absl::Status RemovePrecedingNode(GraphFloat32* graph, const Node* to_remove,
                                 const Node* to_keep);

// Removes `to_remove`, which is fed only by `to_keep`, and lets `to_keep`
// produce the removed node's outputs; the values between them are deleted.
absl::Status RemoveFollowingNode(GraphFloat32* graph, const Node* to_remove,
                                 const Node* to_keep);

// Removes a one-input one-output node; its consumers read its input instead.
absl::Status RemoveSimpleNodeKeepInput(GraphFloat32* graph,
                                       const Node* simple_node);

// Removes a one-input one-output node that is its input's only consumer; the
// input's producer writes the node's output instead.
absl::Status RemoveSimpleNodeKeepOutput(GraphFloat32* graph,
                                        const Node* simple_node);

}  // namespace sorvane

#endif  // SORVANE_COMMON_MODEL_H_
