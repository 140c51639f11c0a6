// The LSTM import on hand-built nodes: the full kernel's expansion and the
// basic kernel's three nodes.

#include "sorvane/common/lstm_parser.h"

#include <string>
#include <vector>

#include "compat/tflite/builtin_op_data.h"
#include "compat/tflite/schema/schema_generated.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/hand_built_node.h"
#include "sorvane/common/model_builder_test_util.h"

namespace sorvane {
namespace {

using ::sorvane::testing::HandBuiltNode;
using ::sorvane::testing::NodeTypes;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
namespace tfl = ::tflite;

// kInput is the width of x and kCell the number of cell units. Gate weights are [kCell, columns]
// and biases are [kCell], so the input weights here are 2x3 and the recurrent weights 2x2.
constexpr int kInput = 3, kCell = 2;

// A full-kernel node: x [1, 3], cell and output [batch, 2].
struct FullLstm {
  // `coupled` removes the input gate, so the parser has to derive it. `cell_clip` goes straight
  // into params. `state_batch` is the first dimension of both state tensors, so any value other
  // than 1 makes the states batched.
  explicit FullLstm(bool coupled = false, float cell_clip = 0,
                    int state_batch = 1) {
    // The fields follow TfLiteLSTMParams in order: activation, cell clip, projection clip, kernel
    // type and the asymmetric-quantize flag.
    params = {kTfLiteActTanh, cell_clip, 0, kTfLiteLSTMFullKernel, false};
    auto weights = [&](int columns) {
      return h.AddTensor<float>(kTfLiteFloat32, {kCell, columns}, true,
                                std::vector<float>(kCell * columns, 0.1f));
    };
    auto bias = [&] {
      return h.AddTensor<float>(kTfLiteFloat32, {kCell}, true, {0.5f, 0.5f});
    };
    // Any position not filled below stays -1, which marks an absent optional tensor.
    std::vector<int> in(24, -1);
    in[0] = h.AddTensor(kTfLiteFloat32, {1, kInput});
    // In the TFLite LSTM layout, positions 1 to 4 are the input-to-gate weights for the input,
    // forget, cell and output gates, 5 to 8 are the matching recurrent weights, and 12 to 15 are
    // the gate biases.
    for (int i : {1, 2, 3, 4}) in[i] = weights(kInput);
    for (int i : {5, 6, 7, 8}) in[i] = weights(kCell);
    for (int i : {12, 13, 14, 15}) in[i] = bias();
    // Clearing positions 1, 5 and 12 drops everything that belongs to the input gate, which is
    // what couples it to the forget gate.
    if (coupled) in[1] = in[5] = in[12] = -1;
    // Positions 18 and 19 are the output and cell state inputs, which the parser maps to their
    // newly computed values.
    in[18] = h.AddTensor(kTfLiteFloat32, {state_batch, kCell});
    in[19] = h.AddTensor(kTfLiteFloat32, {state_batch, kCell});
    h.SetNode(tfl::BuiltinOperator_LSTM, in,
              {h.AddTensor(kTfLiteFloat32, {1, kCell})}, &params);
    // The input positions are kept so a test can find a tensor index by its LSTM position.
    inputs = in;
  }

  absl::Status Parse() {
    // A new reader is built on every call but always writes into the same `graph`, so calling
    // Parse twice adds the nodes a second time.
    ObjectReader reader = h.Reader(&graph);
    return parser.Parse(h.node(), h.registration(), &graph, &reader);
  }

  // params is a member so that the address handed to SetNode stays valid for as long as the
  // fixture lives.
  TfLiteLSTMParams params;
  HandBuiltNode h;
  std::vector<int> inputs;
  GraphFloat32 graph;
  LSTMOperationParser parser;
};

TEST(LstmParserTest, FullKernelCensusAndStateMap) {
  FullLstm lstm;
  EXPECT_TRUE(lstm.h.IsSupported().ok()) << lstm.h.IsSupported();
  ASSERT_TRUE(lstm.Parse().ok());
  // Each of the four gates yields two fully connected layers (input and recurrent), an add and an
  // activation. After the third gate, mul, mul, add form the new cell state, and after the fourth
  // come tanh, mul and a final copy of the output.
  EXPECT_THAT(
      NodeTypes(lstm.graph),
      ElementsAre("fully_connected", "fully_connected", "add", "sigmoid",
                  "fully_connected", "fully_connected", "add", "sigmoid",
                  "fully_connected", "fully_connected", "add", "tanh", "mul",
                  "mul", "add", "fully_connected", "fully_connected", "add",
                  "sigmoid", "tanh", "mul", "copy"));
  // Every addition carries the structure its type promises.
  for (const Node* node : lstm.graph.nodes()) {
    if (node->operation.type == "add") {
      EXPECT_NE(node->operation.TryGetAttributes<ElementwiseAttributes>(),
                nullptr);
    }
  }
  // The map must hold exactly the two state positions, 18 for the output state and 19 for the cell
  // state.
  const auto map = lstm.parser.GetNewValueIdsForVariableInputNodes();
  std::vector<int> keys;
  for (const auto& [position, value] : map) keys.push_back(position);
  EXPECT_THAT(keys, UnorderedElementsAre(18, 19));
  // The new output state is what the copy node reads.
  const Node* copy = lstm.graph.nodes().back();
  EXPECT_EQ(lstm.graph.FindInputs(copy->id)[0]->id, map.at(18));
}

TEST(LstmParserTest, CoupledGatesAndCellClip) {
  {
    // With no input gate, only three gates get fully connected pairs (3 x 2 = 6), and node 4,
    // right after the forget gate's sigmoid, derives the missing gate.
    FullLstm lstm(/*coupled=*/true);
    ASSERT_TRUE(lstm.Parse().ok());
    const std::vector<std::string> types = NodeTypes(lstm.graph);
    EXPECT_EQ(types[4], "subtract");  // 1 - f after the forget gate
    EXPECT_EQ(std::count(types.begin(), types.end(), "fully_connected"), 6);
    // The constant 1 is the first operand and the runtime tensor the second, so the node computes
    // 1 - f rather than f - 1.
    const auto* attr =
        lstm.graph.nodes()[4]
            ->operation.TryGetAttributes<ElementwiseAttributes>();
    ASSERT_NE(attr, nullptr);
    EXPECT_TRUE(attr->runtime_tensor_is_second);
    EXPECT_EQ(*GetIfFloatScalar(&attr->param), 1.0f);
  }
  // A cell clip of 3 becomes a minimum followed by a maximum. The maximum's scalar being -3 shows
  // that the lower bound is the negated clip.
  FullLstm lstm(/*coupled=*/false, /*cell_clip=*/3.0f);
  ASSERT_TRUE(lstm.Parse().ok());
  const std::vector<std::string> types = NodeTypes(lstm.graph);
  const auto minimum = std::find(types.begin(), types.end(), "minimum");
  ASSERT_NE(minimum, types.end());
  EXPECT_EQ(*(minimum + 1), "maximum");
  // NodeTypes lists the nodes in the same order as nodes(), so an index into types selects the
  // matching node.
  const Node* max_node = lstm.graph.nodes()[minimum - types.begin() + 1];
  EXPECT_EQ(*GetIfFloatScalar(
                &max_node->operation.TryGetAttributes<ElementwiseAttributes>()
                     ->param),
            -3.0f);
}

TEST(LstmParserTest, RefusedNodes) {
  // A state batch of 2 is refused while parsing, before any nodes are added.
  FullLstm batched(false, 0, /*state_batch=*/2);
  EXPECT_EQ(batched.Parse().message(),
            "Batched execution is not supported for LSTM");

  HandBuiltNode h;
  TfLiteLSTMParams params = {kTfLiteActRelu, 0, 0, kTfLiteLSTMBasicKernel,
                             false};
  std::vector<int> in;
  // Five inputs and four outputs is the basic kernel's layout. Parsing stops at the ReLU
  // activation.
  for (int i = 0; i < 5; ++i) in.push_back(h.AddTensor(kTfLiteFloat32, {1, 2}));
  std::vector<int> out;
  for (int i = 0; i < 4; ++i)
    out.push_back(h.AddTensor(kTfLiteFloat32, {1, 2}));
  h.SetNode(tfl::BuiltinOperator_LSTM, in, out, &params);
  GraphFloat32 graph;
  EXPECT_EQ(h.Parse(&graph).message(), "Only TANH activation is supported.");
}

TEST(LstmParserTest, BasicKernelIsThreeNodes) {
  HandBuiltNode h;
  TfLiteLSTMParams params = {kTfLiteActTanh, 0, 0, kTfLiteLSTMBasicKernel,
                             false};
  const int x = h.AddTensor(kTfLiteFloat32, {1, 3});
  const int prev_activation = h.AddTensor(kTfLiteFloat32, {1, 2});
  // Weights are [8, 5]: 8 = four gates x kCell 2, and 5 = the concatenated width of x (3) plus the
  // previous activation (2). concat_temp [1, 5] and activation_temp [1, 8] have the same widths.
  const int weights = h.AddTensor<float>(kTfLiteFloat32, {8, 5}, true,
                                         std::vector<float>(40, 0.1f));
  const int biases =
      h.AddTensor<float>(kTfLiteFloat32, {8}, true, std::vector<float>(8, 0));
  const int prev_state = h.AddTensor(kTfLiteFloat32, {1, 2});
  const int activation = h.AddTensor(kTfLiteFloat32, {1, 2});
  const int state = h.AddTensor(kTfLiteFloat32, {1, 2});
  const int concat_temp = h.AddTensor(kTfLiteFloat32, {1, 5});
  const int activation_temp = h.AddTensor(kTfLiteFloat32, {1, 8});
  h.SetNode(tfl::BuiltinOperator_LSTM,
            {x, prev_activation, weights, biases, prev_state},
            {activation, state, concat_temp, activation_temp}, &params);
  GraphFloat32 graph;
  ASSERT_TRUE(h.Parse(&graph).ok());
  ASSERT_THAT(NodeTypes(graph),
              ElementsAre("concat", "fully_connected", "lstm"));
  // The lstm node lists the new state first and the new activation second, which is the reverse of
  // the TFLite output order.
  const std::vector<Value*> outputs = graph.FindOutputs(graph.nodes()[2]->id);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0]->tensor.ref, state);  // new state first
  EXPECT_EQ(outputs[1]->tensor.ref, activation);
}

// Through the import driver: the two state tensors are variables, and the
// new states are copied back into them.
TEST(LstmParserTest, FullKernelModelWritesItsStatesBack) {
  testing::TestModel m;
  // Builds a constant filled with `value`, where n is the product of the dimensions; for example
  // {2, 3} gives 6 elements.
  auto constant = [&](std::vector<int> shape, float value) {
    int n = 1;
    for (int d : shape) n *= d;
    return m.Const(shape, std::vector<float>(n, value));
  };
  std::vector<int> in(24, -1);
  in[0] = m.Input({1, kInput});
  for (int i : {1, 2, 3, 4}) in[i] = constant({kCell, kInput}, 0.1f);
  for (int i : {5, 6, 7, 8}) in[i] = constant({kCell, kCell}, 0.2f);
  for (int i : {12, 13, 14, 15}) in[i] = constant({kCell}, 0.5f);
  for (int i : {18, 19}) {
    in[i] = m.Tensor({1, kCell});
    // Marking both state tensors as variables is what makes the import write the new states back
    // into them.
    m.editor().subgraph().tensors[in[i]]->is_variable = true;
  }
  tfl::LSTMOptionsT o;
  o.fused_activation_function = tfl::ActivationFunctionType_TANH;
  m.Op(tfl::BuiltinOperator_LSTM, in, {m.Output({1, kCell})},
       testing::Options(o));
  auto graph = m.Import();
  ASSERT_TRUE(graph.ok()) << graph.status();
  const std::vector<std::string> types = NodeTypes(*graph);
  ASSERT_GE(types.size(), 3u);
  // Four gates with two fully connected layers each gives 8.
  EXPECT_EQ(std::count(types.begin(), types.end(), "fully_connected"), 8);
  // The output's copy, then one write-back per state.
  EXPECT_THAT(std::vector<std::string>(types.end() - 3, types.end()),
              ElementsAre("copy", "copy", "copy"));
  int written = 0;
  for (const Value* v : graph->values()) {
    // A variable input that has a producer has been written back, so counting them gives the
    // number of state write-backs.
    if (v->tensor.is_variable_input && graph->FindProducer(v->id) != nullptr) {
      ++written;
    }
  }
  EXPECT_EQ(written, 2);
}

}  // namespace
}  // namespace sorvane
