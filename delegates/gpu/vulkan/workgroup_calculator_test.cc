/*
 * Tests WorkgroupCalculator four ways: a table of vendor, workload and level cases, a hand-traced
 * case of the halving cut, a randomized sweep of the output's invariants, and the comparator on
 * its own. Device builds a GpuInfo with chosen limits, and Calculate wraps a fresh calculator
 * around a ShaderCode. Results are compared as "(x, y, z)" strings so that failures print
 * readably.
 */
#include "delegates/gpu/vulkan/workgroup_calculator.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using Level = WorkgroupCalculator::OptimizationLevel;
using Size = Vec3<uint32_t>;
using ::testing::ElementsAreArray;

std::string Show(const Size& s) {
  return absl::StrCat("(", s.x, ", ", s.y, ", ", s.z, ")");
}

std::vector<std::string> Show(const std::vector<Size>& sizes) {
  std::vector<std::string> shown;
  for (const Size& s : sizes) shown.push_back(Show(s));
  return shown;
}

// Sets the vendor, the Vulkan API and the per-axis and total work-group limits; every other
// GpuInfo field keeps its default.
GpuInfo Device(GpuVendor vendor, int max_x, int max_y, int max_z,
               int max_total) {
  GpuInfo info;
  info.vendor = vendor;
  info.gpu_api = GpuApi::kVulkan;
  info.vulkan_info.max_compute_work_group_size[0] = max_x;
  info.vulkan_info.max_compute_work_group_size[1] = max_y;
  info.vulkan_info.max_compute_work_group_size[2] = max_z;
  info.vulkan_info.max_compute_work_group_invocations = max_total;
  return info;
}

std::vector<Size> Calculate(const GpuInfo& info, Size workload, Level level) {
  ShaderCode shader;
  shader.workload = workload;
  return WorkgroupCalculator(info).Calculate(shader, level);
}

TEST(WorkgroupCalculatorTest, Rows) {
  const GpuInfo adreno = Device(GpuVendor::kQualcomm, 1024, 1024, 64, 1024);
  const GpuInfo apple = Device(GpuVendor::kApple, 1024, 1024, 64, 1024);
  const GpuInfo other = Device(GpuVendor::kUnknown, 1024, 1024, 64, 1024);
  // small differs from other only in its total limit of 256.
  const GpuInfo small = Device(GpuVendor::kUnknown, 1024, 1024, 64, 256);
  struct Case {
    const char* what;
    const GpuInfo* info;
    Size workload;
    Level level;
    std::vector<Size> expected;
  };
  // Traced cases: (64, 64, 1) is wider than 8 x 8, so it takes the depth table's z = 1 row (16, 8,
  // 1). (64, 64, 40) takes the z >= 32 row. Apple's (100, 100, 9) has area 10000 and z >= 4, so it
  // gives (4, 2, 4) at any level. The fallback (8, 8, 1) is cut to the (3, 3, 1) workload.
  for (const Case& c : std::vector<Case>{
           {"adreno base is the small workload", &adreno, Size(6, 5, 3),
            Level::kDefault, {Size(6, 5, 3)}},
           {"adreno base from the depth table", &adreno, Size(64, 64, 1),
            Level::kDefault, {Size(16, 8, 1)}},
           {"adreno deep", &adreno, Size(64, 64, 40), Level::kDefault,
            {Size(4, 2, 16)}},
           // Generators see (64, 2, 1): g0 (16, 8, 1) -> (8, 16, 1) cut to
           // (2, 16, 1); the workload; g1 (64, 2, 1) -> (2, 64, 1); g2
           // (16, 2, 8) -> (2, 16, 8) cut to (2, 16, 1); g3 (32, 2, 4) ->
           // (2, 32, 4) cut to (2, 32, 1). Equal lengths keep the first.
           {"adreno quick swaps tall workloads", &adreno, Size(2, 64, 1),
            Level::kQuick, {Size(2, 16, 1), Size(2, 32, 1), Size(2, 64, 1)}},
           {"adreno exhaustive starts from the base", &adreno, Size(8, 8, 1),
            Level::kExhaustive, {Size(8, 8, 1)}},
           {"adreno unknown level", &adreno, Size(8, 8, 1),
            static_cast<Level>(3), {}},
           {"apple small area", &apple, Size(4, 4, 9), Level::kDefault,
            {Size(4, 4, 2)}},
           {"apple large area", &apple, Size(100, 100, 9), Level::kQuick,
            {Size(4, 2, 4)}},
           {"other cut to the workload", &other, Size(3, 3, 1),
            Level::kDefault, {Size(3, 3, 1)}},
           {"other deep", &other, Size(100, 100, 100), Level::kDefault,
            {Size(4, 4, 4)}},
           {"zero workload", &adreno, Size(0, 5, 5), Level::kQuick,
            {Size(1, 1, 1)}},
           {"zero workload on apple", &apple, Size(4, 0, 9), Level::kDefault,
            {Size(1, 1, 1)}},
       }) {
    SCOPED_TRACE(c.what);
    const std::vector<Size> result = Calculate(*c.info, c.workload, c.level);
    if (c.level == Level::kExhaustive) {
      // The grid-aligned sizes come with the base.
      EXPECT_THAT(Show(result), ::testing::Contains(Show(c.expected[0])));
    } else {
      // The other levels must match exactly, order included, and the cast level 3 on Adreno must
      // give an empty list.
      EXPECT_THAT(Show(result), ElementsAreArray(Show(c.expected)));
    }
  }
  // The fallback (4, 4, 4) holds 64 invocations, under the 256 limit, so the cut leaves it as it
  // is.
  EXPECT_THAT(Show(Calculate(small, Size(64, 64, 64), Level::kDefault)),
              ElementsAreArray({Show(Size(4, 4, 4))}));
}

TEST(WorkgroupCalculatorTest, FitHalvesTheLongestAxisFirst) {
  const GpuInfo adreno = Device(GpuVendor::kQualcomm, 1024, 1024, 64, 256);
  // Workload (16, 16, 4) at level 1 on a device of 256 invocations: the
  // workload itself is a candidate, cut by halving x (x and y tie, z is not
  // longer), then y: (8, 8, 4). Generators 2 and 3 give (16, 4, 4) and
  // (4, 16, 4), of one length: only the first survives.
  const std::vector<Size> result =
      Calculate(adreno, Size(16, 16, 4), Level::kQuick);
  // The squared lengths give this order. Generator0's row (8, 4, 4) is 96, and the cut workload
  // (8, 8, 4) is 144. Generator1, with a = 4 and x = 16, gives (16, 2, 4) at 276. Generator2's
  // (16, 4, 4) is 288.
  EXPECT_THAT(Show(result), ElementsAreArray({"(8, 4, 4)", "(8, 8, 4)",
                                              "(16, 2, 4)", "(16, 4, 4)"}));
}

TEST(WorkgroupCalculatorTest, CandidatesFitAndAscendForRandomInput) {
  // The fixed seed makes every run draw the same 2000 devices and workloads.
  std::mt19937 random(93);
  const auto pick = [&](uint32_t low, uint32_t high) {
    return std::uniform_int_distribution<uint32_t>(low, high)(random);
  };
  const GpuVendor vendors[] = {GpuVendor::kQualcomm, GpuVendor::kApple,
                               GpuVendor::kMali, GpuVendor::kUnknown};
  for (int round = 0; round < 2000; ++round) {
    // Every limit drawn is at least 1, which keeps the halving cut from producing a zero axis.
    const GpuInfo info = Device(
        vendors[round % 4], static_cast<int>(pick(1, 1024)),
        static_cast<int>(pick(1, 1024)), static_cast<int>(pick(1, 64)),
        static_cast<int>(pick(1, 1024)));
    // x stays at most 9 on odd rounds, and y on rounds not divisible by 3. This reaches both the
    // Adreno 8 x 8 base path and the large-plane paths.
    const Size workload(pick(1, round % 2 ? 9 : 4096),
                        pick(1, round % 3 ? 9 : 4096), pick(1, 300));
    // Only the three defined levels are drawn, so an empty result is always a failure.
    const Level level = static_cast<Level>(pick(0, 2));
    SCOPED_TRACE(absl::StrCat("round ", round, " workload ", Show(workload),
                              " level ", static_cast<int>(level)));
    const std::vector<Size> result = Calculate(info, workload, level);
    ASSERT_FALSE(result.empty());
    uint64_t previous_length = 0;
    for (const Size& s : result) {
      SCOPED_TRACE(Show(s));
      EXPECT_GE(s.x, 1u);
      EXPECT_GE(s.y, 1u);
      EXPECT_GE(s.z, 1u);
      EXPECT_LE(s.x, workload.x);
      EXPECT_LE(s.y, workload.y);
      EXPECT_LE(s.z, workload.z);
      EXPECT_LE(s.x, static_cast<uint32_t>(info.GetMaxWorkGroupSizeForX()));
      EXPECT_LE(s.y, static_cast<uint32_t>(info.GetMaxWorkGroupSizeForY()));
      EXPECT_LE(s.z, static_cast<uint32_t>(info.GetMaxWorkGroupSizeForZ()));
      EXPECT_LE(uint64_t{s.x} * s.y * s.z,
                static_cast<uint64_t>(info.GetMaxWorkGroupTotalSize()));
      const uint64_t length =
          uint64_t{s.x} * s.x + uint64_t{s.y} * s.y + uint64_t{s.z} * s.z;
      // Strictly greater, which also shows that no two candidates share a squared length.
      EXPECT_GT(length, previous_length);
      previous_length = length;
    }
  }
}

TEST(Uint3CompareTest, OrdersBySquaredLength) {
  const uint3_compare less;
  EXPECT_TRUE(less(Size(1, 1, 1), Size(2, 1, 1)));
  // Neither direction is less: both lengths are 81, so the two sizes are equivalent, not ordered.
  EXPECT_FALSE(less(Size(8, 4, 1), Size(4, 8, 1)));
  EXPECT_FALSE(less(Size(4, 8, 1), Size(8, 4, 1)));
  // 25 against 36: zero components are accepted and only the sum counts.
  EXPECT_TRUE(less(Size(3, 4, 0), Size(0, 0, 6)));
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
