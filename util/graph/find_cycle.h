#ifndef UTIL_GRAPH_FIND_CYCLE_H_
#define UTIL_GRAPH_FIND_CYCLE_H_

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"

namespace util {
namespace graph {

// Returns the nodes of one cycle of the directed graph whose successor lists
// are `adj` (node i -> adj[i][k]), in path order: the first node is the one
// the search re-entered and the last has the edge back to it. Empty when the
// graph is acyclic. Iterative, so deep graphs cannot exhaust the stack.
template <typename AdjacencyLists>
absl::StatusOr<std::vector<int>> FindCycleInGraph(const AdjacencyLists& adj) {
  const size_t n = adj.size();
  if (n > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return absl::InvalidArgumentError(
        absl::StrFormat("Too many nodes: adj.size()=%d", n));
  }
  std::vector<bool> no_cycle_reachable(n, false);
  std::vector<bool> on_stack(n, false);
  std::vector<std::pair<int, size_t>> stack;  // (node, next child position)
  for (int start = 0; start < static_cast<int>(n); ++start) {
    if (no_cycle_reachable[start]) continue;
    stack.emplace_back(start, 0);
    on_stack[start] = true;
    while (!stack.empty()) {
      auto& [u, k] = stack.back();
      if (k < adj[u].size()) {
        const int64_t child = adj[u][k++];
        if (child < 0 || child >= static_cast<int64_t>(n)) {
          return absl::InvalidArgumentError(
              absl::StrFormat("Invalid child %d in adj[%d]", child, u));
        }
        const int c = static_cast<int>(child);
        if (no_cycle_reachable[c]) continue;
        if (on_stack[c]) {
          size_t first = stack.size() - 1;
          while (stack[first].first != c) --first;
          std::vector<int> cycle;
          for (size_t i = first; i < stack.size(); ++i) {
            cycle.push_back(stack[i].first);
          }
          return cycle;
        }
        if (adj[c].size() >
            static_cast<size_t>(std::numeric_limits<int>::max())) {
          return absl::InvalidArgumentError(
              absl::StrFormat("Invalid adj[%d].size() = %d", c, adj[c].size()));
        }
        stack.emplace_back(c, 0);
        on_stack[c] = true;
      } else {
        no_cycle_reachable[u] = true;
        on_stack[u] = false;
        stack.pop_back();
      }
    }
  }
  return std::vector<int>();
}

}  // namespace graph
}  // namespace util

#endif  // UTIL_GRAPH_FIND_CYCLE_H_
