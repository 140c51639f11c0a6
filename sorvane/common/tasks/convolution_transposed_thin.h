#ifndef SORVANE_COMMON_TASKS_CONVOLUTION_TRANSPOSED_THIN_H_
#define SORVANE_COMMON_TASKS_CONVOLUTION_TRANSPOSED_THIN_H_

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/tensor.h"
#include "sorvane/common/types.h"

namespace sorvane {

// A transposed convolution whose kernel equals its stride, without padding,
// for at most 4 outputs: every source pixel owns a disjoint kernel-sized
// block of the destination, which one work item writes into slice 0. The
// weights and the bias travel in one buffer.
class ConvolutionTransposedThin : public GPUOperation {
 public:
  ConvolutionTransposedThin(ConvolutionTransposedThin&&) = default;
  ConvolutionTransposedThin& operator=(ConvolutionTransposedThin&&) = default;

  // (source width * batch, source height, 1).
  Vec3<int> GetGridSize() const override;

 private:
  friend absl::StatusOr<ConvolutionTransposedThin>
  CreateConvolutionTransposedThin(const GpuInfo&, const OperationDef&,
                                  const ConvolutionTransposedAttributes&);

  ConvolutionTransposedThin(const OperationDef& definition,
                            const ConvolutionTransposedAttributes& attr,
                            const GpuInfo& gpu_info);
  absl::Status UploadData(const GpuInfo& gpu_info,
                          const Tensor<OHWI, DataType::FLOAT32>& weights,
                          const Tensor<Linear, DataType::FLOAT32>& biases,
                          DataType type);
  std::string GenerateConvolutionTransposedCode(const OperationDef& op_def,
                                                int src_depth, int dst_channels,
                                                const Vec2<int>& kernel_size);
};

// Fills `dst` (ceil(I / 4) * kh * kw * O vectors): source slice, kernel
// row, kernel column, output channel; lane c of a vector is the weight of
// input 4s + c, zero past I.
template <typename T>
void RearrangeWeightsData(const Tensor<OHWI, DataType::FLOAT32>& weights,
                          absl::Span<T> dst) {
  const OHWI& s = weights.shape;
  const int src_depth = static_cast<int>((s.i + 3) / 4);
  int counter = 0;
  for (int d = 0; d < src_depth; ++d) {
    for (int y = 0; y < s.h; ++y) {
      for (int x = 0; x < s.w; ++x) {
        for (int j = 0; j < s.o; ++j) {
          T& filter = dst[counter++];
          for (int c = 0; c < 4; ++c) {
            const int i = d * 4 + c;
            filter[c] = i < s.i ? weights.data[s.LinearIndex({j, y, x, i})]
                                : 0.0f;
          }
        }
      }
    }
  }
}

bool IsConvolutionTransposedThinSupported(
    const ConvolutionTransposedAttributes& attr);

// Refuses (InvalidArgument) attributes the predicate rejects, besides what
// every transposed convolution refuses. A bias shorter than O reads zeros.
absl::StatusOr<ConvolutionTransposedThin> CreateConvolutionTransposedThin(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_CONVOLUTION_TRANSPOSED_THIN_H_
