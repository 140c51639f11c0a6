#ifndef SORVANE_COMMON_TASKS_DEPTHWISE_CONV_H_
#define SORVANE_COMMON_TASKS_DEPTHWISE_CONV_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/arguments.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/tensor.h"
#include "sorvane/common/types.h"

namespace sorvane {

// The depthwise convolution for every kernel size, stride, dilation, padding
// and channel multiplier M (output channel c reads input channel c / M). One
// work item computes one output pixel of one slice, looping over the taps.
// On AMD, for kernels of 10 or more taps at stride 1 and dilation 1 over
// one batch, a 16x16 work group first copies its source window and the
// slice's weights into local memory, when both fit.
class DepthwiseConv : public GPUOperation {
 public:
  struct DepthwiseConvParams {
    int32_t channel_multiplier = 1;
    // The work group copies its source window into local memory.
    bool use_spatial_caching = false;
    // The work group copies the slice's weights into local memory.
    bool use_weights_caching = false;
    // Fixed when a cache is used: the text is sized by it.
    Vec3<int> work_group_size = Vec3<int>(1, 1, 1);
    // Written as literals into the text when a cache is used.
    Vec3<int> kernel_size = Vec3<int>(1, 1, 1);
    Vec3<int> dilation = Vec3<int>(1, 1, 1);
    // The form for CPU-type devices (GpuInfo::IsCpuDevice) when x > 0: a
    // work item computes cpu_block.x by cpu_block.y neighbouring outputs
    // of one slice, reading each source texel of their windows once and
    // each weight once. The window and strides are then written into the
    // text (kernel_size, dilation, cpu_stride, cpu_padding).
    Vec2<int> cpu_block = Vec2<int>(0, 0);
    Vec2<int> cpu_stride = Vec2<int>(1, 1);
    Vec2<int> cpu_padding = Vec2<int>(0, 0);
  };

  DepthwiseConv(const OperationDef& definition,
                const DepthwiseConvParams& params);
  DepthwiseConv(DepthwiseConv&&) = default;
  DepthwiseConv& operator=(DepthwiseConv&&) = default;

  // FailedPrecondition when a cached kernel or the CPU form is bound to
  // several batches.
  absl::Status BindArguments(ArgumentsBinder* args) override;
  // The CPU form's blocks; otherwise the base grid (dst width x batch, dst
  // height, dst slices).
  Vec3<int> GetGridSize() const override;
  // With a cache or in the CPU form the fixed work group only; otherwise the
  // standard candidates for the grid.
  void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info,
      std::vector<Vec3<int>>* work_groups) const override;

  const DepthwiseConvParams& params() const { return params_; }
  bool weights_in_buffer() const { return weights_in_buffer_; }

  // Where constant weights live: a buffer on Mali, AMD and Apple (family 3
  // and up) and where the interface has no images, else a 2D texture.
  static bool UseBuffersForWeights(const GpuInfo& gpu_info);

 private:
  friend absl::StatusOr<DepthwiseConv> CreateDepthwiseConvolution2D(
      const GpuInfo&, const OperationDef&,
      const DepthwiseConvolution2DAttributes&);
  friend absl::StatusOr<DepthwiseConv>
  CreateDepthwiseConvolution2DDynamicWeights(
      const GpuInfo&, const OperationDef&,
      const DepthwiseConvolution2DAttributes&);

  // The kernel text; registers the source(s) and the destination.
  std::string GenerateCode(const GpuInfo& gpu_info,
                           const OperationDef& definition);
  std::string GenerateSrcUpload(const GpuInfo& gpu_info,
                                const OperationDef& definition) const;
  std::string GenerateWeightsUpload(const GpuInfo& gpu_info) const;
  std::string GenerateCpuDeviceCode(const OperationDef& definition) const;
  absl::Status UploadWeightsForDWConv2D(
      const GpuInfo& gpu_info, const Tensor<OHWI, DataType::FLOAT32>& weights,
      DataType type);

  DepthwiseConvParams params_;
  bool weights_in_buffer_ = false;
};

// Constant weights from the attributes. Refused: sources with a depth axis
// (Unimplemented), weights whose data does not fill their shape, non-positive
// strides or dilations (InvalidArgument). A bias shorter than the output
// channels is padded with zeros.
absl::StatusOr<DepthwiseConv> CreateDepthwiseConvolution2D(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const DepthwiseConvolution2DAttributes& attr);

// Weights from the second source (a 1 x H x W x C tensor, multiplier 1); the
// attributes give strides, dilations, padding and bias.
absl::StatusOr<DepthwiseConv> CreateDepthwiseConvolution2DDynamicWeights(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const DepthwiseConvolution2DAttributes& attr);

// The read of a source value for output slice S with multiplier M into
// `target`, at `coords` (joined with ", "); M other than 1, 2, 4 needs the
// "ch_multiplier" argument. Braced, so it can be emitted several times.
std::string GetSrcValue(int channel_multiplier, const std::string& coords,
                        const std::string& target);

// The OHWI weights (O = M, I = input channels) as 4-vectors of the output
// slices: slice (outer), y, x (inner); lane l of slice s holds output
// channel 4s + l, zero past I x M. `T` is float or half.
template <typename T>
std::vector<T> RearrangeWeightsForDWConv2D(
    const Tensor<OHWI, DataType::FLOAT32>& weights);

// The same as bytes of `type` (float32, or float16 for any other type).
std::vector<uint8_t> RearrangeWeightsForDWConv2DBytes(
    const Tensor<OHWI, DataType::FLOAT32>& weights, DataType type);

// Adds "weights": `width` x `height` 4-vectors of `type` (row-major), as a
// global buffer when `use_buffer` or when a 2D texture of that size exceeds
// the GPU's limits, else as a constant 2D texture. Returns whether it is a
// buffer.
absl::StatusOr<bool> AddDepthwiseWeights(const GpuInfo& gpu_info,
                                         DataType type, int width, int height,
                                         std::vector<uint8_t> bytes,
                                         bool use_buffer, Arguments* args);

// Replaces "ScalarType", "AccType" and "Type" in depthwise kernel text:
// F32 computes in float, F32_F16 stores half and accumulates in float, F16
// does both in half.
std::string ReplaceDepthwiseTypes(const std::string& code,
                                  const OperationDef& definition);

// The outputs a work item of the CPU form computes, by width and height,
// for a destination described by `dst` (its shape set), a stride along x and
// a window spanning `span_x` + 1 source columns.
Vec2<int> GuessDepthwiseCpuBlock(const TensorDescriptor& dst, int stride_x,
                                 int span_x);

// The local memory the caches may take: the device's limit, or 16 KiB
// (Vulkan's minimum) when it is unknown.
int DepthwiseLocalMemoryBytes(const GpuInfo& gpu_info);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_DEPTHWISE_CONV_H_
