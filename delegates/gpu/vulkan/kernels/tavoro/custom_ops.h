#ifndef DELEGATES_GPU_VULKAN_KERNELS_TAVORO_CUSTOM_OPS_H_
#define DELEGATES_GPU_VULKAN_KERNELS_TAVORO_CUSTOM_OPS_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Operation type to the node shaders tried for it, in order. Lookups by
// string view need no copy (the map's string hash is transparent).
using NodeShaderMap =
    absl::flat_hash_map<std::string, std::vector<std::unique_ptr<NodeShader>>>;

// The node shaders of the project's custom operations. Each follows the
// operation's CPU kernel; a payload of another type is refused.

// A 4x4 matrix from a centre and a scale point (input 0, first slice).
std::unique_ptr<NodeShader> NewAlignmentPointsToTransformMatrixNodeShader();
// Keeps each element of input 0 almost equal (2^-18, absolute or relative)
// to the pooled maximum at its position in input 1; others become the
// replace value. One invocation per element.
std::unique_ptr<NodeShader> NewKeepIfMax2dPt2NodeShader();
// A 4x4 crop matrix from landmarks (versions 1 and 2).
std::unique_ptr<NodeShader> NewLandmarksToTransformMatrixNodeShader();
// A 4x4 matrix from a box (x0, y0, x1, y1); version 1 only.
std::unique_ptr<NodeShader> NewRoIToTransformMatrixNodeShader();
// Landmarks of 2 or 3 values through rows 0 and 1 of a matrix.
std::unique_ptr<NodeShader> NewTransformLandmarksNodeShader();
// Bilinear samples of input 0 at the positions a matrix maps each output
// pixel to.
std::unique_ptr<NodeShader> NewTransformTensorBilinearNodeShader();

// Appends one shader of each custom operation to `shaders`, creating the
// lists that are absent.
void RegisterCustomOps(NodeShaderMap* shaders);

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_TAVORO_CUSTOM_OPS_H_
