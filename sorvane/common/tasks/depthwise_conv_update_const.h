#ifndef SORVANE_COMMON_TASKS_DEPTHWISE_CONV_UPDATE_CONST_H_
#define SORVANE_COMMON_TASKS_DEPTHWISE_CONV_UPDATE_CONST_H_

// A depthwise convolution (multiplier 1) for Adreno 6xx and later on
// OpenCL. Each work item computes one pixel of one slice. The taps of the
// slice stream from the weights buffer into the sub-group's own region of
// the constant buffer "xmem", `positions_per_subgroup` kernel positions per
// load; the positions are processed in groups of three (three reads, a
// sync, three multiply-adds). Units are buffer elements: a float4 (one
// position) at F32, a half8 (two positions) otherwise.

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

class DepthwiseConvUpdateConst : public GPUOperation {
 public:
  // The kernel's walk over the positions, as data: the text is printed
  // from it, and a CPU walk reads the uploaded weights with it.
  struct Schedule {
    int kernel_w = 1;
    int kernel_h = 1;
    // P: positions one load brings.
    int positions_per_subgroup = 2;
    // Positions per unit: 1 at F32, 2 otherwise.
    int positions_per_unit = 1;
    // Groups of up to three positions, in order.
    std::vector<std::vector<int>> groups;
    int Positions() const { return kernel_w * kernel_h; }
    // Kp: K padded to whole loads.
    int PaddedPositions() const;
    // U: units per load.
    int UnitsPerLoad() const {
      return positions_per_subgroup / positions_per_unit;
    }
    // Position k > 0 with k % P == 0 is preceded by a reload.
    bool ReloadsBefore(int k) const {
      return k > 0 && k % positions_per_subgroup == 0;
    }
  };

  DepthwiseConvUpdateConst(const OperationDef& definition,
                           const DepthwiseConvolution2DAttributes& attr,
                           const GpuInfo& gpu_info);
  DepthwiseConvUpdateConst(DepthwiseConvUpdateConst&&) = default;
  DepthwiseConvUpdateConst& operator=(DepthwiseConvUpdateConst&&) = default;

  Vec3<int> GetGridSize() const override;
  void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info,
      std::vector<Vec3<int>>* work_groups) const override;

  static Schedule GetSchedule(CalculationsPrecision precision, int kernel_w,
                              int kernel_h);
  // P for K kernel positions at `precision`.
  static int PositionsPerSubgroup(CalculationsPrecision precision, int k);

  absl::Status UploadWeights(const Tensor<OHWI, DataType::FLOAT32>& weights,
                             DataType weights_type);
  void AllocateConstMemoryBuffer(const GpuInfo& gpu_info,
                                 DataType weights_type);

  int positions_per_subgroup() const {
    return schedule_.positions_per_subgroup;
  }
  const Schedule& schedule() const { return schedule_; }

 private:
  Schedule schedule_;
};

// OpenCL on Adreno 6xx and later, channel multiplier 1.
bool IsDepthwiseConvUpdateConstSupported(
    const GpuInfo& gpu_info, const DepthwiseConvolution2DAttributes& attr);

// Refuses (InvalidArgument) a definition without a source and a
// destination, weights that do not fill their shape, a multiplier other
// than 1, non-positive strides or dilations, and a GPU or API the
// predicate rejects. A short bias reads as zeros past its end.
absl::StatusOr<DepthwiseConvUpdateConst> CreateDepthwiseConvUpdateConst(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const DepthwiseConvolution2DAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_DEPTHWISE_CONV_UPDATE_CONST_H_
