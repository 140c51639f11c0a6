/*
 * Picks a depthwise convolution kernel from the API, the device kind and the vendor checks on
 * gpu_info, trying special kernels in a fixed order and falling back to the generic one when their
 * support checks fail. SelectDWConvolution tests WebGPU first, then CPU devices, then each vendor
 * check in turn. Any device that no check matches takes the same order as
 * SelectDWConvolutionAdreno.
 */
#include "sorvane/common/selectors/dw_convolution_selector.h"

#include "sorvane/common/selectors/owned_operation.h"
#include "sorvane/common/tasks/depthwise_conv.h"
#include "sorvane/common/tasks/depthwise_conv_3x3.h"
#include "sorvane/common/tasks/depthwise_conv_3x3_stride_h2.h"
#include "sorvane/common/tasks/depthwise_conv_tiled.h"
#include "sorvane/common/tasks/depthwise_conv_update_const.h"

namespace sorvane {
namespace {

absl::StatusOr<std::unique_ptr<GPUOperation>> Generic(
    const DepthwiseConvolution2DAttributes& attr, const GpuInfo& gpu_info,
    const OperationDef& op_def) {
  return Own(CreateDepthwiseConvolution2D(gpu_info, op_def, attr));
}

absl::StatusOr<std::unique_ptr<GPUOperation>> SelectDWConvolutionAdreno(
    const DepthwiseConvolution2DAttributes& attr, const GpuInfo& gpu_info,
    const OperationDef& op_def) {
  // The update-const kernel is tried only on OpenCL and before the 3x3 one, so a shape both accept
  // gets update-const on OpenCL and 3x3 on any other API.
  if (gpu_info.IsApiOpenCl() &&
      IsDepthwiseConvUpdateConstSupported(gpu_info, attr)) {
    return Own(CreateDepthwiseConvUpdateConst(gpu_info, op_def, attr));
  }
  if (IsDepthwiseConv3x3Supported(gpu_info, attr)) {
    return Own(CreateDepthwiseConv3x3(gpu_info, op_def, attr));
  }
  return Generic(attr, gpu_info, op_def);
}

}  // namespace

absl::StatusOr<std::unique_ptr<GPUOperation>> SelectDWConvolution(
    const DepthwiseConvolution2DAttributes& attr, const GpuInfo& gpu_info,
    const OperationDef& op_def) {
  // WebGPU is tested before the CPU and vendor checks, so on WebGPU even a CPU device gets the
  // tiled kernel whenever its support check passes.
  if (gpu_info.IsApiWebGpu()) {
    if (IsDepthwiseConvTiledSupported(attr)) {
      return Own(CreateDepthwiseConvTiled(gpu_info, op_def, attr));
    }
    return Generic(attr, gpu_info, op_def);
  }
  // The generic kernel has a form for CPU devices; the special kernels
  // read each tap as their own loads.
  if (gpu_info.IsCpuDevice()) return Generic(attr, gpu_info, op_def);
  if (gpu_info.IsAdreno()) {
    return SelectDWConvolutionAdreno(attr, gpu_info, op_def);
  }
  if (gpu_info.IsPowerVR()) {
    if (IsDepthwiseConv3x3Supported(gpu_info, attr)) {
      return Own(CreateDepthwiseConv3x3(gpu_info, op_def, attr));
    }
    return Generic(attr, gpu_info, op_def);
  }
  if (gpu_info.IsMali()) {
    const TensorStorageType storage = op_def.src_tensors.empty()
                                          ? TensorStorageType::UNKNOWN
                                          : op_def.src_tensors[0].GetStorageType();
    const bool buffer = storage == TensorStorageType::BUFFER ||
                        storage == TensorStorageType::IMAGE_BUFFER;
    // Storage is UNKNOWN when there is no source descriptor, and UNKNOWN counts as not a buffer
    // here. The 3x3 kernel needs all four conditions: a supported shape, a Bifrost or
    // first-generation Valhall GPU, non-buffer storage and any precision except F32.
    if (IsDepthwiseConv3x3Supported(gpu_info, attr) &&
        (gpu_info.mali_info.IsBifrost() || gpu_info.mali_info.IsValhallGen1()) &&
        !buffer && op_def.precision != CalculationsPrecision::F32) {
      return Own(CreateDepthwiseConv3x3(gpu_info, op_def, attr));
    }
    return Generic(attr, gpu_info, op_def);
  }
  if (gpu_info.IsApple()) {
    if (IsDepthwiseConv3x3Supported(gpu_info, attr)) {
      return Own(CreateDepthwiseConv3x3(gpu_info, op_def, attr));
    }
    // Stride-H2 is tried only when the plain 3x3 check fails.
    if (IsDepthWiseConv3x3StrideH2Supported(attr)) {
      return Own(CreateDepthWiseConv3x3StrideH2(op_def, attr, gpu_info));
    }
    return Generic(attr, gpu_info, op_def);
  }
  // Vendors that none of the checks above match take the Adreno order.
  return SelectDWConvolutionAdreno(attr, gpu_info, op_def);
}

}  // namespace sorvane
