#ifndef COMPAT_TFLITE_GPU_GPU_INFO_H_
#define COMPAT_TFLITE_GPU_GPU_INFO_H_

// The TFLite GPU names of the engine's device description: aliases, one type
// under two names. Its enumerations are matched by enumerator, never by
// number.

#include "sorvane/common/gpu_info.h"

namespace tflite {
namespace gpu {

using ::sorvane::AdrenoGpu;
using ::sorvane::AMDInfo;
using ::sorvane::GetGpuInfoFromDeviceDescription;
using ::sorvane::GpuApi;
using ::sorvane::GpuInfo;
using ::sorvane::GpuVendor;

}  // namespace gpu
}  // namespace tflite

#endif  // COMPAT_TFLITE_GPU_GPU_INFO_H_
