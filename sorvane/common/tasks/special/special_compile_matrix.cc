/*
 * Builds the compile-test cases for the special fused kernels: thin chains of convolution,
 * activation and add stages, and the fully connected pair in float and 8-bit forms. ChainGraph
 * turns a list of stages into a graph with one descriptor per value. SpecialCompileCases builds
 * one such graph per form only to learn its input and output shapes, and wraps FuseChain, which
 * rebuilds it with the test's descriptor and requires the thin pointwise fuser to take every stage
 * into one operation of the expected name. SpecialCompileDevices lists the device strings cases
 * are matched against.
 */
#include "sorvane/common/tasks/special/special_compile_matrix.h"

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "sorvane/common/model.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/subgraph.h"
#include "sorvane/common/tasks/special/fc_fc_add.h"
#include "sorvane/common/tasks/special/thin_pointwise_fuser.h"

namespace sorvane {
namespace {

// Device strings the cases name: every chain form and both fully connected pairs get the first,
// and only forms flagged `amd` also get the second.
constexpr char kNvidia[] = "NVIDIA GeForce RTX 3060";
constexpr char kAmd[] = "AMD Radeon RX 6800";

// The chain's source: two batches, odd height and width, channels past a
// whole slice.
const BHWC kChainSource(2, 9, 7, 6);

// Node kinds a chain form strings together; ChainGraph gives each its attributes and output shape.
enum class Stage {
  kDepthwise,         // 3x3, SAME
  kDepthwiseStride2,  // 3x3, stride 2, padded by one on both sides
  kConv3x3,           // 3x3, SAME, to the same channels
  kConv3x3Stride2,    // 3x3, stride 2, padded by one on both sides
  kConv1x1,           // to 8 channels, or 4 as the chain's last stage
  kRelu,
  kRelu6,
  kLeakyRelu,
  kPrelu,
  kHardSwish,
  kTanh,
  kAdd,  // of a graph input of the chain value's shape
};

struct ChainForm {
  // Applied in order, the first reading the chain source and the last writing the destination.
  std::vector<Stage> stages;
  // Within AMD's budget of one convolution besides a depthwise first stage.
  bool amd;
};

// Cycles through -3..3 times `scale` with period 7: Ramp(9, 0.5f) gives -1.5, -1, -0.5, 0, 0.5, 1,
// 1.5, -1.5, -1.
std::vector<float> Ramp(int n, float scale) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = scale * static_cast<float>(i % 7 - 3);
  return v;
}

// A k x k kernel from i to o channels, padded by k/2 on every side, which for odd k keeps the size
// at stride 1.
Convolution2DAttributes ConvAttr(int o, int k, int i, int stride) {
  Convolution2DAttributes attr;
  attr.weights.shape = OHWI(o, k, k, i);
  attr.weights.data = Ramp(o * k * k * i, 0.125f);
  attr.bias.shape = Linear(o);
  attr.bias.data = Ramp(o, 0.5f);
  attr.strides = HW(stride, stride);
  const int pad = k / 2;
  attr.padding.prepended = HW(pad, pad);
  attr.padding.appended = HW(pad, pad);
  return attr;
}

// Output length for padding k/2 on both sides: height 9 with k 3 at stride 2 gives (9 + 2 - 3) / 2
// + 1 = 5, width 7 gives 4; at stride 1 the size stays the same.
int OutSize(int in, int k, int stride) {
  return (in + 2 * (k / 2) - k) / stride + 1;
}

// The chain as a graph, every value described like `prototype`.
struct ChainGraph {
  ChainGraph(const std::vector<Stage>& stages,
             const TensorDescriptor& prototype) {
    // Every value, the source included, gets its descriptor through NewValue; `sources` lists the
    // graph inputs in creation order.
    Value* last = NewValue(kChainSource, prototype);
    sources.push_back(kChainSource);
    for (size_t k = 0; k < stages.size(); ++k) {
      // Only a 1x1 stage at the end narrows to 4 channels; earlier 1x1 stages go to 8.
      const bool final_stage = k + 1 == stages.size();
      BHWC shape = last->tensor.shape;
      Node* node = graph.NewNode();
      Value* second = nullptr;
      switch (stages[k]) {
        case Stage::kDepthwise:
        case Stage::kDepthwiseStride2: {
          const int stride = stages[k] == Stage::kDepthwise ? 1 : 2;
          DepthwiseConvolution2DAttributes attr;
          // ConvAttr gives one 3x3 output over the input channels, and its one-element bias is
          // replaced by one bias per channel.
          static_cast<Convolution2DAttributes&>(attr) =
              ConvAttr(1, 3, shape.c, stride);
          attr.bias.shape = Linear(shape.c);
          attr.bias.data = Ramp(shape.c, 0.5f);
          node->operation.type = ToString(OperationType::DEPTHWISE_CONVOLUTION);
          node->operation.attributes = std::move(attr);
          shape.h = OutSize(shape.h, 3, stride);
          shape.w = OutSize(shape.w, 3, stride);
          name += "dw_conv2d";
          break;
        }
        case Stage::kConv3x3:
        case Stage::kConv3x3Stride2: {
          const int stride = stages[k] == Stage::kConv3x3 ? 1 : 2;
          node->operation.type = ToString(OperationType::CONVOLUTION_2D);
          node->operation.attributes = ConvAttr(shape.c, 3, shape.c, stride);
          shape.h = OutSize(shape.h, 3, stride);
          shape.w = OutSize(shape.w, 3, stride);
          name += "conv2d";
          break;
        }
        case Stage::kConv1x1: {
          const int o = final_stage ? 4 : 8;
          node->operation.type = ToString(OperationType::CONVOLUTION_2D);
          node->operation.attributes = ConvAttr(o, 1, shape.c, 1);
          shape.c = o;
          // Only 1x1 and add stages join with "->", depthwise and 3x3 pieces are appended bare and
          // activations add nothing: dw, tanh, 1x1, leaky relu, add, 1x1 yields
          // "dw_conv2d->conv1x1->add->conv1x1".
          name += k == 0 ? "conv1x1" : "->conv1x1";
          break;
        }
        case Stage::kRelu:
        case Stage::kRelu6:
        case Stage::kLeakyRelu: {
          ReLUAttributes attr;
          // kRelu keeps ReLUAttributes' defaults; relu6 sets only the cap and leaky relu only the
          // slope.
          if (stages[k] == Stage::kRelu6) attr.activation_max = 6.0f;
          if (stages[k] == Stage::kLeakyRelu) attr.alpha = 0.25f;
          node->operation.type = ToString(OperationType::RELU);
          node->operation.attributes = attr;
          break;
        }
        case Stage::kPrelu: {
          PReLUAttributes attr;
          Tensor<Linear, DataType::FLOAT32> alpha;
          alpha.shape = Linear(shape.c);
          // One slope per channel of the value the prelu reads.
          alpha.data = Ramp(shape.c, 0.125f);
          attr.alpha = std::move(alpha);
          node->operation.type = ToString(OperationType::PRELU);
          node->operation.attributes = std::move(attr);
          break;
        }
        case Stage::kHardSwish:
        case Stage::kTanh:
          node->operation.type = ToString(stages[k] == Stage::kTanh
                                              ? OperationType::TANH
                                              : OperationType::HARD_SWISH);
          break;
        case Stage::kAdd:
          node->operation.type = ToString(OperationType::ADD);
          // The add's second operand is a new graph input of the current shape, so it joins
          // `sources`; dw 3x3 s2, prelu, add, 1x1 has sources (2, 9, 7, 6) and (2, 5, 4, 6) and
          // destination (2, 5, 4, 4).
          second = NewValue(shape, prototype);
          sources.push_back(shape);
          name += "->add";
          break;
      }
      // The stage reads the previous value and, for add, the new input; its output becomes `last`
      // for the next stage.
      graph.AddConsumer(node->id, last->id).IgnoreError();
      if (second != nullptr) graph.AddConsumer(node->id, second->id).IgnoreError();
      last = NewValue(shape, prototype);
      graph.SetProducer(node->id, last->id).IgnoreError();
      nodes.push_back(node->id);
    }
    // The one output shape SpecialCompileCases declares for the chain.
    destination = last->tensor.shape;
  }

  Value* NewValue(const BHWC& shape, const TensorDescriptor& prototype) {
    Value* value = graph.NewValue();
    value->tensor.shape = shape;
    TensorDescriptor desc = prototype;
    desc.SetBHWCShape(shape);
    // Keyed by value id, the form in which the fuser receives `descriptors`.
    descriptors[value->id] = desc;
    return value;
  }

  GraphFloat32 graph;
  std::map<ValueId, TensorDescriptor> descriptors;
  std::vector<NodeId> nodes;
  std::vector<BHWC> sources;
  BHWC destination;
  // The fused kernel's name when the whole chain fuses.
  std::string name;
};

// The fuser over the whole chain; an error when it declines or leaves a
// stage out.
absl::StatusOr<GPUOperation> FuseChain(const std::vector<Stage>& stages,
                                       const GpuInfo& gpu,
                                       const OperationDef& def) {
  // The test's first source descriptor is the prototype, so every value shares its description
  // apart from shape.
  ChainGraph chain(stages, def.src_tensors[0]);
  std::set<NodeId> consumed;
  GPUOperationsSubgraph subgraph;
  const absl::Status status =
      TryThinPointwiseFuser(gpu, def.precision, chain.graph, chain.nodes[0],
                            chain.descriptors, &consumed, &subgraph);
  if (!status.ok()) return status;
  // A partial fusion is an error too: every stage consumed, one operation, and its name equal to
  // the one ChainGraph built.
  if (consumed.size() != chain.nodes.size() ||
      subgraph.operations.size() != 1 ||
      subgraph.operations[0].name != chain.name) {
    return absl::InternalError(absl::StrCat(
        "fused ", consumed.size(), " of ", chain.nodes.size(),
        " stages as '",
        subgraph.operations.empty() ? "" : subgraph.operations[0].name,
        "', want '", chain.name, "'"));
  }
  // Moves the operation out of the subgraph, which is discarded on return.
  return GPUOperation(std::move(*subgraph.operations[0].operation));
}

std::string StageName(Stage stage) {
  switch (stage) {
    case Stage::kDepthwise: return "dw 3x3";
    case Stage::kDepthwiseStride2: return "dw 3x3 s2";
    case Stage::kConv3x3: return "conv 3x3";
    case Stage::kConv3x3Stride2: return "conv 3x3 s2";
    case Stage::kConv1x1: return "1x1";
    case Stage::kRelu: return "relu";
    case Stage::kRelu6: return "relu6";
    case Stage::kLeakyRelu: return "leaky relu";
    case Stage::kPrelu: return "prelu";
    case Stage::kHardSwish: return "hard swish";
    case Stage::kTanh: return "tanh";
    case Stage::kAdd: return "add";
  }
  return "?";
}

FullyConnectedAttributes FloatLayer(int o, int i) {
  FullyConnectedAttributes attr;
  attr.weights.shape = OHWI(o, 1, 1, i);
  attr.weights.data = Ramp(o * i, 0.125f);
  attr.bias.shape = Linear(o - 1);  // padded with a zero
  attr.bias.data = Ramp(o - 1, 0.5f);
  return attr;
}

// Weights (n * 37) % 256 - 128 stay within int8: n 0 gives -128, n 1 gives -91; one scale of 1/512
// covers every weight.
FullyConnectedInt8Attributes Int8Layer(int o, int i, int32_t zero_point) {
  FullyConnectedInt8Attributes attr;
  attr.weights.shape = OHWI(o, 1, 1, i);
  for (int n = 0; n < o * i; ++n) {
    attr.weights.data.push_back(static_cast<int8_t>((n * 37) % 256 - 128));
  }
  attr.bias.shape = Linear(o);
  attr.bias.data = Ramp(o, 0.5f);
  attr.scale = 1.0f / 512;
  attr.zero_point = zero_point;
  return attr;
}

}  // namespace

std::vector<SpecialCompileCase> SpecialCompileCases() {
  using St = Stage;
  const std::vector<ChainForm> forms = {
      {{St::kDepthwise, St::kConv1x1}, true},
      {{St::kDepthwise, St::kRelu, St::kConv1x1}, true},
      {{St::kDepthwiseStride2, St::kPrelu, St::kAdd, St::kConv1x1}, true},
      {{St::kDepthwise, St::kAdd, St::kHardSwish, St::kRelu6, St::kConv1x1},
       true},
      {{St::kDepthwise, St::kTanh, St::kConv1x1, St::kLeakyRelu, St::kAdd,
        St::kConv1x1},
       false},
      {{St::kConv3x3Stride2, St::kPrelu, St::kAdd, St::kConv1x1}, false},
      {{St::kConv3x3, St::kRelu, St::kConv1x1, St::kAdd, St::kConv1x1}, false},
      {{St::kConv1x1, St::kHardSwish, St::kConv1x1}, false},
  };
  std::vector<SpecialCompileCase> cases;
  for (const ChainForm& form : forms) {
    std::string name = "thin chain";
    for (size_t k = 0; k < form.stages.size(); ++k) {
      // E.g. dw, 1x1 becomes "thin chain dw 3x3 -> 1x1".
      absl::StrAppend(&name, k == 0 ? " " : " -> ", StageName(form.stages[k]));
    }
    // Built with a default descriptor only for its source and destination shapes; the kernel
    // rebuilds the graph on every call.
    const ChainGraph shapes(form.stages, TensorDescriptor());
    CompileKernel kernel{name, shapes.sources, {shapes.destination},
                         [stages = form.stages](const GpuInfo& gpu,
                                                const OperationDef& def) {
                           // Stages are captured by value because `form` refers into `forms`,
                           // which ends with this function while the kernel lives on.
                           return FuseChain(stages, gpu, def);
                         }};
    cases.push_back({kernel, kNvidia});
    // Four of the eight forms are flagged, giving twelve chain cases, plus the four fully
    // connected cases below.
    if (form.amd) cases.push_back({kernel, kAmd});
  }
  // The fully connected pair: 10 and 7 inputs to 6 outputs; 8-bit weights
  // with the zero points at both ends.
  const CompileKernel float_pair{
      "fc fc add",
      {BHWC(1, 1, 1, 10), BHWC(1, 1, 1, 7)},
      {BHWC(1, 1, 1, 6)},
      [](const GpuInfo& gpu, const OperationDef& def) {
        return AsOperation(
            CreateFCFCAdd(gpu, def, FloatLayer(6, 10), FloatLayer(6, 7)));
      }};
  const CompileKernel int8_pair{
      "fc fc add int8",
      {BHWC(1, 1, 1, 10), BHWC(1, 1, 1, 7)},
      {BHWC(1, 1, 1, 6)},
      [](const GpuInfo& gpu, const OperationDef& def) {
        return AsOperation(CreateFCFCAdd(gpu, def, Int8Layer(6, 10, -128),
                                         Int8Layer(6, 7, 127)));
      }};
  for (const char* device : {kNvidia, kAmd}) {
    cases.push_back({float_pair, device});
    cases.push_back({int8_pair, device});
  }
  return cases;
}

const std::vector<std::string>& SpecialCompileDevices() {
  // Allocated once and never deleted, so the reference stays valid through program exit; the long
  // test indexes it and keeps the cases whose device matches.
  static const auto* devices = new std::vector<std::string>{kNvidia, kAmd};
  return *devices;
}

}  // namespace sorvane
