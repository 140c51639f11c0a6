/*
 * Fuses a fixed block into one kernel built on the device's accelerated image ops. The block is a
 * stride-2 7x7 depthwise convolution over two channels, then a 1x1 convolution to 6 channels with
 * PReLU. That result is concatenated with a 2x2 max pool of the same source into 8 channels,
 * followed by an 8-to-8 1x1 convolution with PReLU. TryDW7x7Conv2To6ConcatConv8to8 walks the seven
 * nodes from the depthwise one, checking every shape and attribute the kernel hard-codes.
 * CreateDW7x7Conv2To6ConcatConv8to8 packs biases, weights and slopes into 27 constant vectors plus
 * two filter objects; the concatenation and the last PReLU are the two destinations.
 */
#include "sorvane/common/tasks/special/dw7x7_conv2to6_concat_conv8to8.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/flops.h"
#include "sorvane/common/task/qcom_thin_filter_desc.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/tasks/special/pattern_checks.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// Returned as NotFound for every mismatch, and also set as the pattern's not_suitable text.
constexpr char kDw7x7NotSuitable[] = "DW7x7Conv2To6ConcatConv8to8 not suitable.";

// The block's fixed kernel: one work item computes one pixel of both
// destinations; "constants" holds the 27 vectors of "weights".
constexpr char kKernel[] = R"(#define CONV(R, SRC, i) \
  R += SRC.x * constants[(i) + 0]; \
  R += SRC.y * constants[(i) + 1]; \
  R += SRC.z * constants[(i) + 2]; \
  R += SRC.w * constants[(i) + 3];

MAIN_FUNCTION($0) {
  __constant Type* constants = args.weights.GetPtr();
  int X = get_global_id(0);
  int Y = get_global_id(1);
  if (X >= args.dst_0.Width() || Y >= args.dst_0.Height()) return;
  float2 coord = (float2)((float)(X * 2 + 1), (float)(Y * 2 + 1));
  ScalarType2 dw = constants[0].xy;
  Type c0;
  Type c1;
  c0.xy = constants[0].zw;
  c0.zw = constants[1].xy;
  c1.xy = constants[1].zw;
  dw.x += CONVOLVE_IMAGE_F16(args.src.GetHandle(), smp_zero, coord, args.f7x7_0.GetHandle()).x;
  dw.y += CONVOLVE_IMAGE_F16(args.src.GetHandle(), smp_zero, coord, args.f7x7_1.GetHandle()).y;
  Type t0 = READ_IMAGE_2x2_F16(args.src.GetHandle(), smp_zero, coord, 0);
  Type t1 = READ_IMAGE_2x2_F16(args.src.GetHandle(), smp_zero, coord, 1);
  c0.x += dw.x * constants[2].x + dw.y * constants[2].y;
  c0.y += dw.x * constants[2].z + dw.y * constants[2].w;
  c0.z += dw.x * constants[3].x + dw.y * constants[3].y;
  c0.w += dw.x * constants[3].z + dw.y * constants[3].w;
  c1.x += dw.x * constants[4].x + dw.y * constants[4].y;
  c1.y += dw.x * constants[4].z + dw.y * constants[4].w;
  c0 = max(c0, (Type)(0.0f)) + min(c0, (Type)(0.0f)) * constants[5];
  c1.xy = max(c1.xy, (ScalarType2)(0.0f)) + min(c1.xy, (ScalarType2)(0.0f)) * constants[6].xy;
  c1.z = max(max(t0.x, t0.y), max(t0.z, t0.w));
  c1.w = max(max(t1.x, t1.y), max(t1.z, t1.w));
  args.dst_0.Write(c0, X, Y, 0);
  args.dst_0.Write(c1, X, Y, 1);
  if (X < args.dst_0.Width() + 1) {
    t0 = constants[7];
    t1 = constants[8];
    CONV(t0, c0, 9);
    CONV(t1, c0, 13);
    CONV(t0, c1, 17);
    CONV(t1, c1, 21);
    t0 = max(t0, (Type)(0.0f)) + min(t0, (Type)(0.0f)) * constants[25];
    t1 = max(t1, (Type)(0.0f)) + min(t1, (Type)(0.0f)) * constants[26];
    args.dst_1.Write(t0, X, Y, 0);
    args.dst_1.Write(t1, X, Y, 1);
  }
}
)";

// The bias as `length` values: an empty one is zeros; another length is
// refused rather than read past.
absl::StatusOr<std::vector<float>> Bias(
    const Tensor<Linear, DataType::FLOAT32>& bias, int length,
    const char* node) {
  // Example: a first-convolution bias of 5 values gives "The first convolution bias has 5 values,
  // not 6".
  if (bias.data.empty()) return std::vector<float>(length, 0.0f);
  if (static_cast<int>(bias.data.size()) != length) {
    return absl::InvalidArgumentError(absl::StrCat(
        "The ", node, " bias has ", bias.data.size(), " values, not ", length));
  }
  return bias.data;
}

const Tensor<Linear, DataType::FLOAT32>* LinearSlopes(
    const PReLUAttributes& attr, int length) {
  // Only a linear per-channel slope tensor of exactly `length` values fits. Any other alpha held
  // by the variant gives null, which callers treat as a mismatch.
  const auto* slopes =
      std::get_if<Tensor<Linear, DataType::FLOAT32>>(&attr.alpha);
  if (slopes == nullptr || static_cast<int>(slopes->data.size()) != length) {
    return nullptr;
  }
  return slopes;
}

// Accepts only a 1x1 kernel from i to o channels with at least o * i weights. This keeps the
// packing loops' index o * i + input within range.
bool HasShape(const Convolution2DAttributes& attr, int i, int o) {
  const OHWI& s = attr.weights.shape;
  return s.o == o && s.i == i && s.h == 1 && s.w == 1 &&
         static_cast<int>(attr.weights.data.size()) >= o * i;
}

// Accepts only one output per input channel, a 7x7 kernel over 2 channels, and at least 98 weights
// for the two filters.
bool IsDw7x7(const DepthwiseConvolution2DAttributes& attr) {
  const OHWI& s = attr.weights.shape;
  return s.o == 1 && s.h == 7 && s.w == 7 && s.i == 2 &&
         static_cast<int>(attr.weights.data.size()) >= 7 * 7 * 2;
}

}  // namespace

// Replaces `data` with one channel's h * w weights as half values, row by row. A 7x7 kernel gives
// 49 halves, which is 98 bytes.
void CreateFilterDataFromDepthwiseWeights(
    const DepthwiseConvolution2DAttributes& attr, int channel,
    std::vector<uint8_t>* data) {
  const OHWI& s = attr.weights.shape;
  data->resize(static_cast<size_t>(s.h) * s.w * sizeof(half));
  for (int y = 0; y < s.h; ++y) {
    for (int x = 0; x < s.w; ++x) {
      const half v(attr.weights.data[s.LinearIndex({0, y, x, channel})]);
      std::memcpy(data->data() + (y * s.w + x) * sizeof(half), &v,
                  sizeof(half));
    }
  }
}

// Checks everything the kernel hard-codes before building anything: one source and two
// destinations, the fixed shapes, per-channel slopes and bias lengths. Each failure returns
// InvalidArgument.
absl::StatusOr<GPUOperation> CreateDW7x7Conv2To6ConcatConv8to8(
    const OperationDef& definition,
    const DepthwiseConvolution2DAttributes& dw_attr,
    const Convolution2DAttributes& conv0_attr,
    const PReLUAttributes& prelu0_attr,
    const Convolution2DAttributes& conv1_attr,
    const PReLUAttributes& prelu1_attr) {
  if (definition.src_tensors.size() != 1 ||
      definition.dst_tensors.size() != 2) {
    return absl::InvalidArgumentError(
        "The block takes one source and two destinations");
  }
  if (!IsDw7x7(dw_attr) || !HasShape(conv0_attr, 2, 6) ||
      !HasShape(conv1_attr, 8, 8)) {
    return absl::InvalidArgumentError(
        "The block needs a 7x7 depthwise of 2 channels and 1x1 convolutions "
        "of 2 to 6 and 8 to 8 channels");
  }
  const Tensor<Linear, DataType::FLOAT32>* slopes0 =
      LinearSlopes(prelu0_attr, 6);
  const Tensor<Linear, DataType::FLOAT32>* slopes1 =
      LinearSlopes(prelu1_attr, 8);
  if (slopes0 == nullptr || slopes1 == nullptr) {
    return absl::InvalidArgumentError(
        "The block's PReLUs need one slope per channel (6 and 8)");
  }
  ASSIGN_OR_RETURN(const std::vector<float> dw_bias,
                   Bias(dw_attr.bias, 2, "depthwise"));
  ASSIGN_OR_RETURN(const std::vector<float> bias0,
                   Bias(conv0_attr.bias, 6, "first convolution"));
  ASSIGN_OR_RETURN(const std::vector<float> bias1,
                   Bias(conv1_attr.bias, 8, "second convolution"));
  // The 27 vectors the kernel reads as "constants".
  std::vector<float> v;
  v.reserve(108);
  // Vectors 0 and 1 hold the two depthwise biases in constants[0].xy, then the six
  // first-convolution biases in constants[0].zw and constants[1].
  v.insert(v.end(), dw_bias.begin(), dw_bias.end());
  v.insert(v.end(), bias0.begin(), bias0.end());
  // Vectors 2 to 4 hold, for each output in order, the pair (weight from dw.x, weight from dw.y).
  // constants[2] covers outputs 0 and 1, which is why the kernel's c0.x line reads constants[2].x
  // and .y.
  for (int o = 0; o < 6; ++o) {
    for (int i = 0; i < 2; ++i) v.push_back(conv0_attr.weights.data[o * 2 + i]);
  }
  // Vectors 5 and 6 hold the six slopes plus two zeros that pad to a whole vector; the kernel
  // reads only constants[6].xy.
  v.insert(v.end(), slopes0->data.begin(), slopes0->data.end());
  v.push_back(0.0f);
  v.push_back(0.0f);
  // Vectors 7 and 8 hold the second convolution's biases, which are the starting values of dst_1's
  // two slices.
  v.insert(v.end(), bias1.begin(), bias1.end());
  // Vectors 9 to 24 hold the 8x8 weights as four 4x4 groups: inputs 0-3 to outputs 0-3, 0-3 to
  // 4-7, 4-7 to 0-3, and 4-7 to 4-7. Each group is four vectors, one per input, holding that
  // input's weights to four outputs; these start at the CONV bases 9, 13, 17 and 21. Example:
  // constants[10].z is the weight from input 1 to output 2.
  for (int g_in : {0, 4}) {
    for (int g_out : {0, 4}) {
      for (int i = g_in; i < g_in + 4; ++i) {
        for (int o = g_out; o < g_out + 4; ++o) {
          v.push_back(conv1_attr.weights.data[o * 8 + i]);
        }
      }
    }
  }
  // Vectors 25 and 26 hold the eight final slopes, giving 108 floats in all, which matches the
  // reserve.
  v.insert(v.end(), slopes1->data.begin(), slopes1->data.end());

  GPUOperation op;
  op.AddSrcTensor("src", definition.src_tensors[0]);
  op.AddDstTensor("dst_0", definition.dst_tensors[0]);
  op.AddDstTensor("dst_1", definition.dst_tensors[1]);
  const DataType type = definition.GetDataType();
  op.code_ = ReplaceAllInOnePass(kKernel,
                                 {{"ScalarType", ToUclDataType(type, 1)},
                                  {"Type", ToUclDataType(type, 4)}});
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_OneZ;
  // One thin filter is made per depthwise channel and bound as f7x7_0 or f7x7_1, one for each of
  // the two CONVOLVE_IMAGE_F16 calls.
  for (int channel : {0, 1}) {
    auto filter = std::make_unique<QcomThinFilterDescriptor>();
    filter->kernel_size = Vec2<int>(dw_attr.weights.shape.w,
                                    dw_attr.weights.shape.h);
    CreateFilterDataFromDepthwiseWeights(dw_attr, channel, &filter->data);
    op.args_.AddObject(absl::StrCat("f7x7_", channel), std::move(filter));
  }
  auto weights = std::make_unique<BufferDescriptor>();
  weights->element_type = type;
  // Elements are 4-wide, so the kernel indexes the buffer by vector. The values are converted to
  // half when the type is FLOAT16 and copied as float otherwise.
  weights->element_size = 4;
  weights->memory_type = MemoryType::CONSTANT;
  if (type == DataType::FLOAT16) {
    std::vector<half> halves(v.begin(), v.end());
    weights->data.resize(halves.size() * sizeof(half));
    std::memcpy(weights->data.data(), halves.data(), weights->data.size());
  } else {
    weights->data.resize(v.size() * sizeof(float));
    std::memcpy(weights->data.data(), v.data(), weights->data.size());
  }
  // The size is in bytes: 216 for half and 432 for float.
  weights->size = static_cast<int>(weights->data.size());
  op.args_.AddObject("weights", std::move(weights));
  return op;
}

// Only F16 precision on a device with the accelerated image ops extension qualifies. The walk then
// checks each node in data order, and every failure returns the same NotFound before anything is
// committed.
absl::Status TryDW7x7Conv2To6ConcatConv8to8(
    const GpuInfo& gpu_info, CalculationsPrecision precision,
    const GraphFloat32& graph, NodeId first_node_id,
    const std::map<ValueId, TensorDescriptor>& tensor_descriptors,
    std::set<NodeId>* consumed_nodes, GPUOperationsSubgraph* gpu_subgraph) {
  const absl::Status not_suitable = absl::NotFoundError(kDw7x7NotSuitable);
  if (precision != CalculationsPrecision::F16 ||
      !gpu_info.SupportsExtension("cl_qcom_accelerated_image_ops")) {
    return not_suitable;
  }
  // A node fits only when it is present, not already consumed by another fused operation, and of
  // the expected type.
  const auto free_node = [&](const Node* node, OperationType type) {
    return node != nullptr && !consumed_nodes->count(node->id) &&
           OperationTypeFromString(node->operation.type) == type;
  };
  // The single output of `node` and its consumers, which must number
  // `consumers`.
  const auto single_output = [&](const Node* node, size_t consumers,
                                 Value** value) {
    const std::vector<Value*> outputs = graph.FindOutputs(node->id);
    if (outputs.size() != 1) return false;
    *value = outputs[0];
    return graph.FindConsumers(outputs[0]->id).size() == consumers;
  };
  // This indexes [0] without checking; callers use it only after single_output has shown exactly
  // one consumer.
  const auto only_consumer = [&](const Value* value) {
    return graph.FindConsumers(value->id)[0];
  };
  const auto descriptor = [&](const Value* value) -> const TensorDescriptor* {
    auto it = tensor_descriptors.find(value->id);
    return it == tensor_descriptors.end() ? nullptr : &it->second;
  };

  const Node* dw = graph.GetNode(first_node_id);
  if (!free_node(dw, OperationType::DEPTHWISE_CONVOLUTION)) return not_suitable;
  const auto* dw_attr =
      dw->operation.TryGetAttributes<DepthwiseConvolution2DAttributes>();
  // The kernel samples at (2X + 1, 2Y + 1) and writes one pixel per work item, so only unit
  // dilation, stride 2 and prepended padding 2 are accepted.
  if (dw_attr == nullptr || !IsDw7x7(*dw_attr) ||
      dw_attr->dilations != HW(1, 1) || dw_attr->strides != HW(2, 2) ||
      dw_attr->padding.prepended != HW(2, 2)) {
    return not_suitable;
  }
  const std::vector<Value*> inputs = graph.FindInputs(dw->id);
  if (inputs.size() != 1) return not_suitable;
  Value* src = inputs[0];
  const TensorDescriptor* src_desc = descriptor(src);
  // The kernel does not split the batch off its X.
  if (src_desc == nullptr ||
      src_desc->GetStorageType() != TensorStorageType::SINGLE_TEXTURE_2D ||
      src->tensor.shape.b != 1) {
    return not_suitable;
  }
  Value* dw_out = nullptr;
  // The depthwise output must feed only conv0. Each later single_output call likewise keeps the
  // intermediate values inside the kernel.
  if (!single_output(dw, 1, &dw_out)) return not_suitable;

  const Node* conv0 = only_consumer(dw_out);
  if (!free_node(conv0, OperationType::CONVOLUTION_2D)) return not_suitable;
  const auto* conv0_attr =
      conv0->operation.TryGetAttributes<Convolution2DAttributes>();
  if (conv0_attr == nullptr || !IsConv1x1(*conv0_attr) ||
      !HasShape(*conv0_attr, 2, 6)) {
    return not_suitable;
  }
  Value* conv0_out = nullptr;
  if (!single_output(conv0, 1, &conv0_out)) return not_suitable;

  const Node* prelu0 = only_consumer(conv0_out);
  if (!free_node(prelu0, OperationType::PRELU)) return not_suitable;
  const auto* prelu0_attr =
      prelu0->operation.TryGetAttributes<PReLUAttributes>();
  if (prelu0_attr == nullptr || LinearSlopes(*prelu0_attr, 6) == nullptr) {
    return not_suitable;
  }
  Value* prelu0_out = nullptr;
  if (!single_output(prelu0, 1, &prelu0_out)) return not_suitable;

  const Node* concat = only_consumer(prelu0_out);
  if (!free_node(concat, OperationType::CONCAT)) return not_suitable;
  const auto* concat_attr =
      concat->operation.TryGetAttributes<ConcatAttributes>();
  const std::vector<Value*> concat_inputs = graph.FindInputs(concat->id);
  // Input order matters: the kernel writes the convolution's six channels first and the pool's two
  // channels last.
  if (concat_attr == nullptr || concat_attr->axis != Axis::CHANNELS ||
      concat_inputs.size() != 2 || concat_inputs[0] != prelu0_out) {
    return not_suitable;
  }
  Value* d0 = nullptr;
  // The concatenation is the first destination and must have exactly two consumers.
  if (!single_output(concat, 2, &d0)) return not_suitable;

  const Node* pool = graph.FindProducer(concat_inputs[1]->id);
  if (!free_node(pool, OperationType::POOLING_2D)) return not_suitable;
  const auto* pool_attr =
      pool->operation.TryGetAttributes<Pooling2DAttributes>();
  const std::vector<Value*> pool_inputs = graph.FindInputs(pool->id);
  // The pool must read the same source as the depthwise convolution and produce its output shape,
  // because one work item computes both for the same output pixel.
  if (pool_attr == nullptr || pool_attr->type != PoolingType::MAX ||
      pool_attr->kernel != HW(2, 2) || pool_attr->strides != HW(2, 2) ||
      pool_attr->padding.prepended != HW(0, 0) || pool_attr->output_indices ||
      pool_inputs.empty() || pool_inputs[0] != src ||
      concat_inputs[1]->tensor.shape != dw_out->tensor.shape) {
    return not_suitable;
  }

  // conv1 must be the first of d0's two consumers, a count checked above.
  const Node* conv1 = graph.FindConsumers(d0->id)[0];
  if (!free_node(conv1, OperationType::CONVOLUTION_2D)) return not_suitable;
  const auto* conv1_attr =
      conv1->operation.TryGetAttributes<Convolution2DAttributes>();
  if (conv1_attr == nullptr || !IsConv1x1(*conv1_attr) ||
      !HasShape(*conv1_attr, 8, 8)) {
    return not_suitable;
  }
  Value* conv1_out = nullptr;
  if (!single_output(conv1, 1, &conv1_out)) return not_suitable;
  const Node* prelu1 = only_consumer(conv1_out);
  if (!free_node(prelu1, OperationType::PRELU)) return not_suitable;
  const auto* prelu1_attr =
      prelu1->operation.TryGetAttributes<PReLUAttributes>();
  if (prelu1_attr == nullptr || LinearSlopes(*prelu1_attr, 8) == nullptr) {
    return not_suitable;
  }
  Value* d1 = nullptr;
  if (!single_output(prelu1, 1, &d1)) return not_suitable;
  if (descriptor(d0) == nullptr || descriptor(d1) == nullptr) {
    return not_suitable;
  }

  FusedPattern pattern;
  // The seven nodes are committed as one operation whose only input is src and whose outputs are
  // d0 and d1.
  pattern.nodes = {dw->id,     conv0->id, prelu0->id, concat->id,
                   pool->id,   conv1->id, prelu1->id};
  pattern.inputs = {src};
  pattern.outputs = {d0, d1};
  pattern.name = "dw7x7->conv1x1->pooling->conv1x1";
  pattern.not_suitable = kDw7x7NotSuitable;
  RETURN_IF_ERROR(CheckPatternIsClosed(graph, pattern));

  OperationDef definition;
  definition.precision = precision;
  definition.src_tensors = {*src_desc};
  definition.dst_tensors = {*descriptor(d0), *descriptor(d1)};
  absl::StatusOr<GPUOperation> op = CreateDW7x7Conv2To6ConcatConv8to8(
      definition, *dw_attr, *conv0_attr, *prelu0_attr, *conv1_attr,
      *prelu1_attr);
  // Biases of other lengths than the block's.
  if (!op.ok()) return not_suitable;
  // Only the depthwise convolution and the two 1x1 convolutions add to the flops; the pooling and
  // the PReLUs add none here.
  op->flops_ =
      GetDepthwiseConvolutionFlops(dw_out->tensor.shape,
                                   dw_attr->weights.shape) +
      GetConvolutionFlops(conv0_out->tensor.shape, conv0_attr->weights.shape) +
      GetConvolutionFlops(conv1_out->tensor.shape, conv1_attr->weights.shape);
  return CommitPattern(graph, pattern,
                       std::make_unique<GPUOperation>(*std::move(op)),
                       consumed_nodes, gpu_subgraph);
}

}  // namespace sorvane
