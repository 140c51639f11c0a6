#ifndef SORVANE_COMMON_TASKS_CONV_GENERIC_PARAMS_H_
#define SORVANE_COMMON_TASKS_CONV_GENERIC_PARAMS_H_

// The generic convolution's two records (what it computes, and the tuned
// shape of its kernel) and the vendor tuning that picks the second from the
// first. The tuning compiles and times nothing: each vendor branch is a
// fixed decision list over slice counts, task size and GPU generation.

#include <cstdint>
#include <vector>

#include "sorvane/common/data_type.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/weights_layout.h"
#include "sorvane/common/types.h"

namespace sorvane {

// Channel counts read at run time from the "params" buffer.
struct ConvRuntimeCheckDesc {
  bool src_runtime = false;
  int32_t src_index = -1;
  bool dst_runtime = false;
  int32_t dst_index = -1;
};

// How the kernel's weights reach the arithmetic. The values are stable.
enum class ConvGenericWeightsAccess : int32_t {
  // One asynchronous work-group copy into local memory per loop step
  // (OpenCL only).
  kLocalAsyncCopy = 0,
  // The work items copy into local memory between two barriers.
  kLocalByThreads = 1,
  kGlobalBuffer = 2,
  kConstantBuffer = 3,
  // Each sub-group lane loads a share; values travel by broadcast.
  kSubGroupBroadcast = 4,
  // Four 2D textures.
  kFourTextures = 5,
};

// What the operation computes. Axes are x, y, z (w unused).
struct ConvGenericConvParams {
  CalculationsPrecision precision = CalculationsPrecision::F32;
  Vec4<int> stride = Vec4<int>(1, 1, 1, 1);
  // Prepended padding, a positive count of cells.
  Vec4<int> padding = Vec4<int>(0, 0, 0, 0);
  Vec4<int> padding_end = Vec4<int>(0, 0, 0, 0);
  Vec4<int> kernel_size = Vec4<int>(1, 1, 1, 1);
  Vec4<int> dilation = Vec4<int>(1, 1, 1, 1);
  DataType weights_data_type = DataType::FLOAT32;
  // Every destination row has its own weights matrix (matrix products,
  // the Winograd matrix step).
  bool different_weights_for_height = false;
  bool groups_support = false;
  // Sources pass through exp((v - pair.y)) * pair.x.
  bool has_src_exp = false;
  bool has_bias = true;
  ConvRuntimeCheckDesc runtime_check;

  // Kernel 1, stride 1, dilation 1 and no padding on axis 0 (x), 1 or 2.
  bool IsTrivialAxis(int axis) const;
  bool IsTrivialKernelSize() const;
};

// The tuned kernel.
struct ConvGenericKernelParams {
  // Outputs per work item along width, height, depth and (w) destination
  // slices.
  Vec4<int> block_size = Vec4<int>(1, 1, 1, 1);
  bool fixed_work_group_size = false;
  Vec3<int> work_group_size = Vec3<int>(1, 1, 1);
  // Entry i: the logical grid axis that work-group axis i runs over.
  Vec3<int> work_group_launch_order = Vec3<int>(0, 1, 2);
  // Width, batch, height and depth share grid axis X, slices use Y.
  bool linear_spatial = false;
  // Everything shares grid axis X.
  bool linear_all = false;
  int src_slices_per_iteration = 1;
  bool src_loop_needed = true;
  // False: the kernel fixes the first destination slice at 0.
  bool dst_loop_needed = true;
  ConvGenericWeightsAccess weights_access =
      ConvGenericWeightsAccess::kGlobalBuffer;
  WeightsLayout weights_layout = WeightsLayout::kUnknown;
  // More than the single {1} only with kSubGroupBroadcast.
  std::vector<int> sub_group_sizes = {1};
};

// An Apple work-group candidate.
struct ConvGenericWorkGroupSizeOption {
  Vec3<int> work_group_size;
  int64_t groups_count = 0;
  // 0 three-dimensional grid, 1 linear spatial, 2 linear all.
  int grid_kind = 0;
  float penalty = 1.0f;
};

// The kernel shape for `conv` with `src_slices` and `dst_slices` of the
// weights (per group), on `gpu_info`, at the definition's precision;
// `dst_shape` (BHWC, may be null) refines it.
ConvGenericKernelParams GuessBestParams(const GpuInfo& gpu_info,
                                        const OperationDef& definition,
                                        int src_slices, int dst_slices,
                                        const ConvGenericConvParams& conv,
                                        const BHWC* dst_shape);
ConvGenericKernelParams GuessBestParamsIntel(const GpuInfo& gpu_info,
                                             const OperationDef& definition,
                                             int src_slices, int dst_slices,
                                             const ConvGenericConvParams& conv,
                                             const BHWC* dst_shape);
ConvGenericKernelParams GuessBestParamsApple(const GpuInfo& gpu_info,
                                             int src_slices,
                                             const ConvGenericConvParams& conv,
                                             const BHWC& dst_shape);

// 1, 2, 4 or 8 outputs per work item, from the work groups per compute unit.
int GetRecommendedBlockSize(const AppleInfo& apple_info, const BHWC& dst_shape);

// Work groups for `dst_shape` with the work group and block (w: slices) on
// a three-dimensional grid, a linear spatial one and a fully linear one.
int64_t GetGroupsCount(const BHWC& dst_shape, const Vec3<int>& work_group,
                       const Vec4<int>& block);
int64_t GetGroupsCountForLinearWH(const BHWC& dst_shape,
                                  const Vec3<int>& work_group,
                                  const Vec4<int>& block);
int64_t GetGroupsCountForLinearWHS(const BHWC& dst_shape,
                                   const Vec3<int>& work_group,
                                   const Vec4<int>& block);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_CONV_GENERIC_PARAMS_H_
