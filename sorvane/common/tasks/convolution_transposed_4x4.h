#ifndef SORVANE_COMMON_TASKS_CONVOLUTION_TRANSPOSED_4X4_H_
#define SORVANE_COMMON_TASKS_CONVOLUTION_TRANSPOSED_4X4_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/weights_layout.h"
#include "sorvane/common/tasks/convolution_transposed_util.h"
#include "sorvane/common/tensor.h"

namespace sorvane {

// A 4x4 transposed convolution at stride 2 with prepended padding 1. One
// work item of an 8x4 group computes a 2x2 destination block of one slice
// from a 2x2 source window; per source slice the 64 weight vectors of the
// pair of slices come into a cache whose kind depends on the GPU.
class ConvolutionTransposed4x4 : public GPUOperation {
 public:
  using WeightsUploadType = LocalWeightsUploadType;

  ConvolutionTransposed4x4(ConvolutionTransposed4x4&&) = default;
  ConvolutionTransposed4x4& operator=(ConvolutionTransposed4x4&&) = default;

  // "filter_offset" = 64 * source slices.
  absl::Status BindArguments(ArgumentsBinder* args) override;
  // (ceil((W + 2) / 2) * batch, ceil((H + 2) / 2), slices) of the
  // destination.
  Vec3<int> GetGridSize() const override;
  // The fixed work group only.
  void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info,
      std::vector<Vec3<int>>* work_groups) const override;

  WeightsDescription GetWeightsDescription() const;
  static std::vector<int> GetSpatialWeightsRemap();
  WeightsUploadType weights_upload_type() const { return upload_type_; }

 private:
  friend absl::StatusOr<ConvolutionTransposed4x4>
  CreateConvolutionTransposed4x4(const GpuInfo&, const OperationDef&,
                                 const ConvolutionTransposedAttributes&);
  friend absl::StatusOr<ConvolutionTransposed4x4>
  CreateConvolutionTransposed4x4DynamicWeights(
      const GpuInfo&, const OperationDef&,
      const ConvolutionTransposedAttributes&);

  ConvolutionTransposed4x4(const OperationDef& definition,
                           const GpuInfo& gpu_info);
  absl::Status UploadWeights(const Tensor<OHWI, DataType::FLOAT32>& weights);
  std::string GenerateConvolutionTransposedCode(const GpuInfo& gpu_info,
                                                const OperationDef& op_def);

  WeightsLayout weights_layout_ = WeightsLayout::kUnknown;
  DataType weights_data_type_ = DataType::FLOAT32;
  WeightsUploadType upload_type_ = WeightsUploadType::kGlobalMem;
};

// The vendor's preferred way, made one the API can express
// (SupportedUploadType).
ConvolutionTransposed4x4::WeightsUploadType GetBestWeightsUploadType(
    const GpuInfo& gpu_info);

bool IsConvolutionTransposed4x4Supported(
    const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr);

// Refuse (InvalidArgument) attributes the predicate rejects, besides what
// every transposed convolution refuses.
absl::StatusOr<ConvolutionTransposed4x4> CreateConvolutionTransposed4x4(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr);
absl::StatusOr<ConvolutionTransposed4x4>
CreateConvolutionTransposed4x4DynamicWeights(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_CONVOLUTION_TRANSPOSED_4X4_H_
