#ifndef SORVANE_COMMON_TASKS_WINOGRAD_H_
#define SORVANE_COMMON_TASKS_WINOGRAD_H_

// A 3x3 stride-1 convolution as a Winograd convolution on n x n input tiles
// that each give (n - 2) x (n - 2) outputs: an input transform, a matrix
// step that runs the n * n transformed positions as independent 1x1
// convolutions with transformed weights, and an output transform that adds
// the bias. Between them a BHWC tensor {B, n * n, tiles, C}: height =
// transformed position (row * n + column), width = tile. This file holds
// the matrices, the weights transform, the predicates and the transforms
// of fixed tile size 6; winograd_tiled.h the row-per-work-item transforms.
//
// With the points p_i (homogeneous (x, y); 0, pairs +-a, and infinity
// last), V(n, h)[j][i] = x_i^j * y_i^(h-1-j); At = V(n, n - 2), Bt the
// inverse of V(n, n), G[i][k] = x_i^k * y_i^(2-k). A 1D tile d of n inputs
// and 3 taps g give the correlation At * ((G * g) . (Bt * d)).

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/tensor.h"

namespace sorvane {

// Every function and factory taking a tile size n refuses (InvalidArgument)
// an odd n or one below 4: the point sets give n + 1 points for odd n.
absl::Status CheckWinogradTileSize(int n);
// InvalidArgument for a definition without a source and a destination.
absl::Status CheckTransformDefinition(const OperationDef& definition);
// The opening of a transform's kernel text: `name` = the grid's first id
// (divided by the batch, with the batch set on both tensors, when the
// destination has one) followed by `suffix`.
std::string WinogradKernelHead(const OperationDef& definition,
                               const std::string& name,
                               const std::string& suffix);

// V(n, h), h rows of n columns, row-major; powers in double precision.
absl::StatusOr<std::vector<float>> GetTransposedMatrixForWinograd(int n, int h);
// (n - 2) x n.
absl::StatusOr<std::vector<float>> AtMatrixForWinograd3x3TileNxN(int n);
// n x n.
absl::StatusOr<std::vector<float>> BtMatrixForWinograd3x3TileNxN(int n);

// 3x3 kernel, dilations and strides 1, one group.
bool IsSuitableForWinograd3x3(const Convolution2DAttributes& attr);
// Enough source and destination slices and output tiles for the vendor
// that the transforms pay off; false on a CPU-type device and for a tile
// size that CheckWinogradTileSize refuses.
bool IsRecommendedForWinograd3x3TileNxN(const Convolution2DAttributes& attr,
                                        const GpuInfo& gpu_info,
                                        const BHWC& dst_shape, int n);

// The 3x3 OHWI `weights` as {O, n, n, I}: G * w * G^T per output and input
// channel. Refuses (InvalidArgument) a kernel that is not 3x3 and weights
// that do not fill their shape.
absl::Status RearrangeWeightsToWinograd3x3TileNxN(
    const Tensor<OHWI, DataType::FLOAT32>& weights,
    Tensor<OHWI, DataType::FLOAT32>* transformed, int n);

// `values` as a constant buffer of single `data_type` elements (float32, or
// float16 for any other type) that the kernel arguments write into the
// kernel text.
void VectorToKernelBufferDesc(const std::vector<float>& values,
                              DataType data_type, BufferDescriptor* desc);

// The input transform for n = 6: one work item per 6x6 source tile and
// slice, with the source's padding.
class Winograd4x4To36 : public GPUOperation {
 public:
  Winograd4x4To36() = default;
  Winograd4x4To36(Winograd4x4To36&&) = default;
  Winograd4x4To36& operator=(Winograd4x4To36&&) = default;

  // "tiles_x" and "tiles_y" of the bound source.
  absl::Status BindArguments(ArgumentsBinder* args) override;
  // (tiles_x * batch, tiles_y, source slices).
  Vec3<int> GetGridSize() const override;
  // The own work group only.
  void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info,
      std::vector<Vec3<int>>* work_groups) const override;

 private:
  friend absl::StatusOr<Winograd4x4To36> CreateWinograd4x4To36(
      const OperationDef&, const Padding2D&, const GpuInfo&);
  Winograd4x4To36(const OperationDef& definition, const Padding2D& padding,
                  const GpuInfo& gpu_info);
  static std::string GetCode(const OperationDef& definition,
                             const GpuInfo& gpu_info);

  Padding2D padding_;
};

// The output transform for n = 6: one work item per 4x4 output tile and
// slice, bias added.
class Winograd36To4x4 : public GPUOperation {
 public:
  Winograd36To4x4() = default;
  Winograd36To4x4(Winograd36To4x4&&) = default;
  Winograd36To4x4& operator=(Winograd36To4x4&&) = default;

  // (tiles * batch, 1, source slices); the source's width is the tiles.
  Vec3<int> GetGridSize() const override;
  void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info,
      std::vector<Vec3<int>>* work_groups) const override;

 private:
  friend absl::StatusOr<Winograd36To4x4> CreateWinograd36To4x4(
      const OperationDef&, const Tensor<Linear, DataType::FLOAT32>&);
  explicit Winograd36To4x4(const OperationDef& definition);
  static std::string GetCode(const OperationDef& definition);
};

// Both refuse (InvalidArgument) a definition without a source and a
// destination. The bias is padded with zeros to the destination's channels
// when its descriptor knows them; it must otherwise cover them.
absl::StatusOr<Winograd4x4To36> CreateWinograd4x4To36(
    const OperationDef& definition, const Padding2D& padding,
    const GpuInfo& gpu_info);
absl::StatusOr<Winograd36To4x4> CreateWinograd36To4x4(
    const OperationDef& definition,
    const Tensor<Linear, DataType::FLOAT32>& biases);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_WINOGRAD_H_
