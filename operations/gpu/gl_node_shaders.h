#ifndef OPERATIONS_GPU_GL_NODE_SHADERS_H_
#define OPERATIONS_GPU_GL_NODE_SHADERS_H_

// The GL names of the custom operations' node shaders. No GLES node-shader
// registry exists here (the GL road runs the engine), so the names are the
// delegate's own shaders and their registration.

#include "delegates/gpu/vulkan/kernels/tavoro/custom_ops.h"
#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace gl {

using NodeShader = ::tflite::gpu::vulkan::NodeShader;
using ::tflite::gpu::vulkan::NewAlignmentPointsToTransformMatrixNodeShader;
using ::tflite::gpu::vulkan::NewKeepIfMax2dPt2NodeShader;
using ::tflite::gpu::vulkan::NewLandmarksToTransformMatrixNodeShader;
using ::tflite::gpu::vulkan::NewRoIToTransformMatrixNodeShader;
using ::tflite::gpu::vulkan::NewTransformLandmarksNodeShader;
using ::tflite::gpu::vulkan::NewTransformTensorBilinearNodeShader;
using ::tflite::gpu::vulkan::NodeShaderMap;
using ::tflite::gpu::vulkan::RegisterCustomOps;

}  // namespace gl
}  // namespace gpu
}  // namespace tflite

#endif  // OPERATIONS_GPU_GL_NODE_SHADERS_H_
