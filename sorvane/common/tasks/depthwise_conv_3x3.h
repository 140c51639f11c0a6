#ifndef SORVANE_COMMON_TASKS_DEPTHWISE_CONV_3X3_H_
#define SORVANE_COMMON_TASKS_DEPTHWISE_CONV_3X3_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/arguments.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/tensor.h"
#include "sorvane/common/types.h"

namespace sorvane {

// The depthwise convolution with a 3x3 filter, stride 1, dilation 1,
// padding 1 on every side and multiplier 1. One work item computes a 2x2
// block of one slice from the 4x4 source window it reads once. The ten
// 4-vectors of a slice (nine taps, then the bias) are one object, a 2D
// texture or a buffer; on PowerVR (and Apple families 1 and 2) the work
// group first copies them into local memory.
class DepthwiseConv3x3 : public GPUOperation {
 public:
  DepthwiseConv3x3(const OperationDef& definition, bool weights_in_buffer,
                   bool weights_in_local_memory, const GpuInfo& gpu_info);
  DepthwiseConv3x3(DepthwiseConv3x3&&) = default;
  DepthwiseConv3x3& operator=(DepthwiseConv3x3&&) = default;

  // (ceil(dst width / 2) x batch, ceil(dst height / 2), dst slices).
  Vec3<int> GetGridSize() const override;
  // With local memory the fixed (8, 4, 1) only.
  void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info,
      std::vector<Vec3<int>>* work_groups) const override;

  bool weights_in_local_memory() const { return weights_in_local_memory_; }

 private:
  std::string GenerateDepthwiseConvCode(const GpuInfo& gpu_info,
                                        const OperationDef& definition,
                                        bool weights_in_buffer,
                                        bool weights_in_local_memory);

  bool weights_in_local_memory_ = false;
};

// Except on the Adreno OpenCL driver whose build is known to break it.
bool IsDepthwiseConv3x3Supported(const GpuInfo& gpu_info,
                                 const DepthwiseConvolution2DAttributes& attr);

// Refused: sources with a depth axis (Unimplemented), attributes the
// predicate refuses and weights that do not fill their shape
// (InvalidArgument).
absl::StatusOr<DepthwiseConv3x3> CreateDepthwiseConv3x3(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const DepthwiseConvolution2DAttributes& attr);

// What the 3x3 kernels share. Per slice S, element S * 10 + k: the tap at
// (k / 3, k % 3) for k < 9, the bias for k = 9; channels past the weights'
// and bias values past the bias's are zero. `dst` holds ceil(I / 4) * 10
// vectors and is zero-filled by the caller.
template <typename T>
void RearrangeWeightsAndBiasesData(
    const Tensor<OHWI, DataType::FLOAT32>& weights,
    const Tensor<Linear, DataType::FLOAT32>& bias, absl::Span<Vec4<T>> dst);

// Adds "weights" (10 x slices vectors of `type`) as a buffer when
// `weights_in_buffer` or when the texture would exceed the GPU's limits,
// else as a 2D texture. Returns whether it is a buffer.
absl::StatusOr<bool> UploadWeightsAndBiases(
    const GpuInfo& gpu_info, const Tensor<OHWI, DataType::FLOAT32>& weights,
    const Tensor<Linear, DataType::FLOAT32>& bias, DataType type,
    bool weights_in_buffer, Arguments* args);

// Whether the 3x3 kernels keep weights in a buffer and copy them to local
// memory.
bool DepthwiseConv3x3WeightsInBuffer(const GpuInfo& gpu_info);
bool DepthwiseConv3x3WeightsInLocalMemory(const GpuInfo& gpu_info);

// Refuses what neither 3x3 kernel takes: a depth axis, weights that do not
// fill their 1 x 3 x 3 x I shape.
absl::Status CheckDepthwiseConv3x3Inputs(
    const OperationDef& definition,
    const DepthwiseConvolution2DAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_DEPTHWISE_CONV_3X3_H_
