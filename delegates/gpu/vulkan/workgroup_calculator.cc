/*
 * Proposes compute work-group sizes for a shader workload. Calculate first picks starting sizes by
 * vendor. On Adreno it uses a table, four arithmetic generators or a grid-aligned enumeration,
 * depending on the level; on Apple and other GPUs it uses one fixed rule by area and depth. It
 * then cuts each size to the workload and to the device's per-axis and total limits. Survivors are
 * ordered by squared length with uint3_compare, and one size per length is kept.
 * AdrenoWorkgroupGenerator turns the workload so that x >= y before a generator runs, and restores
 * the axes afterwards.
 */
#include "delegates/gpu/vulkan/workgroup_calculator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "sorvane/common/task/work_group_picking.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using Size = Vec3<uint32_t>;

// The largest divisor of `n` in [2, limit], or 1.
uint32_t LargestDivisorUpTo(uint32_t n, uint32_t limit) {
  // Counting down means the first hit is the largest divisor. With a limit of 0 or 1 the loop
  // never runs and 1 comes back. An n of 0 is divisible by everything, so it returns limit itself
  // whenever limit >= 2.
  for (uint32_t d = limit; d >= 2; --d) {
    if (n % d == 0) return d;
  }
  return 1;
}

// Every row holds 128 invocations (for example 4 * 2 * 16); deeper workloads trade x and y for z.
// A wz of 0 falls to the last row.
Size DepthTable(uint32_t wz) {
  if (wz >= 32) return Size(4, 2, 16);
  if (wz >= 8) return Size(4, 4, 8);
  if (wz >= 4) return Size(8, 4, 4);
  if (wz >= 2) return Size(8, 8, 2);
  return Size(16, 8, 1);
}

// A plane of at most 8 x 8 is used as it is, depth included; that z, like every candidate's, is
// trimmed later by Calculate's cut.
Size AdrenoBaseWorkgroup(const Size& w) {
  if (w.x <= 8 && w.y <= 8) return w;
  return DepthTable(w.z);
}

// Ignores x and y: it applies the same table AdrenoBaseWorkgroup uses for wide planes, but to
// every workload.
Size Generator0(const Size& w) { return DepthTable(w.z); }

// 128 invocations, depth first.
Size Generator1(const Size& w) {
  // a is the depth. Example (10, 4, 40): a = 10, the largest divisor of 40 up to 16; max_x = 12; x
  // = 10; y = 128 / 100 = 1; the result is (10, 1, 10).
  uint32_t a = 1;
  if (w.z >= 32) {
    a = LargestDivisorUpTo(w.z, 16);
  } else if (w.z >= 8) {
    a = LargestDivisorUpTo(w.z, 15);
  } else if (w.z >= 2) {
    a = w.z;
  }
  const uint32_t max_x = 128 / a;
  // A width of 1 has no useful divisor, so x becomes the floor of sqrt(max_x). With a = 1,
  // sqrt(128) gives 11 and y = 128 / 11 = 11.
  const uint32_t x =
      w.x == 1 ? static_cast<uint32_t>(std::sqrt(static_cast<double>(max_x)))
               : LargestDivisorUpTo(w.x, std::min(max_x, w.x));
  // a * x never exceeds 128, so y is at least 1. Flooring keeps the product at or below 128, not
  // exactly 128.
  return Size(x, 128 / (a * x), a);
}

// 256 invocations, x first.
Size Generator2(const Size& w) {
  // b <= 16 and d <= 64 / b keep b * d <= 64, so z is at least 4 and the product at most 256.
  // Example (16, 16, 4): b = 16, d = 4 (largest divisor of 16 up to 4), z = 256 / 64 = 4.
  const uint32_t b = LargestDivisorUpTo(w.x, std::min(w.x, 16u));
  const uint32_t d = LargestDivisorUpTo(w.y, std::min(64 / b, w.y));
  return Size(b, d, 256 / (b * d));
}

// 256 invocations, y first.
Size Generator3(const Size& w) {
  // Same rule with x and y exchanged. On (16, 16, 4) it yields (4, 16, 4), which has the same
  // squared length as Generator2's (16, 4, 4).
  const uint32_t b = LargestDivisorUpTo(w.y, std::min(w.y, 16u));
  const uint32_t d = LargestDivisorUpTo(w.x, std::min(64 / b, w.x));
  return Size(d, b, 256 / (b * d));
}

// 64-bit so that no limit a driver reports can wrap the comparison.
uint64_t SquaredLength(const Size& s) {
  return uint64_t{s.x} * s.x + uint64_t{s.y} * s.y + uint64_t{s.z} * s.z;
}

}  // namespace

// A strict weak ordering on the 64-bit squared length. Sizes that are permutations of one another,
// such as (8, 4, 1) and (4, 8, 1), compare equivalent.
bool uint3_compare::operator()(const Vec3<uint32_t>& a,
                               const Vec3<uint32_t>& b) const {
  return SquaredLength(a) < SquaredLength(b);
}

Vec3<uint32_t> AdrenoWorkgroupGenerator(
    const Vec3<uint32_t>& workload,
    Vec3<uint32_t> (*generator)(const Vec3<uint32_t>&)) {
  Size w = workload;
  // Ties (x == y) are left as they are, and the swap after the call restores the caller's axes.
  const bool swapped = w.y > w.x;
  if (swapped) std::swap(w.x, w.y);
  Size result = generator(w);
  if (swapped) std::swap(result.x, result.y);
  return result;
}

std::vector<Vec3<uint32_t>> WorkgroupCalculator::Calculate(
    const ShaderCode& shader, OptimizationLevel level) const {
  const Size& w = shader.workload;
  // Nothing to run; the Apple rule would divide by zero.
  if (w.x == 0 || w.y == 0 || w.z == 0) return {Size(1, 1, 1)};

  std::vector<Size> candidates;
  if (gpu_info_.IsAdreno()) {
    switch (level) {
      case OptimizationLevel::kDefault:
        // kDefault yields only the table-or-workload base.
        candidates.push_back(AdrenoBaseWorkgroup(w));
        break;
      case OptimizationLevel::kQuick:
        // The raw workload is one of the five candidates. Like the others it goes through the cut
        // below, and where lengths tie the earliest in this list is kept.
        candidates = {AdrenoWorkgroupGenerator(w, Generator0), w,
                      AdrenoWorkgroupGenerator(w, Generator1),
                      AdrenoWorkgroupGenerator(w, Generator2),
                      AdrenoWorkgroupGenerator(w, Generator3)};
        break;
      case OptimizationLevel::kExhaustive: {
        // The base comes first, so it wins any length tie against a grid-aligned size.
        candidates.push_back(AdrenoBaseWorkgroup(w));
        std::vector<Vec3<int>> aligned;
        const auto to_int = [](uint32_t v) {
          // Clamping at INT32_MAX stops a uint32 workload above that from turning negative in the
          // int vector the grid helper takes.
          return static_cast<int>(std::min<uint32_t>(v, INT32_MAX));
        };
        ::sorvane::GenerateWorkGroupSizesAlignedToGrid(
            Vec3<int>(to_int(w.x), to_int(w.y), to_int(w.z)),
            Vec3<int>(gpu_info_.GetMaxWorkGroupSizeForX(),
                      gpu_info_.GetMaxWorkGroupSizeForY(),
                      gpu_info_.GetMaxWorkGroupSizeForZ()),
            gpu_info_.GetMaxWorkGroupTotalSize(), &aligned);
        for (const Vec3<int>& size : aligned) {
          candidates.emplace_back(size.x, size.y, size.z);
        }
        break;
      }
      default:
        // An unrecognized level returns before the cut and sort, giving an empty list. The Apple
        // and other paths never look at level.
        return {};
    }
  } else if (gpu_info_.IsApple()) {
    // Computed in 64 bits so that x * y cannot wrap. Example (4, 4, 9): area 16, so z = 32 / 16 =
    // 2, giving (4, 4, 2). Areas from 17 to 32 give z = 1.
    const uint64_t area = uint64_t{w.x} * w.y;
    if (area <= 32) {
      candidates.emplace_back(w.x, w.y, static_cast<uint32_t>(32 / area));
    } else if (w.z < 2) {
      candidates.emplace_back(8, 4, 1);
    } else if (w.z < 4) {
      candidates.emplace_back(4, 4, 2);
    } else {
      candidates.emplace_back(4, 2, 4);
    }
  } else if (w.z < 2) {
    // Each of the three fallback sizes holds 64 invocations.
    candidates.emplace_back(8, 8, 1);
  } else if (w.z < 4) {
    candidates.emplace_back(8, 4, 2);
  } else {
    candidates.emplace_back(4, 4, 4);
  }

  // Negative device limits become 0 instead of wrapping to huge unsigned values.
  const auto limit = [](int value) {
    return static_cast<uint32_t>(std::max(value, 0));
  };
  const Size max_size(limit(gpu_info_.GetMaxWorkGroupSizeForX()),
                      limit(gpu_info_.GetMaxWorkGroupSizeForY()),
                      limit(gpu_info_.GetMaxWorkGroupSizeForZ()));
  const uint32_t max_total = limit(gpu_info_.GetMaxWorkGroupTotalSize());
  for (Size& c : candidates) {
    c.x = std::min({c.x, w.x, max_size.x});
    c.y = std::min({c.y, w.y, max_size.y});
    c.z = std::min({c.z, w.z, max_size.z});
    // Halves one axis per step until the product fits. z is chosen only when it is strictly longer
    // than both x and y, and y only when strictly longer than x, so the halved axis is always a
    // largest one. With max_total >= 1 and every axis >= 1, that axis is at least 2 and never
    // drops to 0. Example (16, 2, 8) under 64: x goes to 8 (product 128), then to 4 (64), and the
    // loop stops.
    while (uint64_t{c.x} * c.y * c.z > max_total) {
      if (c.z > std::max(c.x, c.y)) {
        c.z >>= 1;
      } else if (c.y > c.x) {
        c.y >>= 1;
      } else {
        c.x >>= 1;
      }
    }
  }
  // Stable: among sizes of one length the first proposed survives.
  std::stable_sort(candidates.begin(), candidates.end(), uint3_compare());
  // std::unique drops only adjacent matches, which after the sort covers every run of equal
  // lengths. The result is strictly ascending in squared length.
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const Size& a, const Size& b) {
                                 return SquaredLength(a) == SquaredLength(b);
                               }),
                   candidates.end());
  return candidates;
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
