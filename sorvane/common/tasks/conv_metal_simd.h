#ifndef SORVANE_COMMON_TASKS_CONV_METAL_SIMD_H_
#define SORVANE_COMMON_TASKS_CONV_METAL_SIMD_H_

// The convolution for Apple GPUs with SIMD-group matrices, as Metal text.
// A SIMD group of 32 threads computes 32 output positions by 4 * n output
// channels (n = 2, 4 or 8 destination slices) with 8x8 multiply-adds. Per
// loop step the work group's g SIMD groups (g = 2 or 4) stage one source
// slice each into threadgroup memory, slices paired so that a staged row
// holds 8 consecutive input channels of one position; every SIMD group then
// multiplies that block with its own 8x8 weight blocks, loaded straight
// from device memory. At the end the accumulators pass through threadgroup
// memory to per-thread registers for the bias, fused code and the writes.
//
// The text leans on what IsConvolutionMetalSimdSupported admits (an even
// source slice count, a destination slice count that is a multiple of 4,
// Metal on Apple, no F32_F16); the factories refuse everything else, since
// the kernel would otherwise read and write past its tensors.

#include <cstdint>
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
#include "sorvane/common/task/weights_layout.h"
#include "sorvane/common/tasks/conv_generic_params.h"
#include "sorvane/common/tensor.h"
#include "sorvane/common/types.h"

namespace sorvane {

class ConvolutionMetalSimd : public GPUOperation {
 public:
  // What is computed.
  struct ConvParams {
    // float32 for F32, float16 otherwise; also the bias type.
    DataType weights_data_type = DataType::UNKNOWN;
    // The axis needs no kernel loop: kernel 1, stride 1, dilation 1 and no
    // padding on either side.
    bool x_kernel_is_1 = true;
    bool y_kernel_is_1 = true;
    bool z_kernel_is_1 = true;
    // Never set here: the text for it is not offered.
    bool use_exp_source = false;
    // A weight set of its own for every destination row (the Winograd
    // matrix step, batched matrix products).
    bool weights_per_row = false;
    bool use_bias = true;
    // Never enabled here: the text for it is not offered.
    ConvRuntimeCheckDesc runtime_check;
  };

  // How the kernel is shaped.
  struct KernelParams {
    // The one work group the kernel runs with; x * y = 32 threads of one
    // SIMD group, z (y when linear) the g SIMD groups.
    Vec3<int> work_group_size = Vec3<int>(8, 4, 2);
    Vec3<int> launch_order = Vec3<int>(0, 1, 2);
    // Batch, width and height share grid X; the grid has two dimensions.
    bool linear_spatial = false;
    // n: destination slices per SIMD group, 2, 4 or 8.
    int dst_slices_per_simdgroup = 2;
  };

  ConvolutionMetalSimd(const OperationDef& definition, const GpuInfo& gpu_info,
                       const ConvParams& conv_params,
                       const KernelParams& kernel_params);
  ConvolutionMetalSimd(ConvolutionMetalSimd&& operation) noexcept;
  ConvolutionMetalSimd& operator=(ConvolutionMetalSimd&& operation) noexcept;
  ConvolutionMetalSimd(const ConvolutionMetalSimd&) = delete;
  ConvolutionMetalSimd& operator=(const ConvolutionMetalSimd&) = delete;

  // Linear form (W * B * H * D, ceil(S / n), 1), else (W * B, H * D,
  // ceil(S / n)), from the bound destination; zeros while none is bound.
  Vec3<int> GetGridSize() const override;
  // The own work group only: the text is written for it.
  void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info,
      std::vector<Vec3<int>>* work_groups) const override;

  // Adds the buffer "weights": `weights` re-laid as GetWeightsDescription
  // says. Refuses what the re-layout refuses (weights that do not fill
  // their shape, a buffer past 2^31 - 1 bytes).
  absl::Status UploadWeights(const Tensor<OHWI, DataType::FLOAT32>& weights);
  // kOSpatialIOGroupI8O8 with groups of n / 2 output 8-channel blocks; what
  // run-time weights must be converted into.
  WeightsDescription GetWeightsDescription() const;

  const ConvParams& conv_params() const { return conv_params_; }
  const KernelParams& kernel_params() const { return kernel_params_; }

 private:
  ConvParams conv_params_;
  KernelParams kernel_params_;
};

// The kernel text, with the placeholder words "ScalarType" and "Type" still
// in it. The batch and depth forms follow the first source's axes.
std::string GenerateConvolution(
    const OperationDef& definition, const GpuInfo& gpu_info,
    const ConvolutionMetalSimd::ConvParams& conv_params,
    const ConvolutionMetalSimd::KernelParams& kernel_params);

// A quantity of the kernel's weights addressing, as the kernel text that
// computes it and as its value for given inputs, built by one expression so
// that text and value cannot drift apart.
struct ConvMetalSimdAddressTerm {
  std::string text;
  int64_t value = 0;
  // A top-level + or - (needs brackets as a factor).
  bool is_sum = false;
};

// What the start of a SIMD group's weights depends on: kernel variables and
// arguments (their names fixed by the text) with the values to evaluate at.
struct ConvMetalSimdAddressInputs {
  // DST_S as the grid gives it: the slice-group index.
  int64_t slice_group = 0;
  int64_t weight_o_slices_x8 = 1;
  int64_t kernel_size_x = 1;
  int64_t kernel_size_y = 1;
  // Source rows and the destination row, for per-row weights.
  int64_t src_height = 1;
  int64_t dst_y = 0;
  int64_t src_slices = 0;
};

// E: the start of the SIMD group's weights (and row) in units of 8 scalars;
// the kernel's 4-vector pointer starts E * 2 vectors in.
ConvMetalSimdAddressTerm ConvMetalSimdWeightsStart(
    const ConvolutionMetalSimd::ConvParams& conv_params,
    const ConvolutionMetalSimd::KernelParams& kernel_params,
    const ConvMetalSimdAddressInputs& inputs);
// Scalars the weights pointer advances per slice step of g slices.
ConvMetalSimdAddressTerm ConvMetalSimdWeightsStep(
    const ConvolutionMetalSimd::KernelParams& kernel_params);
// Scalar offset, from the step's pointer, of the 8x8 block of input block k
// (0 to g / 2 - 1) and output block m (0 to n / 2 - 1).
ConvMetalSimdAddressTerm ConvMetalSimdWeightsBlockOffset(
    const ConvolutionMetalSimd::KernelParams& kernel_params, int k, int m);

// "weight_o_slices_x8": the weights' output 8-channel blocks rounded up to
// whole groups of n / 2.
int ConvMetalSimdWeightOSlicesX8(
    const OHWI& weights_shape,
    const ConvolutionMetalSimd::KernelParams& kernel_params);

// API Metal, vendor Apple, SIMD-group matrices on both, precision other
// than F32_F16, one group, an even source slice count and a destination
// slice count that is a multiple of 4.
bool IsConvolutionMetalSimdSupported(const GpuInfo& gpu_info,
                                     const OperationDef& definition,
                                     const Convolution2DAttributes& attr);

// Whether the task fills 32-position tiles and gives every compute unit
// enough work for the kernel to pay off. A compute-unit count below 1
// counts as 1; a destination without positions is not a good size.
bool IsGoodTaskSizeForAppleConvSimd(const BHWC& dst_shape,
                                    const OHWI& weights_shape,
                                    CalculationsPrecision precision,
                                    const GpuInfo& gpu_info);

// g, n and the work group for the task. A compute-unit count below 1
// counts as 1.
ConvolutionMetalSimd::KernelParams InitParamsForTaskSize(
    const GpuInfo& gpu_info, const OHWI& weights_shape, const BHWC& dst_shape,
    const ConvolutionMetalSimd::ConvParams& conv_params);

// The factories refuse (Unimplemented) what IsConvolutionMetalSimdSupported
// refuses, and (InvalidArgument) a definition without a source and a
// destination, weights that do not fill their shape and strides or
// dilations below 1.
//
// A 2D convolution with uploaded weights. A bias shorter than O is padded
// with zeros.
absl::StatusOr<ConvolutionMetalSimd> CreateConvolutionMetalSimd(
    const OperationDef& definition, const BHWC& dst_shape,
    const Convolution2DAttributes& attr, const GpuInfo& gpu_info);
// The matrix step of a Winograd 3x3 convolution on tiles of `tile_size`:
// every destination row (transformed position) with its own transformed
// weights, no bias. Also refuses what RearrangeWeightsToWinograd3x3TileNxN
// refuses.
absl::StatusOr<ConvolutionMetalSimd> CreateConvMetalSimdWinograd3x3(
    const OperationDef& definition, const BHWC& dst_shape,
    const Convolution2DAttributes& attr, const GpuInfo& gpu_info,
    int tile_size);
// Weights that arrive at run time in the source buffer "weights", laid out
// as GetWeightsDescription says; the attributes give the weights' shape and
// the strides, paddings and dilations, which set the axis loops as for
// uploaded weights. With `weights_per_row` (a matrix product) only the
// weights' shape is read and it must be 1x1 (InvalidArgument): each row's
// weight set holds one position. `bias` adds the source tensor "biases". A
// second source (`src_exp`) and run-time channel checks are refused
// (Unimplemented).
absl::StatusOr<ConvolutionMetalSimd> CreateConvMetalSimdExternalWeights(
    const OperationDef& definition, const BHWC& dst_shape,
    const Convolution2DAttributes& attr, const GpuInfo& gpu_info,
    const TensorDescriptor* bias, const TensorDescriptor* src_exp,
    bool weights_per_row, const ConvRuntimeCheckDesc& runtime_check);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_CONV_METAL_SIMD_H_
