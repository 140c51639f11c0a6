// The segmentation model through the calculator at F32; the run with
// precision loss is in the long program.

#include "gtest/gtest.h"
#include "research/kavemi/app/nubrix/utils/vulkan_inference_deeplab_for_test.h"

namespace kavemi::nubrix {
namespace {

TEST_F(VulkanInferenceDeeplabTest, GraceHopperAtF32) { CheckDeeplab(false); }

}  // namespace
}  // namespace kavemi::nubrix
