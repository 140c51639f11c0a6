// Compatibility rows of the reduction, reshaping, activation, resize,
// transposed-convolution, slicing, padding, permutation, selection and LSTM
// operators: what their parsers read must be there, constant where they
// read data, and of the type they read it as.

#include <algorithm>
#include <cstring>
#include <vector>

#include "absl/strings/str_cat.h"
#include "compat/tflite/builtin_op_data.h"
#include "compat/tflite/gpu_compatibility_internal.h"
#include "compat/tflite/schema/schema_generated.h"

namespace tflite::gpu_compatibility_internal {
namespace {

// Input `index` as a constant int32 tensor of at least one element; its
// values go to `values` when given.
absl::Status ConstInt32(const OpSignature& op, int index, const char* what,
                        std::vector<int32_t>* values = nullptr) {
  // The tensor is looked up by position in input_tensors, not in inputs, so an index past that
  // list counts as absent and is refused rather than read.
  const TfLiteTensor* t = index < static_cast<int>(op.input_tensors.size())
                              ? op.input_tensors[index]
                              : nullptr;
  // This refuses unless the spec marks the input constant and the tensor holds int32 data of at
  // least 4 bytes, so a caller that takes the values can always read element 0.
  if (t == nullptr || !op.inputs[index].is_const || t->type != kTfLiteInt32 ||
      t->data.raw == nullptr || t->bytes < sizeof(int32_t)) {
    return Refuse(absl::StrCat(what, " must be a constant int32 tensor."));
  }
  if (values != nullptr) {
    // The element count is the byte size divided by 4, rounded down: 12 bytes give 3 values, and
    // 10 bytes give 2, with the trailing 2 bytes never copied.
    values->resize(t->bytes / sizeof(int32_t));
    std::memcpy(values->data(), t->data.raw, values->size() * sizeof(int32_t));
  }
  return absl::OkStatus();
}

// Axes may count from either end. For rank 4 the range is -4 to 3, so -1 passes while 4 and -5 are
// refused. An empty list passes.
absl::Status CheckAxes(const std::vector<int32_t>& axes, int rank) {
  for (int32_t a : axes) {
    if (a < -rank || a >= rank) {
      return Refuse(
          absl::StrCat("Axis ", a, " out of range for rank ", rank, "."));
    }
  }
  return absl::OkStatus();
}

// A constant data input is refused rather than imported, since the engine takes this operand as a
// runtime tensor.
absl::Status CheckRuntimeInput(const OpSignature& op, int index) {
  if (op.inputs[index].is_const) {
    return Refuse(absl::StrCat("Input ", index, " must not be constant."));
  }
  return absl::OkStatus();
}

// Reductions take data at input 0 and axes at input 1. Each axis must fit the data's rank, so axes
// {1, 2} on a rank-4 input pass.
absl::Status CheckReduce(const OpSignature& op) {
  RETURN_IF_ERROR_(CheckCounts(op, 2, 2, 1));
  RETURN_IF_ERROR_(CheckPresent(op, 2));
  RETURN_IF_ERROR_(CheckRuntimeInput(op, 0));
  const TfLiteReducerParams* params;
  RETURN_IF_ERROR_(GetParams(op, &params));
  std::vector<int32_t> axes;
  RETURN_IF_ERROR_(ConstInt32(op, 1, "The axes", &axes));
  return CheckAxes(axes, Rank(op.inputs[0]));
}

absl::Status CheckReshape(const OpSignature& op) {
  RETURN_IF_ERROR_(CheckCounts(op, 1, 2, 1));
  RETURN_IF_ERROR_(CheckPresent(op, 1));
  RETURN_IF_ERROR_(CheckRuntimeInput(op, 0));
  // The shape input is optional. A node with one input, or with an absent second input, passes; a
  // present one must be constant.
  if (op.inputs.size() == 2 && op.inputs[1].present && !op.inputs[1].is_const) {
    return Refuse("The new shape must be constant.");
  }
  return absl::OkStatus();
}

absl::Status CheckPack(const OpSignature& op) {
  const int n = static_cast<int>(op.inputs.size());
  // The upper bound is the node's own input count, so any count from one up is accepted. std::max
  // keeps the bound at 1 for a node with none, so the minimum is what refuses it.
  RETURN_IF_ERROR_(CheckCounts(op, 1, std::max(n, 1), 1));
  RETURN_IF_ERROR_(CheckPresent(op, n));
  // A single input has nothing to stack against, so the parameters are not even fetched.
  if (n == 1) return absl::OkStatus();
  const TfLitePackParams* params;
  RETURN_IF_ERROR_(GetParams(op, &params));
  // The axis is checked against the output rank, which is one more than each input's. Rank-3
  // inputs give a rank-4 output and allow axes -4 to 3.
  return CheckAxes({params->axis}, Rank(op.outputs[0]));
}

// SPLIT reads its axis from input 0 and data from 1; SPLIT_V its data from
// 0 and axis from 2.
absl::Status CheckSplit(const OpSignature& op, int data, int axis, int inputs) {
  // Passing the node's own output count means this check concerns inputs only; the empty case is
  // caught on the next line.
  RETURN_IF_ERROR_(
      CheckCounts(op, inputs, inputs, static_cast<int>(op.outputs.size())));
  RETURN_IF_ERROR_(CheckPresent(op, inputs));
  if (op.outputs.empty()) return Refuse("Expected at least one output.");
  // Both records are one int, the number of parts.
  const TfLiteSplitParams* params;
  RETURN_IF_ERROR_(GetParams(op, &params));
  // Three outputs need num_splits of 3, for instance.
  if (params->num_splits != static_cast<int>(op.outputs.size())) {
    return Refuse("The number of splits must equal the outputs.");
  }
  RETURN_IF_ERROR_(CheckRuntimeInput(op, data));
  std::vector<int32_t> axes;
  RETURN_IF_ERROR_(ConstInt32(op, axis, "The axis", &axes));
  // ConstInt32 guarantees at least one element, so axes[0] is readable; only that first value is
  // range-checked.
  return CheckAxes({axes[0]}, Rank(op.inputs[data]));
}

absl::Status CheckUnaryRuntime(const OpSignature& op) {
  RETURN_IF_ERROR_(CheckCounts(op, 1, 1, 1));
  RETURN_IF_ERROR_(CheckPresent(op, 1));
  return CheckRuntimeInput(op, 0);
}

absl::Status CheckResize(const OpSignature& op) {
  RETURN_IF_ERROR_(CheckCounts(op, 2, 2, 1));
  // Only input 0 must be present. The size input at 1 is not checked for presence or constness
  // here.
  RETURN_IF_ERROR_(CheckPresent(op, 1));
  RETURN_IF_ERROR_(CheckRuntimeInput(op, 0));
  // Both records are the two flags.
  const TfLiteResizeBilinearParams* params;
  // The parameters are fetched only so that a node without them is refused; neither flag is
  // inspected.
  RETURN_IF_ERROR_(GetParams(op, &params));
  RETURN_IF_ERROR_(CheckRank(op.inputs[0], 4, "The input"));
  return CheckRank(op.outputs[0], 4, "The output");
}

// A zero or negative stride in either direction is refused.
absl::Status CheckStrides(int stride_h, int stride_w) {
  if (stride_h < 1 || stride_w < 1)
    return Refuse("Strides must be at least 1.");
  return absl::OkStatus();
}

absl::Status CheckTransposeConv(const OpSignature& op) {
  // Inputs 0 to 2 are required and input 3 is optional. Input 2 must be a runtime tensor, and
  // inputs 1 and 2 must have rank 4.
  RETURN_IF_ERROR_(CheckCounts(op, 3, 4, 1));
  RETURN_IF_ERROR_(CheckPresent(op, 3));
  const TfLiteTransposeConvParams* params;
  RETURN_IF_ERROR_(GetParams(op, &params));
  RETURN_IF_ERROR_(CheckStrides(params->stride_height, params->stride_width));
  RETURN_IF_ERROR_(CheckRuntimeInput(op, 2));
  RETURN_IF_ERROR_(CheckRank(op.inputs[1], 4, "The weights"));
  RETURN_IF_ERROR_(CheckRank(op.inputs[2], 4, "The input"));
  if (op.inputs.size() == 4 && op.inputs[3].present && !op.inputs[3].is_const) {
    return Refuse("The bias must be constant.");
  }
  return absl::OkStatus();
}

// The custom operators' options are raw records of 32-bit fields.
absl::Status CheckCustomData(const OpSignature& op, int fields) {
  // The required size is fields times 4 bytes, so three fields need 12 bytes and five need 20.
  if (op.custom_initial_data == nullptr ||
      op.custom_initial_data_size <
          static_cast<int>(fields * sizeof(int32_t))) {
    return Refuse(absl::StrCat("Custom options of ", op.custom_name,
                               " are missing or shorter than ",
                               fields * sizeof(int32_t), " bytes."));
  }
  return absl::OkStatus();
}

// memcpy reads the field without assuming the options are aligned. Callers must first pass
// CheckCustomData with a field count above `index`.
int32_t CustomField(const OpSignature& op, int index) {
  int32_t v;
  std::memcpy(&v,
              static_cast<const char*>(op.custom_initial_data) +
                  index * sizeof(int32_t),
              sizeof(v));
  return v;
}

absl::Status CheckTransposeConvBias(const OpSignature& op) {
  RETURN_IF_ERROR_(CheckCounts(op, 2, 3, 1));
  RETURN_IF_ERROR_(CheckPresent(op, 2));
  RETURN_IF_ERROR_(CheckCustomData(op, 3));
  // Field 2 is taken as the height stride and field 1 as the width stride; field 0 is not checked.
  RETURN_IF_ERROR_(CheckStrides(CustomField(op, 2), CustomField(op, 1)));
  RETURN_IF_ERROR_(CheckRuntimeInput(op, 0));
  // Unlike TRANSPOSE_CONV, this operator requires constant weights.
  if (!op.inputs[1].is_const) return Refuse("The weights must be constant.");
  return CheckRank(op.inputs[1], 4, "The weights");
}

absl::Status CheckMaxUnpooling(const OpSignature& op) {
  RETURN_IF_ERROR_(CheckCounts(op, 2, 2, 1));
  RETURN_IF_ERROR_(CheckPresent(op, 2));
  // Five fields (20 bytes) must be there, but none of their values is inspected; only the input
  // rank is checked.
  RETURN_IF_ERROR_(CheckCustomData(op, 5));
  return CheckRank(op.inputs[0], 4, "The input");
}

absl::Status CheckSlice(const OpSignature& op) {
  RETURN_IF_ERROR_(CheckCounts(op, 3, 3, 1));
  RETURN_IF_ERROR_(CheckPresent(op, 3));
  RETURN_IF_ERROR_(CheckRuntimeInput(op, 0));
  // Begins and sizes need only be constant int32. Their values are not compared with the input's
  // rank.
  RETURN_IF_ERROR_(ConstInt32(op, 1, "The begins"));
  return ConstInt32(op, 2, "The sizes");
}

absl::Status CheckPad(const OpSignature& op, bool mirror) {
  RETURN_IF_ERROR_(CheckCounts(op, 2, 2, 1));
  RETURN_IF_ERROR_(CheckPresent(op, 2));
  RETURN_IF_ERROR_(CheckRuntimeInput(op, 0));
  // The paddings' values are not read, only their type and constness.
  RETURN_IF_ERROR_(ConstInt32(op, 1, "The paddings"));
  if (mirror) {
    const TfLiteMirrorPaddingParams* params;
    // Parameters are read only for mirror padding; plain PAD passes without them.
    RETURN_IF_ERROR_(GetParams(op, &params));
    // The engine's mirror padding reflects without repeating the border.
    if (params->mode != kTfLiteMirrorPaddingReflect) {
      return Refuse("Only REFLECT mirror padding is supported.");
    }
  }
  return absl::OkStatus();
}

absl::Status CheckTranspose(const OpSignature& op) {
  RETURN_IF_ERROR_(CheckCounts(op, 2, 2, 1));
  RETURN_IF_ERROR_(CheckPresent(op, 2));
  RETURN_IF_ERROR_(CheckRuntimeInput(op, 0));
  std::vector<int32_t> perm;
  RETURN_IF_ERROR_(ConstInt32(op, 1, "The permutation", &perm));
  // A valid permutation of rank n sorts to 0 through n-1. For rank 4, {0, 2, 3, 1} passes; {0, 0,
  // 2, 3} fails at position 1, and a three-element permutation fails on size.
  std::vector<int32_t> sorted = perm;
  std::sort(sorted.begin(), sorted.end());
  bool identity_set = static_cast<int>(perm.size()) == Rank(op.inputs[0]);
  for (size_t i = 0; identity_set && i < sorted.size(); ++i) {
    identity_set = sorted[i] == static_cast<int32_t>(i);
  }
  if (!identity_set) return Refuse("Permutation for transpose is invalid.");
  return absl::OkStatus();
}

absl::Status CheckOneHot(const OpSignature& op) {
  RETURN_IF_ERROR_(CheckCounts(op, 4, 4, 1));
  RETURN_IF_ERROR_(CheckPresent(op, 4));
  RETURN_IF_ERROR_(CheckRuntimeInput(op, 0));
  // Inputs 2 and 3 must be constant float32 with at least one element. Input 1 must be present but
  // is not checked further.
  for (int i : {2, 3}) {
    const TfLiteTensor* t = op.input_tensors[i];
    if (!op.inputs[i].is_const || t->type != kTfLiteFloat32 ||
        t->data.raw == nullptr || t->bytes < sizeof(float)) {
      return Refuse("On and off values must be constant float32 tensors.");
    }
  }
  return absl::OkStatus();
}

absl::Status CheckLstm(const OpSignature& op) {
  const TfLiteLSTMParams* params;
  RETURN_IF_ERROR_(GetParams(op, &params));
  // The basic kernel takes five inputs, all required, and four outputs.
  if (params->kernel_type == kTfLiteLSTMBasicKernel) {
    RETURN_IF_ERROR_(CheckCounts(op, 5, 5, 4));
    return CheckPresent(op, 5);
  }
  // 20 inputs, or 24 with the layer-normalization coefficients.
  const int n = static_cast<int>(op.inputs.size());
  if (n != 20 && n != 24) {
    return Refuse(
        absl::StrCat("Expected 20 or 24 inputs, but node has ", n, "."));
  }
  if (op.outputs.size() != 1) return Refuse("Expected 1 output(s).");
  // Only these twelve inputs must be present; the rest may be absent.
  for (int i : {0, 2, 3, 4, 6, 7, 8, 13, 14, 15, 18, 19}) {
    if (!op.inputs[i].present) {
      return Refuse(absl::StrCat("Input ", i, " is absent."));
    }
  }
  return absl::OkStatus();
}

}  // namespace

// Builtins are chosen by code and custom operators by name. Anything else, including an unknown
// custom name, yields nullopt and leaves the decision to the rows elsewhere.
std::optional<absl::Status> CheckLayoutOperators(const OpSignature& op) {
  switch (op.op) {
    case BuiltinOperator_MEAN:
    case BuiltinOperator_SUM:
    case BuiltinOperator_REDUCE_PROD:
    case BuiltinOperator_REDUCE_MAX:
    case BuiltinOperator_REDUCE_MIN:
      return CheckReduce(op);
    case BuiltinOperator_RESHAPE:
      return CheckReshape(op);
    case BuiltinOperator_PACK:
      return CheckPack(op);
    case BuiltinOperator_SPLIT:
      // SPLIT reads its axis from input 0 and its data from input 1.
      return CheckSplit(op, /*data=*/1, /*axis=*/0, /*inputs=*/2);
    case BuiltinOperator_SPLIT_V:
      return CheckSplit(op, /*data=*/0, /*axis=*/2, /*inputs=*/3);
    case BuiltinOperator_TILE:
      // The multiples input at 1 is neither required present nor checked for constness.
      RETURN_IF_ERROR_(CheckCounts(op, 2, 2, 1));
      RETURN_IF_ERROR_(CheckPresent(op, 1));
      return CheckRuntimeInput(op, 0);
    case BuiltinOperator_SPACE_TO_DEPTH: {
      RETURN_IF_ERROR_(CheckUnaryRuntime(op));
      const TfLiteSpaceToDepthParams* params;
      RETURN_IF_ERROR_(GetParams(op, &params));
      // A block size of zero or below is refused.
      if (params->block_size < 1) {
        return Refuse("The block size must be positive.");
      }
      return CheckRank(op.inputs[0], 4, "The input");
    }
    case BuiltinOperator_HARD_SWISH:
    case BuiltinOperator_QUANTIZE:
      return CheckUnaryRuntime(op);
    case BuiltinOperator_SOFTMAX: {
      RETURN_IF_ERROR_(CheckUnaryRuntime(op));
      const TfLiteSoftmaxParams* params;
      // The parameters are fetched only so that a missing record is refused.
      return GetParams(op, &params);
    }
    case BuiltinOperator_RESIZE_BILINEAR:
    case BuiltinOperator_RESIZE_NEAREST_NEIGHBOR:
      return CheckResize(op);
    case BuiltinOperator_TRANSPOSE_CONV:
      return CheckTransposeConv(op);
    case BuiltinOperator_SLICE:
      return CheckSlice(op);
    case BuiltinOperator_PAD:
      return CheckPad(op, /*mirror=*/false);
    case BuiltinOperator_MIRROR_PAD:
      return CheckPad(op, /*mirror=*/true);
    case BuiltinOperator_TRANSPOSE:
      return CheckTranspose(op);
    case BuiltinOperator_ONE_HOT:
      return CheckOneHot(op);
    case BuiltinOperator_LSTM:
      return CheckLstm(op);
    case BuiltinOperator_CUSTOM:
      if (op.custom_name == "Convolution2DTransposeBias") {
        return CheckTransposeConvBias(op);
      }
      if (op.custom_name == "MaxUnpooling2D") return CheckMaxUnpooling(op);
      // Both inputs must have rank 4. No custom options are read, and neither input has to be a
      // runtime tensor.
      if (op.custom_name == "Resampler") {
        RETURN_IF_ERROR_(CheckCounts(op, 2, 2, 1));
        RETURN_IF_ERROR_(CheckPresent(op, 2));
        RETURN_IF_ERROR_(CheckRank(op.inputs[0], 4, "The source"));
        return CheckRank(op.inputs[1], 4, "The warp field");
      }
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace tflite::gpu_compatibility_internal
