#ifndef DELEGATES_GPU_VULKAN_KERNELS_IDEAL_WORKGROUP_PICKER_H_
#define DELEGATES_GPU_VULKAN_KERNELS_IDEAL_WORKGROUP_PICKER_H_

#include <cstdint>

#include "compat/tflite/gpu/gpu_info.h"
#include "compat/tflite/gpu/operations.h"
#include "compat/tflite/gpu/shape.h"
#include "compat/tflite/gpu/types.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// The work group measured best for a convolution or depthwise convolution
// on an Adreno model, first by the exact case (kernel and strides, (height,
// width)), then by the operation; `default_wg` elsewhere, and for small
// workloads (fewer than 32 outputs `o`, or height or width below 6). The
// answer is fitted to the device's limits (FitWorkgroupToDevice).
Vec3<uint32_t> GetIdealWorkgroupIfPossible(const GpuInfo& gpu_info,
                                           OperationType op_type, HW kernel,
                                           HW strides,
                                           Vec3<uint32_t> default_wg,
                                           OHWI workload);
// The same with no preference, (0, 0, 0), as the default.
Vec3<uint32_t> GetIdealWorkgroupIfPossible(const GpuInfo& gpu_info,
                                           OperationType op_type, HW kernel,
                                           HW strides, OHWI workload);

// A fixed work group cut to the device's per-axis limits, then halved until
// it fits the total: z while it is the largest, else y while larger than x,
// else x, as the work-group calculator fits its candidates. Limits the
// description leaves at 0 are not applied; (0, 0, 0), no preference, stays.
Vec3<uint32_t> FitWorkgroupToDevice(const GpuInfo& gpu_info,
                                    Vec3<uint32_t> workgroup);

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_IDEAL_WORKGROUP_PICKER_H_
