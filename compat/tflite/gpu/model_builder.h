#ifndef COMPAT_TFLITE_GPU_MODEL_BUILDER_H_
#define COMPAT_TFLITE_GPU_MODEL_BUILDER_H_

// The TFLite GPU names of the engine's import and its checks: aliases.

#include "sorvane/common/model_builder.h"
#include "sorvane/common/model_builder_helper.h"

namespace tflite {
namespace gpu {

using ::sorvane::BuildFromFlatBuffer;
using ::sorvane::BuildFromFlatBufferWithoutFusions;
using ::sorvane::CheckIfSupportedNode;
using ::sorvane::CheckInputsConstsOutputs;
using ::sorvane::CheckInputsOutputs;
using ::sorvane::CheckMaxSupportedOpVersion;
using ::sorvane::GetOpsToReplace;
using ::sorvane::NewOperationParser;

}  // namespace gpu
}  // namespace tflite

#endif  // COMPAT_TFLITE_GPU_MODEL_BUILDER_H_
