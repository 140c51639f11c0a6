#ifndef SORVANE_COMMON_TASKS_CONVOLUTION_TRANSPOSED_3X3_THIN_H_
#define SORVANE_COMMON_TASKS_CONVOLUTION_TRANSPOSED_3X3_THIN_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/weights_layout.h"
#include "sorvane/common/tensor.h"

namespace sorvane {

// A 3x3 transposed convolution at stride 2 with padding 1 on every side and
// at most 8 outputs. One work item reads a 2x2 source window and writes the
// 2x2 destination block it determines, for every output slice; the weights
// are unrolled into the text as offsets into one buffer.
class ConvolutionTransposed3x3Thin : public GPUOperation {
 public:
  ConvolutionTransposed3x3Thin(ConvolutionTransposed3x3Thin&&) = default;
  ConvolutionTransposed3x3Thin& operator=(ConvolutionTransposed3x3Thin&&) =
      default;

  // (source width * batch, source height, 1).
  Vec3<int> GetGridSize() const override;

  WeightsDescription GetWeightsDescription() const;
  // Position p of the weights' spatial order holds kernel tap remap[p].
  static std::vector<int> GetSpatialWeightsRemap();

 private:
  friend absl::StatusOr<ConvolutionTransposed3x3Thin>
  CreateConvolutionTransposed3x3Thin(const GpuInfo&, const OperationDef&,
                                     const ConvolutionTransposedAttributes&);
  friend absl::StatusOr<ConvolutionTransposed3x3Thin>
  CreateConvolutionTransposed3x3ThinDynamicWeights(
      const GpuInfo&, const OperationDef&,
      const ConvolutionTransposedAttributes&);

  ConvolutionTransposed3x3Thin(const GpuInfo& gpu_info,
                               const OperationDef& definition,
                               const ConvolutionTransposedAttributes& attr);
  absl::Status UploadWeights(const GpuInfo& gpu_info,
                             const Tensor<OHWI, DataType::FLOAT32>& weights);
  std::string GenerateConvolutionTransposedCode(const OperationDef& definition,
                                                const GpuInfo& gpu_info,
                                                int src_depth, int dst_depth);

  WeightsLayout weights_layout_ = WeightsLayout::kUnknown;
  DataType weights_data_type_ = DataType::FLOAT32;
  MemoryType weights_memory_type_ = MemoryType::CONSTANT;
};

bool IsConvolutionTransposed3x3ThinSupported(
    const ConvolutionTransposedAttributes& attr);

// Refuse (InvalidArgument) attributes the predicate rejects, besides what
// every transposed convolution refuses. Writes past a destination smaller
// than twice the source (2n - 1 columns) are skipped.
absl::StatusOr<ConvolutionTransposed3x3Thin> CreateConvolutionTransposed3x3Thin(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr);
absl::StatusOr<ConvolutionTransposed3x3Thin>
CreateConvolutionTransposed3x3ThinDynamicWeights(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_CONVOLUTION_TRANSPOSED_3X3_THIN_H_
