/*
 * Tests the thin pointwise fuser through its public parts: the weight-size formula and IsConv1x1,
 * which lone first stages ReserveNode accepts per device and precision, how many convolutions a
 * chain reserves before the budget stops it, the exact float layout of "constants", and which
 * chains TryThinPointwiseFuser turns into one operation. Each test builds a small graph with Chain
 * and runs the fuser on a GpuInfo parsed from a device name. Later tests search the generated
 * kernel text. The last runs the kernel against a host reference, once as generated and once with
 * its batch reference rewritten, to show the comparison notices the change.
 */
#include "sorvane/common/tasks/special/thin_pointwise_fuser.h"

#include <any>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "gtest/gtest.h"
#include "sorvane/pelkar/single_op_runner.h"

namespace sorvane::thin_pointwise_fuser_test {
namespace {

using S = TensorStorageType;
constexpr CalculationsPrecision kF32 = CalculationsPrecision::F32;
constexpr CalculationsPrecision kF32F16 = CalculationsPrecision::F32_F16;
constexpr CalculationsPrecision kF16 = CalculationsPrecision::F16;

// Only the description string and the Vulkan API feed the GpuInfo, so every vendor- or
// model-specific expectation below rests on that string. The Mali cases also rest on this API, as
// their expectations assume no zero clamp.
GpuInfo Gpu(const std::string& name) {
  GpuInfo gpu;
  GetGpuInfoFromDeviceDescription(name, GpuApi::kVulkan, &gpu);
  return gpu;
}

// Weights numbered so that every slot of a layout is told apart.
Convolution2DAttributes Conv(int o, int kh, int kw, int i, int stride = 1,
                             int pad = 0) {
  Convolution2DAttributes attr;
  attr.weights.shape = OHWI(o, kh, kw, i);
  // Weights run 1, 2, 3 … in OHWI order, so a misplaced slot shows as a wrong number. For example,
  // Conv(8, 1, 1, 8) holds 1..64 with biases -1..-7, and the eighth bias must come from the
  // fuser's zero padding.
  for (int n = 0; n < o * kh * kw * i; ++n) {
    attr.weights.data.push_back(static_cast<float>(n + 1));
  }
  attr.bias.shape = Linear(o - 1);  // one short: padded with zero
  for (int n = 0; n < o - 1; ++n) attr.bias.data.push_back(-1.0f - n);
  // Stride and padding are the same on both axes. At stride 1, a pad of k / 2 keeps an odd
  // kernel's output at the input size.
  attr.strides = HW(stride, stride);
  attr.padding.prepended = HW(pad, pad);
  attr.padding.appended = HW(pad, pad);
  return attr;
}

DepthwiseConvolution2DAttributes Depthwise(int c, int k) {
  DepthwiseConvolution2DAttributes attr;
  static_cast<Convolution2DAttributes&>(attr) = Conv(1, k, k, c, 1, k / 2);
  attr.bias.shape = Linear(c);
  attr.bias.data.clear();
  for (int n = 0; n < c; ++n) attr.bias.data.push_back(-1.0f - n);
  return attr;
}

// A linear chain of nodes over values of `channels` at 8x8.
struct Chain {
  // values[0] is the chain input, and values[i + 1] is written by nodes[i]. Every value, including
  // extra operands made through NewValue, gets one descriptor entry.
  GraphFloat32 graph;
  std::vector<Value*> values;
  std::vector<Node*> nodes;
  std::map<ValueId, TensorDescriptor> descriptors;

  explicit Chain(int channels, int batch = 1) {
    values.push_back(NewValue(BHWC(batch, 8, 8, channels)));
  }
  Value* NewValue(const BHWC& shape) {
    Value* v = graph.NewValue();
    v->tensor.shape = shape;
    // All values start as FLOAT16 2D textures. The runner test swaps these for FLOAT32 buffers.
    TensorDescriptor d(DataType::FLOAT16, S::TEXTURE_2D, Layout::BHWC);
    d.SetBHWCShape(shape);
    descriptors[v->id] = d;
    return v;
  }
  // Appends `type` reading the last value (and `second`), writing
  // `channels` at the same size.
  Node* Add(const std::string& type, std::any attributes, int channels,
            Value* second = nullptr) {
    Node* node = graph.NewNode();
    node->operation.type = type;
    node->operation.attributes = std::move(attributes);
    // Only the channel count changes, so a strided step leaves a wrong height and width that the
    // caller must overwrite, as the prelu case does.
    BHWC shape = values.back()->tensor.shape;
    shape.c = channels;
    Value* out = NewValue(shape);
    // The last value is attached first, so `second` becomes the node's second input.
    EXPECT_TRUE(graph.AddConsumer(node->id, values.back()->id).ok());
    if (second != nullptr) {
      EXPECT_TRUE(graph.AddConsumer(node->id, second->id).ok());
    }
    EXPECT_TRUE(graph.SetProducer(node->id, out->id).ok());
    values.push_back(out);
    nodes.push_back(node);
    return node;
  }
};

TEST(ThinPointwiseFuserTest, ConvWeightsSize) {
  struct Case {
    Convolution2DAttributes attr;
    CalculationsPrecision precision;
    int bytes;
  };
  // Trace of the third case: 5 outputs make 2 dst slices and 3 inputs make 1 src slice, giving 4 x
  // 2 x (9 x 1 x 4 + 1) = 296 elements. At 2 bytes, since F32_F16 counts like F16, that is 592
  // bytes.
  for (const Case& c : std::vector<Case>{
           {Conv(8, 1, 1, 8), kF32, 4 * 2 * (2 * 4 + 1) * 4},
           {Conv(8, 1, 1, 8), kF16, 4 * 2 * (2 * 4 + 1) * 2},
           {Conv(5, 3, 3, 3), kF32F16, 4 * 2 * (9 * 1 * 4 + 1) * 2},
           {Conv(32, 1, 1, 32), kF32, 4 * 8 * (8 * 4 + 1) * 4},
       }) {
    EXPECT_EQ(GetConvWeightsSize(c.attr, c.precision), c.bytes);
  }
  EXPECT_TRUE(IsConv1x1(Conv(4, 1, 1, 4)));
  EXPECT_FALSE(IsConv1x1(Conv(4, 1, 1, 4, 2)));
  EXPECT_FALSE(IsConv1x1(Conv(4, 3, 3, 4)));
  Convolution2DAttributes dilated = Conv(4, 1, 1, 4);
  dilated.dilations = HW(2, 1);
  EXPECT_FALSE(IsConv1x1(dilated));
}

// Whether a first stage alone is reserved: the size limits per vendor and
// precision.
TEST(ThinPointwiseFuserTest, SizeLimitsOfTheFirstStage) {
  struct Case {
    const char* gpu;
    CalculationsPrecision precision;
    bool depthwise;
    int k;      // kernel side
    int cin;
    int cout;   // convolution only
    bool accepted;
  };
  // The Apple case is refused though its 8 outputs meet both listed dst limits, so the 17 inputs
  // must break a separate bound.
  for (const Case& c : std::vector<Case>{
           // Apple and Intel: F16 dst <= 16, k <= 256; else 8 and 128.
           {"intel uhd", kF16, false, 1, 16, 16, true},
           {"intel uhd", kF16, false, 1, 16, 20, false},
           {"intel uhd", kF32, false, 1, 16, 8, true},
           {"intel uhd", kF32, false, 1, 16, 12, false},
           {"apple m1", kF32F16, false, 1, 17, 8, false},
           // Others: F16 dst <= 32, k <= 1024; F32 k <= 512.
           {"nvidia geforce", kF16, false, 1, 32, 32, true},
           {"nvidia geforce", kF16, false, 1, 32, 36, false},
           {"nvidia geforce", kF32, false, 1, 16, 32, true},
           {"nvidia geforce", kF32, false, 1, 20, 32, false},
           {"amd radeon", kF32, false, 1, 8, 8, true},
           // Mali: F16 only; off 1x1 it needs zero clamp, never on Vulkan.
           {"mali-g78", kF32, false, 1, 8, 8, false},
           {"mali-g78", kF16, false, 1, 8, 20, true},
           {"mali-g78", kF16, false, 3, 8, 8, false},
           {"mali-g76", kF16, false, 1, 8, 20, false},
           {"mali-g76", kF16, false, 1, 8, 16, true},
           // Depthwise: Apple and Intel ch <= 16, k <= 144.
           {"intel uhd", kF16, true, 3, 16, 0, true},
           {"intel uhd", kF16, true, 3, 20, 0, false},
           {"apple m1", kF32, true, 5, 8, 0, false},
           // Others: F16 ch <= 32, k <= 288; F32 ch <= 16, k <= 144.
           {"nvidia geforce", kF16, true, 3, 32, 0, true},
           {"nvidia geforce", kF16, true, 3, 36, 0, false},
           {"nvidia geforce", kF32, true, 3, 16, 0, true},
           {"amd radeon", kF32F16, true, 3, 20, 0, false},
           {"mali-g78", kF16, true, 3, 8, 0, false},  // no zero clamp
       }) {
    SCOPED_TRACE(absl::StrCat(c.gpu, " precision ", static_cast<int>(c.precision),
                              c.depthwise ? " dw " : " conv ", c.k, "x", c.k,
                              " ", c.cin, "->", c.cout));
    // A one-node chain, so ReserveNode on that node judges the first stage alone.
    Chain chain(c.cin);
    Node* node =
        c.depthwise
            ? chain.Add("depthwise_convolution", Depthwise(c.cin, c.k), c.cin)
            : chain.Add("convolution_2d", Conv(c.cout, c.k, c.k, c.cin),
                        c.cout);
    std::set<NodeId> consumed;
    ThinPointwiseFuser fuser(c.precision, &chain.graph, &chain.descriptors,
                             &consumed);
    EXPECT_EQ(fuser.ReserveNode(Gpu(c.gpu), node), c.accepted);
  }
}

// How many convolutions a chain takes before the budget ends it.
TEST(ThinPointwiseFuserTest, ConvolutionBudget) {
  struct Case {
    const char* gpu;
    CalculationsPrecision precision;
    bool depthwise_first;
    int channels;
    int reserved;
  };
  // At F32 with 16 channels, each 1x1 is 4 x 4 x (4 x 4 + 1) x 4 = 1088 bytes. Two make 2176, and
  // a third would make 3264, past 3072. On the AMD device, the depthwise-first case reserves one
  // node more, so the depthwise stage does not count against its one convolution.
  for (const Case& c : std::vector<Case>{
           // 3 convolutions, 3072 bytes.
           {"nvidia geforce", kF16, false, 8, 3},
           // 8->8 1x1 at F32 is 576 bytes: the fourth would pass 3072.
           {"nvidia geforce", kF32, true, 8, 4},
           {"nvidia geforce", kF32, false, 16, 2},  // 16x16 1x1 is 1088 bytes
           {"intel uhd", kF16, false, 8, 3},
           // One convolution, 1024 bytes.
           {"amd radeon", kF16, false, 8, 1},
           {"amd radeon", kF16, true, 8, 2},
           {"mali-g76", kF16, false, 8, 1},
       }) {
    SCOPED_TRACE(absl::StrCat(c.gpu, " ", static_cast<int>(c.precision),
                              c.depthwise_first ? " dw" : " conv"));
    // Five nodes: a first stage, then four 1x1 convolutions of equal width. The loop stops at the
    // first refusal, so `reserved` is the longest prefix accepted.
    Chain chain(c.channels);
    if (c.depthwise_first) {
      chain.Add("depthwise_convolution", Depthwise(c.channels, 3), c.channels);
    } else {
      chain.Add("convolution_2d", Conv(c.channels, 1, 1, c.channels),
                c.channels);
    }
    for (int i = 0; i < 4; ++i) {
      chain.Add("convolution_2d", Conv(c.channels, 1, 1, c.channels),
                c.channels);
    }
    std::set<NodeId> consumed;
    ThinPointwiseFuser fuser(c.precision, &chain.graph, &chain.descriptors,
                             &consumed);
    const GpuInfo gpu = Gpu(c.gpu);
    int reserved = 0;
    for (Node* node : chain.nodes) {
      if (!fuser.ReserveNode(gpu, node)) break;
      ++reserved;
    }
    EXPECT_EQ(reserved, c.reserved);
  }
}

// The constants of each stage against the layout written out element by
// element.
TEST(ThinPointwiseFuserTest, ConstantsLayout) {
  Chain chain(6);
  std::set<NodeId> consumed;
  ThinPointwiseFuser fuser(kF32, &chain.graph, &chain.descriptors, &consumed);
  const DepthwiseConvolution2DAttributes dw = Depthwise(6, 3);
  const Convolution2DAttributes conv = Conv(6, 3, 3, 5);
  const Convolution2DAttributes c1x1 = Conv(5, 1, 1, 6);
  // Reads an OHWI weight, returning zero for any output or input index past the real shape. This
  // stands in for the padding lanes.
  const auto w = [](const Convolution2DAttributes& a, int o, int y, int x,
                    int i) {
    const OHWI& s = a.weights.shape;
    return o < s.o && i < s.i
               ? a.weights.data[((o * s.h + y) * s.w + x) * s.i + i]
               : 0.0f;
  };
  const auto b = [](const Convolution2DAttributes& a, int o) {
    return o < static_cast<int>(a.bias.data.size()) ? a.bias.data[o] : 0.0f;
  };
  // Each stage is a bias block of 8 (two 4-lane slices), then its weights. Depthwise weights run
  // by src slice, y, x and lane. The conv's run by src slice, y, x and dst slice, each a 4x4 block
  // with input outer and output inner. The 1x1's run by dst slice and src slice, with the same 4x4
  // blocks.
  std::vector<float> want;
  for (int c = 0; c < 8; ++c) want.push_back(b(dw, c));
  for (int s = 0; s < 2; ++s)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x)
        for (int j = 0; j < 4; ++j) want.push_back(w(dw, 0, y, x, 4 * s + j));
  for (int c = 0; c < 8; ++c) want.push_back(b(conv, c));
  for (int si = 0; si < 2; ++si)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x)
        for (int so = 0; so < 2; ++so)
          for (int i = 0; i < 4; ++i)
            for (int o = 0; o < 4; ++o)
              want.push_back(w(conv, 4 * so + o, y, x, 4 * si + i));
  for (int c = 0; c < 8; ++c) want.push_back(b(c1x1, c));
  for (int so = 0; so < 2; ++so)
    for (int si = 0; si < 2; ++si)
      for (int i = 0; i < 4; ++i)
        for (int o = 0; o < 4; ++o)
          want.push_back(w(c1x1, 4 * so + o, 0, 0, 4 * si + i));
  // The three routines append to one vector in call order, so each stage's block starts where the
  // previous one ended.
  fuser.AddDepthwiseConvData(dw);
  const size_t dw_floats = fuser.constants().size();
  EXPECT_EQ(dw_floats, 8u * (1 + 9));
  fuser.AddConv2dData(conv);
  // 8 biases plus 2 src slices x 9 taps x 2 dst slices x 16 gives 584 floats, that is 8 x 73. The
  // 5 real inputs and 6 real outputs leave zero lanes in both slices.
  EXPECT_EQ(fuser.constants().size() - dw_floats, 8u * (1 + 9 * 8));
  fuser.AddConv1x1Data(c1x1);
  EXPECT_EQ(fuser.constants(), want);
}

TEST(ThinPointwiseFuserTest, ChainsFuseOrEndWhereThePartsSay) {
  using Build = std::function<void(Chain*)>;
  struct Case {
    const char* name;
    const char* gpu;
    int channels;
    Build build;
    // Empty: refused.
    std::string op_name;
    int consumed = 0;
  };
  const ReLUAttributes relu;
  const auto dw_relu_1x1 = [relu](Chain* c) {
    c->Add("depthwise_convolution", Depthwise(8, 3), 8);
    c->Add("relu", relu, 8);
    c->Add("convolution_2d", Conv(8, 1, 1, 8), 8);
  };
  for (const Case& c : std::vector<Case>{
           {"dw relu 1x1", "nvidia geforce", 8, dw_relu_1x1,
            "dw_conv2d->conv1x1", 3},
           {"trailing relu dropped", "nvidia geforce", 8,
            [&](Chain* c) {
              // The closing relu is dropped, so consumption and the output stop at the 1x1,
              // values[3].
              dw_relu_1x1(c);
              c->Add("relu", relu, 8);
            },
            "dw_conv2d->conv1x1", 3},
           {"lone convolution", "nvidia geforce", 8,
            [&](Chain* c) {
              // A lone 3x3 followed only by a relu has no closing 1x1 left, so nothing is fused.
              c->Add("convolution_2d", Conv(8, 3, 3, 8, 1, 1), 8);
              c->Add("relu", relu, 8);
            },
            "", 0},
           {"relu cannot start", "nvidia geforce", 8,
            [&](Chain* c) {
              // Starting at the relu is refused even though a fusable chain follows it.
              c->Add("relu", relu, 8);
              dw_relu_1x1(c);
            },
            "", 0},
           {"a 3x3 convolution ends the walk", "nvidia geforce", 8,
            [&](Chain* c) {
              dw_relu_1x1(c);
              // The 3x3 after the 1x1 is not taken; the fused chain still ends at the 1x1.
              c->Add("convolution_2d", Conv(8, 3, 3, 8, 1, 1), 8);
            },
            "dw_conv2d->conv1x1", 3},
           {"AMD: conv then 1x1 is past the budget", "amd radeon", 8,
            [&](Chain* c) {
              // The 1x1 after a 3x3 first stage is refused on this device, leaving a chain with no
              // closing 1x1.
              c->Add("convolution_2d", Conv(8, 3, 3, 8, 1, 1), 8);
              c->Add("convolution_2d", Conv(8, 1, 1, 8), 8);
            },
            "", 0},
           {"AMD: dw then 1x1", "amd radeon", 8, dw_relu_1x1,
            "dw_conv2d->conv1x1", 3},
           {"prelu and an add of a graph input join", "nvidia geforce", 8,
            [&](Chain* c) {
              // A value with no producer, so the add reads a graph input.
              Value* other = c->NewValue(BHWC(1, 8, 8, 8));
              c->Add("convolution_2d", Conv(8, 3, 3, 8, 2, 1), 8);
              // With pad 1 and stride 2, a 3x3 maps 8 to (8 + 2 - 3) / 2 + 1 = 4. Chain::Add
              // copied 8x8, so both shapes are set by hand.
              c->values.back()->tensor.shape = BHWC(1, 4, 4, 8);
              other->tensor.shape = BHWC(1, 4, 4, 8);
              PReLUAttributes prelu;
              Tensor<Linear, DataType::FLOAT32> alpha;
              alpha.shape = Linear(8);
              alpha.data.assign(8, 0.25f);
              prelu.alpha = alpha;
              c->Add("prelu", prelu, 8);
              c->Add("add", std::any(), 8, other);
              c->Add("convolution_2d", Conv(4, 1, 1, 8), 4);
            },
            "conv2d->add->conv1x1", 4},
           {"add of a value not yet computed ends the chain",
            "nvidia geforce", 8,
            [&](Chain* c) {
              dw_relu_1x1(c);
              // The add's operand is made by a node outside the chain, so the chain ends before
              // the add and keeps its first three nodes.
              Node* producer = c->graph.NewNode();
              producer->operation.type = "abs";
              Value* other = c->NewValue(BHWC(1, 8, 8, 8));
              EXPECT_TRUE(c->graph.SetProducer(producer->id, other->id).ok());
              c->Add("add", std::any(), 8, other);
              c->Add("convolution_2d", Conv(8, 1, 1, 8), 8);
            },
            "dw_conv2d->conv1x1", 3},
           {"a value read twice ends the chain after it", "nvidia geforce", 8,
            [&](Chain* c) {
              c->Add("depthwise_convolution", Depthwise(8, 3), 8);
              // A second reader of the depthwise output breaks the linear walk right after the
              // first stage, which alone is refused.
              Node* other = c->graph.NewNode();
              other->operation.type = "abs";
              EXPECT_TRUE(
                  c->graph.AddConsumer(other->id, c->values.back()->id).ok());
              c->Add("convolution_2d", Conv(8, 1, 1, 8), 8);
            },
            "", 0},
           {"a last node of two outputs", "nvidia geforce", 8,
            [&](Chain* c) {
              // The last 1x1 gets a second output value with no reader, and the chain is refused.
              dw_relu_1x1(c);
              Value* side = c->NewValue(BHWC(1, 8, 8, 8));
              Node* n = c->nodes[2];
              // A second, unread output makes the value leave the graph.
              EXPECT_TRUE(c->graph.SetProducer(n->id, side->id).ok());
            },
            "", 0},
           {"powervr", "powervr rogue", 8, dw_relu_1x1, "", 0},
           {"midgard", "mali-t880", 8, dw_relu_1x1, "", 0},
       }) {
    SCOPED_TRACE(c.name);
    Chain chain(c.channels);
    c.build(&chain);
    // Seeded with an unrelated id, so the checks show refusal leaves the set as it was and success
    // only adds to it.
    std::set<NodeId> consumed = {500};
    GPUOperationsSubgraph subgraph;
    const absl::Status status = TryThinPointwiseFuser(
        Gpu(c.gpu), kF16, chain.graph, chain.nodes[0]->id, chain.descriptors,
        &consumed, &subgraph);
    if (c.op_name.empty()) {
      EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
      EXPECT_EQ(status.message(), "ThinPointwiseFuser not suitable.");
      EXPECT_EQ(consumed, std::set<NodeId>{500});
      EXPECT_TRUE(subgraph.operations.empty());
      continue;
    }
    ASSERT_TRUE(status.ok()) << status;
    ASSERT_EQ(subgraph.operations.size(), 1u);
    EXPECT_EQ(subgraph.operations[0].name, c.op_name);
    std::set<NodeId> want = {500};
    for (int i = 0; i < c.consumed; ++i) want.insert(chain.nodes[i]->id);
    EXPECT_EQ(consumed, want);
    // The operation writes the output of the last consumed node, not of any dropped trailing step.
    EXPECT_EQ(subgraph.operations[0].output_ids,
              std::vector<int>{static_cast<int>(
                  chain.values[c.consumed]->id)});
  }
}

TEST(ThinPointwiseFuserTest, BorderTapsAddZeroAndBatchesReadTheirOwnOperand) {
  Chain chain(6, /*batch=*/2);
  Value* other = chain.NewValue(BHWC(2, 8, 8, 6));
  chain.Add("depthwise_convolution", Depthwise(6, 3), 6);
  chain.Add("add", std::any(), 6, other);
  chain.Add("convolution_2d", Conv(4, 1, 1, 6), 4);
  std::set<NodeId> consumed;
  GPUOperationsSubgraph subgraph;
  ASSERT_TRUE(TryThinPointwiseFuser(Gpu("nvidia geforce"), kF32F16,
                                    chain.graph, chain.nodes[0]->id,
                                    chain.descriptors, &consumed, &subgraph)
                  .ok());
  const std::string& code = subgraph.operations[0].operation->code_;
  // With batch 2, the add's operand is pointed at the work item's own batch index B.
  EXPECT_TRUE(absl::StrContains(code, "args.src_tensor1.SetBatchRef(B);"));
  // Border taps use the in-bounds conditional rather than scaling by a converted flag.
  EXPECT_TRUE(absl::StrContains(code, "(x_in && y_in) ? "));
  EXPECT_FALSE(absl::StrContains(code, "ucl::Convert<float>(x_in"));
  // F32_F16 computes in float.
  EXPECT_TRUE(absl::StrContains(code, "float4 dw_res_0"));
  EXPECT_FALSE(absl::StrContains(code, "half4 "));
  EXPECT_TRUE(absl::StrContains(code, "Write(ucl::Convert<half4>("));
}

// F32_F16 computes in float: a one-input step is written in float too, as
// a half function of a float value does not compile.
TEST(ThinPointwiseFuserTest, OneInputStepsComputeInTheChainsType) {
  for (CalculationsPrecision precision : {kF32F16, kF16}) {
    SCOPED_TRACE(static_cast<int>(precision));
    Chain chain(6);
    chain.Add("depthwise_convolution", Depthwise(6, 3), 6);
    chain.Add("hard_swish", std::any(), 6);
    chain.Add("convolution_2d", Conv(4, 1, 1, 6), 4);
    std::set<NodeId> consumed;
    GPUOperationsSubgraph subgraph;
    ASSERT_TRUE(TryThinPointwiseFuser(Gpu("amd radeon"), precision,
                                      chain.graph, chain.nodes[0]->id,
                                      chain.descriptors, &consumed, &subgraph)
                    .ok());
    // The one-input step's constant must be built in the chain's compute type: half4 at F16,
    // float4 at F32_F16.
    const std::string& code = subgraph.operations[0].operation->code_;
    const std::string step =
        precision == kF16 ? "ucl::Init<half4>(0.16666667f)"
                          : "ucl::Init<float4>(0.16666667f)";
    EXPECT_TRUE(absl::StrContains(code, step)) << code;
    if (precision == kF32F16) {
      EXPECT_FALSE(absl::StrContains(code, "Init<half4>")) << code;
    }
  }
}

// depthwise 3x3 (SAME) + other + 1x1 to 4 channels over 2x8x8x6 on faked
// NVIDIA: each batch adds its own operand; the kernel without the batch
// reference of that operand is caught.
TEST(ThinPointwiseFuserTest, BatchTwoAddsItsOwnOperandOnLavapipe) {
  Chain chain(6, /*batch=*/2);
  Value* other = chain.NewValue(BHWC(2, 8, 8, 6));
  const DepthwiseConvolution2DAttributes dw = Depthwise(6, 3);
  const Convolution2DAttributes c1x1 = Conv(4, 1, 1, 6);
  chain.Add("depthwise_convolution", dw, 6);
  chain.Add("add", std::any(), 6, other);
  chain.Add("convolution_2d", c1x1, 4);
  // For the runner, every descriptor becomes a FLOAT32 buffer with the same shape.
  for (auto& [id, desc] : chain.descriptors) {
    TensorDescriptor d(DataType::FLOAT32, S::BUFFER, Layout::BHWC);
    d.SetBHWDCShape(desc.GetBHWDCShape());
    desc = d;
  }
  // The inputs are deterministic. x lies in [-0.5, 0.45] and o in [-5, 6], so a wrong operand or
  // tap changes the sums clearly.
  std::vector<float> x(2 * 8 * 8 * 6), o(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<float>((i * 37) % 19) / 19.0f - 0.5f;
    o[i] = static_cast<float>((i * 11) % 23) / 2.0f - 5.0f;
  }
  // Host reference in double. Taps outside the 8x8 image are skipped, which matches zero padding.
  // Depthwise weights index (ky * 3 + kx) * 6 + c from OHWI(1, 3, 3, 6), then the same-position
  // operand of the same batch is added.
  std::vector<float> want;
  for (int b = 0; b < 2; ++b) {
    for (int py = 0; py < 8; ++py) {
      for (int px = 0; px < 8; ++px) {
        float sum[6];
        for (int c = 0; c < 6; ++c) {
          double v = dw.bias.data[c];
          for (int ky = 0; ky < 3; ++ky) {
            for (int kx = 0; kx < 3; ++kx) {
              const int sy = py + ky - 1, sx = px + kx - 1;
              if (sy < 0 || sy >= 8 || sx < 0 || sx >= 8) continue;
              v += x[((b * 8 + sy) * 8 + sx) * 6 + c] *
                   dw.weights.data[(ky * 3 + kx) * 6 + c];
            }
          }
          sum[c] = static_cast<float>(v) + o[((b * 8 + py) * 8 + px) * 6 + c];
        }
        for (int k = 0; k < 4; ++k) {
          // Conv(4, 1, 1, 6) has only 3 biases, so the fourth output adds zero.
          double v = k < 3 ? c1x1.bias.data[k] : 0.0;
          for (int c = 0; c < 6; ++c) v += sum[c] * c1x1.weights.data[k * 6 + c];
          want.push_back(static_cast<float>(v));
        }
      }
    }
  }
  pelkar::SingleOpRunner::Options options;
  options.device_name_override = "nvidia geforce";
  absl::StatusOr<std::unique_ptr<pelkar::SingleOpRunner>> runner =
      pelkar::SingleOpRunner::Create(options);
  ASSERT_TRUE(runner.ok()) << runner.status();
  // The same fused operation is regenerated each pass. The unchanged kernel must match everywhere,
  // and the rewritten one must differ in at least one value.
  for (bool planted : {false, true}) {
    SCOPED_TRACE(planted ? "without the batch reference" : "as made");
    std::set<NodeId> consumed;
    GPUOperationsSubgraph subgraph;
    ASSERT_TRUE(TryThinPointwiseFuser((*runner)->gpu_info(), kF32, chain.graph,
                                      chain.nodes[0]->id, chain.descriptors,
                                      &consumed, &subgraph)
                    .ok());
    GPUOperation& op = *subgraph.operations[0].operation;
    if (planted) {
      // Every batch adds batch 0's operand.
      op.code_ = absl::StrReplaceAll(
          op.code_, {{"args.src_tensor1.SetBatchRef(B);",
                      "args.src_tensor1.SetBatchRef(0);"}});
    }
    absl::StatusOr<std::vector<std::vector<float>>> got = (*runner)->Run(
        std::move(subgraph.operations[0].operation),
        {{chain.descriptors[chain.values[0]->id], x},
         {chain.descriptors[other->id], o}},
        {chain.descriptors[chain.values.back()->id]});
    ASSERT_TRUE(got.ok()) << got.status();
    ASSERT_EQ((*got)[0].size(), want.size());
    int wrong = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      // The tolerance is relative. For example, a wanted 10 allows an error of 1e-4 x 11 = 0.0011,
      // and a wanted 0 allows 1e-4.
      if (std::abs((*got)[0][i] - want[i]) > 1e-4f * (1 + std::abs(want[i]))) {
        ++wrong;
      }
    }
    if (planted) {
      EXPECT_GT(wrong, 0);
    } else {
      EXPECT_EQ(wrong, 0);
    }
  }
}

}  // namespace
}  // namespace sorvane::thin_pointwise_fuser_test
