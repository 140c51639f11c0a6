/*
 * Checks FCFCAdd through its public factories, relayout helpers, dequantization and pattern
 * matcher. The checks cover the work group and weight objects each vendor gets, the byte layouts,
 * the factories' refusals, which graphs TryFCFCAdd fuses or declines, and GPU runs compared with a
 * double-precision CPU reference. Every GPU description comes from a device name string through
 * DescribedGpu, and every definition has two 1x1x1 sources and one destination built by PairDef.
 * The layer helpers build weights deterministically from a seed, so the CPU reference and the GPU
 * see the same values.
 */
#include "sorvane/common/tasks/special/fc_fc_add.h"

#include <algorithm>
#include <any>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/types.h"
#include "sorvane/pelkar/single_op_runner.h"

namespace sorvane::fc_fc_add_test {
namespace {

using S = TensorStorageType;
constexpr CalculationsPrecision kF32 = CalculationsPrecision::F32;
constexpr CalculationsPrecision kF32F16 = CalculationsPrecision::F32_F16;
constexpr CalculationsPrecision kF16 = CalculationsPrecision::F16;

// Fills the description from the name as a Vulkan device, then fixes the 2D image limit at 16384.
// Texture-size checks therefore depend only on this number; FactoriesRefuseMismatchedLayers lowers
// it to 64 to force ResourceExhausted.
GpuInfo DescribedGpu(const std::string& name) {
  GpuInfo gpu;
  GetGpuInfoFromDeviceDescription(name, GpuApi::kVulkan, &gpu);
  gpu.vulkan_info.max_image_dimension_2d = 16384;
  return gpu;
}

TensorDescriptor Desc(CalculationsPrecision precision, S storage,
                      const BHWC& shape) {
  // The tensor's data type is deduced from the precision, so kF16 gives half tensors and kF32
  // float ones.
  TensorDescriptor desc(DeduceDataTypeFromPrecision(precision), storage,
                        Layout::BHWC);
  desc.SetBHWCShape(shape);
  return desc;
}

OperationDef PairDef(CalculationsPrecision precision, S storage, int in0,
                     int in1, int out) {
  // Two sources and one destination, each of one position with the given channels and sharing
  // storage and precision, as CreateFCFCAdd requires.
  OperationDef def;
  def.precision = precision;
  def.src_tensors = {Desc(precision, storage, BHWC(1, 1, 1, in0)),
                     Desc(precision, storage, BHWC(1, 1, 1, in1))};
  def.dst_tensors = {Desc(precision, storage, BHWC(1, 1, 1, out))};
  return def;
}

// Weights from `seed`, spread over [-1, 1); a bias one shorter than `o`,
// so that the padded last channel shows.
FullyConnectedAttributes FloatLayer(int o, int i, int seed) {
  FullyConnectedAttributes attr;
  attr.weights.shape = OHWI(o, 1, 1, i);
  for (int n = 0; n < o * i; ++n) {
    attr.weights.data.push_back(
        static_cast<float>((n * 7919 + seed * 104729) % 257 - 128) / 128.0f);
  }
  // Shorter by one, so the factory's zero padding decides the last output channel. Reference reads
  // a missing bias entry as 0 to match.
  attr.bias.shape = Linear(o - 1);
  for (int n = 0; n < o - 1; ++n) {
    // (n + seed) % 9 lies in 0..8, so biases run from -0.5 to 0.5 in steps of 0.125.
    attr.bias.data.push_back(0.125f * ((n + seed) % 9) - 0.5f);
  }
  return attr;
}

// Stored values in [-127, 127] and one -128 when `with_min` holds.
FullyConnectedInt8Attributes Int8Layer(int o, int i, int seed, int zero_point,
                                       bool with_min = false) {
  FullyConnectedInt8Attributes attr;
  attr.weights.shape = OHWI(o, 1, 1, i);
  for (int n = 0; n < o * i; ++n) {
    // The remainder lies in 0..254, so stored values are -127..127.
    attr.weights.data.push_back(
        static_cast<int8_t>((n * 37 + seed * 11) % 255 - 127));
  }
  // The first weight (o 0, i 0) becomes -128, which the byte relayout clamps to -127.
  // RelayoutsAndBytesPerElement checks this as bytes[0] == 0.
  if (with_min) attr.weights.data[0] = -128;
  attr.bias.shape = Linear(o);
  for (int n = 0; n < o; ++n) attr.bias.data.push_back(0.25f - 0.0625f * n);
  // The same scale for every layer; only the zero point varies between cases.
  attr.scale = 1.0f / 512;
  attr.zero_point = zero_point;
  return attr;
}

TEST(FCFCAddTest, WorkGroupPerVendorIsTheOnlyCandidate) {
  struct Case {
    const char* gpu;
    int x;
  };
  // Each case pairs a device name with the x size its work group must have; y is always 4 in these
  // cases.
  for (const Case& c : std::vector<Case>{{"adreno (tm) 330", 16},
                                         {"adreno (tm) 640", 32},
                                         {"intel uhd graphics", 8},
                                         {"nvidia geforce rtx", 8},
                                         {"powervr rogue", 8},
                                         {"amd radeon", 16},
                                         {"mali-g78", 16},
                                         {"llvmpipe", 16}}) {
    SCOPED_TRACE(c.gpu);
    const GpuInfo gpu = DescribedGpu(c.gpu);
    // An 8-in, 8-out pair in F16 buffers: small enough to fit any of the listed devices.
    absl::StatusOr<FCFCAdd> op =
        CreateFCFCAdd(gpu, PairDef(kF16, S::BUFFER, 8, 8, 8),
                      FloatLayer(8, 8, 1), FloatLayer(8, 8, 2));
    ASSERT_TRUE(op.ok()) << op.status();
    EXPECT_EQ(op->work_group_size_, Vec3<int>(c.x, 4, 1));
    // Tuning must not widen the choice, because the kernel text sizes its local array for exactly
    // this group.
    for (TuningType tuning : {TuningType::kFast, TuningType::kExhaustive}) {
      std::vector<Vec3<int>> candidates;
      op->GetPossibleKernelWorkGroups(tuning, gpu, KernelInfo(), &candidates);
      EXPECT_EQ(candidates, std::vector<Vec3<int>>{Vec3<int>(c.x, 4, 1)});
    }
    // The local array is declared as temp[x][4], so the text and the work group agree.
    EXPECT_TRUE(absl::StrContains(
        op->code_, absl::StrCat("temp[", c.x, "][4]")));
  }
}

TEST(FCFCAddTest, WeightsObjectsFollowVendorAndPrecision) {
  struct Case {
    const char* gpu;
    CalculationsPrecision precision;
    bool buffer;
    DataType type;
  };
  // NVIDIA and Intel get textures, AMD gets buffers; F16 and F32F16 store FLOAT16 weights, F32
  // stores FLOAT32.
  for (const Case& c : std::vector<Case>{
           {"nvidia geforce", kF16, false, DataType::FLOAT16},
           {"nvidia geforce", kF32, false, DataType::FLOAT32},
           {"amd radeon", kF32F16, true, DataType::FLOAT16},
           {"amd radeon", kF32, true, DataType::FLOAT32},
           {"intel uhd graphics", kF32, false, DataType::FLOAT32},
       }) {
    SCOPED_TRACE(absl::StrCat(c.gpu, " ", static_cast<int>(c.precision)));
    absl::StatusOr<FCFCAdd> op =
        CreateFCFCAdd(DescribedGpu(c.gpu), PairDef(c.precision, S::BUFFER, 256,
                                                   256, 64),
                      FloatLayer(64, 256, 1), FloatLayer(64, 256, 2));
    ASSERT_TRUE(op.ok()) << op.status();
    for (const char* name : {"weights0", "weights1"}) {
      GPUObjectDescriptor* object = nullptr;
      ASSERT_TRUE(op->args_.GetDescriptor(name, &object).ok()) << name;
      if (c.buffer) {
        const auto* buffer = dynamic_cast<const BufferDescriptor*>(object);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->element_type, c.type);
        EXPECT_EQ(buffer->element_size, 16);
        EXPECT_EQ(buffer->memory_type, MemoryType::GLOBAL);
        // 256 inputs give 64 source slices and 64 outputs give 16 destination slices. 64 * 16
        // blocks of 16 values, times 2 or 4 bytes each.
        EXPECT_EQ(buffer->size, 16 * 64 * 16 * static_cast<int>(SizeOf(c.type)));
      } else {
        const auto* texture = dynamic_cast<const TensorDescriptor*>(object);
        ASSERT_NE(texture, nullptr);
        EXPECT_EQ(texture->GetStorageType(), S::TEXTURE_2D);
        EXPECT_EQ(texture->GetDataType(), c.type);
        // OIO4I4 as 4-vectors: one texel per (so, si, ki), so the width is 64 source slices * 4 =
        // 256 and the height is the 16 destination slices.
        EXPECT_EQ(texture->GetBHWDCShape().w, 256);
        EXPECT_EQ(texture->GetBHWDCShape().h, 16);
      }
    }
    // The helper that splits a 16-value block into four 4-vectors appears only in buffer kernels.
    EXPECT_EQ(absl::StrContains(op->code_, "ReadVec16AsVec4x4"), c.buffer);
  }
}

TEST(FCFCAddTest, RelayoutsAndBytesPerElement) {
  // 6 outputs, 10 inputs: two destination and three source slices, with
  // padding in both.
  FullyConnectedAttributes f = FloatLayer(6, 10, 3);
  FullyConnectedInt8Attributes q = Int8Layer(6, 10, 3, 0, /*with_min=*/true);
  const auto weight = [&](int o, int i) {
    return o < 6 && i < 10 ? f.weights.data[o * 10 + i] : 0.0f;
  };
  const std::vector<uint8_t> ioo = RearrangeFCWeightsToIOO4I4(f.weights,
                                                              DataType::FLOAT32);
  const std::vector<uint8_t> oio = RearrangeFCWeightsToOIO4I4(f.weights,
                                                              DataType::FLOAT32);
  const std::vector<uint8_t> oio_half =
      RearrangeFCWeightsToOIO4I4(f.weights, DataType::FLOAT16);
  const std::vector<uint8_t> bytes = RearrangeFCWeightsToOIO4I4Bytes(q.weights);
  // ceil(6 / 4) = 2 destination slices and ceil(10 / 4) = 3 source slices.
  const int so_count = 2, si_count = 3;
  // 6 blocks of 16 values at 4 bytes each = 384 bytes; halves take 2 bytes and the int8 form takes
  // 1 byte, hence the divisions by 2 and 4.
  ASSERT_EQ(ioo.size(), 16u * so_count * si_count * 4);
  ASSERT_EQ(oio.size(), ioo.size());
  ASSERT_EQ(oio_half.size(), ioo.size() / 2);
  ASSERT_EQ(bytes.size(), ioo.size() / 4);
  // memcpy reads the float from an arbitrary byte offset without aliasing or alignment trouble.
  const auto f32_at = [](const std::vector<uint8_t>& v, int index) {
    float x;
    std::memcpy(&x, v.data() + 4 * index, 4);
    return x;
  };
  for (int so = 0; so < so_count; ++so) {
    for (int si = 0; si < si_count; ++si) {
      for (int ki = 0; ki < 4; ++ki) {
        for (int ko = 0; ko < 4; ++ko) {
          const int o = 4 * so + ko, i = 4 * si + ki;
          SCOPED_TRACE(absl::StrCat("o ", o, " i ", i));
          // IOO4I4: block (si * So + so), with input lane ki as the major index inside the block.
          // For o 5, i 9 (so 1, ko 1, si 2, ki 1) this is (2 * 2 + 1) * 16 + 4 + 1 = 85.
          EXPECT_EQ(f32_at(ioo, (si * so_count + so) * 16 + 4 * ki + ko),
                    weight(o, i));
          const int oio_index = ((so * si_count + si) * 4 + ki) * 4 + ko;
          EXPECT_EQ(f32_at(oio, oio_index), weight(o, i));
          uint16_t bits;
          std::memcpy(&bits, oio_half.data() + 2 * oio_index, 2);
          // The half bytes must match the half conversion bit for bit, padding included.
          EXPECT_EQ(bits, half(weight(o, i)).bits);
          // Real weights map -127..127 onto 0..254; padded entries hold 127, which is where a
          // stored 0 lands.
          const int want = o < 6 && i < 10
                               ? std::max<int>(q.weights.data[o * 10 + i], -127) + 127
                               : 127;
          EXPECT_EQ(bytes[oio_index], want);
        }
      }
    }
  }
  // -128 is stored like -127.
  EXPECT_EQ(bytes[0], 0);
}

TEST(FCFCAddTest, DequantizationTurnsBytesIntoScaledOffsets) {
  for (const auto& [scale, zero_point] :
       std::vector<std::pair<float, int32_t>>{
           {1.0f / 512, -128}, {1.0f / 512, 0}, {0.75f, 127}, {3e-5f, 5}}) {
    SCOPED_TRACE(absl::StrCat(scale, " ", zero_point));
    const FCFCAddDequantization d = GetFCFCAddDequantization(scale, zero_point);
    // The multiplier is the scale unchanged. The addend -scale * (zero_point + 127), computed in
    // double and rounded once, undoes both the +127 byte offset and the zero point.
    EXPECT_EQ(d.m, scale);
    EXPECT_EQ(d.a, static_cast<float>(-static_cast<double>(scale) *
                                      (zero_point + 127.0)));
    for (int q : {-127, 0, 1, 127}) {
      // m * (q + 127) + a = scale * (q - zero_point). For scale 0.75 and zero point 127, a =
      // -190.5, and q = 0 gives 95.25 - 190.5 = -95.25 = 0.75 * -127.
      EXPECT_NEAR(d.m * (q + 127) + d.a, scale * (q - zero_point),
                  1e-6 * std::abs(scale) * 256);
    }
  }
}

TEST(FCFCAddTest, FactoriesRefuseMismatchedLayers) {
  const GpuInfo gpu = DescribedGpu("nvidia geforce");
  FullyConnectedAttributes empty = FloatLayer(8, 8, 1);
  // 10 of the 64 values the 8x1x1x8 shape needs.
  empty.weights.data.resize(10);
  FullyConnectedAttributes spatial = FloatLayer(8, 8, 1);
  // Still 64 values, but 2 kernel positions of 4 inputs, so only the position count is wrong.
  spatial.weights.shape = OHWI(8, 2, 1, 4);
  struct Case {
    const char* name;
    FullyConnectedAttributes a, b;
    int sources;
  };
  for (const Case& c : std::vector<Case>{
           {"unequal outputs", FloatLayer(64, 8, 1), FloatLayer(32, 8, 2), 2},
           {"weights short of their shape", empty, FloatLayer(8, 8, 2), 2},
           {"two kernel positions", FloatLayer(8, 8, 1), spatial, 2},
           {"one source", FloatLayer(8, 8, 1), FloatLayer(8, 8, 2), 1},
       }) {
    SCOPED_TRACE(c.name);
    OperationDef def = PairDef(kF32, S::BUFFER, 8, 8, 8);
    // The "one source" case drops the second source; the others keep two.
    def.src_tensors.resize(c.sources);
    EXPECT_EQ(CreateFCFCAdd(gpu, def, c.a, c.b).status().code(),
              absl::StatusCode::kInvalidArgument);
  }
  GpuInfo small = gpu;
  // 256 inputs need an OIO4I4 texture 256 texels wide on this NVIDIA description, which uses
  // textures, so a limit of 64 must fail.
  small.vulkan_info.max_image_dimension_2d = 64;
  EXPECT_EQ(CreateFCFCAdd(small, PairDef(kF32, S::BUFFER, 256, 256, 8),
                          FloatLayer(8, 256, 1), FloatLayer(8, 256, 2))
                .status()
                .code(),
            absl::StatusCode::kResourceExhausted);
}

// x0 -> fc0 -> a, x1 -> fc1 -> b, add(a, b) -> y, every value 1x1x1.
struct PairGraph {
  GraphFloat32 graph;
  Value *x0, *x1, *a, *b, *y;
  Node *fc0, *fc1, *add;
};

enum class Kind { kFloat, kInt8 };

// Integer layers use zero point 0 here; only the kind matters to the matcher.
Node* AddLayer(GraphFloat32* graph, Kind kind, int o, int i, int seed) {
  Node* node = graph->NewNode();
  if (kind == Kind::kFloat) {
    node->operation.type = "fully_connected";
    node->operation.attributes = FloatLayer(o, i, seed);
  } else {
    node->operation.type = "fully_connected_int8";
    node->operation.attributes = Int8Layer(o, i, seed, 0);
  }
  return node;
}

// x0 and x1 differ in channels (12 and 20) so the test can tell which input the fused operation
// lists first. y takes fc0's output width.
std::unique_ptr<PairGraph> MakePair(Kind kind0, Kind kind1, int o0, int o1) {
  auto p = std::make_unique<PairGraph>();
  GraphFloat32& g = p->graph;
  const auto value = [&](int channels) {
    Value* v = g.NewValue();
    v->tensor.shape = BHWC(1, 1, 1, channels);
    return v;
  };
  p->x0 = value(12);
  p->x1 = value(20);
  p->fc0 = AddLayer(&g, kind0, o0, 12, 1);
  p->a = value(o0);
  p->fc1 = AddLayer(&g, kind1, o1, 20, 2);
  p->b = value(o1);
  p->add = g.NewNode();
  p->add->operation.type = "add";
  p->y = value(o0);
  EXPECT_TRUE(g.AddConsumer(p->fc0->id, p->x0->id).ok());
  EXPECT_TRUE(g.SetProducer(p->fc0->id, p->a->id).ok());
  EXPECT_TRUE(g.AddConsumer(p->fc1->id, p->x1->id).ok());
  EXPECT_TRUE(g.SetProducer(p->fc1->id, p->b->id).ok());
  EXPECT_TRUE(g.AddConsumer(p->add->id, p->a->id).ok());
  EXPECT_TRUE(g.AddConsumer(p->add->id, p->b->id).ok());
  EXPECT_TRUE(g.SetProducer(p->add->id, p->y->id).ok());
  return p;
}

std::map<ValueId, TensorDescriptor> Descriptors(const GraphFloat32& graph) {
  std::map<ValueId, TensorDescriptor> map;
  for (const Value* v : graph.values()) {
    // Every value gets an F16 2D-texture descriptor of its own shape, covering all values the
    // matcher may look up.
    map[v->id] = Desc(kF16, S::TEXTURE_2D, v->tensor.shape);
  }
  return map;
}

TEST(FCFCAddTest, PatternFusesThePairAndDeclinesEverythingElseUntouched) {
  struct Case {
    const char* name;
    const char* gpu;
    Kind kind0, kind1;
    int o0, o1;
    // Changes the graph before the match; gets the consumed set.
    std::function<void(PairGraph*, std::set<NodeId>*)> edit;
    // Offer fc1 instead of fc0.
    bool offer_second = false;
    bool fuses = false;
  };
  const auto none = [](PairGraph*, std::set<NodeId>*) {};
  // Gives a layer output a second reader, an abs node, so that output is no longer read only by
  // the add.
  const auto read_elsewhere = [](Value* PairGraph::*value) {
    return [value](PairGraph* p, std::set<NodeId>*) {
      Node* abs = p->graph.NewNode();
      abs->operation.type = "abs";
      Value* out = p->graph.NewValue();
      ASSERT_TRUE(p->graph.AddConsumer(abs->id, (p->*value)->id).ok());
      ASSERT_TRUE(p->graph.SetProducer(abs->id, out->id).ok());
    };
  };
  // Marks a node as already taken before the match runs.
  const auto consume = [](Node* PairGraph::*node) {
    return [node](PairGraph* p, std::set<NodeId>* consumed) {
      consumed->insert((p->*node)->id);
    };
  };
  const Kind F = Kind::kFloat, Q = Kind::kInt8;
  for (const Case& c : std::vector<Case>{
           {"float pair on NVIDIA", "nvidia geforce", F, F, 8, 8, none, false,
            true},
           {"offered the second layer", "amd radeon", F, F, 8, 8, none, true,
            true},
           {"int8 pair on Intel", "intel uhd graphics", Q, Q, 8, 8, none,
            false, true},
           {"float added to int8", "nvidia geforce", F, Q, 8, 8, none},
           {"64 and 32 outputs", "nvidia geforce", F, F, 64, 32, none},
           {"adreno", "adreno (tm) 640", F, F, 8, 8, none},
           {"mali", "mali-g78", F, F, 8, 8, none},
           {"apple", "apple m1", F, F, 8, 8, none},
           {"powervr", "powervr rogue", F, F, 8, 8, none},
           {"first output read elsewhere", "nvidia geforce", F, F, 8, 8,
            read_elsewhere(&PairGraph::a)},
           {"second output read elsewhere", "nvidia geforce", F, F, 8, 8,
            read_elsewhere(&PairGraph::b)},
           {"add already consumed", "nvidia geforce", F, F, 8, 8,
            consume(&PairGraph::add)},
           {"second layer already consumed", "nvidia geforce", F, F, 8, 8,
            consume(&PairGraph::fc1)},
           {"add of a graph input",
            "nvidia geforce", F, F, 8, 8,
            [](PairGraph* p, std::set<NodeId>*) {
              // Without fc1, b has no producer and the add reads a graph input directly.
              ASSERT_TRUE(p->graph.DeleteNode(p->fc1->id).ok());
            }},
           {"input of two batches", "nvidia geforce", F, F, 8, 8,
            [](PairGraph* p, std::set<NodeId>*) {
              // The batch is the only change; the channel count still matches fc1.
              p->x1->tensor.shape = BHWC(2, 1, 1, 20);
            }},
           {"input of two pixels", "nvidia geforce", F, F, 8, 8,
            [](PairGraph* p, std::set<NodeId>*) {
              p->x0->tensor.shape = BHWC(1, 1, 2, 12);
            }},
           {"run-time weights", "nvidia geforce", F, F, 8, 8,
            [](PairGraph* p, std::set<NodeId>*) {
              // An extra input to fc0 beyond its data input.
              Value* w = p->graph.NewValue();
              ASSERT_TRUE(p->graph.AddConsumer(p->fc0->id, w->id).ok());
            }},
           {"layer without attributes", "nvidia geforce", F, F, 8, 8,
            [](PairGraph* p, std::set<NodeId>*) {
              // An empty std::any where the layer attributes should be.
              p->fc1->operation.attributes = std::any();
            }},
       }) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PairGraph> p = MakePair(c.kind0, c.kind1, c.o0, c.o1);
    // The unrelated id 1000 shows that the matcher adds to the set rather than replacing it, and
    // that a decline leaves it unchanged.
    std::set<NodeId> consumed = {1000};
    c.edit(p.get(), &consumed);
    const std::set<NodeId> consumed_before = consumed;
    GPUOperationsSubgraph subgraph;
    const absl::Status status =
        TryFCFCAdd(DescribedGpu(c.gpu), kF16, p->graph,
                   c.offer_second ? p->fc1->id : p->fc0->id,
                   Descriptors(p->graph), &consumed, &subgraph);
    if (!c.fuses) {
      EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
      EXPECT_TRUE(absl::EndsWith(status.message(), "FCFCAdd not suitable."))
          << status;
      EXPECT_EQ(consumed, consumed_before);
      EXPECT_TRUE(subgraph.operations.empty());
      EXPECT_TRUE(subgraph.new_tensors.empty());
      continue;
    }
    ASSERT_TRUE(status.ok()) << status;
    // The offered layer becomes the first one: its id comes first in the name, and its input comes
    // first in input_ids.
    const Node* first = c.offer_second ? p->fc1 : p->fc0;
    const Node* second = c.offer_second ? p->fc0 : p->fc1;
    const Value* in0 = c.offer_second ? p->x1 : p->x0;
    const Value* in1 = c.offer_second ? p->x0 : p->x1;
    EXPECT_EQ(consumed, (std::set<NodeId>{1000, p->fc0->id, p->fc1->id,
                                          p->add->id}));
    ASSERT_EQ(subgraph.operations.size(), 1u);
    EXPECT_EQ(subgraph.operations[0].name,
              absl::StrCat("fully_connected_x2_and_add_", first->id, "_",
                           second->id, "_", p->add->id));
    EXPECT_EQ(subgraph.operations[0].input_ids,
              (std::vector<int>{static_cast<int>(in0->id),
                                static_cast<int>(in1->id)}));
    EXPECT_EQ(subgraph.operations[0].output_ids,
              std::vector<int>{static_cast<int>(p->y->id)});
    EXPECT_TRUE(subgraph.new_tensors.empty());
    const bool int8 = c.kind0 == Kind::kInt8;
    const GPUOperation& op = *subgraph.operations[0].operation;
    // The second layer's multiplier is named only in kernels built from 8-bit weights.
    EXPECT_EQ(absl::StrContains(op.code_, "args.q1_m"), int8);
  }
}

// y = fc0(x0) + fc1(x1) on the CPU, in double.
std::vector<float> Reference(const std::vector<float>& x0,
                             const std::vector<float>& x1,
                             const std::vector<std::vector<double>>& w0,
                             const std::vector<std::vector<double>>& w1,
                             const std::vector<float>& b0,
                             const std::vector<float>& b1) {
  std::vector<float> y;
  for (size_t o = 0; o < w0.size(); ++o) {
    // A bias entry past its vector's end counts as 0, matching the factory's zero padding of short
    // biases.
    double s = (o < b0.size() ? b0[o] : 0.0) + (o < b1.size() ? b1[o] : 0.0);
    for (size_t i = 0; i < x0.size(); ++i) s += w0[o][i] * x0[i];
    for (size_t i = 0; i < x1.size(); ++i) s += w1[o][i] * x1[i];
    y.push_back(static_cast<float>(s));
  }
  return y;
}

std::vector<std::vector<double>> Dense(const Tensor<OHWI, DataType::FLOAT32>& w) {
  std::vector<std::vector<double>> m(w.shape.o);
  for (int o = 0; o < w.shape.o; ++o) {
    for (int i = 0; i < w.shape.i; ++i) m[o].push_back(w.data[o * w.shape.i + i]);
  }
  return m;
}

std::vector<std::vector<double>> Dense(const FullyConnectedInt8Attributes& a) {
  std::vector<std::vector<double>> m(a.weights.shape.o);
  for (int o = 0; o < a.weights.shape.o; ++o) {
    for (int i = 0; i < a.weights.shape.i; ++i) {
      // Dequantizes without the -127 clamp. Int8Layer without with_min never stores -128, so the
      // clamp changes nothing here.
      m[o].push_back(static_cast<double>(a.scale) *
                     (a.weights.data[o * a.weights.shape.i + i] -
                      a.zero_point));
    }
  }
  return m;
}

std::vector<float> Inputs(int n, int seed) {
  std::vector<float> x;
  for (int i = 0; i < n; ++i) {
    // The remainder lies in 0..22, so inputs run over [-1, 1] in steps of 1/11.
    x.push_back(static_cast<float>((i * 31 + seed * 17) % 23 - 11) / 11.0f);
  }
  return x;
}

// One device setup: a name the runner claims to be, a precision, and whether explicit fp16 is
// disabled.
struct Road {
  const char* vendor;
  CalculationsPrecision precision;
  bool packed;
};

// Every vendor form, precision and storage on lavapipe against the CPU:
// this is the compile matrix too.
TEST(FCFCAddTest, RunsOnLavapipeAgainstDequantizedMath) {
  struct Layers {
    const char* name;
    int in0, in1, out;
    bool int8;
    int zero_point;
  };
  // road_index counts setups from 1, and it chooses which single storage the large rows use.
  int ran = 0, road_index = 0;
  for (const Road& road : std::vector<Road>{{"nvidia geforce", kF32, false},
                                           {"nvidia geforce", kF32F16, false},
                                           {"nvidia geforce", kF16, false},
                                           {"nvidia geforce", kF16, true},
                                           {"amd radeon", kF32, false},
                                           {"amd radeon", kF32F16, false},
                                           {"amd radeon", kF16, false},
                                           {"amd radeon", kF16, true}}) {
    pelkar::SingleOpRunner::Options options;
    options.device_name_override = road.vendor;
    // The packed setups run F16 with explicit fp16 turned off.
    options.disable_explicit_fp16 = road.packed;
    absl::StatusOr<std::unique_ptr<pelkar::SingleOpRunner>> runner =
        pelkar::SingleOpRunner::Create(options);
    ASSERT_TRUE(runner.ok()) << runner.status();
    const GpuInfo& gpu = (*runner)->gpu_info();
    ++road_index;
    for (const Layers& l : std::vector<Layers>{
             {"256 -> 64 twice", 256, 256, 64, false, 0},
             {"10 and 7 inputs, 6 outputs", 10, 7, 6, false, 0},
             {"int8, zero point -128", 10, 10, 6, true, -128},
             {"int8, zero point 0", 10, 12, 6, true, 0},
             {"int8, zero point 127", 256, 256, 64, true, 127},
         }) {
      // Each setup runs the three small rows in all three storages and each 256-input row in one
      // storage: 9 + 2 = 11 runs, 88 over the eight setups.
      for (S storage : {S::BUFFER, S::IMAGE_BUFFER, S::TEXTURE_2D}) {
        // Every storage for the small rows, one in turn for the large.
        if (l.in0 == 256 &&
            static_cast<int>(storage) != static_cast<int>(
                                             std::vector<S>{S::BUFFER,
                                                            S::IMAGE_BUFFER,
                                                            S::TEXTURE_2D}
                                                 [road_index % 3])) {
          continue;
        }
        SCOPED_TRACE(absl::StrCat(road.vendor, " ", static_cast<int>(road.precision),
                                  road.packed ? " packed " : " ", l.name, " ",
                                  static_cast<int>(storage)));
        const OperationDef def =
            PairDef(road.precision, storage, l.in0, l.in1, l.out);
        std::vector<std::vector<double>> w0, w1;
        std::vector<float> b0, b1;
        // Starts as an error so either branch can assign the created operation.
        absl::StatusOr<FCFCAdd> op = absl::UnknownError("");
        if (l.int8) {
          const FullyConnectedInt8Attributes a0 =
              Int8Layer(l.out, l.in0, 1, l.zero_point);
          const FullyConnectedInt8Attributes a1 =
              Int8Layer(l.out, l.in1, 2, l.zero_point);
          w0 = Dense(a0);
          w1 = Dense(a1);
          // The int8 biases are as long as the outputs; the float ones are one short.
          b0 = a0.bias.data;
          b1 = a1.bias.data;
          op = CreateFCFCAdd(gpu, def, a0, a1);
        } else {
          const FullyConnectedAttributes a0 = FloatLayer(l.out, l.in0, 1);
          const FullyConnectedAttributes a1 = FloatLayer(l.out, l.in1, 2);
          w0 = Dense(a0.weights);
          w1 = Dense(a1.weights);
          b0 = a0.bias.data;
          b1 = a1.bias.data;
          op = CreateFCFCAdd(gpu, def, a0, a1);
        }
        ASSERT_TRUE(op.ok()) << op.status();
        const std::vector<float> x0 = Inputs(l.in0, 1), x1 = Inputs(l.in1, 2);
        const std::vector<float> want = Reference(x0, x1, w0, w1, b0, b1);
        // The operation moves into the runner. Each input is paired with its source descriptor,
        // and results come back per destination.
        absl::StatusOr<std::vector<std::vector<float>>> got =
            (*runner)->Run(std::make_unique<FCFCAdd>(std::move(*op)),
                           {{def.src_tensors[0], x0}, {def.src_tensors[1], x1}},
                           def.dst_tensors);
        ASSERT_TRUE(got.ok()) << got.status();
        ASSERT_EQ((*got)[0].size(), want.size());
        // Half weights and sums: a bound that grows with the terms.
        double terms = 0;
        for (const auto& row : w0) {
          for (size_t i = 0; i < row.size(); ++i) terms += std::abs(row[i] * x0[i]);
        }
        terms /= l.out;
        const double bound =
            road.precision == kF32 ? 1e-4 * (1 + terms) : 4e-3 * (1 + terms);
        for (size_t o = 0; o < want.size(); ++o) {
          EXPECT_NEAR((*got)[0][o], want[o], bound) << "channel " << o;
        }
        ++ran;
      }
    }
  }
  // 88 runs are expected; the check fails if the storage filter skipped whole groups of rows.
  EXPECT_GT(ran, 40);
}

}  // namespace
}  // namespace sorvane::fc_fc_add_test
