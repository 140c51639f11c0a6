/*
 * Tests CheckPatternIsClosed and CommitPattern on a chain of three abs nodes, with one table case
 * for each way a pattern's inner value can escape. Each case builds a fresh chain, adds its side
 * links, checks closure, and then requires the commit either to fill the subgraph and consumed set
 * or to leave both exactly as they were set up.
 */
#include "sorvane/common/tasks/special/pattern_checks.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace sorvane::pattern_checks_test {
namespace {

// a -> n0 -> v1 -> n1 -> v2 -> n2 -> v3, with optional side links.
struct Chain {
  GraphFloat32 graph;
  // v[i] is read by n[i] and, for i from 1, written by n[i-1]; v[0] has no producer and v[3] no
  // reader.
  std::vector<Value*> v;
  std::vector<Node*> n;
};

// Link failures use EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions
// returning void.
std::unique_ptr<Chain> MakeChain() {
  auto chain = std::make_unique<Chain>();
  for (int i = 0; i < 4; ++i) chain->v.push_back(chain->graph.NewValue());
  for (int i = 0; i < 3; ++i) {
    Node* node = chain->graph.NewNode();
    node->operation.type = "abs";
    chain->n.push_back(node);
    EXPECT_TRUE(chain->graph.AddConsumer(node->id, chain->v[i]->id).ok());
    EXPECT_TRUE(chain->graph.SetProducer(node->id, chain->v[i + 1]->id).ok());
  }
  return chain;
}

TEST(PatternChecksTest, ClosedOnlyWhenInnerValuesStayInside) {
  struct Case {
    const char* name;
    // Extra links made before the check: a second consumer of v1, or a
    // second, unread output of n0.
    bool v1_read_outside;
    bool n0_unread_output;
    std::vector<int> covered;
    // Index of the value the pattern hands on.
    int output;
    // Expected result of CheckPatternIsClosed, which also decides what the commit must do.
    bool closed;
  };
  // Output 2 or 3 hands on the value written by the last covered node; output 1 leaves v2, written
  // by n1, read by uncovered n2.
  for (const Case& c : std::vector<Case>{
           {"inner value read inside", false, false, {0, 1}, 2, true},
           {"whole chain", false, false, {0, 1, 2}, 3, true},
           {"inner value read outside", true, false, {0, 1}, 2, false},
           {"inner value read by the next node, outside the cover", false,
            false, {0, 1}, 1, false},
           {"inner value is a graph output", false, true, {0, 1}, 2, false},
       }) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Chain> chain = MakeChain();
    GraphFloat32& graph = chain->graph;
    // Node `other` reads v1, which these cases do not hand on, so closure must fail.
    if (c.v1_read_outside) {
      Node* other = graph.NewNode();
      Value* out = graph.NewValue();
      ASSERT_TRUE(graph.AddConsumer(other->id, chain->v[1]->id).ok());
      ASSERT_TRUE(graph.SetProducer(other->id, out->id).ok());
    }
    // n0 also writes a value that nothing reads, and the case expects the pattern to be refused.
    if (c.n0_unread_output) {
      Value* extra = graph.NewValue();
      ASSERT_TRUE(graph.SetProducer(chain->n[0]->id, extra->id).ok());
    }
    FusedPattern pattern;
    for (int i : c.covered) pattern.nodes.push_back(chain->n[i]->id);
    pattern.inputs = {chain->v[0]};
    pattern.outputs = {chain->v[c.output]};
    pattern.name = "fused";
    pattern.not_suitable = "Chain not suitable.";
    EXPECT_EQ(CheckPatternIsClosed(graph, pattern).ok(), c.closed);

    // 99 is a sentinel kept through every commit: on success the set grows by the covered nodes,
    // on failure it stays {99}.
    std::set<NodeId> consumed = {99};
    GPUOperationsSubgraph subgraph;
    // One tensor added beforehand, so new_tensors still holding exactly one after a failed commit
    // shows the subgraph was untouched.
    subgraph.AddTensor(TensorDescriptor());
    const absl::Status committed =
        CommitPattern(graph, pattern, std::make_unique<GPUOperation>(),
                      &consumed, &subgraph);
    if (c.closed) {
      ASSERT_TRUE(committed.ok()) << committed;
      ASSERT_EQ(subgraph.operations.size(), 1u);
      EXPECT_EQ(subgraph.operations[0].name, "fused");
      // The operation reads the pattern's input v0 by its value id.
      EXPECT_EQ(subgraph.operations[0].input_ids,
                std::vector<int>{static_cast<int>(chain->v[0]->id)});
      EXPECT_EQ(consumed.size(), 1 + c.covered.size());
    } else {
      EXPECT_EQ(committed, absl::NotFoundError("Chain not suitable."));
      EXPECT_EQ(consumed, std::set<NodeId>{99});
      EXPECT_TRUE(subgraph.operations.empty());
      EXPECT_EQ(subgraph.new_tensors.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace sorvane::pattern_checks_test
