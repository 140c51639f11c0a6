#ifndef SORVANE_COMMON_TASKS_DEPTHWISE_CONV_3X3_STRIDE_H2_H_
#define SORVANE_COMMON_TASKS_DEPTHWISE_CONV_3X3_STRIDE_H2_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/types.h"

namespace sorvane {

// The depthwise convolution with a 3x3 filter, multiplier 1, stride 2 and
// dilation 1 in height; the width's stride, dilation and padding and the
// height's padding are arguments. One work item computes two vertically
// adjacent outputs of one column and slice from the five source rows they
// need. Weights and bias are stored as for DepthwiseConv3x3.
class DepthWiseConv3x3StrideH2 : public GPUOperation {
 public:
  DepthWiseConv3x3StrideH2() = default;
  DepthWiseConv3x3StrideH2(DepthWiseConv3x3StrideH2&&) = default;
  DepthWiseConv3x3StrideH2& operator=(DepthWiseConv3x3StrideH2&&) = default;

  // (dst width x batch, ceil(dst height / 2), dst slices).
  Vec3<int> GetGridSize() const override;
  // With local memory the fixed (8, 4, 1) only.
  void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info,
      std::vector<Vec3<int>>* work_groups) const override;

  bool weights_in_local_memory() const { return weights_in_local_memory_; }

 private:
  friend absl::StatusOr<DepthWiseConv3x3StrideH2>
  CreateDepthWiseConv3x3StrideH2(const OperationDef&,
                                 const DepthwiseConvolution2DAttributes&,
                                 const GpuInfo&);

  bool weights_in_local_memory_ = false;
};

bool IsDepthWiseConv3x3StrideH2Supported(
    const DepthwiseConvolution2DAttributes& attr);

// Refused: sources with a depth axis (Unimplemented), attributes the
// predicate refuses, weights that do not fill their shape and non-positive
// width strides or dilations (InvalidArgument).
absl::StatusOr<DepthWiseConv3x3StrideH2> CreateDepthWiseConv3x3StrideH2(
    const OperationDef& definition,
    const DepthwiseConvolution2DAttributes& attr, const GpuInfo& gpu_info);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_DEPTHWISE_CONV_3X3_STRIDE_H2_H_
