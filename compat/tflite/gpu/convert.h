#ifndef COMPAT_TFLITE_GPU_CONVERT_H_
#define COMPAT_TFLITE_GPU_CONVERT_H_

// The TFLite GPU names of the engine's layout converters (aliases).

#include "sorvane/common/convert.h"

namespace tflite {
namespace gpu {

using ::sorvane::ConvertFromPHWC4;
using ::sorvane::ConvertToPHWC4;
using ::sorvane::GetElementsSizeForPHWC4;
// The delegate's weight layouts.
using ::sorvane::ConvertToPHWO4I4;
using ::sorvane::ConvertToPHWO4I4Transposed;
using ::sorvane::ConvertToPIOHW4;
using ::sorvane::Get3DSizeForPHWO4I4;

}  // namespace gpu
}  // namespace tflite

#endif  // COMPAT_TFLITE_GPU_CONVERT_H_
