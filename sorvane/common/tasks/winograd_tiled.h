#ifndef SORVANE_COMMON_TASKS_WINOGRAD_TILED_H_
#define SORVANE_COMMON_TASKS_WINOGRAD_TILED_H_

// The Winograd transforms of winograd.h with one work item per row of one
// tile (n accumulators instead of an n x n array) and the tile size n a
// parameter; the row of the transform matrix a work item needs comes from
// a small constant tensor as ceil(n / 4) vectors. Same tensor arrangement:
// {B, n * n, tiles, C}.

#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/tensor.h"

namespace sorvane {

class Winograd3x3TiledXForward : public GPUOperation {
 public:
  Winograd3x3TiledXForward() = default;
  Winograd3x3TiledXForward(Winograd3x3TiledXForward&&) = default;
  Winograd3x3TiledXForward& operator=(Winograd3x3TiledXForward&&) = default;

  // "padding_x", "padding_y", "tiles_total" and "tiles_x" of the bound
  // source.
  absl::Status BindArguments(ArgumentsBinder* args) override;
  // (tiles * batch, n, destination slices); the destination's width is the
  // tiles.
  Vec3<int> GetGridSize() const override;
  // Intel: (4, 6, 1) alone; exhaustive tuning: the sizes aligned to the
  // grid; otherwise SelectBestWorkGroup.
  void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info,
      std::vector<Vec3<int>>* work_groups) const override;
  Vec3<int> SelectBestWorkGroup(const KernelInfo& kernel_info) const;

  int tile_size_inner() const { return tile_size_inner_; }
  int tile_size_outer() const { return tile_size_outer_; }
  static std::string GetCode(const OperationDef& definition,
                             const GpuInfo& gpu_info, int n);

 private:
  friend absl::StatusOr<Winograd3x3TiledXForward>
  CreateWinograd3x3TiledXForward(const GpuInfo&, const OperationDef&,
                                 const Padding2D&, int);

  int tile_size_inner_ = 4;
  int tile_size_outer_ = 6;
  Padding2D padding_;
};

class Winograd3x3TiledXBackward : public GPUOperation {
 public:
  Winograd3x3TiledXBackward() = default;
  Winograd3x3TiledXBackward(Winograd3x3TiledXBackward&&) = default;
  Winograd3x3TiledXBackward& operator=(Winograd3x3TiledXBackward&&) = default;

  // "tiles_x" of the bound destination.
  absl::Status BindArguments(ArgumentsBinder* args) override;
  // (tiles * batch, n - 2, destination slices).
  Vec3<int> GetGridSize() const override;
  // Intel: (8, 4, 1) alone; otherwise as the forward transform.
  void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info,
      std::vector<Vec3<int>>* work_groups) const override;
  Vec3<int> SelectBestWorkGroup(const KernelInfo& kernel_info) const;

  int tile_size_inner() const { return tile_size_inner_; }
  int tile_size_outer() const { return tile_size_outer_; }
  static std::string GetCode(const OperationDef& definition,
                             const GpuInfo& gpu_info, int n);

 private:
  friend absl::StatusOr<Winograd3x3TiledXBackward>
  CreateWinograd3x3TiledXBackward(const GpuInfo&, const OperationDef&,
                                  const Tensor<Linear, DataType::FLOAT32>&,
                                  int);

  int tile_size_inner_ = 4;
  int tile_size_outer_ = 6;
};

// Both refuse (InvalidArgument) a definition without a source and a
// destination and a tile size CheckWinogradTileSize refuses. The backward
// bias is padded with zeros to the destination's channels when its
// descriptor knows them; it must otherwise cover them.
absl::StatusOr<Winograd3x3TiledXForward> CreateWinograd3x3TiledXForward(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const Padding2D& padding, int n);
absl::StatusOr<Winograd3x3TiledXBackward> CreateWinograd3x3TiledXBackward(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const Tensor<Linear, DataType::FLOAT32>& biases, int n);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_WINOGRAD_TILED_H_
