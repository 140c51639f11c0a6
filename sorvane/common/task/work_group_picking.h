#ifndef SORVANE_COMMON_TASK_WORK_GROUP_PICKING_H_
#define SORVANE_COMMON_TASK_WORK_GROUP_PICKING_H_

// Candidate work-group sizes for a kernel's grid. A backend that tunes times
// every candidate; one that does not takes the first, so order matters. All
// arithmetic is 32-bit with truncating division; grids and sizes are
// positive.

#include <cstdint>
#include <vector>

#include "sorvane/common/gpu_info.h"
#include "sorvane/common/types.h"

namespace sorvane {

// Work groups a dispatch should have on a CPU-type device, which runs each
// group on one of its threads: a few per thread, so that they finish
// together.
inline constexpr int64_t kCpuDeviceMinWorkGroups = 64;

enum class TuningType : int32_t {
  // Every size that divides the grid.
  kExhaustive = 0,
  // One heuristic size.
  kFast = 1,
};

enum class WorkGroupSizeAlignment : int32_t {
  // Sizes that divide the grid exactly.
  PRECISE = 0,
  // Any size; the divisors are offered as for PRECISE.
  NO_ALIGNMENT = 1,
};

// Facts about a compiled kernel that the backend passes to the work-group
// hooks of an operation.
struct KernelInfo {
  // 0 when the backend does not know it.
  int register_footprint_per_thread = 0;
  // The largest x*y*z the kernel may be launched with.
  int max_work_group_size = 0;
};

// The divisors of `number` in discovery order (1, n, 2, n/2, ...).
std::vector<int> GetPossibleSizes(int number, WorkGroupSizeAlignment alignment);

std::vector<Vec3<int>> GenerateWorkGroupSizes(
    const Vec3<int>& grid, int min_work_group_total_size,
    int max_work_group_total_size, const Vec3<int>& max_work_group_sizes,
    WorkGroupSizeAlignment x_alignment, WorkGroupSizeAlignment y_alignment,
    WorkGroupSizeAlignment z_alignment);

// Replaces `work_groups` by the sizes of at least 32 threads that divide the
// grid, or by small divisor sizes when there are none.
void GenerateWorkGroupSizesAlignedToGrid(const Vec3<int>& grid,
                                         const Vec3<int>& max_work_group_size,
                                         int max_work_group_invocations,
                                         std::vector<Vec3<int>>* work_groups);

// Appends (or, for kExhaustive, replaces with) the general candidates.
void GetPossibleWorkGroups(TuningType tuning_type, const GpuInfo& gpu_info,
                           const KernelInfo& kernel_info, const Vec3<int>& grid,
                           std::vector<Vec3<int>>* work_groups);
// The same with the convolution heuristic for kFast.
void GetPossibleWorkGroupsConv(TuningType tuning_type, const GpuInfo& gpu_info,
                               const KernelInfo& kernel_info,
                               const Vec3<int>& grid,
                               std::vector<Vec3<int>>* work_groups);

// Replace `work_groups` by power-of-two x*y sizes that are multiples of
// `multiplier` (x*y) or by x sizes that are multiples of it (x).
void GetPossibleWorkGroupsXYMultipleOf(int multiplier, const GpuInfo& gpu_info,
                                       const KernelInfo& kernel_info,
                                       const Vec3<int>& grid,
                                       WorkGroupSizeAlignment z_alignment,
                                       std::vector<Vec3<int>>* work_groups);
void GetPossibleWorkGroupsXMultipleOf(int multiplier, const GpuInfo& gpu_info,
                                      const KernelInfo& kernel_info,
                                      const Vec3<int>& grid,
                                      WorkGroupSizeAlignment z_alignment,
                                      std::vector<Vec3<int>>* work_groups);

Vec3<int> GetWorkGroup(const Vec3<int>& grid, int max_size);
Vec3<int> GetWorkGroupConv(const Vec3<int>& grid, int max_size, int max_z_size);
Vec3<int> GetWorkGroupXY128Simple(const Vec3<int>& grid);
Vec3<int> GetWorkGroupXY128Conv(const Vec3<int>& grid);
Vec3<int> GetWorkGroupXY128ConvLinear(const Vec3<int>& grid);

// The first entry of at most `max_work_group_size` threads; (1, 1, 1) when
// there is none.
Vec3<int> GetFirstSuitableWorkGroup(const std::vector<Vec3<int>>& wgs,
                                    int max_work_group_size);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASK_WORK_GROUP_PICKING_H_
