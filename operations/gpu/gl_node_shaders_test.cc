/*
 * Checks at compile time that the gl names are the vulkan delegate's own type and functions. At
 * run time it checks that RegisterCustomOps fills a shader map with the six custom op names.
 */
#include "operations/gpu/gl_node_shaders.h"

#include <type_traits>

#include "gtest/gtest.h"

namespace tflite {
namespace gpu {
namespace {

// The same entity: one function, not an equal copy.
template <auto kA, auto kB>
constexpr bool kSameFunction =
    std::is_same_v<std::integral_constant<decltype(kA), kA>,
                   std::integral_constant<decltype(kB), kB>>;

static_assert(std::is_same_v<gl::NodeShader, vulkan::NodeShader>);
// Each pair is compared as integral_constant types, which are equal only when both the pointer
// type and the address match.
static_assert(kSameFunction<&gl::RegisterCustomOps, &vulkan::RegisterCustomOps>);
static_assert(kSameFunction<&gl::NewAlignmentPointsToTransformMatrixNodeShader,
                            &vulkan::NewAlignmentPointsToTransformMatrixNodeShader>);
static_assert(kSameFunction<&gl::NewKeepIfMax2dPt2NodeShader,
                            &vulkan::NewKeepIfMax2dPt2NodeShader>);
static_assert(kSameFunction<&gl::NewLandmarksToTransformMatrixNodeShader,
                            &vulkan::NewLandmarksToTransformMatrixNodeShader>);
static_assert(kSameFunction<&gl::NewRoIToTransformMatrixNodeShader,
                            &vulkan::NewRoIToTransformMatrixNodeShader>);
static_assert(kSameFunction<&gl::NewTransformLandmarksNodeShader,
                            &vulkan::NewTransformLandmarksNodeShader>);
static_assert(kSameFunction<&gl::NewTransformTensorBilinearNodeShader,
                            &vulkan::NewTransformTensorBilinearNodeShader>);

TEST(GlNodeShadersTest, RegisterCustomOpsFillsTheSixNames) {
  gl::NodeShaderMap shaders;
  gl::RegisterCustomOps(&shaders);
  // Exactly six entries, so the loop below also proves that no other name was registered.
  EXPECT_EQ(shaders.size(), 6u);
  for (const char* name :
       {"alignment_points_to_transform_matrix", "keep_if_max_2d_pt2",
        "landmarks_to_transform_matrix", "roi_to_transform_matrix",
        "transform_landmarks", "transform_tensor_bilinear"}) {
    ASSERT_TRUE(shaders.contains(name)) << name;
    // Each name must map to a single shader.
    EXPECT_EQ(shaders.at(name).size(), 1u);
  }
}

}  // namespace
}  // namespace gpu
}  // namespace tflite
