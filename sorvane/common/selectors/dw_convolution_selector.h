#ifndef SORVANE_COMMON_SELECTORS_DW_CONVOLUTION_SELECTOR_H_
#define SORVANE_COMMON_SELECTORS_DW_CONVOLUTION_SELECTOR_H_

// Which depthwise convolution kernel a GPU gets: by vendor, also on Vulkan.

#include <memory>

#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// Constant weights only; run-time weights take
// SelectDWConvolutionDynamicWeights.
absl::StatusOr<std::unique_ptr<GPUOperation>> SelectDWConvolution(
    const DepthwiseConvolution2DAttributes& attr, const GpuInfo& gpu_info,
    const OperationDef& op_def);

}  // namespace sorvane

#endif  // SORVANE_COMMON_SELECTORS_DW_CONVOLUTION_SELECTOR_H_
