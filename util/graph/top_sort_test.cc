/*
 * Tests the stable sorter and FindCycleInGraph. They cover the hand-out order for small graphs and
 * the cycle report, including its exact VLOG(2) line captured through a log sink. They also cover
 * repeated edges on both sides of the lazy-duplicate threshold, RemoveDuplicates on its own, death
 * on mutation after traversal starts, and FindCycleInGraph's error and cycle results.
 */
#include "util/graph/top_sort.h"

#include <utility>
#include <vector>

#include "compat/log/globals.h"
#include "compat/log/log_sink_registry.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/graph/find_cycle.h"
#include "util/task/log_lines_for_test.h"

namespace util {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Hands out every node it can; returns the order, and the cycle if any.
std::vector<int> Drain(DenseIntStableTopologicalSorter& sorter, bool* cyclic,
                       std::vector<int>* cycle) {
  std::vector<int> order;
  int next;
  while (sorter.GetNext(&next, cyclic, cycle)) order.push_back(next);
  return order;
}

TEST(TopologicalSorterTest, HandsOutSmallestReadyIndex) {
  struct Case {
    int num_nodes;
    std::vector<std::pair<int, int>> edges;
    std::vector<int> order;
  };
  // In the second case, 1 and 2 are ready and 1 is smaller, while 0 waits for both. In the fourth,
  // edge 4->0 grows a 2-node sorter to 5 nodes, so 1..4 are ready and 0 follows 4.
  for (const Case& c : std::vector<Case>{
           {3, {}, {0, 1, 2}},
           {3, {{2, 0}, {1, 0}}, {1, 2, 0}},
           {5, {{3, 1}, {4, 0}, {0, 2}}, {3, 1, 4, 0, 2}},
           // Node 4 exists only through an edge.
           {2, {{4, 0}}, {1, 2, 3, 4, 0}},
       }) {
    DenseIntStableTopologicalSorter sorter(c.num_nodes);
    for (auto [from, to] : c.edges) sorter.AddEdge(from, to);
    // Starts true so the test shows that GetNext resets it to false.
    bool cyclic = true;
    std::vector<int> cycle;
    EXPECT_THAT(Drain(sorter, &cyclic, &cycle), ElementsAreArray(c.order));
    EXPECT_FALSE(cyclic);
    EXPECT_TRUE(cycle.empty());
  }
}

// The sorter's own source file, where its log lines come from.
std::string SorterSourceFile() {
  std::string file = __FILE__;
  // The 16 replaced characters are exactly the length of "top_sort_test.cc".
  return file.replace(file.rfind("top_sort_test.cc"), 16, "top_sort.cc");
}

TEST(TopologicalSorterTest, ReportsCycleFromReenteredNode) {
  LogLineSink sink(SorterSourceFile());
  absl::AddLogSink(&sink);
  const int saved_level = absl::GlobalVLogLevel();
  // The message is logged at VLOG(2), so it is emitted only at level 2 or above. The old level is
  // restored before any ASSERT can return early.
  absl::SetGlobalVLogLevel(2);

  DenseIntStableTopologicalSorter sorter(3);
  sorter.AddEdge(0, 1);
  sorter.AddEdge(1, 2);
  // 1 and 2 point at each other. After 0 is handed out both keep indegree 1, which gives the "2
  // nodes left" in the expected text.
  sorter.AddEdge(2, 1);
  bool cyclic = false;
  std::vector<int> cycle;
  EXPECT_THAT(Drain(sorter, &cyclic, &cycle), ElementsAre(0));
  EXPECT_TRUE(cyclic);
  EXPECT_THAT(cycle, ElementsAre(1, 2));
  // The sorter stays stuck on the cycle.
  int next;
  // No cycle output is passed here, and the sorter still reports the same stuck state.
  EXPECT_FALSE(sorter.GetNext(&next, &cyclic));
  EXPECT_TRUE(cyclic);
  absl::SetGlobalVLogLevel(saved_level);
  absl::RemoveLogSink(&sink);
  std::vector<LogLine> lines = sink.Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].verbosity, 2);
  EXPECT_EQ(lines[0].text,
            "Not all nodes have been visited (2 nodes left), but there aren't "
            "any zero-indegree nodes available.  This graph is cyclic! Use "
            "ExtractCycle() for more information.");
}

TEST(TopologicalSorterTest, RepeatedEdges) {
  DenseIntStableTopologicalSorter sorter(2);
  sorter.AddEdge(0, 1);
  // The list has fewer than 17 entries, so the linear search drops this repeat.
  sorter.AddEdge(0, 1);
  bool cyclic;
  std::vector<int> cycle;
  EXPECT_THAT(Drain(sorter, &cyclic, &cycle), ElementsAre(0, 1));

  // Past 16 successors repeats are appended; they must not change the order.
  DenseIntStableTopologicalSorter wide(20);
  // With 17 successors the list is past the threshold, so the two extra 0->5 edges are stored.
  // Node 5 gets indegree 3, all of which is cleared when 0 is emitted.
  for (int to = 19; to >= 3; --to) wide.AddEdge(0, to);  // 17 successors
  wide.AddEdge(0, 5);
  wide.AddEdge(0, 5);
  wide.AddEdge(5, 1);
  // 1 waits for 5; 2 has no predecessor.
  std::vector<int> expected = {0, 2, 3, 4, 5, 1};
  for (int i = 6; i < 20; ++i) expected.push_back(i);
  EXPECT_THAT(Drain(wide, &cyclic, &cycle), ElementsAreArray(expected));
  EXPECT_FALSE(cyclic);
}

TEST(TopologicalSorterTest, RemoveDuplicatesKeepsFirstOccurrences) {
  std::vector<DenseIntStableTopologicalSorter::AdjacencyList> lists(4);
  lists[0] = {3, 1, 3, 2, 1};
  lists[1] = {2, 2};
  // Minimum 3: list 0 (5 entries) loses a 3 and a 1, list 1 (2 entries) is skipped, and the empty
  // lists are skipped.
  EXPECT_EQ(DenseIntStableTopologicalSorter::RemoveDuplicates(&lists, 3), 2);
  EXPECT_THAT(lists[0], ElementsAre(3, 1, 2));
  EXPECT_THAT(lists[1], ElementsAre(2, 2));  // shorter than the minimum
}

TEST(TopologicalSorterDeathTest, GraphIsFrozenOnceTraversalStarts) {
  DenseIntStableTopologicalSorter sorter(2);
  int next;
  bool cyclic;
  // The first GetNext starts the traversal, which freezes the graph.
  ASSERT_TRUE(sorter.GetNext(&next, &cyclic));
  EXPECT_DEATH(sorter.AddEdge(0, 1), "Cannot add edges after starting");
  EXPECT_DEATH(sorter.AddNode(3), "Cannot add nodes after starting");
  DenseIntStableTopologicalSorter fresh;
  // A fresh sorter has not started, so the index check is the one that fires.
  EXPECT_DEATH(fresh.AddNode(-1), "Index must not be negative");
}

TEST(FindCycleInGraphTest, RejectsMalformedGraphs) {
  // Node 1 names child 5, but only lists 0 and 1 exist.
  std::vector<std::vector<int>> adj = {{1}, {5}};
  absl::StatusOr<std::vector<int>> cycle = graph::FindCycleInGraph(adj);
  EXPECT_EQ(cycle.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(cycle.status().message(), HasSubstr("Invalid child 5 in adj[1]"));

  adj = {{1}, {2}, {0}, {}};
  // Cycle 0->1->2->0 is reported starting at 0, and the isolated node 3 plays no part.
  EXPECT_THAT(*graph::FindCycleInGraph(adj), ElementsAre(0, 1, 2));
  adj = {{1, 2}, {2}, {}};
  // 0->1->2 plus 0->2 has no cycle, so the result is an empty vector rather than an error.
  EXPECT_TRUE(graph::FindCycleInGraph(adj)->empty());
}

}  // namespace
}  // namespace util
