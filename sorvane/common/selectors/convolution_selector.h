#ifndef SORVANE_COMMON_SELECTORS_CONVOLUTION_SELECTOR_H_
#define SORVANE_COMMON_SELECTORS_CONVOLUTION_SELECTOR_H_

// Which 2D convolution kernel a GPU gets, by API, vendor, generation,
// hints, attributes and output shape. Each selector makes exactly one
// kernel; an error is the factory's own refusal, passed up unchanged.

#include <memory>

#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/gpu_model.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/task/weights_layout.h"
#include "sorvane/common/tasks/conv_generic_params.h"

namespace sorvane {

absl::StatusOr<std::unique_ptr<GPUOperation>> SelectConvolution(
    const Convolution2DAttributes& attr, const BHWC& dst_shape,
    const GpuInfo& gpu_info, const OperationDef& op_def,
    const ModelHints& hints);

// The matrix step of the Winograd form on `dst_shape`, the 36-row
// intermediate. `hints` are not read.
absl::StatusOr<std::unique_ptr<GPUOperation>> SelectConvolutionForWinograd(
    const Convolution2DAttributes& attr, const BHWC& dst_shape,
    const GpuInfo& gpu_info, const OperationDef& op_def, int tile,
    const ModelHints& hints);

// A kernel that reads its weights from a source tensor, laid out as
// `weights_desc` reports (always with an empty spatial remap). `bias`,
// `src_exp`, `flag` and `check` go to the factory unchanged; `hints` are
// not read.
absl::StatusOr<std::unique_ptr<GPUOperation>>
SelectConvolutionWithExternalWeights(
    const Convolution2DAttributes& attr, const TensorDescriptor* bias,
    const BHWC& dst_shape, const GpuInfo& gpu_info, const OperationDef& op_def,
    const ModelHints& hints, WeightsDescription* weights_desc,
    const TensorDescriptor* src_exp, bool flag,
    const ConvRuntimeCheckDesc& check);

}  // namespace sorvane

#endif  // SORVANE_COMMON_SELECTORS_CONVOLUTION_SELECTOR_H_
