#ifndef COMPAT_TFLITE_GPU_MODEL_TRANSFORMER_H_
#define COMPAT_TFLITE_GPU_MODEL_TRANSFORMER_H_

// The TFLite GPU names of the engine's types: aliases, one type under two
// names.

#include "sorvane/common/model_transformer.h"

namespace tflite {
namespace gpu {

using ::sorvane::ModelTransformer;
using ::sorvane::NodeTransformation;
using ::sorvane::SequenceTransformation;
using ::sorvane::TransformStatus;
using ::sorvane::TransformResult;

}  // namespace gpu
}  // namespace tflite

#endif  // COMPAT_TFLITE_GPU_MODEL_TRANSFORMER_H_
