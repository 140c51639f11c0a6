#ifndef OPERATIONS_GPU_KEEP_IF_MAX_2D_H_
#define OPERATIONS_GPU_KEEP_IF_MAX_2D_H_

// The TFLite GPU names of the engine's custom operations: aliases, one
// implementation under two names.

#include "compat/tflite/gpu/shape.h"
#include "sorvane/common/tavoro/keep_if_max_2d.h"

namespace tflite {
namespace gpu {

using ::sorvane::KeepIfMax2dPt2Attributes;
using ::sorvane::KeepIfMax2dPt2OperationParser;
using ::sorvane::kKeepIfMax2dPt2Type;
using ::sorvane::ParseKeepIfMax2dOptions;

}  // namespace gpu
}  // namespace tflite

#endif  // OPERATIONS_GPU_KEEP_IF_MAX_2D_H_
