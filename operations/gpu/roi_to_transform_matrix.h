#ifndef OPERATIONS_GPU_ROI_TO_TRANSFORM_MATRIX_H_
#define OPERATIONS_GPU_ROI_TO_TRANSFORM_MATRIX_H_

// The TFLite GPU names of the engine's custom operations: aliases, one
// implementation under two names.

#include "compat/tflite/gpu/shape.h"
#include "sorvane/common/tavoro/roi_to_transform_matrix.h"

namespace tflite {
namespace gpu {

using ::sorvane::kRoIToTransformMatrixType;
using ::sorvane::ParseRoiToTransformMatrixV1Attributes;
using ::sorvane::ParseRoiToTransformMatrixV2Attributes;
using ::sorvane::RoIToTransformMatrixAttributes;
using ::sorvane::RoIToTransformMatrixOperationParser;
using ::sorvane::RoIToTransformMatrixV2ToV1;

}  // namespace gpu
}  // namespace tflite

#endif  // OPERATIONS_GPU_ROI_TO_TRANSFORM_MATRIX_H_
