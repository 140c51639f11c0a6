#ifndef SORVANE_COMMON_TASKS_CONVOLUTION_TRANSPOSED_3X3_H_
#define SORVANE_COMMON_TASKS_CONVOLUTION_TRANSPOSED_3X3_H_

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

// A 3x3 transposed convolution at stride 2, any padding. One work item of
// an 8x4 group computes a 2x2 destination block of one slice from a 2x2
// source window; per source slice the 36 weight vectors of the pair of
// slices, ordered by the padding's parity, come into a cache whose kind
// depends on the GPU.
class ConvolutionTransposed3x3 : public GPUOperation {
 public:
  using WeightsUploadType = LocalWeightsUploadType;

  ConvolutionTransposed3x3(ConvolutionTransposed3x3&&) = default;
  ConvolutionTransposed3x3& operator=(ConvolutionTransposed3x3&&) = default;

  // "filter_offset" = 36 * source slices; "padding_x" and "padding_y" so
  // that SRC_X = X + padding_x is the first source column of block X.
  absl::Status BindArguments(ArgumentsBinder* args) override;
  // (ceil(W / 2) * batch, ceil(H / 2), slices) of the destination.
  Vec3<int> GetGridSize() const override;
  // The fixed work group for the local-memory copies, else the usual
  // candidates.
  void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info,
      std::vector<Vec3<int>>* work_groups) const override;

  WeightsDescription GetWeightsDescription() const;
  // Position p of the weights holds tap remap[p]; the order follows the
  // parity of the padding.
  std::vector<int> GetSpatialWeightsRemap() const;
  WeightsUploadType weights_upload_type() const { return upload_type_; }

 private:
  friend absl::StatusOr<ConvolutionTransposed3x3>
  CreateConvolutionTransposed3x3(const GpuInfo&, const OperationDef&,
                                 const ConvolutionTransposedAttributes&);
  friend absl::StatusOr<ConvolutionTransposed3x3>
  CreateConvolutionTransposed3x3DynamicWeights(
      const GpuInfo&, const OperationDef&,
      const ConvolutionTransposedAttributes&);

  ConvolutionTransposed3x3(const OperationDef& definition,
                           const GpuInfo& gpu_info, const Vec2<int>& padding);
  absl::Status UploadWeights(const Tensor<OHWI, DataType::FLOAT32>& weights);
  std::string GenerateConvolutionTransposedCode(const GpuInfo& gpu_info,
                                                const OperationDef& op_def);

  Vec2<int> padding_ = Vec2<int>(0, 0);
  WeightsLayout weights_layout_ = WeightsLayout::kUnknown;
  DataType weights_data_type_ = DataType::FLOAT32;
  WeightsUploadType upload_type_ = WeightsUploadType::kGlobalMem;
};

// 3x3 weights at stride 2; nothing else is looked at.
bool IsConvolutionTransposed3x3Supported(
    const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr);

// Refuse (InvalidArgument) attributes the predicate rejects, besides what
// every transposed convolution refuses.
absl::StatusOr<ConvolutionTransposed3x3> CreateConvolutionTransposed3x3(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr);
absl::StatusOr<ConvolutionTransposed3x3>
CreateConvolutionTransposed3x3DynamicWeights(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_CONVOLUTION_TRANSPOSED_3X3_H_
