#ifndef UTIL_GRAPH_TOP_SORT_H_
#define UTIL_GRAPH_TOP_SORT_H_

#include <functional>
#include <queue>
#include <vector>

#include "absl/container/inlined_vector.h"

namespace util {
namespace internal {

// Topological sorter over dense node indices 0..n-1. Nodes are handed out one
// at a time by GetNext(), always the smallest index whose predecessors have
// all been handed out, so the order is deterministic. Edges may only be added
// before the traversal starts. Not thread-safe; used once.
template <bool kStableSort>
class DenseIntTopologicalSorterTpl {
 public:
  using AdjacencyList = absl::InlinedVector<int, 4>;

  DenseIntTopologicalSorterTpl() = default;
  explicit DenseIntTopologicalSorterTpl(int num_nodes)
      : adjacency_lists_(num_nodes) {}

  void AddNode(int node_index);
  void AddEdge(int from, int to);

  // Freezes the graph; implied by the first GetNext().
  void StartTraversal();
  bool TraversalStarted() const { return traversal_started_; }

  // Returns true and sets `*next_node_index` when a node was handed out.
  // Returns false when all nodes are out, or when the remaining nodes form a
  // cycle; then `*cyclic` is true and `output_cycle_nodes` (if not null)
  // receives one cycle.
  bool GetNext(int* next_node_index, bool* cyclic,
               std::vector<int>* output_cycle_nodes = nullptr);

  void ExtractCycle(std::vector<int>* cycle_nodes) const;

  // Drops repeated successors from every list of at least `skip_lists_smaller
  // _than` entries, keeping first occurrences. Returns the number dropped.
  static int RemoveDuplicates(std::vector<AdjacencyList>* lists,
                              int skip_lists_smaller_than);

 private:
  // Longer lists accept repeats on insertion and are cleaned in bulk.
  static constexpr int kLazyDuplicateDetectionSizeThreshold = 16;
  static constexpr int kMinListSizeForCleanup = 32;

  std::vector<AdjacencyList> adjacency_lists_;
  bool traversal_started_ = false;
  std::priority_queue<int, std::vector<int>, std::greater<int>> ready_nodes_;
  int num_nodes_left_ = 0;
  std::vector<int> indegree_;
  int num_edges_ = 0;
  int num_edges_added_since_last_duplicate_removal_ = 0;
};

extern template class DenseIntTopologicalSorterTpl<true>;

}  // namespace internal

// Hands out the smallest ready index at every step.
using DenseIntStableTopologicalSorter =
    internal::DenseIntTopologicalSorterTpl<true>;

}  // namespace util

#endif  // UTIL_GRAPH_TOP_SORT_H_
