// Convolution, pooling, concatenation and layer parsers on small models,
// and on hand-built nodes where the runtime would refuse the model.

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "compat/tflite/builtin_op_data.h"
#include "compat/tflite/schema/schema_generated.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/hand_built_node.h"
#include "sorvane/common/model_builder.h"
#include "sorvane/common/model_builder_test_util.h"

namespace sorvane {
namespace {

using ::sorvane::testing::Attr;
using ::sorvane::testing::HandBuiltNode;
using ::sorvane::testing::NodeTypes;
using ::sorvane::testing::Options;
using ::sorvane::testing::TestModel;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace tfl = ::tflite;

// Conv2D options for the DEQUANTIZE test's convolution: VALID padding and stride 1 on both axes,
// so a 1x1 filter keeps the 2x2 input size. The activation defaults to none.
tfl::BuiltinOptionsUnion ConvOptions(
    tfl::ActivationFunctionType activation = tfl::ActivationFunctionType_NONE) {
  tfl::Conv2DOptionsT o;
  o.padding = tfl::Padding_VALID;
  o.stride_w = o.stride_h = 1;
  o.fused_activation_function = activation;
  return Options(o);
}

// A CONV_2D with a constant filter, hand-built: the runtime's CPU kernel
// refuses grouped filters before any delegate sees them.
struct ConvNode {
  // Builds input, constant filter and output tensors and a CONV_2D node over them. The filter is
  // filled with 1, 2, 3, ... in flat order, so a test can recover which filter element landed
  // where; for filter {32, 3, 3, 1}, n = 288 values. The third node input is -1, so no bias tensor
  // is attached.
  ConvNode(std::vector<int> input, std::vector<int> filter,
           std::vector<int> output, TfLiteFusedActivation activation) {
    params.activation = activation;
    const int in = h.AddTensor(kTfLiteFloat32, input);
    int n = 1;
    for (int d : filter) n *= d;
    std::vector<float> values(n);
    for (int i = 0; i < n; ++i) values[i] = i + 1.0f;
    const int w = h.AddTensor(kTfLiteFloat32, filter, true, values);
    const int out = h.AddTensor(kTfLiteFloat32, output);
    h.SetNode(tfl::BuiltinOperator_CONV_2D, {in, w, -1}, {out}, &params);
  }
  // In TfLiteConvParams field order: VALID padding, stride 1 by 1, no activation, dilation 1 by 1.
  // The constructor overwrites only the activation.
  TfLiteConvParams params = {kTfLitePaddingValid, 1, 1, kTfLiteActNone, 1, 1};
  HandBuiltNode h;
};

// 32 input channels over a filter depth of 1 gives 32 groups, each mapping one input channel to
// one output channel. The parser turns that into a depthwise convolution rather than a grouped
// one, with weights OHWI(1, 3, 3, 32): the multiplier leads and the channels run last.
TEST(ConvolutionTest, OneInputChannelPerGroupBecomesDepthwise) {
  ConvNode conv({1, 5, 5, 32}, {32, 3, 3, 1}, {1, 3, 3, 32}, kTfLiteActNone);
  EXPECT_TRUE(conv.h.IsSupported().ok());
  GraphFloat32 graph;
  ASSERT_TRUE(conv.h.Parse(&graph).ok());
  ASSERT_THAT(NodeTypes(graph), ElementsAre("depthwise_convolution"));
  const auto& attr = Attr<DepthwiseConvolution2DAttributes>(graph.nodes()[0]);
  EXPECT_EQ(attr.weights.shape, OHWI(1, 3, 3, 32));
  // 288 weight values followed by 4 more, the spare tail; only the first 288 are checked below.
  ASSERT_EQ(attr.weights.data.size(), 32u * 9 + 4);
  // (0, y, x, c) = filter (c, y, x, 0); the filter holds 1, 2, 3, ...
  for (int c : {0, 5, 31}) {
    for (int p : {0, 4, 8}) {
      // p = y * 3 + x, so the index is p * 32 + c. Example c = 5, p = 4: index 132 must hold
      // filter element (5, 1, 1, 0), zero-based flat value 5 * 9 + 4 = 49, which is 50.
      EXPECT_EQ(attr.weights.data[p * 32 + c], c * 9 + p + 1.0f);
    }
  }
}

TEST(ConvolutionTest, GroupedConvolutions) {
  {
    // Group sizes 8 and 16: one node carrying its groups.
    ConvNode conv({1, 3, 3, 16}, {32, 3, 3, 8}, {1, 1, 1, 32}, kTfLiteActNone);
    GraphFloat32 graph;
    ASSERT_TRUE(conv.h.Parse(&graph).ok());
    ASSERT_THAT(NodeTypes(graph), ElementsAre("convolution_2d"));
    // groups = input channels / filter depth = 16 / 8, with the 32 outputs taken 16 per group.
    EXPECT_EQ(Attr<Convolution2DAttributes>(graph.nodes()[0]).groups, 2);
  }
  // Group sizes 2 and 2: split, three convolutions, concat, then the ReLU.
  ConvNode conv({1, 2, 2, 6}, {6, 1, 1, 2}, {1, 2, 2, 6}, kTfLiteActRelu);
  // 6 input channels over filter depth 2 gives 3 groups, and the 6 outputs go 2 per group. Unlike
  // the case above, this one is expanded into separate nodes.
  HandBuiltNode& h = conv.h;
  // Group sizes 2 and 2: split, three convolutions, concat, then the ReLU.
  EXPECT_TRUE(h.IsSupported().ok());
  GraphFloat32 graph;
  ASSERT_TRUE(h.Parse(&graph).ok());
  // The fused ReLU comes after the concat, so it applies to the joined result, not to each group.
  EXPECT_THAT(NodeTypes(graph),
              ElementsAre("split", "convolution_2d", "convolution_2d",
                          "convolution_2d", "concat", "relu"));
  // nodes()[0] is the split, so [2] is the second group's convolution. It takes filter rows 2 and
  // 3, each of 2 values, which hold 5, 6 and 7, 8 in the 1 to 12 fill.
  const auto& g1 = Attr<Convolution2DAttributes>(graph.nodes()[2]);
  EXPECT_EQ(g1.weights.shape, OHWI(2, 1, 1, 2));
  EXPECT_THAT(
      std::vector<float>(g1.weights.data.begin(), g1.weights.data.begin() + 4),
      ElementsAre(5, 6, 7, 8));
  // ConvNode attaches no bias, so each group's bias is zeros, one per output channel of the group.
  EXPECT_THAT(g1.bias.data, ElementsAre(0, 0));
  EXPECT_EQ(Attr<SplitAttributes>(graph.nodes()[0]).axis, Axis::CHANNELS);
  // One split output per group.
  EXPECT_EQ(graph.FindOutputs(graph.nodes()[0]->id).size(), 3u);
}

// Each case breaks one rule of grouped convolution: a filter depth of zero; input channels not
// divisible by filter depth (6 by 4); output channels not divisible by the group count (6 / 2 = 3
// groups against 4 outputs); a zero dilation; or a grouped filter that is not constant (8 / 4 = 2
// groups). The support check and the parser must both refuse each case.
TEST(ConvolutionTest, RefusedFilters) {
  struct Case {
    const char* name;
    std::vector<int> input, filter;
    int dilation;
    bool runtime_filter;
  };
  for (const Case& c : std::vector<Case>{
           {"zero filter channels", {1, 2, 2, 4}, {4, 1, 1, 0}, 1, false},
           {"channels not a multiple", {1, 2, 2, 6}, {4, 1, 1, 4}, 1, false},
           {"outputs not a multiple of groups",
            {1, 2, 2, 6},
            {4, 1, 1, 2},
            1,
            false},
           {"dilation zero", {1, 2, 2, 4}, {4, 1, 1, 4}, 0, false},
           {"runtime grouped weights", {1, 2, 2, 8}, {4, 1, 1, 4}, 1, true},
       }) {
    SCOPED_TRACE(c.name);
    HandBuiltNode h;
    const int in = h.AddTensor(kTfLiteFloat32, c.input);
    int n = 1;
    for (int d : c.filter) n *= d;
    // The filter is constant unless the case asks for a runtime filter. All its values are 1.
    const int w = h.AddTensor(kTfLiteFloat32, c.filter, !c.runtime_filter,
                              std::vector<float>(n, 1.0f));
    // The output shape is the same in every case, so each refusal comes from the varied input,
    // filter or dilation.
    const int out = h.AddTensor(kTfLiteFloat32, {1, 2, 2, 4});
    // The dilation goes into both the width and the height factor.
    TfLiteConvParams params = {kTfLitePaddingValid, 1,          1,
                               kTfLiteActNone,      c.dilation, c.dilation};
    h.SetNode(tfl::BuiltinOperator_CONV_2D, {in, w}, {out}, &params);
    EXPECT_FALSE(h.IsSupported().ok());
    GraphFloat32 graph;
    const absl::Status status = h.Parse(&graph);
    EXPECT_FALSE(status.ok());
    // Only the runtime-filter case pins the exact message. The others need only a failing status.
    if (c.runtime_filter) {
      EXPECT_EQ(status.message(),
                "No support of CONVOLUTION_2D with runtime grouped weights.");
    }
  }

  {
    // Constant input and filter: nothing to run, nothing read past the
    // (empty) runtime weights.
    HandBuiltNode h;
    // Unlike the cases above, the shapes here agree: 4 input channels, filter depth 4, 4 outputs,
    // one group. The input is a constant as well as the filter.
    const int in = h.AddTensor(kTfLiteFloat32, {1, 2, 2, 4}, true,
                               std::vector<float>(16, 1.0f));
    const int w = h.AddTensor(kTfLiteFloat32, {4, 1, 1, 4}, true,
                              std::vector<float>(16, 1.0f));
    const int out = h.AddTensor(kTfLiteFloat32, {1, 2, 2, 4});
    TfLiteConvParams params = {kTfLitePaddingValid, 1, 1, kTfLiteActNone, 1, 1};
    h.SetNode(tfl::BuiltinOperator_CONV_2D, {in, w}, {out}, &params);
    EXPECT_FALSE(h.IsSupported().ok());
    GraphFloat32 graph;
    EXPECT_EQ(h.Parse(&graph).code(), absl::StatusCode::kInvalidArgument);
  }
}

// Depth multiplier 2 over 3 input channels, so the filter and bias must have 3 * 2 = 6 channels.
// The weights are laid out OHWI(multiplier, height, width, input channels) = (2, 2, 2, 3).
TEST(DepthwiseConvolutionTest, MultiplierLayout) {
  TestModel m;
  tfl::DepthwiseConv2DOptionsT o;
  o.padding = tfl::Padding_VALID;
  o.stride_w = o.stride_h = 1;
  o.depth_multiplier = 2;
  m.Op(tfl::BuiltinOperator_DEPTHWISE_CONV_2D,
       {m.Input({1, 3, 3, 3}), m.Const({1, 2, 2, 6}), m.Const({6})},
       {m.Output({1, 2, 2, 6})}, Options(o));
  auto graph = m.Import();
  ASSERT_TRUE(graph.ok()) << graph.status();
  const auto& attr = Attr<DepthwiseConvolution2DAttributes>(graph->nodes()[0]);
  EXPECT_EQ(attr.weights.shape, OHWI(2, 2, 2, 3));
  // 24 weights plus the 4-value spare tail.
  ASSERT_EQ(attr.weights.data.size(), 24u + 4);
  // (m, y, x, c) = filter[0, y, x, c * 2 + m]; the filter holds 1 .. 24.
  for (int mm = 0; mm < 2; ++mm) {
    for (int p = 0; p < 4; ++p) {
      for (int c = 0; c < 3; ++c) {
        // With p = y * 2 + x, filter channel c * 2 + mm sits at flat index p * 6 + c * 2 + mm and
        // holds that index plus one. Example mm = 1, p = 2, c = 1: weights index (4 + 2) * 3 + 1 =
        // 19 must hold 2 * 6 + 2 + 1 + 1 = 16.
        EXPECT_EQ(attr.weights.data[(mm * 4 + p) * 3 + c],
                  p * 6 + c * 2 + mm + 1.0f);
      }
    }
  }
  // The bias keeps all C * M = 6 values.
  EXPECT_EQ(attr.bias.shape.v, 6);
  // Output depth or filter depth other than C * M: refused.
  for (std::vector<int> filter_out : {std::vector<int>{4, 6}, {6, 4}}) {
    // In {4, 6}, filter depth 4 is not 3 * 2. In {6, 4}, the filter fits but the output depth 4 is
    // not 6.
    HandBuiltNode h;
    const int in = h.AddTensor(kTfLiteFloat32, {1, 3, 3, 3});
    const int w = h.AddTensor(kTfLiteFloat32, {1, 2, 2, filter_out[0]}, true,
                              std::vector<float>(4 * filter_out[0], 1.0f));
    const int out = h.AddTensor(kTfLiteFloat32, {1, 2, 2, filter_out[1]});
    // Fields in order: VALID padding, stride 1 by 1, depth multiplier 2, no activation, dilation 1
    // by 1.
    TfLiteDepthwiseConvParams params = {kTfLitePaddingValid, 1, 1, 2,
                                        kTfLiteActNone,      1, 1};
    h.SetNode(tfl::BuiltinOperator_DEPTHWISE_CONV_2D, {in, w}, {out}, &params);
    EXPECT_FALSE(h.IsSupported().ok());
    GraphFloat32 graph;
    EXPECT_EQ(h.Parse(&graph).code(), absl::StatusCode::kInvalidArgument);
  }
}

// SAME padding on size 5 with kernel 3 and stride 2 gives output 3 and total padding (3 - 1) * 2 +
// 3 - 5 = 2, of which 1 is prepended. This plain MAX_POOL_2D outputs no indices, and its fused
// RELU becomes a separate relu node.
TEST(PoolingTest, IndicesOutputActivationAndCustomData) {
  {
    TestModel m;
    tfl::Pool2DOptionsT o;
    o.padding = tfl::Padding_SAME;
    o.stride_w = o.stride_h = 2;
    o.filter_width = o.filter_height = 3;
    o.fused_activation_function = tfl::ActivationFunctionType_RELU;
    m.Op(tfl::BuiltinOperator_MAX_POOL_2D, {m.Input({1, 5, 5, 2})},
         {m.Output({1, 3, 3, 2})}, Options(o));
    auto graph = m.Import();
    ASSERT_TRUE(graph.ok()) << graph.status();
    EXPECT_THAT(NodeTypes(*graph), ElementsAre("pooling_2d", "relu"));
    const auto& attr = Attr<Pooling2DAttributes>(graph->nodes()[0]);
    EXPECT_FALSE(attr.output_indices);
    EXPECT_EQ(attr.kernel, HW(3, 3));
    EXPECT_EQ(attr.padding.prepended, HW(1, 1));
  }
  // Pool parameters for the argmax custom op: VALID padding, stride 2 by 2, filter 2 by 2, ReLU6
  // and zeroed computed padding.
  TfLitePoolParams params = {kTfLitePaddingValid, 2, 2, 2, 2,
                             kTfLiteActRelu6,     {}};
  // The parameters go in as custom data of `size` bytes. The first run passes the full struct; the
  // second passes only 8 bytes, too short to hold it.
  for (int size : {static_cast<int>(sizeof(params)), 8}) {
    HandBuiltNode h;
    const int in = h.AddTensor(kTfLiteFloat32, {1, 4, 4, 2});
    const int out = h.AddTensor(kTfLiteFloat32, {1, 2, 2, 2});
    const int indices = h.AddTensor(kTfLiteFloat32, {1, 2, 2, 2});
    // The node has two outputs, the pooled values and the indices, and no builtin data. The parser
    // has to read the parameters from the custom bytes.
    h.SetNode(tfl::BuiltinOperator_CUSTOM, {in}, {out, indices}, nullptr, 1,
              "MaxPoolingWithArgmax2D", &params, size);
    GraphFloat32 graph;
    const absl::Status status = h.Parse(&graph);
    // The 8-byte buffer cannot hold the parameters, so both the support check and the parser
    // refuse it.
    if (size < static_cast<int>(sizeof(params))) {
      EXPECT_FALSE(h.IsSupported().ok());
      EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
      continue;
    }
    ASSERT_TRUE(status.ok()) << status;
    EXPECT_TRUE(h.IsSupported().ok());
    // The ReLU6 activation is emitted as a separate node of type relu.
    EXPECT_THAT(NodeTypes(graph), ElementsAre("pooling_2d", "relu"));
    const Node* pool = graph.nodes()[0];
    EXPECT_TRUE(Attr<Pooling2DAttributes>(pool).output_indices);
    const auto outputs = graph.FindOutputs(pool->id);
    ASSERT_EQ(outputs.size(), 2u);
    // The second output is the node's indices tensor. The graph records it as INT32 even though it
    // was declared float32.
    EXPECT_EQ(outputs[1]->tensor.ref, indices);
    EXPECT_EQ(outputs[1]->tensor.type, DataType::INT32);
  }
}

// The axis comes from the shapes, not from params. Every case passes axis 0, yet the result is
// whichever dimension grows in the output, for example width 3 + 1 = 4 in the last case.
TEST(ConcatenationTest, Axes) {
  struct Case {
    std::vector<int> a, b, out;
    Axis axis;
  };
  for (const Case& c : std::vector<Case>{
           {{1, 4, 4, 8}, {1, 4, 4, 8}, {1, 4, 4, 16}, Axis::CHANNELS},
           {{1, 4, 4, 8}, {1, 4, 4, 8}, {1, 8, 4, 8}, Axis::HEIGHT},
           {{1, 4, 4, 8}, {1, 4, 4, 8}, {1, 4, 8, 8}, Axis::WIDTH},
           {{1, 4, 4, 8}, {1, 4, 4, 8}, {2, 4, 4, 8}, Axis::BATCH},
           {{1, 4, 3, 8}, {1, 4, 1, 8}, {1, 4, 4, 8}, Axis::WIDTH},
       }) {
    HandBuiltNode h;
    const int a = h.AddTensor(kTfLiteFloat32, c.a);
    const int b = h.AddTensor(kTfLiteFloat32, c.b);
    const int out = h.AddTensor(kTfLiteFloat32, c.out);
    TfLiteConcatenationParams params = {0, kTfLiteActNone};
    h.SetNode(tfl::BuiltinOperator_CONCATENATION, {a, b}, {out}, &params);
    GraphFloat32 graph;
    ASSERT_TRUE(h.Parse(&graph).ok());
    EXPECT_EQ(Attr<ConcatAttributes>(graph.nodes()[0]).axis, c.axis);
  }
  // With axis 3 given, neither pair differs from the output in channels alone: {2, 3, 4, 5}
  // differs in every dimension and {1, 3, 3, 4} differs in height too. The parser rejects both
  // with the same message.
  for (std::vector<int> b : {std::vector<int>{2, 3, 4, 5}, {1, 3, 3, 4}}) {
    HandBuiltNode h;
    const int a = h.AddTensor(kTfLiteFloat32, {1, 2, 3, 4});
    const int bb = h.AddTensor(kTfLiteFloat32, b);
    const int out = h.AddTensor(kTfLiteFloat32, {1, 2, 3, 8});
    TfLiteConcatenationParams params = {3, kTfLiteActNone};
    h.SetNode(tfl::BuiltinOperator_CONCATENATION, {a, bb}, {out}, &params);
    GraphFloat32 graph;
    EXPECT_EQ(h.Parse(&graph).message(),
              "Can concatenate tensors only by batch, height, width, or "
              "channels.");
  }
}

// Input a appears twice, with a constant third. The second use of a goes through a copy node, so
// the concat gets three distinct input values, and the constant is imported as a const node.
TEST(ConcatenationTest, RepeatedAndConstantInputs) {
  TestModel m;
  const int a = m.Input({1, 2, 2, 3});
  const int k = m.Const({1, 2, 2, 3});
  tfl::ConcatenationOptionsT o;
  o.axis = 3;
  m.Op(tfl::BuiltinOperator_CONCATENATION, {a, a, k}, {m.Output({1, 2, 2, 9})},
       Options(o));
  auto graph = m.Import();
  ASSERT_TRUE(graph.ok()) << graph.status();
  EXPECT_THAT(NodeTypes(*graph), ElementsAre("const", "copy", "concat"));
  const auto inputs = graph->FindInputs(graph->nodes()[2]->id);
  ASSERT_EQ(inputs.size(), 3u);
  // The first use of a is the model input itself, the second is the copy's output with a's shape,
  // and the third is the constant's tensor.
  EXPECT_EQ(inputs[0]->tensor.ref, a);
  EXPECT_EQ(graph->FindProducer(inputs[1]->id), graph->nodes()[1]);
  EXPECT_EQ(inputs[1]->tensor.shape, BHWC(1, 2, 2, 3));
  EXPECT_EQ(inputs[2]->tensor.ref, k);
  EXPECT_EQ(Attr<ConcatAttributes>(graph->nodes()[2]).axis, Axis::CHANNELS);
}

// Axes are mapped into BHWC by rank. On rank 4, axis 1 is height and axis 2 is width. On rank 2,
// axis 0 maps to width and -1 counts from the end to channels. Axes outside [-rank, rank), an
// exclusive sum and a runtime axis tensor are all refused.
TEST(CumsumTest, AxesAndRefusals) {
  struct Case {
    std::vector<int> shape;
    int axis;
    bool exclusive;
    bool runtime_axis;
    Axis want;  // UNKNOWN: refused
  };
  for (const Case& c : std::vector<Case>{
           {{1, 2, 3, 4}, 2, false, false, Axis::WIDTH},
           {{1, 2, 3, 4}, 1, false, false, Axis::HEIGHT},
           {{2, 4}, 0, false, false, Axis::WIDTH},
           {{2, 4}, -1, false, false, Axis::CHANNELS},
           {{1, 2, 3, 4}, 4, false, false, Axis::UNKNOWN},
           {{1, 2, 3, 4}, -5, false, false, Axis::UNKNOWN},
           {{1, 2, 3, 4}, 1, true, false, Axis::UNKNOWN},
           {{1, 2, 3, 4}, 1, false, true, Axis::UNKNOWN},
       }) {
    SCOPED_TRACE(c.axis);
    HandBuiltNode h;
    const int in = h.AddTensor(kTfLiteFloat32, c.shape);
    // The axis is a one-element int32 tensor, constant unless the case makes it a runtime input.
    const int axis = h.AddTensor(kTfLiteInt32, {1}, !c.runtime_axis,
                                 std::vector<int32_t>{c.axis});
    const int out = h.AddTensor(kTfLiteFloat32, c.shape);
    // TfLiteCumsumParams: exclusive, then reverse, which stays false here.
    TfLiteCumsumParams params = {c.exclusive, false};
    h.SetNode(tfl::BuiltinOperator_CUMSUM, {in, axis}, {out}, &params);
    GraphFloat32 graph;
    const absl::Status parsed = h.Parse(&graph);
    if (c.want == Axis::UNKNOWN) {
      EXPECT_FALSE(h.IsSupported().ok());
      // For the exclusive case only the support check must refuse; the parser's result is not
      // checked.
      if (!c.exclusive) {
        EXPECT_FALSE(parsed.ok());
      }
      continue;
    }
    EXPECT_TRUE(h.IsSupported().ok());
    ASSERT_TRUE(parsed.ok()) << parsed;
    EXPECT_EQ(Attr<CumsumAttributes>(graph.nodes()[0]).axis, c.want);
  }
}

// The same constant weights {10, 64} give a fully_connected node for a 2-D input and a
// convolution_2d for a 4-D input with keep_num_dims. Both store the weights as OHWI(10, 1, 1, 64)
// with a spare tail.
TEST(FullyConnectedTest, ConstantWeights) {
  struct Case {
    std::vector<int> input;
    const char* type;
  };
  for (const Case& c : std::vector<Case>{{{1, 64}, "fully_connected"},
                                         {{1, 4, 4, 64}, "convolution_2d"}}) {
    TestModel m;
    std::vector<int> out = c.input;
    out.back() = 10;
    tfl::FullyConnectedOptionsT o;
    o.keep_num_dims = c.input.size() == 4;
    m.Op(tfl::BuiltinOperator_FULLY_CONNECTED,
         {m.Input(c.input), m.Const({10, 64}), m.Const({10})}, {m.Output(out)},
         Options(o));
    auto graph = m.Import();
    ASSERT_TRUE(graph.ok()) << graph.status();
    ASSERT_THAT(NodeTypes(*graph), ElementsAre(c.type));
    const Node* node = graph->nodes()[0];
    const Tensor<OHWI, DataType::FLOAT32>& weights =
        node->operation.type == "fully_connected"
            ? Attr<FullyConnectedAttributes>(node).weights
            : Attr<Convolution2DAttributes>(node).weights;
    EXPECT_EQ(weights.shape, OHWI(10, 1, 1, 64));
    // 640 values plus 4 spare.
    ASSERT_EQ(weights.data.size(), 644u);
    // Row-major order is kept, so the last real weight, row 9 column 63, is the 640th value. The
    // tail after it is zeros.
    EXPECT_EQ(weights.data[639], 640.0f);
    EXPECT_THAT(std::vector<float>(weights.data.end() - 4, weights.data.end()),
                ElementsAre(0, 0, 0, 0));
  }
  // 32 input channels against weights 64 wide: the parser rejects the mismatch with the message
  // below.
  HandBuiltNode h;
  const int in = h.AddTensor(kTfLiteFloat32, {1, 32});
  const int w = h.AddTensor(kTfLiteFloat32, {10, 64}, true,
                            std::vector<float>(640, 1.0f));
  const int out = h.AddTensor(kTfLiteFloat32, {1, 10});
  // Zero-initialised: no activation, default weights format, keep_num_dims off.
  TfLiteFullyConnectedParams params = {};
  h.SetNode(tfl::BuiltinOperator_FULLY_CONNECTED, {in, w}, {out}, &params);
  GraphFloat32 graph;
  EXPECT_EQ(h.Parse(&graph).message(),
            "Amount of input channels should match weights width");
}

// The weights tensor is not constant, so even a 2-D input becomes a convolution_2d. An output of
// rank 3 against the rank-2 input adds a reshape.
TEST(FullyConnectedTest, RuntimeWeightsWithReshape) {
  for (bool reshape : {false, true}) {
    HandBuiltNode h;
    const int in = h.AddTensor(kTfLiteFloat32, {2, 64});
    const int w = h.AddTensor(kTfLiteFloat32, {10, 64});
    const int out =
        h.AddTensor(kTfLiteFloat32, reshape ? std::vector<int>{1, 2, 10}
                                            : std::vector<int>{2, 10});
    // Fields: ReLU, default weights format, keep_num_dims off, asymmetric quantisation off.
    TfLiteFullyConnectedParams params = {
        kTfLiteActRelu, kTfLiteFullyConnectedWeightsFormatDefault, false,
        false};
    h.SetNode(tfl::BuiltinOperator_FULLY_CONNECTED, {in, w}, {out}, &params);
    GraphFloat32 graph;
    ASSERT_TRUE(h.Parse(&graph).ok());
    if (!reshape) {
      EXPECT_THAT(NodeTypes(graph), ElementsAre("convolution_2d", "relu"));
      continue;
    }
    // The order of nodes() does not follow the data path, so the checks below follow the edges
    // instead.
    EXPECT_THAT(NodeTypes(graph),
                ElementsAre("convolution_2d", "reshape", "relu"));
    // conv -> relu -> reshape: the activation precedes the reshape.
    const Node* conv = graph.nodes()[0];
    const Node* relu = graph.nodes()[2];
    EXPECT_EQ(graph.FindConsumers(graph.FindOutputs(conv->id)[0]->id)[0], relu);
    // The relu sees the convolution's output in BHWC as (2, 1, 1, 10). Only the reshape turns it
    // into (1, 1, 2, 10) for the rank-3 output.
    EXPECT_EQ(graph.FindOutputs(relu->id)[0]->tensor.shape, BHWC(2, 1, 1, 10));
    EXPECT_EQ(Attr<ReshapeAttributes>(graph.nodes()[1]).new_shape,
              BHWC(1, 1, 2, 10));
  }
}

// A constant 2-D right operand becomes a convolution whose weights are B transposed: OHWI(32, 1,
// 1, 16), with output n by input k.
TEST(BatchMatMulTest, ConstantRightOperandIsTransposed) {
  TestModel m;
  m.Op(tfl::BuiltinOperator_BATCH_MATMUL,
       {m.Input({1, 8, 16}), m.Const({16, 32})}, {m.Output({1, 8, 32})},
       Options(tfl::BatchMatMulOptionsT()));
  auto graph = m.Import();
  ASSERT_TRUE(graph.ok()) << graph.status();
  ASSERT_THAT(NodeTypes(*graph), ElementsAre("convolution_2d"));
  const auto& attr = Attr<Convolution2DAttributes>(graph->nodes()[0]);
  EXPECT_EQ(attr.weights.shape, OHWI(32, 1, 1, 16));
  // (n, 0, 0, k) sits at index n * 16 + k. Example n = 3, k = 5: index 53 holds B[5][3], flat
  // value 5 * 32 + 3 = 163 plus one, which is 164.
  ASSERT_EQ(attr.weights.data.size(), 512u);
  // (n, 0, 0, k) = B[k][n] = k * 32 + n + 1.
  EXPECT_EQ(attr.weights.data[3 * 16 + 5], 5 * 32 + 3 + 1.0f);
  // A rank-3 constant B and a runtime B with adj_y set are both refused by the support check. Only
  // the first is run through the parser, to pin its message.
  for (bool adjoint : {false, true}) {
    HandBuiltNode h;
    const int a = h.AddTensor(kTfLiteFloat32, {1, 8, 16});
    const int b = adjoint ? h.AddTensor(kTfLiteFloat32, {1, 16, 32})
                          : h.AddTensor(kTfLiteFloat32, {1, 16, 32}, true,
                                        std::vector<float>(512, 1.0f));
    const int out = h.AddTensor(kTfLiteFloat32, {1, 8, 32});
    // TfLiteBatchMatMulParams: adj_x, adj_y, asymmetric quantisation.
    TfLiteBatchMatMulParams params = {false, adjoint, false};
    h.SetNode(tfl::BuiltinOperator_BATCH_MATMUL, {a, b}, {out}, &params);
    EXPECT_FALSE(h.IsSupported().ok());
    if (!adjoint) {
      GraphFloat32 graph;
      EXPECT_EQ(h.Parse(&graph).message(),
                "Not supported batched mat mul case");
    }
  }
}

TEST(DequantizeTest, ConstantsAndRuntimeInputs) {
  {
    // Float16 weights behind DEQUANTIZE: no node, the convolution reads them.
    TestModel m;
    // A float16 constant of shape {2, 1, 1, 2} feeds DEQUANTIZE, whose output is the convolution's
    // filter.
    const int half =
        m.Const<uint16_t>({2, 1, 1, 2}, std::vector<uint16_t>(4, 0x4000),
                          tfl::TensorType_FLOAT16);
    const int weights = m.Tensor({2, 1, 1, 2});
    m.Op(tfl::BuiltinOperator_DEQUANTIZE, {half}, {weights});
    m.Op(tfl::BuiltinOperator_CONV_2D,
         {m.Input({1, 2, 2, 2}), weights, m.Const({2})},
         {m.Output({1, 2, 2, 2})}, ConvOptions());
    // Both settings of Import's flag must give the same result: the DEQUANTIZE leaves no node, and
    // the convolution holds float weights.
    for (bool quant : {false, true}) {
      auto graph = m.Import(quant);
      ASSERT_TRUE(graph.ok()) << graph.status();
      ASSERT_THAT(NodeTypes(*graph), ElementsAre("convolution_2d"));
      EXPECT_EQ(
          Attr<Convolution2DAttributes>(graph->nodes()[0]).weights.data[0],
          2.0f);
    }
  }
  {
    HandBuiltNode h;
    // After the next line this int8 constant has scale 0.5 and zero point 1, so value = (q - 1) *
    // 0.5, and -1, 0, 1, 4 become -1.0, -0.5, 0.0, 1.5.
    const int q = h.AddTensor(kTfLiteInt8, {1, 1, 2, 2}, true,
                              std::vector<int8_t>{-1, 0, 1, 4});
    h.Quantize(q, {0.5f}, {1});
    const int out = h.AddTensor(kTfLiteFloat32, {1, 1, 2, 2});
    h.SetNode(tfl::BuiltinOperator_DEQUANTIZE, {q}, {out});
    EXPECT_TRUE(h.IsSupported(true).ok());
    GraphFloat32 graph;
    ASSERT_TRUE(h.Parse(&graph, true).ok());
    // The dequantized constant is folded into a single const node with no inputs.
    ASSERT_THAT(NodeTypes(graph), ElementsAre("const"));
    EXPECT_THAT(Attr<ConstTensorAttributes>(graph.nodes()[0]).tensor.data,
                ElementsAre(-1.0f, -0.5f, 0.0f, 1.5f));
    EXPECT_TRUE(graph.FindInputs(graph.nodes()[0]->id).empty());
  }
  {
    // An int8 constant without scale cannot be converted.
    HandBuiltNode h;
    const int q = h.AddTensor(kTfLiteInt8, {1, 1, 2, 2}, true,
                              std::vector<int8_t>{-1, 0, 1, 4});
    const int out = h.AddTensor(kTfLiteFloat32, {1, 1, 2, 2});
    h.SetNode(tfl::BuiltinOperator_DEQUANTIZE, {q}, {out});
    // No Quantize call was made here, so the tensor has no scale to convert with.
    EXPECT_FALSE(h.IsSupported(true).ok());
    GraphFloat32 graph;
    EXPECT_EQ(h.Parse(&graph, true).code(), absl::StatusCode::kInvalidArgument);
  }
  {
    // A runtime input without quantisation parameters: refused by the
    // support check, imported without attributes by the parser.
    HandBuiltNode h;
    const int in = h.AddTensor(kTfLiteInt8, {1, 1, 2, 2});
    const int out = h.AddTensor(kTfLiteFloat32, {1, 1, 2, 2});
    h.SetNode(tfl::BuiltinOperator_DEQUANTIZE, {in}, {out});
    EXPECT_FALSE(h.IsSupported(true).ok());
    GraphFloat32 graph;
    ASSERT_TRUE(h.Parse(&graph, true).ok());
    EXPECT_THAT(NodeTypes(graph), ElementsAre("quantize_and_dequantize"));
    EXPECT_FALSE(graph.nodes()[0]->operation.attributes.has_value());
  }
}

// DEPTH_TO_SPACE with block 2 moves 8 channels into 2x2 spatial blocks, giving 8 / (2 * 2) = 2
// channels at 4x4. Its attributes use the SpaceToDepthAttributes type.
TEST(LayerTest, CastDepthToSpaceAndDensify) {
  {
    TestModel m;
    const int in = m.Input({1, 2, 2, 8});
    const int d2s = m.Tensor({1, 4, 4, 2});
    tfl::DepthToSpaceOptionsT o;
    o.block_size = 2;
    m.Op(tfl::BuiltinOperator_DEPTH_TO_SPACE, {in}, {d2s}, Options(o));
    m.Op(tfl::BuiltinOperator_CAST, {d2s},
         {m.Output({1, 4, 4, 2}, tfl::TensorType_INT32)});
    auto graph = m.Import();
    ASSERT_TRUE(graph.ok()) << graph.status();
    EXPECT_THAT(NodeTypes(*graph), ElementsAre("depth_to_space", "cast"));
    EXPECT_EQ(Attr<SpaceToDepthAttributes>(graph->nodes()[0]).block_size, 2);
  }
  // A 1x1x2x4 sparse constant: row 0 {1 at 1}, row 1 {2 at 0, 3 at 3}.
  tflite::IntArrayUniquePtr order(
      tflite::ConvertVectorToTfLiteIntArray({0, 1, 2, 3}));
  // Segments {0, 1, 3} mean row 0 owns indices[0, 1) and row 1 owns indices[1, 3). Indices {1, 0,
  // 3} then put values 1, 2, 3 at columns 1, 0 and 3 of a 4-wide row.
  tflite::IntArrayUniquePtr seg(
      tflite::ConvertVectorToTfLiteIntArray({0, 1, 3}));
  // The bad run replaces the last column index with 7, past the row width of 4, which the parser
  // must refuse with kInvalidArgument.
  for (bool bad : {false, true}) {
    tflite::IntArrayUniquePtr idx(
        tflite::ConvertVectorToTfLiteIntArray({1, 0, bad ? 7 : 3}));
    // Three dense levels of sizes 1, 1, 2 cover the outer dimensions. The fourth level is CSR,
    // with its dense size left at 0.
    TfLiteDimensionMetadata levels[] = {
        {kTfLiteDimDense, 1, nullptr, nullptr},
        {kTfLiteDimDense, 1, nullptr, nullptr},
        {kTfLiteDimDense, 2, nullptr, nullptr},
        {kTfLiteDimSparseCSR, 0, seg.get(), idx.get()}};
    // TfLiteSparsity: traversal order, no block map, then the four levels.
    TfLiteSparsity sparsity = {order.get(), nullptr, levels, 4};
    HandBuiltNode h;
    const int in = h.AddTensor(kTfLiteFloat32, {1, 1, 2, 4}, true,
                               std::vector<float>{1, 2, 3});
    h.SetSparsity(in, &sparsity);
    const int out = h.AddTensor(kTfLiteFloat32, {1, 1, 2, 4});
    h.SetNode(tfl::BuiltinOperator_DENSIFY, {in}, {out});
    GraphFloat32 graph;
    const absl::Status status = h.Parse(&graph);
    if (bad) {
      EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
      continue;
    }
    ASSERT_TRUE(status.ok()) << status;
    EXPECT_THAT(Attr<DensifyAttributes>(graph.nodes()[0]).tensor.data,
                ElementsAre(0, 1, 0, 0, 2, 0, 0, 3));
  }
}

// A sparse constant is sized from its declared dimensions before anything
// checks them: 65536^3 elements with one stored value are refused, not
// allocated.
TEST(LayerTest, DensifyOfAHugeSparseConstantIsRefused) {
  // One stored value at index 0 under three dense levels of 65536 declares 65536^3 = 2^48
  // elements, above the 268435456 limit in the expected message.
  tflite::IntArrayUniquePtr order(
      tflite::ConvertVectorToTfLiteIntArray({0, 1, 2, 3}));
  tflite::IntArrayUniquePtr seg(tflite::ConvertVectorToTfLiteIntArray({0, 1}));
  tflite::IntArrayUniquePtr idx(tflite::ConvertVectorToTfLiteIntArray({0}));
  TfLiteDimensionMetadata levels[] = {
      {kTfLiteDimDense, 65536, nullptr, nullptr},
      {kTfLiteDimDense, 65536, nullptr, nullptr},
      {kTfLiteDimDense, 65536, nullptr, nullptr},
      {kTfLiteDimSparseCSR, 0, seg.get(), idx.get()}};
  TfLiteSparsity sparsity = {order.get(), nullptr, levels, 4};
  HandBuiltNode h;
  const int in = h.AddTensor(kTfLiteFloat32, {65536, 65536, 65536, 1}, true,
                             std::vector<float>{1});
  h.SetSparsity(in, &sparsity);
  const int out = h.AddTensor(kTfLiteFloat32, {65536, 65536, 65536, 1});
  h.SetNode(tfl::BuiltinOperator_DENSIFY, {in}, {out});
  GraphFloat32 graph;
  const absl::Status status = h.Parse(&graph);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  // The message names the tensor index and the limit.
  EXPECT_EQ(status.message(),
            absl::StrCat("Constant tensor ", in,
                         " declares more than 268435456 elements"));
}

TEST(LayerTest, DensifyOfASparseModelTensor) {
  // Our schema's sparsity parameters, read by the runtime: the last level
  // of a 1x1x2x4 constant is CSR, holding 1 at (0, 1), 2 at (1, 0) and 3 at
  // (1, 3).
  TestModel m;
  const int sparse = m.Const({1, 1, 2, 4}, std::vector<float>{1, 2, 3});
  auto params = std::make_unique<tfl::SparsityParametersT>();
  params->traversal_order = {0, 1, 2, 3};
  // Three dense levels of sizes 1, 1 and 2 for the outer dimensions, then the CSR level below.
  for (int size : {1, 1, 2}) {
    auto level = std::make_unique<tfl::DimensionMetadataT>();
    level->format = tfl::DimensionType_DENSE;
    level->dense_size = size;
    params->dim_metadata.push_back(std::move(level));
  }
  auto csr = std::make_unique<tfl::DimensionMetadataT>();
  csr->format = tfl::DimensionType_SPARSE_CSR;
  tfl::Int32VectorT segments, indices;
  segments.values = {0, 1, 3};
  indices.values = {1, 0, 3};
  csr->array_segments.Set(std::move(segments));
  csr->array_indices.Set(std::move(indices));
  params->dim_metadata.push_back(std::move(csr));
  // The sparsity is attached directly to the constant's entry in the subgraph's tensor table,
  // after Const has created it.
  m.editor().subgraph().tensors[sparse]->sparsity = std::move(params);
  const int densified = m.Tensor({1, 1, 2, 4});
  // The ADD gives the densified constant a consumer next to a runtime input. The graph keeps
  // densify as its own node feeding the add.
  m.Op(tfl::BuiltinOperator_DENSIFY, {sparse}, {densified});
  m.Op(tfl::BuiltinOperator_ADD, {m.Input({1, 1, 2, 4}), densified},
       {m.Output({1, 1, 2, 4})});
  auto graph = m.Import();
  ASSERT_TRUE(graph.ok()) << graph.status();
  ASSERT_THAT(NodeTypes(*graph), ElementsAre("densify", "add"));
  EXPECT_THAT(Attr<DensifyAttributes>(graph->nodes()[0]).tensor.data,
              ElementsAre(0, 1, 0, 0, 2, 0, 0, 3));
}

}  // namespace
}  // namespace sorvane
