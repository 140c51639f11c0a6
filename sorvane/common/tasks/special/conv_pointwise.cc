/*
 * Recognizes branches that each slice a window out of one shared tensor, multiply it by one shared
 * source and reduce the product over channels, all concatenated along channels. It replaces them
 * with one generated GPU kernel. TryFusedPointwiseConv walks forward from the first slice to the
 * concatenation with the Is*Node tests, which fill NodeContext records. It then walks every
 * concatenated input backwards to collect window offsets and node ids. CreateConvPointwise packs
 * the offsets into a constant texture, and GenerateCode emits the kernel text, whose type
 * placeholders are substituted afterwards.
 */
#include "sorvane/common/tasks/special/conv_pointwise.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/tasks/special/pattern_checks.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// Used both as the NotFound message for a mismatch and as the pattern's not_suitable text.
constexpr char kPointwiseNotSuitable[] = "FusedPointwiseConv not suitable.";

// What a node test found out about one node: the node itself and its graph inputs and outputs.
// Later steps read inputs and outputs[0] from here instead of querying the graph again.
struct NodeContext {
  const Node* node = nullptr;
  std::vector<Value*> inputs;
  std::vector<Value*> outputs;
};

// Checks type, input count and a single output; an inputs_count of -1 accepts any count, as the
// concatenation needs. Only a null node gives NotFound; a wrong type or count gives Internal.
// `context->node` is set even on failure, but inputs and outputs are filled only once the type
// matches.
absl::Status IsNode(const GraphFloat32& graph, OperationType type,
                    int inputs_count, const Node* node, NodeContext* context) {
  context->node = node;
  const std::string name = ToString(type);
  if (node == nullptr) {
    return absl::NotFoundError(absl::StrCat("Invalid ", name, " node."));
  }
  if (OperationTypeFromString(node->operation.type) != type) {
    return absl::InternalError(absl::StrCat("Not correct node type. Expected ",
                                            name, ", received ",
                                            node->operation.type));
  }
  context->inputs = graph.FindInputs(node->id);
  context->outputs = graph.FindOutputs(node->id);
  const int inputs = static_cast<int>(context->inputs.size());
  if (inputs_count != -1 && inputs_count != inputs) {
    return absl::InternalError(absl::StrCat("Expected ", inputs_count,
                                            " input in a ", name,
                                            " node. Node has ", inputs));
  }
  // Later steps index outputs[0] without checking, relying on this test.
  if (context->outputs.size() != 1) {
    return absl::InternalError(absl::StrCat("Expected ", 1, " output in a ",
                                            name, " node. Node has ",
                                            context->outputs.size()));
  }
  return absl::OkStatus();
}

absl::Status IsSliceNode(const GraphFloat32& graph, const Node* node,
                         NodeContext* context) {
  // Unit strides on every axis are required because the kernel reads the window as the source
  // position plus one fixed offset.
  RETURN_IF_ERROR(IsNode(graph, OperationType::SLICE, 1, node, context));
  const auto* attr = node->operation.TryGetAttributes<SliceAttributes>();
  if (attr == nullptr || attr->strides != BHWC(1, 1, 1, 1)) {
    return absl::InternalError("Not valid attributes in slice node.");
  }
  return absl::OkStatus();
}

absl::Status IsMulNode(const GraphFloat32& graph, const Node* node,
                       NodeContext* context) {
  RETURN_IF_ERROR(IsNode(graph, OperationType::MUL, 2, node, context));
  // Equal shapes make the multiply elementwise with no broadcasting, which matches the kernel's
  // single read of each tensor per position.
  if (context->inputs[0]->tensor.shape != context->inputs[1]->tensor.shape) {
    return absl::InternalError("Expected mul node with 2 equal tensors.");
  }
  return absl::OkStatus();
}

absl::Status IsMeanNode(const GraphFloat32& graph, const Node* node,
                        NodeContext* context) {
  RETURN_IF_ERROR(IsNode(graph, OperationType::MEAN, 1, node, context));
  const auto* attr = node->operation.TryGetAttributes<MeanAttributes>();
  // Only a reduction over the channel axis alone fits, because it turns each branch into exactly
  // one output channel.
  if (attr == nullptr || attr->dims != std::set<Axis>{Axis::CHANNELS}) {
    return absl::InternalError("Expected mean node with channels reduction.");
  }
  return absl::OkStatus();
}

absl::Status IsReduceSumNode(const GraphFloat32& graph, const Node* node,
                             NodeContext* context) {
  RETURN_IF_ERROR(IsNode(graph, OperationType::REDUCE_SUM, 1, node, context));
  const auto* attr = node->operation.TryGetAttributes<ReduceAttributes>();
  if (attr == nullptr || attr->dims != std::set<Axis>{Axis::CHANNELS}) {
    return absl::InternalError(
        "Expected reduce_sum node with channels reduction.");
  }
  return absl::OkStatus();
}

// A mean or a channel sum; `mean` tells which.
absl::Status IsReduceNode(const GraphFloat32& graph, const Node* node,
                          NodeContext* context, bool* mean) {
  *mean = IsMeanNode(graph, node, context).ok();
  // When the mean test fails, the sum test's status is the result, so a node that is neither
  // reports the reduce_sum message. The sum test also refills `context`.
  if (*mean) return absl::OkStatus();
  return IsReduceSumNode(graph, node, context);
}

// The only consumer of the context's output, or null.
const Node* SingleConsumer(const GraphFloat32& graph,
                           const NodeContext& context) {
  // outputs[0] is valid only after a node test has passed, because that test guarantees exactly
  // one output. Returning null for zero or several consumers lets callers treat both cases as not
  // suitable.
  const std::vector<Node*> consumers =
      graph.FindConsumers(context.outputs[0]->id);
  return consumers.size() == 1 ? consumers[0] : nullptr;
}

// Kernel text for one destination pixel and one destination slice of four output channels. Output
// lane k sums, over every source slice, dot(src at (X, Y), weights at (X, Y) + offset k). Output
// channel k is thus the channel dot product of the source with the window that offset k picks out
// of the weights tensor.
std::string GenerateCode(const OperationDef& definition, bool mean) {
  std::string c = "MAIN_FUNCTION($0) {\n";
  // With a batch axis, the grid's X spans width times batch. linear_id / Batch gives the column
  // and the remainder gives the batch, and all three tensors are pinned to that batch before any
  // read or write. Example: Batch 2 and linear_id 7 give X 3, B 1.
  if (definition.dst_tensors[0].HasAxis(Axis::BATCH)) {
    c += "  int linear_id = ucl::GetGlobalId<0>();\n";
    c += "  int X = linear_id / args.dst_tensor.Batch();\n";
    c += "  int B = linear_id % args.dst_tensor.Batch();\n";
    c += "  args.weights_tensor.SetBatchRef(B);\n";
    c += "  args.src_tensor.SetBatchRef(B);\n";
    c += "  args.dst_tensor.SetBatchRef(B);\n";
  } else {
    c += "  int X = ucl::GetGlobalId<0>();\n";
  }
  c += "  int Y = ucl::GetGlobalId<1>();\n";
  c += "  int S = ucl::GetGlobalId<2>();\n";
  c += "  if (X >= args.dst_tensor.Width() || Y >= args.dst_tensor.Height() || "
       "S >= args.dst_tensor.Slices()) return;\n";
  // Two int4 reads give the four (x, y) offsets for this slice's output channels 4S to 4S + 3, in
  // lane order x, y, z, w.
  c += "  int4 offset0 = args.offsets.Read(S * 2 + 0, 0);\n";
  c += "  int4 offset1 = args.offsets.Read(S * 2 + 1, 0);\n";
  c += "  AccType res = ucl::Init<AccType>(0.0f);\n";
  // This is the first channel of the last source slice. Example: 6 channels in 2 slices give
  // last_src_ch 4. Lane y (channel 5) is kept, and lanes z and w (channels 6 and 7) are zeroed.
  c += "  int last_src_ch = (args.src_tensor.Slices() - 1) * 4;\n";
  c += "  for (int s = 0; s < args.src_tensor.Slices(); ++s) {\n";
  c += "    AccType src = ucl::Convert<AccType>(args.src_tensor.Read(X, Y, "
       "s));\n";
  const char* reads[] = {"offset0.x, Y + offset0.y",
                         "offset0.z, Y + offset0.w",
                         "offset1.x, Y + offset1.y",
                         "offset1.z, Y + offset1.w"};
  // Weight read k feeds output lane k. All four reads use source slice s at positions shifted from
  // (X, Y).
  for (int k = 0; k < 4; ++k) {
    absl::StrAppend(&c, "    AccType w", k,
                    " = ucl::Convert<AccType>(args.weights_tensor.Read(X + ",
                    reads[k], ", s));\n");
  }
  // The lanes past the channels are selected away, not multiplied by a
  // 0/1 mask: 0 * Inf is NaN.
  c += "    if (s == args.src_tensor.Slices() - 1) {\n";
  const char* lanes[] = {"y", "z", "w"};
  for (int k = 1; k < 4; ++k) {
    absl::StrAppend(&c, "      if (last_src_ch + ", k,
                    " >= args.src_tensor.Channels()) src.", lanes[k - 1],
                    " = ucl::Init<AccSType>(0);\n");
  }
  c += "    }\n";
  c += "    res.x += dot(src, w0);\n";
  c += "    res.y += dot(src, w1);\n";
  c += "    res.z += dot(src, w2);\n";
  c += "    res.w += dot(src, w3);\n";
  c += "  }\n";
  // Accumulation stays in AccType, and the sum is converted to the destination type only after the
  // loop.
  c += "  Type result = ucl::Convert<Type>(res);\n";
  if (mean) {
    // The mean divides by the source's real channel count, not by 4 * Slices, which is correct
    // because the padding lanes were zeroed.
    c += "  result /= ucl::Init<SType>(args.src_tensor.Channels());\n";
  }
  // The offsets past the branches repeat the last one: their lanes are
  // written as zero.
  c += ZeroPaddingLanesCode("dst_tensor", "result", "S", "SType");
  c += "  args.dst_tensor.Write(result, X, Y, S);\n";
  c += "}\n";
  return c;
}

}  // namespace

// Builds the operation: the offsets become a constant INT32 texture, source 0 is bound as
// src_tensor, source 1 as weights_tensor, and there is one destination.
GPUOperation CreateConvPointwise(const OperationDef& definition,
                                 const ConvPointwiseAttributes& attr) {
  GPUOperation op;
  std::vector<Vec2<int32_t>> offsets = attr.offsets;
  // An empty offset list still yields one slice, read at offset (0, 0). This keeps the texture
  // non-empty and back() below valid.
  if (offsets.empty()) offsets.push_back(Vec2<int32_t>(0, 0));
  // Rounds up to whole slices of four. Example: 6 offsets give slices 2, and resize pads them to 8
  // by repeating offset 5.
  const int slices = (static_cast<int>(offsets.size()) + 3) / 4;
  offsets.resize(4 * slices, offsets.back());
  // Element x = 2s + j holds offsets 4s + 2j and 4s + 2j + 1 as (x, y, x, y).
  std::vector<int32_t> values;
  values.reserve(offsets.size() * 2);
  for (const Vec2<int32_t>& offset : offsets) {
    values.push_back(offset.x);
    values.push_back(offset.y);
  }
  // Each texel holds four int32 values, which is two offsets, so a 2 * slices by 1 texture holds
  // them all. For example, 8 offsets are 16 values in 4 texels.
  std::vector<uint8_t> bytes(values.size() * sizeof(int32_t));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  op.args_.AddObject(
      "offsets", std::make_unique<TensorDescriptor>(
                     CreateConstantHWVec4TensorDescriptor(
                         DataType::INT32, TensorStorageType::TEXTURE_2D,
                         2 * slices, 1, bytes.data())));
  op.AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op.AddSrcTensor("weights_tensor", definition.src_tensors[1]);
  op.AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  // The kernel decodes its X id as column and batch and its Z id as destination slice, so the grid
  // must be laid out the same way.
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  const DataType type = DeduceDataTypeFromPrecision(definition.precision);
  // Only F16 precision accumulates in half; every other precision accumulates in float, while Type
  // follows DeduceDataTypeFromPrecision.
  const DataType acc = definition.precision == CalculationsPrecision::F16
                           ? DataType::FLOAT16
                           : DataType::FLOAT32;
  // The placeholders SType, Type, AccType and AccSType in the generated text become the scalar and
  // 4-wide forms of the storage and accumulation types.
  op.code_ = ReplaceAllInOnePass(GenerateCode(definition, attr.mean),
                                 {{"SType", ToUclDataType(type, 1)},
                                  {"Type", ToUclDataType(type, 4)},
                                  {"AccType", ToUclDataType(acc, 4)},
                                  {"AccSType", ToUclDataType(acc, 1)}});
  return op;
}

// Matching runs forward from the first slice to the concatenation, then backwards over every
// concatenated input. Every test runs before CheckPatternIsClosed and CommitPattern, and only
// CommitPattern receives consumed_nodes and gpu_subgraph.
absl::Status TryFusedPointwiseConv(
    const GraphFloat32& graph, NodeId first_node_id,
    CalculationsPrecision precision,
    const std::map<ValueId, TensorDescriptor>& tensor_descriptors,
    std::set<NodeId>* consumed_nodes, GPUOperationsSubgraph* gpu_subgraph) {
  const absl::Status not_suitable = absl::NotFoundError(kPointwiseNotSuitable);
  NodeContext slice;
  // A null or non-slice first node fails here with the status from IsNode.
  RETURN_IF_ERROR(IsSliceNode(graph, graph.GetNode(first_node_id), &slice));
  const Node* first_mul = SingleConsumer(graph, slice);
  if (first_mul == nullptr) return not_suitable;
  NodeContext mul;
  RETURN_IF_ERROR(IsMulNode(graph, first_mul, &mul));
  const Value* sliced = slice.outputs[0];
  // The source is whichever multiply input is not the sliced window. A multiply of the window by
  // itself has no separate source and is refused.
  Value* src =
      mul.inputs[0]->id == sliced->id ? mul.inputs[1] : mul.inputs[0];
  if (src->id == sliced->id) return not_suitable;
  const Node* first_reduce = SingleConsumer(graph, mul);
  if (first_reduce == nullptr) return not_suitable;
  NodeContext reduce;
  bool mean = false;
  RETURN_IF_ERROR(IsReduceNode(graph, first_reduce, &reduce, &mean));
  // The reduction's only consumer must be the concatenation. The first branch is therefore itself
  // one of the concatenated inputs, and it is checked again and collected in the loop below.
  const Node* concat_node = SingleConsumer(graph, reduce);
  if (concat_node == nullptr) return not_suitable;
  NodeContext concat;
  RETURN_IF_ERROR(IsNode(graph, OperationType::CONCAT, -1, concat_node, &concat));
  const auto* concat_attr =
      concat_node->operation.TryGetAttributes<ConcatAttributes>();
  if (concat_attr == nullptr || concat_attr->axis != Axis::CHANNELS) {
    return absl::InternalError("Not valid attributes in concat node.");
  }
  // The weights tensor is the value the first slice reads, and every branch must slice this same
  // value.
  Value* weights = slice.inputs[0];
  ConvPointwiseAttributes attr;
  attr.mean = mean;
  std::vector<NodeId> nodes;
  // Every branch is checked, not the first alone: the kernel reads every
  // window from the first slice's tensor, multiplies by SRC and applies the
  // first branch's reduction to all channels.
  for (const Value* value : concat.inputs) {
    NodeContext branch_reduce;
    bool branch_mean = false;
    RETURN_IF_ERROR(IsReduceNode(graph, graph.FindProducer(value->id),
                                 &branch_reduce, &branch_mean));
    // Means and sums cannot be mixed, because `mean` applies to every output channel of the
    // kernel.
    if (branch_mean != mean) return not_suitable;
    NodeContext branch_mul;
    RETURN_IF_ERROR(IsMulNode(
        graph, graph.FindProducer(branch_reduce.inputs[0]->id), &branch_mul));
    // The source may be either input of the multiply.
    const bool first_is_src = branch_mul.inputs[0]->id == src->id;
    if (!first_is_src && branch_mul.inputs[1]->id != src->id) {
      return not_suitable;
    }
    const Value* window = branch_mul.inputs[first_is_src ? 1 : 0];
    NodeContext branch_slice;
    RETURN_IF_ERROR(
        IsSliceNode(graph, graph.FindProducer(window->id), &branch_slice));
    if (branch_slice.inputs[0]->id != weights->id) return not_suitable;
    // The kernel reads channel 0 on of the first batch, over SRC's shape.
    const auto* slice_attr =
        branch_slice.node->operation.TryGetAttributes<SliceAttributes>();
    // Example: starts of b 0, h 1, w 2, c 0 give offset (2, 1), which is read as weights at (X +
    // 2, Y + 1). A negative position is refused.
    if (slice_attr->starts.b != 0 || slice_attr->starts.c != 0 ||
        window->tensor.shape != src->tensor.shape ||
        slice_attr->starts.w < 0 || slice_attr->starts.h < 0) {
      return not_suitable;
    }
    // Each branch node must feed only the next one, so none of them is needed outside the fused
    // kernel.
    for (const NodeContext* step : {&branch_slice, &branch_mul, &branch_reduce}) {
      if (SingleConsumer(graph, *step) == nullptr) return not_suitable;
    }
    // Offsets are pushed in concatenation order, so offset k belongs to output channel k.
    attr.offsets.push_back(
        Vec2<int32_t>(slice_attr->starts.w, slice_attr->starts.h));
    nodes.push_back(branch_reduce.node->id);
    nodes.push_back(branch_mul.node->id);
    nodes.push_back(branch_slice.node->id);
  }
  // Node ids are collected per branch as reduce, multiply, slice, with the concatenation added
  // last.
  nodes.push_back(concat_node->id);
  const Value* output = concat.outputs[0];
  // The operation definition needs a descriptor for each of the three tensors; a missing one makes
  // the pattern not suitable.
  auto src_desc = tensor_descriptors.find(src->id);
  auto weights_desc = tensor_descriptors.find(weights->id);
  auto dst_desc = tensor_descriptors.find(output->id);
  if (src_desc == tensor_descriptors.end() ||
      weights_desc == tensor_descriptors.end() ||
      dst_desc == tensor_descriptors.end()) {
    return not_suitable;
  }
  FusedPattern pattern;
  pattern.nodes = std::move(nodes);
  pattern.inputs = {src, weights};
  pattern.outputs = concat.outputs;
  pattern.name = "slice_mul_reduce_concat";
  pattern.not_suitable = kPointwiseNotSuitable;
  RETURN_IF_ERROR(CheckPatternIsClosed(graph, pattern));
  OperationDef definition;
  definition.precision = precision;
  // This order matches CreateConvPointwise: index 0 is the source and index 1 the sliced weights.
  definition.src_tensors = {src_desc->second, weights_desc->second};
  definition.dst_tensors = {dst_desc->second};
  return CommitPattern(
      graph, pattern,
      std::make_unique<GPUOperation>(CreateConvPointwise(definition, attr)),
      consumed_nodes, gpu_subgraph);
}

}  // namespace sorvane
