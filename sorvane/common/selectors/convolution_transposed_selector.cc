/*
 * Picks and builds the transposed 2D convolution kernel for a device, with either constant weights
 * or weights read at run time. Both selectors send AMD on OpenGL or Vulkan, and every WebGPU
 * device, straight to the generic kernel. Other devices walk a vendor-specific list of specialised
 * kernels, taking the first whose support test passes. The run-time variants also fill the
 * caller's weights description: the specialised kernels copy type, layout and spatial remap, while
 * the generic one copies its full description and empties the remap.
 */
#include "sorvane/common/selectors/convolution_transposed_selector.h"

#include <utility>

#include "sorvane/common/selectors/owned_operation.h"
#include "sorvane/common/tasks/convolution_transposed.h"
#include "sorvane/common/tasks/convolution_transposed_3x3.h"
#include "sorvane/common/tasks/convolution_transposed_3x3_thin.h"
#include "sorvane/common/tasks/convolution_transposed_4x4.h"
#include "sorvane/common/tasks/convolution_transposed_thin.h"
#include "sorvane/common/tasks/tavoro/conv_transposed_update_const.h"

namespace sorvane {
namespace {

// AMD is generic-only just on OpenGL and Vulkan, while WebGPU is generic-only for every vendor.
bool GenericOnly(const GpuInfo& gpu_info) {
  return ((gpu_info.IsApiOpenGl() || gpu_info.IsApiVulkan()) &&
          gpu_info.IsAMD()) ||
         gpu_info.IsApiWebGpu();
}

absl::StatusOr<std::unique_ptr<GPUOperation>> Generic(
    const ConvolutionTransposedAttributes& attr, const GpuInfo& gpu_info,
    const OperationDef& op_def) {
  return Own(CreateConvolutionTransposed(gpu_info, op_def, attr));
}

// Tries thin, then 3x3 thin, then the update-const kernels for 2x2, 3x3 and 4x4, stopping at the
// first one supported. Both thin tests read only the attributes.
absl::StatusOr<std::unique_ptr<GPUOperation>> SelectConvolutionTransposedAdreno(
    const ConvolutionTransposedAttributes& attr, const GpuInfo& gpu_info,
    const OperationDef& op_def) {
  if (IsConvolutionTransposedThinSupported(attr)) {
    return Own(CreateConvolutionTransposedThin(gpu_info, op_def, attr));
  }
  if (IsConvolutionTransposed3x3ThinSupported(attr)) {
    return Own(CreateConvolutionTransposed3x3Thin(gpu_info, op_def, attr));
  }
  if (IsConvolutionTransposedUpdateConst2x2Supported(gpu_info, op_def, attr)) {
    return Own(CreateConvolutionTransposedUpdateConst2x2(gpu_info, op_def, attr));
  }
  if (IsConvolutionTransposedUpdateConst3x3Supported(gpu_info, op_def, attr)) {
    return Own(CreateConvolutionTransposedUpdateConst3x3(gpu_info, op_def, attr));
  }
  if (IsConvolutionTransposedUpdateConst4x4Supported(gpu_info, op_def, attr)) {
    return Own(CreateConvolutionTransposedUpdateConst4x4(gpu_info, op_def, attr));
  }
  return Generic(attr, gpu_info, op_def);
}

// Mali always gets the generic kernel.
absl::StatusOr<std::unique_ptr<GPUOperation>> SelectConvolutionTransposedMali(
    const ConvolutionTransposedAttributes& attr, const GpuInfo& gpu_info,
    const OperationDef& op_def) {
  return Generic(attr, gpu_info, op_def);
}

// A special kernel with run-time weights: its type, layout and remap.
template <typename K>
absl::StatusOr<std::unique_ptr<GPUOperation>> Special(
    absl::StatusOr<K> op, WeightsDescription* weights_desc) {
  // On a factory error, weights_desc is left unchanged.
  if (!op.ok()) return op.status();
  const WeightsDescription own = op->GetWeightsDescription();
  // Only type, layout and remap are written; the other fields keep the caller's values.
  weights_desc->type = own.type;
  weights_desc->layout = own.layout;
  weights_desc->spatial_remap = op->GetSpatialWeightsRemap();
  return Own(std::move(op));
}

absl::StatusOr<std::unique_ptr<GPUOperation>> GenericDynamic(
    const ConvolutionTransposedAttributes& attr, const GpuInfo& gpu_info,
    const OperationDef& op_def, WeightsDescription* weights_desc) {
  absl::StatusOr<ConvolutionTransposed> op =
      CreateConvolutionTransposedDynamicWeights(gpu_info, op_def, attr);
  if (!op.ok()) return op.status();
  *weights_desc = op->GetWeightsDescription();
  weights_desc->spatial_remap.clear();
  return Own(std::move(op));
}

}  // namespace

absl::StatusOr<std::unique_ptr<GPUOperation>> SelectConvolutionTransposed(
    const ConvolutionTransposedAttributes& attr, const GpuInfo& gpu_info,
    const OperationDef& op_def) {
  // Generic-only devices are resolved before any vendor test, so an AMD on OpenGL never reaches
  // the chains below.
  if (GenericOnly(gpu_info)) return Generic(attr, gpu_info, op_def);
  if (gpu_info.IsAdreno()) {
    return SelectConvolutionTransposedAdreno(attr, gpu_info, op_def);
  }
  // These four vendors share one order: thin, 3x3 thin, 3x3, 4x4, then generic. The 3x3 and 4x4
  // tests take the definition as well as the attributes.
  if (gpu_info.IsPowerVR() || gpu_info.IsNvidia() || gpu_info.IsIntel() ||
      gpu_info.IsApple()) {
    if (IsConvolutionTransposedThinSupported(attr)) {
      return Own(CreateConvolutionTransposedThin(gpu_info, op_def, attr));
    }
    if (IsConvolutionTransposed3x3ThinSupported(attr)) {
      return Own(CreateConvolutionTransposed3x3Thin(gpu_info, op_def, attr));
    }
    if (IsConvolutionTransposed3x3Supported(op_def, attr)) {
      return Own(CreateConvolutionTransposed3x3(gpu_info, op_def, attr));
    }
    if (IsConvolutionTransposed4x4Supported(op_def, attr)) {
      return Own(CreateConvolutionTransposed4x4(gpu_info, op_def, attr));
    }
    return Generic(attr, gpu_info, op_def);
  }
  if (gpu_info.IsMali()) {
    return SelectConvolutionTransposedMali(attr, gpu_info, op_def);
  }
  // Vendors not named above follow the Adreno chain.
  return SelectConvolutionTransposedAdreno(attr, gpu_info, op_def);
}

absl::StatusOr<std::unique_ptr<GPUOperation>>
SelectConvolutionTransposedWithDynamicWeights(
    const ConvolutionTransposedAttributes& attr, const GpuInfo& gpu_info,
    const OperationDef& op_def, WeightsDescription* weights_desc) {
  if (GenericOnly(gpu_info)) {
    return GenericDynamic(attr, gpu_info, op_def, weights_desc);
  }
  // Adreno's run-time chain has no plain thin kernel. It tries 3x3 thin, then update-const 2x2,
  // 3x3 and 4x4.
  if (gpu_info.IsAdreno()) {
    if (IsConvolutionTransposed3x3ThinSupported(attr)) {
      return Special(CreateConvolutionTransposed3x3ThinDynamicWeights(
                         gpu_info, op_def, attr),
                     weights_desc);
    }
    if (IsConvolutionTransposedUpdateConst2x2Supported(gpu_info, op_def,
                                                       attr)) {
      return Special(CreateConvolutionTransposedUpdateConst2x2DynamicWeights(
                         gpu_info, op_def, attr),
                     weights_desc);
    }
    if (IsConvolutionTransposedUpdateConst3x3Supported(gpu_info, op_def,
                                                       attr)) {
      return Special(CreateConvolutionTransposedUpdateConst3x3DynamicWeights(
                         gpu_info, op_def, attr),
                     weights_desc);
    }
    if (IsConvolutionTransposedUpdateConst4x4Supported(gpu_info, op_def,
                                                       attr)) {
      return Special(CreateConvolutionTransposedUpdateConst4x4DynamicWeights(
                         gpu_info, op_def, attr),
                     weights_desc);
    }
  } else if (gpu_info.IsPowerVR() || gpu_info.IsNvidia() ||
             gpu_info.IsIntel()) {
    // Here 4x4 is tried before 3x3 thin, an order that differs from the constant-weights chain;
    // Apple is not in this group.
    if (IsConvolutionTransposed4x4Supported(op_def, attr)) {
      return Special(
          CreateConvolutionTransposed4x4DynamicWeights(gpu_info, op_def, attr),
          weights_desc);
    }
    if (IsConvolutionTransposed3x3ThinSupported(attr)) {
      return Special(CreateConvolutionTransposed3x3ThinDynamicWeights(
                         gpu_info, op_def, attr),
                     weights_desc);
    }
    if (IsConvolutionTransposed3x3Supported(op_def, attr)) {
      return Special(
          CreateConvolutionTransposed3x3DynamicWeights(gpu_info, op_def, attr),
          weights_desc);
    }
  }
  // Apple, Mali, unnamed vendors and any device whose tests all failed get the generic run-time
  // kernel.
  return GenericDynamic(attr, gpu_info, op_def, weights_desc);
}

}  // namespace sorvane
