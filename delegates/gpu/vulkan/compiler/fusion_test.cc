// The fusion passes on hand-made graphs of compiled nodes.

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "compat/tflite/gpu/data_type.h"
#include "compat/tflite/gpu/model.h"
#include "compat/tflite/gpu/model_transformer.h"
#include "compat/tflite/gpu/shape.h"
#include "delegates/gpu/vulkan/compiler/compiled_node.h"
#include "delegates/gpu/vulkan/compiler/fuse_auto_input.h"
#include "delegates/gpu/vulkan/compiler/fuse_auto_output_with_inline.h"
#include "delegates/gpu/vulkan/compiler/fuse_inplace.h"
#include "delegates/gpu/vulkan/compiler/remove_unused_inplace_updates.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using ::testing::ElementsAre;

// Builds a GeneratedCode with the given source and I/O modes; workload and workgroup keep their
// defaults unless a test sets them.
GeneratedCode Code(std::string source, IoMode input = IoMode::AUTO,
                   IoMode output = IoMode::AUTO) {
  GeneratedCode code;
  code.source_code = std::move(source);
  code.input = input;
  code.output = output;
  return code;
}

class FusionTest : public ::testing::Test {
 protected:
  // Values default to 1x4x4x8, so nodes built without shapes all agree and pass the fusions' shape
  // checks.
  Value* NewValue(const BHWC& shape = BHWC(1, 4, 4, 8)) {
    Value* value = graph_.NewValue();
    value->tensor.shape = shape;
    return value;
  }

  // A node of `type` reading `inputs`, writing a new value of `shape`.
  Node* Add(const std::string& type, GeneratedCode code,
            const std::vector<Value*>& inputs,
            const BHWC& shape = BHWC(1, 4, 4, 8)) {
    Node* node = graph_.NewNode();
    node->operation.type = type;
    CompiledNodeAttributes attr;
    attr.code = std::move(code);
    // Each node's node_indices starts as its own id; fusion adds the ids of the nodes it absorbs,
    // which the tests check.
    attr.node_indices = {node->id};
    node->operation.attributes = std::move(attr);
    // Inputs are attached in the order given, which is the order InputIds later compares against.
    for (Value* input : inputs) {
      EXPECT_TRUE(graph_.AddConsumer(node->id, input->id).ok());
    }
    EXPECT_TRUE(graph_.SetProducer(node->id, NewValue(shape)->id).ok());
    return node;
  }

  // Looks the node up again, so after a fusion it reads the surviving node's merged attributes;
  // the node must still be in the graph.
  CompiledNodeAttributes& Attr(const Node* node) {
    return *GetCompiledAttributes(graph_.GetNode(node->id));
  }

  std::vector<ValueId> InputIds(const Node* node) {
    std::vector<ValueId> ids;
    for (const Value* v : graph_.FindInputs(node->id)) ids.push_back(v->id);
    return ids;
  }

  // Runs one pass over the whole graph with a fresh transformer; on failure, the transformer's
  // last message is printed.
  template <typename Pass>
  void Run(const char* name) {
    Pass pass;
    ModelTransformer transformer(&graph_);
    ASSERT_TRUE(transformer.Apply(name, &pass))
        << transformer.last_transformation_message();
  }

  GraphFloat32 graph_;
};

TEST_F(FusionTest, ChainOfThreeIsWrappedOnce) {
  Value* x = NewValue();
  // a, b and c form a chain, so both fusions apply and a ends up holding all three.
  Node* a = Add("a", Code("A;"), {x});
  Node* b = Add("b", Code("B;"), {graph_.FindOutputs(a->id)[0]});
  Add("c", Code("C;"), {graph_.FindOutputs(b->id)[0]});
  Run<FuseAutoOutputWithInline>("fuse");
  ASSERT_EQ(graph_.nodes().size(), 1u);
  EXPECT_EQ(graph_.nodes()[0]->operation.type, "a+b+c");
  // Each node's code appears in exactly one block, so the second fusion does not wrap the first
  // one's result again.
  EXPECT_EQ(Attr(a).code.source_code, "\n{\nA;\n}\n{\nB;\n}{\nC;\n}");
  // Ids 0, 1 and 2 are a, b and c in creation order, since x is a value, not a node.
  EXPECT_THAT(Attr(a).node_indices, ElementsAre(0, 1, 2));
}

TEST_F(FusionTest, InlineNeedsOneWorkloadAndOneShape) {
  struct Row {
    const char* label;
    Vec3<uint32_t> consumer_workload;
    BHWC consumer_output;
    bool fused;
  };
  // The producer's workload is 4x4x2; only an equal or zero consumer workload, together with equal
  // consumer input and output shapes, fuses.
  const Row rows[] = {
      {"same workload", Vec3<uint32_t>(4, 4, 2), BHWC(1, 4, 4, 8), true},
      {"zero workload", Vec3<uint32_t>(), BHWC(1, 4, 4, 8), true},
      {"other workload", Vec3<uint32_t>(1, 1, 1), BHWC(1, 4, 4, 8), false},
      // A zero workload alone does not prove the shapes agree.
      {"other shape", Vec3<uint32_t>(), BHWC(1, 2, 2, 8), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Each row builds its two nodes on a fresh graph.
    graph_ = GraphFloat32();
    GeneratedCode producer = Code("A;");
    producer.workload = Vec3<uint32_t>(4, 4, 2);
    Node* a = Add("a", std::move(producer), {NewValue()});
    GeneratedCode consumer = Code("B;");
    consumer.workload = row.consumer_workload;
    Add("b", std::move(consumer), {graph_.FindOutputs(a->id)[0]},
        row.consumer_output);
    Run<FuseAutoOutputWithInline>("fuse");
    EXPECT_EQ(graph_.nodes().size(), row.fused ? 1u : 2u);
  }
}

TEST_F(FusionTest, InplaceUpdateTakesTheConsumersCodeForTheNamedValue) {
  Node* a = Add("conv",
                Code("x; $inplace_update:value_3$ y;", IoMode::AUTO,
                     IoMode::DECLARE_ONLY),
                {NewValue()});
  Add("double", Code("value_0 = value_0 * 2.0 + value_01;"),
      {graph_.FindOutputs(a->id)[0]});
  Run<FuseAutoOutputWithInline>("inline");  // the producer's output is not AUTO
  ASSERT_EQ(graph_.nodes().size(), 2u);
  // The inplace pass ignores the producer's I/O modes and fills its value_3 element with the
  // consumer's code.
  Run<FuseInplaceUpdate>("inplace");
  ASSERT_EQ(graph_.nodes().size(), 1u);
  EXPECT_EQ(graph_.nodes()[0]->operation.type, "conv+double");
  // value_01 survives because only whole value_0 identifiers are renamed.
  EXPECT_EQ(Attr(a).code.source_code,
            "x; {\nvalue_3 = value_3 * 2.0 + value_01;\n}\n y;");
}

TEST_F(FusionTest, UnusedInplaceUpdatesAreDropped) {
  Node* a = Add("a", Code("x; $inplace_update:value_0$ $w$;"), {NewValue()});
  Run<FuseInplaceUpdate>("inplace");  // a has no consumer: nothing to fuse
  // The element survives the inplace pass and is dropped only here; other elements such as $w$ and
  // the spaces on both sides of the dropped one remain.
  Run<RemoveUnusedInplaceUpdates>("remove");
  EXPECT_EQ(Attr(a).code.source_code, "x;  $w$;");
}

TEST_F(FusionTest, AutoInputTakesTheProducerAndKeepsTheOtherInput) {
  Value* y = NewValue();
  Value* x = NewValue();
  Node* a = Add("abs", Code("value_0 = abs(value_0);"), {y});
  Node* n = Add("add", Code("value_0 = value_0 + value_1;"),
                {graph_.FindOutputs(a->id)[0], x});
  const NodeId a_id = a->id;
  // abs is absorbed into add, so add reads y directly and keeps x as its second input.
  Run<FuseAutoInput>("auto_input");
  ASSERT_EQ(graph_.nodes().size(), 1u);
  EXPECT_THAT(InputIds(n), ElementsAre(y->id, x->id));
  EXPECT_EQ(graph_.nodes()[0]->operation.type, "add(abs)");
  EXPECT_EQ(Attr(n).code.input, IoMode::DECLARE_ONLY);
  // The expected code loads both inputs at gid, then runs the producer's code, then the consumer's
  // block tagged with the fused type name.
  EXPECT_EQ(Attr(n).code.source_code,
            "  value_0 = $input_data_0[gid.x, gid.y, gid.z]$;\n"
            "  value_1 = $input_data_1[gid.x, gid.y, gid.z]$;\n"
            "{\nvalue_0 = abs(value_0);\n}"
            "{//FUSEDadd(abs)\nvalue_0 = value_0 + value_1;\n}");
  EXPECT_THAT(Attr(n).node_indices, ElementsAre(n->id, a_id));
  // The value between them is gone with the producer.
  EXPECT_EQ(graph_.values().size(), 3u);
}

TEST_F(FusionTest, AutoInputSkipsWhatItCannotRunAtTheNodesPositions) {
  struct Row {
    const char* label;
    bool diamond;
    BHWC producer_output;
  };
  const Row rows[] = {
      // Both producers read y.
      {"diamond", true, BHWC(1, 4, 4, 8)},
      // A broadcast operand's producer: run at the node's positions it
      // would read outside its own input.
      {"other shape", false, BHWC(1, 1, 1, 8)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    graph_ = GraphFloat32();
    Value* y = NewValue(row.producer_output);
    Node* a =
        Add("abs", Code("value_0 = abs(value_0);"), {y}, row.producer_output);
    // In the diamond row the second operand comes from neg, which also reads y; otherwise it is a
    // plain graph value.
    Value* second =
        row.diamond ? graph_.FindOutputs(
                          Add("neg", Code("value_0 = -value_0;"), {y})->id)[0]
                    : NewValue();
    Add("sub", Code("value_0 = value_0 - value_1;"),
        {graph_.FindOutputs(a->id)[0], second});
    const size_t nodes = graph_.nodes().size();
    Run<FuseAutoInput>("auto_input");
    // The node count must be unchanged in both rows.
    EXPECT_EQ(graph_.nodes().size(), nodes);
  }
}

TEST_F(FusionTest, OnlyOneFixedWorkGroupIsFusedIn) {
  GeneratedCode fixed = Code("value_0 = abs(value_0);");
  // a and b both have a fixed 8x4x1 workgroup; only a, the producer of add's first input, is
  // fused, so add reads y and still reads b's output.
  fixed.workgroup = Vec3<uint32_t>(8, 4, 1);
  Value* y = NewValue();
  Value* z = NewValue();
  Node* a = Add("abs", fixed, {y});
  Node* b = Add("abs", fixed, {z});
  Value* between_b = graph_.FindOutputs(b->id)[0];
  Node* n = Add("add", Code("value_0 = value_0 + value_1;"),
                {graph_.FindOutputs(a->id)[0], between_b});
  const NodeId a_id = a->id;
  const NodeId b_id = b->id;
  Run<FuseAutoInput>("auto_input");
  EXPECT_THAT(InputIds(n), ElementsAre(y->id, between_b->id));
  EXPECT_NE(graph_.GetNode(b_id), nullptr);
  EXPECT_EQ(graph_.GetNode(a_id), nullptr);
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
