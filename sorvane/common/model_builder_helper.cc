/*
 * Helpers that read TensorFlow Lite nodes and tensors for the operation parsers: mapping shapes
 * and axes into BHWC, recovering quantisation ranges, counting runtime against constant inputs,
 * and copying constant data into float or int32 buffers. Ranks 1 to 4 are spread over batch,
 * height, width and channels by one layout, and ExtractTensorShape and ExtractAxisFromIndex share
 * it, so an axis index and a shape agree. The copy routines compare the tensor's byte count with
 * its element count before reading data. Fused activations are added by inserting a passthrough
 * node that takes over the original output value.
 */
#include "sorvane/common/model_builder_helper.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "compat/tflite/sparsity.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// Joins the dimensions with "x", so [1, 2, 3] gives "1x2x3". It is used only in error messages.
std::string DimsToString(const TfLiteIntArray* dims) {
  return absl::StrJoin(dims->data, dims->data + dims->size, "x");
}

// Returns null unless the tensor has affine quantisation with at least one scale and one zero
// point. Callers may then read scale->data[0] and zero_point->data[0] without further checks.
const TfLiteAffineQuantization* AffineParams(const TfLiteTensor& tensor) {
  if (tensor.quantization.type != kTfLiteAffineQuantization) return nullptr;
  const auto* params =
      static_cast<const TfLiteAffineQuantization*>(tensor.quantization.params);
  if (params == nullptr || params->scale == nullptr ||
      params->scale->size < 1 || params->zero_point == nullptr ||
      params->zero_point->size < 1) {
    return nullptr;
  }
  return params;
}

// Returns an empty shape when the tensor has no dims. This is the shape handed to per-channel
// dequantisation.
std::vector<int> Dims(const TfLiteTensor& tensor) {
  if (tensor.dims == nullptr) return {};
  return std::vector<int>(tensor.dims->data,
                          tensor.dims->data + tensor.dims->size);
}

// The tensor's data as `count` elements of `element_size` bytes, or an
// error when the tensor holds fewer.
absl::Status CheckDataSize(const TfLiteTensor& tensor, int64_t count,
                           size_t element_size) {
  // A negative count is NumElements' mark for an unknown dimension. A count of zero passes even
  // with null data, so empty tensors copy nothing.
  if (count < 0) return absl::InvalidArgumentError("Negative dimension.");
  // For example, 10 float elements need 40 bytes, so a 36-byte tensor is refused here.
  if (count > 0 && (tensor.data.raw == nullptr ||
                    tensor.bytes < static_cast<size_t>(count) * element_size)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Tensor ", tensor.name ? tensor.name : "nullptr", " holds ",
        tensor.bytes, " bytes, fewer than its ", count, " elements need."));
  }
  return absl::OkStatus();
}

}  // namespace

// Turns the context callback's status code into an absl::Status that names the node, so callers
// can use RETURN_IF_ERROR.
absl::Status GetNodeAndRegistration(TfLiteContext* context, int node_id,
                                    TfLiteNode** tflite_node,
                                    TfLiteRegistration** registration) {
  if (context->GetNodeAndRegistration(context, node_id, tflite_node,
                                      registration) != kTfLiteOk) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Couldn't get node and registration info for op: ", node_id));
  }
  return absl::OkStatus();
}

// Lower ranks keep batch first and channels last: rank 2 is batch and channels, and rank 3 is
// batch, width and channels. For example, dims [2, 5, 7] give BHWC(2, 1, 5, 7). Null dims count as
// rank 0 and, like ranks above 4, are refused.
absl::Status ExtractTensorShape(const TfLiteTensor& tflite_tensor, BHWC* bhwc) {
  const TfLiteIntArray* dims = tflite_tensor.dims;
  const int size = dims == nullptr ? 0 : dims->size;
  switch (size) {
    case 1:
      *bhwc = BHWC(dims->data[0], 1, 1, 1);
      return absl::OkStatus();
    case 2:
      *bhwc = BHWC(dims->data[0], 1, 1, dims->data[1]);
      return absl::OkStatus();
    case 3:
      *bhwc = BHWC(dims->data[0], 1, dims->data[1], dims->data[2]);
      return absl::OkStatus();
    case 4:
      *bhwc = BHWC(dims->data[0], dims->data[1], dims->data[2], dims->data[3]);
      return absl::OkStatus();
    default:
      return absl::InvalidArgumentError(absl::StrCat(
          "Tensor \"", tflite_tensor.name ? tflite_tensor.name : "nullptr",
          "\" has bad input dims size: ", size, "."));
  }
}

absl::Status ExtractAxisFromIndex(const TfLiteTensor& tflite_tensor, int index,
                                  Axis* axis) {
  const int rank = tflite_tensor.dims == nullptr ? 0 : tflite_tensor.dims->size;
  // A negative index counts from the end, so -1 on a rank-3 tensor becomes 2, which is CHANNELS.
  if (index < 0) index += rank;
  // The range check runs before the tables are indexed. Rank 0 therefore fails here, and only
  // ranks above 4 reach the default branch.
  if (index < 0 || index >= rank) {
    return absl::OutOfRangeError("Index for axis out of range");
  }
  // These tables repeat ExtractTensorShape's layouts, so each axis names the BHWC slot its
  // dimension lands in.
  static constexpr Axis kRank1[] = {Axis::BATCH};
  static constexpr Axis kRank2[] = {Axis::BATCH, Axis::CHANNELS};
  static constexpr Axis kRank3[] = {Axis::BATCH, Axis::WIDTH, Axis::CHANNELS};
  static constexpr Axis kRank4[] = {Axis::BATCH, Axis::HEIGHT, Axis::WIDTH,
                                    Axis::CHANNELS};
  switch (rank) {
    case 1:
      *axis = kRank1[index];
      return absl::OkStatus();
    case 2:
      *axis = kRank2[index];
      return absl::OkStatus();
    case 3:
      *axis = kRank3[index];
      return absl::OkStatus();
    case 4:
      *axis = kRank4[index];
      return absl::OkStatus();
    default:
      return absl::UnavailableError("Unknown layout.");
  }
}

absl::Status ConvertTfLiteTensorToTensorRef(const TfLiteTensor& tflite_tensor,
                                            TensorRef<BHWC>* tensor_ref) {
  switch (tflite_tensor.type) {
    case kTfLiteFloat32:
      tensor_ref->type = DataType::FLOAT32;
      break;
    case kTfLiteInt32:
      tensor_ref->type = DataType::INT32;
      break;
    case kTfLiteUInt8:
      tensor_ref->type = DataType::UINT8;
      break;
    case kTfLiteInt64:
      tensor_ref->type = DataType::INT64;
      break;
    case kTfLiteBool:
      tensor_ref->type = DataType::BOOL;
      break;
    case kTfLiteInt8:
      tensor_ref->type = DataType::INT8;
      break;
    // Types outside this list become UNKNOWN without an error. Only the shape extraction below can
    // fail.
    default:
      tensor_ref->type = DataType::UNKNOWN;
      break;
  }
  return ExtractTensorShape(tflite_tensor, &tensor_ref->shape);
}

absl::Status PopulateQuantParams(const TfLiteTensor& tensor,
                                 QuantizationParams* quant_params) {
  const std::string name = tensor.name ? tensor.name : "";
  const TfLiteAffineQuantization* params = AffineParams(tensor);
  if (params == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat("Tensor not quantized: ", name));
  }
  // Per-channel quantisation is refused because it has no single range to record.
  if (params->scale->size > 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("Non-constant per-channel quantized tensor: ", name));
  }
  const float scale = params->scale->data[0];
  const float zero_point = static_cast<float>(params->zero_point->data[0]);
  float qmin, qmax;
  if (tensor.type == kTfLiteUInt8) {
    qmin = 0;
    qmax = 255;
  } else if (tensor.type == kTfLiteInt8) {
    qmin = -128;
    qmax = 127;
  } else {
    return absl::InvalidArgumentError(
        absl::StrCat("Type invalid for quantized tensor: ", name));
  }
  // The range runs from the quantised minimum to the maximum. For example, uint8 with scale 0.5
  // and zero point 128 gives min 0.5 × (0 − 128) = −64 and max 0.5 × (255 − 128) = 63.5.
  quant_params->min = scale * (qmin - zero_point);
  quant_params->max = scale * (qmax - zero_point);
  quant_params->scale = scale;
  return absl::OkStatus();
}

int GetNumberOfRuntimeInputsForNode(const TfLiteContext* context,
                                    const TfLiteNode* tflite_node) {
  int count = 0;
  for (int i = 0; i < tflite_node->inputs->size; ++i) {
    const int index = tflite_node->inputs->data[i];
    // Indices outside the tensor table, including −1 for an absent optional input, are skipped.
    // Every other tensor counts as runtime unless it is memory-mapped read-only.
    if (index < 0 || static_cast<size_t>(index) >= context->tensors_size) {
      continue;
    }
    if (context->tensors[index].allocation_type != kTfLiteMmapRo) ++count;
  }
  return count;
}

int GetNumberOfConstInputsForNode(const TfLiteContext* context,
                                  const TfLiteNode* tflite_node) {
  // The difference includes the skipped indices, so an absent optional input counts as constant.
  // For example, inputs {5, −1, 7} with only 7 read-only give 1 runtime and 2 const.
  return tflite_node->inputs->size -
         GetNumberOfRuntimeInputsForNode(context, tflite_node);
}

absl::Status CheckInputsOutputs(const TfLiteContext* context,
                                const TfLiteNode* tflite_node,
                                int runtime_inputs, int outputs) {
  // Runtime inputs are checked before outputs. A mismatch is an internal error that carries both
  // counts.
  const int runtime = GetNumberOfRuntimeInputsForNode(context, tflite_node);
  if (runtime != runtime_inputs) {
    return absl::InternalError(absl::StrCat(
        "Expected ", runtime_inputs, " runtime input tensor(s), but node has ",
        runtime, " runtime input(s)."));
  }
  const int node_outputs = tflite_node->outputs->size;
  if (node_outputs != outputs) {
    return absl::InternalError(absl::StrCat("Expected ", outputs,
                                            " output tensor(s), but node has ",
                                            node_outputs, " output(s)."));
  }
  return absl::OkStatus();
}

absl::Status CheckInputsConstsOutputs(const TfLiteContext* context,
                                      const TfLiteNode* tflite_node,
                                      int runtime_inputs, int const_inputs,
                                      int outputs) {
  // Constant inputs are checked first, then the runtime and output checks are delegated.
  const int consts = GetNumberOfConstInputsForNode(context, tflite_node);
  if (consts != const_inputs) {
    return absl::InternalError(absl::StrCat(
        "Expected ", const_inputs, " const input tensor(s), but node has ",
        consts, " const input(s)."));
  }
  return CheckInputsOutputs(context, tflite_node, runtime_inputs, outputs);
}

// A tensor without dims is a scalar with one element. Any negative dimension makes the result −1
// so callers can refuse it. For example, [2, 3, 4] gives 24.
int64_t NumElements(const TfLiteTensor& tensor) {
  int64_t n = 1;
  if (tensor.dims == nullptr) return n;
  for (int i = 0; i < tensor.dims->size; ++i) {
    if (tensor.dims->data[i] < 0) return -1;
    n *= tensor.dims->data[i];
  }
  return n;
}

template <typename T>
absl::Status DequantizeConstantTensor(const TfLiteTensor& tensor,
                                      const T* source_data,
                                      float* dequantized_data) {
  const TfLiteAffineQuantization* params = AffineParams(tensor);
  if (params == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat("Quantized constant without affine parameters: ",
                     tensor.name ? tensor.name : ""));
  }
  // With more than one scale, the values are dequantised per channel along the tensor's dims.
  if (params->scale->size > 1) {
    return tflite::PerChannelDequantize<T>(*params, Dims(tensor), source_data,
                                           dequantized_data);
  }
  // The arithmetic is done in double and narrowed once per element. For example, an int8 value 10
  // with scale 0.1 and zero point 2 gives 0.8.
  const double scale = params->scale->data[0];
  const double zero_point = params->zero_point->data[0];
  // A count of −1 would skip the loop, but CreateVectorCopyData refuses negative counts before
  // calling this.
  const int64_t n = NumElements(tensor);
  for (int64_t i = 0; i < n; ++i) {
    dequantized_data[i] =
        static_cast<float>(scale * (source_data[i] - zero_point));
  }
  return absl::OkStatus();
}

// Instantiated for the three stored types that the float copy dequantises.
template absl::Status DequantizeConstantTensor<int8_t>(const TfLiteTensor&,
                                                       const int8_t*, float*);
template absl::Status DequantizeConstantTensor<uint8_t>(const TfLiteTensor&,
                                                        const uint8_t*, float*);
template absl::Status DequantizeConstantTensor<int32_t>(const TfLiteTensor&,
                                                        const int32_t*, float*);

// Float32 data is copied as is and float16 is widened. Int8, uint8 and int32 are dequantised with
// their affine parameters, and other types are refused. Each branch checks the data size before
// reading.
absl::Status CreateVectorCopyData(const TfLiteTensor& src, float* dst) {
  const int64_t n = NumElements(src);
  switch (src.type) {
    case kTfLiteFloat32:
      RETURN_IF_ERROR(CheckDataSize(src, n, sizeof(float)));
      if (n > 0) std::memcpy(dst, src.data.raw, n * sizeof(float));
      return absl::OkStatus();
    case kTfLiteFloat16:
      RETURN_IF_ERROR(CheckDataSize(src, n, sizeof(uint16_t)));
      for (int64_t i = 0; i < n; ++i) {
        dst[i] = half::BitsToFloat(
            reinterpret_cast<const uint16_t*>(src.data.raw)[i]);
      }
      return absl::OkStatus();
    case kTfLiteInt8:
      RETURN_IF_ERROR(CheckDataSize(src, n, sizeof(int8_t)));
      return DequantizeConstantTensor(src, src.data.int8, dst);
    case kTfLiteUInt8:
      RETURN_IF_ERROR(CheckDataSize(src, n, sizeof(uint8_t)));
      return DequantizeConstantTensor(src, src.data.uint8, dst);
    case kTfLiteInt32:
      RETURN_IF_ERROR(CheckDataSize(src, n, sizeof(int32_t)));
      return DequantizeConstantTensor(src, src.data.i32, dst);
    default:
      return absl::InvalidArgumentError(
          "Unsupported data type for float32 tensor");
  }
}

namespace {

// Types newer than the 2.9 runtime's headers, by their published numbers.
constexpr TfLiteType kTfLiteUInt16_ = static_cast<TfLiteType>(17);

// Unlisted types give 0, which makes the caller skip its size check. Each such type then ends at
// an error case in the conversion switch, so no data is read for it.
size_t ElementSize(TfLiteType type) {
  switch (static_cast<int>(type)) {
    case kTfLiteFloat32:
    case kTfLiteInt32:
    case kTfLiteUInt32:
      return 4;
    case kTfLiteFloat64:
    case kTfLiteInt64:
    case kTfLiteUInt64:
      return 8;
    case kTfLiteInt16:
    case kTfLiteFloat16:
    case 17:  // uint16
      return 2;
    case kTfLiteInt8:
    case kTfLiteUInt8:
    case kTfLiteBool:
      return 1;
    default:
      return 0;
  }
}

// Plain static_cast is used, so float 2.7 becomes 2 and wider integers are narrowed.
template <typename S>
void ConvertToInt32(const TfLiteTensor& src, int64_t n, int32_t* dst) {
  const S* data = reinterpret_cast<const S*>(src.data.raw);
  for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<int32_t>(data[i]);
}

}  // namespace

absl::Status CreateVectorCopyData(const TfLiteTensor& src, int32_t* dst) {
  const int64_t n = NumElements(src);
  // A byte count that is not a multiple of 4 is refused, whatever the element type.
  if (src.bytes % sizeof(int32_t) != 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("Input data size ", src.bytes,
                     " is not aligned to expected type: ", sizeof(int32_t)));
  }
  // When the bytes hold exactly n 4-byte elements they are copied unchanged, whatever the type.
  // For example, an int32 [3] tensor of 12 bytes takes this path.
  if (n >= 0 && src.bytes == static_cast<size_t>(n) * sizeof(int32_t)) {
    if (n > 0) std::memcpy(dst, src.data.raw, src.bytes);
    return absl::OkStatus();
  }
  // Other layouts are converted element by element after a size check. For example, an int8 [8]
  // tensor of 8 bytes passes the check and is widened.
  const size_t size = ElementSize(src.type);
  if (size > 0) {
    RETURN_IF_ERROR(CheckDataSize(src, n, size));
  }
  switch (static_cast<int>(src.type)) {
    case kTfLiteFloat32:
      ConvertToInt32<float>(src, n, dst);
      return absl::OkStatus();
    case kTfLiteFloat64:
      ConvertToInt32<double>(src, n, dst);
      return absl::OkStatus();
    case kTfLiteInt8:
      ConvertToInt32<int8_t>(src, n, dst);
      return absl::OkStatus();
    case kTfLiteInt16:
      ConvertToInt32<int16_t>(src, n, dst);
      return absl::OkStatus();
    case kTfLiteUInt8:
      ConvertToInt32<uint8_t>(src, n, dst);
      return absl::OkStatus();
    case kTfLiteBool:
      ConvertToInt32<bool>(src, n, dst);
      return absl::OkStatus();
    case kTfLiteUInt16_:
      ConvertToInt32<uint16_t>(src, n, dst);
      return absl::OkStatus();
    case kTfLiteInt32:
      ConvertToInt32<int32_t>(src, n, dst);
      return absl::OkStatus();
    case kTfLiteUInt32:
      ConvertToInt32<uint32_t>(src, n, dst);
      return absl::OkStatus();
    case kTfLiteInt64:
      ConvertToInt32<int64_t>(src, n, dst);
      return absl::OkStatus();
    case kTfLiteUInt64:
      ConvertToInt32<uint64_t>(src, n, dst);
      return absl::OkStatus();
    case kTfLiteNoType:
      return absl::InvalidArgumentError("src has no type.");
    case kTfLiteString:
      return absl::UnimplementedError("src can't be string.");
    case kTfLiteComplex64:
      return absl::UnimplementedError("src can't be complex64.");
    case kTfLiteFloat16:
      return absl::UnimplementedError("src can't be float16.");
    case kTfLiteComplex128:
      return absl::UnimplementedError("src can't be complex128.");
    case kTfLiteResource:
      return absl::UnimplementedError("src can't be resource.");
    case kTfLiteVariant:
      return absl::UnimplementedError("src can't be variant.");
    case 18:
      return absl::UnimplementedError("src can't be int4.");
    case 19:
      return absl::UnimplementedError("src can't be bfloat16.");
    default:
      return absl::UnimplementedError(
          absl::StrCat("src can't be type ", src.type, "."));
  }
}

// Every dimension but the last must be 1, and null or empty arrays are refused. For example, [1,
// 1, 8] reduces to a linear shape of 8, but [2, 8] does not.
absl::Status CheckIfLinearConvertible(const TfLiteIntArray* dimensions) {
  if (dimensions == nullptr || dimensions->size <= 0) {
    return absl::InvalidArgumentError("Dimension is empty.");
  }
  for (int i = 0; i < dimensions->size - 1; ++i) {
    if (dimensions->data[i] != 1) {
      return absl::InvalidArgumentError(absl::StrCat(
          DimsToString(dimensions), "  cannot be reduced to linear."));
    }
  }
  return absl::OkStatus();
}

// Rank 0 passes, as does any rank whose dimensions are all 1. The result has one element either
// way.
absl::Status SetAllDimensions(const TfLiteIntArray* dimensions, Scalar* shape) {
  if (dimensions->size < 0) {
    return absl::InvalidArgumentError("Invalid Scalar dimensions");
  }
  for (int i = 0; i < dimensions->size; ++i) {
    if (dimensions->data[i] != 1) {
      return absl::InvalidArgumentError(absl::StrCat(
          DimsToString(dimensions), "  cannot be reduced to scalar."));
    }
  }
  shape->v = 1;
  return absl::OkStatus();
}

absl::Status SetAllDimensions(const TfLiteIntArray* dimensions, Linear* shape) {
  RETURN_IF_ERROR(CheckIfLinearConvertible(dimensions));
  // The length is the last dimension, which is the only one that may differ from 1.
  shape->v = dimensions->data[dimensions->size - 1];
  return absl::OkStatus();
}

// A 3D shape is taken as is. A 4D shape is accepted only with batch 1, which is then dropped.
absl::Status SetAllDimensions(const TfLiteIntArray* dimensions, HWC* shape) {
  if (dimensions->size == 3) {
    *shape = HWC(dimensions->data[0], dimensions->data[1], dimensions->data[2]);
    return absl::OkStatus();
  }
  if (dimensions->size == 4) {
    if (dimensions->data[0] != 1) {
      return absl::UnimplementedError("Batch size is not equal to 1.");
    }
    *shape = HWC(dimensions->data[1], dimensions->data[2], dimensions->data[3]);
    return absl::OkStatus();
  }
  return absl::InvalidArgumentError(absl::StrCat(
      "Expected a 3D tensor of shape HxWxC or a 4D tensor of shape 1xHxWxC "
      "but got ",
      DimsToString(dimensions)));
}

// The rank must match exactly; no padding or collapsing of dimensions is done.
absl::Status SetAllDimensions(const TfLiteIntArray* dimensions, HW* shape) {
  if (dimensions->size != 2) {
    return absl::InvalidArgumentError(
        absl::StrCat("Expected a 2D tensor of shape HxW but got ",
                     DimsToString(dimensions)));
  }
  *shape = HW(dimensions->data[0], dimensions->data[1]);
  return absl::OkStatus();
}

// The dimensions are read in stored order as O, H, W, I.
absl::Status SetAllDimensions(const TfLiteIntArray* dimensions, OHWI* shape) {
  if (dimensions->size != 4) {
    return absl::InvalidArgumentError(
        absl::StrCat("Expected a 4D tensor of shape OxHxWxI but got ",
                     DimsToString(dimensions)));
  }
  *shape = OHWI(dimensions->data[0], dimensions->data[1], dimensions->data[2],
                dimensions->data[3]);
  return absl::OkStatus();
}

// A 4D tensor is required here, unlike ExtractTensorShape, which spreads lower ranks.
absl::Status SetAllDimensions(const TfLiteIntArray* dimensions, BHWC* shape) {
  if (dimensions->size != 4) {
    return absl::InvalidArgumentError(
        absl::StrCat("Expected a 4D tensor of shape BxHxWxC but got ",
                     DimsToString(dimensions)));
  }
  *shape = BHWC(dimensions->data[0], dimensions->data[1], dimensions->data[2],
                dimensions->data[3]);
  return absl::OkStatus();
}

namespace {

// A node after `node` that now produces its output, reading `node`'s
// result through a new value.
absl::Status NewPassthroughNode(GraphFloat32* graph, Node* node,
                                const Value* output_value,
                                Node** passthru_node) {
  *passthru_node = graph->NewNode();
  // The passthrough node takes over as producer of the original output first, so its consumers and
  // any graph output stay on that value. Then node writes to the new value, which the passthrough
  // reads.
  RETURN_IF_ERROR(graph->SetProducer((*passthru_node)->id, output_value->id));
  Value* copy_output = graph->NewValue();
  RETURN_IF_ERROR(graph->SetProducer(node->id, copy_output->id));
  RETURN_IF_ERROR(graph->AddConsumer((*passthru_node)->id, copy_output->id));
  // The new value gets the output's shape and type. Its ref is reset to −1 so that only the
  // original output keeps the model tensor's ref.
  copy_output->tensor = output_value->tensor;
  copy_output->tensor.ref = -1;
  return absl::OkStatus();
}

}  // namespace

absl::Status MaybeFuseActivation(TfLiteFusedActivation fused_activation,
                                 GraphFloat32* graph, Node* node) {
  const std::vector<Value*> outputs = graph->FindOutputs(node->id);
  // A node without exactly one output is refused before the graph is changed.
  if (outputs.size() != 1) {
    return absl::InternalError("Number of outputs != 1");
  }
  switch (fused_activation) {
    case kTfLiteActNone:
      return absl::OkStatus();
    case kTfLiteActRelu:
    case kTfLiteActReluN1To1:
    case kTfLiteActRelu6: {
      ReLUAttributes attr;
      // Relu gives bounds 0 and 0, ReluN1To1 gives −1 and 1, and Relu6 gives 0 and 6.
      attr.activation_min =
          fused_activation == kTfLiteActReluN1To1 ? -1.0f : 0.0f;
      attr.activation_max =
          fused_activation == kTfLiteActRelu
              ? 0.0f
              : (fused_activation == kTfLiteActReluN1To1 ? 1.0f : 6.0f);
      Node* activation_node;
      RETURN_IF_ERROR(
          NewPassthroughNode(graph, node, outputs[0], &activation_node));
      activation_node->operation.type = ToString(OperationType::RELU);
      activation_node->operation.attributes = attr;
      return absl::OkStatus();
    }
    case kTfLiteActTanh:
    case kTfLiteActSigmoid: {
      Node* activation_node;
      RETURN_IF_ERROR(
          NewPassthroughNode(graph, node, outputs[0], &activation_node));
      activation_node->operation.type =
          ToString(fused_activation == kTfLiteActTanh ? OperationType::TANH
                                                      : OperationType::SIGMOID);
      return absl::OkStatus();
    }
    // Any other activation is refused, and the graph is left unchanged.
    default:
      return absl::NotFoundError(
          absl::StrCat("Unsupported fused activation: ",
                       static_cast<int>(fused_activation)));
  }
}

absl::Status CheckMaxSupportedOpVersion(const TfLiteRegistration* registration,
                                        int max_version) {
  // Versions up to and including max_version pass, and higher ones are refused.
  const int op_version = registration->version;
  if (op_version > max_version) {
    return absl::UnimplementedError(
        absl::StrCat("Max version supported: ", max_version,
                     ". Requested version ", op_version, "."));
  }
  return absl::OkStatus();
}

// Sizes below 1 become 1, so ToHW(0, 3) gives HW(1, 3).
HW ToHW(int32_t h, int32_t w) { return HW(h > 1 ? h : 1, w > 1 ? w : 1); }

absl::Status ParsePoolingAttributes(const TfLitePoolParams* tf_options,
                                    const BHWC& input_shape,
                                    Pooling2DAttributes* attr) {
  attr->kernel = ToHW(tf_options->filter_height, tf_options->filter_width);
  attr->strides = ToHW(tf_options->stride_height, tf_options->stride_width);
  // SAME padding is computed after the kernel and strides are set, because it depends on both of
  // them and on the input shape.
  if (tf_options->padding == kTfLitePaddingSame) {
    attr->padding = CalculateSamePadding(input_shape, *attr);
  } else {
    // Any padding other than SAME gets zero padding on all sides.
    attr->padding.prepended = HW(0, 0);
    attr->padding.appended = HW(0, 0);
  }
  return absl::OkStatus();
}

}  // namespace sorvane
