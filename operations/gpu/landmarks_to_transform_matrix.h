#ifndef OPERATIONS_GPU_LANDMARKS_TO_TRANSFORM_MATRIX_H_
#define OPERATIONS_GPU_LANDMARKS_TO_TRANSFORM_MATRIX_H_

// The TFLite GPU names of the engine's custom operations: aliases, one
// implementation under two names.

#include "compat/tflite/gpu/shape.h"
#include "sorvane/common/tavoro/landmarks_to_transform_matrix.h"

namespace tflite {
namespace gpu {

using ::sorvane::kLandmarksToTransformMatrixType;
using ::sorvane::LandmarksToTransformMatrixOperationParser;
using ::sorvane::LandmarksToTransformMatrixV1Attributes;
using ::sorvane::LandmarksToTransformMatrixV2Attributes;
using ::sorvane::LandmarksToTransformMatrixV2ToV2WithMul;
using ::sorvane::ParseLandmarksToTransformMatrixV1Attributes;
using ::sorvane::ParseLandmarksToTransformMatrixV2Attributes;

}  // namespace gpu
}  // namespace tflite

#endif  // OPERATIONS_GPU_LANDMARKS_TO_TRANSFORM_MATRIX_H_
