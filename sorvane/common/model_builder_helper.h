#ifndef SORVANE_COMMON_MODEL_BUILDER_HELPER_H_
#define SORVANE_COMMON_MODEL_BUILDER_HELPER_H_

// Free helpers of the TFLite import: shapes and axes of TFLite tensors,
// operand counts, constant data conversion and fused activations.

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "compat/tflite/builtin_op_data.h"
#include "compat/tflite/c_api.h"
#include "sorvane/common/model.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/shape.h"

namespace sorvane {

absl::Status GetNodeAndRegistration(TfLiteContext* context, int node_id,
                                    TfLiteNode** tflite_node,
                                    TfLiteRegistration** registration);

// TFLite ranks 1..4 as (b), (b, c), (b, w, c), (b, h, w, c).
absl::Status ExtractTensorShape(const TfLiteTensor& tflite_tensor, BHWC* bhwc);

// A negative index counts from the end.
absl::Status ExtractAxisFromIndex(const TfLiteTensor& tflite_tensor, int index,
                                  Axis* axis);

absl::Status ConvertTfLiteTensorToTensorRef(const TfLiteTensor& tflite_tensor,
                                            TensorRef<BHWC>* tensor_ref);

absl::Status PopulateQuantParams(const TfLiteTensor& tensor,
                                 QuantizationParams* quant_params);

// Inputs that are present and not constant.
int GetNumberOfRuntimeInputsForNode(const TfLiteContext* context,
                                    const TfLiteNode* tflite_node);
int GetNumberOfConstInputsForNode(const TfLiteContext* context,
                                  const TfLiteNode* tflite_node);

absl::Status CheckInputsOutputs(const TfLiteContext* context,
                                const TfLiteNode* tflite_node,
                                int runtime_inputs, int outputs);
absl::Status CheckInputsConstsOutputs(const TfLiteContext* context,
                                      const TfLiteNode* tflite_node,
                                      int runtime_inputs, int const_inputs,
                                      int outputs);

// Number of elements the tensor's dims describe (1 for none); -1 when a
// dimension is negative.
int64_t NumElements(const TfLiteTensor& tensor);

// Fills `dst` (NumElements entries) from the tensor's data, converting to
// float (quantised types dequantised with their affine parameters) or to
// int32. Never reads past the tensor's bytes.
absl::Status CreateVectorCopyData(const TfLiteTensor& src, float* dst);
absl::Status CreateVectorCopyData(const TfLiteTensor& src, int32_t* dst);

template <typename T>
absl::Status DequantizeConstantTensor(const TfLiteTensor& tensor,
                                      const T* source_data,
                                      float* dequantized_data);

absl::Status CheckIfLinearConvertible(const TfLiteIntArray* dimensions);

absl::Status SetAllDimensions(const TfLiteIntArray* dimensions, Scalar* shape);
absl::Status SetAllDimensions(const TfLiteIntArray* dimensions, Linear* shape);
absl::Status SetAllDimensions(const TfLiteIntArray* dimensions, HWC* shape);
absl::Status SetAllDimensions(const TfLiteIntArray* dimensions, HW* shape);
absl::Status SetAllDimensions(const TfLiteIntArray* dimensions, OHWI* shape);
absl::Status SetAllDimensions(const TfLiteIntArray* dimensions, BHWC* shape);

// Appends the activation after `node`, whose single output the activation
// then produces.
absl::Status MaybeFuseActivation(TfLiteFusedActivation fused_activation,
                                 GraphFloat32* graph, Node* node);

absl::Status CheckMaxSupportedOpVersion(const TfLiteRegistration* registration,
                                        int max_version);

// Values below 1 become 1.
HW ToHW(int32_t h, int32_t w);

absl::Status ParsePoolingAttributes(const TfLitePoolParams* tf_options,
                                    const BHWC& input_shape,
                                    Pooling2DAttributes* attr);

// The builtin parameter record of the node, or an internal error.
template <typename ParamsT>
absl::Status RetrieveBuiltinData(const TfLiteNode* tflite_node,
                                 const ParamsT** tf_options) {
  *tf_options = static_cast<const ParamsT*>(tflite_node->builtin_data);
  if (*tf_options == nullptr) {
    return absl::InternalError("Unable to retrieve builtin_data.");
  }
  return absl::OkStatus();
}

}  // namespace sorvane

#endif  // SORVANE_COMMON_MODEL_BUILDER_HELPER_H_
