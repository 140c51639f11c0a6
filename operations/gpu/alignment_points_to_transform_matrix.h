#ifndef OPERATIONS_GPU_ALIGNMENT_POINTS_TO_TRANSFORM_MATRIX_H_
#define OPERATIONS_GPU_ALIGNMENT_POINTS_TO_TRANSFORM_MATRIX_H_

// The TFLite GPU names of the engine's custom operations: aliases, one
// implementation under two names.

#include "compat/tflite/gpu/shape.h"
#include "sorvane/common/custom_parsers.h"

namespace tflite {
namespace gpu {

using ::sorvane::AlignmentPointsToTransformMatrixAttributes;
using ::sorvane::AlignmentPointsToTransformMatrixOperationParser;
using ::sorvane::kAlignmentPointsToTransformMatrixType;
using ::sorvane::ParseAlignmentPointsToTransformMatrixAttributes;

}  // namespace gpu
}  // namespace tflite

#endif  // OPERATIONS_GPU_ALIGNMENT_POINTS_TO_TRANSFORM_MATRIX_H_
