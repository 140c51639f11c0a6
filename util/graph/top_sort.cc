/*
 * Implements the sorter as successor lists plus a min-heap of ready nodes. AddNode and AddEdge
 * grow and fill the lists until traversal starts. StartTraversal, which the first GetNext runs,
 * counts indegrees and queues every node with none. Each GetNext then pops the smallest ready
 * index, clears its list, and queues successors whose indegree drops to zero. If nodes remain but
 * none is ready, GetNext reports a cycle, and ExtractCycle searches the lists that are left.
 */
#include "util/graph/top_sort.h"

#include <algorithm>
#include <utility>

#include "compat/log/check.h"
#include "compat/log/log.h"
#include "util/graph/find_cycle.h"

namespace util {
namespace internal {

template <bool kStableSort>
void DenseIntTopologicalSorterTpl<kStableSort>::AddNode(int node_index) {
  CHECK(!TraversalStarted()) << "Cannot add nodes after starting traversal";
  CHECK(node_index >= 0) << "Index must not be negative";
  // Indices stay dense and the vector never shrinks, e.g. AddNode(5) on 3 lists yields 6 lists
  // (0..5).
  if (static_cast<size_t>(node_index) >= adjacency_lists_.size()) {
    adjacency_lists_.resize(node_index + 1);
  }
}

template <bool kStableSort>
void DenseIntTopologicalSorterTpl<kStableSort>::AddEdge(int from, int to) {
  CHECK(!TraversalStarted()) << "Cannot add edges after starting traversal";
  // Growing to the larger endpoint makes both from and to valid list indices before `from` is used
  // to index.
  AddNode(std::max(from, to));
  AdjacencyList& list = adjacency_lists_[from];
  // Past 16 entries the linear search is skipped and repeats are stored. This is harmless for the
  // order: indegree counts each copy and GetNext decrements each copy.
  if (static_cast<int>(list.size()) > kLazyDuplicateDetectionSizeThreshold) {
    list.push_back(to);
    const int added_before = num_edges_added_since_last_duplicate_removal_;
    ++num_edges_;
    ++num_edges_added_since_last_duplicate_removal_;
    // A sweep runs once the edges added since the last sweep reach half the total. For example,
    // with 40 edges after the increment, it runs when added_before is at least 20, which spreads
    // the sweep's cost over many insertions.
    if (added_before >= num_edges_ / 2) {
      num_edges_added_since_last_duplicate_removal_ = 0;
      // Only lists of 32 or more entries are swept, and num_edges_ drops by the number of copies
      // removed.
      num_edges_ -= RemoveDuplicates(&adjacency_lists_, kMinListSizeForCleanup);
    }
    return;
  }
  // Short lists reject a repeat here, so the edge is stored once and num_edges_ is unchanged.
  if (std::find(list.begin(), list.end(), to) != list.end()) return;
  list.push_back(to);
  ++num_edges_;
}

template <bool kStableSort>
int DenseIntTopologicalSorterTpl<kStableSort>::RemoveDuplicates(
    std::vector<AdjacencyList>* lists, int skip_lists_smaller_than) {
  // A list of fewer than 2 entries cannot hold a repeat, so the floor is 2.
  const size_t min_size =
      static_cast<size_t>(std::max(skip_lists_smaller_than, 2));
  // One flag per node, shared across lists. Every successor must be a valid list index, which
  // AddEdge ensures.
  std::vector<bool> seen(lists->size(), false);
  int removed = 0;
  for (AdjacencyList& list : *lists) {
    if (list.size() < min_size) continue;
    // Compacts in place, keeping first occurrences, e.g. {3,1,3,2,1} becomes {3,1,2} with 2
    // removed.
    size_t kept = 0;
    for (int v : list) {
      if (seen[v]) continue;
      seen[v] = true;
      list[kept++] = v;
    }
    // Only the kept values were flagged, so clearing them restores all-false at a cost
    // proportional to the list size.
    for (size_t i = 0; i < kept; ++i) seen[list[i]] = false;
    removed += static_cast<int>(list.size() - kept);
    list.resize(kept);
  }
  return removed;
}

template <bool kStableSort>
void DenseIntTopologicalSorterTpl<kStableSort>::StartTraversal() {
  // Later calls are no-ops, so GetNext can call this every time.
  if (TraversalStarted()) return;
  const int num_nodes = static_cast<int>(adjacency_lists_.size());
  indegree_.assign(num_nodes, 0);
  for (const AdjacencyList& list : adjacency_lists_) {
    for (int to : list) ++indegree_[to];
  }
  for (int i = 0; i < num_nodes; ++i) {
    if (indegree_[i] == 0) ready_nodes_.push(i);
  }
  // Counting the nodes not yet handed out lets GetNext tell "finished" (zero left) from "stuck"
  // (some left, none ready).
  num_nodes_left_ = num_nodes;
  traversal_started_ = true;
}

template <bool kStableSort>
bool DenseIntTopologicalSorterTpl<kStableSort>::GetNext(
    int* next_node_index, bool* cyclic, std::vector<int>* output_cycle_nodes) {
  StartTraversal();
  *cyclic = false;
  if (num_nodes_left_ == 0) return false;
  // Every remaining node still has an unemitted predecessor, so the remainder contains a cycle.
  // Each further call returns false with cyclic set again.
  if (ready_nodes_.empty()) {
    VLOG(2) << "Not all nodes have been visited (" << num_nodes_left_
            << " nodes left), but there aren't any zero-indegree nodes"
            << " available.  This graph is cyclic! Use ExtractCycle() for"
            << " more information.";
    *cyclic = true;
    if (output_cycle_nodes != nullptr) ExtractCycle(output_cycle_nodes);
    return false;
  }
  *next_node_index = ready_nodes_.top();
  ready_nodes_.pop();
  --num_nodes_left_;
  // Moving the list out and then clearing it drops the emitted node's edges. The lists left behind
  // describe only the unemitted subgraph that ExtractCycle searches.
  AdjacencyList successors = std::move(adjacency_lists_[*next_node_index]);
  adjacency_lists_[*next_node_index].clear();
  for (int to : successors) {
    if (--indegree_[to] == 0) ready_nodes_.push(to);
  }
  return true;
}

template <bool kStableSort>
void DenseIntTopologicalSorterTpl<kStableSort>::ExtractCycle(
    std::vector<int>* cycle_nodes) const {
  absl::StatusOr<std::vector<int>> cycle =
      util::graph::FindCycleInGraph(adjacency_lists_);
  // Aborts the process if FindCycleInGraph returns an error instead of a cycle.
  CHECK_OK(cycle.status());
  *cycle_nodes = *std::move(cycle);
}

// Matches the extern template declaration, so users link against this single instantiation.
template class DenseIntTopologicalSorterTpl<true>;

}  // namespace internal
}  // namespace util
