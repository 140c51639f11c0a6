// The normalization's choices and the fused patterns' graph tables on the
// CPU: work groups, the offsets table, and every match and decline of the
// normalization, mish and pointwise-block matchers.

#include <any>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/tasks/mean_stddev_normalization.h"
#include "sorvane/common/tasks/special/conv_pointwise.h"
#include "sorvane/common/tasks/special/mish.h"

namespace sorvane::fusion_choices {
namespace {

// Fills GpuInfo from the name, then sets the Vulkan and OpenCL limits to the same values for every
// name, so work-group choices depend only on what the name parses to and on the shape.
GpuInfo DescribedGpu(const std::string& name, GpuApi api = GpuApi::kVulkan) {
  GpuInfo gpu;
  GetGpuInfoFromDeviceDescription(name, api, &gpu);
  gpu.vulkan_info.max_image_dimension_2d = 16384;
  gpu.vulkan_info.max_compute_work_group_invocations = 1024;
  gpu.vulkan_info.max_compute_work_group_size[0] = 1024;
  gpu.vulkan_info.max_compute_work_group_size[1] = 1024;
  gpu.vulkan_info.max_compute_work_group_size[2] = 256;
  gpu.opencl_info.max_work_group_total_size = 1024;
  gpu.opencl_info.max_work_group_size_x = 1024;
  gpu.opencl_info.max_work_group_size_y = 1024;
  gpu.opencl_info.max_work_group_size_z = 256;
  return gpu;
}

// Float32 BHWC buffer descriptor, used for every tensor in this file.
TensorDescriptor Desc(const BHWC& shape) {
  TensorDescriptor desc(DataType::FLOAT32, TensorStorageType::BUFFER,
                        Layout::BHWC);
  desc.SetBHWCShape(shape);
  return desc;
}

// Single-source, single-destination definition, as the normalization takes.
OperationDef Def(const BHWC& src, const BHWC& dst) {
  OperationDef def;
  def.src_tensors = {Desc(src)};
  def.dst_tensors = {Desc(dst)};
  return def;
}

TEST(MeanStdDevNormalizationTest, ReductionDecisionByVendor) {
  struct Case {
    const char* gpu;
    BHWC shape;
    bool reduction;
  };
  // Adreno 640 skips the reduction on these shapes until the slices (132 channels, so 33 slices)
  // or the positions (127) grow. The other names take the reduction at 16x16x64.
  for (const Case& c : std::vector<Case>{
           {"adreno 640", BHWC(1, 16, 16, 64), false},
           {"adreno 640", BHWC(2, 8, 8, 128), false},
           {"adreno 640", BHWC(1, 16, 16, 132), true},  // 33 slices
           {"adreno 640", BHWC(1, 1, 127, 64), true},   // 127 positions
           {"mali-g76", BHWC(1, 16, 16, 64), true},
           {"", BHWC(1, 16, 16, 64), true},
           {"intel uhd 620", BHWC(1, 64, 64, 4), true},
       }) {
    SCOPED_TRACE(absl::StrCat(c.gpu, " ", c.shape.b, "x", c.shape.h, "x",
                              c.shape.w, "x", c.shape.c));
    const GpuInfo gpu = DescribedGpu(c.gpu);
    EXPECT_EQ(UseWorkGroupReduction(gpu, c.shape), c.reduction);
    MeanStdDevNormalization op = CreateMeanStdDevNormalization(
        Def(c.shape, c.shape), gpu, c.shape);
    EXPECT_EQ(op.use_wg_reduction(), c.reduction);
    // The shared-memory array appears in the generated code exactly when the reduction is used, so
    // the flag and the code cannot disagree.
    EXPECT_EQ(absl::StrContains(op.code_, "shared_mem"), c.reduction);
    if (!c.reduction) {
      // Without the reduction the work group is 8x8x1.
      EXPECT_EQ(op.work_group_size_, Vec3<int>(8, 8, 1));
    }
  }
}

TEST(MeanStdDevNormalizationTest, WorkGroupsByVendorAndShape) {
  struct Case {
    const char* gpu;
    BHWC shape;
    Vec3<int> wg;
    // Text of the combination: the unrolled tree's first step, or the
    // single thread's sum.
    const char* combination;
  };
  for (const Case& c : std::vector<Case>{
           // z 256 halved while at least twice the 64 slices.
           {"", BHWC(1, 1, 1, 256), {1, 1, 64}, "if (local_id < 32) {"},
           {"", BHWC(2, 1, 1, 20), {1, 1, 8}, "shared_mem[7]"},
           // S 8: z 4 from the table; x from 64 / 4 stays below 2 * 32.
           {"mali-g76", BHWC(1, 32, 32, 32), {16, 1, 4}, "shared_mem["},
           {"", BHWC(1, 4, 4, 6), {4, 4, 2}, "[ucl::GetLocalId<0>()][1]"},
           {"adreno 640", BHWC(1, 4, 4, 64), {4, 4, 8}, "[7]"},
           {"adreno 330", BHWC(1, 8, 8, 20), {8, 4, 3}, "[2]"},
           {"amd radeon pro", BHWC(1, 64, 64, 64), {64, 1, 8}, "[7]"},
           {"powervr", BHWC(1, 64, 64, 36), {16, 1, 3}, "[2]"},
           // x 64 / 8 halved below 2 * 3, y doubled to 2.
           {"mali-g76", BHWC(2, 3, 3, 64), {4, 2, 8}, "[7]"},
       }) {
    SCOPED_TRACE(absl::StrCat(c.gpu, " ", c.shape.b, "x", c.shape.h, "x",
                              c.shape.w, "x", c.shape.c));
    const GpuInfo gpu = DescribedGpu(c.gpu);
    // The free function and the operation must agree on the recommended size.
    EXPECT_EQ(GetRecommendedWorkGroupSize(gpu, c.shape), c.wg);
    MeanStdDevNormalization op = CreateMeanStdDevNormalization(
        Def(c.shape, c.shape), gpu, c.shape);
    // Every case here takes the reduction path, so the work group comes from the recommendation.
    ASSERT_TRUE(op.use_wg_reduction());
    EXPECT_EQ(op.work_group_size_, c.wg);
    EXPECT_TRUE(absl::StrContains(op.code_, c.combination)) << op.code_;
    std::vector<Vec3<int>> groups;
    // Fast tuning must offer only the recommended size, because the generated combination text
    // varies with that size.
    op.GetPossibleKernelWorkGroups(TuningType::kFast, gpu, KernelInfo(),
                                   &groups);
    EXPECT_EQ(groups, std::vector<Vec3<int>>{c.wg});
  }
}

TEST(MeanStdDevNormalizationTest, ArgumentsMaskAndOpenClAttribute) {
  // Six channels fill one slice plus two lanes of a second.
  const BHWC shape(1, 1, 1, 6);
  const MeanStdDevNormalization op = CreateMeanStdDevNormalization(
      Def(shape, shape), DescribedGpu(""), shape, 0.25f, false);
  // The channel count is passed as its reciprocal, 1/6 here, and the bias is passed as given.
  EXPECT_FLOAT_EQ(op.args_.float_values().at("inv_ch_count").value, 1.0f / 6);
  EXPECT_FLOAT_EQ(op.args_.float_values().at("variance_bias").value, 0.25f);
  // Lanes z and w of the second slice lie past channel 6.
  for (const char* lane : {".y = 0.0f", ".z = 0.0f", ".w = 0.0f"}) {
    EXPECT_TRUE(absl::StrContains(op.code_, lane)) << lane;
  }
  // On Vulkan with these settings, the shared array holds float2 pairs and no required-size
  // attribute is emitted.
  EXPECT_TRUE(absl::StrContains(op.code_, "__local float2 shared_mem[2];"));
  EXPECT_FALSE(absl::StrContains(op.code_, "reqd_work_group_size"));

  // Eight channels fill two slices exactly, so no lane needs zeroing.
  const BHWC whole(1, 1, 1, 8);
  const MeanStdDevNormalization opencl = CreateMeanStdDevNormalization(
      Def(whole, whole), DescribedGpu("", GpuApi::kOpenCl), whole);
  // On OpenCL the required work-group attribute must be the very first text of the code.
  EXPECT_TRUE(absl::StartsWith(
      opencl.code_, "__attribute__((reqd_work_group_size(1, 1, 2)))\n"))
      << opencl.code_;
  EXPECT_TRUE(absl::StrContains(opencl.code_, "__local float shared_mem[2];"));
  EXPECT_FALSE(absl::StrContains(opencl.code_, "t.y = 0.0f"));
}

TEST(ConvPointwiseTest, OffsetsTableRepeatsTheLastOffset) {
  ConvPointwiseAttributes attr;
  attr.offsets = {{0, 0}, {1, 0}, {0, 1}};
  OperationDef def;
  def.src_tensors = {Desc(BHWC(1, 4, 4, 6)), Desc(BHWC(1, 5, 5, 6))};
  def.dst_tensors = {Desc(BHWC(1, 4, 4, 3))};
  const GPUOperation op = CreateConvPointwise(def, attr);
  GPUObjectDescriptor* object = nullptr;
  // The offsets table is an argument object named "offsets". The next checks require it to be an
  // int32 2D texture.
  ASSERT_TRUE(op.args_.GetDescriptor("offsets", &object).ok());
  const auto* offsets = dynamic_cast<const TensorDescriptor*>(object);
  ASSERT_NE(offsets, nullptr);
  EXPECT_EQ(offsets->GetDataType(), DataType::INT32);
  EXPECT_EQ(offsets->GetStorageType(), TensorStorageType::TEXTURE_2D);
  const std::vector<uint8_t>& bytes = offsets->GetData();
  // Reinterprets the raw bytes as int32, four bytes each: 32 bytes here give eight values.
  std::vector<int32_t> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), bytes.size());
  // Two texels of (x, y, x, y): the third offset fills the fourth lane.
  EXPECT_EQ(values, (std::vector<int32_t>{0, 0, 1, 0, 0, 1, 0, 1}));
  // Sums mode emits no division.
  EXPECT_FALSE(absl::StrContains(op.code_, "/="));
  // Mean mode adds a division of the result.
  attr.mean = true;
  EXPECT_TRUE(absl::StrContains(CreateConvPointwise(def, attr).code_,
                                "result /= ucl::Init<float>("));
  // The source's lanes past its channels are selected away, not multiplied
  // by a 0/1 mask: an Inf there would leave NaN.
  for (const char* lane : {"y", "z", "w"}) {
    EXPECT_TRUE(absl::StrContains(
        op.code_, absl::StrCat(" >= args.src_tensor.Channels()) src.", lane,
                               " = ucl::Init<float>(0);")))
        << op.code_;
  }
  EXPECT_FALSE(absl::StrContains(op.code_, "mask")) << op.code_;
}

// A graph written node by node: each node writes one value named after it.
class TestGraph {
 public:
  // Makes a fresh graph value under `name`. Op also uses this for each node's output, so input
  // names and node names share one namespace.
  Value* Input(const std::string& name, const BHWC& shape) {
    Value* v = graph_.NewValue();
    v->tensor.shape = shape;
    values_[name] = v;
    return v;
  }
  // Adds a node of `type` with `attributes` and registers it as a consumer of the named inputs in
  // the listed order. Its single output value is named after the node. Order matters: matchers see
  // argument order, and a value's consumers in the order nodes were added.
  Node* Op(const std::string& name, const std::string& type,
           const std::vector<std::string>& inputs, const BHWC& shape,
           std::any attributes = {}) {
    Node* node = graph_.NewNode();
    node->operation.type = type;
    node->operation.attributes = std::move(attributes);
    for (const std::string& input : inputs) {
      // An unknown input name throws from at() rather than adding an edge.
      EXPECT_TRUE(graph_.AddConsumer(node->id, values_.at(input)->id).ok())
          << name << " reads " << input;
    }
    Input(name, shape);
    EXPECT_TRUE(graph_.SetProducer(node->id, values_[name]->id).ok());
    nodes_[name] = node;
    return node;
  }
  // A second output of node `name`, read by an "abs" node.
  void ReadOutside(const std::string& name) {
    Value* extra = graph_.NewValue();
    extra->tensor.shape = values_.at(name)->tensor.shape;
    EXPECT_TRUE(graph_.SetProducer(nodes_.at(name)->id, extra->id).ok());
    values_[name + "_extra"] = extra;
    Op(name + "_reader", "abs", {name + "_extra"}, extra->tensor.shape);
  }
  // Float32 buffer descriptors for every named value, extras and reader outputs included, except
  // `missing`, which lets a test check the decline when a descriptor is absent.
  std::map<ValueId, TensorDescriptor> Descriptors(
      const std::string& missing = "") const {
    std::map<ValueId, TensorDescriptor> descriptors;
    for (const auto& [name, v] : values_) {
      if (name != missing) descriptors[v->id] = Desc(v->tensor.shape);
    }
    return descriptors;
  }
  NodeId node(const std::string& name) const { return nodes_.at(name)->id; }
  // Returns value ids as int, the element type of the subgraph's input and output id lists.
  int value(const std::string& name) const {
    return static_cast<int>(values_.at(name)->id);
  }
  const GraphFloat32& graph() const { return graph_; }
  GraphFloat32& mutable_graph() { return graph_; }

 private:
  GraphFloat32 graph_;
  std::map<std::string, Value*> values_;
  std::map<std::string, Node*> nodes_;
};

using Matcher = std::function<absl::Status(
    const GraphFloat32&, NodeId, const std::map<ValueId, TensorDescriptor>&,
    std::set<NodeId>*, GPUOperationsSubgraph*)>;

// The result a case expects: either a decline message, or the node names a match consumes, the
// value names it reads and writes, and the fused operation's name.
struct Expected {
  // Empty on a match.
  std::string decline;
  // Node names a match must add to the consumed set.
  std::vector<std::string> consumed;
  // Value names in the order the fused operation reads them.
  std::vector<std::string> inputs;
  std::string output;
  std::string name;
};

Expected Declines(const std::string& message) {
  Expected e;
  e.decline = message;
  return e;
}

// Offers `offered` and checks the match, or the decline's exact status and
// that nothing changed.
void Check(const Matcher& match, const TestGraph& g, const std::string& offered,
           const Expected& e, const std::string& missing = "",
           std::set<std::string> already_consumed = {}) {
  // A sentinel id stays in the set, so the check also proves the matcher adds to the set instead
  // of replacing it.
  std::set<NodeId> consumed = {9999};
  for (const std::string& name : already_consumed) {
    consumed.insert(g.node(name));
  }
  // Snapshot to compare against after the call.
  const std::set<NodeId> before = consumed;
  GPUOperationsSubgraph subgraph;
  // One tensor is already in the subgraph, so a decline can be shown to add none.
  subgraph.AddTensor(TensorDescriptor());
  const absl::Status status = match(g.graph(), g.node(offered),
                                    g.Descriptors(missing), &consumed,
                                    &subgraph);
  // A decline must report the exact message and leave the consumed set, the operations and the
  // tensors exactly as they were.
  if (!e.decline.empty()) {
    EXPECT_EQ(status.message(), e.decline) << status;
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(consumed, before);
    EXPECT_TRUE(subgraph.operations.empty());
    EXPECT_EQ(subgraph.new_tensors.size(), 1u);
    return;
  }
  ASSERT_TRUE(status.ok()) << status;
  std::set<NodeId> expected = before;
  // A match must add exactly the listed nodes on top of what was already there.
  for (const std::string& name : e.consumed) expected.insert(g.node(name));
  EXPECT_EQ(consumed, expected);
  // Exactly one fused operation, with inputs in the given order and a single output.
  ASSERT_EQ(subgraph.operations.size(), 1u);
  EXPECT_EQ(subgraph.operations[0].name, e.name);
  std::vector<int> inputs;
  for (const std::string& name : e.inputs) inputs.push_back(g.value(name));
  EXPECT_EQ(subgraph.operations[0].input_ids, inputs);
  EXPECT_EQ(subgraph.operations[0].output_ids,
            std::vector<int>{g.value(e.output)});
  EXPECT_NE(subgraph.operations[0].operation, nullptr);
}

ElementwiseAttributes Scalar(float v) {
  ElementwiseAttributes attr;
  attr.param = v;
  return attr;
}

// Linear tensor parameter with one value per element; an empty vector gives a zero-length tensor.
ElementwiseAttributes PerChannel(std::vector<float> values) {
  Tensor<Linear, DataType::FLOAT32> t;
  t.shape = Linear(static_cast<int>(values.size()));
  t.data = std::move(values);
  ElementwiseAttributes attr;
  attr.param = std::move(t);
  return attr;
}

// The image has eight channels. A per-pixel reduction over channels keeps C at 1, and kChannels
// reduces over channels only.
const BHWC kImage(1, 4, 5, 8);
const BHWC kPerPixel(1, 4, 5, 1);
const MeanAttributes kChannels{{Axis::CHANNELS}};

Matcher Normalization() {
  return [](const GraphFloat32& graph, NodeId id,
            const std::map<ValueId, TensorDescriptor>& descriptors,
            std::set<NodeId>* consumed, GPUOperationsSubgraph* subgraph) {
    // Empty-name GPU with F32 precision.
    return TryMeanStdDevNormalization(DescribedGpu(""),
                                      CalculationsPrecision::F32, graph, id,
                                      descriptors, consumed, subgraph);
  };
}

// Each variation changes one piece of the difference chain.
enum class Diff {
  kPlain,
  kMeanOverSpace,
  kSecondMeanOverSpace,
  kThirdConsumer,
  kOtherInput,  // the subtract reads another graph input
  kChainValueReadOutside,
};

// Builds d = x - mean(x), squares d, takes the mean of the squares, adds 1e-5, takes rsqrt and
// multiplies d by it. d has exactly two consumers unless a variation adds one.
TestGraph DifferenceChain(Diff v) {
  TestGraph g;
  g.Input("x", kImage);
  g.Input("y", kImage);
  const MeanAttributes space{{Axis::HEIGHT, Axis::WIDTH}};
  // A mean over height and width also changes that value's shape to 1x1x1x8.
  g.Op("m1", "mean", {"x"},
       v == Diff::kMeanOverSpace ? BHWC(1, 1, 1, 8) : kPerPixel,
       v == Diff::kMeanOverSpace ? space : kChannels);
  g.Op("d", "subtract", {v == Diff::kOtherInput ? "y" : "x", "m1"}, kImage);
  g.Op("sq", "square", {"d"}, kImage);
  g.Op("m2", "mean", {"sq"}, kPerPixel,
       v == Diff::kSecondMeanOverSpace ? space : kChannels);
  g.Op("a", "add", {"m2"}, kPerPixel, Scalar(1e-5f));
  g.Op("r", "rsqrt", {"a"}, kPerPixel);
  g.Op("p", "mul", {"d", "r"}, kImage);
  if (v == Diff::kThirdConsumer) g.Op("e", "abs", {"d"}, kImage);
  if (v == Diff::kChainValueReadOutside) g.ReadOutside("r");
  return g;
}

TEST(MeanStdDevPatternTest, DifferenceChain) {
  // All seven nodes are fused into one operation that reads x and writes p's value.
  const Expected fused{"",
                       {"m1", "d", "sq", "m2", "a", "r", "p"},
                       {"x"},
                       "p",
                       "mean_stddev_normalization"};
  // A failed difference chain reports the squares chain's status.
  const Expected declined = Declines("MeanStdDevNormalization not suitable.");
  struct Case {
    const char* name;
    Diff variation;
    Expected expected;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", Diff::kPlain, fused},
           {"mean over height and width", Diff::kMeanOverSpace, declined},
           {"second mean over height and width", Diff::kSecondMeanOverSpace,
            declined},
           {"a third consumer of the difference", Diff::kThirdConsumer,
            declined},
           {"the subtract reads another graph input", Diff::kOtherInput,
            declined},
           {"a chain value read outside", Diff::kChainValueReadOutside,
            declined},
       }) {
    SCOPED_TRACE(c.name);
    // Every case is offered the first mean.
    Check(Normalization(), DifferenceChain(c.variation), "m1", c.expected);
  }
}

// The difference's consumers listed mul first, square second.
TEST(MeanStdDevPatternTest, DifferenceChainWhateverTheConsumerOrder) {
  TestGraph g;
  g.Input("x", kImage);
  g.Op("m1", "mean", {"x"}, kPerPixel, kChannels);
  g.Op("d", "subtract", {"x", "m1"}, kImage);
  // The mul must come first among d's consumers, so it reads r before r's
  // chain exists: r's producer is set afterwards.
  GraphFloat32& graph = g.mutable_graph();
  // r_late starts as a plain value with no producer, so p can consume it before the rsqrt that
  // will produce it exists.
  Value* r = g.Input("r_late", kPerPixel);
  g.Op("p", "mul", {"d", "r_late"}, kImage);
  g.Op("sq", "square", {"d"}, kImage);
  g.Op("m2", "mean", {"sq"}, kPerPixel, kChannels);
  g.Op("a", "add", {"m2"}, kPerPixel, Scalar(1e-5f));
  // Built directly on the graph, because Op would create a new output value instead of producing
  // r_late.
  Node* rsqrt = graph.NewNode();
  rsqrt->operation.type = "rsqrt";
  ASSERT_TRUE(graph.AddConsumer(rsqrt->id, g.value("a")).ok());
  ASSERT_TRUE(graph.SetProducer(rsqrt->id, r->id).ok());
  // Confirms that the consumer order under test really holds.
  ASSERT_EQ(graph.FindConsumers(g.value("d"))[0]->operation.type, "mul");
  // No sentinel here: the set must end up holding exactly the seven nodes.
  std::set<NodeId> consumed;
  GPUOperationsSubgraph subgraph;
  ASSERT_TRUE(Normalization()(g.graph(), g.node("m1"), g.Descriptors(),
                              &consumed, &subgraph)
                  .ok());
  EXPECT_EQ(consumed, (std::set<NodeId>{g.node("m1"), g.node("d"),
                                        g.node("sq"), g.node("m2"),
                                        g.node("a"), rsqrt->id, g.node("p")}));
}

// Variations of the squares chain, which computes the variance as mean(x^2) - mean(x)^2.
enum class Squares {
  kPlain,
  kScaleNotOne,
  kEmptyScale,
  kScalarScale,
  kNoEpsilon,
  kSecondMeanOverSpace,
  kSecondSubtractOfX,
  kReversedDifference,
  kReversedVariance,
  kDifferenceReadOutside,
  kChainValueReadOutside,
};

// Builds d = x - m1, m2 = mean(x^2), v = m2 - m1^2, r = rsqrt(v + 1e-5), g = r times a per-channel
// scale, and p = d * g.
TestGraph SquaresChain(Squares v) {
  TestGraph g;
  g.Input("x", kImage);
  g.Op("m1", "mean", {"x"}, kPerPixel, kChannels);
  if (v == Squares::kReversedDifference) {
    g.Op("d", "subtract", {"m1", "x"}, kImage);
  } else {
    g.Op("d", "subtract", {"x", "m1"}, kImage);
  }
  g.Op("sq", "square", {"x"}, kImage);
  g.Op("m2", "mean", {"sq"}, kPerPixel,
       v == Squares::kSecondMeanOverSpace
           ? MeanAttributes{{Axis::HEIGHT, Axis::WIDTH}}
           : kChannels);
  g.Op("q", "square", {"m1"}, kPerPixel);
  if (v == Squares::kReversedVariance) {
    g.Op("v", "subtract", {"q", "m2"}, kPerPixel);
  } else {
    g.Op("v", "subtract", {"m2", "q"}, kPerPixel);
  }
  g.Op("a", "add", {"v"}, kPerPixel,
       v == Squares::kNoEpsilon ? PerChannel({1e-5f}) : Scalar(1e-5f));
  g.Op("r", "rsqrt", {"a"}, kPerPixel);
  // A per-channel scale of eight ones, one per channel; the 0.999 case below shows any other value
  // declines.
  std::any scale = PerChannel(std::vector<float>(8, 1.0f));
  if (v == Squares::kScaleNotOne) {
    std::vector<float> ones(8, 1.0f);
    // One channel off by 0.001 is enough to decline.
    ones[5] = 0.999f;
    scale = PerChannel(ones);
  } else if (v == Squares::kEmptyScale) {
    scale = PerChannel({});
  } else if (v == Squares::kScalarScale) {
    scale = Scalar(1.0f);
  }
  g.Op("g", "mul", {"r"}, kPerPixel, scale);
  g.Op("p", "mul", {"d", "g"}, kImage);
  if (v == Squares::kSecondSubtractOfX) g.Op("e", "subtract", {"x", "m1"}, kImage);
  if (v == Squares::kDifferenceReadOutside) g.Op("e", "abs", {"d"}, kImage);
  if (v == Squares::kChainValueReadOutside) g.ReadOutside("g");
  return g;
}

TEST(MeanStdDevPatternTest, SquaresChain) {
  // All ten nodes are fused, including both squares and the difference.
  const Expected fused{
      "",
      {"m1", "m2", "sq", "q", "d", "v", "a", "r", "g", "p"},
      {"x"},
      "p",
      "mean_stddev_normalization"};
  const Expected declined = Declines("MeanStdDevNormalization not suitable.");
  struct Case {
    const char* name;
    Squares variation;
    const char* offered;
    Expected expected;
  };
  for (const Case& c : std::vector<Case>{
           {"offered the mean", Squares::kPlain, "m1", fused},
           {"offered the square", Squares::kPlain, "sq", fused},
           {"offered the subtract", Squares::kPlain, "d", declined},
           {"a scale of 0.999", Squares::kScaleNotOne, "m1", declined},
           {"an empty scale", Squares::kEmptyScale, "m1", declined},
           {"a scalar scale", Squares::kScalarScale, "m1",
            Declines("Not a linear value inside attributes.")},
           {"no scalar epsilon", Squares::kNoEpsilon, "m1",
            Declines("Not a scalar value inside attributes.")},
           {"second mean over height and width",
            Squares::kSecondMeanOverSpace, "m1", declined},
           {"two subtracts of x", Squares::kSecondSubtractOfX, "m1", declined},
           {"mean minus x", Squares::kReversedDifference, "m1", declined},
           {"squared mean minus mean of squares", Squares::kReversedVariance,
            "m1", declined},
           {"the difference read outside", Squares::kDifferenceReadOutside,
            "m1", Declines("Not a single consumer.")},
           {"a chain value read outside", Squares::kChainValueReadOutside,
            "m1", declined},
       }) {
    SCOPED_TRACE(c.name);
    Check(Normalization(), SquaresChain(c.variation), c.offered, c.expected);
  }
  // A square or mean an earlier pattern took, and a missing descriptor.
  for (const char* taken : {"sq", "m1"}) {
    SCOPED_TRACE(taken);
    Check(Normalization(), SquaresChain(Squares::kPlain), "m1", declined, "",
          {taken});
  }
  // The descriptor for p's value is missing.
  Check(Normalization(), SquaresChain(Squares::kPlain), "m1", declined, "p");
}

Matcher MishMatcher() {
  return [](const GraphFloat32& graph, NodeId id,
            const std::map<ValueId, TensorDescriptor>& descriptors,
            std::set<NodeId>* consumed, GPUOperationsSubgraph* subgraph) {
    // Empty-name GPU with F16 precision.
    return TryMish(DescribedGpu(""), CalculationsPrecision::F16, graph, id,
                   descriptors, consumed, subgraph);
  };
}

enum class MishVariation {
  kPlain,
  kProductSwapped,
  kPlusTwo,
  kTwoTensorAdd,
  kOtherFactor,
  kExpReadTwice,
  kVectorOne,
};

// Builds m = x * tanh(log(exp(x) + 1)). The variations alter the constant, the add's inputs, the
// product's factors, or the exp's readers.
TestGraph MishChain(MishVariation v) {
  TestGraph g;
  g.Input("x", kImage);
  g.Input("y", kImage);
  g.Op("e", "exp", {"x"}, kImage);
  if (v == MishVariation::kTwoTensorAdd) {
    // The add gets a second tensor input even though it also carries the scalar 1.
    g.Op("a", "add", {"e", "y"}, kImage, Scalar(1.0f));
  } else {
    g.Op("a", "add", {"e"}, kImage,
         v == MishVariation::kPlusTwo    ? Scalar(2.0f)
         : v == MishVariation::kVectorOne ? PerChannel(std::vector<float>(8, 1.0f))
                                          : Scalar(1.0f));
  }
  g.Op("l", "log", {"a"}, kImage);
  g.Op("t", "tanh", {"l"}, kImage);
  if (v == MishVariation::kProductSwapped) {
    g.Op("m", "mul", {"x", "t"}, kImage);
  } else {
    g.Op("m", "mul", {"t", v == MishVariation::kOtherFactor ? "y" : "x"},
         kImage);
  }
  if (v == MishVariation::kExpReadTwice) g.Op("other", "abs", {"e"}, kImage);
  return g;
}

TEST(MishPatternTest, MatchesAndDeclines) {
  // Five nodes are fused, reading x and writing m's value.
  const Expected fused{"", {"e", "a", "l", "t", "m"}, {"x"}, "m", "mish"};
  const Expected declined = Declines("Mish not suitable.");
  struct Case {
    const char* name;
    MishVariation variation;
    const char* offered;
    Expected expected;
    const char* missing = "";
  };
  for (const Case& c : std::vector<Case>{
           {"x times tanh", MishVariation::kPlain, "e", fused},
           {"tanh times x", MishVariation::kProductSwapped, "e", fused},
           {"exp plus two", MishVariation::kPlusTwo, "e", declined},
           {"an add of two tensors", MishVariation::kTwoTensorAdd, "e",
            declined},
           {"a factor other than x", MishVariation::kOtherFactor, "e",
            declined},
           {"the exp read twice", MishVariation::kExpReadTwice, "e",
            Declines("Not a single consumer.")},
           {"a per-channel one", MishVariation::kVectorOne, "e",
            Declines("Not a scalar value inside attributes.")},
           {"offered the add", MishVariation::kPlain, "a",
            Declines("Type mismatch.")},
           {"a missing descriptor", MishVariation::kPlain, "e", declined, "m"},
       }) {
    SCOPED_TRACE(c.name);
    // Every case but one is offered the exp. Offering the add declines at the type check, so a
    // match must start at the exp.
    Check(MishMatcher(), MishChain(c.variation), c.offered, c.expected,
          c.missing);
  }
}

Matcher PointwiseMatcher() {
  return [](const GraphFloat32& graph, NodeId id,
            const std::map<ValueId, TensorDescriptor>& descriptors,
            std::set<NodeId>* consumed, GPUOperationsSubgraph* subgraph) {
    // This matcher takes no GPU info.
    return TryFusedPointwiseConv(graph, id, CalculationsPrecision::F32,
                                 descriptors, consumed, subgraph);
  };
}

enum class Branches {
  kSums,
  kMeans,
  kStrideTwo,
  kBroadcastMul,
  kConcatAlongWidth,
  kSliceReadTwice,
  kOtherSource,
  kOtherReduction,
  kChannelStart,
  kOtherSlicedTensor,
  kIntermediateReadOutside,
};

// Three branches over src [1, 4, 4, 6] and windows of w [1, 5, 6, 6] at
// (h, w) = (0, 0), (0, 1), (1, 0); the second branch multiplies the other
// way round.
TestGraph PointwiseBlock(Branches v) {
  const BHWC src_shape(1, 4, 4, 6);
  TestGraph g;
  g.Input("src", src_shape);
  g.Input("other", src_shape);
  g.Input("w", BHWC(1, 5, 6, 6));
  g.Input("w2", BHWC(1, 5, 6, 6));
  g.Input("row", BHWC(1, 1, 4, 6));
  // The (h, w) start of each of the three windows.
  const std::vector<std::pair<int, int>> starts = {{0, 0}, {0, 1}, {1, 0}};
  std::vector<std::string> reduced;
  for (int k = 0; k < 3; ++k) {
    const std::string n = absl::StrCat(k);
    SliceAttributes slice;
    // Each window spans all channels and 4x4 positions, the same extent as src, with unit strides
    // unless a variation says otherwise.
    slice.starts = BHWC(0, starts[k].first, starts[k].second, 0);
    slice.ends = BHWC(1, starts[k].first + 4, starts[k].second + 4, 6);
    slice.strides = BHWC(1, 1, 1, 1);
    // Stride 2 in height, on the first slice only.
    if (v == Branches::kStrideTwo && k == 0) slice.strides = BHWC(1, 2, 1, 1);
    // The third slice starts at channel 1.
    if (v == Branches::kChannelStart && k == 2) slice.starts.c = 1;
    const bool other_tensor = v == Branches::kOtherSlicedTensor && k == 1;
    g.Op("s" + n, "slice", {other_tensor ? "w2" : "w"}, src_shape, slice);
    std::string factor = "src";
    if (v == Branches::kOtherSource && k == 2) factor = "other";
    if (v == Branches::kBroadcastMul && k == 0) factor = "row";
    if (k == 1) {
      g.Op("m" + n, "mul", {factor, "s" + n}, src_shape);
    } else {
      g.Op("m" + n, "mul", {"s" + n, factor}, src_shape);
    }
    // kOtherReduction makes only the middle branch a mean, mixing the two kinds of reduction.
    const bool mean = v == Branches::kMeans ||
                      (v == Branches::kOtherReduction && k == 1);
    if (mean) {
      g.Op("r" + n, "mean", {"m" + n}, BHWC(1, 4, 4, 1), kChannels);
    } else {
      g.Op("r" + n, "reduce_sum", {"m" + n}, BHWC(1, 4, 4, 1),
           ReduceAttributes{{Axis::CHANNELS}});
    }
    reduced.push_back("r" + n);
  }
  // Concatenating the three per-pixel reductions gives one output channel per branch.
  g.Op("c", "concat", reduced, BHWC(1, 4, 4, 3),
       ConcatAttributes{v == Branches::kConcatAlongWidth ? Axis::WIDTH
                                                         : Axis::CHANNELS});
  if (v == Branches::kSliceReadTwice) g.Op("e", "abs", {"s0"}, src_shape);
  if (v == Branches::kIntermediateReadOutside) {
    g.Op("e", "abs", {"m2"}, src_shape);
  }
  return g;
}

TEST(ConvPointwisePatternTest, MatchesAndDeclines) {
  // All ten nodes are fused; the operation reads src and the sliced tensor w, and writes the
  // concat's value.
  const Expected fused{"",
                       {"s0", "m0", "r0", "s1", "m1", "r1", "s2", "m2", "r2",
                        "c"},
                       {"src", "w"},
                       "c",
                       "slice_mul_reduce_concat"};
  const Expected declined = Declines("FusedPointwiseConv not suitable.");
  struct Case {
    const char* name;
    Branches variation;
    Expected expected;
    const char* missing = "";
  };
  for (const Case& c : std::vector<Case>{
           {"three sums", Branches::kSums, fused},
           {"three means", Branches::kMeans, fused},
           {"a slice of stride 2", Branches::kStrideTwo,
            Declines("Not valid attributes in slice node.")},
           {"a broadcast mul", Branches::kBroadcastMul,
            Declines("Expected mul node with 2 equal tensors.")},
           {"a concat along width", Branches::kConcatAlongWidth,
            Declines("Not valid attributes in concat node.")},
           {"the first slice read twice", Branches::kSliceReadTwice, declined},
           {"a branch of another source", Branches::kOtherSource, declined},
           {"a branch of another reduction", Branches::kOtherReduction,
            declined},
           {"a slice with a channel start", Branches::kChannelStart, declined},
           {"a slice of another tensor", Branches::kOtherSlicedTensor,
            declined},
           {"a later product read outside", Branches::kIntermediateReadOutside,
            declined},
           {"a missing descriptor", Branches::kSums, declined, "w"},
       }) {
    SCOPED_TRACE(c.name);
    // Every case is offered the first slice.
    Check(PointwiseMatcher(), PointwiseBlock(c.variation), "s0", c.expected,
          c.missing);
  }
}

}  // namespace
}  // namespace sorvane::fusion_choices
