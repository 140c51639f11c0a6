#ifndef COMPAT_TFLITE_GPU_TYPES_H_
#define COMPAT_TFLITE_GPU_TYPES_H_

// The TFLite GPU names of the engine's small vectors and half type: aliases,
// one type under two names.

#include "sorvane/common/types.h"

namespace tflite {
namespace gpu {

using ::sorvane::half;
using ::sorvane::Vec2;
using ::sorvane::Vec3;
using ::sorvane::Vec4;

}  // namespace gpu
}  // namespace tflite

#endif  // COMPAT_TFLITE_GPU_TYPES_H_
