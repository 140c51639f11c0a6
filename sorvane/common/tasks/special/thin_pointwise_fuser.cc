/*
 * Fuses a linear run of graph nodes into one generated GPU kernel: a convolution, 1x1 convolution
 * or depthwise convolution first, then any mix of ReLU, PReLU, one-input functions, adds and 1x1
 * convolutions, ending at a 1x1 convolution that writes the result. TryThinPointwiseFuser walks
 * the run with GetNextLinearNode and ReserveNode, which asks IsNodeSupported against per-vendor
 * limits and counts convolutions and constant bytes as it goes. Finalize then trims, checks and
 * emits the kernel by calling AddNode for each node in order. Each stage's Add*Data appends its
 * biases and weights to constants_ in exactly the order its Add*Node emits NextConstant reads, so
 * the two must change together. outputs_ holds the per-slice variable names of the chain's current
 * value, which every stage reads and replaces.
 */
#include "sorvane/common/tasks/special/thin_pointwise_fuser.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/flops.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/task/weights_layout.h"
#include "sorvane/common/tasks/elementwise.h"
#include "sorvane/common/tasks/prelu.h"
#include "sorvane/common/tasks/relu.h"
#include "sorvane/common/tasks/special/pattern_checks.h"
#include "sorvane/common/types.h"

namespace sorvane {
namespace {

// The message of every NotFound status this fuser returns, and the pattern label passed to
// CheckPatternIsClosed.
constexpr char kThinNotSuitable[] = "ThinPointwiseFuser not suitable.";

// The number of four-channel slices for a channel count, rounded up by DivideRoundUp; every
// generated variable holds one slice.
int ThinSlices(int channels) { return static_cast<int>(DivideRoundUp(channels, 4)); }

// Bytes per stored constant: F32 stores floats, while F16 and F32_F16 store halves, matching the
// buffer CreateConstantsGpuBuffer builds.
int ElementBytes(CalculationsPrecision precision) {
  return precision == CalculationsPrecision::F32 ? 4 : 2;
}

// The one-input functions the chain can absorb; each is generated through
// CreateElementwiseOneInput, and any type outside this list ends the chain.
bool IsElementwiseOneInputType(OperationType type) {
  switch (type) {
    case OperationType::ABS:
    case OperationType::COPY:
    case OperationType::COS:
    case OperationType::ELU:
    case OperationType::EXP:
    case OperationType::GELU:
    case OperationType::HARD_SWISH:
    case OperationType::LOG:
    case OperationType::NEG:
    case OperationType::RSQRT:
    case OperationType::SIGMOID:
    case OperationType::SIN:
    case OperationType::SQRT:
    case OperationType::SQUARE:
    case OperationType::TANH:
      return true;
    default:
      return false;
  }
}

OperationType TypeOf(const Node* node) {
  return OperationTypeFromString(node->operation.type);
}

// ADD counts here, so Finalize also drops a trailing add along with trailing activations.
bool IsElementwiseNode(const Node* node) {
  const OperationType type = TypeOf(node);
  return type == OperationType::ADD || type == OperationType::PRELU ||
         type == OperationType::RELU || IsElementwiseOneInputType(type);
}

// Finalize counts these and refuses a chain holding fewer than two.
bool IsConvNode(const Node* node) {
  const OperationType type = TypeOf(node);
  return type == OperationType::CONVOLUTION_2D ||
         type == OperationType::DEPTHWISE_CONVOLUTION;
}

// Per-device limits on a fused chain: how many convolutions it may hold and how many bytes of
// convolution constants it may pack.
struct ConvBudget {
  int max_convs;
  int max_bytes;
};

// Devices matching none of the earlier branches get one convolution, so the second convolution is
// refused in IsNodeSupported and Finalize's two-convolution rule refuses the whole chain there.
ConvBudget GetConvBudget(const GpuInfo& gpu_info) {
  if (gpu_info.IsAdreno() && gpu_info.IsApiOpenCl()) return {3, 3072};
  if (gpu_info.IsApple() && gpu_info.apple_info.IsBionic()) return {3, 2048};
  if (gpu_info.IsMali() && !gpu_info.mali_info.IsBifrost()) return {3, 3072};
  if (gpu_info.IsNvidia()) return {3, 3072};
  if (gpu_info.IsIntel()) return {3, 2048};
  return {1, 1024};
}

// The source descriptor reads zero outside along width and height.
bool ZeroClampWH(const GpuInfo& gpu_info, const TensorDescriptor& src) {
  return src.SupportsZeroClamp(Axis::WIDTH, gpu_info) &&
         src.SupportsZeroClamp(Axis::HEIGHT, gpu_info);
}

// Caps the output channels and the weight element count k of a convolution per vendor and
// precision. Example: a 3x3 convolution from 8 to 16 channels has k = 3*3*8*16 = 1152, which
// passes neither the 1024 limit of F16 on the default branch nor any smaller one.
bool ConvSizeSupported(const GpuInfo& gpu_info,
                       CalculationsPrecision precision,
                       const TensorDescriptor& src,
                       const Convolution2DAttributes& attr) {
  const OHWI& w = attr.weights.shape;
  const int dst = w.o;
  const int64_t k = int64_t{w.w} * w.h * w.i * w.o;
  const bool f16 = precision == CalculationsPrecision::F16;
  if (gpu_info.IsApple() || gpu_info.IsIntel()) {
    return f16 ? dst <= 16 && k <= 256 : dst <= 8 && k <= 128;
  }
  if (gpu_info.IsMali()) {
    // Without zero clamp a non-1x1 kernel on Mali is refused here, and Mali takes only F16 chains.
    if (!IsConv1x1(attr) && !ZeroClampWH(gpu_info, src)) return false;
    if (!f16) return false;
    return gpu_info.mali_info.IsBifrost() ? dst <= 16 && k <= 256
                                          : dst <= 32 && k <= 1024;
  }
  return f16 ? dst <= 32 && k <= 1024 : dst <= 32 && k <= 512;
}

// Like ConvSizeSupported, but k counts one filter per channel; for example 3x3 over 16 channels is
// 144, the limit on Apple and Intel.
bool DepthwiseSizeSupported(const GpuInfo& gpu_info,
                            CalculationsPrecision precision,
                            const TensorDescriptor& src,
                            const DepthwiseConvolution2DAttributes& attr) {
  const OHWI& w = attr.weights.shape;
  const int ch = w.i;
  const int64_t k = int64_t{w.w} * w.h * ch;
  const bool f16 = precision == CalculationsPrecision::F16;
  if (gpu_info.IsApple() || gpu_info.IsIntel()) return ch <= 16 && k <= 144;
  if (gpu_info.IsMali()) {
    if (!ZeroClampWH(gpu_info, src) || !f16) return false;
    return gpu_info.mali_info.IsBifrost() ? ch <= 16 && k <= 144
                                          : ch <= 32 && k <= 288;
  }
  return f16 ? ch <= 32 && k <= 288 : ch <= 16 && k <= 144;
}

// Weights that fill their shape: a generated read never leaves them.
bool WeightsFilled(const Convolution2DAttributes& attr) {
  const OHWI& s = attr.weights.shape;
  return s.o > 0 && s.h > 0 && s.w > 0 && s.i > 0 &&
         static_cast<uint64_t>(s.DimensionsProduct()) <=
             attr.weights.data.size();
}

// Reads weight (o, y, x, i) from OHWI-ordered data; an out-of-range o or i yields zero, which
// fills the padding lanes of the last slice.
float Weight(const Convolution2DAttributes& attr, int o, int y, int x, int i) {
  const OHWI& s = attr.weights.shape;
  if (o >= s.o || i >= s.i) return 0.0f;
  return attr.weights.data[((static_cast<size_t>(o) * s.h + y) * s.w + x) *
                               s.i + i];
}

// Missing bias entries, including the padding channels of the last slice, become zero.
float Bias(const Convolution2DAttributes& attr, int o) {
  return o < static_cast<int>(attr.bias.data.size()) ? attr.bias.data[o]
                                                     : 0.0f;
}

// Emits an accumulate statement a += b * c; on AMD with OpenCL it is written as fma.
std::string MAC(const GpuInfo& gpu_info, const std::string& a,
                const std::string& b, const std::string& c) {
  if (gpu_info.IsAMD() && gpu_info.IsApiOpenCl()) {
    return absl::StrCat(a, " = fma(", b, ", ", c, ", ", a, ")");
  }
  return absl::StrCat(a, " += ", b, " * ", c);
}

}  // namespace

// Returns the next node only when this one has exactly one output value and that value has exactly
// one consumer, so a branch or a fan-out ends the chain.
Node* GetNextLinearNode(const GraphFloat32& graph, NodeId id) {
  const std::vector<Value*> outputs = graph.FindOutputs(id);
  if (outputs.size() != 1) return nullptr;
  const std::vector<Node*> consumers = graph.FindConsumers(outputs[0]->id);
  if (consumers.size() != 1) return nullptr;
  return consumers[0];
}

// Bytes the conv packs: 4*so biases plus 16 weights for each pair of input and output slices at
// each kernel tap. Example: 1x1 from 8 to 16 channels in F16 gives 4*4*(1*1*2*4+1)*2 = 288 bytes.
int GetConvWeightsSize(const Convolution2DAttributes& attr,
                       CalculationsPrecision precision) {
  const OHWI& w = attr.weights.shape;
  return 4 * ThinSlices(w.o) * (w.w * w.h * ThinSlices(w.i) * 4 + 1) *
         ElementBytes(precision);
}

ThinPointwiseFuser::ThinPointwiseFuser(
    CalculationsPrecision precision, const GraphFloat32* graph,
    const std::map<ValueId, TensorDescriptor>* descriptors,
    std::set<NodeId>* consumed_nodes)
    : graph_(graph),
      tensor_descriptors_(descriptors),
      consumed_nodes_(consumed_nodes) {
  // Source and destination descriptors are filled later, by ReserveNode for the source and
  // Finalize for the destination.
  op_def_.precision = precision;
}

// Returns the input of the add that is not the previous node's first output. If both inputs are
// that value, the result equals it, which IsNodeSupported rejects.
Value* ThinPointwiseFuser::AddOperand(const Node* add,
                                      const Node* previous) const {
  const std::vector<Value*> inputs = graph_->FindInputs(add->id);
  const std::vector<Value*> previous_outputs = graph_->FindOutputs(previous->id);
  if (inputs.size() != 2 || previous_outputs.empty()) return nullptr;
  return inputs[0] == previous_outputs[0] ? inputs[1] : inputs[0];
}

// Decides whether node may join the chain as currently built; nodes_ being empty means the node
// would be the first stage. ReserveNode pushes the source descriptor before calling this, which
// the checks below rely on.
bool ThinPointwiseFuser::IsNodeSupported(const GpuInfo& gpu_info,
                                         Node* node) const {
  if (node == nullptr) return false;
  const bool first = nodes_.empty();
  const OperationType type = TypeOf(node);
  if (type == OperationType::RELU || type == OperationType::PRELU ||
      IsElementwiseOneInputType(type)) {
    // Activations and functions never start a chain, and they must read only the chain's value.
    return !first && graph_->FindInputs(node->id).size() == 1;
  }
  // Only a chain whose source descriptor is known can take a convolution or an add.
  if (op_def_.src_tensors.empty()) return false;
  const TensorDescriptor& src = op_def_.src_tensors[0];
  if (type == OperationType::ADD) {
    if (first) return false;
    const std::vector<Value*> inputs = graph_->FindInputs(node->id);
    const std::vector<Value*> previous_outputs =
        graph_->FindOutputs(nodes_.back()->id);
    if (inputs.size() != 2 || previous_outputs.empty()) return false;
    // The add must read the chain's value once, beside another tensor.
    if (inputs[0] != previous_outputs[0] && inputs[1] != previous_outputs[0]) {
      return false;
    }
    // The other operand needs the chain's shape and a descriptor, since the kernel reads it at the
    // same X, Y and slice.
    const Value* second = AddOperand(node, nodes_.back());
    if (second == nullptr || second == previous_outputs[0] ||
        second->tensor.shape != previous_outputs[0]->tensor.shape ||
        tensor_descriptors_->count(second->id) == 0) {
      return false;
    }
    // The operand must come from a graph input or from a node already recorded in consumed_nodes,
    // that is one placed in an earlier operation.
    const Node* producer = graph_->FindProducer(second->id);
    return producer == nullptr || consumed_nodes_->count(producer->id) != 0;
  }
  if (type == OperationType::CONVOLUTION_2D) {
    const auto* attr =
        node->operation.TryGetAttributes<Convolution2DAttributes>();
    if (attr == nullptr || !WeightsFilled(*attr) || attr->groups != 1 ||
        graph_->FindInputs(node->id).size() != 1) {
      return false;
    }
    // After the first stage only 1x1 convolutions fit, because later stages see just the current
    // pixel's values.
    if (!first && !IsConv1x1(*attr)) return false;
    // Adding this conv must stay within both the conv count and the byte budget, counting what
    // earlier conv stages already reserved.
    const ConvBudget budget = GetConvBudget(gpu_info);
    if (convs_count_ >= budget.max_convs ||
        constants_bytes_ + GetConvWeightsSize(*attr, op_def_.precision) >
            budget.max_bytes) {
      return false;
    }
    return ConvSizeSupported(gpu_info, op_def_.precision, src, *attr);
  }
  if (type == OperationType::DEPTHWISE_CONVOLUTION) {
    const auto* attr =
        node->operation.TryGetAttributes<DepthwiseConvolution2DAttributes>();
    // A depthwise convolution is only a first stage and needs one filter per input channel.
    if (!first || attr == nullptr || !WeightsFilled(*attr) ||
        attr->weights.shape.o != 1 ||
        graph_->FindInputs(node->id).size() != 1) {
      return false;
    }
    return DepthwiseSizeSupported(gpu_info, op_def_.precision, src, *attr);
  }
  return false;
}

// Appends node to the chain if supported and books its constant bytes. On the first node it also
// records the source tensor descriptor, since IsNodeSupported reads it.
bool ThinPointwiseFuser::ReserveNode(const GpuInfo& gpu_info, Node* node) {
  if (node == nullptr) return false;
  if (nodes_.empty()) {
    const std::vector<Value*> inputs = graph_->FindInputs(node->id);
    if (inputs.empty()) return false;
    auto it = tensor_descriptors_->find(inputs[0]->id);
    if (it == tensor_descriptors_->end()) return false;
    op_def_.src_tensors.push_back(it->second);
  }
  if (!IsNodeSupported(gpu_info, node)) return false;
  nodes_.push_back(node);
  const int bytes = ElementBytes(op_def_.precision);
  if (TypeOf(node) == OperationType::CONVOLUTION_2D) {
    ++convs_count_;
    constants_bytes_ += GetConvWeightsSize(
        *node->operation.TryGetAttributes<Convolution2DAttributes>(),
        op_def_.precision);
  } else if (TypeOf(node) == OperationType::DEPTHWISE_CONVOLUTION) {
    const OHWI& w = node->operation
                        .TryGetAttributes<DepthwiseConvolution2DAttributes>()
                        ->weights.shape;
    // Depthwise bytes: per slice, four biases plus four weights at each tap; 3x3 over 32 channels
    // in F16 is 4*8*(9+1)*2 = 640.
    constants_bytes_ += 4 * ThinSlices(w.i) * (w.w * w.h + 1) * bytes;
  }
  return true;
}

// Operation count of conv stages only, at their output shape; elementwise stages and adds add
// nothing to the total in Finalize.
uint64_t ThinPointwiseFuser::GetNodeFlops(Node* node) const {
  const std::vector<Value*> outputs = graph_->FindOutputs(node->id);
  if (outputs.empty()) return 0;
  const BHWC& shape = outputs[0]->tensor.shape;
  if (TypeOf(node) == OperationType::CONVOLUTION_2D) {
    return GetConvolutionFlops(
        shape, node->operation.TryGetAttributes<Convolution2DAttributes>()
                   ->weights.shape);
  }
  if (TypeOf(node) == OperationType::DEPTHWISE_CONVOLUTION) {
    return GetDepthwiseConvolutionFlops(
        shape,
        node->operation.TryGetAttributes<DepthwiseConvolution2DAttributes>()
            ->weights.shape);
  }
  return 0;
}

// Packs depthwise constants: every bias, then per slice and tap a group of four weights, the order
// AddDepthwiseConvNode reads them.
void ThinPointwiseFuser::AddDepthwiseConvData(
    const DepthwiseConvolution2DAttributes& attr) {
  const OHWI& w = attr.weights.shape;
  const int slices = ThinSlices(w.i);
  for (int c = 0; c < 4 * slices; ++c) constants_.push_back(Bias(attr, c));
  for (int s = 0; s < slices; ++s) {
    for (int y = 0; y < w.h; ++y) {
      for (int x = 0; x < w.w; ++x) {
        for (int j = 0; j < 4; ++j) {
          constants_.push_back(Weight(attr, 0, y, x, 4 * s + j));
        }
      }
    }
  }
}

// Packs order si, y, x, so, then 4 inputs times 4 outputs, so each group of four holds one input
// lane's weights for four outputs, read in that order by AddConv2dNode.
void ThinPointwiseFuser::AddConv2dData(const Convolution2DAttributes& attr) {
  const OHWI& w = attr.weights.shape;
  const int si_count = ThinSlices(w.i), so_count = ThinSlices(w.o);
  for (int c = 0; c < 4 * so_count; ++c) constants_.push_back(Bias(attr, c));
  for (int si = 0; si < si_count; ++si) {
    for (int y = 0; y < w.h; ++y) {
      for (int x = 0; x < w.w; ++x) {
        for (int so = 0; so < so_count; ++so) {
          for (int i = 0; i < 4; ++i) {
            for (int o = 0; o < 4; ++o) {
              constants_.push_back(Weight(attr, 4 * so + o, y, x, 4 * si + i));
            }
          }
        }
      }
    }
  }
}

// Packs a 1x1 layer by output slice first, matching AddConv1x1Node, which finishes one output
// slice before starting the next.
void ThinPointwiseFuser::AddConv1x1Data(const Convolution2DAttributes& attr) {
  const OHWI& w = attr.weights.shape;
  const int si_count = ThinSlices(w.i), so_count = ThinSlices(w.o);
  for (int c = 0; c < 4 * so_count; ++c) constants_.push_back(Bias(attr, c));
  for (int so = 0; so < so_count; ++so) {
    for (int si = 0; si < si_count; ++si) {
      for (int i = 0; i < 4; ++i) {
        for (int o = 0; o < 4; ++o) {
          constants_.push_back(Weight(attr, 4 * so + o, 0, 0, 4 * si + i));
        }
      }
    }
  }
}

// Copies constants_ into one buffer bound as "constants". element_size 4 makes each Read return
// four values, which is why each packing step pushes groups of four.
void ThinPointwiseFuser::CreateConstantsGpuBuffer(const GpuInfo& gpu_info) {
  const bool f32 = op_def_.precision == CalculationsPrecision::F32;
  auto buffer = std::make_unique<BufferDescriptor>();
  buffer->element_type = f32 ? DataType::FLOAT32 : DataType::FLOAT16;
  buffer->element_size = 4;
  const int64_t bytes =
      static_cast<int64_t>(constants_.size()) * (f32 ? 4 : 2);
  // Mali and AMD always read constants from global memory; other devices use constant memory
  // unless the GLSL check below moves them.
  MemoryType memory = gpu_info.IsMali() || gpu_info.IsAMD()
                          ? MemoryType::GLOBAL
                          : MemoryType::CONSTANT;
  // A uniform buffer past the device's range cannot be bound.
  if (memory == MemoryType::CONSTANT && gpu_info.IsGlsl()) {
    // A zero range means the device did not report one, and 16384 bytes is assumed instead.
    const uint64_t range = gpu_info.vulkan_info.max_uniform_buffer_range != 0
                               ? gpu_info.vulkan_info.max_uniform_buffer_range
                               : 16384;
    if (static_cast<uint64_t>(bytes) > range) memory = MemoryType::GLOBAL;
  }
  buffer->memory_type = memory;
  buffer->size = static_cast<int>(bytes);
  buffer->data.resize(bytes);
  if (f32) {
    std::memcpy(buffer->data.data(), constants_.data(), bytes);
  } else {
    for (size_t i = 0; i < constants_.size(); ++i) {
      // Half precision stores each value as its 16-bit pattern, two bytes per constant.
      const uint16_t bits = half(constants_[i]).bits;
      std::memcpy(buffer->data.data() + 2 * i, &bits, 2);
    }
  }
  args_.AddObject("constants", std::move(buffer));
}

// Each call consumes the next group of four constants, so generated reads must follow the packing
// order exactly.
std::string ThinPointwiseFuser::NextConstant() {
  return absl::StrCat("args.constants.Read(", constant_index_++, ")");
}

// Padding is stored negated, so X * stride + padding is the first source column; with stride 2 and
// padding 1, X = 3 starts at column 5.
void ThinPointwiseFuser::AddFirstStageArgs(
    const Convolution2DAttributes& attr) {
  args_.AddInt("stride_x", attr.strides.w);
  args_.AddInt("padding_x", -attr.padding.prepended.w);
  args_.AddInt("dilation_x", attr.dilations.w);
  args_.AddInt("stride_y", attr.strides.h);
  args_.AddInt("padding_y", -attr.padding.prepended.h);
  args_.AddInt("dilation_y", attr.dilations.h);
}

namespace {

// The border handling of a first stage: which axes need flags.
struct Borders {
  bool check_x;
  bool check_y;
};

// An axis needs a flag when the tensor has it and cannot return zero outside by itself.
Borders FirstStageBorders(const GpuInfo& gpu_info, const TensorDescriptor& src) {
  return {src.HasAxis(Axis::WIDTH) &&
              !src.SupportsZeroClamp(Axis::WIDTH, gpu_info),
          src.HasAxis(Axis::HEIGHT) &&
              !src.SupportsZeroClamp(Axis::HEIGHT, gpu_info)};
}

// Declares the flags once per stage, before the taps assign them.
std::string Declarations(const Borders& b) {
  return absl::StrCat(b.check_y ? "  bool y_in;\n" : "",
                      b.check_x ? "  bool x_in;\n" : "");
}

// A read that adds zero outside the tensor: a flag times an Inf at the
// clamped edge would make NaN.
std::string GuardedRead(const std::string& read, const std::string& condition,
                        const std::string& mask) {
  // With no condition the read is left as is, used for the 1x1 first stage and when zero clamp
  // covers the axes.
  if (condition.empty()) return absl::StrCat(read, mask);
  return absl::StrCat("(", condition, ") ? ", read, mask,
                      " : ucl::Init<Type>(0.0f)", mask);
}

// Combines the flags of the axes that need checking into one test.
std::string Condition(bool x, bool y) {
  if (x && y) return "x_in && y_in";
  if (x) return "x_in";
  if (y) return "y_in";
  return "";
}

}  // namespace

// Emits a depthwise first stage: one accumulator per slice, started from its bias, then per tap a
// guarded source read and a multiply-add. Its outputs become the chain's value in outputs_.
void ThinPointwiseFuser::AddDepthwiseConvNode(
    const GpuInfo& gpu_info, const DepthwiseConvolution2DAttributes& attr) {
  AddDepthwiseConvData(attr);
  op_name_ += "dw_conv2d";
  AddFirstStageArgs(attr);
  const int channels = attr.weights.shape.i;
  const int slices = ThinSlices(channels);
  for (int s = 0; s < slices; ++s) {
    const std::string name = absl::StrCat("dw_res_", s);
    outputs_.push_back(name);
    absl::StrAppend(&code_, "  Type ", name, " = ",
                    "ucl::Convert<Type>(", NextConstant(), ");\n");
  }
  // Coordinates are clamped into the tensor and the flags decide whether the read counts, so no
  // read falls outside.
  const Borders b = FirstStageBorders(gpu_info, op_def_.src_tensors[0]);
  code_ += "  int x_offseted = X * args.stride_x + args.padding_x;\n"
           "  int y_offseted = Y * args.stride_y + args.padding_y;\n"
           "  int x_c, y_c;\n";
  code_ += Declarations(b);
  code_ += "  Type src;\n";
  const std::string condition = Condition(b.check_x, b.check_y);
  for (int s = 0; s < slices; ++s) {
    // Channels in this slice; with 6 channels slice 1 has 2, and the mask ".xy" keeps the padding
    // lanes out of the read and the accumulation.
    const int real = std::min(4, channels - 4 * s);
    const std::string mask = real == 1   ? ".x"
                             : real == 2 ? ".xy"
                             : real == 3 ? ".xyz"
                                         : "";
    // One constant is read per tap, matching the per-tap groups AddDepthwiseConvData pushed for
    // the slice.
    for (int ky = 0; ky < attr.weights.shape.h; ++ky) {
      absl::StrAppend(&code_, "  y_c = y_offseted + ", ky,
                      " * args.dilation_y;\n");
      if (b.check_y) {
        code_ += "  y_in = y_c >= 0 && y_c < args.src_tensor.Height();\n"
                 "  y_c = clamp(y_c, 0, args.src_tensor.Height() - 1);\n";
      }
      for (int kx = 0; kx < attr.weights.shape.w; ++kx) {
        absl::StrAppend(&code_, "  x_c = x_offseted + ", kx,
                        " * args.dilation_x;\n");
        if (b.check_x) {
          code_ += "  x_in = x_c >= 0 && x_c < args.src_tensor.Width();\n"
                   "  x_c = clamp(x_c, 0, args.src_tensor.Width() - 1);\n";
        }
        absl::StrAppend(
            &code_, "  src", mask, " = ",
            GuardedRead(absl::StrCat("args.src_tensor.Read<ScalarType>(x_c, "
                                     "y_c, ",
                                     s, ")"),
                        condition, mask),
            ";\n");
        absl::StrAppend(
            &code_, "  ",
            MAC(gpu_info, absl::StrCat("dw_res_", s, mask),
                absl::StrCat("src", mask),
                absl::StrCat("ucl::Convert<Type>(", NextConstant(), ")",
                             mask)),
            ";\n");
      }
    }
  }
}

// Emits the first conv stage: biases for every output slice, then for each input slice and tap one
// read and 4*so multiply-adds, each constant scaled by one input lane.
void ThinPointwiseFuser::AddConv2dNode(const GpuInfo& gpu_info,
                                       const Convolution2DAttributes& attr) {
  AddConv2dData(attr);
  const bool is_1x1 = IsConv1x1(attr);
  op_name_ += is_1x1 ? "conv1x1" : "conv2d";
  AddFirstStageArgs(attr);
  const OHWI& w = attr.weights.shape;
  const int si_count = ThinSlices(w.i), so_count = ThinSlices(w.o);
  for (int d = 0; d < so_count; ++d) {
    const std::string name = absl::StrCat("conv_res_", d);
    outputs_.push_back(name);
    absl::StrAppend(&code_, "  Type ", name, " = ucl::Convert<Type>(",
                    NextConstant(), ");\n");
  }
  // With stride 1 and no leading padding the offset equals X or Y, so no offset variable is
  // emitted.
  std::string x_src = "X", y_src = "Y";
  if (attr.strides.w != 1 || attr.padding.prepended.w != 0) {
    code_ += "  int x_offseted = X * args.stride_x + args.padding_x;\n";
    x_src = "x_offseted";
  }
  if (attr.strides.h != 1 || attr.padding.prepended.h != 0) {
    code_ += "  int y_offseted = Y * args.stride_y + args.padding_y;\n";
    y_src = "y_offseted";
  }
  // A coordinate variable is needed only when a tap can move away from X; a plain 1x1 with stride
  // 1 and no padding reads at X, Y directly.
  const bool x_computed = w.w != 1 || attr.dilations.w != 1 ||
                          attr.strides.w != 1 ||
                          attr.padding.prepended.w != 0 ||
                          attr.padding.appended.w != 0;
  const bool y_computed = w.h != 1 || attr.dilations.h != 1 ||
                          attr.strides.h != 1 ||
                          attr.padding.prepended.h != 0 ||
                          attr.padding.appended.h != 0;
  if (x_computed) code_ += "  int x_c;\n";
  if (y_computed) code_ += "  int y_c;\n";
  // Border flags are dropped on axes where the coordinate is just X or Y, which the launch check
  // keeps inside the destination.
  Borders b = FirstStageBorders(gpu_info, op_def_.src_tensors[0]);
  b.check_x = b.check_x && x_computed;
  b.check_y = b.check_y && y_computed;
  code_ += Declarations(b);
  code_ += "  Type src;\n";
  // A 1x1 first stage reads without the zero guard.
  const std::string condition =
      is_1x1 ? std::string() : Condition(b.check_x, b.check_y);
  for (int si = 0; si < si_count; ++si) {
    for (int ky = 0; ky < w.h; ++ky) {
      if (y_computed) {
        absl::StrAppend(&code_, "  y_c = ", y_src, " + ", ky,
                        " * args.dilation_y;\n");
        if (b.check_y) {
          code_ += "  y_in = y_c >= 0 && y_c < args.src_tensor.Height();\n"
                   "  y_c = clamp(y_c, 0, args.src_tensor.Height() - 1);\n";
        }
      }
      for (int kx = 0; kx < w.w; ++kx) {
        if (x_computed) {
          absl::StrAppend(&code_, "  x_c = ", x_src, " + ", kx,
                          " * args.dilation_x;\n");
          if (b.check_x) {
            code_ += "  x_in = x_c >= 0 && x_c < args.src_tensor.Width();\n"
                     "  x_c = clamp(x_c, 0, args.src_tensor.Width() - 1);\n";
          }
        }
        absl::StrAppend(
            &code_, "  src = ",
            GuardedRead(absl::StrCat("args.src_tensor.Read<ScalarType>(",
                                     x_computed ? "x_c" : "X", ", ",
                                     y_computed ? "y_c" : "Y", ", ", si, ")"),
                        condition, ""),
            ";\n");
        for (int d = 0; d < so_count; ++d) {
          for (const char* lane : {".x", ".y", ".z", ".w"}) {
            absl::StrAppend(
                &code_, "  ",
                MAC(gpu_info, absl::StrCat("conv_res_", d),
                    absl::StrCat("ucl::Convert<Type>(", NextConstant(), ")"),
                    absl::StrCat("src", lane)),
                ";\n");
          }
        }
      }
    }
  }
}

// Emits a 1x1 stage reading the chain's value; when last it also writes each output slice to the
// destination.
void ThinPointwiseFuser::AddConv1x1Node(const GpuInfo& gpu_info,
                                        const Convolution2DAttributes& attr,
                                        bool last) {
  AddConv1x1Data(attr);
  op_name_ += "->conv1x1";
  // The chain's previous variables are kept, since outputs_ is replaced by this layer's results.
  const std::vector<std::string> inputs = outputs_;
  const int si_count = ThinSlices(attr.weights.shape.i);
  const int so_count = ThinSlices(attr.weights.shape.o);
  outputs_.resize(so_count);
  // The link suffix keeps these names apart from the first stage's conv_res_ names and from any
  // later 1x1 layer.
  const std::string suffix = absl::StrCat("_link_", link_counter_++);
  for (int d = 0; d < so_count; ++d) {
    outputs_[d] = absl::StrCat("conv_res_", d, suffix);
    absl::StrAppend(&code_, "  Type ", outputs_[d], " = ucl::Convert<Type>(",
                    NextConstant(), ");\n");
  }
  for (int d = 0; d < so_count; ++d) {
    for (int si = 0; si < si_count; ++si) {
      // The chain's value has at least as many slices as this layer reads.
      const std::string in = si < static_cast<int>(inputs.size())
                                 ? inputs[si]
                                 : std::string("ucl::Init<Type>(0.0f)");
      for (const char* lane : {".x", ".y", ".z", ".w"}) {
        absl::StrAppend(
            &code_, "  ",
            MAC(gpu_info, outputs_[d],
                absl::StrCat("ucl::Convert<Type>(", NextConstant(), ")"),
                absl::StrCat(in, lane)),
            ";\n");
      }
    }
    // Slices past the destination's count are skipped, so a padded output slice is never written.
    if (last) {
      // F32_F16 computes in float and stores in half.
      absl::StrAppend(
          &code_, "  if(", d, " < args.dst_tensor.Slices()) {\n",
          "    args.dst_tensor.Write(ucl::Convert<",
          ToUclDataType(op_def_.dst_tensors[0].GetDataType(), 4), ">(",
          outputs_[d], "), X, Y, ", d, ");\n", "  }\n");
    }
  }
}

// Adds a second source tensor read per slice into the chain's value at the same X and Y.
bool ThinPointwiseFuser::AddAddNode(ValueId second) {
  auto it = tensor_descriptors_->find(second);
  if (it == tensor_descriptors_->end()) return false;
  op_name_ += "->add";
  // Named src_tensorN with N the source count before the push, the same name Finalize gives when
  // it adds source tensors to the operation.
  const std::string name =
      absl::StrCat("src_tensor", op_def_.src_tensors.size());
  op_def_.src_tensors.push_back(it->second);
  // Each batch adds its own operand.
  if (batch_ && it->second.HasAxis(Axis::BATCH)) {
    absl::StrAppend(&code_, "  args.", name, ".SetBatchRef(B);\n");
  }
  // Slices the operand does not have are left unchanged.
  for (size_t i = 0; i < outputs_.size(); ++i) {
    absl::StrAppend(&code_, "  if (", i, " < args.", name, ".Slices()) {\n",
                    outputs_[i], " += ucl::Convert<Type>(args.", name,
                    ".Read(X, Y, ", i, "));\n}\n");
  }
  return true;
}

// ReLU is generated in F16 for F16 chains and in F32 otherwise, the type the chain computes in.
bool ThinPointwiseFuser::AddReluNode(const ReLUAttributes& attr,
                                     int channels) {
  return AddElementwiseNode(
      CreateReLU(attr, op_def_.precision == CalculationsPrecision::F16
                           ? DataType::FLOAT16
                           : DataType::FLOAT32),
      channels);
}

bool ThinPointwiseFuser::AddPreluNode(const PReLUAttributes& attr,
                                      const BHWC& shape) {
  // The alpha in the type the chain computes in, on the destination's
  // storage.
  const TensorDescriptor& dst = op_def_.dst_tensors[0];
  TensorDescriptor alpha(op_def_.precision == CalculationsPrecision::F16
                             ? DataType::FLOAT16
                             : DataType::FLOAT32,
                         dst.GetStorageType(), dst.GetLayout());
  // Read at the activation's own shape, not the chain's end.
  alpha.SetBHWCShape(shape);
  // A PReLU that cannot be described refuses the whole fusion.
  absl::StatusOr<ElementwiseDescriptor> desc = CreatePReLU(attr, alpha);
  if (!desc.ok()) return false;
  return AddElementwiseNode(std::move(*desc), shape.c);
}

bool ThinPointwiseFuser::AddElementwiseOneInputNode(const GpuInfo& gpu_info,
                                                    OperationType type,
                                                    int channels) {
  // Written in the type the chain computes in: F32_F16 computes in float,
  // and a half function of a float value would not compile.
  absl::StatusOr<ElementwiseDescriptor> desc = CreateElementwiseOneInput(
      gpu_info,
      op_def_.precision == CalculationsPrecision::F16
          ? CalculationsPrecision::F16
          : CalculationsPrecision::F32,
      type);
  if (!desc.ok()) return false;
  return AddElementwiseNode(std::move(*desc), channels);
}

// Inlines an elementwise descriptor once per slice of the chain's value, renaming its arguments
// with a fresh suffix so several stages of the same kind can coexist.
bool ThinPointwiseFuser::AddElementwiseNode(ElementwiseDescriptor&& descriptor,
                                            int channels) {
  const std::string suffix = absl::StrCat("_link_internal", link_counter_++);
  std::string code = descriptor.code;
  descriptor.args.RenameArgs(suffix, &code);
  // A collision would bind one name to two values.
  if (!args_.Merge(std::move(descriptor.args), suffix).ok()) return false;
  // Each slice's copy replaces the descriptor's coordinate placeholders with X, Y, the slice index
  // and B, and reads and writes the slice variable in place.
  for (size_t i = 0; i < outputs_.size(); ++i) {
    const std::string block = absl::StrReplaceAll(
        code, {{"in_value", outputs_[i]},
               {"out_value", outputs_[i]},
               {"X_COORD", "X"},
               {"Y_COORD", "Y"},
               {"S_COORD", absl::StrCat(i)},
               {"B_COORD", "B"}});
    absl::StrAppend(&code_, "  {  ", block, "  }\n");
  }
  // The step maps the padding zeros too (log of zero is -Inf, rsqrt Inf),
  // and the next 1x1 convolution's zero weights would turn that into NaN in
  // every channel: the lanes past the channels are set back to zero.
  const int last = ThinSlices(channels) - 1;
  // Example: 6 channels give last = 1 and lanes z and w of the second slice are zeroed.
  if (channels % 4 != 0 && last < static_cast<int>(outputs_.size())) {
    for (int lane = channels % 4; lane < 4; ++lane) {
      absl::StrAppend(&code_, "  ", outputs_[last], ".",
                      std::string(1, "xyzw"[lane]),
                      " = ucl::Init<ScalarType>(0.0f);\n");
    }
  }
  return true;
}

// Emits the code of nodes_[index]; a false result makes Finalize refuse the chain.
bool ThinPointwiseFuser::AddNode(const GpuInfo& gpu_info, int index) {
  Node* node = nodes_[index];
  const OperationType type = TypeOf(node);
  switch (type) {
    case OperationType::ADD: {
      // The operand is also appended to inputs_, so the subgraph lists it after the chain's first
      // input.
      Value* second = AddOperand(node, nodes_[index - 1]);
      if (second == nullptr) return false;
      inputs_.push_back(second);
      return AddAddNode(second->id);
    }
    case OperationType::PRELU: {
      const auto* attr = node->operation.TryGetAttributes<PReLUAttributes>();
      const std::vector<Value*> outputs = graph_->FindOutputs(node->id);
      return attr != nullptr && !outputs.empty() &&
             AddPreluNode(*attr, outputs[0]->tensor.shape);
    }
    case OperationType::RELU: {
      const auto* attr = node->operation.TryGetAttributes<ReLUAttributes>();
      return attr != nullptr &&
             AddReluNode(*attr,
                         graph_->FindOutputs(node->id)[0]->tensor.shape.c);
    }
    case OperationType::CONVOLUTION_2D: {
      const auto& attr =
          *node->operation.TryGetAttributes<Convolution2DAttributes>();
      // Only a later 1x1 convolution reads the chain's variables; the first stage, 1x1 or not,
      // reads the source tensor.
      if (index != 0 && IsConv1x1(attr)) {
        AddConv1x1Node(gpu_info, attr,
                       index == static_cast<int>(nodes_.size()) - 1);
      } else {
        AddConv2dNode(gpu_info, attr);
      }
      return true;
    }
    case OperationType::DEPTHWISE_CONVOLUTION:
      AddDepthwiseConvNode(
          gpu_info,
          *node->operation.TryGetAttributes<DepthwiseConvolution2DAttributes>());
      return true;
    default:
      return IsElementwiseOneInputType(type) &&
             AddElementwiseOneInputNode(
                 gpu_info, type,
                 graph_->FindOutputs(node->id)[0]->tensor.shape.c);
  }
}

// Turns the reserved chain into one operation in gpu_subgraph, or returns false with nothing
// written there.
bool ThinPointwiseFuser::Finalize(const GpuInfo& gpu_info,
                                  GPUOperationsSubgraph* gpu_subgraph) {
  // The chain must end at a 1x1 convolution, the only stage that writes; trailing activations and
  // adds are dropped and stay unconsumed for other operations.
  while (!nodes_.empty() && IsElementwiseNode(nodes_.back())) {
    nodes_.pop_back();
  }
  if (nodes_.empty()) return false;
  // With two convolutions the last node is a later 1x1 convolution, so AddConv1x1Node writes the
  // destination.
  if (std::count_if(nodes_.begin(), nodes_.end(), IsConvNode) < 2) {
    return false;
  }
  // Set before the AddNode loop, which appends add operands after the chain's input.
  inputs_ = graph_->FindInputs(nodes_[0]->id);
  // The kernel writes one tensor.
  const std::vector<Value*> outputs = graph_->FindOutputs(nodes_.back()->id);
  if (outputs.size() != 1) return false;
  auto dst = tensor_descriptors_->find(outputs[0]->id);
  if (dst == tensor_descriptors_->end()) return false;
  op_def_.dst_tensors.push_back(dst->second);

  // Values inside the chain are never written: nobody else may read them.
  FusedPattern pattern;
  for (const Node* node : nodes_) pattern.nodes.push_back(node->id);
  pattern.outputs = outputs;
  pattern.not_suitable = kThinNotSuitable;
  // A closed pattern keeps values that other nodes still read from being hidden inside the kernel.
  if (!CheckPatternIsClosed(*graph_, pattern).ok()) return false;

  const TensorDescriptor& src = op_def_.src_tensors[0];
  // With a batch axis the first grid dimension covers width times batch; linear_id 7 with batch 2
  // gives X = 3 and B = 1.
  batch_ = src.HasAxis(Axis::BATCH);
  code_ = "MAIN_FUNCTION($0) {\n";
  if (batch_) {
    code_ += "  int linear_id = ucl::GetGlobalId<0>();\n"
             "  int X = linear_id / args.dst_tensor.Batch();\n"
             "  int B = linear_id % args.dst_tensor.Batch();\n"
             "  args.dst_tensor.SetBatchRef(B);\n"
             "  args.src_tensor.SetBatchRef(B);\n";
  } else {
    code_ += "  int X = ucl::GetGlobalId<0>();\n";
  }
  // Threads past the destination's width or height return before reading anything.
  code_ += "  int Y = ucl::GetGlobalId<1>();\n"
           "  if (X >= args.dst_tensor.Width() || Y >= args.dst_tensor.Height()) { \n"
           "    return; \n"
           "  } \n";
  for (int i = 0; i < static_cast<int>(nodes_.size()); ++i) {
    if (!AddNode(gpu_info, i)) return false;
  }
  code_ += "}\n";
  // F32_F16 computes in float and stores in half.
  const DataType compute = op_def_.precision == CalculationsPrecision::F16
                               ? DataType::FLOAT16
                               : DataType::FLOAT32;
  // ScalarType becomes the one-lane and Type the four-lane type of the compute precision, so
  // F32_F16 computes in float.
  code_ = ReplaceAllInOnePass(code_, {{"ScalarType", ToUclDataType(compute, 1)},
                                      {"Type", ToUclDataType(compute, 4)}});

  // On Mali the fusion is refused when the recommended block size for this task size is small
  // while the output has several slices.
  if (gpu_info.IsMali()) {
    const BHWC shape = outputs[0]->tensor.shape;
    const int dst_slices = ThinSlices(shape.c);
    const int task_size = shape.b * shape.h * shape.w * dst_slices;
    const int block = GetRecommendedBlockSizeForConv(
        gpu_info, op_def_.precision, task_size);
    if ((block < 4 && dst_slices >= 2) || (block < 2 && dst_slices >= 4)) {
      return false;
    }
  }
  // Built after code generation, since the node loop is what filled constants_.
  CreateConstantsGpuBuffer(gpu_info);

  auto op = std::make_unique<GPUOperation>();
  op->args_ = std::move(args_);
  // The first source keeps the name src_tensor used by the generated first stage; adds were
  // numbered from 1.
  for (size_t i = 0; i < op_def_.src_tensors.size(); ++i) {
    op->AddSrcTensor(i == 0 ? std::string("src_tensor")
                            : absl::StrCat("src_tensor", i),
                     op_def_.src_tensors[i]);
  }
  op->AddDstTensor("dst_tensor", op_def_.dst_tensors[0]);
  op->code_ = code_;
  uint64_t flops = 0;
  for (Node* node : nodes_) flops += GetNodeFlops(node);
  op->flops_ = flops;
  // Dimension 0 spans width and batch and dimension 1 the height, matching the X, B and Y derived
  // in the generated code.
  op->grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_OneZ;
  if (gpu_info.IsMali()) {
    op->compiler_options_.push_back(CompilerOptions::kRelaxedFloatingPointMath);
  }
  *InitSingleOpSubgraph(inputs_, outputs, gpu_subgraph) = std::move(op);
  gpu_subgraph->operations[0].name = op_name_;
  return true;
}

// Tries to fuse a chain starting at first_node_id. On success gpu_subgraph holds one operation and
// the chain's nodes are added to consumed_nodes; otherwise NotFound is returned and neither is
// changed.
absl::Status TryThinPointwiseFuser(
    const GpuInfo& gpu_info, CalculationsPrecision precision,
    const GraphFloat32& graph, NodeId first_node_id,
    const std::map<ValueId, TensorDescriptor>& tensor_descriptors,
    std::set<NodeId>* consumed_nodes, GPUOperationsSubgraph* gpu_subgraph) {
  const absl::Status not_suitable = absl::NotFoundError(kThinNotSuitable);
  const bool vendor = gpu_info.IsAdreno() || gpu_info.IsNvidia() ||
                      gpu_info.IsMali() || gpu_info.IsApple() ||
                      gpu_info.IsAMD() || gpu_info.IsIntel();
  // Only the listed vendors are tried, and Mali Midgard never.
  if (!vendor || (gpu_info.IsMali() && gpu_info.mali_info.IsMidgard())) {
    return not_suitable;
  }
  Node* node = graph.GetNode(first_node_id);
  if (node == nullptr || consumed_nodes->count(node->id) != 0) {
    return not_suitable;
  }
  ThinPointwiseFuser fuser(precision, &graph, &tensor_descriptors,
                           consumed_nodes);
  // Reserves nodes until one is refused or the chain branches or reaches a node already consumed.
  while (fuser.ReserveNode(gpu_info, node)) {
    node = GetNextLinearNode(graph, node->id);
    if (node == nullptr || consumed_nodes->count(node->id) != 0) break;
  }
  // Built aside: a refusal leaves the caller's subgraph as it was.
  GPUOperationsSubgraph fused;
  if (!fuser.Finalize(gpu_info, &fused)) return not_suitable;
  *gpu_subgraph = std::move(fused);
  // Only the nodes kept after Finalize's trimming are marked, so dropped trailing activations
  // remain for other operations.
  for (const Node* n : fuser.nodes()) consumed_nodes->insert(n->id);
  return absl::OkStatus();
}

}  // namespace sorvane
