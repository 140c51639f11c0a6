/*
 * Implements GraphFloat32, a graph whose nodes and values are linked in both directions, plus
 * helpers that splice single nodes out of it. nodes_ maps each node id to a NodeDef holding the
 * node and its input and output values; values_ is indexed by value id and keeps each value's
 * producer and consumers; execution_plan_ keeps the node order. Each linking method updates both
 * sides, so a node's inputs and a value's consumers mirror each other. Deleting a node or value
 * only empties its slot, so ids stay stable and lookups report deleted entries as errors or
 * nullptr.
 */
#include "sorvane/common/model.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "absl/strings/str_cat.h"

namespace sorvane {
namespace {

// Removes the first occurrence; by the graph's invariants it is present.
template <typename T>
void EraseFirst(std::vector<T>& list, T element) {
  auto it = std::find(list.begin(), list.end(), element);
  if (it != list.end()) list.erase(it);
}

template <typename T>
bool Contains(const std::vector<T>& list, T element) {
  return std::find(list.begin(), list.end(), element) != list.end();
}

}  // namespace

std::vector<Node*> GraphFloat32::nodes() const {
  std::vector<Node*> result;
  result.reserve(execution_plan_.size());
  // execution_plan_ still lists deleted nodes; GetNode gives nullptr for them, so the result skips
  // them while keeping plan order.
  for (NodeId id : execution_plan_) {
    if (Node* node = GetNode(id)) result.push_back(node);
  }
  return result;
}

std::vector<Value*> GraphFloat32::FilterValues(
    bool (*keep)(const ValueDef&)) const {
  std::vector<Value*> result;
  for (const ValueDef& def : values_) {
    // The null check runs first, so keep may dereference def.value, as variable_inputs does.
    if (def.value != nullptr && keep(def)) result.push_back(def.value.get());
  }
  return result;
}

std::vector<Value*> GraphFloat32::values() const {
  return FilterValues([](const ValueDef&) { return true; });
}

std::vector<Value*> GraphFloat32::inputs() const {
  return FilterValues(
      [](const ValueDef& def) { return def.producer == nullptr; });
}

std::vector<Value*> GraphFloat32::variable_inputs() const {
  return FilterValues(
      [](const ValueDef& def) { return def.value->tensor.is_variable_input; });
}

// A value with neither producer nor consumers is listed by both inputs() and outputs().
std::vector<Value*> GraphFloat32::outputs() const {
  return FilterValues(
      [](const ValueDef& def) { return def.consumers.empty(); });
}

const GraphFloat32::NodeDef* GraphFloat32::FindNodeDef(NodeId id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

std::vector<Value*> GraphFloat32::FindInputs(NodeId id) const {
  const NodeDef* def = FindNodeDef(id);
  // A deleted node keeps its entry with cleared lists, so it yields an empty list just as an
  // unknown id does; the result is a copy of the pointer list.
  return def == nullptr ? std::vector<Value*>() : def->inputs;
}

std::vector<Value*> GraphFloat32::FindOutputs(NodeId id) const {
  const NodeDef* def = FindNodeDef(id);
  return def == nullptr ? std::vector<Value*>() : def->outputs;
}

Node* GraphFloat32::FindProducer(ValueId id) const {
  // Ids past the end give nullptr rather than an error.
  return id < values_.size() ? values_[id].producer : nullptr;
}

std::vector<Node*> GraphFloat32::FindConsumers(ValueId id) const {
  return id < values_.size() ? values_[id].consumers : std::vector<Node*>();
}

// A deleted value is no graph input or output, although its emptied slot has
// neither producer nor consumers.
bool GraphFloat32::IsGraphInput(ValueId id) const {
  return GetValue(id) != nullptr && values_[id].producer == nullptr;
}

bool GraphFloat32::IsGraphOutput(ValueId id) const {
  return GetValue(id) != nullptr && values_[id].consumers.empty();
}

Node* GraphFloat32::GetNode(NodeId id) const {
  const NodeDef* def = FindNodeDef(id);
  return def == nullptr ? nullptr : def->node.get();
}

Value* GraphFloat32::GetValue(ValueId id) const {
  return id < values_.size() ? values_[id].value.get() : nullptr;
}

Node* GraphFloat32::NewNode() {
  // No method here erases a nodes_ entry, not even DeleteNode, so the keys are 0..size-1 and size
  // is always unused: after three nodes and one deletion the next id is still 3.
  const NodeId id = static_cast<NodeId>(nodes_.size());
  NodeDef& def = nodes_[id];
  def.node = std::make_unique<Node>();
  def.node->id = id;
  execution_plan_.push_back(id);
  return def.node.get();
}

absl::Status GraphFloat32::InsertNodeAfter(NodeId id, Node** new_node) {
  // id must exist and appear in execution_plan_; a deleted node passes both checks, because
  // deletion leaves its id in the plan.
  if (id >= nodes_.size()) return absl::OutOfRangeError("NodeId is out of range");
  auto position =
      std::find(execution_plan_.begin(), execution_plan_.end(), id);
  if (position == execution_plan_.end()) {
    return absl::OutOfRangeError("NodeId not in execution plan");
  }
  const NodeId new_id = static_cast<NodeId>(nodes_.size());
  NodeDef& def = nodes_[new_id];
  def.node = std::make_unique<Node>();
  def.node->id = new_id;
  // The new node lands directly after id: plan [0, 1, 2] with id 0 and three nodes becomes [0, 3,
  // 1, 2].
  execution_plan_.insert(position + 1, new_id);
  *new_node = def.node.get();
  return absl::OkStatus();
}

Value* GraphFloat32::NewValue() {
  ValueDef def;
  def.value = std::make_unique<Value>();
  // A value's id is its index in values_, which GetValue, FindProducer and the other lookups rely
  // on.
  def.value->id = static_cast<ValueId>(values_.size());
  values_.push_back(std::move(def));
  return values_.back().value.get();
}

absl::Status GraphFloat32::LookupNode(NodeId id, NodeDef** node_def) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return absl::OutOfRangeError("NodeId is out of range");
  // Tells a deleted node (entry kept, node reset) apart from an id that was never created.
  if (it->second.node == nullptr) {
    return absl::OutOfRangeError("Node is already deleted");
  }
  *node_def = &it->second;
  return absl::OkStatus();
}

absl::Status GraphFloat32::LookupValue(ValueId id, ValueDef** value_def) {
  if (id >= values_.size()) {
    return absl::OutOfRangeError("ValueId is out of range");
  }
  if (values_[id].value == nullptr) {
    return absl::OutOfRangeError("Value is already deleted");
  }
  *value_def = &values_[id];
  return absl::OkStatus();
}

bool GraphFloat32::IsInput(NodeId node, ValueId value) const {
  const NodeDef* def = FindNodeDef(node);
  if (def == nullptr || def->node == nullptr) return false;
  Value* v = GetValue(value);
  return v != nullptr && Contains(def->inputs, v);
}

absl::Status GraphFloat32::SetProducer(NodeId producer, ValueId value) {
  ValueDef* v = nullptr;
  absl::Status status = LookupValue(value, &v);
  if (!status.ok()) return status;
  NodeDef* n = nullptr;
  status = LookupNode(producer, &n);
  if (!status.ok()) return status;
  Node* node = n->node.get();
  // Setting the same producer twice is AlreadyExists; a node that reads the value cannot also
  // produce it.
  if (v->producer == node) {
    return absl::AlreadyExistsError(absl::StrCat(
        "Node ", producer, " is already a producer of the value ", value));
  }
  if (IsInput(producer, value)) {
    return absl::InvalidArgumentError("Node is a consumer of the value");
  }
  // A different earlier producer loses the value from its outputs, so the value changes hands
  // rather than having two producers.
  if (v->producer != nullptr) {
    EraseFirst(nodes_[v->producer->id].outputs, v->value.get());
  }
  v->producer = node;
  n->outputs.push_back(v->value.get());
  return absl::OkStatus();
}

absl::Status GraphFloat32::RemoveProducer(ValueId value) {
  ValueDef* v = nullptr;
  absl::Status status = LookupValue(value, &v);
  if (!status.ok()) return status;
  if (v->producer == nullptr) {
    return absl::InvalidArgumentError("Value does not have a producer");
  }
  EraseFirst(nodes_[v->producer->id].outputs, v->value.get());
  v->producer = nullptr;
  return absl::OkStatus();
}

absl::Status GraphFloat32::AddConsumer(NodeId consumer, ValueId value) {
  ValueDef* v = nullptr;
  absl::Status status = LookupValue(value, &v);
  if (!status.ok()) return status;
  NodeDef* n = nullptr;
  status = LookupNode(consumer, &n);
  if (!status.ok()) return status;
  Node* node = n->node.get();
  // A node may not read its own output, nor read the same value twice.
  if (v->producer == node) {
    return absl::InvalidArgumentError("Node is a producer of the value");
  }
  if (IsInput(consumer, value)) {
    return absl::AlreadyExistsError(absl::StrCat(
        "Node ", consumer, " is already a consumer of the value ", value));
  }
  n->inputs.push_back(v->value.get());
  v->consumers.push_back(node);
  return absl::OkStatus();
}

absl::Status GraphFloat32::ReplaceInput(NodeId node, ValueId old_value,
                                        ValueId new_value) {
  ValueDef* old_def = nullptr;
  absl::Status status = LookupValue(old_value, &old_def);
  if (!status.ok()) return status;
  ValueDef* new_def = nullptr;
  status = LookupValue(new_value, &new_def);
  if (!status.ok()) return status;
  NodeDef* n = nullptr;
  status = LookupNode(node, &n);
  if (!status.ok()) return status;
  // Every check runs before any edit, so a failure leaves the graph unchanged.
  if (!IsInput(node, old_value)) {
    return absl::InvalidArgumentError("old_value must be input of node.");
  }
  if (IsInput(node, new_value)) {
    return absl::InvalidArgumentError("new_value can not be input of node.");
  }
  if (new_def->producer == n->node.get()) {
    return absl::InvalidArgumentError("new_value can not be output of node.");
  }
  *std::find(n->inputs.begin(), n->inputs.end(), old_def->value.get()) =
      new_def->value.get();
  // The new value takes the old one's position in the node's input list (the find above always
  // succeeds after IsInput), while the node is appended to new_value's consumers.
  new_def->consumers.push_back(n->node.get());
  EraseFirst(old_def->consumers, n->node.get());
  return absl::OkStatus();
}

absl::Status GraphFloat32::DeleteNode(NodeId id) {
  NodeDef* n = nullptr;
  absl::Status status = LookupNode(id, &n);
  if (!status.ok()) return status;
  for (Value* input : n->inputs) {
    EraseFirst(values_[input->id].consumers, n->node.get());
  }
  // Outputs lose their producer and so count as graph inputs afterwards; the NodeDef stays with
  // empty lists, and Node pointers held elsewhere are invalid after the reset.
  for (Value* output : n->outputs) values_[output->id].producer = nullptr;
  n->inputs.clear();
  n->outputs.clear();
  n->node.reset();
  return absl::OkStatus();
}

absl::Status GraphFloat32::DeleteValue(ValueId id) {
  ValueDef* v = nullptr;
  absl::Status status = LookupValue(id, &v);
  if (!status.ok()) return status;
  // The value is unlinked from its producer's outputs and from each consumer's inputs before its
  // slot is emptied; the slot stays so later ids keep their indices.
  Value* value = v->value.get();
  if (v->producer != nullptr) {
    EraseFirst(nodes_[v->producer->id].outputs, value);
  }
  for (Node* consumer : v->consumers) {
    EraseFirst(nodes_[consumer->id].inputs, value);
  }
  v->producer = nullptr;
  v->consumers.clear();
  v->value.reset();
  return absl::OkStatus();
}

absl::Status GraphFloat32::RemoveConsumer(NodeId consumer, ValueId value) {
  ValueDef* v = nullptr;
  absl::Status status = LookupValue(value, &v);
  if (!status.ok()) return status;
  NodeDef* n = nullptr;
  status = LookupNode(consumer, &n);
  if (!status.ok()) return status;
  if (!IsInput(consumer, value)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Node ", consumer, " is not a consumer of the value ", value));
  }
  EraseFirst(n->inputs, v->value.get());
  EraseFirst(v->consumers, n->node.get());
  return absl::OkStatus();
}

absl::Status CopyGraph(const GraphFloat32& from, GraphFloat32* to) {
  // Copying a graph onto itself does nothing; otherwise the copy is built apart and moved into to
  // only at the end.
  if (to == &from) return absl::OkStatus();
  GraphFloat32 copy;
  // Slots are copied one to one, deleted ones left empty, so every id keeps its index in the copy.
  copy.values_.resize(from.values_.size());
  for (size_t i = 0; i < from.values_.size(); ++i) {
    if (from.values_[i].value != nullptr) {
      copy.values_[i].value =
          std::make_unique<Value>(*from.values_[i].value);
    }
  }
  for (const auto& [id, def] : from.nodes_) {
    GraphFloat32::NodeDef& node_def = copy.nodes_[id];
    // A deleted node still gets its map entry, which keeps the id range intact.
    if (def.node == nullptr) continue;
    node_def.node = std::make_unique<Node>(*def.node);
  }
  // Links point into the copy's own nodes and values, in the same order.
  for (const auto& [id, def] : from.nodes_) {
    GraphFloat32::NodeDef& node_def = copy.nodes_[id];
    for (const Value* input : def.inputs) {
      node_def.inputs.push_back(copy.values_[input->id].value.get());
    }
    for (const Value* output : def.outputs) {
      node_def.outputs.push_back(copy.values_[output->id].value.get());
    }
  }
  for (size_t i = 0; i < from.values_.size(); ++i) {
    const GraphFloat32::ValueDef& def = from.values_[i];
    if (def.producer != nullptr) {
      copy.values_[i].producer = copy.nodes_[def.producer->id].node.get();
    }
    for (const Node* consumer : def.consumers) {
      copy.values_[i].consumers.push_back(copy.nodes_[consumer->id].node.get());
    }
  }
  // The plan is copied as is, deleted ids included.
  copy.execution_plan_ = from.execution_plan_;
  *to = std::move(copy);
  return absl::OkStatus();
}

absl::Status RemovePrecedingNode(GraphFloat32* graph, const Node* to_remove,
                                 const Node* to_keep) {
  // All checks come before any edit: each output of to_remove must feed only to_keep or nothing.
  for (const Value* output : graph->FindOutputs(to_remove->id)) {
    const std::vector<Node*> consumers = graph->FindConsumers(output->id);
    if (!consumers.empty() &&
        !(consumers.size() == 1 && consumers[0]->id == to_keep->id)) {
      return absl::InvalidArgumentError(
          "Output from to_remove node has other consumers");
    }
  }
  // Example: to_keep reads [a, b], b is made by to_remove, and to_remove reads c. AddConsumer
  // makes the list [a, b, c], then DeleteValue(b) leaves [a, c]. An input that to_keep already
  // reads makes AddConsumer return AlreadyExists, which is passed on.
  for (const Value* input : graph->FindInputs(to_remove->id)) {
    absl::Status status = graph->AddConsumer(to_keep->id, input->id);
    if (!status.ok()) return status;
  }
  for (const Value* output : graph->FindOutputs(to_remove->id)) {
    absl::Status status = graph->DeleteValue(output->id);
    if (!status.ok()) return status;
  }
  return graph->DeleteNode(to_remove->id);
}

absl::Status RemoveFollowingNode(GraphFloat32* graph, const Node* to_remove,
                                 const Node* to_keep) {
  // Every input of to_remove must be produced by to_keep; an input with no producer fails too, and
  // a node with no inputs passes.
  for (const Value* input : graph->FindInputs(to_remove->id)) {
    const Node* producer = graph->FindProducer(input->id);
    if (producer == nullptr || producer->id != to_keep->id) {
      return absl::InvalidArgumentError("To_remove node has other inputs");
    }
  }
  for (const Value* input : graph->FindInputs(to_remove->id)) {
    absl::Status status = graph->DeleteValue(input->id);
    if (!status.ok()) return status;
  }
  // SetProducer moves each output from to_remove to to_keep, erasing it from to_remove's outputs
  // before DeleteNode runs.
  for (const Value* output : graph->FindOutputs(to_remove->id)) {
    absl::Status status = graph->SetProducer(to_keep->id, output->id);
    if (!status.ok()) return status;
  }
  return graph->DeleteNode(to_remove->id);
}

absl::Status RemoveSimpleNodeKeepInput(GraphFloat32* graph,
                                       const Node* simple_node) {
  const std::vector<Value*> inputs = graph->FindInputs(simple_node->id);
  const std::vector<Value*> outputs = graph->FindOutputs(simple_node->id);
  if (inputs.size() != 1 || outputs.size() != 1) {
    return absl::FailedPreconditionError(
        "simple_node node must have 1 input and 1 output");
  }
  const ValueId input = inputs[0]->id;
  const ValueId output = outputs[0]->id;
  // Producer and consumers are read before DeleteNode, which clears the simple node's links.
  const Node* input_producer = graph->FindProducer(input);
  const std::vector<Node*> consumers = graph->FindConsumers(output);
  absl::Status status = graph->DeleteNode(simple_node->id);
  if (!status.ok()) return status;
  // Each consumer now reads input in output's place; a consumer that already reads input makes
  // ReplaceInput fail.
  for (const Node* consumer : consumers) {
    status = graph->ReplaceInput(consumer->id, output, input);
    if (!status.ok()) return status;
  }
  status = graph->DeleteValue(output);
  if (!status.ok()) return status;
  // An input left without producer and consumers is dead; one that other
  // nodes still read stays.
  if (input_producer == nullptr && consumers.empty() &&
      graph->FindConsumers(input).empty()) {
    // Example: a graph input read only by this node, whose output nothing reads, ends with both
    // values deleted.
    return graph->DeleteValue(input);
  }
  return absl::OkStatus();
}

absl::Status RemoveSimpleNodeKeepOutput(GraphFloat32* graph,
                                        const Node* simple_node) {
  const std::vector<Value*> inputs = graph->FindInputs(simple_node->id);
  const std::vector<Value*> outputs = graph->FindOutputs(simple_node->id);
  if (inputs.size() != 1 || outputs.size() != 1) {
    return absl::FailedPreconditionError(
        "simple_node must have 1 input and 1 output");
  }
  const ValueId input = inputs[0]->id;
  const ValueId output = outputs[0]->id;
  // The simple node must be the input's only reader, because the input is deleted below.
  if (graph->FindConsumers(input).size() != 1) {
    return absl::FailedPreconditionError(
        "simple_node should be the only consumer on the node.");
  }
  absl::Status status = graph->DeleteNode(simple_node->id);
  if (!status.ok()) return status;
  // Read after DeleteNode, which leaves the input's producer in place; that producer then makes
  // output instead of input.
  const Node* producer = graph->FindProducer(input);
  if (producer != nullptr) {
    status = graph->RemoveProducer(input);
    if (!status.ok()) return status;
    status = graph->SetProducer(producer->id, output);
    if (!status.ok()) return status;
  }
  status = graph->DeleteValue(input);
  if (!status.ok()) return status;
  // With no producer and no readers the output would be left unlinked, so it is deleted too.
  if (producer == nullptr && graph->FindConsumers(output).empty()) {
    return graph->DeleteValue(output);
  }
  return absl::OkStatus();
}

}  // namespace sorvane
