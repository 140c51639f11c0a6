#ifndef COMPAT_TFLITE_GPU_SHAPE_H_
#define COMPAT_TFLITE_GPU_SHAPE_H_

// The TFLite GPU names of the engine's types: aliases, one type under two
// names.

#include "sorvane/common/shape.h"

namespace tflite {
namespace gpu {

using ::sorvane::BHWC;
using ::sorvane::HW;
using ::sorvane::HWC;
using ::sorvane::Linear;
using ::sorvane::OHWI;
using ::sorvane::Axis;

}  // namespace gpu
}  // namespace tflite

#endif  // COMPAT_TFLITE_GPU_SHAPE_H_
