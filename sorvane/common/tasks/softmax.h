#ifndef SORVANE_COMMON_TASKS_SOFTMAX_H_
#define SORVANE_COMMON_TASKS_SOFTMAX_H_

#include <string>
#include <vector>

#include "sorvane/common/gpu_info.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// With `check_runtime` the channel count is read at run time from the int
// buffer "params" at `index` (clamped to the source's channels); otherwise
// it is the source's.
struct SoftmaxRuntimeCheckDesc {
  bool check_runtime = false;
  int index = -1;
};

// Softmax over the channels of every pixel, for many pixels: one work item
// per pixel, or, from 64 slices on, several per pixel that combine their
// partial sums through local memory.
class Softmax : public GPUOperation {
 public:
  Softmax() = default;
  Softmax(const OperationDef& definition, const GpuInfo& gpu_info,
          const BHWC& shape, const SoftmaxRuntimeCheckDesc& check);
  Softmax(Softmax&& operation) noexcept;
  Softmax& operator=(Softmax&& operation) noexcept;

  void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info,
      std::vector<Vec3<int>>* work_groups) const override;

  bool use_local_memory() const { return use_local_memory_; }

 private:
  std::string GetSoftmaxKernelCode(const OperationDef& definition,
                                   const GpuInfo& gpu_info,
                                   const std::string& channels);

  bool use_local_memory_ = false;
};

// Softmax for few pixels: one work group per pixel whose threads split the
// slices and reduce in a tree through local memory.
class Softmax1x1 : public GPUOperation {
 public:
  Softmax1x1() = default;
  Softmax1x1(const OperationDef& definition, const GpuInfo& gpu_info,
             const BHWC& shape, const SoftmaxRuntimeCheckDesc& check);
  Softmax1x1(Softmax1x1&& operation) noexcept = default;
  Softmax1x1& operator=(Softmax1x1&& operation) noexcept = default;

  Vec3<int> GetGridSize() const override;
  void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info,
      std::vector<Vec3<int>>* work_groups) const override;

  std::string GetSoftmaxKernelCode(const OperationDef& definition,
                                   const GpuInfo& gpu_info,
                                   const std::string& channels);
};

Softmax CreateSoftmax(const OperationDef& definition, const GpuInfo& gpu_info,
                      const BHWC& shape, const SoftmaxRuntimeCheckDesc& check);
Softmax1x1 CreateSoftmax1x1(const OperationDef& definition,
                            const GpuInfo& gpu_info, const BHWC& shape,
                            const SoftmaxRuntimeCheckDesc& check);

// Whether the general Softmax (else Softmax1x1) serves a source of `shape`.
bool UseGeneralSoftmax(const BHWC& shape);

// The work group of the local-memory Softmax for a source of `shape`.
Vec3<int> SoftmaxLocalMemoryWorkGroup(const GpuInfo& gpu_info,
                                      const BHWC& shape);
// Softmax1x1's threads per pixel and its tree's reduction factors.
int Softmax1x1ThreadsPerPixel(const GpuInfo& gpu_info, int slices);
std::vector<int> Softmax1x1ReductionFactors(int threads);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_SOFTMAX_H_
