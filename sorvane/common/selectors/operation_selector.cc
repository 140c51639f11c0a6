/*
 * Turns one graph node into a subgraph of GPU operations. GPUOperationFromNode calls
 * GPUOperationFromNodePart0, which first sets the subgraph to one operation over the node's
 * tensors. Part0 sends unknown, out-of-range and listed types to SelectDefault, checks that every
 * input and output has a descriptor, and then lets Dispatch pick a kernel by operation type. Most
 * types fill that operation's slot. Chained concat, Mali split, batched matmul, run-time weights
 * and Winograd instead rebuild the operation list, adding intermediate tensors with AddTensor and
 * linking operations by tensor id. Constant convolution weights can be shared across nodes through
 * the shared_weights list, and on return every operation name and error message is tagged with the
 * node id.
 */
#include "sorvane/common/selectors/operation_selector.h"

#include <algorithm>
#include <any>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/selectors/convolution_selector.h"
#include "sorvane/common/selectors/convolution_transposed_selector.h"
#include "sorvane/common/selectors/dw_convolution_selector.h"
#include "sorvane/common/selectors/fully_connected_selector.h"
#include "sorvane/common/selectors/simple_selectors.h"
#include "sorvane/common/selectors/tavoro/default_selector.h"
#include "sorvane/common/task/flops.h"
#include "sorvane/common/task/weights_conversion.h"
#include "sorvane/common/tasks/elementwise.h"
#include "sorvane/common/tasks/mean_stddev_normalization.h"
#include "sorvane/common/tasks/winograd.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// The node's payload as T: InvalidArgument for none or another type.
template <typename T>
absl::StatusOr<const T*> Attributes(const Node& node) {
  // Missing and mistyped payloads get separate messages, and both are returned as InvalidArgument.
  if (!node.operation.attributes.has_value()) {
    return absl::InvalidArgumentError(
        absl::StrCat(node.operation.type, " carries no attributes"));
  }
  // TryGetAttributes is read as nullptr when the payload holds a type other than T.
  const T* attr = node.operation.TryGetAttributes<T>();
  if (attr == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat(
        node.operation.type, " carries attributes of another type"));
  }
  return attr;
}

// Stores a selector's kernel into `slot`, which keeps what it held on
// failure.
absl::Status Fill(SelectedOperation selected,
                  std::unique_ptr<GPUOperation>* slot) {
  // The value is moved out only after the status check, so a failed selector never writes the
  // slot.
  if (!selected.ok()) return selected.status();
  *slot = std::move(*selected);
  return absl::OkStatus();
}

// Returns a copy, so Split and Concat can edit their shapes through Extent without changing the
// graph's values.
BHWC Shape(const Value* value) { return value->tensor.shape; }

absl::Status NoSupport(const Node& node) {
  // Used when a node's input count or payload fits none of the forms a handler accepts; the code
  // is Unimplemented, unlike the InvalidArgument returned for malformed attributes.
  return absl::UnimplementedError(absl::StrCat(
      "No support of ", node.operation.type, " with this parameters"));
}

// A bias of `size` elements: `bias` extended with zeros.
Tensor<Linear, DataType::FLOAT32> PaddedBias(
    const Tensor<Linear, DataType::FLOAT32>& bias, int size) {
  // Example: a 3-value bias with size 8 becomes the 3 values followed by 5 zeros, with shape
  // Linear(8). A bias already at or above size is returned unchanged and is never cut.
  Tensor<Linear, DataType::FLOAT32> padded = bias;
  if (static_cast<int>(padded.data.size()) < size) {
    padded.data.resize(size, 0.0f);
    padded.shape = Linear(size);
  }
  return padded;
}

bool IsOneInputElementwise(OperationType type) {
  // Types that take exactly one tensor and no constant; Dispatch checks this list before ADD and
  // before the two-operand list.
  switch (type) {
    case OperationType::ABS:
    case OperationType::COPY:
    case OperationType::COS:
    case OperationType::ELU:
    case OperationType::EXP:
    case OperationType::HARD_SWISH:
    case OperationType::LOG:
    case OperationType::NEG:
    case OperationType::RSQRT:
    case OperationType::SIGMOID:
    case OperationType::SIGN:
    case OperationType::SIN:
    case OperationType::SQRT:
    case OperationType::SQUARE:
    case OperationType::TANH:
      return true;
    default:
      return false;
  }
}

bool IsTwoOperandElementwise(OperationType type) {
  // GELU and MISH appear here although they take one operand; TwoOperandElementwise sends their
  // constant-free one-input form to the one-input kernel. ADD is absent because Dispatch gives it
  // its own channel test first.
  switch (type) {
    case OperationType::DIV:
    case OperationType::EQUAL:
    case OperationType::GELU:
    case OperationType::GREATER:
    case OperationType::GREATER_EQUAL:
    case OperationType::LESS:
    case OperationType::LESS_EQUAL:
    case OperationType::MAXIMUM:
    case OperationType::MINIMUM:
    case OperationType::MISH:
    case OperationType::MUL:
    case OperationType::NOT_EQUAL:
    case OperationType::POW:
    case OperationType::SQUARED_DIFF:
    case OperationType::SUBTRACT:
      return true;
    default:
      return false;
  }
}

absl::Status OneInputElementwise(const GpuInfo& gpu_info,
                                 const OperationDef& op_def,
                                 OperationType type,
                                 const std::vector<Value*>& inputs,
                                 const std::vector<Value*>& outputs,
                                 std::unique_ptr<GPUOperation>* slot) {
  const BHWC src = Shape(inputs[0]);
  const BHWC dst = Shape(outputs[0]);
  // Differing shapes mean the source is broadcast into the output, for example 1x1x1x8 read into
  // 1x4x4x8, so the broadcast factory receives both shapes.
  if (src != dst) {
    return Fill(Own(CreateElementwiseOneInputWithBroadcast(gpu_info, op_def,
                                                           type, src, dst)),
                slot);
  }
  return Fill(Own(CreateElementwiseOneInput(gpu_info, op_def, type)), slot);
}

absl::Status TwoOperandElementwise(const GpuInfo& gpu_info,
                                   const OperationDef& op_def,
                                   OperationType type, const Node& node,
                                   const std::vector<Value*>& inputs,
                                   const std::vector<Value*>& outputs,
                                   std::unique_ptr<GPUOperation>* slot) {
  const BHWC dst = Shape(outputs[0]);
  // With one tensor input, any second operand lives in ElementwiseAttributes::param, where
  // monostate means there is none.
  if (inputs.size() == 1) {
    const ElementwiseAttributes* attr =
        node.operation.TryGetAttributes<ElementwiseAttributes>();
    // GELU and mish are functions of one operand; the importer gives them
    // no constant.
    const bool constant_free =
        attr == nullptr ||
        std::holds_alternative<std::monostate>(attr->param);
    // Traced cases for GELU or MISH: no payload at all, or ElementwiseAttributes with a monostate
    // param, goes to the one-input kernel. A payload of another type falls through to Attributes
    // and fails as InvalidArgument. A constant in param goes on to the constant path below.
    if ((type == OperationType::GELU || type == OperationType::MISH) &&
        constant_free && (attr != nullptr ||
                          !node.operation.attributes.has_value())) {
      return OneInputElementwise(gpu_info, op_def, type, inputs, outputs,
                                 slot);
    }
    // Any other type with one input and no payload has no second operand at all.
    if (!node.operation.attributes.has_value()) return NoSupport(node);
    ASSIGN_OR_RETURN(attr, Attributes<ElementwiseAttributes>(node));
    const BHWC src = Shape(inputs[0]);
    if (src != dst) {
      return Fill(Own(CreateElementwiseWithBroadcast(gpu_info, op_def, type,
                                                     *attr, src, dst)),
                  slot);
    }
    return Fill(Own(CreateElementwise(gpu_info, op_def, type, *attr)), slot);
  }
  if (inputs.size() == 2) {
    const BHWC src0 = Shape(inputs[0]);
    const BHWC src1 = Shape(inputs[1]);
    // Only the first operand's shape picks the kernel. With src0 equal to dst, a second operand of
    // another shape, for example 1x1x1x16 against 1x8x8x16, still goes to
    // CreateElementwiseTwoInput, which receives src1's shape.
    if (src0 != dst) {
      return Fill(Own(CreateElementwiseTwoInputWithBroadcast(op_def, type, src0,
                                                             src1, dst)),
                  slot);
    }
    return Fill(Own(CreateElementwiseTwoInput(op_def, type, src1, dst)), slot);
  }
  // Three or more inputs fit neither form.
  return NoSupport(node);
}

std::vector<int> Channels(const std::vector<Value*>& values) {
  // Holds one channel count per value in input order, which Part0 has made match the order of the
  // source descriptors.
  std::vector<int> channels;
  channels.reserve(values.size());
  for (const Value* value : values) channels.push_back(value->tensor.shape.c);
  return channels;
}

int& Extent(BHWC& shape, Axis axis) {
  // Returns a reference so callers can write through it. CHANNELS and every axis without a case
  // land on the channel field, which is why callers test HasExtent before writing.
  switch (axis) {
    case Axis::BATCH:
      return shape.b;
    case Axis::HEIGHT:
      return shape.h;
    case Axis::WIDTH:
      return shape.w;
    default:
      return shape.c;
  }
}

bool HasExtent(Axis axis) {
  // These are the four axes that a BHWC shape stores; any other axis has no field of its own.
  return axis == Axis::BATCH || axis == Axis::HEIGHT || axis == Axis::WIDTH ||
         axis == Axis::CHANNELS;
}

absl::Status Concat(const GpuInfo& gpu_info, const OperationDef& op_def,
                    const Node& node, const std::vector<Value*>& inputs,
                    const std::vector<Value*>& outputs,
                    GPUOperationsSubgraph* gpu_subgraph) {
  ASSIGN_OR_RETURN(const ConcatAttributes* attr,
                   Attributes<ConcatAttributes>(node));
  // m is the largest number of sources one concat kernel may read; it depends on the device and on
  // the first source's storage.
  const int m = ConcatSourceLimitForSelection(gpu_info, op_def.src_tensors[0]);
  const int n = static_cast<int>(inputs.size());
  // Within the limit, the node stays the single operation that Part0 set up.
  if (n <= m) {
    return Fill(SelectConcat(*attr, Channels(inputs), op_def, gpu_info),
                &gpu_subgraph->operations[0].operation);
  }
  // Otherwise the node becomes a chain of k = ceil(n / m) kernels. Example: n = 20 and m = 8 give
  // k = 3. Kernel 0 joins sources 0 to 7; kernel 1 joins that partial result with sources 8 to 15;
  // kernel 2 joins its partial result with sources 16 to 19 and writes the node's output.
  const int k = (n + m - 1) / m;
  gpu_subgraph->operations.clear();
  gpu_subgraph->operations.resize(k);
  // running tracks the partial result's shape: input 0's shape with the concat axis set to zero,
  // then grown by each source's extent along that axis. For an axis that HasExtent rejects, it
  // stays input 0's shape.
  BHWC running = Shape(inputs[0]);
  if (HasExtent(attr->axis)) Extent(running, attr->axis) = 0;
  const int sources = static_cast<int>(op_def.src_tensors.size());
  // The partial result before operation i: dst_tensors[0] with its shape.
  TensorDescriptor previous;
  for (int i = 0; i < k; ++i) {
    GPUOperationWithRefs& op = gpu_subgraph->operations[i];
    OperationDef def;
    def.precision = op_def.precision;
    std::vector<int> channels;
    if (i > 0) {
      def.src_tensors.push_back(previous);
      // -i names the partial result written by kernel i - 1, so it must equal the id AddTensor
      // returned for that tensor one iteration earlier. For a channel concat, its channel count
      // (32 after kernel 0 with eight 4-channel sources) leads this kernel's channel list.
      op.input_ids.push_back(-i);
      channels.push_back(running.c);
    }
    // Source indices run from i*m up to the smaller of (i+1)*m and n; the bound on the descriptor
    // count keeps src_tensors[j] in range.
    for (int j = i * m; j < std::min((i + 1) * m, std::min(n, sources)); ++j) {
      def.src_tensors.push_back(op_def.src_tensors[j]);
      op.input_ids.push_back(static_cast<int>(inputs[j]->id));
      channels.push_back(inputs[j]->tensor.shape.c);
      if (HasExtent(attr->axis)) {
        BHWC shape = Shape(inputs[j]);
        Extent(running, attr->axis) += Extent(shape, attr->axis);
      }
    }
    // Only the last kernel writes the node's real output. Earlier kernels write a new tensor with
    // running's shape and the output's descriptor.
    if (i == k - 1) {
      op.output_ids = {static_cast<int>(outputs[0]->id)};
      def.dst_tensors = {op_def.dst_tensors[0]};
    } else {
      op.output_ids = {gpu_subgraph->AddTensor(running, op_def.dst_tensors[0])};
      // previous keeps the descriptor AddTensor just stored: it is this kernel's destination and
      // the next kernel's first source.
      previous = gpu_subgraph->new_tensors.back();
      def.dst_tensors = {previous};
    }
    // The first kernel that fails returns SelectConcat's error at once.
    RETURN_IF_ERROR(Fill(SelectConcat(*attr, channels, def, gpu_info),
                         &op.operation));
  }
  return absl::OkStatus();
}

absl::Status Split(const GpuInfo& gpu_info, const OperationDef& op_def,
                   const Node& node, const std::vector<Value*>& inputs,
                   const std::vector<Value*>& outputs,
                   GPUOperationsSubgraph* gpu_subgraph) {
  ASSIGN_OR_RETURN(const SplitAttributes* attr,
                   Attributes<SplitAttributes>(node));
  // Off Mali, the node stays one split kernel that is given every output's channel count.
  if (!gpu_info.IsMali()) {
    return Fill(SelectSplit(*attr, gpu_info, Channels(outputs), op_def),
                &gpu_subgraph->operations[0].operation);
  }
  // The Mali path slices along the split axis, so that axis needs a BHWC field.
  if (!HasExtent(attr->axis)) {
    return absl::InvalidArgumentError(
        absl::StrCat("split along ", ToString(attr->axis)));
  }
  gpu_subgraph->operations.clear();
  gpu_subgraph->operations.resize(outputs.size());
  const BHWC src = Shape(inputs[0]);
  int offset = 0;
  // Each output becomes its own strided slice of the whole input, and offset walks along the axis.
  // Example: 10 channels split into 4 and 6 give slices [0, 4) and [4, 10), with the other axes
  // taken whole.
  for (size_t i = 0; i < outputs.size(); ++i) {
    GPUOperationWithRefs& op = gpu_subgraph->operations[i];
    op.input_ids = {static_cast<int>(inputs[0]->id)};
    op.output_ids = {static_cast<int>(outputs[i]->id)};
    OperationDef def;
    def.precision = op_def.precision;
    def.src_tensors = {op_def.src_tensors[0]};
    // dst_tensors[i] is in range because Part0 checked that there is one descriptor per output.
    def.dst_tensors = {op_def.dst_tensors[i]};
    SliceAttributes slice;
    slice.starts = BHWC(0, 0, 0, 0);
    slice.ends = src;
    slice.strides = BHWC(1, 1, 1, 1);
    BHWC out = Shape(outputs[i]);
    const int extent = Extent(out, attr->axis);
    Extent(slice.starts, attr->axis) = offset;
    Extent(slice.ends, attr->axis) = offset + extent;
    RETURN_IF_ERROR(Fill(SelectStridedSlice(slice, def), &op.operation));
    offset += extent;
  }
  return absl::OkStatus();
}

absl::Status BatchedMatMul(ModelHints hints, const GpuInfo& gpu_info,
                           const OperationDef& op_def,
                           const std::vector<Value*>& inputs,
                           const std::vector<Value*>& outputs,
                           GPUOperationsSubgraph* gpu_subgraph) {
  const BHWC a = Shape(inputs[0]);
  const BHWC b = Shape(inputs[1]);
  const BHWC dst = Shape(outputs[0]);
  // The second input is read as weights with O = its channels, H = its batch, W = its height and I
  // = its width.
  const OHWI weights_shape(b.c, b.b, b.h, b.w);
  // The list is rebuilt in order: an optional input reshape, the converter and convolution that
  // AddDynamicConv appends, then an optional output reshape.
  gpu_subgraph->operations.clear();
  int src_id = static_cast<int>(inputs[0]->id);
  int dst_id = static_cast<int>(outputs[0]->id);
  TensorDescriptor reshaped_dst;
  // With a batch above 1, the first operand and the result are flattened to batch 1. For example,
  // an a of 2x3x5x8 becomes 1x6x5x8, and the convolution writes a 1x(b*h)xWxC intermediate.
  if (dst.b != 1) {
    TensorDescriptor in(op_def.src_tensors[0].GetDataType(),
                        op_def.src_tensors[0].GetStorageType(), Layout::BHWC);
    const int in_id =
        gpu_subgraph->AddTensor(BHWC(1, a.b * a.h, a.w, a.c), in);
    OperationDef def;
    def.precision = op_def.precision;
    def.src_tensors = {op_def.src_tensors[0]};
    def.dst_tensors = {gpu_subgraph->new_tensors.back()};
    GPUOperationWithRefs op;
    op.name = "mat_mul_reshape_input";
    op.input_ids = {src_id};
    op.output_ids = {in_id};
    RETURN_IF_ERROR(Fill(SelectReshape(a.c, a.c, def), &op.operation));
    gpu_subgraph->operations.push_back(std::move(op));
    src_id = in_id;
    TensorDescriptor out(op_def.dst_tensors[0].GetDataType(),
                         op_def.dst_tensors[0].GetStorageType(), Layout::BHWC);
    dst_id = gpu_subgraph->AddTensor(BHWC(1, dst.b * dst.h, dst.w, dst.c), out);
    // Saved here because AddDynamicConv adds weight tensors, after which new_tensors.back() no
    // longer names this intermediate.
    reshaped_dst = gpu_subgraph->new_tensors.back();
  }
  // The convolution reads src_id and writes dst_id, which name the flattened tensors when the
  // batch is above 1 and the node's own tensors otherwise.
  RETURN_IF_ERROR(AddDynamicConv(hints, gpu_info, op_def,
                                 OperationType::BATCHED_MATMUL, a,
                                 weights_shape, dst, src_id,
                                 static_cast<int>(inputs[1]->id), dst_id,
                                 gpu_subgraph, nullptr));
  // Reshapes the flattened result back into the node's output.
  if (dst.b != 1) {
    OperationDef def;
    def.precision = op_def.precision;
    def.src_tensors = {reshaped_dst};
    def.dst_tensors = {op_def.dst_tensors[0]};
    GPUOperationWithRefs op;
    op.name = "mat_mul_reshape_output";
    op.input_ids = {dst_id};
    op.output_ids = {static_cast<int>(outputs[0]->id)};
    RETURN_IF_ERROR(Fill(SelectReshape(dst.c, dst.c, def), &op.operation));
    gpu_subgraph->operations.push_back(std::move(op));
  }
  return absl::OkStatus();
}

absl::Status Convolution2D(const GpuInfo& gpu_info, const OperationDef& op_def,
                           ModelHints hints, const Node& node,
                           const std::vector<Value*>& inputs,
                           const std::vector<Value*>& outputs,
                           std::vector<SharedWeightsConvDesc>* shared_weights,
                           GPUOperationsSubgraph* gpu_subgraph) {
  ASSIGN_OR_RETURN(const Convolution2DAttributes* attr,
                   Attributes<Convolution2DAttributes>(node));
  const BHWC src = Shape(inputs[0]);
  const BHWC dst = Shape(outputs[0]);
  // One input means the weights are constants in the attributes; two inputs mean the weights
  // arrive as the second tensor.
  if (inputs.size() == 1) {
    // Winograd is tried unless the hints forbid it. Any refusal, whether unsuitable, not
    // recommended, a storage failure or a launch check, falls through to a direct convolution,
    // because WinogradFromNode replaces the subgraph only on success.
    if (!hints.Check(ModelHints::kNoWinogradConvolutions) &&
        WinogradFromNode(gpu_info, inputs, outputs, op_def, hints, src, dst,
                         *attr, gpu_subgraph)
            .ok()) {
      return absl::OkStatus();
    }
    // Its result is the kernel slot that the direct convolution is stored into.
    std::unique_ptr<GPUOperation>* slot =
        InitSingleOpSubgraph(inputs, outputs, gpu_subgraph);
    if (attr->groups != 1) {
      gpu_subgraph->operations[0].name = "convolution_2d_grouped";
    }
    // Weights with a graph id may be shared across nodes. The kernel reads them as an extra HWC
    // buffer source, and AddConvSharedWeights either reuses an earlier node's rearranged tensors
    // or adds new ones.
    if (shared_weights != nullptr && attr->weights.id != -1) {
      OperationDef def = op_def;
      def.src_tensors.push_back(TensorDescriptor(
          op_def.src_tensors[0].GetDataType(), TensorStorageType::BUFFER,
          Layout::HWC));
      const TensorDescriptor bias = CreateConstantLinearTensorDescriptor(
          gpu_info, DeduceDataTypeFromPrecision(op_def.precision), attr->bias);
      // The bias tensor is added before the weights but appended to the inputs after them, so the
      // operation's inputs run source, then weight tensors, then bias.
      const int bias_id = gpu_subgraph->AddTensor(bias);
      WeightsDescription weights_desc;
      RETURN_IF_ERROR(Fill(SelectConvolutionWithExternalWeights(
                               *attr, &bias, dst, gpu_info, def, hints,
                               &weights_desc, nullptr, false,
                               ConvRuntimeCheckDesc()),
                           slot));
      RETURN_IF_ERROR(AddConvSharedWeights(*attr, weights_desc, shared_weights,
                                           gpu_subgraph));
      gpu_subgraph->operations[0].input_ids.push_back(bias_id);
    } else {
      RETURN_IF_ERROR(
          Fill(SelectConvolution(*attr, dst, gpu_info, op_def, hints), slot));
    }
    (*slot)->flops_ = GetConvolutionFlops(dst, attr->weights.shape);
    return absl::OkStatus();
  }
  // Run-time weights: w is the weights tensor's BHWC shape, read as OHWI(b, h, w, c).
  if (inputs.size() != 2) return NoSupport(node);
  const BHWC w = Shape(inputs[1]);
  // Input channels must equal the weights' I, so grouped forms are refused; for example, src.c =
  // 32 with w.c = 16 would be two groups.
  if (w.c != src.c) {
    return absl::UnimplementedError(
        "No support of grouped convolution with runtime weights");
  }
  Convolution2DAttributes dynamic = *attr;
  // A missing bias becomes zeros, one per output channel (w.b).
  if (dynamic.bias.data.empty()) {
    dynamic.bias.shape = Linear(w.b);
    dynamic.bias.data.assign(w.b, 0.0f);
  }
  // AddDynamicConv appends its two operations, so Part0's single operation is dropped first.
  gpu_subgraph->operations.clear();
  return AddDynamicConv(hints, gpu_info, op_def, OperationType::CONVOLUTION_2D,
                        src, OHWI(w.b, w.h, w.w, w.c), dst,
                        static_cast<int>(inputs[0]->id),
                        static_cast<int>(inputs[1]->id),
                        static_cast<int>(outputs[0]->id), gpu_subgraph,
                        &dynamic);
}

absl::Status ConvolutionTransposed(const GpuInfo& gpu_info,
                                   const OperationDef& op_def, ModelHints hints,
                                   const Node& node,
                                   const std::vector<Value*>& inputs,
                                   const std::vector<Value*>& outputs,
                                   GPUOperationsSubgraph* gpu_subgraph) {
  ASSIGN_OR_RETURN(const ConvolutionTransposedAttributes* attr,
                   Attributes<ConvolutionTransposedAttributes>(node));
  const BHWC src = Shape(inputs[0]);
  if (inputs.size() == 1) {
    // This is the kernel slot of the single operation that Part0 set up.
    std::unique_ptr<GPUOperation>* slot = &gpu_subgraph->operations[0].operation;
    RETURN_IF_ERROR(
        Fill(SelectConvolutionTransposed(*attr, gpu_info, op_def), slot));
    (*slot)->flops_ = GetConvolutionTransposedFlops(src, attr->weights.shape);
    return absl::OkStatus();
  }
  if (inputs.size() != 2) return NoSupport(node);
  const BHWC w = Shape(inputs[1]);
  // Uses the same zero-bias fill as the 2D case; no group check is made here.
  ConvolutionTransposedAttributes dynamic = *attr;
  if (dynamic.bias.data.empty()) {
    dynamic.bias.shape = Linear(w.b);
    dynamic.bias.data.assign(w.b, 0.0f);
  }
  gpu_subgraph->operations.clear();
  return AddDynamicConv(hints, gpu_info, op_def,
                        OperationType::CONVOLUTION_TRANSPOSED, src,
                        OHWI(w.b, w.h, w.w, w.c), Shape(outputs[0]),
                        static_cast<int>(inputs[0]->id),
                        static_cast<int>(inputs[1]->id),
                        static_cast<int>(outputs[0]->id), gpu_subgraph,
                        &dynamic);
}

absl::Status DepthwiseConvolution(const GpuInfo& gpu_info,
                                  const OperationDef& op_def, const Node& node,
                                  const std::vector<Value*>& inputs,
                                  const std::vector<Value*>& outputs,
                                  std::unique_ptr<GPUOperation>* slot) {
  ASSIGN_OR_RETURN(const DepthwiseConvolution2DAttributes* attr,
                   Attributes<DepthwiseConvolution2DAttributes>(node));
  const BHWC dst = Shape(outputs[0]);
  if (inputs.size() == 1) {
    RETURN_IF_ERROR(Fill(SelectDWConvolution(*attr, gpu_info, op_def), slot));
    (*slot)->flops_ = GetDepthwiseConvolutionFlops(dst, attr->weights.shape);
    return absl::OkStatus();
  }
  if (inputs.size() != 2) return NoSupport(node);
  const BHWC w = Shape(inputs[1]);
  // Weights with a batch above 1 are refused. Otherwise the node stays one kernel with no
  // converter operation, unlike the other run-time weight paths.
  if (w.b != 1) {
    return absl::UnimplementedError(
        "No support of depthwise runtime weights with channel multiplier != 1");
  }
  RETURN_IF_ERROR(
      Fill(SelectDWConvolutionDynamicWeights(*attr, gpu_info, op_def), slot));
  (*slot)->flops_ =
      GetDepthwiseConvolutionFlops(dst, OHWI(w.b, w.h, w.w, w.c));
  return absl::OkStatus();
}

absl::Status Dispatch(const GpuInfo& gpu_info, const OperationDef& op_def,
                      ModelHints hints, const std::vector<Value*>& inputs,
                      const std::vector<Value*>& outputs, const Node& node,
                      std::vector<SharedWeightsConvDesc>* shared_weights,
                      OperationType type, GPUOperationsSubgraph* gpu_subgraph) {
  // Handlers that keep one operation write this slot; those given gpu_subgraph may replace the
  // whole list.
  std::unique_ptr<GPUOperation>* slot = &gpu_subgraph->operations[0].operation;
  const BHWC src = Shape(inputs[0]);
  const BHWC dst = Shape(outputs[0]);
  if (IsOneInputElementwise(type)) {
    return OneInputElementwise(gpu_info, op_def, type, inputs, outputs, slot);
  }
  // ADD goes to SelectAdd with three or more inputs, or with two inputs when both inputs and the
  // output have channel counts that are multiples of 4 and not all equal. Example: 8 and 4 into 8,
  // or 4 and 4 into 8, takes SelectAdd. 8 and 8 into 8, 6 and 2 into 8, or a single input with a
  // constant takes the elementwise path.
  if (type == OperationType::ADD) {
    if (inputs.size() >= 3) {
      return Fill(SelectAdd(op_def, Channels(inputs), dst.c), slot);
    }
    if (inputs.size() == 2) {
      const int c0 = inputs[0]->tensor.shape.c;
      const int c1 = inputs[1]->tensor.shape.c;
      if (c0 % 4 == 0 && c1 % 4 == 0 && dst.c % 4 == 0 &&
          (c0 != dst.c || c1 != c0)) {
        return Fill(SelectAdd(op_def, Channels(inputs), dst.c), slot);
      }
    }
    return TwoOperandElementwise(gpu_info, op_def, type, node, inputs, outputs,
                                 slot);
  }
  if (IsTwoOperandElementwise(type)) {
    return TwoOperandElementwise(gpu_info, op_def, type, node, inputs, outputs,
                                 slot);
  }
  switch (type) {
    case OperationType::BATCHED_MATMUL:
      // Only the two-tensor form is handled.
      if (inputs.size() != 2) return NoSupport(node);
      return BatchedMatMul(hints, gpu_info, op_def, inputs, outputs,
                           gpu_subgraph);
    case OperationType::CAST:
      return Fill(SelectCast(op_def, gpu_info), slot);
    case OperationType::CONCAT:
      return Concat(gpu_info, op_def, node, inputs, outputs, gpu_subgraph);
    case OperationType::CONVOLUTION_2D:
      return Convolution2D(gpu_info, op_def, hints, node, inputs, outputs,
                           shared_weights, gpu_subgraph);
    case OperationType::CONVOLUTION_TRANSPOSED:
      return ConvolutionTransposed(gpu_info, op_def, hints, node, inputs,
                                   outputs, gpu_subgraph);
    case OperationType::CUMSUM: {
      ASSIGN_OR_RETURN(const CumsumAttributes* attr,
                       Attributes<CumsumAttributes>(node));
      return Fill(SelectCumsum(op_def, *attr), slot);
    }
    case OperationType::DEPTHWISE_CONVOLUTION:
      return DepthwiseConvolution(gpu_info, op_def, node, inputs, outputs,
                                  slot);
    case OperationType::DEPTH_TO_SPACE: {
      // DEPTH_TO_SPACE reads the same attribute struct as SPACE_TO_DEPTH.
      ASSIGN_OR_RETURN(const SpaceToDepthAttributes* attr,
                       Attributes<SpaceToDepthAttributes>(node));
      return Fill(SelectDepthToSpace(*attr, op_def), slot);
    }
    case OperationType::FULLY_CONNECTED: {
      ASSIGN_OR_RETURN(const FullyConnectedAttributes* attr,
                       Attributes<FullyConnectedAttributes>(node));
      RETURN_IF_ERROR(
          Fill(SelectFullyConnected(*attr, gpu_info, op_def, dst), slot));
      (*slot)->flops_ = GetFullyConnectedFlops(dst, attr->weights.shape);
      return absl::OkStatus();
    }
    case OperationType::FULLY_CONNECTED_INT8: {
      ASSIGN_OR_RETURN(const FullyConnectedInt8Attributes* attr,
                       Attributes<FullyConnectedInt8Attributes>(node));
      return Fill(SelectFullyConnected(*attr, gpu_info, op_def, dst), slot);
    }
    case OperationType::GATHER: {
      ASSIGN_OR_RETURN(const GatherAttributes* attr,
                       Attributes<GatherAttributes>(node));
      return Fill(SelectGather(*attr, op_def), slot);
    }
    case OperationType::LSTM:
      return Fill(SelectLSTM(op_def, gpu_info), slot);
    case OperationType::MAX_UNPOOLING: {
      ASSIGN_OR_RETURN(const MaxUnpooling2DAttributes* attr,
                       Attributes<MaxUnpooling2DAttributes>(node));
      return Fill(SelectMaxUnpooling(*attr, gpu_info, op_def), slot);
    }
    case OperationType::MEAN: {
      ASSIGN_OR_RETURN(const MeanAttributes* attr,
                       Attributes<MeanAttributes>(node));
      // MEAN and the REDUCE types share SelectReduce, and type tells it which reduction to build.
      return Fill(SelectReduce(attr->dims, src, type, op_def, gpu_info), slot);
    }
    // Built without a selector or status: the created value is stored straight into the slot, so
    // this case returns OK.
    case OperationType::MEAN_STDDEV_NORMALIZATION:
      *slot = OwnedValue(
          CreateMeanStdDevNormalization(op_def, gpu_info, src, 1e-8f, true));
      return absl::OkStatus();
    case OperationType::ONE_HOT: {
      ASSIGN_OR_RETURN(const OneHotAttributes* attr,
                       Attributes<OneHotAttributes>(node));
      return Fill(SelectOneHot(op_def, *attr), slot);
    }
    case OperationType::PAD: {
      ASSIGN_OR_RETURN(const PadAttributes* attr,
                       Attributes<PadAttributes>(node));
      return Fill(SelectPadding(*attr, op_def), slot);
    }
    case OperationType::POOLING_2D: {
      ASSIGN_OR_RETURN(const Pooling2DAttributes* attr,
                       Attributes<Pooling2DAttributes>(node));
      return Fill(SelectPooling(*attr, gpu_info, op_def), slot);
    }
    case OperationType::PRELU: {
      ASSIGN_OR_RETURN(const PReLUAttributes* attr,
                       Attributes<PReLUAttributes>(node));
      return Fill(SelectPReLU(*attr, gpu_info, op_def), slot);
    }
    case OperationType::QUANTIZE_AND_DEQUANTIZE: {
      ASSIGN_OR_RETURN(const QuantizeAndDequantizeAttributes* attr,
                       Attributes<QuantizeAndDequantizeAttributes>(node));
      return Fill(SelectQuantizeAndDequantize(*attr, op_def), slot);
    }
    case OperationType::REDUCE_MAXIMUM:
    case OperationType::REDUCE_MINIMUM:
    case OperationType::REDUCE_PRODUCT:
    case OperationType::REDUCE_SUM: {
      ASSIGN_OR_RETURN(const ReduceAttributes* attr,
                       Attributes<ReduceAttributes>(node));
      return Fill(SelectReduce(attr->dims, src, type, op_def, gpu_info), slot);
    }
    case OperationType::RELU: {
      ASSIGN_OR_RETURN(const ReLUAttributes* attr,
                       Attributes<ReLUAttributes>(node));
      return Fill(SelectReLU(*attr, op_def), slot);
    }
    case OperationType::RESAMPLER:
      return Fill(SelectResampler(op_def, gpu_info), slot);
    case OperationType::RESHAPE: {
      ASSIGN_OR_RETURN(const ReshapeAttributes* attr,
                       Attributes<ReshapeAttributes>(node));
      // Only the source channel count and the new channel count reach the selector.
      return Fill(SelectReshape(src.c, attr->new_shape.c, op_def), slot);
    }
    case OperationType::RESIZE: {
      ASSIGN_OR_RETURN(const Resize2DAttributes* attr,
                       Attributes<Resize2DAttributes>(node));
      return Fill(SelectResize(*attr, op_def), slot);
    }
    case OperationType::SELECT_V2: {
      ASSIGN_OR_RETURN(const SelectV2Attributes* attr,
                       Attributes<SelectV2Attributes>(node));
      return Fill(SelectSelectV2(op_def, *attr), slot);
    }
    case OperationType::SLICE: {
      ASSIGN_OR_RETURN(const SliceAttributes* attr,
                       Attributes<SliceAttributes>(node));
      return Fill(SelectStridedSlice(*attr, op_def), slot);
    }
    case OperationType::SOFTMAX:
      return Fill(SelectSoftmax(gpu_info, src, op_def,
                                SoftmaxRuntimeCheckDesc{false, -1}),
                  slot);
    case OperationType::SPACE_TO_DEPTH: {
      ASSIGN_OR_RETURN(const SpaceToDepthAttributes* attr,
                       Attributes<SpaceToDepthAttributes>(node));
      return Fill(SelectSpaceToDepth(*attr, op_def), slot);
    }
    case OperationType::SPLIT:
      return Split(gpu_info, op_def, node, inputs, outputs, gpu_subgraph);
    case OperationType::TILE:
      return Fill(SelectTile(op_def, src), slot);
    case OperationType::TRANSPOSE: {
      ASSIGN_OR_RETURN(const TransposeAttributes* attr,
                       Attributes<TransposeAttributes>(node));
      return Fill(SelectTranspose(*attr, op_def), slot);
    }
    default:
      // Every type not handled above and without a case here goes to the default selector.
      return SelectDefault(gpu_info, op_def, hints, inputs, outputs, node,
                           gpu_subgraph);
  }
}

}  // namespace

void SharedWeightsConvDesc::RemapIds(
    const absl::flat_hash_map<int, ValueId>& mapping) {
  // Non-negative ids are left as they are. A negative id is looked up under ~id and replaced when
  // found. Example: -3 looks up key 2; with 2 mapped to 17 it becomes 17, and with no such key it
  // stays -3.
  for (int& id : global_const_ids) {
    if (id >= 0) continue;
    auto it = mapping.find(~id);
    if (it != mapping.end()) id = static_cast<int>(it->second);
  }
}

int ConcatSourceLimitForSelection(const GpuInfo& gpu_info,
                                  const TensorDescriptor& source) {
  // The base limit is the image-argument count minus 8, with at least 10 assumed, so m starts at 2
  // or more. Example: 16 image arguments give 8, and 4 give 2.
  int m = std::max(gpu_info.GetMaxImageArguments(), 10) - 8;
  if (gpu_info.IsMali()) m = std::min(m, 8);
  if (gpu_info.IsApiVulkan()) {
    // A later kernel of a chain reads m + 1 sources and writes one: every
    // one is a storage buffer of its own, with its sizes among the push
    // constants.
    const VulkanInfo& v = gpu_info.vulkan_info;
    const TensorStorageType storage = source.GetStorageType();
    // m + 2 buffers per kernel must fit within the per-stage limit, and a limit of 0 is skipped.
    // Example: a limit of 12 caps m at 10.
    if (storage == TensorStorageType::BUFFER &&
        v.max_per_stage_descriptor_storage_buffers > 0) {
      m = std::min(
          m, static_cast<int>(v.max_per_stage_descriptor_storage_buffers) - 2);
    }
    // ints is how many integer values one tensor with this descriptor adds.
    const int ints =
        static_cast<int>(source.GetGPUResources(gpu_info).ints.size());
    if (v.max_push_constants_size > 0 && ints > 0) {
      // The push-constant block holds size / 4 integers, and m + 2 tensors each need ints of them.
      // Example: 128 bytes hold 32 integers; at 4 per tensor that is 8 tensors, so m is at most 6.
      m = std::min(
          m, static_cast<int>(v.max_push_constants_size / 4) / ints - 2);
    }
  }
  // m never drops below 1, so each later kernel of a Concat chain still takes at least one new
  // source.
  return std::max(m, 1);
}

absl::Status AddDynamicConv(ModelHints hints, const GpuInfo& gpu_info,
                            const OperationDef& op_def, OperationType op_type,
                            const BHWC& src_shape, const OHWI& weights_shape,
                            const BHWC& dst_shape, int src_id, int weights_id,
                            int dst_id, GPUOperationsSubgraph* gpu_subgraph,
                            void* attr) {
  // Both the node's source and its run-time weights need descriptors.
  if (op_def.src_tensors.size() < 2) {
    return absl::InvalidArgumentError(
        "Run-time weights need a second source");
  }
  // Two operations are appended after whatever the subgraph already holds: the weight converter at
  // converter_index, and the convolution that reads its output right after it.
  const size_t converter_index = gpu_subgraph->operations.size();
  gpu_subgraph->operations.resize(converter_index + 2);
  OperationDef conv_def = op_def;
  // The convolution sees its weights as an HWC buffer of the weights' data type instead of under
  // the node's own descriptor.
  conv_def.src_tensors[1] = TensorDescriptor(
      op_def.src_tensors[1].GetDataType(), TensorStorageType::BUFFER,
      Layout::HWC);
  WeightsDescription weights_desc;
  std::unique_ptr<GPUOperation> conv;
  std::string name;
  // bias_id is used only for CONVOLUTION_2D.
  int bias_id = 0;
  // This is the order of the raw weights the converter reads: OHWI, or HWIO for batched matmul.
  Layout input_layout = Layout::OHWI;
  switch (op_type) {
    case OperationType::CONVOLUTION_2D: {
      // attr must point to Convolution2DAttributes here. Its weight shape is overwritten in place,
      // so the caller passes a copy it owns.
      auto* conv_attr = static_cast<Convolution2DAttributes*>(attr);
      conv_attr->weights.shape = weights_shape;
      const TensorDescriptor bias = CreateConstantLinearTensorDescriptor(
          gpu_info, DeduceDataTypeFromPrecision(op_def.precision),
          conv_attr->bias);
      bias_id = gpu_subgraph->AddTensor(bias);
      RETURN_IF_ERROR(Fill(SelectConvolutionWithExternalWeights(
                               *conv_attr, &bias, dst_shape, gpu_info,
                               conv_def, hints, &weights_desc, nullptr, false,
                               ConvRuntimeCheckDesc()),
                           &conv));
      name = "convolution_dynamic";
      conv->flops_ = GetConvolutionFlops(dst_shape, weights_shape);
      break;
    }
    case OperationType::BATCHED_MATMUL: {
      // Batched matmul runs as a 1x1 convolution: unit strides and dilations, no padding, no graph
      // weights, one group and no bias tensor. attr is not read on this path.
      Convolution2DAttributes mat;
      mat.strides = HW(1, 1);
      mat.dilations = HW(1, 1);
      mat.padding.prepended = HW(0, 0);
      mat.padding.appended = HW(0, 0);
      mat.weights.id = -1;
      mat.weights.shape = weights_shape;
      mat.bias.id = -1;
      mat.groups = 1;
      RETURN_IF_ERROR(Fill(SelectConvolutionWithExternalWeights(
                               mat, nullptr, dst_shape, gpu_info, conv_def,
                               hints, &weights_desc, nullptr, true,
                               ConvRuntimeCheckDesc()),
                           &conv));
      name = "mat_mul_as_convolution";
      // Counts one multiply-add per output element per input channel; for example, a dst of
      // 1x6x5x16 with I = 8 counts 6*5*16*8 = 3840.
      conv->flops_ = static_cast<uint64_t>(dst_shape.b) * dst_shape.h *
                     dst_shape.w * dst_shape.c * weights_shape.i;
      input_layout = Layout::HWIO;
      break;
    }
    case OperationType::CONVOLUTION_TRANSPOSED: {
      // attr must point to ConvolutionTransposedAttributes; the selector reports its weight layout
      // into weights_desc.
      auto* transposed = static_cast<ConvolutionTransposedAttributes*>(attr);
      RETURN_IF_ERROR(Fill(SelectConvolutionTransposedWithDynamicWeights(
                               *transposed, gpu_info, conv_def, &weights_desc),
                           &conv));
      name = "conv_transposed_dynamic";
      conv->flops_ = GetConvolutionTransposedFlops(src_shape, weights_shape);
      break;
    }
    default:
      return absl::InternalError("No support of this operation type.");
  }
  GPUOperationWithRefs& conv_op = gpu_subgraph->operations[converter_index + 1];
  conv_op.operation = std::move(conv);
  conv_op.name = name;
  // The convolution reads the source first, then the converted weight tensors, then the bias for
  // CONVOLUTION_2D.
  conv_op.input_ids = {src_id};
  conv_op.output_ids = {dst_id};
  std::vector<int> weights_ids;
  std::vector<TensorDescriptor> weights_descs;
  const DataType weights_type = weights_desc.type;
  // The two 2D layouts split the weights over four textures, each of Get2dResourceSize with 4
  // channels. Every other layout uses one buffer of count elements, shaped 1x1x1xcount.
  if (weights_desc.layout == WeightsLayout::k2DI4SpatialIOOGroupO4 ||
      weights_desc.layout == WeightsLayout::k2DO4SpatialIOOGroupI4) {
    const Resource2dSize size = Get2dResourceSize(weights_desc, weights_shape);
    for (int k = 0; k < 4; ++k) {
      const TensorDescriptor desc(weights_type, TensorStorageType::TEXTURE_2D,
                                  Layout::HWC);
      weights_ids.push_back(gpu_subgraph->AddTensor(
          BHWC(1, static_cast<int>(size.height), static_cast<int>(size.width),
               4),
          desc));
      weights_descs.push_back(gpu_subgraph->new_tensors.back());
    }
  } else {
    const TensorDescriptor desc(weights_type, TensorStorageType::BUFFER,
                                Layout::HWC);
    const int64_t count =
        GetTotalElementsCountForLayout(weights_desc, weights_shape);
    weights_ids.push_back(gpu_subgraph->AddTensor(
        BHWC(1, 1, 1, static_cast<int>(count)), desc));
    weights_descs.push_back(gpu_subgraph->new_tensors.back());
  }
  for (int id : weights_ids) conv_op.input_ids.push_back(id);
  if (op_type == OperationType::CONVOLUTION_2D) {
    conv_op.input_ids.push_back(bias_id);
  }
  // The converter reads the raw weights under their original descriptor and writes every weight
  // tensor the convolution reads.
  GPUOperationWithRefs& converter = gpu_subgraph->operations[converter_index];
  converter.output_ids = weights_ids;
  converter.input_ids = {weights_id};
  converter.name = "bhwc_tensor_to_conv_weights";
  OperationDef converter_def;
  converter_def.precision = op_def.precision;
  converter_def.src_tensors = {op_def.src_tensors[1]};
  converter_def.dst_tensors = weights_descs;
  return Fill(SelectConverterToConvWeights(weights_shape, weights_desc,
                                           converter_def, hints, input_layout),
              &converter.operation);
}

absl::Status WinogradFromNode(const GpuInfo& gpu_info,
                              const std::vector<Value*>& inputs,
                              const std::vector<Value*>& outputs,
                              const OperationDef& op_def, ModelHints hints,
                              const BHWC& src_shape, const BHWC& dst_shape,
                              const Convolution2DAttributes& attr,
                              GPUOperationsSubgraph* gpu_subgraph) {
  // Suitability depends only on the attributes, while the recommendation also weighs the GPU and
  // the output shape. Either refusal leaves gpu_subgraph untouched.
  if (!IsSuitableForWinograd3x3(attr)) {
    return absl::UnimplementedError("No implementation for this case.");
  }
  if (!IsRecommendedForWinograd3x3TileNxN(attr, gpu_info, dst_shape, 6)) {
    return absl::UnimplementedError("Not recommended for this case.");
  }
  // Each tile covers a 4x4 block of the output, rounded up, so a 10x10 output gives 3 * 3 = 9
  // tiles. shape_0 and shape_1 put a tile's 36 values on the height axis and the tiles on the
  // width axis.
  const int tiles = ((dst_shape.h + 3) / 4) * ((dst_shape.w + 3) / 4);
  const BHWC shape_0(src_shape.b, 36, tiles, src_shape.c);
  const BHWC shape_1(src_shape.b, 36, tiles, dst_shape.c);
  // Both intermediate descriptors start from the source's descriptor and may switch to a storage
  // the device supports for their shape. A failure here also leads Convolution2D to a direct
  // convolution.
  TensorDescriptor td_0 = op_def.src_tensors[0];
  RETURN_IF_ERROR(td_0.UpdateToSupportedStorageType(gpu_info, shape_0));
  TensorDescriptor td_1 = op_def.src_tensors[0];
  RETURN_IF_ERROR(td_1.UpdateToSupportedStorageType(gpu_info, shape_1));
  const CalculationsPrecision precision = op_def.precision;

  // Built apart first: a refusal leaves the subgraph as it was.
  GPUOperationsSubgraph winograd;
  // Ids come from this local subgraph, which replaces the caller's whole subgraph, operations and
  // new tensors alike, only after every step has passed.
  const int id_0 = winograd.AddTensor(shape_0, td_0);
  const int id_1 = winograd.AddTensor(shape_1, td_1);
  winograd.operations.resize(3);

  // The chain runs forward from the node input to td_0, then the step from td_0 to td_1, then
  // backward from td_1 to the node output.
  GPUOperationWithRefs& forward = winograd.operations[0];
  const OperationDef forward_def{precision, {op_def.src_tensors[0]}, {td_0}};
  RETURN_IF_ERROR(Fill(
      SelectWinograd3x3Forward(gpu_info, attr.padding, forward_def, 6),
      &forward.operation));
  forward.input_ids = {static_cast<int>(inputs[0]->id)};
  forward.output_ids = {id_0};
  forward.name = "winograd_3x3_forward";

  GPUOperationWithRefs& step = winograd.operations[1];
  const OperationDef step_def{precision, {td_0}, {td_1}};
  RETURN_IF_ERROR(Fill(SelectConvolutionForWinograd(attr, shape_1, gpu_info,
                                                    step_def, 6, hints),
                       &step.operation));
  step.operation->flops_ =
      GetConvolutionWinograd3x3TileNxNFlops(dst_shape, attr.weights.shape, 6);
  step.input_ids = {id_0};
  step.output_ids = {id_1};
  step.name = "convolution_winograd_3x3";

  GPUOperationWithRefs& backward = winograd.operations[2];
  const OperationDef backward_def{precision, {td_1}, {op_def.dst_tensors[0]}};
  // The bias is zero-padded to the weights' output count before it reaches the backward transform.
  RETURN_IF_ERROR(Fill(SelectWinograd3x3Backward(
                           gpu_info, backward_def, 6,
                           PaddedBias(attr.bias, attr.weights.shape.o)),
                       &backward.operation));
  backward.input_ids = {id_1};
  backward.output_ids = {static_cast<int>(outputs[0]->id)};
  backward.name = "winograd_3x3_backward";
  // Where the device cannot launch one of them, the direct convolution.
  const BHWC shapes[] = {src_shape, shape_0, shape_1, dst_shape};
  // Operation i is checked with shapes[i] as input and shapes[i + 1] as output: input to shape_0,
  // shape_0 to shape_1, then shape_1 to output.
  for (int i = 0; i < 3; ++i) {
    RETURN_IF_ERROR(CheckGridLaunchable(gpu_info, {shapes[i]}, {shapes[i + 1]},
                                        winograd.operations[i].operation.get()));
  }
  *gpu_subgraph = std::move(winograd);
  return absl::OkStatus();
}

absl::Status AddConvSharedWeights(
    const Convolution2DAttributes& attr, const WeightsDescription& weights_desc,
    std::vector<SharedWeightsConvDesc>* shared_weights,
    GPUOperationsSubgraph* gpu_subgraph) {
  SharedWeightsConvDesc candidate;
  candidate.weights_id = static_cast<int32_t>(attr.weights.id);
  candidate.weights_desc = weights_desc;
  std::vector<int>& input_ids = gpu_subgraph->operations[0].input_ids;
  // A match needs the same graph weights id and an equal layout description. This node then
  // appends that entry's tensor ids as stored and adds no data.
  for (const SharedWeightsConvDesc& entry : *shared_weights) {
    if (entry.weights_id == candidate.weights_id &&
        entry.weights_desc == weights_desc) {
      input_ids.insert(input_ids.end(), entry.global_const_ids.begin(),
                       entry.global_const_ids.end());
      return absl::OkStatus();
    }
  }
  const DataType type = weights_desc.type;
  const int64_t count =
      GetTotalElementsCountForLayout(weights_desc, attr.weights.shape);
  if (count < 0) {
    return absl::InvalidArgumentError("Weights of an unknown layout");
  }
  // The rearranged weights are zero-filled first and hold count elements of the layout's data
  // type.
  std::vector<uint8_t> bytes(static_cast<size_t>(count) * SizeOf(type), 0);
  RETURN_IF_ERROR(RearrangeWeights(attr.weights, weights_desc,
                                   absl::MakeSpan(bytes)));
  if (weights_desc.layout == WeightsLayout::k2DI4SpatialIOOGroupO4 ||
      weights_desc.layout == WeightsLayout::k2DO4SpatialIOOGroupI4) {
    const Resource2dSize size =
        Get2dResourceSize(weights_desc, attr.weights.shape);
    // The 2D layouts split the bytes into four equal textures. Example: 8 wide and 16 high in
    // float32 gives 8*16*4 elements * 4 bytes = 2048 bytes per texture, taken from offsets 0,
    // 2048, 4096 and 6144.
    const size_t texture_bytes =
        SizeOf(type) * static_cast<size_t>(size.width * size.height * 4);
    for (int k = 0; k < 4; ++k) {
      TensorDescriptor desc(type, TensorStorageType::TEXTURE_2D, Layout::HWC);
      desc.SetBHWDCShape(BHWDC(1, static_cast<int>(size.height),
                               static_cast<int>(size.width), 1, 4));
      desc.SetData(std::vector<uint8_t>(
          bytes.begin() + k * texture_bytes,
          bytes.begin() + (k + 1) * texture_bytes));
      const int id = gpu_subgraph->AddTensor(desc);
      // Each id goes both into this operation's inputs and into the entry that later nodes may
      // reuse.
      input_ids.push_back(id);
      candidate.global_const_ids.push_back(id);
    }
  } else {
    TensorDescriptor desc(type, TensorStorageType::BUFFER, Layout::HWC);
    desc.SetBHWDCShape(BHWDC(1, 1, 1, 1, static_cast<int>(count)));
    desc.SetData(std::move(bytes));
    const int id = gpu_subgraph->AddTensor(desc);
    input_ids.push_back(id);
    candidate.global_const_ids.push_back(id);
  }
  // The entry is stored for later nodes; RemapIds is what rewrites its negative ids through a
  // mapping.
  shared_weights->push_back(std::move(candidate));
  return absl::OkStatus();
}

absl::Status GPUOperationFromNodePart0(
    const GpuInfo& gpu_info, const OperationDef& op_def, ModelHints hints,
    const std::vector<Value*>& inputs, const std::vector<Value*>& outputs,
    const Node& node, std::vector<SharedWeightsConvDesc>* shared_weights,
    GPUOperationsSubgraph* gpu_subgraph) {
  // Every path starts from one operation over the node's tensors; handlers either fill its slot or
  // replace the list.
  InitSingleOpSubgraph(inputs, outputs, gpu_subgraph);
  const OperationType type = OperationTypeFromString(node.operation.type);
  // Relies on enum order: UNKNOWN and any type numbered after TRANSPOSE go to the default selector
  // without the check below.
  if (type == OperationType::UNKNOWN ||
      static_cast<int>(type) > static_cast<int>(OperationType::TRANSPOSE)) {
    return SelectDefault(gpu_info, op_def, hints, inputs, outputs, node,
                         gpu_subgraph);
  }
  switch (type) {
    // These in-range types also go to the default selector, before the input and descriptor check
    // below.
    case OperationType::BATCH_TO_SPACE:
    case OperationType::BATCH_NORMALIZATION:
    case OperationType::CEIL:
    case OperationType::CONST:
    case OperationType::DENSIFY:
    case OperationType::FLOOR:
    case OperationType::FLOOR_DIV:
    case OperationType::FLOOR_MOD:
    case OperationType::SPACE_TO_BATCH:
      return SelectDefault(gpu_info, op_def, hints, inputs, outputs, node,
                           gpu_subgraph);
    default:
      break;
  }
  // Dispatch and its helpers index inputs[0], outputs[0] and the descriptor for each value, and
  // this check keeps those reads in range.
  if (inputs.empty() || outputs.empty() ||
      op_def.src_tensors.size() != inputs.size() ||
      op_def.dst_tensors.size() != outputs.size()) {
    return absl::InvalidArgumentError(absl::StrCat(
        node.operation.type,
        " needs inputs and outputs, each with its descriptor"));
  }
  return Dispatch(gpu_info, op_def, hints, inputs, outputs, node,
                  shared_weights, type, gpu_subgraph);
}

absl::Status GPUOperationFromNode(
    const GpuInfo& gpu_info, const OperationDef& op_def, ModelHints hints,
    const std::vector<Value*>& inputs, const std::vector<Value*>& outputs,
    const Node& node, std::vector<SharedWeightsConvDesc>* shared_weights,
    GPUOperationsSubgraph* gpu_subgraph) {
  const std::string suffix = absl::StrCat(" ", node.id);
  const absl::Status status =
      GPUOperationFromNodePart0(gpu_info, op_def, hints, inputs, outputs, node,
                                shared_weights, gpu_subgraph);
  // Errors keep their code and gain the node's type and id in front of the message.
  if (!status.ok()) {
    return absl::Status(status.code(),
                        absl::StrCat(node.operation.type, suffix, ": ",
                                     status.message()));
  }
  for (GPUOperationWithRefs& op : gpu_subgraph->operations) {
    // Every operation is named, using the node type when it has no name, and then tagged with the
    // node id. In node 12, winograd_3x3_forward becomes winograd_3x3_forward 12, and an unnamed
    // add becomes add 12.
    if (op.name.empty()) op.name = node.operation.type;
    op.name += suffix;
    // A slot left empty by a handler that reported success surfaces here as InternalError.
    if (op.operation == nullptr) {
      return absl::InternalError(
          absl::StrCat(op.name, ": selected without a kernel"));
    }
  }
  return absl::OkStatus();
}

}  // namespace sorvane
