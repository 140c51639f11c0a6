/*
 * Runs rewrite passes over a graph it does not own, either node by node or over windows of chained
 * nodes. The node pass offers nodes from a snapshot of ids. The sequence pass drains a work list
 * (to_process_) of start nodes, and processed_ holds every node queued in the pass, so a node is
 * queued once unless an applied rewrite releases it. ApplyStartingWithNode walks forward from one
 * start, offers full windows, queues forks and joins as new starts, and after an edit queues the
 * node before it. Each offer overwrites the stored message.
 */
#include "sorvane/common/model_transformer.h"

#include <deque>
#include <vector>

namespace sorvane {

void ModelTransformer::Reset() {
  to_process_.clear();
  processed_.clear();
}

bool ModelTransformer::Apply(absl::string_view /*name*/,
                             NodeTransformation* transformation) {
  Reset();
  std::vector<NodeId> ids;
  // Ids are copied first so that nodes the transformation adds are not offered, and deleted ones
  // are caught by the lookup below.
  for (const Node* node : graph_->nodes()) ids.push_back(node->id);
  for (NodeId id : ids) {
    Node* node = graph_->GetNode(id);
    if (node == nullptr) continue;  // deleted earlier in this pass
    TransformResult result = transformation->ApplyToNode(node, graph_);
    last_transformation_message_ = std::move(result.message);
    if (result.status == TransformStatus::INVALID) return false;
  }
  return true;
}

void ModelTransformer::AddNodeToProcess(Node* node) {
  // insert reports whether the id was new, so a node already queued in this pass is not queued
  // again.
  if (node != nullptr && processed_.insert(node->id).second) {
    to_process_.push_back(node->id);
  }
}

void ModelTransformer::SeedFromGraphInputs() {
  for (const Value* input : graph_->inputs()) {
    for (Node* consumer : graph_->FindConsumers(input->id)) {
      AddNodeToProcess(consumer);
    }
  }
}

bool ModelTransformer::Apply(absl::string_view /*name*/,
                             SequenceTransformation* transformation) {
  // A failed earlier pass may have left work behind; this one starts afresh.
  Reset();
  SeedFromGraphInputs();
  while (!to_process_.empty()) {
    // Nodes removed by an earlier rewrite are skipped. A false return leaves the queue behind, and
    // Reset clears it on the next Apply.
    Node* node = graph_->GetNode(to_process_.front());
    if (node != nullptr && !ApplyStartingWithNode(transformation, node)) {
      return false;
    }
    // ApplyStartingWithNode only appends, so the front is still the node just walked.
    to_process_.pop_front();
  }
  processed_.clear();
  return true;
}

bool ModelTransformer::ApplyStartingWithNode(
    SequenceTransformation* transformation, Node* begin) {
  const size_t length = transformation->ExpectedSequenceLength();
  std::deque<NodeId> window = {begin->id};
  while (true) {
    if (window.size() == length) {
      std::vector<Node*> sequence;
      sequence.reserve(length);
      for (NodeId id : window) {
        Node* node = graph_->GetNode(id);
        if (node == nullptr) return false;
        sequence.push_back(node);
      }
      const NodeId first = window.front();
      const std::vector<Value*> first_inputs = graph_->FindInputs(first);
      // This is found before the rewrite, which may delete the first node. For 0 -> 1 -> 2 -> 3
      // with {1, 2} applied, before is node 0.
      Node* before = first_inputs.empty()
                         ? nullptr
                         : graph_->FindProducer(first_inputs[0]->id);
      TransformResult result =
          transformation->ApplyToNodesSequence(sequence, graph_);
      last_transformation_message_ = std::move(result.message);
      if (result.status == TransformStatus::INVALID) return false;
      if (result.status == TransformStatus::APPLIED) {
        // Retry from the node before the rewritten part, which may now start
        // a new match.
        processed_.erase(first);
        if (before != nullptr) {
          // The erase comes first so that the insert in AddNodeToProcess succeeds again.
          processed_.erase(before->id);
          AddNodeToProcess(before);
        } else {
          // With no producer, the window began at a graph-input consumer, so the inputs are
          // scanned again. Erasing first lets a surviving first node be queued again.
          SeedFromGraphInputs();
        }
        return true;
      }
    }

    const NodeId last = window.back();
    Node* next = nullptr;
    bool branching = false;
    // Any second distinct consumer, even one on another output of last, is a fork. That consumer
    // is queued, then the first one, and each starts its own walk.
    for (const Value* output : graph_->FindOutputs(last)) {
      for (Node* consumer : graph_->FindConsumers(output->id)) {
        if (next == nullptr) {
          next = consumer;
        } else if (branching || consumer != next) {
          AddNodeToProcess(consumer);
          if (!branching) AddNodeToProcess(next);
          branching = true;
        }
      }
    }
    // next must read only from last. A value from another node, or a graph input (no producer),
    // makes next a join, which is queued as a new start.
    if (!branching && next != nullptr) {
      for (const Value* input : graph_->FindInputs(next->id)) {
        const Node* producer = graph_->FindProducer(input->id);
        if (producer == nullptr || producer->id != last) {
          AddNodeToProcess(next);
          branching = true;
          break;
        }
      }
    }
    if (branching || next == nullptr) return true;
    window.push_back(next->id);
    // The window slides by one node. With length 2, {0, 1} plus node 2 becomes {1, 2}.
    if (window.size() > length) window.pop_front();
  }
}

}  // namespace sorvane
