#ifndef SORVANE_COMMON_TASKS_DEPTHWISE_CONV_TILED_H_
#define SORVANE_COMMON_TASKS_DEPTHWISE_CONV_TILED_H_

#include <memory>
#include <vector>

#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/types.h"

namespace sorvane {

// The depthwise convolution for multiplier 1 and filter heights 3 and 5 in
// which one work item computes a column of rows_per_thread outputs of one
// slice, reading each source value of a filter column once for every output
// row that covers it. Filter height, height stride and height dilation are
// unrolled; the filter width is a loop.
class DepthwiseConvTiled : public GPUOperation {
 public:
  DepthwiseConvTiled() = default;
  DepthwiseConvTiled(DepthwiseConvTiled&&) = default;
  DepthwiseConvTiled& operator=(DepthwiseConvTiled&&) = default;

  // (dst width x batch, ceil(dst height / rows_per_thread), dst slices).
  Vec3<int> GetGridSize() const override;
  // The fixed work group (16, 1, 1 or 2) only.
  void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info,
      std::vector<Vec3<int>>* work_groups) const override;

  // 2 at height stride 2; otherwise 3 for filter height 5, else 4.
  int rows_per_thread = 4;
};

bool IsDepthwiseConvTiledSupported(const DepthwiseConvolution2DAttributes& attr);

// Refused: sources with a depth axis (Unimplemented), attributes the
// predicate refuses, weights that do not fill their shape and non-positive
// width strides or dilations (InvalidArgument).
absl::StatusOr<std::unique_ptr<GPUOperation>> CreateDepthwiseConvTiled(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const DepthwiseConvolution2DAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_DEPTHWISE_CONV_TILED_H_
