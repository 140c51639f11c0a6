#ifndef COMPAT_TFLITE_GPU_API_H_
#define COMPAT_TFLITE_GPU_API_H_

// The TFLite GPU names of the engine's inference API, its OpenGL side and
// its OpenCL side (aliases only).

#include "sorvane/cl/api.h"
#include "sorvane/common/gpu_api.h"
#include "sorvane/gl/api.h"

namespace tflite {
namespace gpu {

using ::sorvane::CpuMemory;
using ::sorvane::DataLayout;
using ::sorvane::Dimensions;
using ::sorvane::InferenceBuilder;
using ::sorvane::InferenceOptions;
using ::sorvane::InferencePriority;
using ::sorvane::InferenceRunner;
using ::sorvane::InferenceUsage;
using ::sorvane::ObjectDef;
using ::sorvane::ObjectType;
using ::sorvane::OpenGlBuffer;
using ::sorvane::TensorObject;
using ::sorvane::TensorObjectDef;

namespace gl {

using ::sorvane::gl::InferenceEnvironment;
using ::sorvane::gl::InferenceEnvironmentOptions;
using ::sorvane::gl::InferenceEnvironmentProperties;
using ::sorvane::gl::NewInferenceEnvironment;

}  // namespace gl

namespace cl {

using ::sorvane::cl::InferenceEnvironment;
using ::sorvane::cl::InferenceEnvironmentOptions;
using ::sorvane::cl::InferenceEnvironmentProperties;
using ::sorvane::cl::IsOpenClAvailable;
using ::sorvane::cl::NewInferenceEnvironment;

}  // namespace cl
}  // namespace gpu
}  // namespace tflite

#endif  // COMPAT_TFLITE_GPU_API_H_
