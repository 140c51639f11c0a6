/*
 * Tests ModelTransformer with recording transformations that log each offer as a list of node ids
 * and return what an optional decide callback picks. GraphBuilder creates numbered nodes and wires
 * them through fresh values, so each test states a small graph by its edges. Each test then
 * compares the recorded offers, the final message or the graph after edits. Node-pass tests cover
 * snapshot order, deletions, additions and INVALID. Sequence-pass tests cover chains, forks,
 * joins, restarts after APPLIED and recovery after a failed pass.
 */
#include "sorvane/common/model_transformer.h"

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sorvane/common/model.h"

namespace sorvane {
namespace {

using Offers = std::vector<std::vector<NodeId>>;

// Records what it is offered; `decide` picks the result (SKIPPED when unset).
class RecordingNodeTransformation : public NodeTransformation {
 public:
  TransformResult ApplyToNode(Node* node, GraphFloat32* graph) override {
    // The offer is recorded before decide runs, so decide reads it from offers.back(), and the log
    // includes an offer that returns INVALID.
    offers.push_back({node->id});
    return decide ? decide(offers.back(), graph) : TransformResult();
  }

  std::function<TransformResult(const std::vector<NodeId>&, GraphFloat32*)>
      decide;
  Offers offers;
};

class RecordingSequenceTransformation : public SequenceTransformation {
 public:
  explicit RecordingSequenceTransformation(int length) : length_(length) {}

  int ExpectedSequenceLength() const override { return length_; }
  TransformResult ApplyToNodesSequence(const std::vector<Node*>& sequence,
                                       GraphFloat32* graph) override {
    std::vector<NodeId> ids;
    for (const Node* node : sequence) ids.push_back(node->id);
    offers.push_back(ids);
    // Without decide the default TransformResult is SKIPPED with an empty message.
    return decide ? decide(ids, graph) : TransformResult();
  }

  std::function<TransformResult(const std::vector<NodeId>&, GraphFloat32*)>
      decide;
  Offers offers;

 private:
  int length_;
};

// Builds graphs from edges "producer node -> consumer node" over fresh
// values; a node without producer reads a graph input of its own.
class GraphBuilder {
 public:
  explicit GraphBuilder(int nodes) {
    // The tests take these nodes to have ids 0 to nodes - 1 in creation order.
    for (int i = 0; i < nodes; ++i) graph.NewNode();
  }
  // A graph input read by `consumers`.
  GraphBuilder& Input(std::vector<NodeId> consumers) {
    // The value gets no producer. An empty list makes an input that nobody reads.
    Value* v = graph.NewValue();
    for (NodeId c : consumers) EXPECT_TRUE(graph.AddConsumer(c, v->id).ok());
    return *this;
  }
  // A value written by `producer` and read by `consumers`.
  GraphBuilder& Link(NodeId producer, std::vector<NodeId> consumers) {
    Value* v = graph.NewValue();
    EXPECT_TRUE(graph.SetProducer(producer, v->id).ok());
    for (NodeId c : consumers) EXPECT_TRUE(graph.AddConsumer(c, v->id).ok());
    return *this;
  }

  GraphFloat32 graph;
};

TEST(NodePassTest, OffersLiveNodesOfTheSnapshotInPlanOrder) {
  GraphBuilder b(4);
  ModelTransformer transformer(&b.graph);
  RecordingNodeTransformation t;
  t.decide = [](const std::vector<NodeId>& ids, GraphFloat32* graph) {
    if (ids[0] == 0) {
      // Deleting node 2 while node 0 is offered drops it from the pass: the snapshot still lists
      // it, but GetNode finds nothing.
      EXPECT_TRUE(graph->DeleteNode(2).ok());
    }
    if (ids[0] == 1) graph->NewNode();  // not offered in this pass
    return TransformResult{TransformStatus::APPLIED,
                           "done " + std::to_string(ids[0])};
  };
  EXPECT_TRUE(transformer.Apply("pass", &t));
  EXPECT_EQ(t.offers, (Offers{{0}, {1}, {3}}));
  // Each offer overwrites the message, so the last offered node, 3, sets it.
  EXPECT_EQ(transformer.last_transformation_message(), "done 3");
}

TEST(NodePassTest, InvalidStopsThePassWithItsMessage) {
  GraphBuilder b(3);
  ModelTransformer transformer(&b.graph);
  RecordingNodeTransformation t;
  t.decide = [](const std::vector<NodeId>& ids, GraphFloat32*) {
    return ids[0] == 1 ? TransformResult{TransformStatus::INVALID, "broken"}
                       : TransformResult{TransformStatus::DECLINED, "no"};
  };
  EXPECT_FALSE(transformer.Apply("pass", &t));
  // Node 2 is never offered once node 1 returns INVALID.
  EXPECT_EQ(t.offers, (Offers{{0}, {1}}));
  EXPECT_EQ(transformer.last_transformation_message(), "broken");
}

// The windows of `length` nodes that a sequence pass offers.
Offers Offered(GraphFloat32* graph, int length) {
  // A fresh transformer is used for each call, so no state carries over between lengths.
  ModelTransformer transformer(graph);
  RecordingSequenceTransformation t(length);
  EXPECT_TRUE(transformer.Apply("record", &t));
  return t.offers;
}

TEST(SequencePassTest, WalksEveryWindowOfAChain) {
  // in -> 0 -> 1 -> 2 -> out
  GraphBuilder b(3);
  b.Input({0}).Link(0, {1}).Link(1, {2}).Link(2, {});
  EXPECT_EQ(Offered(&b.graph, 2), (Offers{{0, 1}, {1, 2}}));
  EXPECT_EQ(Offered(&b.graph, 3), (Offers{{0, 1, 2}}));
  // With length 1 each node fills the window alone. After {0} is offered, adding 1 overflows the
  // window and drops 0.
  EXPECT_EQ(Offered(&b.graph, 1), (Offers{{0}, {1}, {2}}));
}

TEST(SequencePassTest, UnreadInputsOfferNothing) {
  GraphBuilder b(1);
  // Node 0 reads no value, so no graph-input consumer leads to it and nothing is offered. Its
  // unread output does not matter.
  b.Input({}).Link(0, {});
  EXPECT_TRUE(Offered(&b.graph, 1).empty());
}

TEST(SequencePassTest, ForksAndJoinsEndWindows) {
  struct Case {
    const char* what;
    std::function<void(GraphBuilder&)> build;
    int nodes;
    Offers pairs;
  };
  // Each case runs a length-2 pass. A fork or join ends the current window, so no pair spans it.
  const std::vector<Case> cases = {
      {"fork: in -> 0 -> {1, 2}; 1 -> 3",
       [](GraphBuilder& b) {
         // Node 0 feeds 1 and 2, so it queues 2, then 1. Node 2 has no outputs, and the walk from
         // 1 offers {1, 3}.
         b.Input({0}).Link(0, {1, 2}).Link(1, {3});
       },
       4,
       {{1, 3}}},
      {"fork through two outputs of 0",
       [](GraphBuilder& b) { b.Input({0}).Link(0, {1}).Link(0, {2}); },
       3,
       {}},
      {"join: in0 -> 0, in1 -> 1, both -> 2 -> 3",
       [](GraphBuilder& b) {
         // Node 2 reads from both 0 and 1, so the walks from 0 and 1 stop before it. The walk from
         // 2 offers {2, 3}.
         b.Input({0}).Input({1}).Link(0, {2}).Link(1, {2}).Link(2, {3});
       },
       4,
       {{2, 3}}},
      {"next node also reads a graph input",
       [](GraphBuilder& b) { b.Input({0}).Link(0, {1}).Input({1}); },
       2,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GraphBuilder b(c.nodes);
    c.build(b);
    EXPECT_EQ(Offered(&b.graph, 2), c.pairs);
  }
  // The branches start walks of their own, the one branching off first.
  GraphBuilder b(3);
  b.Input({0}).Link(0, {1}).Link(0, {2});
  // Node 0 is offered alone. Its second consumer, 2, is queued before 1, so it is walked first.
  EXPECT_EQ(Offered(&b.graph, 1), (Offers{{0}, {2}, {1}}));
}

TEST(SequencePassTest, AppliedRestartsFromTheProducerBefore) {
  // in -> 0 -> 1 -> 2 -> 3
  GraphBuilder b(4);
  b.Input({0}).Link(0, {1}).Link(1, {2}).Link(2, {3});
  ModelTransformer transformer(&b.graph);
  RecordingSequenceTransformation t(2);
  int applied = 0;
  t.decide = [&applied](const std::vector<NodeId>& ids, GraphFloat32*) {
    // applied++ lets only the first {1, 2} offer apply. The repeat returns SKIPPED, so the pass
    // can end.
    if (ids == std::vector<NodeId>{1, 2} && applied++ == 0) {
      return TransformResult{TransformStatus::APPLIED, "fused"};
    }
    return TransformResult{TransformStatus::SKIPPED, ""};
  };
  EXPECT_TRUE(transformer.Apply("pass", &t));
  // After {1, 2} applies, node 0, the producer before node 1, is requeued. The walk repeats {0, 1}
  // and {1, 2}, then goes on to {2, 3}.
  EXPECT_EQ(t.offers, (Offers{{0, 1}, {1, 2}, {0, 1}, {1, 2}, {2, 3}}));
}

TEST(SequencePassTest, AppliedAtTheStartReseedsFromGraphInputs) {
  // in -> 0 -> 1 -> 2; the first pair is rewritten into a single node 3
  // that reads the input, so the walk starts again from the inputs.
  GraphBuilder b(3);
  b.Input({0}).Link(0, {1}).Link(1, {2});
  ModelTransformer transformer(&b.graph);
  RecordingSequenceTransformation t(2);
  t.decide = [](const std::vector<NodeId>& ids, GraphFloat32* graph) {
    // Other windows get the default SKIPPED result.
    if (ids != std::vector<NodeId>{0, 1}) return TransformResult();
    // Keep node 1, let it read the graph input directly.
    EXPECT_TRUE(
        RemovePrecedingNode(graph, graph->GetNode(0), graph->GetNode(1)).ok());
    return TransformResult{TransformStatus::APPLIED, "merged"};
  };
  EXPECT_TRUE(transformer.Apply("pass", &t));
  // Node 0 had no producer before it, so the inputs are scanned again. They now feed node 1, so
  // the walk offers {1, 2} and never {0, 1} again.
  EXPECT_EQ(t.offers, (Offers{{0, 1}, {1, 2}}));
  // Three nodes were built and node 0 was removed.
  EXPECT_EQ(b.graph.nodes().size(), 2u);
}

TEST(SequencePassTest, InvalidFailsThePassAndTheNextStartsAfresh) {
  // in -> 0 -> {1, 2}
  GraphBuilder b(3);
  b.Input({0}).Link(0, {1, 2});
  ModelTransformer transformer(&b.graph);
  RecordingSequenceTransformation failing(1);
  failing.decide = [](const std::vector<NodeId>& ids, GraphFloat32*) {
    return ids[0] == 2 ? TransformResult{TransformStatus::INVALID, "bad"}
                       : TransformResult();
  };
  // The fork queues the consumer that branches off first, then the chain's.
  EXPECT_FALSE(transformer.Apply("failing", &failing));
  EXPECT_EQ(transformer.last_transformation_message(), "bad");
  // Node 1 is still queued when the pass fails at node 2.
  EXPECT_EQ(failing.offers, (Offers{{0}, {2}}));

  // Left-over work of the failed pass would skip node 0.
  RecordingSequenceTransformation t(1);
  EXPECT_TRUE(transformer.Apply("again", &t));
  // Reset at the start of this Apply clears the old queue and processed set. Seeding then queues
  // node 0 again, and all three nodes are offered.
  EXPECT_EQ(t.offers, (Offers{{0}, {2}, {1}}));
}

}  // namespace
}  // namespace sorvane
