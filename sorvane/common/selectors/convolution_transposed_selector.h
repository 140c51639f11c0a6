#ifndef SORVANE_COMMON_SELECTORS_CONVOLUTION_TRANSPOSED_SELECTOR_H_
#define SORVANE_COMMON_SELECTORS_CONVOLUTION_TRANSPOSED_SELECTOR_H_

// Which transposed convolution kernel a GPU gets. One kernel each; an error
// is the factory's own refusal.

#include <memory>

#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/weights_layout.h"

namespace sorvane {

absl::StatusOr<std::unique_ptr<GPUOperation>> SelectConvolutionTransposed(
    const ConvolutionTransposedAttributes& attr, const GpuInfo& gpu_info,
    const OperationDef& op_def);

// Weights at run time, laid out as `weights_desc` reports.
absl::StatusOr<std::unique_ptr<GPUOperation>>
SelectConvolutionTransposedWithDynamicWeights(
    const ConvolutionTransposedAttributes& attr, const GpuInfo& gpu_info,
    const OperationDef& op_def, WeightsDescription* weights_desc);

}  // namespace sorvane

#endif  // SORVANE_COMMON_SELECTORS_CONVOLUTION_TRANSPOSED_SELECTOR_H_
