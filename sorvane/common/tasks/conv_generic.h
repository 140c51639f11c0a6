#ifndef SORVANE_COMMON_TASKS_CONV_GENERIC_H_
#define SORVANE_COMMON_TASKS_CONV_GENERIC_H_

// The general convolution kernel, and the fallback for every
// convolution-like node no specialised kernel takes: 2D convolutions of any
// size, stride, dilation and group count, fully connected layers over many
// positions, matrix products as 1x1 convolutions and run-time weights. Each
// work item computes a block of outputs; the block, the grid, the work
// group and how the weights reach the arithmetic come from the vendor
// tuning (conv_generic_params.h).

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/task/weights_layout.h"
#include "sorvane/common/tasks/conv_generic_params.h"
#include "sorvane/common/tensor.h"

namespace sorvane {

class ConvGeneric : public GPUOperation {
 public:
  using ConvParams = ConvGenericConvParams;
  using KernelParams = ConvGenericKernelParams;
  using WeightsAccess = ConvGenericWeightsAccess;
  using WorkGroupSizeOption = ConvGenericWorkGroupSizeOption;

  // All records at their defaults, block (0, 0, 0, 0) and a zero work
  // group: the factories that use it set the rest.
  ConvGeneric();
  ConvGeneric(const OperationDef& definition,
              const Convolution2DAttributes& attr, const GpuInfo& gpu_info,
              const BHWC* dst_shape = nullptr);
  // The kernel size and slice counts from `weights_shape`; no groups.
  ConvGeneric(const OperationDef& definition,
              const Convolution2DAttributes& attr, const OHWI& weights_shape,
              const GpuInfo& gpu_info, const BHWC* dst_shape = nullptr);
  ConvGeneric(const OperationDef& definition,
              const FullyConnectedAttributes& attr, const GpuInfo& gpu_info,
              const BHWC* dst_shape = nullptr);

  ConvGeneric(ConvGeneric&&) = default;
  ConvGeneric& operator=(ConvGeneric&&) = default;
  ConvGeneric(const ConvGeneric&) = delete;
  ConvGeneric& operator=(const ConvGeneric&) = delete;

  // The task sizes of the bound destination. With constant weights,
  // FailedPrecondition when the bound tensors' slices differ from the
  // weights' (the kernel would read past them).
  absl::Status BindArguments(ArgumentsBinder* args) override;
  Vec3<int> GetGridSize() const override;
  // The own work group alone for the local-memory accesses and a fixed
  // group; otherwise the convolution candidates for the grid.
  void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info,
      std::vector<Vec3<int>>* work_groups) const override;

  // What run-time weights must be converted into.
  WeightsDescription GetWeightsDescription() const;

  const ConvParams& conv_params() const { return conv_params_; }
  const KernelParams& kernel_params() const { return kernel_params_; }

  // The kernel text for the records; exposed for tests.
  static std::string GenerateConv(const GpuInfo& gpu_info,
                                  const OperationDef& definition,
                                  const ConvParams& conv,
                                  const KernelParams& kernel);
  // The cooperative copy of one loop step's weights into local memory.
  static std::string GenerateUploadByThreads(
      const std::string& local_name, const std::string& global_name,
      bool pointer_access, const std::string& offset_name,
      const std::string& type_name, const std::string& index_name,
      int work_items, int elements);

 private:
  friend absl::StatusOr<ConvGeneric> CreateConvGeneric(
      const GpuInfo&, const OperationDef&, const Convolution2DAttributes&,
      const BHWC*);
  friend absl::StatusOr<ConvGeneric> CreateConvGeneric(
      const GpuInfo&, const OperationDef&, const FullyConnectedAttributes&,
      const BHWC*);
  friend absl::StatusOr<ConvGeneric> CreateConvGenericExternalWeights(
      const GpuInfo&, const OperationDef&, const Convolution2DAttributes&,
      const TensorDescriptor*, const BHWC*, const TensorDescriptor*, bool,
      const ConvRuntimeCheckDesc&);
  friend absl::StatusOr<ConvGeneric> CreateConvGenericWinograd3x3(
      const GpuInfo&, const OperationDef&, const Convolution2DAttributes&,
      int, const BHWC*);
  friend class ConvGenericTestPeer;

  void InitArgs(const OperationDef& definition);
  void GenerateCode(const OperationDef& definition, const GpuInfo& gpu_info);
  void AddRuntimeWeightsDef(const GpuInfo& gpu_info);
  absl::Status UploadWeights(const GpuInfo& gpu_info,
                             const Tensor<OHWI, DataType::FLOAT32>& weights);
  // The 3x3 weights transformed into t x t positions, one per destination
  // row of the matrix step.
  absl::Status UploadWeightsForWinograd3x3(
      const GpuInfo& gpu_info, const Tensor<OHWI, DataType::FLOAT32>& weights,
      int t);
  void UploadBias(const GpuInfo& gpu_info,
                  const Tensor<Linear, DataType::FLOAT32>& bias, int length);
  // kConstantBuffer when the weights fit the interface's uniform range.
  MemoryType WeightsMemoryType(const GpuInfo& gpu_info, int64_t bytes) const;

  ConvParams conv_params_;
  KernelParams kernel_params_;
  // The slices the constant weights hold (all groups); 0 with run-time
  // weights.
  int weights_src_slices_ = 0;
  int weights_dst_slices_ = 0;
};

// A 2D convolution. Refused (InvalidArgument, naming the counts): weights
// that do not fill their shape, an input channel count that is not the
// weights' I times the groups, O not divisible by the groups, and per-group
// channel counts that are not multiples of 4 (a group would straddle
// slices). A bias shorter than O is padded with zeros.
absl::StatusOr<ConvGeneric> CreateConvGeneric(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const Convolution2DAttributes& attr, const BHWC* dst_shape = nullptr);
// A fully connected layer as a 1x1 convolution over every position.
absl::StatusOr<ConvGeneric> CreateConvGeneric(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const FullyConnectedAttributes& attr, const BHWC* dst_shape = nullptr);

// Weights that arrive at run time: the attributes give strides, paddings,
// dilations and the weights shape only. The second source is the weights
// re-laid as GetWeightsDescription says (one buffer, or four textures);
// `bias` adds a source tensor "biases", `src_exp` one "src_exp". With
// `matrix_multiplication` every destination row has its own 1x1 weights
// (the product of batch 1).
absl::StatusOr<ConvGeneric> CreateConvGenericExternalWeights(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const Convolution2DAttributes& attr, const TensorDescriptor* bias,
    const BHWC* dst_shape, const TensorDescriptor* src_exp,
    bool matrix_multiplication, const ConvRuntimeCheckDesc& runtime_check);

// The matrix step of a Winograd 3x3 convolution on tiles of side t: the
// t * t transformed positions (the rows of {B, t * t, tiles, I}) each a 1x1
// convolution with their own transformed weights, no bias (the output
// transform adds it). Refuses (InvalidArgument) attributes that
// IsSuitableForWinograd3x3 rejects, weights that do not fill their shape
// and a tile side that CheckWinogradTileSize refuses.
absl::StatusOr<ConvGeneric> CreateConvGenericWinograd3x3(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const Convolution2DAttributes& attr, int t,
    const BHWC* dst_shape = nullptr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_CONV_GENERIC_H_
