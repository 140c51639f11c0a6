#ifndef OPERATIONS_GPU_CUSTOM_TRANSFORMATIONS_H_
#define OPERATIONS_GPU_CUSTOM_TRANSFORMATIONS_H_

// The TFLite GPU names of the engine's custom operations: aliases, one
// implementation under two names.

#include "sorvane/common/custom_transformations.h"

namespace tflite {
namespace gpu {

using ::sorvane::ApplyCustomTransformations;

}  // namespace gpu
}  // namespace tflite

#endif  // OPERATIONS_GPU_CUSTOM_TRANSFORMATIONS_H_
