#ifndef SORVANE_COMMON_TASKS_TAVORO_CONV_UPDATE_CONST_H_
#define SORVANE_COMMON_TASKS_TAVORO_CONV_UPDATE_CONST_H_

// A 2D convolution for Adreno 6xx and later on OpenCL. The weights stay in
// global memory; each sub-group copies the next small chunk of them into
// its own slice of a constant-memory buffer ("xmem", addressed by the
// physical sub-group id), waits for the copy, and its work items then read
// the weights uniformly from constant memory. A work item computes
// `dst_block_size` destination slices of one pixel. Offsets and counts of
// the copies are in 16-byte units: one float4 or half8, so a 4x4 weight
// block is e units for e-byte weights.

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/tasks/conv_generic_params.h"
#include "sorvane/common/tensor.h"

namespace sorvane {

class ConvUpdateConst : public GPUOperation {
 public:
  struct ConvParams {
    CalculationsPrecision precision = CalculationsPrecision::F32;
    // float32 or float16.
    DataType weights_data_type = DataType::FLOAT32;
    int groups = 1;
    // Kernel extent 1, stride 1, dilation 1 and no padding along the axis:
    // the text has no loop over it.
    bool x_kernel_is_1 = false;
    bool y_kernel_is_1 = false;
    // Every destination row has its own weights; offsets bound per dispatch.
    bool different_weights_for_height = false;
    bool has_bias = true;
    // Sources pass through exp((v - y) * x) with (x, y) from "src_exp".
    bool has_src_exp = false;
    ConvRuntimeCheckDesc runtime_check;
  };

  struct KernelParams {
    // Width, batch and height share grid X.
    bool linear_spatial = false;
    // Work groups launch slice axis first; the text rebuilds its ids from
    // group and local ids.
    bool z_first_launch_order = false;
    int dst_block_size = 1;
    // 1 or 2.
    int src_block_size = 1;
    // Sub-groups the constant buffer is divided among.
    int max_subgroups = 0;
  };

  // What one loop step does, as data: the text is printed from it and a
  // CPU walk of the kernel reads the uploaded weights with it.
  struct Schedule {
    int dst_block = 1;
    int src_block = 1;
    // 16-byte units per 4x4 weight block: the weights' byte size (2 or 4).
    int units_per_block = 4;
    // Units one step copies into the sub-group's slice, and by which the
    // weights offset advances: units_per_block * dst_block * src_block.
    int copy_units = 4;
    // "qcom_sub_group_constant_load8" (half8 units) or "...load4" (float4).
    std::string copy_function;
    // The block of the copied chunk that source slice `i` of the step and
    // destination slice `j` of the work item's block multiply: stored
    // order, destination fastest.
    int BlockIndex(int i, int j) const { return i * dst_block + j; }
  };

  ConvUpdateConst(const ConvParams& conv_params, const GpuInfo& gpu_info,
                  const OHWI& weights_shape, const BHWC* src_shape);

  ConvUpdateConst(ConvUpdateConst&&) = default;
  ConvUpdateConst& operator=(ConvUpdateConst&&) = default;
  ConvUpdateConst(const ConvUpdateConst&) = delete;
  ConvUpdateConst& operator=(const ConvUpdateConst&) = delete;

  // With an older compiler, which cannot be told how many waves may run at
  // once, refuses (ResourceExhausted) a kernel whose register footprint
  // lets more waves run than the constant buffer has slices.
  absl::Status PostCompileCheck(const GpuInfo& gpu_info,
                                const KernelInfo& kernel_info) override;
  // Per-row weights only: "y_offset" and "filter_offset" from the bound
  // source's slices and height.
  absl::Status BindArguments(ArgumentsBinder* args) override;
  Vec3<int> GetGridSize() const override;
  void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info,
      std::vector<Vec3<int>>* work_groups) const override;

  // Adds the tensors and scalars the text reads and writes the text.
  void GenerateCode(const GpuInfo& gpu_info, const OperationDef& definition,
                    const Vec2<int>& stride, const Vec2<int>& padding,
                    const Vec2<int>& dilation);
  static std::string GenerateConvolutionGeneric(const GpuInfo& gpu_info,
                                                const OperationDef& definition,
                                                const ConvParams& conv_params,
                                                const KernelParams& kernel);
  static Schedule GetSchedule(const ConvParams& conv_params,
                              const KernelParams& kernel);

  void AllocateConstMemoryBuffer();
  absl::Status UploadWeights(const Tensor<OHWI, DataType::FLOAT32>& weights);
  // The 3x3 weights transformed into n x n positions, one per row of the
  // transformed source.
  absl::Status UploadWeightsWinograd3x3(
      const Tensor<OHWI, DataType::FLOAT32>& weights, int n);
  // Zeros past the model's values up to the destination slices.
  void UploadBias(const GpuInfo& gpu_info,
                  const Tensor<Linear, DataType::FLOAT32>& bias);

  const ConvParams& conv_params() const { return conv_params_; }
  const KernelParams& kernel_params() const { return kernel_params_; }

 private:
  ConvParams conv_params_;
  KernelParams kernel_params_;
  OHWI weights_shape_;
};

bool IsConvUpdateConstSupported(const GpuInfo& gpu_info);

// The sub-groups whose shares of `bytes_per_subgroup` fit the model's
// constant-memory budget, at most as many as can run at once.
int GetMaxSubgroups(const AdrenoInfo& adreno_info, int bytes_per_subgroup);

// The model's sub-group id expression.
std::string QcomGetPhysicalSubGroupId(const AdrenoInfo& adreno_info);

// The factories refuse (InvalidArgument) definitions without a source and a
// destination, weights that do not fill their shape, non-positive strides
// and dilations, groups that do not divide the output channels or whose
// per-group channel counts are not multiples of 4 (a group would straddle
// slices). Biases shorter than the output channels read as zeros past
// their end.
absl::StatusOr<ConvUpdateConst> CreateConvUpdateConst(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const Convolution2DAttributes& attr, const BHWC* src_shape = nullptr);
absl::StatusOr<ConvUpdateConst> CreateConvUpdateConst(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const FullyConnectedAttributes& attr, const BHWC* src_shape = nullptr);
// The matrix step of a Winograd 3x3 convolution on n x n tiles: one weight
// matrix per transformed row, no bias. Also refuses odd n and n < 4.
absl::StatusOr<ConvUpdateConst> CreateConvUpdateConstWinograd3x3(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const Convolution2DAttributes& attr, int n,
    const BHWC* src_shape = nullptr);
// Weights bound at run time as a source buffer re-laid as
// kOSpatialIOGroupI4O4 with the operation's dst_block_size; the attributes
// give the geometry and the weights shape only.
absl::StatusOr<ConvUpdateConst> CreateConvUpdateConstExternalWeights(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const Convolution2DAttributes& attr, const TensorDescriptor* bias,
    const BHWC* src_shape, const TensorDescriptor* src_exp,
    bool different_weights_for_height,
    const ConvRuntimeCheckDesc& runtime_check);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_TAVORO_CONV_UPDATE_CONST_H_
