// Each rewrite pass on a small hand-built graph, and the pipeline.

#include "sorvane/common/model_transformations.h"

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/add_bias.h"
#include "sorvane/common/add_quant_adjustments.h"
#include "sorvane/common/fuse_add_to_conv.h"
#include "sorvane/common/fuse_mul_to_conv.h"
#include "sorvane/common/global_pooling_to_reduce_op.h"
#include "sorvane/common/make_fully_connected.h"
#include "sorvane/common/make_padding.h"
#include "sorvane/common/merge_densify.h"
#include "sorvane/common/merge_padding_with.h"
#include "sorvane/common/remove_noop.h"

namespace sorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using Linear32 = Tensor<Linear, DataType::FLOAT32>;

// The shape is the number of values, so {1, 2, 3} gives Linear(3).
Linear32 LinearOf(std::vector<float> values) {
  Linear32 t;
  t.shape = Linear(static_cast<int>(values.size()));
  t.data = std::move(values);
  return t;
}

// Every element gets the same value. For example, OHWI(2, 3, 3, 2) gives 36 copies.
Tensor<OHWI, DataType::FLOAT32> Weights(OHWI shape, float value) {
  Tensor<OHWI, DataType::FLOAT32> w;
  w.shape = shape;
  w.data.assign(shape.DimensionsProduct(), value);
  return w;
}

// Height and width get the same amount, and the before and after sides are set separately.
Padding2D Pad2D(int before, int after) {
  return Padding2D{HW(before, before), HW(after, after)};
}

// Padding is set to zero, while strides, groups and bias keep the defaults of the attribute type.
Convolution2DAttributes Conv(OHWI shape, float value = 1.0f) {
  Convolution2DAttributes attr;
  attr.weights = Weights(shape, value);
  attr.padding = Pad2D(0, 0);
  return attr;
}

// Param wraps a scalar or a tensor as the constant operand of an add or a mul.
ElementwiseAttributes Param(TensorOrScalar param) {
  ElementwiseAttributes attr;
  attr.param = std::move(param);
  return attr;
}

// A graph built node by node; each node reads the values given and writes
// new ones.
class Builder {
 public:
  // Every value is float32, and the only thing that varies is its shape.
  Value* NewValue(BHWC shape) {
    Value* v = graph.NewValue();
    v->tensor.type = DataType::FLOAT32;
    v->tensor.shape = shape;
    return v;
  }
  // Inputs are attached as consumers and outputs as producers, in vector order. A failed
  // connection is recorded as a test failure, but the node is still returned.
  Node* Add(const std::string& type, std::any attributes,
            std::vector<Value*> inputs, std::vector<Value*> outputs) {
    Node* node = graph.NewNode();
    node->operation.type = type;
    node->operation.attributes = std::move(attributes);
    for (Value* v : inputs)
      EXPECT_TRUE(graph.AddConsumer(node->id, v->id).ok());
    for (Value* v : outputs)
      EXPECT_TRUE(graph.SetProducer(node->id, v->id).ok());
    return node;
  }
  // in -> type -> out, on one shape.
  Node* Chain(const std::string& type, std::any attributes, Value* in,
              BHWC out_shape, Value** out = nullptr) {
    // The new output value is written to *out only when the caller asks for it.
    Value* v = NewValue(out_shape);
    if (out != nullptr) *out = v;
    return Add(type, std::move(attributes), {in}, {v});
  }
  // Types come back in graph.nodes() order, so the tests also check where an inserted node lands.
  std::vector<std::string> Types() const {
    std::vector<std::string> types;
    for (const Node* n : graph.nodes()) types.push_back(n->operation.type);
    return types;
  }

  GraphFloat32 graph;
};

// RunOnNode calls the pass directly on one node, without going through a ModelTransformer.
template <typename Pass>
TransformResult RunOnNode(Pass* pass, Node* node, GraphFloat32* graph) {
  return pass->ApplyToNode(node, graph);
}

// RunOnPair always hands the pass exactly two nodes, first the producer and then its consumer.
TransformResult RunOnPair(SequenceTransformation* pass, Node* a, Node* b,
                          GraphFloat32* graph) {
  return pass->ApplyToNodesSequence({a, b}, graph);
}

// Both results have empty messages, so they only match a pass that reports no message.
const TransformResult kSkipped{TransformStatus::SKIPPED, ""};
const TransformResult kApplied{TransformStatus::APPLIED, ""};

// The relu output q is quantized and is read by a sigmoid and a tanh. A separate tanh reads the
// raw input.
TEST(AddQuantAdjustmentsTest, OneAdjustmentReadByEveryConsumer) {
  Builder b;
  const BHWC s(1, 2, 2, 4);
  Value* in = b.NewValue(s);
  Value* q;
  Node* producer = b.Chain("relu", ReLUAttributes(), in, s, &q);
  q->quant_params = QuantizationParams{-1.0f, 1.0f, 0.5f};
  Node* tail = b.Chain("tanh", {}, in, s);
  Node* c1 = b.Chain("sigmoid", {}, q, s);
  Node* c2 = b.Chain("tanh", {}, q, s);
  auto pass = NewAddQuantAdjustments();
  // One quantize_and_dequantize node is added, listed right after its producer, and every consumer
  // of q is rewired to its output. Clearing q's parameters is what makes the second run skip.
  EXPECT_EQ(RunOnNode(pass.get(), producer, &b.graph), kApplied);
  EXPECT_THAT(b.Types(), ElementsAre("relu", "quantize_and_dequantize", "tanh",
                                     "sigmoid", "tanh"));
  const Node* adjust = b.graph.nodes()[1];
  const auto* attr =
      adjust->operation.TryGetAttributes<QuantizeAndDequantizeAttributes>();
  ASSERT_NE(attr, nullptr);
  EXPECT_EQ(attr->scale, 0.5f);
  const Value* adjusted = b.graph.FindOutputs(adjust->id)[0];
  EXPECT_EQ(b.graph.FindInputs(c1->id)[0], adjusted);
  EXPECT_EQ(b.graph.FindInputs(c2->id)[0], adjusted);
  EXPECT_FALSE(q->quant_params.has_value());
  // A second run finds nothing; a quantized graph output gets nothing.
  EXPECT_EQ(RunOnNode(pass.get(), producer, &b.graph), kSkipped);
  // The tail's output has no consumer, so giving it quantization parameters still inserts nothing.
  b.graph.FindOutputs(tail->id)[0]->quant_params = QuantizationParams{};
  EXPECT_EQ(RunOnNode(pass.get(), tail, &b.graph), kSkipped);
}

// Each pass gets a relu followed by the candidate node, and the pair is run as a sequence.
TEST(RemoveOperationTest, PredicatesAndTheAttributeInvariant) {
  const BHWC s(1, 4, 4, 8);
  struct Case {
    const char* name;
    std::function<std::unique_ptr<SequenceTransformation>()> factory;
    std::string type;
    std::any attributes;
    BHWC out;
    TransformStatus status;
  };
  // A resize that changes the batch, or an add with a scalar or linear constant, does real work
  // and is kept. An add whose std::any is empty is INVALID rather than skipped.
  for (const Case& c : std::vector<Case>{
           {"same-shape resize", NewRemoveDegenerateUpsampling, "resize",
            Resize2DAttributes(), s, TransformStatus::APPLIED},
           {"batch-changing resize", NewRemoveDegenerateUpsampling, "resize",
            Resize2DAttributes(), BHWC(2, 4, 4, 8), TransformStatus::SKIPPED},
           {"add without constant", NewRemoveSingleInputAdd, "add",
            ElementwiseAttributes(), s, TransformStatus::APPLIED},
           {"add of a scalar", NewRemoveSingleInputAdd, "add", Param(1.0f), s,
            TransformStatus::SKIPPED},
           {"add of a linear tensor", NewRemoveSingleInputAdd, "add",
            Param(LinearOf(std::vector<float>(8, 1))), s,
            TransformStatus::SKIPPED},
           {"add without attributes",
            NewRemoveSingleInputAdd,
            "add",
            {},
            s,
            TransformStatus::INVALID},
           {"single-input concat", NewRemoveSingleInputConcat, "concat",
            ConcatAttributes(), s, TransformStatus::APPLIED},
       }) {
    SCOPED_TRACE(c.name);
    Builder b;
    // The relu is created first, so the candidate has id 1, which is the id the INVALID message
    // quotes.
    Node* first = b.Chain("relu", ReLUAttributes(), b.NewValue(s), s);
    Node* second =
        b.Chain(c.type, c.attributes, b.graph.FindOutputs(first->id)[0], c.out);
    auto pass = c.factory();
    const TransformResult r = RunOnPair(pass.get(), first, second, &b.graph);
    EXPECT_EQ(r.status, c.status) << r.message;
    if (c.status == TransformStatus::INVALID) {
      EXPECT_EQ(r.message,
                "Node 1 of type \"add\" carries no ElementwiseAttributes.");
    }
    // Only an APPLIED result removes the candidate and leaves the relu alone.
    EXPECT_EQ(b.graph.nodes().size(),
              c.status == TransformStatus::APPLIED ? 1u : 2u);
  }
}

// Starts of zero, strides of one and ends equal to the shape make the slice an identity.
TEST(RemoveIdentityTest, ReshapesAndSlices) {
  const BHWC s(1, 4, 4, 8);
  ReshapeAttributes reshape;
  reshape.new_shape = s;
  SliceAttributes slice;
  slice.starts = BHWC(0, 0, 0, 0);
  slice.strides = BHWC(1, 1, 1, 1);
  slice.ends = s;
  struct Case {
    std::string type;
    std::any attributes;
    bool from_input;  // else after a relu
    bool to_output;   // else before a tanh
    TransformResult result;
    size_t nodes_left;
  };
  // A reshape that sits between a graph input and a graph output is kept. A slice is kept only
  // when both ends are graph boundaries. With a relu or tanh next to it, the slice is removed and
  // that neighbour is the single node left.
  for (const Case& c : std::vector<Case>{
           {"reshape",
            reshape,
            true,
            true,
            {TransformStatus::SKIPPED,
             "Can not apply transformation when node output is graph output"},
            1},
           {"reshape",
            reshape,
            false,
            false,
            {TransformStatus::APPLIED,
             "Removed reshape with input_shape == output_shape."},
            2},
           {"slice",
            slice,
            true,
            true,
            {TransformStatus::SKIPPED,
             "Can not apply transformation when node input is graph input and "
             "node output is graph output"},
            1},
           {"slice",
            slice,
            true,
            false,
            {TransformStatus::APPLIED, "Removed identity strided slice."},
            1},
           {"slice",
            slice,
            false,
            true,
            {TransformStatus::APPLIED, "Removed identity strided slice."},
            1},
       }) {
    SCOPED_TRACE(c.type);
    Builder b;
    Value* in = b.NewValue(s);
    // Here in becomes the relu's output, so the node's input has a producer and is not a graph
    // input.
    if (!c.from_input) b.Chain("relu", ReLUAttributes(), b.NewValue(s), s, &in);
    Value* out;
    Node* node = b.Chain(c.type, c.attributes, in, s, &out);
    if (!c.to_output) b.Chain("tanh", {}, out, s);
    auto pass = c.type == "reshape" ? NewRemoveIdentityReshape()
                                    : NewRemoveIdentityStridedSlice();
    EXPECT_EQ(RunOnNode(pass.get(), node, &b.graph), c.result);
    EXPECT_EQ(b.graph.nodes().size(), c.nodes_left);
  }
}

// A constant of 48 zeros (1 * 4 * 4 * 3) is concatenated in front of a 5-channel value, which
// makes 8 channels.
TEST(MakePaddingFromConcatTest, ZerosAlongAnAxisBecomePadding) {
  for (Axis axis : {Axis::CHANNELS, Axis::BATCH}) {
    Builder b;
    ConstTensorAttributes zeros;
    zeros.tensor.shape = BHWC(1, 4, 4, 3);
    zeros.tensor.data.assign(48, 0.0f);
    Value* zero_value;
    b.Add("const", zeros, {}, {zero_value = b.NewValue(zeros.tensor.shape)});
    ConcatAttributes concat;
    concat.axis = axis;
    Node* node =
        b.Add("concat", concat, {zero_value, b.NewValue(BHWC(1, 4, 4, 5))},
              {b.NewValue(BHWC(1, 4, 4, 8))});
    auto pass = NewMakePaddingFromConcat();
    const TransformResult r = RunOnNode(pass.get(), node, &b.graph);
    if (axis == Axis::BATCH) {
      EXPECT_EQ(r, (TransformResult{TransformStatus::DECLINED,
                                    "Padding for concat axis is unsupported: "
                                    "batch"}));
      continue;
    }
    EXPECT_EQ(r.message, "Replaced concat with padding");
    // The const node is gone, and the concat node itself has been rewritten in place as the pad.
    // That is why the node pointer is still valid afterwards.
    ASSERT_THAT(b.Types(), ElementsAre("pad"));
    const auto* pad = node->operation.TryGetAttributes<PadAttributes>();
    ASSERT_NE(pad, nullptr);
    // The 3 zero channels come before the data, so they show up as prepended channel padding.
    EXPECT_EQ(pad->prepended, BHWC(0, 0, 0, 3));
    EXPECT_EQ(pad->appended, BHWC(0, 0, 0, 0));
  }
}

// A 1x1 convolution maps a 1x1x4 input to 8 outputs. Only the plain case becomes fully_connected.
TEST(MakeFullyConnectedTest, OnlyPlainOneByOneConvolutions) {
  struct Case {
    const char* name;
    HW strides;
    Padding2D padding;
    int groups;
    bool becomes_fc;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", HW(1, 1), Pad2D(0, 0), 1, true},
           {"stride 2", HW(2, 2), Pad2D(0, 0), 1, false},
           {"padded", HW(1, 1), Pad2D(1, 1), 1, false},
           // A grouped convolution reads one group's channels per output.
           {"grouped", HW(1, 1), Pad2D(0, 0), 2, false},
       }) {
    SCOPED_TRACE(c.name);
    Builder b;
    // Each group reads 4 / groups input channels, so the grouped case has OHWI(8, 1, 1, 2).
    Convolution2DAttributes conv = Conv(OHWI(8, 1, 1, 4 / c.groups));
    conv.strides = c.strides;
    conv.padding = c.padding;
    conv.groups = c.groups;
    Node* node = b.Chain("convolution_2d", conv, b.NewValue(BHWC(1, 1, 1, 4)),
                         BHWC(1, 1, 1, 8));
    auto pass = NewMakeFullyConnectedFromConvolution();
    // The result is not checked. Only the resulting operation type matters here.
    RunOnNode(pass.get(), node, &b.graph);
    EXPECT_EQ(node->operation.type,
              c.becomes_fc ? "fully_connected" : "convolution_2d");
  }
}

// The densify node feeds the weights in as a second convolution input of shape (2, 1, 1, 3).
TEST(MergeDensifyTest, WeightsFoldedIntoTheConvolution) {
  Builder b;
  DensifyAttributes dense;
  dense.tensor.shape = BHWC(2, 1, 1, 3);
  dense.tensor.data = {1, 0, 2, 0, 3, 0};
  Value* weights;
  b.Add("densify", dense, {}, {weights = b.NewValue(dense.tensor.shape)});
  Node* conv = b.Add("convolution_2d", Conv(OHWI(2, 1, 1, 3)),
                     {b.NewValue(BHWC(1, 2, 2, 3)), weights},
                     {b.NewValue(BHWC(1, 2, 2, 2))});
  auto pass = NewMergeDensify();
  // The densify data becomes the convolution weights with the same element order. The densify node
  // and the second input are removed.
  EXPECT_EQ(RunOnNode(pass.get(), conv, &b.graph), kApplied);
  ASSERT_THAT(b.Types(), ElementsAre("convolution_2d"));
  const auto* attr =
      conv->operation.TryGetAttributes<Convolution2DAttributes>();
  EXPECT_EQ(attr->weights.shape, OHWI(2, 1, 1, 3));
  EXPECT_THAT(attr->weights.data, ElementsAre(1, 0, 2, 0, 3, 0));
  EXPECT_EQ(b.graph.FindInputs(conv->id).size(), 1u);
}

// The convolution has 4 output channels. An empty bias becomes four zeros, and a single value is
// broadcast to all four. An exact length is skipped, and a longer bias is INVALID and left
// unchanged.
TEST(AddBiasTest, FillsExtendsAndRefusesToCut) {
  struct Case {
    std::vector<float> bias;
    TransformResult result;
    std::vector<float> expected;
  };
  for (const Case& c : std::vector<Case>{
           {{}, {TransformStatus::APPLIED, "Added bias"}, {0, 0, 0, 0}},
           {{2}, {TransformStatus::APPLIED, "Bias extended"}, {2, 2, 2, 2}},
           {{1, 2, 3, 4}, kSkipped, {1, 2, 3, 4}},
           {{1, 2, 3, 4, 5},
            {TransformStatus::INVALID,
             "Bias of length 5 is longer than the 4 output channels."},
            {1, 2, 3, 4, 5}},
       }) {
    Builder b;
    Convolution2DAttributes conv = Conv(OHWI(4, 1, 1, 2));
    if (!c.bias.empty()) conv.bias = LinearOf(c.bias);
    Node* node = b.Chain("convolution_2d", conv, b.NewValue(BHWC(1, 2, 2, 2)),
                         BHWC(1, 2, 2, 4));
    auto pass = NewAddBias();
    EXPECT_EQ(RunOnNode(pass.get(), node, &b.graph), c.result);
    EXPECT_EQ(
        node->operation.TryGetAttributes<Convolution2DAttributes>()->bias.data,
        c.expected);
  }
}

// The 7x7 kernel covers the whole 7x7 input, so the pooling is global even though the stride is 2.
TEST(GlobalPoolingToReduceOpTest, StridesDoNotMatter) {
  Builder b;
  Pooling2DAttributes pool;
  pool.type = PoolingType::AVERAGE;
  pool.kernel = HW(7, 7);
  pool.strides = HW(2, 2);
  pool.padding = Pad2D(0, 0);
  Node* node = b.Chain("pooling_2d", pool, b.NewValue(BHWC(1, 7, 7, 8)),
                       BHWC(1, 1, 1, 8));
  auto pass = NewGlobalPoolingToReduceOp();
  EXPECT_EQ(RunOnNode(pass.get(), node, &b.graph).message,
            "Replaced global average pooling with mean.");
  EXPECT_EQ(node->operation.type, "mean");
  EXPECT_EQ(node->operation.TryGetAttributes<MeanAttributes>()->dims,
            (std::set<Axis>{Axis::HEIGHT, Axis::WIDTH}));
}

// The padding appends 16 - channels zero channels in front of an add. With 8 source channels it is
// removed, while 6 channels fails the divisibility-by-4 check and is declined.
TEST(MergePaddingWithAddTest, ChannelPaddingInFrontOfAnAdd) {
  for (int channels : {8, 6}) {
    Builder b;
    PadAttributes pad;
    pad.prepended = BHWC(0, 0, 0, 0);
    pad.appended = BHWC(0, 0, 0, 16 - channels);
    Value* padded;
    Node* node = b.Chain("pad", pad, b.NewValue(BHWC(1, 2, 2, channels)),
                         BHWC(1, 2, 2, 16), &padded);
    b.Add("add", ElementwiseAttributes(),
          {padded, b.NewValue(BHWC(1, 2, 2, 16))},
          {b.NewValue(BHWC(1, 2, 2, 16))});
    auto pass = NewMergePaddingWithAdd();
    const TransformResult r = RunOnNode(pass.get(), node, &b.graph);
    if (channels == 6) {
      EXPECT_EQ(r, (TransformResult{TransformStatus::DECLINED,
                                    "Pad with input where src_channels % 4 "
                                    "!= 0"}));
    } else {
      EXPECT_EQ(r.message,
                "Removed padding with zeroes in appended channels dimension");
      EXPECT_THAT(b.Types(), ElementsAre("add"));
    }
  }
}

// The pad adds 1 to height and width on each side and turns 4x4 into 6x6.
TEST(MergePaddingWith2DTest, ZeroPaddingJoinsTheConvolutionNotThePooling) {
  struct Case {
    const char* type;
    int existing_padding;
    TransformResult result;
    int expected_padding;
  };
  const std::string added =
      "Added padding: prepended = {h = 1, w = 1}, appended = { h = 1, w = 1}";
  // The merged padding is the existing padding plus 1, so 0 becomes 1 and 2 becomes 3. Pooling is
  // declined and keeps its pad node.
  for (const Case& c : std::vector<Case>{
           {"convolution_2d", 0, {TransformStatus::APPLIED, added}, 1},
           {"convolution_2d", 2, {TransformStatus::APPLIED, added}, 3},
           {"depthwise_convolution", 0, {TransformStatus::APPLIED, added}, 1},
           {"pooling_2d",
            0,
            {TransformStatus::DECLINED,
             "Zero padding is not merged into pooling: it would change the "
             "results at the borders."},
            0},
       }) {
    SCOPED_TRACE(c.type);
    Builder b;
    PadAttributes pad;
    pad.prepended = pad.appended = BHWC(0, 1, 1, 0);
    Value* padded;
    Node* pad_node = b.Chain("pad", pad, b.NewValue(BHWC(1, 4, 4, 2)),
                             BHWC(1, 6, 6, 2), &padded);
    std::any attr;
    const Padding2D existing = Pad2D(c.existing_padding, c.existing_padding);
    if (std::string(c.type) == "pooling_2d") {
      Pooling2DAttributes pool;
      pool.padding = existing;
      attr = pool;
    } else if (std::string(c.type) == "convolution_2d") {
      Convolution2DAttributes conv = Conv(OHWI(2, 3, 3, 2));
      conv.padding = existing;
      attr = conv;
    } else {
      DepthwiseConvolution2DAttributes dw;
      dw.weights = Weights(OHWI(1, 3, 3, 2), 1);
      dw.padding = existing;
      attr = dw;
    }
    Node* op = b.Chain(c.type, attr, padded, BHWC(1, 4, 4, 2));
    auto pass = std::string(c.type) == "pooling_2d"
                    ? NewMergePaddingWithPooling()
                : std::string(c.type) == "convolution_2d"
                    ? NewMergePaddingWithConvolution2D()
                    : NewMergePaddingWithDepthwiseConvolution();
    EXPECT_EQ(RunOnPair(pass.get(), pad_node, op, &b.graph), c.result);
    if (c.result.status != TransformStatus::APPLIED) continue;
    // After merging, only the convolution node remains.
    ASSERT_EQ(b.graph.nodes().size(), 1u);
    const Convolution2DAttributes* conv =
        std::string(c.type) == "convolution_2d"
            ? op->operation.TryGetAttributes<Convolution2DAttributes>()
            : op->operation
                  .TryGetAttributes<DepthwiseConvolution2DAttributes>();
    EXPECT_EQ(conv->padding, Pad2D(c.expected_padding, c.expected_padding));
  }
  // Channel padding or reflection stays in front.
  for (bool reflect : {false, true}) {
    Builder b;
    PadAttributes pad;
    pad.type =
        reflect ? PaddingContentType::REFLECT : PaddingContentType::ZEROS;
    pad.prepended = BHWC(0, 1, 1, 0);
    pad.appended = BHWC(0, 1, 1, reflect ? 0 : 2);
    Value* padded;
    Node* pad_node = b.Chain("pad", pad, b.NewValue(BHWC(1, 4, 4, 2)),
                             BHWC(1, 6, 6, 4), &padded);
    Node* op = b.Chain("convolution_2d", Conv(OHWI(2, 3, 3, 4)), padded,
                       BHWC(1, 4, 4, 2));
    auto pass = NewMergePaddingWithConvolution2D();
    EXPECT_EQ(RunOnPair(pass.get(), pad_node, op, &b.graph).status,
              TransformStatus::DECLINED);
  }
}

// The convolution starts without a bias, so the bias becomes exactly what the add contributes.
TEST(FuseAfterConvolutionTest, AddAndMulIntoWeightsAndBias) {
  {
    // An add of 8 values: the bias becomes those values.
    for (const TensorOrScalar& param : std::vector<TensorOrScalar>{
             LinearOf({1, 2, 3, 4, 5, 6, 7, 8}), 0.5f}) {
      Builder b;
      Value* conv_out;
      Node* conv =
          b.Chain("convolution_2d", Conv(OHWI(8, 1, 1, 2)),
                  b.NewValue(BHWC(1, 2, 2, 2)), BHWC(1, 2, 2, 8), &conv_out);
      Node* add = b.Chain("add", Param(param), conv_out, BHWC(1, 2, 2, 8));
      auto pass = NewMergeConvolutionWithAdd();
      EXPECT_EQ(RunOnPair(pass.get(), conv, add, &b.graph), kApplied);
      ASSERT_THAT(b.Types(), ElementsAre("convolution_2d"));
      const auto& bias =
          conv->operation.TryGetAttributes<Convolution2DAttributes>()->bias;
      // The variant index tells the linear tensor case apart from the float scalar case.
      if (param.index() == 2) {
        EXPECT_THAT(bias.data, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
      } else {
        EXPECT_THAT(bias.data, ElementsAreArray(std::vector<float>(8, 0.5f)));
      }
    }
  }
  // Depthwise, 3 channels, multiplier 2: position c * 2 + m scales (m, c).
  Builder b;
  DepthwiseConvolution2DAttributes dw;
  // O = 2 is the multiplier and I = 3 is the channel count. Weight (m, c) is stored at m * 3 + c.
  dw.weights = Weights(OHWI(2, 1, 1, 3), 1.0f);
  dw.bias = LinearOf({1, 1, 1, 1, 1, 1});
  dw.padding = Pad2D(0, 0);
  Value* dw_out;
  Node* conv = b.Chain("depthwise_convolution", dw,
                       b.NewValue(BHWC(1, 2, 2, 3)), BHWC(1, 2, 2, 6), &dw_out);
  Node* mul = b.Chain("mul", Param(LinearOf({1, 2, 3, 4, 5, 6})), dw_out,
                      BHWC(1, 2, 2, 6));
  auto pass = NewMergeConvolutionWithMul();
  // Tracing the mul: m = 0 takes positions 0, 2 and 4 (values 1, 3, 5), and m = 1 takes positions
  // 1, 3 and 5 (values 2, 4, 6). The unit bias is scaled in output order, giving 1 to 6.
  EXPECT_EQ(RunOnPair(pass.get(), conv, mul, &b.graph), kApplied);
  const auto* attr =
      conv->operation.TryGetAttributes<DepthwiseConvolution2DAttributes>();
  // W[m][0][0][c] for m = 0 then 1, c = 0..2.
  EXPECT_THAT(attr->weights.data, ElementsAre(1, 3, 5, 2, 4, 6));
  EXPECT_THAT(attr->bias.data, ElementsAre(1, 2, 3, 4, 5, 6));
}

TEST(FuseAfterConvolutionTest, MismatchesAreDeclinedOrSkipped) {
  struct Case {
    const char* name;
    std::string type;
    std::any attributes;
    bool runtime_weights;
    TransformResult result;
  };
  Tensor<HWC, DataType::FLOAT32> hwc;
  hwc.shape = HWC(2, 2, 4);
  hwc.data.assign(16, 1);
  const std::string mul_forms =
      "This fuse applicable only for broadcast or scalar multiplication.";
  // An empty attribute any is skipped instead of declined. Extra weights fed in as a runtime value
  // make the convolution ineligible. A linear constant must hold at least one value per output
  // channel.
  for (const Case& c : std::vector<Case>{
           {"integer scalar",
            "mul",
            Param(std::variant<float, int32_t, uint32_t>(int32_t{2})),
            false,
            {TransformStatus::DECLINED, mul_forms}},
           {"hwc tensor",
            "mul",
            Param(hwc),
            false,
            {TransformStatus::DECLINED, mul_forms}},
           {"two runtime values", "mul", {}, false, kSkipped},
           {"runtime weights",
            "add",
            Param(1.0f),
            true,
            {TransformStatus::DECLINED,
             "This fusion is only applicable to ops with one runtime input."}},
           // Three values for four output channels would be read past.
           {"short linear",
            "mul",
            Param(LinearOf({1, 2, 3})),
            false,
            {TransformStatus::DECLINED,
             "The constant holds fewer values than the channels it scales."}},
       }) {
    SCOPED_TRACE(c.name);
    Builder b;
    std::vector<Value*> conv_inputs = {b.NewValue(BHWC(1, 2, 2, 2))};
    if (c.runtime_weights) conv_inputs.push_back(b.NewValue(BHWC(4, 1, 1, 2)));
    Value* conv_out = b.NewValue(BHWC(1, 2, 2, 4));
    Node* conv = b.Add("convolution_2d", Conv(OHWI(4, 1, 1, 2)), conv_inputs,
                       {conv_out});
    Node* op = b.Chain(c.type, c.attributes, conv_out, BHWC(1, 2, 2, 4));
    auto pass = c.type == "mul" ? NewMergeConvolutionWithMul()
                                : NewMergeConvolutionWithAdd();
    EXPECT_EQ(RunOnPair(pass.get(), conv, op, &b.graph), c.result);
    EXPECT_EQ(b.graph.nodes().size(), 2u);
  }
}

// The weights are all ones and there is no starting bias. Adding 1 before the convolution adds the
// sum of its 3 * 3 * 2 weights, which gives a bias of 18.
TEST(FuseBeforeConvolutionTest, AddAndMulIntoTheNextNode) {
  {
    // 1.0 added in front of a 3x3 conv with 2 input channels of ones.
    Builder b;
    Value* added;
    Node* add = b.Chain("add", Param(1.0f), b.NewValue(BHWC(1, 5, 5, 2)),
                        BHWC(1, 5, 5, 2), &added);
    Node* conv = b.Chain("convolution_2d", Conv(OHWI(1, 3, 3, 2)), added,
                         BHWC(1, 3, 3, 1));
    auto pass = NewMergeAddWithConvolution();
    EXPECT_EQ(RunOnPair(pass.get(), add, conv, &b.graph), kApplied);
    EXPECT_THAT(
        conv->operation.TryGetAttributes<Convolution2DAttributes>()->bias.data,
        ElementsAre(18));
  }
  {
    // A multiplication scales the fully connected layer's columns.
    Builder b;
    Value* scaled;
    Node* mul =
        b.Chain("mul", Param(LinearOf({2, 3})), b.NewValue(BHWC(1, 1, 1, 2)),
                BHWC(1, 1, 1, 2), &scaled);
    FullyConnectedAttributes fc;
    fc.weights = Weights(OHWI(2, 1, 1, 2), 1.0f);
    fc.bias = LinearOf({5, 5});
    Node* node = b.Chain("fully_connected", fc, scaled, BHWC(1, 1, 1, 2));
    auto pass = NewMergeMulWithConvolution();
    EXPECT_EQ(RunOnPair(pass.get(), mul, node, &b.graph), kApplied);
    const auto* attr =
        node->operation.TryGetAttributes<FullyConnectedAttributes>();
    EXPECT_THAT(attr->weights.data, ElementsAre(2, 3, 2, 3));
    EXPECT_THAT(attr->bias.data, ElementsAre(5, 5));
  }
  struct Case {
    const char* name;
    std::string next_type;
    Padding2D padding;
    int groups;
    std::string first_type;
    TensorOrScalar param;
    TransformStatus status;
  };
  // A padded convolution would see zeros rather than the added constant, and a grouped add is
  // declined too. Depthwise is skipped for add. A grouped per-channel mul is declined, but a
  // grouped scalar mul is applied, because it scales every weight equally.
  for (const Case& c : std::vector<Case>{
           {"padded", "convolution_2d", Pad2D(1, 1), 1, "add", 1.0f,
            TransformStatus::DECLINED},
           {"grouped add", "convolution_2d", Pad2D(0, 0), 2, "add", 1.0f,
            TransformStatus::DECLINED},
           {"depthwise", "depthwise_convolution", Pad2D(0, 0), 1, "add", 1.0f,
            TransformStatus::SKIPPED},
           // A grouped convolution's weights index one group's channels.
           {"grouped per-channel mul", "convolution_2d", Pad2D(0, 0), 2, "mul",
            LinearOf({1, 2, 3, 4}), TransformStatus::DECLINED},
           {"grouped scalar mul", "convolution_2d", Pad2D(0, 0), 2, "mul", 2.0f,
            TransformStatus::APPLIED},
       }) {
    SCOPED_TRACE(c.name);
    Builder b;
    Value* first_out;
    Node* first =
        b.Chain(c.first_type, Param(c.param), b.NewValue(BHWC(1, 4, 4, 4)),
                BHWC(1, 4, 4, 4), &first_out);
    std::any attr;
    if (c.next_type == "convolution_2d") {
      // Each group reads 4 / groups input channels, so groups = 2 gives weights with 2 input
      // channels.
      Convolution2DAttributes conv = Conv(OHWI(4, 1, 1, 4 / c.groups));
      conv.padding = c.padding;
      conv.groups = c.groups;
      attr = conv;
    } else {
      DepthwiseConvolution2DAttributes dw;
      dw.weights = Weights(OHWI(1, 1, 1, 4), 1);
      dw.padding = c.padding;
      attr = dw;
    }
    Node* next = b.Chain(c.next_type, attr, first_out, BHWC(1, 4, 4, 4));
    auto pass = c.first_type == "add" ? NewMergeAddWithConvolution()
                                      : NewMergeMulWithConvolution();
    EXPECT_EQ(RunOnPair(pass.get(), first, next, &b.graph).status, c.status);
  }
}

// The 1x1 convolution has weights of ones and a bias of 1. The mul {2, 3} scales output channel 0
// by 2 and channel 1 by 3, so the weights become 2, 2, 3, 3.
TEST(ModelTransformationsTest, ConvolutionMulAddBecomeOneConvolution) {
  Builder b;
  Value* conv_out;
  Convolution2DAttributes conv_attr = Conv(OHWI(2, 1, 1, 2), 1.0f);
  conv_attr.bias = LinearOf({1, 1});
  b.Chain("convolution_2d", conv_attr, b.NewValue(BHWC(1, 2, 2, 2)),
          BHWC(1, 2, 2, 2), &conv_out);
  Value* mul_out;
  b.Chain("mul", Param(LinearOf({2, 3})), conv_out, BHWC(1, 2, 2, 2), &mul_out);
  b.Chain("add", Param(LinearOf({10, 20})), mul_out, BHWC(1, 2, 2, 2));
  ModelTransformer transformer(&b.graph);
  ASSERT_TRUE(ApplyModelTransformations(&transformer));
  ASSERT_THAT(b.Types(), ElementsAre("convolution_2d"));
  const auto* attr =
      b.graph.nodes()[0]->operation.TryGetAttributes<Convolution2DAttributes>();
  EXPECT_THAT(attr->weights.data, ElementsAre(2, 2, 3, 3));
  // Scaled first, then added: (1 * 2 + 10, 1 * 3 + 20).
  EXPECT_THAT(attr->bias.data, ElementsAre(12, 23));
}

TEST(ModelTransformationsTest, InvalidStopsThePipeline) {
  Builder b;
  Value* relu_out;
  b.Chain("relu", ReLUAttributes(), b.NewValue(BHWC(1, 2, 2, 2)),
          BHWC(1, 2, 2, 2), &relu_out);
  // The add carries no attributes, so remove_single_input_add returns INVALID and no later pass
  // runs.
  b.Chain("add", std::any(), relu_out, BHWC(1, 2, 2, 2));
  ModelTransformer transformer(&b.graph);
  EXPECT_FALSE(ApplyModelTransformations(&transformer));
  EXPECT_EQ(transformer.last_transformation_message(),
            "Node 1 of type \"add\" carries no ElementwiseAttributes.");

  Builder backend;
  Convolution2DAttributes conv = Conv(OHWI(2, 1, 1, 2));
  // Three bias values for two output channels make add_bias INVALID. The status message names that
  // pass instead of carrying the pass's own message.
  conv.bias = LinearOf({1, 2, 3});
  backend.Chain("convolution_2d", conv, backend.NewValue(BHWC(1, 2, 2, 2)),
                BHWC(1, 2, 2, 2));
  ModelTransformer backend_transformer(&backend.graph);
  EXPECT_EQ(ApplyBackendTransformations(&backend_transformer).message(),
            "Invalid add_bias transform");
}

}  // namespace
}  // namespace sorvane
