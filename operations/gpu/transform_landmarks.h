#ifndef OPERATIONS_GPU_TRANSFORM_LANDMARKS_H_
#define OPERATIONS_GPU_TRANSFORM_LANDMARKS_H_

// The TFLite GPU names of the engine's custom operations: aliases, one
// implementation under two names.

#include "compat/tflite/gpu/shape.h"
#include "sorvane/common/tavoro/transform_landmarks.h"

namespace tflite {
namespace gpu {

using ::sorvane::kTransformLandmarksType;
using ::sorvane::ParseTransformLandmarksV1Attributes;
using ::sorvane::ParseTransformLandmarksV2Attributes;
using ::sorvane::TransformLandmarksAttributes;
using ::sorvane::TransformLandmarksOperationParser;
using ::sorvane::TransformLandmarksV2ToV1;

}  // namespace gpu
}  // namespace tflite

#endif  // OPERATIONS_GPU_TRANSFORM_LANDMARKS_H_
