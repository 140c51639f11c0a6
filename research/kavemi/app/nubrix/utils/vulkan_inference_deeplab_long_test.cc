// The segmentation model through the calculator with precision loss: run
// with `ctest -L long`.

#include "gtest/gtest.h"
#include "research/kavemi/app/nubrix/utils/vulkan_inference_deeplab_for_test.h"

namespace kavemi::nubrix {
namespace {

TEST_F(VulkanInferenceDeeplabTest, GraceHopperWithPrecisionLoss) {
  CheckDeeplab(true);
}

}  // namespace
}  // namespace kavemi::nubrix
