/*
 * Picks a fully connected kernel from the output shape and the GPU. When batch times height times
 * width is above the device's recommended spatial size for the precision, the layer runs as a
 * convolution; otherwise it runs as the fully connected kernel. On Adreno the update-const
 * convolution is tried first when it is supported. The int8 overload skips the shape test.
 */
#include "sorvane/common/selectors/fully_connected_selector.h"

#include "sorvane/common/selectors/owned_operation.h"
#include "sorvane/common/tasks/conv_generic.h"
#include "sorvane/common/tasks/fully_connected.h"
#include "sorvane/common/tasks/tavoro/conv_update_const.h"

namespace sorvane {
namespace {

bool ManyPositions(const GpuInfo& gpu_info, const OperationDef& op_def,
                   const BHWC& dst_shape) {
  // Example: a 1x1x1 output has 1 position and stays on the fully connected kernel, while a
  // 4x32x32 output has 4096 positions and switches whenever the limit is below that. The
  // comparison is strict, so a count equal to the limit stays on the fully connected kernel.
  return dst_shape.b * dst_shape.h * dst_shape.w >
         GetRecommendedMaxTotalSpatialSize(gpu_info, op_def.precision);
}

absl::StatusOr<std::unique_ptr<GPUOperation>> SelectFullyConnectedGeneric(
    const FullyConnectedAttributes& attr, const GpuInfo& gpu_info,
    const OperationDef& op_def, const BHWC& dst_shape) {
  if (ManyPositions(gpu_info, op_def, dst_shape)) {
    return Own(CreateConvGeneric(gpu_info, op_def, attr, &dst_shape));
  }
  return Own(CreateFullyConnected(gpu_info, op_def, attr, &dst_shape));
}

absl::StatusOr<std::unique_ptr<GPUOperation>> SelectFullyConnectedAdreno(
    const FullyConnectedAttributes& attr, const GpuInfo& gpu_info,
    const OperationDef& op_def, const BHWC& dst_shape) {
  if (ManyPositions(gpu_info, op_def, dst_shape)) {
    // Without update-const support, Adreno falls back to the same generic convolution that other
    // GPUs use.
    if (IsConvUpdateConstSupported(gpu_info)) {
      return Own(CreateConvUpdateConst(gpu_info, op_def, attr, &dst_shape));
    }
    return Own(CreateConvGeneric(gpu_info, op_def, attr, &dst_shape));
  }
  return Own(CreateFullyConnected(gpu_info, op_def, attr, &dst_shape));
}

}  // namespace

absl::StatusOr<std::unique_ptr<GPUOperation>> SelectFullyConnected(
    const FullyConnectedAttributes& attr, const GpuInfo& gpu_info,
    const OperationDef& op_def, const BHWC& dst_shape) {
  if (gpu_info.IsAdreno()) {
    return SelectFullyConnectedAdreno(attr, gpu_info, op_def, dst_shape);
  }
  return SelectFullyConnectedGeneric(attr, gpu_info, op_def, dst_shape);
}

absl::StatusOr<std::unique_ptr<GPUOperation>> SelectFullyConnected(
    const FullyConnectedInt8Attributes& attr, const GpuInfo& gpu_info,
    const OperationDef& op_def, const BHWC& dst_shape) {
  return Own(CreateFullyConnected(gpu_info, op_def, attr, &dst_shape));
}

}  // namespace sorvane
