#ifndef OPERATIONS_GPU_TRANSFORM_TENSOR_BILINEAR_H_
#define OPERATIONS_GPU_TRANSFORM_TENSOR_BILINEAR_H_

// The TFLite GPU names of the engine's custom operations: aliases, one
// implementation under two names.

#include "compat/tflite/gpu/shape.h"
#include "sorvane/common/tavoro/transform_tensor_bilinear.h"

namespace tflite {
namespace gpu {

using ::sorvane::kTransformTensorBilinearType;
using ::sorvane::ParseTransformTensorBilinearV1Attributes;
using ::sorvane::ParseTransformTensorBilinearV2Attributes;
using ::sorvane::TransformTensorBilinearAttributes;
using ::sorvane::TransformTensorBilinearOperationParser;
using ::sorvane::TransformTensorBilinearV2ToV1;

}  // namespace gpu
}  // namespace tflite

#endif  // OPERATIONS_GPU_TRANSFORM_TENSOR_BILINEAR_H_
