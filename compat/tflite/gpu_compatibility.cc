/*
 * Decides whether a TFLite node can run on the GPU delegate. GetOpSignature copies each tensor's
 * presence, type, dims and constness, plus the node's parameter records, into an OpSignature.
 * CheckGpuDelegateCompatibility then dispatches on the builtin code to a per-operator check built
 * from the helpers in gpu_compatibility_internal. A check returns OK, or an InvalidArgument error
 * naming the first rule broken. Operators that no case accepts go to CheckLayoutOperators, and if
 * that declines too, the result is Unimplemented.
 */
#include "compat/tflite/gpu_compatibility.h"

#include <cstdlib>

#include "absl/strings/str_cat.h"
#include "compat/tflite/builtin_op_data.h"
#include "compat/tflite/delegate_utils.h"
#include "compat/tflite/gpu_compatibility_internal.h"
#include "compat/tflite/schema/schema_generated.h"

namespace tflite {
namespace {

// An index outside the context's tensor array, such as -1 for an omitted optional input, returns a
// default-constructed spec without reading any tensor; only in-range indices set present.
OpSignatureTensorSpec Spec(const TfLiteContext* context, int index) {
  OpSignatureTensorSpec spec;
  if (index < 0 || static_cast<size_t>(index) >= context->tensors_size) {
    return spec;
  }
  const TfLiteTensor& t = context->tensors[index];
  spec.present = true;
  spec.type = t.type;
  // A tensor without dims keeps an empty dims list, so Rank reports 0 for it.
  if (t.dims != nullptr)
    spec.dims.assign(t.dims->data, t.dims->data + t.dims->size);
  // Only read-only mapped tensors count as constant; any other allocation type is treated as a
  // runtime input.
  spec.is_const = t.allocation_type == kTfLiteMmapRo;
  return spec;
}

}  // namespace

namespace gpu_compatibility_internal {

// Every rule violation uses InvalidArgument, which keeps it apart from the Unimplemented status
// returned for operators that no check covers.
absl::Status Refuse(const std::string& message) {
  return absl::InvalidArgumentError(message);
}

int Rank(const OpSignatureTensorSpec& spec) {
  return static_cast<int>(spec.dims.size());
}

// Accepts an input count in [min_inputs, max_inputs] and exactly outputs outputs. The message
// names a single count when both bounds agree: (2,2) gives "Expected 2 input(s)", while (2,3)
// gives "Expected 2 to 3 inputs".
absl::Status CheckCounts(const OpSignature& op, int min_inputs, int max_inputs,
                         int outputs) {
  const int n = static_cast<int>(op.inputs.size());
  if (n < min_inputs || n > max_inputs) {
    return Refuse(min_inputs == max_inputs
                      ? absl::StrCat("Expected ", min_inputs,
                                     " input(s), but node has ", n, ".")
                      : absl::StrCat("Expected ", min_inputs, " to ",
                                     max_inputs, " inputs, but node has ", n,
                                     "."));
  }
  if (static_cast<int>(op.outputs.size()) != outputs) {
    return Refuse(absl::StrCat("Expected ", outputs,
                               " output(s), but node has ", op.outputs.size(),
                               "."));
  }
  return absl::OkStatus();
}

// Inputs [0, count) must be present.
absl::Status CheckPresent(const OpSignature& op, int count) {
  // The loop also stops at the node's real input count, so it never indexes past inputs; a list
  // that is too short must be caught by CheckCounts, which each caller here runs first.
  for (int i = 0; i < count && i < static_cast<int>(op.inputs.size()); ++i) {
    if (!op.inputs[i].present) {
      return Refuse(absl::StrCat("Input ", i, " is absent."));
    }
  }
  return absl::OkStatus();
}

// Compares the number of dims with rank, and what names the operand in the message. For example, a
// rank-3 filter checked against rank 4 gives "The filter must be of rank 4, got 3."
absl::Status CheckRank(const OpSignatureTensorSpec& spec, int rank,
                       const char* what) {
  if (Rank(spec) != rank) {
    return Refuse(absl::StrCat(what, " must be of rank ", rank, ", got ",
                               Rank(spec), "."));
  }
  return absl::OkStatus();
}

// Accepts no activation, the three ReLU variants, tanh and sigmoid; any other fused activation is
// refused with its numeric enumerator value.
absl::Status CheckActivation(TfLiteFusedActivation activation) {
  switch (activation) {
    case kTfLiteActNone:
    case kTfLiteActRelu:
    case kTfLiteActReluN1To1:
    case kTfLiteActRelu6:
    case kTfLiteActTanh:
    case kTfLiteActSigmoid:
      return absl::OkStatus();
    default:
      return Refuse(absl::StrCat(
          "Unsupported fused activation: ", static_cast<int>(activation), "."));
  }
}

}  // namespace gpu_compatibility_internal

using namespace gpu_compatibility_internal;  // NOLINT

namespace {

// An omitted bias, whether past the end of the input list or marked absent, passes; only a present
// bias must be constant.
absl::Status CheckOptionalConstBias(const OpSignature& op, int index) {
  if (static_cast<int>(op.inputs.size()) > index && op.inputs[index].present &&
      !op.inputs[index].is_const) {
    return Refuse("The bias must be constant.");
  }
  return absl::OkStatus();
}

// Unary operators need one present runtime input. Binary ones need two present operands, at most
// one of them constant.
absl::Status CheckElementwise(const OpSignature& op, bool binary) {
  if (!binary) {
    RETURN_IF_ERROR_(CheckCounts(op, 1, 1, 1));
    RETURN_IF_ERROR_(CheckPresent(op, 1));
    if (op.inputs[0].is_const) return Refuse("The input must not be constant.");
    return absl::OkStatus();
  }
  RETURN_IF_ERROR_(CheckCounts(op, 2, 2, 1));
  RETURN_IF_ERROR_(CheckPresent(op, 2));
  if (op.inputs[0].is_const && op.inputs[1].is_const) {
    return Refuse("At least one operand must be a runtime tensor.");
  }
  // Only these four operators get an activation check. The other binary operators pass once the
  // operand rules hold, and a null parameter record is skipped rather than refused.
  switch (op.op) {
    case BuiltinOperator_ADD:
    case BuiltinOperator_SUB:
    case BuiltinOperator_MUL:
    case BuiltinOperator_DIV:
      // All four records start with the fused activation.
      if (op.builtin_data != nullptr) {
        return CheckActivation(
            *static_cast<const TfLiteFusedActivation*>(op.builtin_data));
      }
      break;
    default:
      break;
  }
  return absl::OkStatus();
}

// Input, filter and optional constant bias of a convolution; both records
// carry the fused activation.
template <typename Params>
absl::Status CheckConvolutionOperands(const OpSignature& op,
                                      const Params** params) {
  // Counts and presence are checked before GetParams and before anything indexes inputs[1] or
  // outputs[0], so those accesses stay within the lists.
  RETURN_IF_ERROR_(CheckCounts(op, 2, 3, 1));
  RETURN_IF_ERROR_(CheckPresent(op, 2));
  RETURN_IF_ERROR_(GetParams(op, params));
  RETURN_IF_ERROR_(CheckActivation((*params)->activation));
  RETURN_IF_ERROR_(CheckRank(op.inputs[0], 4, "The input"));
  RETURN_IF_ERROR_(CheckRank(op.inputs[1], 4, "The filter"));
  RETURN_IF_ERROR_(CheckRank(op.outputs[0], 4, "The output"));
  RETURN_IF_ERROR_(CheckOptionalConstBias(op, 2));
  if (op.inputs[0].is_const) return Refuse("The input must not be constant.");
  return absl::OkStatus();
}

absl::Status CheckConv2D(const OpSignature& op) {
  const TfLiteConvParams* params;
  RETURN_IF_ERROR_(CheckConvolutionOperands(op, &params));
  if (params->dilation_width_factor < 1 || params->dilation_height_factor < 1) {
    return Refuse("Dilation factors must be at least 1.");
  }
  // CheckConvolutionOperands has already proved both tensors are rank 4, so dims[3] is the channel
  // count of each.
  const int channels = op.inputs[0].dims[3];
  const int filter_channels = op.inputs[1].dims[3];
  // Runtime weights cannot be grouped: their channel count must equal the input's.
  if (!op.inputs[1].is_const) {
    if (filter_channels != channels) {
      return Refuse("Runtime weights must have the input's channels.");
    }
    return absl::OkStatus();
  }
  // Constant weights may split the input into groups. With 32 input channels and 8 filter
  // channels, groups is 4, and the filter's dims[0] must divide by 4, so 64 passes and 30 is
  // refused. A filter channel count of 0 or less is refused first, so the modulo never divides by
  // zero.
  if (filter_channels <= 0 || channels % filter_channels != 0) {
    return Refuse(absl::StrCat("Input channels ", channels,
                               " are not a multiple of the filter's ",
                               filter_channels, "."));
  }
  const int groups = channels / filter_channels;
  if (op.inputs[1].dims[0] % groups != 0) {
    return Refuse("Output channels are not a multiple of the groups.");
  }
  return absl::OkStatus();
}

absl::Status CheckDepthwiseConv2D(const OpSignature& op) {
  const TfLiteDepthwiseConvParams* params;
  RETURN_IF_ERROR_(CheckConvolutionOperands(op, &params));
  // The filter's last dimension and the output depth must both equal channels times the
  // multiplier: 8 input channels with multiplier 2 need 16 in both.
  const int multiplier = params->depth_multiplier;
  if (multiplier < 1) return Refuse("The depth multiplier must be at least 1.");
  const int channels = op.inputs[0].dims[3];
  if (op.inputs[1].dims[0] != 1) return Refuse("The filter's batch must be 1.");
  if (op.outputs[0].dims[3] != channels * multiplier ||
      op.inputs[1].dims[3] != channels * multiplier) {
    return Refuse(absl::StrCat("Output and filter depth must be ",
                               channels * multiplier, "."));
  }
  // Runtime depthwise weights are accepted only when the multiplier is 1.
  if (!op.inputs[1].is_const && multiplier != 1) {
    return Refuse("Runtime weights need a depth multiplier of 1.");
  }
  return absl::OkStatus();
}

// outputs is 1 for the builtin pooling operators and 2 for the custom MaxPoolingWithArgmax2D.
absl::Status CheckPooling(const OpSignature& op, int outputs) {
  RETURN_IF_ERROR_(CheckCounts(op, 1, 1, outputs));
  RETURN_IF_ERROR_(CheckPresent(op, 1));
  RETURN_IF_ERROR_(CheckRank(op.inputs[0], 4, "The input"));
  const TfLitePoolParams* params =
      static_cast<const TfLitePoolParams*>(op.builtin_data);
  // A custom node's initial data, when present, replaces builtin_data as the parameter record, but
  // only if it is at least one TfLitePoolParams long; a shorter buffer is refused before
  // activation is read from it.
  if (op.custom_initial_data != nullptr) {
    if (op.custom_initial_data_size <
        static_cast<int>(sizeof(TfLitePoolParams))) {
      return Refuse("Custom pooling parameters are too short.");
    }
    params = static_cast<const TfLitePoolParams*>(op.custom_initial_data);
  }
  if (params == nullptr) return Refuse("Missing pooling parameters.");
  return CheckActivation(params->activation);
}

absl::Status CheckConcatenation(const OpSignature& op) {
  // CheckCounts is given the input count itself as the upper bound, so it only confirms there is
  // one output; any non-zero number of inputs passes, provided each is present and shares the
  // output's rank.
  if (op.inputs.empty()) return Refuse("Expected at least one input.");
  RETURN_IF_ERROR_(CheckCounts(op, 1, static_cast<int>(op.inputs.size()), 1));
  RETURN_IF_ERROR_(CheckPresent(op, static_cast<int>(op.inputs.size())));
  const TfLiteConcatenationParams* params;
  RETURN_IF_ERROR_(GetParams(op, &params));
  RETURN_IF_ERROR_(CheckActivation(params->activation));
  for (const auto& input : op.inputs) {
    if (Rank(input) != Rank(op.outputs[0])) {
      return Refuse("Inputs must have the output's rank.");
    }
  }
  return absl::OkStatus();
}

absl::Status CheckCumsum(const OpSignature& op) {
  RETURN_IF_ERROR_(CheckCounts(op, 2, 2, 1));
  RETURN_IF_ERROR_(CheckPresent(op, 2));
  const TfLiteCumsumParams* params;
  RETURN_IF_ERROR_(GetParams(op, &params));
  // Only forward, inclusive sums pass.
  if (params->exclusive || params->reverse) {
    return Refuse("Exclusive or reverse cumulative sums are not supported.");
  }
  const TfLiteTensor* axis = op.input_tensors[1];
  // The short-circuit order reads axis->bytes and the data pointer only after the tensor pointer
  // is known to be non-null, and element 0 is read only once at least one int32 is stored.
  if (!op.inputs[1].is_const || op.inputs[1].type != kTfLiteInt32 ||
      axis == nullptr || axis->bytes < sizeof(int32_t) ||
      axis->data.raw == nullptr) {
    return Refuse("The axis must be a constant int32 tensor.");
  }
  const int rank = Rank(op.inputs[0]);
  const int a = axis->data.i32[0];
  // Negative axes count from the end: for rank 4, -4 through 3 pass, while -5 and 4 are refused.
  if (a < -rank || a >= rank) {
    return Refuse(
        absl::StrCat("Axis ", a, " out of range for rank ", rank, "."));
  }
  return absl::OkStatus();
}

absl::Status CheckDequantize(const OpSignature& op) {
  RETURN_IF_ERROR_(CheckCounts(op, 1, 1, 1));
  RETURN_IF_ERROR_(CheckPresent(op, 1));
  // The input has passed CheckPresent, so GetOpSignature stored its tensor pointer and its
  // quantization can be read.
  const TfLiteTensor* input = op.input_tensors[0];
  const auto* affine = input->quantization.type == kTfLiteAffineQuantization
                           ? static_cast<const TfLiteAffineQuantization*>(
                                 input->quantization.params)
                           : nullptr;
  const bool quantized =
      affine != nullptr && affine->scale != nullptr && affine->scale->size > 0;
  // A constant input must be rank 4 and either already float16 or float32, or carry at least one
  // scale. A runtime input needs exactly one scale, so per-channel quantization is refused for it.
  if (op.inputs[0].is_const) {
    RETURN_IF_ERROR_(CheckRank(op.inputs[0], 4, "A constant input"));
    if (input->type != kTfLiteFloat16 && input->type != kTfLiteFloat32 &&
        !quantized) {
      return Refuse("A quantized constant needs quantization parameters.");
    }
    return absl::OkStatus();
  }
  if (!quantized || affine->scale->size != 1) {
    return Refuse("A runtime input needs per-tensor quantization parameters.");
  }
  return absl::OkStatus();
}

absl::Status CheckFullyConnected(const OpSignature& op) {
  RETURN_IF_ERROR_(CheckCounts(op, 2, 3, 1));
  RETURN_IF_ERROR_(CheckPresent(op, 2));
  const TfLiteFullyConnectedParams* params;
  RETURN_IF_ERROR_(GetParams(op, &params));
  RETURN_IF_ERROR_(CheckActivation(params->activation));
  // Weights must be rank 2 in the default format, and a present bias must be constant; no rank is
  // required of the input.
  if (params->weights_format != kTfLiteFullyConnectedWeightsFormatDefault) {
    return Refuse("Only the default weights format is supported.");
  }
  if (op.inputs[0].is_const) return Refuse("The input must not be constant.");
  RETURN_IF_ERROR_(CheckRank(op.inputs[1], 2, "The weights"));
  return CheckOptionalConstBias(op, 2);
}

absl::Status CheckBatchMatMul(const OpSignature& op) {
  RETURN_IF_ERROR_(CheckCounts(op, 2, 2, 1));
  RETURN_IF_ERROR_(CheckPresent(op, 2));
  const TfLiteBatchMatMulParams* params;
  RETURN_IF_ERROR_(GetParams(op, &params));
  // Neither operand may be adjoint. Only a constant right operand is rank-checked, and it must be
  // rank 2.
  if (params->adj_x || params->adj_y) {
    return Refuse("Adjoint operands are not supported.");
  }
  if (op.inputs[0].is_const)
    return Refuse("The left operand must not be constant.");
  if (op.inputs[1].is_const) {
    RETURN_IF_ERROR_(CheckRank(op.inputs[1], 2, "A constant right operand"));
  }
  return absl::OkStatus();
}

}  // namespace

// Each input spec is paired by position with its tensor pointer in input_tensors, which is null
// when the spec is absent, so checks can go from a spec to the tensor's quantization or sparsity.
// The parameter and custom-data pointers are the node's own, so the signature relies on the node
// staying alive.
OpSignature GetOpSignature(const TfLiteContext* context, const TfLiteNode* node,
                           const TfLiteRegistration* registration) {
  OpSignature op;
  op.op = registration->builtin_code;
  if (registration->custom_name != nullptr)
    op.custom_name = registration->custom_name;
  op.version = registration->version;
  for (int i = 0; i < node->inputs->size; ++i) {
    const int index = node->inputs->data[i];
    op.inputs.push_back(Spec(context, index));
    op.input_tensors.push_back(
        op.inputs.back().present ? &context->tensors[index] : nullptr);
  }
  for (int i = 0; i < node->outputs->size; ++i) {
    op.outputs.push_back(Spec(context, node->outputs->data[i]));
  }
  op.builtin_data = node->builtin_data;
  op.custom_initial_data = node->custom_initial_data;
  op.custom_initial_data_size = node->custom_initial_data_size;
  return op;
}

absl::Status CheckGpuDelegateCompatibility(const OpSignature& op) {
  // Each case returns its check's verdict directly; only operators with no case, or custom
  // operators with an unknown name, reach the layout checks below.
  switch (op.op) {
    case BuiltinOperator_ADD:
    case BuiltinOperator_ADD_N:
    case BuiltinOperator_SUB:
    case BuiltinOperator_MUL:
    case BuiltinOperator_DIV:
    case BuiltinOperator_MAXIMUM:
    case BuiltinOperator_MINIMUM:
    case BuiltinOperator_POW:
    case BuiltinOperator_SQUARED_DIFFERENCE:
    case BuiltinOperator_LESS:
    case BuiltinOperator_LESS_EQUAL:
    case BuiltinOperator_GREATER:
    case BuiltinOperator_GREATER_EQUAL:
    case BuiltinOperator_EQUAL:
    case BuiltinOperator_NOT_EQUAL:
    case BuiltinOperator_FLOOR_DIV:
    case BuiltinOperator_FLOOR_MOD:
      return CheckElementwise(op, /*binary=*/true);
    case BuiltinOperator_ABS:
    case BuiltinOperator_COS:
    case BuiltinOperator_ELU:
    case BuiltinOperator_EXP:
    case BuiltinOperator_FLOOR:
    case BuiltinOperator_GELU:
    case BuiltinOperator_LOG:
    case BuiltinOperator_LOGISTIC:
    case BuiltinOperator_NEG:
    case BuiltinOperator_RSQRT:
    case BuiltinOperator_SIN:
    case BuiltinOperator_SQRT:
    case BuiltinOperator_SQUARE:
    case BuiltinOperator_TANH:
    case 158:  // SIGN, newer than the 2.9 runtime
      return CheckElementwise(op, /*binary=*/false);
    case BuiltinOperator_CONV_2D:
      return CheckConv2D(op);
    case BuiltinOperator_DEPTHWISE_CONV_2D:
      return CheckDepthwiseConv2D(op);
    case BuiltinOperator_AVERAGE_POOL_2D:
    case BuiltinOperator_MAX_POOL_2D:
      return CheckPooling(op, 1);
    case BuiltinOperator_CONCATENATION:
      return CheckConcatenation(op);
    case BuiltinOperator_CAST:
      return CheckCounts(op, 1, 1, 1);
    case BuiltinOperator_CUMSUM:
      return CheckCumsum(op);
    case BuiltinOperator_DENSIFY:
      RETURN_IF_ERROR_(CheckCounts(op, 1, 1, 1));
      RETURN_IF_ERROR_(CheckPresent(op, 1));
      // CheckPresent has run, so the tensor pointer is set; only a constant that carries sparsity
      // data is accepted.
      if (!op.inputs[0].is_const || op.input_tensors[0]->sparsity == nullptr) {
        return Refuse("The input must be a sparse constant.");
      }
      return absl::OkStatus();
    case BuiltinOperator_DEPTH_TO_SPACE: {
      RETURN_IF_ERROR_(CheckCounts(op, 1, 1, 1));
      RETURN_IF_ERROR_(CheckPresent(op, 1));
      const TfLiteDepthToSpaceParams* params;
      RETURN_IF_ERROR_(GetParams(op, &params));
      if (params->block_size < 1)
        return Refuse("The block size must be positive.");
      return CheckRank(op.inputs[0], 4, "The input");
    }
    case BuiltinOperator_DEQUANTIZE:
      return CheckDequantize(op);
    case BuiltinOperator_FULLY_CONNECTED:
      return CheckFullyConnected(op);
    case BuiltinOperator_BATCH_MATMUL:
      return CheckBatchMatMul(op);
    case BuiltinOperator_CUSTOM:
      // Among custom operators, only MaxPoolingWithArgmax2D has a check here; any other custom
      // name falls through.
      if (op.custom_name == "MaxPoolingWithArgmax2D")
        return CheckPooling(op, 2);
      break;
    default:
      break;
  }
  // CheckLayoutOperators returns no value when it does not handle the operator; a returned status,
  // OK or not, is final.
  if (std::optional<absl::Status> status = CheckLayoutOperators(op)) {
    return *status;
  }
  // The message names a custom operator by its custom name and a builtin operator by its numeric
  // code.
  return absl::UnimplementedError(
      absl::StrCat("Not supported op ", op.op == BuiltinOperator_CUSTOM
                                            ? op.custom_name
                                            : std::to_string(op.op)));
}

absl::Status CheckGpuDelegateCompatibility(
    const TfLiteContext* context, const TfLiteNode* node,
    const TfLiteRegistration* registration) {
  // The signature is built from the live node and used only for the length of this call.
  return CheckGpuDelegateCompatibility(
      GetOpSignature(context, node, registration));
}

}  // namespace tflite
