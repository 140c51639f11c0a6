/*
 * Checks the work-group generators on hand-traced grids: divisor order, the aligned fallback, the
 * Apple rule, each heuristic, the multiple-of enumerations, which tuning types append and which
 * replace, the CPU-device shrink and the first-fit pick. Vulkan() and Apple() build device
 * descriptions with fixed limits, and sizes are compared as Str text so a failure prints the
 * triple.
 */
#include "sorvane/common/task/work_group_picking.h"

#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace sorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using V = Vec3<int>;

// Limits of 1024, 1024 and 64 per axis and 1024 invocations in total.
GpuInfo Vulkan() {
  GpuInfo info;
  info.gpu_api = GpuApi::kVulkan;
  info.vulkan_info.max_compute_work_group_invocations = 1024;
  info.vulkan_info.max_compute_work_group_size[0] = 1024;
  info.vulkan_info.max_compute_work_group_size[1] = 1024;
  info.vulkan_info.max_compute_work_group_size[2] = 64;
  return info;
}

GpuInfo Apple() {
  GpuInfo info = Vulkan();
  // Only the vendor differs, so AppendCandidates takes its Apple branch for either tuning type.
  info.vendor = GpuVendor::kApple;
  return info;
}

std::string Str(const V& v) { return absl::StrCat(v.x, ",", v.y, ",", v.z); }

TEST(WorkGroupPickingTest, DivisorsInDiscoveryOrder) {
  const auto p = WorkGroupSizeAlignment::PRECISE;
  EXPECT_THAT(GetPossibleSizes(1, p), ElementsAre(1));
  EXPECT_THAT(GetPossibleSizes(7, p), ElementsAre(1, 7));
  // Pairs (1, 12), (2, 6), (3, 4) appear in that order; 100 lists 10 once because 100 / 10 equals
  // 10.
  EXPECT_THAT(GetPossibleSizes(12, p), ElementsAre(1, 12, 2, 6, 3, 4));
  EXPECT_THAT(GetPossibleSizes(100, p),
              ElementsAre(1, 100, 2, 50, 4, 25, 5, 20, 10));
  const auto p3 = WorkGroupSizeAlignment::PRECISE;
  // Divisors of 8 come as 1, 8, 2, 4; only totals from 32 to 256 survive, giving 64, 32 and 32
  // threads.
  EXPECT_THAT(
      GenerateWorkGroupSizes(V(8, 8, 1), 32, 256, V(256, 256, 64), p3, p3, p3),
      ElementsAre(V(8, 8, 1), V(8, 4, 1), V(4, 8, 1)));
}

TEST(WorkGroupPickingTest, AlignedFallbackForSmallGrids) {
  // The seed entry shows the call replaces the list. Grid x 3 has no size of 32 threads, so the
  // fallback runs: a = 1 gives (3, 1, 1) for all 16 (b, c), a = 2 gives 2, which does not divide
  // 3, and a = 3 and a = 4 give 1 for 32 more; the small pass then adds (1, 1, 1) and (3, 1, 1).
  std::vector<V> sizes = {V(9, 9, 9)};
  GenerateWorkGroupSizesAlignedToGrid(V(3, 1, 1), V(256, 256, 64), 256, &sizes);
  std::vector<V> expected(16, V(3, 1, 1));
  expected.insert(expected.end(), 32, V(1, 1, 1));
  expected.push_back(V(1, 1, 1));
  expected.push_back(V(3, 1, 1));
  EXPECT_THAT(sizes, ElementsAreArray(expected));
}

TEST(WorkGroupPickingTest, AppleSizes) {
  struct Case {
    V grid;
    V expected;
  };
  // (2, 3, 5): 2 % 4 = 2 and 3 % 4 = 3 give 4 and 4, and z = min(5, 32 / 16) = 2. (100, 100, 100):
  // 8 and 8 leave 32 / 64 = 0, so z is 1.
  for (const Case& c : std::vector<Case>{{V(2, 3, 5), V(4, 4, 2)},
                                         {V(1, 1, 10), V(1, 1, 10)},
                                         {V(100, 100, 100), V(8, 8, 1)},
                                         {V(100, 3, 7), V(8, 4, 1)}}) {
    SCOPED_TRACE(Str(c.grid));
    for (TuningType tuning : {TuningType::kExhaustive, TuningType::kFast}) {
      std::vector<V> sizes;
      GetPossibleWorkGroups(tuning, Apple(), KernelInfo{0, 1024}, c.grid,
                            &sizes);
      EXPECT_THAT(sizes, ElementsAre(c.expected));
    }
  }
}

TEST(WorkGroupPickingTest, HeuristicSizes) {
  struct Case {
    const char* name;
    V actual;
    V expected;
  };
  // linear z 6: Z128(6) = 2 leaves limit 256, which divides 512. 128 large: z = 4 leaves limit
  // 128, so only table shapes; (16, 8) and (8, 16) both waste 8000 and (16, 8) is first. 128 odd:
  // the best waste of 343 is first met at (64, 2), since 128-wide sizes pad 95 columns. conv z 32:
  // z = 32 leaves m = 8, x = 8, t = 1.
  for (const Case& c : std::vector<Case>{
           {"fast 100x100", GetWorkGroup(V(100, 100, 1), 256), V(50, 5, 1)},
           {"fast z 16", GetWorkGroup(V(7, 5, 16), 256), V(4, 5, 8)},
           {"fast z 21", GetWorkGroup(V(1, 1, 21), 256), V(1, 1, 7)},
           {"conv 100x100", GetWorkGroupConv(V(100, 100, 1), 1024, 64),
            V(100, 2, 1)},
           {"conv even y", GetWorkGroupConv(V(20, 4, 1), 1024, 64),
            V(20, 2, 1)},
           {"conv odd y", GetWorkGroupConv(V(20, 5, 1), 1024, 64), V(20, 5, 1)},
           {"conv z 32", GetWorkGroupConv(V(10, 10, 32), 1024, 64),
            V(8, 1, 32)},
           {"linear 300", GetWorkGroupXY128ConvLinear(V(300, 1, 1)),
            V(384, 1, 1)},
           {"linear 384", GetWorkGroupXY128ConvLinear(V(384, 1, 1)),
            V(384, 1, 1)},
           {"linear 520", GetWorkGroupXY128ConvLinear(V(520, 1, 1)),
            V(128, 1, 1)},
           {"linear z 6", GetWorkGroupXY128ConvLinear(V(512, 7, 6)),
            V(256, 1, 2)},
           {"linear 100", GetWorkGroupXY128ConvLinear(V(100, 1, 1)),
            V(128, 1, 1)},
           {"128 small", GetWorkGroupXY128Conv(V(16, 8, 4)), V(16, 8, 4)},
           {"128 tie", GetWorkGroupXY128Conv(V(17, 8, 1)), V(32, 4, 1)},
           {"128 square", GetWorkGroupXY128Conv(V(100, 100, 1)), V(16, 8, 1)},
           {"128 large", GetWorkGroupXY128Conv(V(1000, 1000, 12)), V(16, 8, 4)},
           {"128 odd", GetWorkGroupXY128Conv(V(33, 9, 1)), V(64, 2, 1)},
           {"128 simple", GetWorkGroupXY128Simple(V(1, 1, 1)), V(16, 8, 1)},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Str(c.actual), Str(c.expected));
  }
}

// Empty grids and zero limits reach the generators before an operation
// refuses them: no generator divides by zero, and every size it gives has
// extents of at least 1.
TEST(WorkGroupPickingTest, EmptyGridsAndZeroLimitsGiveNoTrap) {
  const auto positive = [](const V& v) {
    return v.x >= 1 && v.y >= 1 && v.z >= 1;
  };
  for (const V& grid : {V(0, 0, 0), V(0, 5, 1), V(5, 0, 3), V(4, 4, 0)}) {
    SCOPED_TRACE(Str(grid));
    for (int max : {0, 1, 256}) {
      // A max of 0 still gives a budget m of 1.
      EXPECT_TRUE(positive(GetWorkGroup(grid, max))) << max;
      EXPECT_TRUE(positive(GetWorkGroupConv(grid, max, 16))) << max;
      // max_z_size 0 skips the divisor loop, leaving z at 1.
      EXPECT_TRUE(positive(GetWorkGroupConv(grid, max, 0))) << max;
    }
    std::vector<V> sizes;
    // Any small size divides a grid axis of 0, so the third pass can still produce entries; only
    // their extents are checked.
    GenerateWorkGroupSizesAlignedToGrid(grid, V(256, 256, 64), 256, &sizes);
    for (const V& size : sizes) EXPECT_TRUE(positive(size)) << Str(size);
    // Multiplier 0 returns right after clearing, before any division.
    GetPossibleWorkGroupsXMultipleOf(0, GpuInfo(), KernelInfo{0, 256}, grid,
                                     WorkGroupSizeAlignment::PRECISE, &sizes);
    EXPECT_TRUE(sizes.empty());
    GetPossibleWorkGroupsXYMultipleOf(0, GpuInfo(), KernelInfo{0, 256}, grid,
                                      WorkGroupSizeAlignment::PRECISE, &sizes);
    EXPECT_TRUE(sizes.empty());
  }
}

TEST(WorkGroupPickingTest, MultiplesOf128) {
  std::vector<V> sizes = {V(1, 1, 1)};
  // x runs 128, then 256 (384 exceeds max 256); y and z come from the divisors 1 and 2, and (128,
  // 2, 2), at 512 threads, is dropped.
  GetPossibleWorkGroupsXMultipleOf(128, Vulkan(), KernelInfo{0, 256},
                                   V(300, 2, 2),
                                   WorkGroupSizeAlignment::PRECISE, &sizes);
  EXPECT_THAT(sizes, ElementsAre(V(128, 1, 1), V(128, 1, 2), V(128, 2, 1),
                                 V(256, 1, 1)));
  // max 64 is below the multiplier, so the earlier list is emptied.
  GetPossibleWorkGroupsXMultipleOf(128, Vulkan(), KernelInfo{0, 64},
                                   V(300, 2, 2),
                                   WorkGroupSizeAlignment::PRECISE, &sizes);
  EXPECT_TRUE(sizes.empty());
  // With max 128 only x*y = 128 passes, one for each power-of-two split, x ascending.
  GetPossibleWorkGroupsXYMultipleOf(128, Vulkan(), KernelInfo{0, 128},
                                    V(8, 8, 1), WorkGroupSizeAlignment::PRECISE,
                                    &sizes);
  EXPECT_THAT(sizes,
              ElementsAre(V(1, 128, 1), V(2, 64, 1), V(4, 32, 1), V(8, 16, 1),
                          V(16, 8, 1), V(32, 4, 1), V(64, 2, 1), V(128, 1, 1)));
}

TEST(WorkGroupPickingTest, TuningTypes) {
  std::vector<V> sizes;
  // A value outside the enum falls through the switch to (8, 4, 1).
  GetPossibleWorkGroups(static_cast<TuningType>(2), Vulkan(),
                        KernelInfo{0, 1024}, V(64, 64, 4), &sizes);
  EXPECT_THAT(sizes, ElementsAre(V(8, 4, 1)));
  // kFast appends: the earlier (8, 4, 1) stays in front of the heuristic (50, 5, 1).
  GetPossibleWorkGroups(TuningType::kFast, Vulkan(), KernelInfo{0, 256},
                        V(100, 100, 1), &sizes);
  EXPECT_THAT(sizes, ElementsAre(V(8, 4, 1), V(50, 5, 1)));
  // kExhaustive replaces the list with the aligned sizes.
  GetPossibleWorkGroups(TuningType::kExhaustive, Vulkan(), KernelInfo{0, 256},
                        V(8, 8, 1), &sizes);
  EXPECT_THAT(sizes, ElementsAre(V(8, 8, 1), V(8, 4, 1), V(4, 8, 1)));
  GpuInfo adreno = Vulkan();
  adreno.vendor = GpuVendor::kQualcomm;
  // (8, 1, 32) needs a z cap of at least 32; a cap of 16 would give (10, 1, 16).
  GetPossibleWorkGroupsConv(TuningType::kFast, adreno, KernelInfo{0, 1024},
                            V(10, 10, 32), &sizes);
  EXPECT_EQ(Str(sizes.back()), Str(V(8, 1, 32)));
}

// A CPU-type device runs a group on one thread: groups are shrunk until
// there are enough for every thread, but not below 8 along a wide x.
TEST(WorkGroupPickingTest, CpuDevicesGetEnoughGroups) {
  GpuInfo cpu = Vulkan();
  cpu.cpu_device = true;
  struct Case {
    V grid;
    V gpu;
    V cpu;
  };
  // 33x33: halving y from 33 to 1 raises the group count from 2 to 66. 65x9: y reaches 1 at 18
  // groups, then x halves 33, 17, 9 to reach 72. 257x257x6 already has 2 * 86 * 3 groups. 2x2: x
  // of 1 is already under its floor of 2, so the loop stops at (1, 1, 1).
  for (const Case& c : std::vector<Case>{
           // A concatenation's 33x33 grid: 2 groups of 17x33 on a GPU.
           {V(33, 33, 1), V(17, 33, 1), V(17, 1, 1)},
           {V(65, 9, 1), V(33, 9, 1), V(9, 1, 1)},
           // Enough groups already: the GPU's size.
           {V(257, 257, 6), V(129, 3, 2), V(129, 3, 2)},
           {V(1024, 1024, 8), V(128, 1, 8), V(128, 1, 8)},
           {V(2, 2, 1), V(1, 2, 1), V(1, 1, 1)},
       }) {
    SCOPED_TRACE(Str(c.grid));
    std::vector<V> sizes;
    // Both runs start from an empty list, so exactly one candidate is expected.
    GetPossibleWorkGroups(TuningType::kFast, Vulkan(), KernelInfo{0, 1024},
                          c.grid, &sizes);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(Str(sizes[0]), Str(c.gpu));
    sizes.clear();
    GetPossibleWorkGroups(TuningType::kFast, cpu, KernelInfo{0, 1024}, c.grid,
                          &sizes);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(Str(sizes[0]), Str(c.cpu));
  }
}

TEST(WorkGroupPickingTest, FirstSuitable) {
  EXPECT_EQ(GetFirstSuitableWorkGroup({}, 256), V(1, 1, 1));
  // (32, 32, 1) is 1024 threads, over 256, so the second entry is taken.
  EXPECT_EQ(GetFirstSuitableWorkGroup({V(32, 32, 1), V(16, 16, 1)}, 256),
            V(16, 16, 1));
  EXPECT_EQ(GetFirstSuitableWorkGroup({V(32, 32, 1)}, 256), V(1, 1, 1));
}

}  // namespace
}  // namespace sorvane
