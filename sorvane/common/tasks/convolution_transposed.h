#ifndef SORVANE_COMMON_TASKS_CONVOLUTION_TRANSPOSED_H_
#define SORVANE_COMMON_TASKS_CONVOLUTION_TRANSPOSED_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/weights_layout.h"
#include "sorvane/common/tensor.h"
#include "sorvane/common/types.h"

namespace sorvane {

// The general 2D transposed convolution: any kernel, stride and padding.
// One work item writes block x columns and block y rows of one stride phase
// for block w destination slices, walking back over exactly the source
// pixels and taps that reach them. Weights come from one buffer of 16-value
// items (Mali, Apple, AMD, or where textures would exceed the GPU's 2D
// limits) or four 2D textures, uploaded or fed at run time.
class ConvolutionTransposed : public GPUOperation {
 public:
  ConvolutionTransposed(ConvolutionTransposed&&) = default;
  ConvolutionTransposed& operator=(ConvolutionTransposed&&) = default;

  // Sets "grid_size_y" from the bound destination.
  absl::Status BindArguments(ArgumentsBinder* args) override;
  Vec3<int> GetGridSize() const override;
  void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info,
      std::vector<Vec3<int>>* work_groups) const override;

  // The layout the weights are uploaded in, or must be fed in at run time;
  // output group size = block w.
  WeightsDescription GetWeightsDescription() const;

  const Vec4<int>& block_size() const { return block_size_; }
  WeightsLayout weights_layout() const { return weights_layout_; }

 private:
  friend absl::StatusOr<ConvolutionTransposed> CreateConvolutionTransposed(
      const GpuInfo&, const OperationDef&,
      const ConvolutionTransposedAttributes&);
  friend absl::StatusOr<ConvolutionTransposed>
  CreateConvolutionTransposedDynamicWeights(
      const GpuInfo&, const OperationDef&,
      const ConvolutionTransposedAttributes&);

  ConvolutionTransposed(const OperationDef& definition,
                        const ConvolutionTransposedAttributes& attr,
                        const GpuInfo& gpu_info);
  absl::Status UploadWeights(const GpuInfo& gpu_info,
                             const Tensor<OHWI, DataType::FLOAT32>& weights);
  std::string GenerateConvolutionTransposedCode(const OperationDef& definition,
                                                const GpuInfo& gpu_info,
                                                const Vec4<int>& block_size);

  Vec4<int> stride_ = Vec4<int>(1, 1, 1, 1);
  Vec4<int> block_size_ = Vec4<int>(2, 2, 1, 2);
  WeightsLayout weights_layout_ = WeightsLayout::kUnknown;
  DataType weights_data_type_ = DataType::FLOAT32;
};

// Mali, Apple and AMD read weights from one buffer, the others from four 2D
// textures.
bool UseBufferForWeights(const GpuInfo& gpu_info);

// Refused: sources with a depth axis (Unimplemented), weights that do not
// fill their shape, strides below 1 and definitions without a source and a
// destination (InvalidArgument). A bias shorter than O reads zeros.
absl::StatusOr<ConvolutionTransposed> CreateConvolutionTransposed(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr);
// The weights arrive at run time, already in GetWeightsDescription()'s
// layout: one BUFFER source (layouts 1, 2) or four TEXTURE_2D sources
// (layouts 8, 9) after the first; the definition's other sources are
// replaced by them. Only the weights' shape of `attr` is read.
absl::StatusOr<ConvolutionTransposed> CreateConvolutionTransposedDynamicWeights(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_CONVOLUTION_TRANSPOSED_H_
