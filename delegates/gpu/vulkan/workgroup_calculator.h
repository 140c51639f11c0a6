#ifndef DELEGATES_GPU_VULKAN_WORKGROUP_CALCULATOR_H_
#define DELEGATES_GPU_VULKAN_WORKGROUP_CALCULATOR_H_

#include <cstdint>
#include <vector>

#include "compat/tflite/gpu/gpu_info.h"
#include "compat/tflite/gpu/types.h"
#include "delegates/gpu/vulkan/shader_code.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Orders work-group sizes by squared length (32-bit unsigned arithmetic);
// sizes of equal length are equivalent.
struct uint3_compare {
  bool operator()(const Vec3<uint32_t>& a, const Vec3<uint32_t>& b) const;
};

// Proposes work-group sizes for a shader that leaves its size open. Pure
// arithmetic on the workload and the GPU's vendor and limits.
class WorkgroupCalculator {
 public:
  enum class OptimizationLevel : int32_t {
    // One candidate.
    kDefault = 0,
    // On Adreno, five generated candidates.
    kQuick = 1,
    // On Adreno, a base candidate and every grid-aligned size.
    kExhaustive = 2,
  };

  explicit WorkgroupCalculator(const GpuInfo& gpu_info) : gpu_info_(gpu_info) {}
  virtual ~WorkgroupCalculator() = default;

  // Candidates for `shader.workload`, each cut to the workload and the
  // device limits, in ascending squared length with one size per length
  // (the first proposed). Empty on Adreno for a level outside the three; a
  // workload with a zero component gives [(1, 1, 1)].
  virtual std::vector<Vec3<uint32_t>> Calculate(
      const ShaderCode& shader, OptimizationLevel level) const;

 private:
  const GpuInfo gpu_info_;
};

// Runs one Adreno generator on `workload` seen with x >= y: the workload is
// swapped into that form and the result swapped back.
Vec3<uint32_t> AdrenoWorkgroupGenerator(
    const Vec3<uint32_t>& workload,
    Vec3<uint32_t> (*generator)(const Vec3<uint32_t>&));

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_WORKGROUP_CALCULATOR_H_
