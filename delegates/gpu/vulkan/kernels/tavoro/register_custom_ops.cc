/*
 * Registers the node shaders of six custom operations into a map of shader lists, keyed by
 * operation name.
 */
#include <memory>

#include "delegates/gpu/vulkan/kernels/tavoro/custom_ops.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Each shader is appended to the list under its name, not put in place of it, so a name can hold
// several shaders and calling this twice adds a second instance of each.
void RegisterCustomOps(NodeShaderMap* shaders) {
  (*shaders)["alignment_points_to_transform_matrix"].push_back(
      NewAlignmentPointsToTransformMatrixNodeShader());
  (*shaders)["keep_if_max_2d_pt2"].push_back(NewKeepIfMax2dPt2NodeShader());
  (*shaders)["landmarks_to_transform_matrix"].push_back(
      NewLandmarksToTransformMatrixNodeShader());
  (*shaders)["roi_to_transform_matrix"].push_back(
      NewRoIToTransformMatrixNodeShader());
  (*shaders)["transform_landmarks"].push_back(
      NewTransformLandmarksNodeShader());
  (*shaders)["transform_tensor_bilinear"].push_back(
      NewTransformTensorBilinearNodeShader());
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
