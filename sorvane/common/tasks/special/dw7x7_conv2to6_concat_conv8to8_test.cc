/*
 * Checks the fused seven-node block against a hand-built graph and against two CPU walks of the
 * same arithmetic. MakeGraph turns a Block of node attributes and a Links set of extra wiring into
 * a GraphFloat32 with tensor descriptors. The match test expects all seven nodes consumed, and the
 * refusal test changes one attribute or link per case and expects NotFound with every output
 * argument unchanged. DirectBlock recomputes the nodes from their attributes and WalkBlock
 * recomputes them from the operation's stored buffer and filters, so their agreement ties the
 * packing to the graph's meaning.
 */
#include "sorvane/common/tasks/special/dw7x7_conv2to6_concat_conv8to8.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/task/qcom_thin_filter_desc.h"
#include "sorvane/common/tasks/tavoro/update_const_test_util.h"

namespace sorvane {
namespace {

using P = CalculationsPrecision;
using S = TensorStorageType;
using update_const_test::Adreno;
using update_const_test::Buffer;
using update_const_test::BufferValues;
using update_const_test::ExpectNear;
using update_const_test::Values;

// An n-long linear tensor filled by Values from `seed`; every bias and PReLU slope below is made
// this way.
Tensor<Linear, DataType::FLOAT32> LinearOf(int n, int seed) {
  Tensor<Linear, DataType::FLOAT32> t;
  t.shape = Linear(n);
  t.data = Values(n, seed);
  return t;
}

// A 1x1 convolution from i to o channels with no padding; the OHWI(o,1,1,i) weights put weight
// (out, in) at out*i+in, and the bias uses seed+1.
Convolution2DAttributes Conv1x1(int i, int o, int seed) {
  Convolution2DAttributes attr;
  attr.padding.prepended = HW(0, 0);
  attr.padding.appended = HW(0, 0);
  attr.weights.shape = OHWI(o, 1, 1, i);
  attr.weights.data = Values(o * i, seed);
  attr.bias = LinearOf(o, seed + 1);
  return attr;
}

// The seven nodes' attributes; each test changes what it refuses.
struct Block {
  DepthwiseConvolution2DAttributes dw;
  Convolution2DAttributes conv0 = Conv1x1(2, 6, 3);
  PReLUAttributes prelu0;
  Pooling2DAttributes pool;
  ConcatAttributes concat;
  Convolution2DAttributes conv1 = Conv1x1(8, 8, 5);
  PReLUAttributes prelu1;
  // An 8x10 source with 2 channels; MakeGraph gives every other value half its height and width.
  BHWC src = BHWC(1, 8, 10, 2);
  // The depthwise padding keeps its output at half the source: with 2 rows prepended and 3
  // appended, height is (8+5-7)/2+1 = 4 and width (10+5-7)/2+1 = 5, the same 4x5 that the 2x2
  // stride-2 pooling gives, so the concatenation lines up.
  Block() {
    dw.strides = HW(2, 2);
    dw.dilations = HW(1, 1);
    dw.padding.prepended = HW(2, 2);
    dw.padding.appended = HW(3, 3);
    // 98 values with the channel innermost: weight (ky, kx, c) sits at (ky*7+kx)*2+c.
    dw.weights.shape = OHWI(1, 7, 7, 2);
    dw.weights.data = Values(98, 7);
    dw.bias = LinearOf(2, 8);
    prelu0.alpha = LinearOf(6, 9);
    prelu1.alpha = LinearOf(8, 10);
    pool.type = PoolingType::MAX;
    pool.kernel = HW(2, 2);
    pool.strides = HW(2, 2);
    pool.padding.prepended = HW(0, 0);
    pool.padding.appended = HW(0, 0);
    concat.axis = Axis::CHANNELS;
  }
};

// Extra links a refusal case adds.
struct Links {
  // By default d0, the concatenation, has a reader besides conv1; turning this off is one of the
  // refusal cases.
  bool d0_second_consumer = true;
  bool d1_second_consumer = false;
  bool pool_second_consumer = false;
  bool pool_unread_output = false;
  bool pool_reads_other_value = false;
  bool pool_output_smaller = false;
  // The source's storage; the match accepts SINGLE_TEXTURE_2D, and TEXTURE_2D is a refusal case.
  S src_storage = S::SINGLE_TEXTURE_2D;
};

// Owns the graph and its descriptors; `dw` is the node matching starts from and `block_nodes` the
// seven nodes a match consumes.
struct Graph {
  GraphFloat32 graph;
  std::map<ValueId, TensorDescriptor> descriptors;
  NodeId dw = 0;
  std::vector<NodeId> block_nodes;
};

std::unique_ptr<Graph> MakeGraph(const Block& b, const Links& l) {
  auto g = std::make_unique<Graph>();
  GraphFloat32& graph = g->graph;
  // Only h and w of `half` are used; each value sets its own channel count.
  const BHWC half(1, b.src.h / 2, b.src.w / 2, 0);
  // Every value gets a FLOAT16 HWC descriptor; source-shaped values take b.src, the rest 1 x h/2 x
  // w/2 x c.
  const auto value = [&](int c, S storage = S::TEXTURE_2D,
                         bool source = false) {
    Value* v = graph.NewValue();
    v->tensor.shape = source ? b.src : BHWC(1, half.h, half.w, c);
    g->descriptors[v->id] =
        TensorDescriptor(DataType::FLOAT16, storage, Layout::HWC);
    return v;
  };
  // Wires inputs as consumers and outputs as produced values; EXPECT_TRUE records a wiring failure
  // without stopping the build.
  const auto node = [&](OperationType type, std::any attr,
                        const std::vector<Value*>& in,
                        const std::vector<Value*>& out) {
    Node* n = graph.NewNode();
    n->operation.type = ToString(type);
    n->operation.attributes = std::move(attr);
    for (Value* v : in) EXPECT_TRUE(graph.AddConsumer(n->id, v->id).ok());
    for (Value* v : out) EXPECT_TRUE(graph.SetProducer(n->id, v->id).ok());
    return n->id;
  };
  Value* src = value(b.src.c, l.src_storage, true);
  // Source-shaped but with no producer and no reader unless the pooling is pointed at it.
  Value* other = value(b.src.c, l.src_storage, true);
  Value* dw_out = value(2);
  Value* conv0_out = value(6);
  Value* prelu0_out = value(6);
  Value* pool_out = value(2);
  // Width 5 becomes 4, so the pooled 4x4 no longer lines up with the convolution path's 4x5.
  if (l.pool_output_smaller) pool_out->tensor.shape.w -= 1;
  Value* d0 = value(8);
  Value* conv1_out = value(8);
  Value* d1 = value(8);
  g->dw = node(OperationType::DEPTHWISE_CONVOLUTION, b.dw, {src}, {dw_out});
  const NodeId conv0 =
      node(OperationType::CONVOLUTION_2D, b.conv0, {dw_out}, {conv0_out});
  const NodeId prelu0 =
      node(OperationType::PRELU, b.prelu0, {conv0_out}, {prelu0_out});
  std::vector<Value*> pool_outputs = {pool_out};
  // An extra pooling output that no node reads.
  if (l.pool_unread_output) pool_outputs.push_back(value(2));
  const NodeId pool =
      node(OperationType::POOLING_2D, b.pool,
           {l.pool_reads_other_value ? other : src}, pool_outputs);
  // The input order sets the channel placement: the six PReLU channels come first and the two
  // pooled ones last, as both CPU walks assume.
  const NodeId concat =
      node(OperationType::CONCAT, b.concat, {prelu0_out, pool_out}, {d0});
  const NodeId conv1 =
      node(OperationType::CONVOLUTION_2D, b.conv1, {d0}, {conv1_out});
  const NodeId prelu1 =
      node(OperationType::PRELU, b.prelu1, {conv1_out}, {d1});
  // d1 always has exactly one reader outside the block; a second one is a refusal case.
  node(OperationType::ABS, std::any(), {d1}, {value(8)});
  if (l.d0_second_consumer) {
    node(OperationType::ABS, std::any(), {d0}, {value(8)});
  }
  if (l.d1_second_consumer) {
    node(OperationType::ABS, std::any(), {d1}, {value(8)});
  }
  if (l.pool_second_consumer) {
    node(OperationType::ABS, std::any(), {pool_out}, {value(2)});
  }
  // The match test compares these as a set, so their order here is free.
  g->block_nodes = {g->dw, conv0, prelu0, concat, pool, conv1, prelu1};
  return g;
}

// The match needs this extension; the plain Adreno("740") lacks it and is used for one refusal
// case.
GpuInfo AcceleratedAdreno() {
  GpuInfo gpu = Adreno("740");
  gpu.opencl_info.extensions.push_back("cl_qcom_accelerated_image_ops");
  return gpu;
}

// A match replaces the seven nodes with one operation of one input, the source, and two outputs,
// d0 and d1.
TEST(DW7x7Conv2To6ConcatConv8to8Test, MatchesTheBlockAndConsumesIt) {
  const std::unique_ptr<Graph> g = MakeGraph(Block(), Links());
  std::set<NodeId> consumed;
  GPUOperationsSubgraph subgraph;
  ASSERT_TRUE(TryDW7x7Conv2To6ConcatConv8to8(AcceleratedAdreno(), P::F16,
                                             g->graph, g->dw, g->descriptors,
                                             &consumed, &subgraph)
                  .ok());
  EXPECT_EQ(consumed, std::set<NodeId>(g->block_nodes.begin(),
                                       g->block_nodes.end()));
  ASSERT_EQ(subgraph.operations.size(), 1u);
  EXPECT_EQ(subgraph.operations[0].name, "dw7x7->conv1x1->pooling->conv1x1");
  EXPECT_EQ(subgraph.operations[0].input_ids.size(), 1u);
  EXPECT_EQ(subgraph.operations[0].output_ids.size(), 2u);
  const GPUOperation& op = *subgraph.operations[0].operation;
  EXPECT_EQ(op.grid_mapping_, GridMapping::kWidthBatchX_HeightDepthY_OneZ);
  EXPECT_GT(op.flops_, 0u);
}

TEST(DW7x7Conv2To6ConcatConv8to8Test, RefusalsLeaveEverythingUntouched) {
  struct Case {
    std::string name;
    std::function<void(Block*, Links*)> change;
    P precision = P::F16;
    bool extension = true;
  };
  // Slopes of only n values, shorter than the 6 and 8 channels the two PReLUs cover.
  const auto short_slopes = [](int n) {
    PReLUAttributes p;
    p.alpha = LinearOf(n, 1);
    return p;
  };
  const std::vector<Case> cases = {
      {"precision F32", [](Block*, Links*) {}, P::F32},
      {"precision F32_F16", [](Block*, Links*) {}, P::F32_F16},
      {"no accelerated image operations", [](Block*, Links*) {}, P::F16,
       false},
      {"source in TEXTURE_2D",
       [](Block*, Links* l) { l->src_storage = S::TEXTURE_2D; }},
      {"depthwise of 3 channels",
       [](Block* b, Links*) {
         // Three channels need 7*7*3 = 147 weights, so the data is resized and only the channel
         // count is off.
         b->dw.weights.shape.i = 3;
         b->dw.weights.data.resize(147);
       }},
      {"depthwise 5x5",
       [](Block* b, Links*) { b->dw.weights.shape = OHWI(1, 5, 5, 2); }},
      {"depthwise padding 3",
       [](Block* b, Links*) { b->dw.padding.prepended = HW(3, 3); }},
      {"depthwise stride 1",
       [](Block* b, Links*) { b->dw.strides = HW(1, 1); }},
      {"pooling output of another size",
       [](Block*, Links* l) { l->pool_output_smaller = true; }},
      {"concatenation along width",
       [](Block* b, Links*) { b->concat.axis = Axis::WIDTH; }},
      {"per-pixel slopes",
       [](Block* b, Links*) {
         // A 4x5x6 HWC alpha of 120 values, one slope per pixel and channel instead of one per
         // channel.
         Tensor<HWC, DataType::FLOAT32> t;
         t.shape = HWC(4, 5, 6);
         t.data = Values(120, 1);
         b->prelu0.alpha = t;
       }},
      {"short first slopes",
       [&](Block* b, Links*) { b->prelu0 = short_slopes(5); }},
      {"short second slopes",
       [&](Block* b, Links*) { b->prelu1 = short_slopes(4); }},
      {"short depthwise bias",
       [](Block* b, Links*) { b->dw.bias = LinearOf(1, 1); }},
      {"short first bias",
       [](Block* b, Links*) { b->conv0.bias = LinearOf(3, 1); }},
      {"long second bias",
       [](Block* b, Links*) { b->conv1.bias = LinearOf(9, 1); }},
      {"first output read by one node",
       [](Block*, Links* l) { l->d0_second_consumer = false; }},
      {"average pooling",
       [](Block* b, Links*) { b->pool.type = PoolingType::AVERAGE; }},
      {"pooling of another value",
       [](Block*, Links* l) { l->pool_reads_other_value = true; }},
      {"second output read twice",
       [](Block*, Links* l) { l->d1_second_consumer = true; }},
      {"pooling output read elsewhere",
       [](Block*, Links* l) { l->pool_second_consumer = true; }},
      {"consumed value is a graph output",
       [](Block*, Links* l) { l->pool_unread_output = true; }},
      {"strided second convolution",
       [](Block* b, Links*) { b->conv1.strides = HW(2, 2); }},
  };
  // Each case starts from a fresh Block and Links, so no change carries over into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Block block;
    Links links;
    c.change(&block, &links);
    const std::unique_ptr<Graph> g = MakeGraph(block, links);
    GpuInfo gpu = c.extension ? AcceleratedAdreno() : Adreno("740");
    // 1000 names no node of the graph; it shows that a refusal neither clears the set nor adds to
    // it.
    std::set<NodeId> consumed = {1000};
    GPUOperationsSubgraph subgraph;
    const absl::Status status = TryDW7x7Conv2To6ConcatConv8to8(
        gpu, c.precision, g->graph, g->dw, g->descriptors, &consumed,
        &subgraph);
    EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(status.message(), "DW7x7Conv2To6ConcatConv8to8 not suitable.");
    EXPECT_EQ(consumed, std::set<NodeId>{1000});
    EXPECT_TRUE(subgraph.operations.empty());
    EXPECT_TRUE(subgraph.new_tensors.empty());
  }
  // An empty bias counts as zeros.
  Block no_bias;
  // An empty second bias passes where the short and long ones above are refused.
  no_bias.conv1.bias = Tensor<Linear, DataType::FLOAT32>();
  const std::unique_ptr<Graph> g = MakeGraph(no_bias, Links());
  std::set<NodeId> consumed;
  GPUOperationsSubgraph subgraph;
  EXPECT_TRUE(TryDW7x7Conv2To6ConcatConv8to8(AcceleratedAdreno(), P::F16,
                                             g->graph, g->dw, g->descriptors,
                                             &consumed, &subgraph)
                  .ok());
}

TEST(DW7x7Conv2To6ConcatConv8to8Test, FilterDescriptor) {
  QcomThinFilterDescriptor filter;
  const GpuInfo gpu = AcceleratedAdreno();
  std::string result;
  // GetHandle with no arguments expands to the name of the filter resource.
  ASSERT_TRUE(filter.PerformSelector(gpu, "GetHandle", {}, {}, &result).ok());
  EXPECT_EQ(result, "filter");
  // An unknown selector and GetHandle with an argument both fail with the same NotFound wording.
  for (const auto& [selector, args] :
       {std::pair<std::string, std::vector<std::string>>{"Read", {}},
        {"GetHandle", {"x"}}}) {
    const absl::Status s =
        filter.PerformSelector(gpu, selector, args, {}, &result);
    EXPECT_EQ(s.code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(s.message(), absl::StrCat("QcomThinFilterDescriptor don't have "
                                        "selector with name - ",
                                        selector));
  }
  // The filter is bound as one custom memory named filter and typed as a read-only weight image.
  const GPUResources r = filter.GetGPUResources(gpu);
  ASSERT_EQ(r.custom_memories.size(), 1u);
  EXPECT_EQ(r.custom_memories[0].first, "filter");
  EXPECT_EQ(r.custom_memories[0].second.type_name,
            "__read_only qcom_weight_image_t");
  EXPECT_EQ(r.GetNames(), std::vector<std::string>{"filter"});

  Block b;
  std::vector<uint8_t> data;
  // Channel 1 alone: 49 half values, 98 bytes.
  CreateFilterDataFromDepthwiseWeights(b.dw, 1, &data);
  ASSERT_EQ(data.size(), 98u);
  const half* h = reinterpret_cast<const half*>(data.data());
  // Element (row 3, column 4) is index 25 of the filter and index 25*2+1 = 51 of the interleaved
  // weights, so the filter takes every second weight starting at the channel.
  EXPECT_EQ(static_cast<float>(h[3 * 7 + 4]),
            static_cast<float>(half(b.dw.weights.data[(3 * 7 + 4) * 2 + 1])));
}

// The block's seven nodes on the CPU, every parameter rounded to half as
// the operation stores it.
struct Outputs {
  // Each is h/2 x w/2 x 8 in HWC order: d0 is the concatenation, d1 the second PReLU.
  std::vector<float> d0, d1;
};

// Follows the nodes literally; only parameters are rounded through half, while the source values x
// are used as they are.
Outputs DirectBlock(const Block& b, const std::vector<float>& x) {
  const auto r = [](float v) { return static_cast<float>(half(v)); };
  const int h = b.src.h / 2, w = b.src.w / 2;
  const auto at = [&](int y, int xx, int c) {
    // Reads outside the source give zero, which is how the depthwise padding enters.
    if (y < 0 || y >= b.src.h || xx < 0 || xx >= b.src.w) return 0.0f;
    return x[(y * b.src.w + xx) * 2 + c];
  };
  Outputs out{std::vector<float>(h * w * 8), std::vector<float>(h * w * 8)};
  const auto& s0 =
      std::get<Tensor<Linear, DataType::FLOAT32>>(b.prelu0.alpha).data;
  const auto& s1 =
      std::get<Tensor<Linear, DataType::FLOAT32>>(b.prelu1.alpha).data;
  for (int y = 0; y < h; ++y)
    for (int xx = 0; xx < w; ++xx) {
      float dw[2];
      for (int c = 0; c < 2; ++c) {
        dw[c] = r(b.dw.bias.data[c]);
        // The source row is 2y-2+ky for stride 2 and 2 prepended rows; for y = 0 the taps on rows
        // -2 and -1 fall in the padding.
        for (int ky = 0; ky < 7; ++ky)
          for (int kx = 0; kx < 7; ++kx)
            dw[c] += r(b.dw.weights.data[(ky * 7 + kx) * 2 + c]) *
                     at(2 * y - 2 + ky, 2 * xx - 2 + kx, c);
      }
      float d0[8];
      for (int o = 0; o < 6; ++o) {
        float v = r(b.conv0.bias.data[o]);
        for (int i = 0; i < 2; ++i) v += r(b.conv0.weights.data[o * 2 + i]) * dw[i];
        // One slope per channel, applied only to negative values.
        d0[o] = v >= 0 ? v : v * r(s0[o]);
      }
      for (int c = 0; c < 2; ++c) {
        // Max over the 2x2 window at (2y, 2xx), stored after the six convolution channels.
        d0[6 + c] = std::max({at(2 * y, 2 * xx, c), at(2 * y, 2 * xx + 1, c),
                              at(2 * y + 1, 2 * xx, c),
                              at(2 * y + 1, 2 * xx + 1, c)});
      }
      for (int o = 0; o < 8; ++o) {
        out.d0[(y * w + xx) * 8 + o] = d0[o];
        float v = r(b.conv1.bias.data[o]);
        // conv1 weight (o, i) sits at o*8+i and reads all eight concatenated channels, the pooled
        // ones included.
        for (int i = 0; i < 8; ++i) v += r(b.conv1.weights.data[o * 8 + i]) * d0[i];
        out.d1[(y * w + xx) * 8 + o] = v >= 0 ? v : v * r(s1[o]);
      }
    }
  return out;
}

// The fixed kernel's steps over its 108 values and its two filters. The
// hardware calls are taken as: the 7x7 filter centred on the texel at the
// sampling point, and the 2x2 texels whose shared corner it is.
Outputs WalkBlock(const GPUOperation& op, const BHWC& src,
             const std::vector<float>& x) {
  // 108 floats are 27 vec4: vec 0 holds the depthwise biases and conv0 biases 0-1, vec 1 conv0
  // biases 2-5, vecs 2-4 conv0 weights, 5-6 the first slopes, 7-8 conv1 biases, 9-24 conv1 weights
  // and 25-26 the second slopes.
  const std::vector<float> v = BufferValues(*Buffer(op, "weights"));
  EXPECT_EQ(v.size(), 108u);
  const auto k = [&](int vec, int lane) { return v[vec * 4 + lane]; };
  std::vector<float> filter[2];
  for (int c = 0; c < 2; ++c) {
    const auto* f = dynamic_cast<const QcomThinFilterDescriptor*>(
        op.args_.objects().at(absl::StrCat("f7x7_", c)).get());
    // Each filter's data is read as half values, kernel_size.x * kernel_size.y of them.
    const half* h = reinterpret_cast<const half*>(f->data.data());
    for (int i = 0; i < f->kernel_size.x * f->kernel_size.y; ++i) {
      filter[c].push_back(static_cast<float>(h[i]));
    }
  }
  const auto at = [&](int y, int xx, int c) {
    if (y < 0 || y >= src.h || xx < 0 || xx >= src.w) return 0.0f;
    return x[(y * src.w + xx) * 2 + c];
  };
  const int h = src.h / 2, w = src.w / 2;
  Outputs out{std::vector<float>(h * w * 8), std::vector<float>(h * w * 8)};
  const auto prelu = [](float a, float slope) {
    return std::max(a, 0.0f) + std::min(a, 0.0f) * slope;
  };
  for (int Y = 0; Y < h; ++Y)
    for (int X = 0; X < w; ++X) {
      // The sampling point is (2X+1, 2Y+1): its rows cy-3..cy+3 equal DirectBlock's 2Y-2..2Y+4,
      // and the four texels around its corner form the pooling window at (2Y, 2X).
      const int cx = 2 * X + 1, cy = 2 * Y + 1;
      float dw[2] = {k(0, 0), k(0, 1)};
      // The unlisted c[6] and c[7] start at zero and later receive the pooled channels.
      float c[8] = {k(0, 2), k(0, 3), k(1, 0), k(1, 1), k(1, 2), k(1, 3)};
      for (int ch = 0; ch < 2; ++ch)
        for (int ky = 0; ky < 7; ++ky)
          for (int kx = 0; kx < 7; ++kx)
            dw[ch] += filter[ch][ky * 7 + kx] * at(cy - 3 + ky, cx - 3 + kx, ch);
      for (int o = 0; o < 6; ++o) {
        // Output o's two weights share half a vec4: output 0 uses vec 2 lanes 0-1, output 1 lanes
        // 2-3, output 5 vec 4 lanes 2-3.
        const int vec = 2 + o / 2, lane = (o % 2) * 2;
        c[o] += dw[0] * k(vec, lane) + dw[1] * k(vec, lane + 1);
      }
      // Slopes for outputs 0-3 are in vec 5, those for 4-5 in vec 6 lanes 0-1.
      for (int o = 0; o < 6; ++o) c[o] = prelu(c[o], k(5 + o / 4, o % 4));
      for (int ch = 0; ch < 2; ++ch) {
        c[6 + ch] = std::max({at(cy - 1, cx - 1, ch), at(cy - 1, cx, ch),
                              at(cy, cx - 1, ch), at(cy, cx, ch)});
      }
      float t[8];
      for (int o = 0; o < 8; ++o) t[o] = k(7 + o / 4, o % 4);
      // CONV(t0, c0, 9), CONV(t1, c0, 13), CONV(t0, c1, 17), CONV(t1, c1, 21).
      for (const auto& [out_group, in_group, first] :
           {std::tuple{0, 0, 9}, std::tuple{1, 0, 13}, std::tuple{0, 1, 17},
            std::tuple{1, 1, 21}}) {
        // Vec first+i holds the weights from input in_group*4+i to outputs out_group*4+0..3; for
        // example vec 18 carries input 5 into outputs 0-3.
        for (int i = 0; i < 4; ++i)
          for (int lane = 0; lane < 4; ++lane)
            t[out_group * 4 + lane] += c[in_group * 4 + i] * k(first + i, lane);
      }
      for (int o = 0; o < 8; ++o) {
        out.d0[(Y * w + X) * 8 + o] = c[o];
        // Second slopes: outputs 0-3 in vec 25, 4-7 in vec 26.
        out.d1[(Y * w + X) * 8 + o] = prelu(t[o], k(25 + o / 4, o % 4));
      }
    }
  return out;
}

// Walking the stored values must reproduce the direct nodes within 1e-3 on both outputs.
TEST(DW7x7Conv2To6ConcatConv8to8Test, StoredValuesReproduceTheNodes) {
  const Block b;
  OperationDef def;
  def.precision = P::F16;
  def.src_tensors = {
      TensorDescriptor(DataType::FLOAT16, S::SINGLE_TEXTURE_2D, Layout::HWC)};
  def.dst_tensors = {
      TensorDescriptor(DataType::FLOAT16, S::TEXTURE_2D, Layout::HWC),
      TensorDescriptor(DataType::FLOAT16, S::TEXTURE_2D, Layout::HWC)};
  absl::StatusOr<GPUOperation> op = CreateDW7x7Conv2To6ConcatConv8to8(
      def, b.dw, b.conv0, b.prelu0, b.conv1, b.prelu1);
  ASSERT_TRUE(op.ok()) << op.status();
  // 160 source values, 8*10*2.
  const std::vector<float> x = Values(b.src.DimensionsProduct(), 4);
  const Outputs walked = WalkBlock(*op, b.src, x);
  const Outputs direct = DirectBlock(b, x);
  ExpectNear(walked.d0, direct.d0, 1e-3f);
  ExpectNear(walked.d1, direct.d1, 1e-3f);
}

using DW7x7OpenClTest = update_const_test::OpenClBuildTest;

// The generated source must compile for the accelerated Adreno under the given kernel name.
TEST_F(DW7x7OpenClTest, KernelBuilds) {
  const Block b;
  OperationDef def;
  def.precision = P::F16;
  def.src_tensors = {
      TensorDescriptor(DataType::FLOAT16, S::SINGLE_TEXTURE_2D, Layout::HWC)};
  def.dst_tensors = {
      TensorDescriptor(DataType::FLOAT16, S::TEXTURE_2D, Layout::HWC),
      TensorDescriptor(DataType::FLOAT16, S::TEXTURE_2D, Layout::HWC)};
  absl::StatusOr<GPUOperation> op = CreateDW7x7Conv2To6ConcatConv8to8(
      def, b.dw, b.conv0, b.prelu0, b.conv1, b.prelu1);
  ASSERT_TRUE(op.ok()) << op.status();
  ExpectBuilds(*op, AcceleratedAdreno(), "dw7x7_conv2to6_concat_conv8to8");
}

}  // namespace
}  // namespace sorvane
