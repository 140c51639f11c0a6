/*
 * Picks a compute work group for convolution and depthwise convolution from per-model tables, then
 * cuts any work group to the device's limits. Lookup tries the model's exact (operation, kernel,
 * strides) cases first, then the per-operation entry, and otherwise returns the caller's default.
 * Both public overloads pass Lookup's answer through FitWorkgroupToDevice. The tables are heap
 * objects built during static initialization and only read afterwards.
 */
#include "delegates/gpu/vulkan/kernels/ideal_workgroup_picker.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using Size = Vec3<uint32_t>;

struct IdealByType {
  OperationType op_type;
  Size ideal_workgroup;
};

// An exact case matches only when operation, kernel and strides all compare equal.
struct IdealByCase {
  OperationType op_type;
  HW kernel;
  HW strides;
  Size ideal_workgroup;
};

// Each model's two lists; by_case wins over by_type whenever both match.
struct IdealWorkgroups {
  std::vector<IdealByType> by_type;
  std::vector<IdealByCase> by_case;
};

constexpr OperationType kConv = OperationType::CONVOLUTION_2D;
constexpr OperationType kDepthwise = OperationType::DEPTHWISE_CONVOLUTION;

// Built at load and never changed or freed: concurrent readers need no lock.
const std::vector<IdealByType>* const kIdealByTypeAdreno630Ptr =
    new std::vector<IdealByType>{{kConv, Size(4, 8, 4)},
                                 {kDepthwise, Size(4, 4, 8)}};
const std::vector<IdealByCase>* const kIdealByCaseAdreno630Ptr =
    new std::vector<IdealByCase>{
        {kConv, HW(1, 1), HW(1, 1), Size(4, 8, 4)},
        {kConv, HW(3, 3), HW(2, 2), Size(8, 4, 4)},
        {kDepthwise, HW(1, 1), HW(1, 1), Size(8, 4, 4)},
        {kDepthwise, HW(3, 3), HW(2, 2), Size(4, 4, 4)},
    };
const std::vector<IdealByType>* const kIdealByTypeAdreno540Ptr =
    new std::vector<IdealByType>{{kConv, Size(8, 2, 2)},
                                 {kDepthwise, Size(8, 8, 2)}};
const std::vector<IdealByCase>* const kIdealByCaseAdreno540Ptr =
    new std::vector<IdealByCase>{
        {kConv, HW(1, 1), HW(1, 1), Size(4, 2, 8)},
        {kConv, HW(3, 3), HW(2, 2), Size(8, 2, 8)},
        {kDepthwise, HW(1, 1), HW(1, 1), Size(8, 4, 8)},
        {kDepthwise, HW(3, 3), HW(2, 2), Size(4, 4, 8)},
    };
const std::vector<IdealByType>* const kIdealByTypeAdreno510Ptr =
    new std::vector<IdealByType>{{kConv, Size(8, 4, 4)},
                                 {kDepthwise, Size(8, 4, 4)}};
// Copies the list behind kIdealByCaseAdreno540Ptr, so both models get the same exact cases.
const std::vector<IdealByCase>* const kIdealByCaseAdreno510Ptr =
    new std::vector<IdealByCase>(*kIdealByCaseAdreno540Ptr);
const std::vector<IdealByType>* const kIdealByTypeAdreno509Ptr =
    new std::vector<IdealByType>{{kConv, Size(8, 4, 8)},
                                 {kDepthwise, Size(8, 8, 2)}};
// One list for the 508, 506, 505, 418 and 405.
const std::vector<IdealByType>* const kIdealByTypeAdreno508Ptr =
    new std::vector<IdealByType>{{kConv, Size(8, 4, 8)},
                                 {kDepthwise, Size(8, 4, 8)}};
// These aliases point at the kIdealByTypeAdreno508Ptr vector itself rather than at a copy.
const std::vector<IdealByType>* const kIdealByTypeAdreno506Ptr =
    kIdealByTypeAdreno508Ptr;
const std::vector<IdealByType>* const kIdealByTypeAdreno505Ptr =
    kIdealByTypeAdreno508Ptr;
const std::vector<IdealByType>* const kIdealByTypeAdreno418Ptr =
    kIdealByTypeAdreno508Ptr;
const std::vector<IdealByType>* const kIdealByTypeAdreno405Ptr =
    kIdealByTypeAdreno508Ptr;

// Each entry copies the listed vectors into its IdealWorkgroups by value. The models given {} for
// by_case go straight to the per-operation list in Lookup.
const std::map<AdrenoGpu, IdealWorkgroups>* const kIdealAdrenoWorkgroupsInfoPtr =
    new std::map<AdrenoGpu, IdealWorkgroups>{
        {AdrenoGpu::kAdreno630,
         {*kIdealByTypeAdreno630Ptr, *kIdealByCaseAdreno630Ptr}},
        {AdrenoGpu::kAdreno540,
         {*kIdealByTypeAdreno540Ptr, *kIdealByCaseAdreno540Ptr}},
        {AdrenoGpu::kAdreno510,
         {*kIdealByTypeAdreno510Ptr, *kIdealByCaseAdreno510Ptr}},
        {AdrenoGpu::kAdreno509, {*kIdealByTypeAdreno509Ptr, {}}},
        {AdrenoGpu::kAdreno508, {*kIdealByTypeAdreno508Ptr, {}}},
        {AdrenoGpu::kAdreno506, {*kIdealByTypeAdreno506Ptr, {}}},
        {AdrenoGpu::kAdreno505, {*kIdealByTypeAdreno505Ptr, {}}},
        {AdrenoGpu::kAdreno418, {*kIdealByTypeAdreno418Ptr, {}}},
        {AdrenoGpu::kAdreno405, {*kIdealByTypeAdreno405Ptr, {}}},
    };

Size Lookup(const GpuInfo& gpu_info, OperationType op_type, HW kernel,
            HW strides, Size default_wg, OHWI workload) {
  // Small workloads keep the default: o = 16, or a height or width of 5, returns default_wg before
  // the GPU is even checked.
  if (workload.o < 32 || workload.h < 6 || workload.w < 6) return default_wg;
  if (!gpu_info.IsAdreno()) return default_wg;
  const auto it =
      kIdealAdrenoWorkgroupsInfoPtr->find(gpu_info.adreno_info.adreno_gpu);
  if (it == kIdealAdrenoWorkgroupsInfoPtr->end()) return default_wg;
  // First match wins. For the model keyed by kIdealByCaseAdreno540Ptr, a 3x3 convolution with
  // strides 2x2 gets (8, 2, 8). With strides 1x1 no case matches, so the per-operation (8, 2, 2)
  // is used.
  for (const IdealByCase& entry : it->second.by_case) {
    if (entry.op_type == op_type && entry.kernel == kernel &&
        entry.strides == strides) {
      return entry.ideal_workgroup;
    }
  }
  for (const IdealByType& entry : it->second.by_type) {
    if (entry.op_type == op_type) return entry.ideal_workgroup;
  }
  // Only other operation types get here, since every per-operation list holds both convolution
  // kinds.
  return default_wg;
}

}  // namespace

Vec3<uint32_t> FitWorkgroupToDevice(const GpuInfo& gpu_info,
                                    Vec3<uint32_t> workgroup) {
  if (workgroup.x == 0 && workgroup.y == 0 && workgroup.z == 0) {
    return workgroup;
  }
  // A limit of 0 or below leaves that axis as it is; otherwise, for example, x = 8 with a limit of
  // 4 becomes 4.
  const auto cut = [](uint32_t size, int limit) {
    return limit > 0 ? std::min(size, static_cast<uint32_t>(limit)) : size;
  };
  workgroup.x = cut(workgroup.x, gpu_info.GetMaxWorkGroupSizeForX());
  workgroup.y = cut(workgroup.y, gpu_info.GetMaxWorkGroupSizeForY());
  workgroup.z = cut(workgroup.z, gpu_info.GetMaxWorkGroupSizeForZ());
  const int total = gpu_info.GetMaxWorkGroupTotalSize();
  if (total <= 0) return workgroup;
  // The product is taken in 64 bits so three large axes cannot wrap around. Each pass halves a
  // largest axis: against a total of 64, (8, 4, 4) halves x to give (4, 4, 4), and (4, 8, 4)
  // halves y. Since total is at least 1 here, an axis is halved only while it is 2 or more, so no
  // axis is driven to zero.
  while (uint64_t{workgroup.x} * workgroup.y * workgroup.z >
         static_cast<uint64_t>(total)) {
    if (workgroup.z > std::max(workgroup.x, workgroup.y)) {
      workgroup.z >>= 1;
    } else if (workgroup.y > workgroup.x) {
      workgroup.y >>= 1;
    } else {
      workgroup.x >>= 1;
    }
  }
  return workgroup;
}

Vec3<uint32_t> GetIdealWorkgroupIfPossible(const GpuInfo& gpu_info,
                                           OperationType op_type, HW kernel,
                                           HW strides,
                                           Vec3<uint32_t> default_wg,
                                           OHWI workload) {
  return FitWorkgroupToDevice(
      gpu_info,
      Lookup(gpu_info, op_type, kernel, strides, default_wg, workload));
}

// With (0, 0, 0) as the default, a miss in Lookup comes back from FitWorkgroupToDevice as (0, 0,
// 0).
Vec3<uint32_t> GetIdealWorkgroupIfPossible(const GpuInfo& gpu_info,
                                           OperationType op_type, HW kernel,
                                           HW strides, OHWI workload) {
  return GetIdealWorkgroupIfPossible(gpu_info, op_type, kernel, strides,
                                     Vec3<uint32_t>(0, 0, 0), workload);
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
