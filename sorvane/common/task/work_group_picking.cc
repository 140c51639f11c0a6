/*
 * Builds the candidate work-group sizes that operations offer a backend. GetPossibleWorkGroups and
 * GetPossibleWorkGroupsConv share AppendCandidates: Apple devices get one size from a divisibility
 * rule, kExhaustive replaces the list with the grid-dividing sizes of
 * GenerateWorkGroupSizesAlignedToGrid, and kFast appends one heuristic size from GetWorkGroup or
 * GetWorkGroupConv, shrunk by EnoughGroupsForThreads on a CPU-type device. The other generators
 * stand alone: multiple-of enumerations that replace the list, fixed 128-thread heuristics, and
 * GetFirstSuitableWorkGroup, whose result depends on the list's order.
 */
#include "sorvane/common/task/work_group_picking.h"

#include <algorithm>
#include <vector>

namespace sorvane {
namespace {

// Lower bound on x*y*z for the first aligned pass; a grid with no dividing size that large falls
// through to the small-size passes.
constexpr int kMinThreadsForAlignedSizes = 32;

// The 128-thread (x, y) sizes, in the order ties are broken.
constexpr int kSizes128[8][2] = {{128, 1}, {64, 2}, {32, 4}, {16, 8},
                                 {8, 16},  {4, 32}, {2, 64}, {1, 128}};

// Per-axis device limits, checked by the exhaustive and multiple-of generators.
Vec3<int> MaxSizes(const GpuInfo& gpu_info) {
  return Vec3<int>(gpu_info.GetMaxWorkGroupSizeForX(),
                   gpu_info.GetMaxWorkGroupSizeForY(),
                   gpu_info.GetMaxWorkGroupSizeForZ());
}

// Picks 8, 4, 2 or 1 for one axis: the largest step whose remainder is zero or at least half the
// step, or whose grid spans at least two steps. Grid 3: 3 % 8 = 3 and 3 < 16, but 3 % 4 = 3 >= 2,
// so 4. Grid 1 passes no test and gives 1.
int GetOptimalSizeForApple(int grid_size) {
  if (grid_size % 8 == 0 || grid_size % 8 >= 4 || grid_size >= 16) return 8;
  if (grid_size % 4 == 0 || grid_size % 4 >= 2 || grid_size >= 8) return 4;
  if (grid_size % 2 == 0 || grid_size >= 4) return 2;
  return 1;
}

Vec3<int> GetWorkGroupSizeForApple(const Vec3<int>& grid) {
  const int x = GetOptimalSizeForApple(grid.x);
  const int y = GetOptimalSizeForApple(grid.y);
  // z fills the group up to 32 threads without passing grid.z; with x = y = 8 the quotient 32 / 64
  // is 0 and the max keeps z at 1.
  const int z = std::min(grid.z, std::max(1, 32 / (x * y)));
  return Vec3<int>(x, y, z);
}

void GetWorkGroupsAlignedToGrid(const GpuInfo& gpu_info,
                                const KernelInfo& kernel_info,
                                const Vec3<int>& grid,
                                std::vector<Vec3<int>>* work_groups) {
  // Assigns, so the caller's list is replaced rather than appended to.
  GenerateWorkGroupSizesAlignedToGrid(
      grid, MaxSizes(gpu_info), kernel_info.max_work_group_size, work_groups);
}

// The z of the 128-thread heuristics: 4, 2, 3 or 1.
int Z128(int grid_z) {
  // Grid z 6 gives 2, 9 gives 3, 12 gives 4; the 128-thread heuristics then divide 512 by it.
  if (grid_z % 4 == 0) return 4;
  if (grid_z % 2 == 0) return 2;
  return grid_z % 3 == 0 ? 3 : 1;
}

// (n + d - 1) / d in int; each caller in this file passes a d of at least 1.
int DivideRoundUp(int n, int d) { return (n + d - 1) / d; }

// A CPU-type device runs each work group on one of its threads: `size`
// halved, z first and x last, until the grid has enough groups for all of
// them (a 17x33 group over a 33x33 grid kept 2 threads busy). Not below 8
// along x, one vector of lanes, where the grid is that wide: tiny groups
// over a large grid cost more in per-group overhead than they spread.
Vec3<int> EnoughGroupsForThreads(const Vec3<int>& grid, Vec3<int> size) {
  // Group count for a candidate, widened to int64_t before the three axis counts are multiplied.
  const auto groups = [&grid](const Vec3<int>& s) {
    return int64_t{DivideRoundUp(grid.x, s.x)} * DivideRoundUp(grid.y, s.y) *
           DivideRoundUp(grid.z, s.z);
  };
  // The x floor is 8, or the grid's own width (at least 1) when the grid is narrower.
  const int min_x = std::clamp(grid.x, 1, 8);
  // Each pass shrinks one axis or breaks, so the loop ends; a grid too small for the target stops
  // with every axis at its floor.
  while (groups(size) < kCpuDeviceMinWorkGroups) {
    if (size.z > 1) {
      // Rounding up keeps each extent at least 1: 3 becomes 2, then 1.
      size.z = DivideRoundUp(size.z, 2);
    } else if (size.y > 1) {
      size.y = DivideRoundUp(size.y, 2);
    } else if (size.x > min_x) {
      size.x = std::max(DivideRoundUp(size.x, 2), min_x);
    } else {
      break;
    }
  }
  return size;
}

// Appends the candidates both generators share; `fast` is the kFast one.
void AppendCandidates(TuningType tuning_type, const GpuInfo& gpu_info,
                      const KernelInfo& kernel_info, const Vec3<int>& grid,
                      const Vec3<int>& fast,
                      std::vector<Vec3<int>>* work_groups) {
  // Returns before tuning_type is read, so both tuning types append the same single size on Apple.
  if (gpu_info.IsApple()) {
    work_groups->push_back(GetWorkGroupSizeForApple(grid));
    return;
  }
  switch (tuning_type) {
    case TuningType::kExhaustive:
      GetWorkGroupsAlignedToGrid(gpu_info, kernel_info, grid, work_groups);
      return;
    case TuningType::kFast:
      work_groups->push_back(gpu_info.IsCpuDevice()
                                 ? EnoughGroupsForThreads(grid, fast)
                                 : fast);
      return;
  }
  // Reached only by a tuning_type value outside the enum, which gets the fixed size (8, 4, 1).
  work_groups->push_back(Vec3<int>(8, 4, 1));
}

}  // namespace

// The alignment argument is ignored. Trial division up to the square root emits each divisor pair
// together, so 12 gives 1, 12, 2, 6, 3, 4; a number of 0 or less gives an empty list.
std::vector<int> GetPossibleSizes(int number, WorkGroupSizeAlignment) {
  std::vector<int> sizes;
  for (int i = 1; i * i <= number; ++i) {
    if (number % i == 0) {
      sizes.push_back(i);
      if (number / i != i) sizes.push_back(number / i);
    }
  }
  return sizes;
}

std::vector<Vec3<int>> GenerateWorkGroupSizes(
    const Vec3<int>& grid, int min_work_group_total_size,
    int max_work_group_total_size, const Vec3<int>& max_work_group_sizes,
    WorkGroupSizeAlignment x_alignment, WorkGroupSizeAlignment y_alignment,
    WorkGroupSizeAlignment z_alignment) {
  // x outermost and z innermost fix the output order. Grid 8x8x1 with totals 32 to 256 keeps (8,
  // 8, 1), (8, 4, 1), (4, 8, 1).
  std::vector<Vec3<int>> work_groups;
  for (int x : GetPossibleSizes(grid.x, x_alignment)) {
    for (int y : GetPossibleSizes(grid.y, y_alignment)) {
      for (int z : GetPossibleSizes(grid.z, z_alignment)) {
        if (x > max_work_group_sizes.x || y > max_work_group_sizes.y ||
            z > max_work_group_sizes.z) {
          continue;
        }
        const int total = x * y * z;
        if (total >= min_work_group_total_size &&
            total <= max_work_group_total_size) {
          work_groups.push_back(Vec3<int>(x, y, z));
        }
      }
    }
  }
  return work_groups;
}

void GenerateWorkGroupSizesAlignedToGrid(const Vec3<int>& grid,
                                         const Vec3<int>& max_work_group_size,
                                         int max_work_group_invocations,
                                         std::vector<Vec3<int>>* work_groups) {
  *work_groups = GenerateWorkGroupSizes(
      grid, kMinThreadsForAlignedSizes, max_work_group_invocations,
      max_work_group_size, WorkGroupSizeAlignment::PRECISE,
      WorkGroupSizeAlignment::PRECISE, WorkGroupSizeAlignment::PRECISE);
  // Only small grids get past here: no divisor triple reaches 32 threads within the limits, or an
  // axis is empty.
  if (!work_groups->empty()) return;
  const auto fits = [&](const Vec3<int>& size) {
    // An empty grid axis gives extents of 0: no size divides it.
    if (size.x < 1 || size.y < 1 || size.z < 1) return false;
    return size.x <= max_work_group_size.x && size.y <= max_work_group_size.y &&
           size.z <= max_work_group_size.z &&
           size.x * size.y * size.z <= max_work_group_invocations &&
           grid.x % size.x == 0 && grid.y % size.y == 0 && grid.z % size.z == 0;
  };
  // Second pass: the grid cut into 1 to 4 pieces per axis, kept only when a piece divides its
  // axis. Duplicates stay: grid x 3 gives 1 for both a = 3 and a = 4.
  for (int a = 1; a <= 4; ++a) {
    for (int b = 1; b <= 4; ++b) {
      for (int c = 1; c <= 4; ++c) {
        const Vec3<int> size(DivideRoundUp(grid.x, a), DivideRoundUp(grid.y, b),
                             DivideRoundUp(grid.z, c));
        if (fits(size)) work_groups->push_back(size);
      }
    }
  }
  // Third pass: every size up to 4 per axis that divides the grid, appended after the second pass.
  for (int i = 1; i <= 4; ++i) {
    for (int j = 1; j <= 4; ++j) {
      for (int k = 1; k <= 4; ++k) {
        if (fits(Vec3<int>(i, j, k)))
          work_groups->push_back(Vec3<int>(i, j, k));
      }
    }
  }
}

Vec3<int> GetWorkGroup(const Vec3<int>& grid, int max_size) {
  int z = 1;
  // z prefers 8, 4, 2, then the odd divisors 7, 5, 3, 1: grid z 16 gives 8, 21 gives 7.
  if (grid.z % 8 == 0) {
    z = 8;
  } else if (grid.z % 4 == 0) {
    z = 4;
  } else if (grid.z % 2 == 0) {
    z = 2;
  } else {
    for (int candidate : {7, 5, 3, 1}) {
      if (grid.z % candidate == 0) {
        z = candidate;
        break;
      }
    }
  }
  // An empty grid or a maximum below z still gives a size of at least 1
  // per axis; the operation refuses the empty grid before dispatch.
  const int m = std::max(max_size / z, 1);
  // x covers half the grid rounded up, and y takes what the budget leaves: 100x100 at 256 gives x
  // = 50, y = min(100, 256 / 50) = 5.
  const int x = std::max(std::min(grid.x / 2 + grid.x % 2, m), 1);
  const int y = std::max(std::min(grid.y, m / x), 1);
  return Vec3<int>(x, y, z);
}

Vec3<int> GetWorkGroupConv(const Vec3<int>& grid, int max_size,
                           int max_z_size) {
  int z = 1;
  // Largest divisor of grid.z up to max_z_size; a max_z_size below 1 skips the loop and leaves z
  // at 1.
  for (int candidate = max_z_size; candidate >= 1; --candidate) {
    if (grid.z % candidate == 0) {
      z = candidate;
      break;
    }
  }
  // The thread budget is capped at 256 whatever max_size is, then shared out by z.
  const int m = std::max(std::min(max_size, 256) / z, 1);
  // x never exceeds m, so t below is at least 1.
  const int x = std::max(std::min(grid.x, m), 1);
  const int t = m / x;
  // An even y that fits is halved; any other y is clamped to t. 20x4 gives y = 2, 20x5 gives 5,
  // and 100x100 gives t = 256 / 100 = 2.
  const int y =
      grid.y > t || grid.y % 2 == 1 ? std::min(grid.y, t) : grid.y / 2;
  return Vec3<int>(x, std::max(y, 1), z);
}

void GetPossibleWorkGroups(TuningType tuning_type, const GpuInfo& gpu_info,
                           const KernelInfo& kernel_info, const Vec3<int>& grid,
                           std::vector<Vec3<int>>* work_groups) {
  // The heuristic is computed only for kFast; other types pass a default Vec3 that
  // AppendCandidates never reads.
  AppendCandidates(tuning_type, gpu_info, kernel_info, grid,
                   tuning_type == TuningType::kFast
                       ? GetWorkGroup(grid, kernel_info.max_work_group_size)
                       : Vec3<int>(),
                   work_groups);
}

void GetPossibleWorkGroupsConv(TuningType tuning_type, const GpuInfo& gpu_info,
                               const KernelInfo& kernel_info,
                               const Vec3<int>& grid,
                               std::vector<Vec3<int>>* work_groups) {
  Vec3<int> fast;
  if (tuning_type == TuningType::kFast) {
    // Non-3xx Adreno devices allow z up to 64 and others 16, both capped by the device z limit.
    // Grid z 32 then gives (8, 1, 32) under a cap of 64, but (10, 1, 16) under 16.
    const int max_z =
        gpu_info.IsAdreno() && !gpu_info.adreno_info.IsAdreno3xx() ? 64 : 16;
    fast =
        GetWorkGroupConv(grid, kernel_info.max_work_group_size,
                         std::min(gpu_info.GetMaxWorkGroupSizeForZ(), max_z));
  }
  AppendCandidates(tuning_type, gpu_info, kernel_info, grid, fast, work_groups);
}

void GetPossibleWorkGroupsXYMultipleOf(int multiplier, const GpuInfo& gpu_info,
                                       const KernelInfo& kernel_info,
                                       const Vec3<int>& grid,
                                       WorkGroupSizeAlignment z_alignment,
                                       std::vector<Vec3<int>>* work_groups) {
  work_groups->clear();
  // Returns before the modulus by multiplier below, which would divide by zero for 0.
  if (multiplier < 1) return;
  const int max = kernel_info.max_work_group_size;
  const std::vector<int> zs = GetPossibleSizes(grid.z, z_alignment);
  const Vec3<int> limits = MaxSizes(gpu_info);
  // x and y run over powers of two up to max, x ascending first: multiplier 128 with max 128 gives
  // (1, 128, 1) first and (128, 1, 1) last.
  for (int x = 1; x <= max; x *= 2) {
    for (int y = 1; y <= max; y *= 2) {
      if (x * y > max || (x * y) % multiplier != 0) continue;
      for (int z : zs) {
        if (x * y * z <= max && x <= limits.x && y <= limits.y &&
            z <= limits.z) {
          work_groups->push_back(Vec3<int>(x, y, z));
        }
      }
    }
  }
}

void GetPossibleWorkGroupsXMultipleOf(int multiplier, const GpuInfo& gpu_info,
                                      const KernelInfo& kernel_info,
                                      const Vec3<int>& grid,
                                      WorkGroupSizeAlignment z_alignment,
                                      std::vector<Vec3<int>>* work_groups) {
  work_groups->clear();
  const int max = kernel_info.max_work_group_size;
  // With max below multiplier no x could qualify, so the list stays empty.
  if (multiplier < 1 || max < multiplier) return;
  const std::vector<int> ys =
      GetPossibleSizes(grid.y, WorkGroupSizeAlignment::PRECISE);
  const std::vector<int> zs = GetPossibleSizes(grid.z, z_alignment);
  const Vec3<int> limits = MaxSizes(gpu_info);
  // x steps by multiplier up to the first multiple covering grid.x, and not past max: grid x 300
  // with 128 and max 256 tries 128 and 256; 384 would cover 300 but exceeds max.
  for (int x = multiplier; x < grid.x + multiplier && x <= max;
       x += multiplier) {
    for (int y : ys) {
      for (int z : zs) {
        if (x <= limits.x && y <= limits.y && z <= limits.z &&
            x * y * z <= max) {
          work_groups->push_back(Vec3<int>(x, y, z));
        }
      }
    }
  }
}

Vec3<int> GetWorkGroupXY128Simple(const Vec3<int>&) {
  // The grid is not read.
  return Vec3<int>(16, 8, 1);
}

Vec3<int> GetWorkGroupXY128ConvLinear(const Vec3<int>& grid) {
  const int z = Z128(grid.z);
  int x = 128;
  // Wider x is tried only when z leaves room for 256 threads, so z of 3 or 4 keeps 128.
  const int limit = 512 / z;
  if (grid.x > 128 && limit >= 256) {
    const int rounded = DivideRoundUp(grid.x, 128) * 128;
    // Keeps the largest step of 128, from 256 up to limit, that divides grid.x rounded up to 128:
    // 300 rounds to 384, which 384 divides; 520 rounds to 640, which no step up to 512 divides, so
    // x stays 128.
    for (int s = 256; s <= limit; s += 128) {
      if (rounded % s == 0) x = s;
    }
  }
  return Vec3<int>(x, 1, z);
}

Vec3<int> GetWorkGroupXY128Conv(const Vec3<int>& grid) {
  const int z = Z128(grid.z);
  if (grid.x <= 16 && grid.y <= 8) return Vec3<int>(16, 8, z);
  // z is at most 4, so limit is at least 128 and every table shape fits.
  const int limit = 512 / z;
  // Work items the groups add beyond the grid.
  const auto waste = [&](int w, int h) {
    const int px = grid.x % w == 0 ? 0 : w - grid.x % w;
    const int py = grid.y % h == 0 ? 0 : h - grid.y % h;
    // The padded area (gx + px)(gy + py) minus the grid area gx * gy.
    return (grid.x + px) * py + px * grid.y;
  };
  // best is the least waste over the eight table shapes.
  int best = waste(kSizes128[0][0], kSizes128[0][1]);
  for (const auto& size : kSizes128)
    best = std::min(best, waste(size[0], size[1]));
  // Table order, then multiples of each shape up to limit threads; the first size whose waste
  // equals best wins. 17x8: (32, 4) and (16, 8) both pad 15 columns for a waste of 120, and (32,
  // 4) comes first.
  for (const auto& size : kSizes128) {
    const int w = size[0], h = size[1];
    if (h > limit) continue;
    for (int ch = h; w * ch <= limit; ch += h) {
      for (int cw = w; cw * ch <= limit; cw += w) {
        if (waste(cw, ch) == best) return Vec3<int>(cw, ch, z);
      }
    }
  }
  return Vec3<int>(16, 8, z);
}

Vec3<int> GetFirstSuitableWorkGroup(const std::vector<Vec3<int>>& wgs,
                                    int max_work_group_size) {
  for (const Vec3<int>& wg : wgs) {
    // The first fitting entry wins even when a later one fits better.
    if (wg.x * wg.y * wg.z <= max_work_group_size) return wg;
  }
  return Vec3<int>(1, 1, 1);
}

}  // namespace sorvane
