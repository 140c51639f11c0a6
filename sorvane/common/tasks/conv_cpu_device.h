#ifndef SORVANE_COMMON_TASKS_CONV_CPU_DEVICE_H_
#define SORVANE_COMMON_TASKS_CONV_CPU_DEVICE_H_

#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/tensor.h"
#include "sorvane/common/types.h"

namespace sorvane {

// A 2D convolution for CPU-type devices (GpuInfo::IsCpuDevice), where a
// work group is a loop on one CPU thread and its invocations are the lanes
// of SIMD vectors: every load, whether the lanes share its address or not,
// is gathered lane by lane, so a loaded value should feed as many
// multiply-adds as the registers allow. A work item computes `pixels`
// destination positions a work group apart in the flattened row-major
// order (lanes read neighbouring positions; only the last group has idle
// lanes) times `slices` destination slices, and reads each weights vector
// once for all its positions. Weights and the source are read through texel
// fetches where the storage has them (a gather of whole texels, cheaper
// than a buffer's element by element); there is no local memory, no
// barrier and no sub-group operation. Accumulation is in float32 at every
// precision: a CPU device emulates half arithmetic.
class ConvCpuDevice : public GPUOperation {
 public:
  struct Params {
    // Destination positions and slices per work item.
    int pixels = 4;
    int slices = 4;
    // Source slices per loop step.
    int loop_slices = 1;
    // Work items per work group, along x.
    int work_group = 8;
  };

  ConvCpuDevice(ConvCpuDevice&&) = default;
  ConvCpuDevice& operator=(ConvCpuDevice&&) = default;

  // FailedPrecondition when the bound tensors' shapes differ from those the
  // text was written for.
  absl::Status BindArguments(ArgumentsBinder* args) override;
  // (ceil(positions / pixels), ceil(destination slices / slices), 1).
  Vec3<int> GetGridSize() const override;
  // The chosen work group only: the positions of a work item are a work
  // group apart.
  void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info,
      std::vector<Vec3<int>>* work_groups) const override;

  const Params& params() const { return params_; }

 private:
  friend absl::StatusOr<ConvCpuDevice> CreateConvCpuDevice(
      const GpuInfo&, const OperationDef&, const Convolution2DAttributes&,
      const BHWC&, const std::optional<Params>&);

  ConvCpuDevice(const Params& params, const Convolution2DAttributes& attr);
  std::string GenerateCode(const OperationDef& definition) const;

  Params params_;
  // What the text is written for: the window and the slices of the
  // weights.
  HW kernel_;
  HW strides_;
  HW dilations_;
  // Prepended and appended padding.
  HW padding_;
  HW padding_end_;
  int src_slices_ = 0;
  int dst_slices_ = 0;
};

// Whether ConvCpuDevice computes `attr` from `definition` into `dst_shape`:
// a GLSL interface, a destination of one batch, no depth axis, one group
// and constant weights.
bool IsConvCpuDeviceSupported(const GpuInfo& gpu_info,
                              const OperationDef& definition,
                              const Convolution2DAttributes& attr,
                              const BHWC& dst_shape);

// Positions and slices per work item for `attr` writing `dst_shape`: up to
// 8 x 8 (6 x 8 for a window of more than one tap), fewer where the dispatch
// would have too few work groups for every thread.
ConvCpuDevice::Params GuessConvCpuDeviceParams(
    const Convolution2DAttributes& attr, const BHWC& dst_shape);

// Refused (InvalidArgument) outside IsConvCpuDeviceSupported, for weights
// that do not fill their shape and for `params` with a count below one, more
// than 8 positions or slices per work item or 64 work items a group, or
// source slices a step that do not divide the source's.
// Without `params`, GuessConvCpuDeviceParams chooses.
absl::StatusOr<ConvCpuDevice> CreateConvCpuDevice(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const Convolution2DAttributes& attr, const BHWC& dst_shape,
    const std::optional<ConvCpuDevice::Params>& params = std::nullopt);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_CONV_CPU_DEVICE_H_
