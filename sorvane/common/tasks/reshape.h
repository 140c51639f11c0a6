#ifndef SORVANE_COMMON_TASKS_RESHAPE_H_
#define SORVANE_COMMON_TASKS_RESHAPE_H_

// Reshapes through the linear element index in BHWC order: channel by
// channel, or by whole slices when both channel counts are multiples of 4.

#include <vector>

#include "sorvane/common/gpu_info.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// Channel by channel; lanes past the destination's channels are zero.
GPUOperation CreateReshape(const OperationDef& definition);

// Whole slices, as a reorder. A batch turned into rows of at least 1024
// takes one work group shaped to the batch under the one-size tuning.
class Reshapex4 : public GPUOperation {
 public:
  Reshapex4() = default;
  explicit Reshapex4(GPUOperation&& operation)
      : GPUOperation(std::move(operation)) {}
  Reshapex4(Reshapex4&& operation) = default;
  Reshapex4& operator=(Reshapex4&& operation) = default;
  Reshapex4(const Reshapex4&) = delete;
  Reshapex4& operator=(const Reshapex4&) = delete;

  void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info,
      std::vector<Vec3<int>>* work_groups) const override;
};

Reshapex4 CreateReshapex4(const OperationDef& definition);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_RESHAPE_H_
