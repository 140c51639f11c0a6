/*
 * Tests the GraphFloat32 links between nodes and values, and the removal helpers built on them.
 * Fixture and single-case tests pin exact error codes and texts, check that refused edits leave
 * the graph unchanged, and check how ids, execution order and graph inputs and outputs behave
 * after deletion and insertion. LinkModel is a plain reference implementation of every edit. The
 * random test applies each edit to both the graph and the model and compares the statuses.
 * ExpectSameAsModel then checks every list, lookup and link invariant, and every 100 steps
 * ExpectExactCopy checks CopyGraph.
 */
#include "sorvane/common/model.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace sorvane {
namespace {

// Pointer lists become id lists so EXPECT_EQ can compare them and print them readably on failure.
std::vector<NodeId> Ids(const std::vector<Node*>& nodes) {
  std::vector<NodeId> ids;
  for (const Node* n : nodes) ids.push_back(n->id);
  return ids;
}

std::vector<ValueId> Ids(const std::vector<Value*>& values) {
  std::vector<ValueId> ids;
  for (const Value* v : values) ids.push_back(v->id);
  return ids;
}

// n0 -> v0 -> n1 -> v1, plus a free node n2 and a free value v2.
class GraphFixture : public ::testing::Test {
 protected:
  // Ids start at 0 in creation order, so the literals in the tests name n0..n2 and v0..v2; n2 and
  // v2 are left unlinked.
  void SetUp() override {
    for (int i = 0; i < 3; ++i) graph_.NewNode();
    for (int i = 0; i < 3; ++i) graph_.NewValue();
    ASSERT_TRUE(graph_.SetProducer(0, 0).ok());
    ASSERT_TRUE(graph_.AddConsumer(1, 0).ok());
    ASSERT_TRUE(graph_.SetProducer(1, 1).ok());
  }

  GraphFloat32 graph_;
};

TEST_F(GraphFixture, RefusedEditsGiveTheirCodeAndText) {
  struct Case {
    const char* what;
    std::function<absl::Status(GraphFloat32&)> edit;
    absl::Status expected;
  };
  // When both ids are bad, the expected text shows which check runs first: the value id.
  const std::vector<Case> cases = {
      {"value out of range",
       [](GraphFloat32& g) { return g.SetProducer(0, 9); },
       absl::OutOfRangeError("ValueId is out of range")},
      {"node out of range", [](GraphFloat32& g) { return g.AddConsumer(9, 2); },
       absl::OutOfRangeError("NodeId is out of range")},
      {"value checked first",
       [](GraphFloat32& g) { return g.AddConsumer(9, 9); },
       absl::OutOfRangeError("ValueId is out of range")},
      {"insert out of range",
       [](GraphFloat32& g) {
         Node* n = nullptr;
         // With nodes 0..2, id 3 is the first one past the end.
         return g.InsertNodeAfter(3, &n);
       },
       absl::OutOfRangeError("NodeId is out of range")},
      {"already producer", [](GraphFloat32& g) { return g.SetProducer(0, 0); },
       absl::AlreadyExistsError("Node 0 is already a producer of the value 0")},
      {"producer consumes", [](GraphFloat32& g) { return g.SetProducer(1, 0); },
       absl::InvalidArgumentError("Node is a consumer of the value")},
      {"no producer", [](GraphFloat32& g) { return g.RemoveProducer(2); },
       absl::InvalidArgumentError("Value does not have a producer")},
      {"consumer produces", [](GraphFloat32& g) { return g.AddConsumer(1, 1); },
       absl::InvalidArgumentError("Node is a producer of the value")},
      {"already consumer", [](GraphFloat32& g) { return g.AddConsumer(1, 0); },
       absl::AlreadyExistsError("Node 1 is already a consumer of the value 0")},
      {"old not input", [](GraphFloat32& g) { return g.ReplaceInput(2, 0, 2); },
       absl::InvalidArgumentError("old_value must be input of node.")},
      {"new already input",
       [](GraphFloat32& g) { return g.ReplaceInput(1, 0, 0); },
       absl::InvalidArgumentError("new_value can not be input of node.")},
      {"new is output", [](GraphFloat32& g) { return g.ReplaceInput(1, 0, 1); },
       absl::InvalidArgumentError("new_value can not be output of node.")},
      {"preceding has other consumers",
       [](GraphFloat32& g) {
         // n0's output v0 is read by n1, not by the kept node n2.
         return RemovePrecedingNode(&g, g.GetNode(0), g.GetNode(2));
       },
       absl::InvalidArgumentError(
           "Output from to_remove node has other consumers")},
      {"following has other inputs",
       [](GraphFloat32& g) {
         // n1's only input v0 is produced by n0, not by the kept node n2.
         return RemoveFollowingNode(&g, g.GetNode(1), g.GetNode(2));
       },
       absl::InvalidArgumentError("To_remove node has other inputs")},
      {"keep input without input",
       [](GraphFloat32& g) {
         // n0 has no input, so it is not a simple node; the two keep helpers word this error
         // differently.
         return RemoveSimpleNodeKeepInput(&g, g.GetNode(0));
       },
       absl::FailedPreconditionError(
           "simple_node node must have 1 input and 1 output")},
      {"keep output without input",
       [](GraphFloat32& g) {
         return RemoveSimpleNodeKeepOutput(&g, g.GetNode(0));
       },
       absl::FailedPreconditionError(
           "simple_node must have 1 input and 1 output")},
  };
  // Each refused edit must return exactly the expected code and message and change nothing, so the
  // fixture's links, its node order and its three values are checked again after every case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.edit(graph_), c.expected);
    EXPECT_EQ(Ids(graph_.FindOutputs(0)), std::vector<ValueId>{0});
    EXPECT_EQ(Ids(graph_.FindInputs(1)), std::vector<ValueId>{0});
    EXPECT_EQ(Ids(graph_.FindOutputs(1)), std::vector<ValueId>{1});
    EXPECT_EQ(Ids(graph_.nodes()), (std::vector<NodeId>{0, 1, 2}));
    EXPECT_EQ(graph_.values().size(), 3u);
  }
}

TEST_F(GraphFixture, DeletedNodeIsGoneForGood) {
  ASSERT_TRUE(graph_.DeleteNode(1).ok());
  EXPECT_EQ(Ids(graph_.nodes()), (std::vector<NodeId>{0, 2}));
  EXPECT_EQ(graph_.GetNode(1), nullptr);
  EXPECT_TRUE(graph_.FindInputs(1).empty());
  EXPECT_TRUE(graph_.FindConsumers(0).empty());
  EXPECT_EQ(graph_.FindProducer(1), nullptr);
  EXPECT_EQ(graph_.values().size(), 3u);  // values stay
  // A second delete reports the node as deleted, not as out of range, and so does any edit that
  // names it.
  EXPECT_EQ(graph_.DeleteNode(1),
            absl::OutOfRangeError("Node is already deleted"));
  EXPECT_EQ(graph_.AddConsumer(1, 2),
            absl::OutOfRangeError("Node is already deleted"));
  // Ids are not reused: the next node is 3 even though slot 1 is free.
  EXPECT_EQ(graph_.NewNode()->id, 3u);
}

TEST_F(GraphFixture, DeletedValueIsNoGraphInputOrOutput) {
  // v2 has neither a producer nor a consumer, so it counts as both a graph input and a graph
  // output.
  EXPECT_TRUE(graph_.IsGraphInput(2));
  EXPECT_TRUE(graph_.IsGraphOutput(2));
  // Deleting v0 also unlinks it from n0's outputs and from n1's inputs.
  ASSERT_TRUE(graph_.DeleteValue(0).ok());
  ASSERT_TRUE(graph_.DeleteValue(2).ok());
  EXPECT_EQ(Ids(graph_.values()), std::vector<ValueId>{1});
  EXPECT_EQ(graph_.GetValue(2), nullptr);
  EXPECT_TRUE(graph_.FindOutputs(0).empty());
  EXPECT_TRUE(graph_.FindInputs(1).empty());
  EXPECT_EQ(graph_.SetProducer(2, 2),
            absl::OutOfRangeError("Value is already deleted"));
  // Deleted ids (0 and 2) and a never-created id (3) all answer false.
  for (ValueId id : {0u, 2u, 3u}) {
    EXPECT_FALSE(graph_.IsGraphInput(id));
    EXPECT_FALSE(graph_.IsGraphOutput(id));
  }
  // Only v1 remains; n1 produces it and nothing reads it, so it is an output and not an input.
  EXPECT_EQ(Ids(graph_.inputs()), std::vector<ValueId>{});
  EXPECT_EQ(Ids(graph_.outputs()), std::vector<ValueId>{1});
  EXPECT_EQ(graph_.NewValue()->id, 3u);
}

TEST_F(GraphFixture, SetProducerMovesTheValue) {
  // n2 does not read v0, so the call succeeds and moves v0 from n0's outputs to n2's.
  ASSERT_TRUE(graph_.SetProducer(2, 0).ok());
  EXPECT_TRUE(graph_.FindOutputs(0).empty());
  EXPECT_EQ(Ids(graph_.FindOutputs(2)), std::vector<ValueId>{0});
  EXPECT_EQ(graph_.FindProducer(0)->id, 2u);
}

TEST(GraphTest, ReplaceInputKeepsOperandOrder) {
  GraphFloat32 graph;
  Node* sub = graph.NewNode();
  for (int i = 0; i < 4; ++i) graph.NewValue();
  for (ValueId v : {0u, 1u, 2u})
    ASSERT_TRUE(graph.AddConsumer(sub->id, v).ok());
  // The replacement takes the old value's slot instead of being appended, so operand order 0, 1, 2
  // becomes 0, 3, 2.
  ASSERT_TRUE(graph.ReplaceInput(sub->id, 1, 3).ok());
  EXPECT_EQ(Ids(graph.FindInputs(sub->id)), (std::vector<ValueId>{0, 3, 2}));
  EXPECT_TRUE(graph.FindConsumers(1).empty());
  EXPECT_EQ(Ids(graph.FindConsumers(3)), std::vector<NodeId>{sub->id});
}

TEST(GraphTest, InsertNodeAfterPlacesTheNode) {
  GraphFloat32 graph;
  for (int i = 0; i < 3; ++i) graph.NewNode();
  Node* node = nullptr;
  // Order goes 0,1,2 to 0,3,1,2; inserting after the last node 2 appends 4, giving 0,3,1,2,4.
  ASSERT_TRUE(graph.InsertNodeAfter(0, &node).ok());
  EXPECT_EQ(node->id, 3u);
  ASSERT_TRUE(graph.InsertNodeAfter(2, &node).ok());  // last: appends
  EXPECT_EQ(node->id, 4u);
  ASSERT_TRUE(graph.DeleteNode(1).ok());
  // A deleted id is still accepted, and the new node 5 takes the place 1 had, giving 0,3,5,2,4.
  ASSERT_TRUE(graph.InsertNodeAfter(1, &node).ok());  // after a deleted one
  EXPECT_EQ(Ids(graph.nodes()), (std::vector<NodeId>{0, 3, 5, 2, 4}));
  EXPECT_EQ(graph.InsertNodeAfter(6, &node),
            absl::OutOfRangeError("NodeId is out of range"));
  // Ids 0..5 exist, so 6 is out of range, and the failed call leaves the out pointer at node 5.
  EXPECT_EQ(node->id, 5u);
}

TEST(GraphTest, ListsAreInIdOrder) {
  GraphFloat32 graph;
  Node* a = graph.NewNode();
  Node* b = graph.NewNode();
  for (int i = 0; i < 4; ++i) graph.NewValue();
  graph.GetValue(2)->tensor.is_variable_input = true;
  graph.GetValue(0)->tensor.is_variable_input = true;
  ASSERT_TRUE(graph.AddConsumer(a->id, 3).ok());
  ASSERT_TRUE(graph.SetProducer(a->id, 1).ok());
  ASSERT_TRUE(graph.AddConsumer(b->id, 1).ok());
  ASSERT_TRUE(graph.AddConsumer(b->id, 0).ok());
  ASSERT_TRUE(graph.SetProducer(b->id, 2).ok());
  // v0 and v3 have no producer and v2 has no consumer; each list is sorted by id whatever order
  // the links were made in.
  EXPECT_EQ(Ids(graph.inputs()), (std::vector<ValueId>{0, 3}));
  EXPECT_EQ(Ids(graph.outputs()), (std::vector<ValueId>{2}));
  EXPECT_EQ(Ids(graph.variable_inputs()), (std::vector<ValueId>{0, 2}));
  // A node's own inputs, by contrast, keep the order they were added: 1 then 0.
  EXPECT_EQ(Ids(graph.FindInputs(b->id)), (std::vector<ValueId>{1, 0}));

  const Value* value = graph.GetValue(3);
  // A fresh value and a fresh node start with these defaults.
  EXPECT_EQ(value->tensor.type, DataType::UNKNOWN);
  EXPECT_EQ(value->tensor.shape, BHWC(0, 0, 0, 0));
  EXPECT_EQ(value->tensor.ref, -1);
  EXPECT_FALSE(value->quant_params.has_value());
  EXPECT_TRUE(a->operation.type.empty());
  EXPECT_FALSE(a->operation.attributes.has_value());
}

TEST(RemovalTest, KeepInputDeletesAnUnusedGraphInputAndOutput) {
  GraphFloat32 graph;
  Node* simple = graph.NewNode();
  Value* in = graph.NewValue();
  Value* out = graph.NewValue();
  ASSERT_TRUE(graph.AddConsumer(simple->id, in->id).ok());
  ASSERT_TRUE(graph.SetProducer(simple->id, out->id).ok());
  // in has no producer and no other reader, and out has no readers, so both values go along with
  // the node.
  ASSERT_TRUE(RemoveSimpleNodeKeepInput(&graph, simple).ok());
  EXPECT_TRUE(graph.nodes().empty());
  EXPECT_TRUE(graph.values().empty());
}

TEST(RemovalTest, KeepInputLeavesAGraphInputOthersRead) {
  GraphFloat32 graph;
  Node* simple = graph.NewNode();
  Node* other = graph.NewNode();
  Value* in = graph.NewValue();
  Value* out = graph.NewValue();
  ASSERT_TRUE(graph.AddConsumer(simple->id, in->id).ok());
  ASSERT_TRUE(graph.AddConsumer(other->id, in->id).ok());
  ASSERT_TRUE(graph.SetProducer(simple->id, out->id).ok());
  ASSERT_TRUE(RemoveSimpleNodeKeepInput(&graph, simple).ok());
  // other still reads v0, so it stays; only out (v1) is deleted.
  EXPECT_EQ(Ids(graph.values()), std::vector<ValueId>{0});
  EXPECT_EQ(Ids(graph.FindInputs(other->id)), std::vector<ValueId>{0});
}

TEST(RemovalTest, KeepInputRewiresConsumers) {
  // p -> v0 -> simple -> v1 -> {c1, c2}
  GraphFloat32 graph;
  Node* p = graph.NewNode();
  Node* simple = graph.NewNode();
  Node* c1 = graph.NewNode();
  Node* c2 = graph.NewNode();
  graph.NewValue();
  graph.NewValue();
  ASSERT_TRUE(graph.SetProducer(p->id, 0).ok());
  ASSERT_TRUE(graph.AddConsumer(simple->id, 0).ok());
  ASSERT_TRUE(graph.SetProducer(simple->id, 1).ok());
  ASSERT_TRUE(graph.AddConsumer(c1->id, 1).ok());
  ASSERT_TRUE(graph.AddConsumer(c2->id, 1).ok());
  ASSERT_TRUE(RemoveSimpleNodeKeepInput(&graph, simple).ok());
  EXPECT_EQ(Ids(graph.values()), std::vector<ValueId>{0});
  // c1 and c2 are rewired from v1 to v0 in their original order, and p still produces v0.
  EXPECT_EQ(Ids(graph.FindConsumers(0)), (std::vector<NodeId>{2, 3}));
  EXPECT_EQ(graph.FindProducer(0), p);
}

TEST(RemovalTest, KeepOutputLetsTheProducerWriteTheOutput) {
  GraphFloat32 graph;
  Node* p = graph.NewNode();
  Node* simple = graph.NewNode();
  Node* c = graph.NewNode();
  graph.NewValue();
  graph.NewValue();
  ASSERT_TRUE(graph.SetProducer(p->id, 0).ok());
  ASSERT_TRUE(graph.AddConsumer(simple->id, 0).ok());
  ASSERT_TRUE(graph.SetProducer(simple->id, 1).ok());
  ASSERT_TRUE(graph.AddConsumer(c->id, 1).ok());
  ASSERT_TRUE(RemoveSimpleNodeKeepOutput(&graph, simple).ok());
  // p now writes v1 directly, v0 is deleted, and c still reads v1.
  EXPECT_EQ(Ids(graph.values()), std::vector<ValueId>{1});
  EXPECT_EQ(Ids(graph.FindOutputs(p->id)), std::vector<ValueId>{1});
  EXPECT_EQ(Ids(graph.FindInputs(c->id)), std::vector<ValueId>{1});

  // The input read by another node too is refused.
  Node* simple2 = graph.NewNode();
  Node* reader = graph.NewNode();
  graph.NewValue();
  ASSERT_TRUE(graph.AddConsumer(simple2->id, 1).ok());
  ASSERT_TRUE(graph.SetProducer(simple2->id, 2).ok());
  // v1 is now read by both c and simple2, so the single-consumer check refuses the removal.
  EXPECT_EQ(RemoveSimpleNodeKeepOutput(&graph, simple2),
            absl::FailedPreconditionError(
                "simple_node should be the only consumer on the node."));
  (void)reader;
}

TEST(RemovalTest, PrecedingNodeWithUnusedOutputsIsRemoved) {
  // in -> pre -> {mid, dangling}; mid -> keep
  GraphFloat32 graph;
  Node* pre = graph.NewNode();
  Node* keep = graph.NewNode();
  Value* in = graph.NewValue();
  Value* mid = graph.NewValue();
  Value* dangling = graph.NewValue();
  ASSERT_TRUE(graph.AddConsumer(pre->id, in->id).ok());
  ASSERT_TRUE(graph.SetProducer(pre->id, mid->id).ok());
  ASSERT_TRUE(graph.SetProducer(pre->id, dangling->id).ok());
  ASSERT_TRUE(graph.AddConsumer(keep->id, mid->id).ok());
  // Both outputs of pre are either unread or read only by keep, so the removal goes ahead; keep
  // takes over pre's input and both outputs are deleted.
  ASSERT_TRUE(RemovePrecedingNode(&graph, pre, keep).ok());
  EXPECT_EQ(Ids(graph.nodes()), std::vector<NodeId>{1});
  EXPECT_EQ(Ids(graph.values()), std::vector<ValueId>{0});
  EXPECT_EQ(Ids(graph.FindInputs(1)), std::vector<ValueId>{0});
}

TEST(RemovalTest, FollowingNodeHandsItsOutputsToTheKeptNode) {
  // keep -> mid -> follow -> out
  GraphFloat32 graph;
  Node* keep = graph.NewNode();
  Node* follow = graph.NewNode();
  Value* mid = graph.NewValue();
  Value* out = graph.NewValue();
  ASSERT_TRUE(graph.SetProducer(keep->id, mid->id).ok());
  ASSERT_TRUE(graph.AddConsumer(follow->id, mid->id).ok());
  ASSERT_TRUE(graph.SetProducer(follow->id, out->id).ok());
  // follow's only input is produced by keep, so mid is deleted and keep becomes the producer of
  // out.
  ASSERT_TRUE(RemoveFollowingNode(&graph, follow, keep).ok());
  EXPECT_EQ(Ids(graph.nodes()), std::vector<NodeId>{0});
  EXPECT_EQ(Ids(graph.values()), std::vector<ValueId>{1});
  EXPECT_EQ(Ids(graph.FindOutputs(0)), std::vector<ValueId>{1});
}

// A plain model of the links, kept by the test, and the expected result of
// every edit. The removal helpers are modelled as the edits they consist of.
class LinkModel {
 public:
  // A node's links; inputs and outputs keep insertion order, which is the order the graph reports
  // them in.
  struct N {
    bool live = true;
    std::vector<ValueId> inputs;
    std::vector<ValueId> outputs;
  };
  // A live value with no producer is a graph input, and one with no consumers is a graph output.
  struct V {
    bool live = true;
    std::optional<NodeId> producer;
    std::vector<NodeId> consumers;
    bool variable = false;
  };

  NodeId NewNode() {
    nodes.emplace_back();
    plan.push_back(nodes.size() - 1);
    return nodes.size() - 1;
  }
  // Only the range is checked, so a deleted id is accepted; find always succeeds because plan
  // keeps every id ever created, deleted ones included.
  absl::Status InsertNodeAfter(NodeId id, NodeId* new_id) {
    if (id >= nodes.size())
      return absl::OutOfRangeError("NodeId is out of range");
    auto pos = std::find(plan.begin(), plan.end(), id);
    nodes.emplace_back();
    *new_id = nodes.size() - 1;
    plan.insert(pos + 1, *new_id);
    return absl::OkStatus();
  }
  ValueId NewValue(bool variable) {
    values.emplace_back();
    values.back().variable = variable;
    return values.size() - 1;
  }

  // Range is checked before liveness, so an id past the end reports out of range rather than
  // deleted, although both use the OutOfRange code.
  absl::Status CheckValue(ValueId v) const {
    if (v >= values.size())
      return absl::OutOfRangeError("ValueId is out of range");
    if (!values[v].live)
      return absl::OutOfRangeError("Value is already deleted");
    return absl::OkStatus();
  }
  absl::Status CheckNode(NodeId n) const {
    if (n >= nodes.size())
      return absl::OutOfRangeError("NodeId is out of range");
    if (!nodes[n].live) return absl::OutOfRangeError("Node is already deleted");
    return absl::OkStatus();
  }
  static bool Has(const std::vector<uint32_t>& list, uint32_t x) {
    return std::find(list.begin(), list.end(), x) != list.end();
  }
  // Precondition: x is in list, since erasing at end() is not allowed.
  static void Erase(std::vector<uint32_t>& list, uint32_t x) {
    list.erase(std::find(list.begin(), list.end(), x));
  }

  absl::Status SetProducer(NodeId n, ValueId v) {
    // Order of checks: value id, node id, an unchanged producer, then a node that already reads v;
    // the first failure is returned.
    if (auto s = CheckValue(v); !s.ok()) return s;
    if (auto s = CheckNode(n); !s.ok()) return s;
    if (values[v].producer == n) {
      return absl::AlreadyExistsError(
          absl::StrCat("Node ", n, " is already a producer of the value ", v));
    }
    if (Has(nodes[n].inputs, v)) {
      return absl::InvalidArgumentError("Node is a consumer of the value");
    }
    // A value with a producer moves: for example, setting n2 on v0 removes v0 from n0's outputs
    // before adding it to n2's.
    if (values[v].producer) Erase(nodes[*values[v].producer].outputs, v);
    values[v].producer = n;
    nodes[n].outputs.push_back(v);
    return absl::OkStatus();
  }
  absl::Status RemoveProducer(ValueId v) {
    if (auto s = CheckValue(v); !s.ok()) return s;
    if (!values[v].producer) {
      return absl::InvalidArgumentError("Value does not have a producer");
    }
    Erase(nodes[*values[v].producer].outputs, v);
    values[v].producer.reset();
    return absl::OkStatus();
  }
  absl::Status AddConsumer(NodeId n, ValueId v) {
    if (auto s = CheckValue(v); !s.ok()) return s;
    if (auto s = CheckNode(n); !s.ok()) return s;
    // Checked before the duplicate test, so a node that produces v gets InvalidArgument even if it
    // were listed.
    if (values[v].producer == n) {
      return absl::InvalidArgumentError("Node is a producer of the value");
    }
    if (Has(nodes[n].inputs, v)) {
      return absl::AlreadyExistsError(
          absl::StrCat("Node ", n, " is already a consumer of the value ", v));
    }
    nodes[n].inputs.push_back(v);
    values[v].consumers.push_back(n);
    return absl::OkStatus();
  }
  absl::Status ReplaceInput(NodeId n, ValueId old_v, ValueId new_v) {
    if (auto s = CheckValue(old_v); !s.ok()) return s;
    if (auto s = CheckValue(new_v); !s.ok()) return s;
    if (auto s = CheckNode(n); !s.ok()) return s;
    if (!Has(nodes[n].inputs, old_v)) {
      return absl::InvalidArgumentError("old_value must be input of node.");
    }
    if (Has(nodes[n].inputs, new_v)) {
      return absl::InvalidArgumentError("new_value can not be input of node.");
    }
    if (values[new_v].producer == n) {
      return absl::InvalidArgumentError("new_value can not be output of node.");
    }
    *std::find(nodes[n].inputs.begin(), nodes[n].inputs.end(), old_v) = new_v;
    values[new_v].consumers.push_back(n);
    Erase(values[old_v].consumers, n);
    return absl::OkStatus();
  }
  absl::Status DeleteNode(NodeId n) {
    if (auto s = CheckNode(n); !s.ok()) return s;
    // Both sides of each link are unlinked, but the values stay live; the slot stays with live
    // false, so ids are never reused.
    for (ValueId v : nodes[n].inputs) Erase(values[v].consumers, n);
    for (ValueId v : nodes[n].outputs) values[v].producer.reset();
    nodes[n] = N{false, {}, {}};
    return absl::OkStatus();
  }
  absl::Status DeleteValue(ValueId v) {
    if (auto s = CheckValue(v); !s.ok()) return s;
    if (values[v].producer) Erase(nodes[*values[v].producer].outputs, v);
    for (NodeId n : values[v].consumers) Erase(nodes[n].inputs, v);
    // variable is carried over, but ExpectSameAsModel only lists live values, so it has no effect
    // after deletion.
    values[v] = V{false, std::nullopt, {}, values[v].variable};
    return absl::OkStatus();
  }

  std::vector<ValueId> Inputs(NodeId n) const {
    // Out-of-range ids give an empty list, and a deleted node's lists were cleared, so both
    // compare with the graph's empty answers.
    return n < nodes.size() ? nodes[n].inputs : std::vector<ValueId>();
  }
  std::vector<ValueId> Outputs(NodeId n) const {
    return n < nodes.size() ? nodes[n].outputs : std::vector<ValueId>();
  }

  absl::Status RemovePreceding(NodeId remove, NodeId keep) {
    // All outputs are checked before anything changes, so a refusal leaves the model untouched; an
    // output passes if it is unread or read only by keep.
    for (ValueId v : Outputs(remove)) {
      const auto& c = values[v].consumers;
      if (!c.empty() && !(c.size() == 1 && c[0] == keep)) {
        return absl::InvalidArgumentError(
            "Output from to_remove node has other consumers");
      }
    }
    for (ValueId v : Inputs(remove)) {
      // keep takes over each input of remove; an unknown remove id has empty lists and ends in
      // DeleteNode's id error.
      if (auto s = AddConsumer(keep, v); !s.ok()) return s;
    }
    // Outputs returns a copy, so DeleteValue erasing from remove's outputs does not disturb this
    // loop.
    for (ValueId v : Outputs(remove)) {
      if (auto s = DeleteValue(v); !s.ok()) return s;
    }
    return DeleteNode(remove);
  }
  absl::Status RemoveFollowing(NodeId remove, NodeId keep) {
    // Every input must be produced by keep; deleting those inputs also drops them from keep's
    // outputs.
    for (ValueId v : Inputs(remove)) {
      if (values[v].producer != keep) {
        return absl::InvalidArgumentError("To_remove node has other inputs");
      }
    }
    for (ValueId v : Inputs(remove)) {
      if (auto s = DeleteValue(v); !s.ok()) return s;
    }
    for (ValueId v : Outputs(remove)) {
      // SetProducer moves each output from remove to keep, and remove is deleted last.
      if (auto s = SetProducer(keep, v); !s.ok()) return s;
    }
    return DeleteNode(remove);
  }
  absl::Status KeepInput(NodeId n) {
    if (Inputs(n).size() != 1 || Outputs(n).size() != 1) {
      return absl::FailedPreconditionError(
          "simple_node node must have 1 input and 1 output");
    }
    const ValueId in = Inputs(n)[0], out = Outputs(n)[0];
    const bool had_producer = values[in].producer.has_value();
    // Copied before DeleteNode, since the rewiring below edits out's consumer list while
    // iterating.
    const std::vector<NodeId> consumers = values[out].consumers;
    if (auto s = DeleteNode(n); !s.ok()) return s;
    for (NodeId c : consumers) {
      if (auto s = ReplaceInput(c, out, in); !s.ok()) return s;
    }
    if (auto s = DeleteValue(out); !s.ok()) return s;
    // in is also deleted when nothing produces it and nothing reads it any more, as when the
    // simple node was its only link.
    if (!had_producer && consumers.empty() && values[in].consumers.empty()) {
      return DeleteValue(in);
    }
    return absl::OkStatus();
  }
  absl::Status KeepOutput(NodeId n) {
    if (Inputs(n).size() != 1 || Outputs(n).size() != 1) {
      return absl::FailedPreconditionError(
          "simple_node must have 1 input and 1 output");
    }
    const ValueId in = Inputs(n)[0], out = Outputs(n)[0];
    // The simple node must be in's only reader, because in is deleted below.
    if (values[in].consumers.size() != 1) {
      return absl::FailedPreconditionError(
          "simple_node should be the only consumer on the node.");
    }
    if (auto s = DeleteNode(n); !s.ok()) return s;
    // DeleteNode does not touch in's producer, since inputs and outputs are disjoint; that
    // producer is moved from in to out.
    const std::optional<NodeId> producer = values[in].producer;
    if (producer) {
      if (auto s = RemoveProducer(in); !s.ok()) return s;
      if (auto s = SetProducer(*producer, out); !s.ok()) return s;
    }
    if (auto s = DeleteValue(in); !s.ok()) return s;
    // With no producer for in, out is deleted too if nothing reads it.
    if (!producer && values[out].consumers.empty()) return DeleteValue(out);
    return absl::OkStatus();
  }

  std::vector<N> nodes;
  std::vector<V> values;
  // Execution order of every node ever created; ExpectSameAsModel drops the deleted ones.
  std::vector<NodeId> plan;
};

// The graph against the model, and invariants 1-4 on the graph itself.
void ExpectSameAsModel(const GraphFloat32& graph, const LinkModel& model) {
  std::vector<NodeId> live_plan;
  for (NodeId id : model.plan) {
    if (model.nodes[id].live) live_plan.push_back(id);
  }
  ASSERT_EQ(Ids(graph.nodes()), live_plan);
  std::vector<ValueId> live, inputs, outputs, variables;
  // Expected lists are derived from the model: live values without a producer are inputs, and live
  // values without consumers are outputs.
  for (ValueId v = 0; v < model.values.size(); ++v) {
    const LinkModel::V& mv = model.values[v];
    if (mv.live) {
      live.push_back(v);
      if (!mv.producer) inputs.push_back(v);
      if (mv.consumers.empty()) outputs.push_back(v);
      if (mv.variable) variables.push_back(v);
    }
  }
  ASSERT_EQ(Ids(graph.values()), live);
  ASSERT_EQ(Ids(graph.inputs()), inputs);
  ASSERT_EQ(Ids(graph.outputs()), outputs);
  ASSERT_EQ(Ids(graph.variable_inputs()), variables);

  // Two ids past the end are probed as well, so lookups on never-created ids must give null and
  // empty lists.
  for (NodeId n = 0; n < model.nodes.size() + 2; ++n) {
    SCOPED_TRACE(absl::StrCat("node ", n));
    const Node* node = graph.GetNode(n);
    const bool is_live = n < model.nodes.size() && model.nodes[n].live;
    ASSERT_EQ(node != nullptr, is_live);
    if (node != nullptr) {
      ASSERT_EQ(node->id, n);
    }
    const std::vector<ValueId> in = Ids(graph.FindInputs(n));
    const std::vector<ValueId> out = Ids(graph.FindOutputs(n));
    ASSERT_EQ(in, model.Inputs(n));
    ASSERT_EQ(out, model.Outputs(n));
    for (ValueId v : in) {
      // 2: each input lists the node once among its consumers; 3: no input
      // is also an output.
      ASSERT_EQ(std::count(in.begin(), in.end(), v), 1);
      const std::vector<NodeId> c = Ids(graph.FindConsumers(v));
      ASSERT_EQ(std::count(c.begin(), c.end(), n), 1);
      ASSERT_EQ(std::count(out.begin(), out.end(), v), 0);
    }
    for (ValueId v : out) {
      ASSERT_NE(graph.FindProducer(v), nullptr);
      ASSERT_EQ(graph.FindProducer(v)->id, n);  // 1
    }
  }
  for (ValueId v = 0; v < model.values.size() + 2; ++v) {
    SCOPED_TRACE(absl::StrCat("value ", v));
    const bool in_range = v < model.values.size();
    // An id past the model's end is expected to behave like a deleted value with no links.
    const LinkModel::V mv = in_range
                                ? model.values[v]
                                : LinkModel::V{false, std::nullopt, {}, false};
    const Value* value = graph.GetValue(v);
    ASSERT_EQ(value != nullptr, mv.live);
    if (value != nullptr) {
      ASSERT_EQ(value->id, v);
    }
    const Node* producer = graph.FindProducer(v);
    ASSERT_EQ(producer != nullptr, mv.producer.has_value());
    if (producer != nullptr) {
      // 1: exactly once among the producer's outputs.
      ASSERT_EQ(producer->id, *mv.producer);
      const std::vector<ValueId> out = Ids(graph.FindOutputs(producer->id));
      ASSERT_EQ(std::count(out.begin(), out.end(), v), 1);
    }
    const std::vector<NodeId> consumers = Ids(graph.FindConsumers(v));
    ASSERT_EQ(consumers, mv.consumers);
    for (NodeId c : consumers) {
      ASSERT_EQ(std::count(consumers.begin(), consumers.end(), c), 1);  // 2
      ASSERT_NE(graph.GetNode(c), nullptr);
    }
    ASSERT_EQ(graph.IsGraphInput(v), mv.live && !mv.producer);
    ASSERT_EQ(graph.IsGraphOutput(v), mv.live && mv.consumers.empty());
  }
}

// A copy of `graph` agrees with `model` as `graph` does, carries the same
// operations and tensors, makes the same ids next, and is independent.
void ExpectExactCopy(const GraphFloat32& graph, const LinkModel& model) {
  GraphFloat32 copy;
  // The target is not empty, so ExpectSameAsModel fails unless CopyGraph replaces its contents.
  copy.NewNode();  // dropped by the copy
  ASSERT_TRUE(CopyGraph(graph, &copy).ok());
  ExpectSameAsModel(copy, model);
  ASSERT_EQ(Ids(copy.nodes()), Ids(graph.nodes()));
  for (const Node* node : graph.nodes()) {
    const Node* copied = copy.GetNode(node->id);
    // Distinct Node objects; the int attributes set by the random test must also sit at a
    // different address with the same value.
    ASSERT_NE(copied, node);
    EXPECT_EQ(copied->operation.type, node->operation.type);
    const int* attributes = node->operation.TryGetAttributes<int>();
    const int* copied_attributes = copied->operation.TryGetAttributes<int>();
    ASSERT_EQ(copied_attributes != nullptr, attributes != nullptr);
    if (attributes != nullptr) {
      EXPECT_NE(copied_attributes, attributes);
      EXPECT_EQ(*copied_attributes, *attributes);
    }
  }
  for (const Value* value : graph.values()) {
    const Value* copied = copy.GetValue(value->id);
    EXPECT_EQ(copied->tensor.shape, value->tensor.shape);
    EXPECT_EQ(copied->tensor.ref, value->tensor.ref);
    EXPECT_EQ(copied->tensor.is_variable_input,
              value->tensor.is_variable_input);
  }
  // The copy continues the id sequence from the full slot count, deleted slots included.
  EXPECT_EQ(copy.NewNode()->id, model.nodes.size());
  EXPECT_EQ(copy.NewValue()->id, model.values.size());
  // Only the copy got a new value, so the source being one short shows the two graphs share no
  // storage.
  EXPECT_EQ(Ids(graph.values()).size(), Ids(copy.values()).size() - 1);
}

TEST(GraphRandomEditsTest, LinksMatchAPlainModel) {
  // Fixed seeds make any failure reproducible.
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(absl::StrCat("seed ", seed));
    std::mt19937 rng(seed);
    GraphFloat32 graph;
    LinkModel model;
    // Mostly live ids, so that edits often succeed; otherwise any id, valid,
    // deleted or out of range.
    auto node_id = [&] {
      std::vector<NodeId> live;
      for (NodeId n = 0; n < model.nodes.size(); ++n) {
        if (model.nodes[n].live) live.push_back(n);
      }
      // Three times in four a live id is picked when one exists; otherwise any id in [0, size +
      // 2), which covers deleted ids and two ids out of range.
      if (!live.empty() && rng() % 4 != 0) return live[rng() % live.size()];
      return static_cast<NodeId>(rng() % (model.nodes.size() + 2));
    };
    auto value_id = [&] {
      std::vector<ValueId> live;
      for (ValueId v = 0; v < model.values.size(); ++v) {
        if (model.values[v].live) live.push_back(v);
      }
      if (!live.empty() && rng() % 4 != 0) return live[rng() % live.size()];
      return static_cast<ValueId>(rng() % (model.values.size() + 2));
    };
    // One of `ids` if any, else `fallback`.
    auto one_of = [&](const std::vector<uint32_t>& ids, uint32_t fallback) {
      return ids.empty() ? fallback : ids[rng() % ids.size()];
    };
    // A node with one input and one output, if there is one.
    auto simple_node_id = [&] {
      std::vector<NodeId> simple;
      for (NodeId n = 0; n < model.nodes.size(); ++n) {
        if (model.nodes[n].inputs.size() == 1 &&
            model.nodes[n].outputs.size() == 1) {
          simple.push_back(n);
        }
      }
      // Three times in four a simple node is preferred so the keep helpers get past their
      // precondition.
      return rng() % 4 != 0 ? one_of(simple, node_id()) : node_id();
    };
    // The removal helpers take nodes; a stale id comes in a detached Node.
    std::vector<Node> detached;
    auto node = [&](NodeId id) -> const Node* {
      if (const Node* n = graph.GetNode(id)) return n;
      detached.push_back(Node{id, {}});
      return &detached.back();
    };
    for (int step = 0; step < 800; ++step) {
      SCOPED_TRACE(absl::StrCat("step ", step));
      detached.clear();
      detached.reserve(2);
      absl::Status got, expected;
      // 21 buckets weight the edits: 2 new node, 2 new value, 1 insert, 3 SetProducer, 4
      // AddConsumer, 1 RemoveProducer, 2 ReplaceInput and 1 each for the deletes and the four
      // removal helpers.
      const int op = rng() % 21;
      if (op < 2) {
        Node* created = graph.NewNode();
        // Type and int attribute both follow the id, so ExpectExactCopy can tell copied operations
        // apart.
        created->operation.type = absl::StrCat("op", created->id);
        created->operation.attributes = static_cast<int>(created->id);
        ASSERT_EQ(created->id, model.NewNode());
      } else if (op < 4) {
        const bool variable = rng() % 4 == 0;
        Value* v = graph.NewValue();
        // Shape and ref depend on the id, so a tensor copied to the wrong value would be caught.
        v->tensor.shape = BHWC(1, v->id + 1, 2, 3);
        v->tensor.ref = v->id;
        v->tensor.is_variable_input = variable;
        ASSERT_EQ(v->id, model.NewValue(variable));
      } else if (op == 4) {
        const NodeId after = node_id();
        Node* created = nullptr;
        NodeId expected_id = 0;
        got = graph.InsertNodeAfter(after, &created);
        expected = model.InsertNodeAfter(after, &expected_id);
        // created is only set on success, so the ids are compared only then.
        if (got.ok()) {
          ASSERT_EQ(created->id, expected_id);
        }
      } else if (op < 8) {
        const NodeId n = node_id();
        const ValueId v = value_id();
        got = graph.SetProducer(n, v);
        expected = model.SetProducer(n, v);
      } else if (op < 12) {
        const NodeId n = node_id();
        const ValueId v = value_id();
        got = graph.AddConsumer(n, v);
        expected = model.AddConsumer(n, v);
      } else if (op == 12) {
        const ValueId v = value_id();
        got = graph.RemoveProducer(v);
        expected = model.RemoveProducer(v);
      } else if (op < 15) {
        const NodeId n = node_id();
        const ValueId a =
            rng() % 4 != 0 ? one_of(model.Inputs(n), value_id()) : value_id();
        const ValueId b = value_id();
        got = graph.ReplaceInput(n, a, b);
        expected = model.ReplaceInput(n, a, b);
      } else if (op == 15) {
        const NodeId n = node_id();
        got = graph.DeleteNode(n);
        expected = model.DeleteNode(n);
      } else if (op == 16) {
        const ValueId v = value_id();
        got = graph.DeleteValue(v);
        expected = model.DeleteValue(v);
      } else if (op == 17) {
        // Prefer a node that reads one of to_remove's outputs.
        const NodeId a = node_id();
        std::vector<NodeId> readers;
        for (ValueId v : model.Outputs(a)) {
          for (NodeId c : model.values[v].consumers) readers.push_back(c);
        }
        const NodeId b =
            rng() % 4 != 0 ? one_of(readers, node_id()) : node_id();
        got = RemovePrecedingNode(&graph, node(a), node(b));
        expected = model.RemovePreceding(a, b);
      } else if (op == 18) {
        // Prefer the producer of to_remove's first input.
        const NodeId a = node_id();
        const std::vector<ValueId> in = model.Inputs(a);
        NodeId b = node_id();
        if (!in.empty() && model.values[in[0]].producer && rng() % 4 != 0) {
          b = *model.values[in[0]].producer;
        }
        got = RemoveFollowingNode(&graph, node(a), node(b));
        expected = model.RemoveFollowing(a, b);
      } else if (op == 19) {
        const NodeId n = simple_node_id();
        got = RemoveSimpleNodeKeepInput(&graph, node(n));
        expected = model.KeepInput(n);
      } else {
        const NodeId n = simple_node_id();
        got = RemoveSimpleNodeKeepOutput(&graph, node(n));
        expected = model.KeepOutput(n);
      }
      // Statuses must match in code and message before the graph is compared.
      ASSERT_EQ(got, expected);
      ExpectSameAsModel(graph, model);
      // A failed ASSERT in a helper only leaves that helper; this check stops the test.
      if (HasFatalFailure()) return;
      if (step % 100 == 99) {
        ExpectExactCopy(graph, model);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(GraphTest, RemoveConsumerUnlinksOneInput) {
  GraphFloat32 graph;
  Node* n = graph.NewNode();
  // The three values get ids 0, 1 and 2 and become inputs in that order.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(graph.AddConsumer(n->id,
                                                            graph.NewValue()->id)
                                              .ok());
  ASSERT_TRUE(graph.RemoveConsumer(n->id, 1).ok());
  EXPECT_EQ(Ids(graph.FindInputs(n->id)), (std::vector<ValueId>{0, 2}));
  EXPECT_TRUE(graph.FindConsumers(1).empty());
  // v1 is no longer an input of n, so a second removal gives InvalidArgument; an unknown value id
  // gives OutOfRange.
  EXPECT_EQ(graph.RemoveConsumer(n->id, 1).code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(graph.RemoveConsumer(n->id, 9).code(),
            absl::StatusCode::kOutOfRange);
}

}  // namespace
}  // namespace sorvane
