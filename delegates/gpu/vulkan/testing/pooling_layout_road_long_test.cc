// Every node of the segmentation model of a type the pooling, reduction,
// layout and resampling node shaders build, alone on the delegate road, fed
// the inputs the runtime computed for it: run with `ctest -L long`.

#include <set>
#include <string>

#include "delegates/gpu/vulkan/testing/deeplab_nodes_for_test.h"
#include "gtest/gtest.h"
#include "sorvane/testing/oracle/oracle.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace pooling_layout_road_long {
namespace {

namespace oracle = ::orvanta::engine_oracle;

// Operators as the capture names them.
const std::set<std::string>& BuiltTypes() {
  static const auto* kTypes = new std::set<std::string>{
      "AVERAGE_POOL_2D", "MAX_POOL_2D", "MEAN",        "SOFTMAX",
      "PAD",             "MIRROR_PAD",  "RESHAPE",     "RESIZE_BILINEAR",
      "RESIZE_NEAREST_NEIGHBOR",        "SLICE",       "STRIDED_SLICE",
      "TILE"};
  return *kTypes;
}

class PoolingLayoutRoadLongTest
    : public ::testing::TestWithParam<oracle::Precision> {};

TEST_P(PoolingLayoutRoadLongTest, EveryDeeplabNodeOfTheseTypesPasses) {
  EXPECT_GT(CheckDeeplabNodesOnDelegate(BuiltTypes(), GetParam()), 0);
}

INSTANTIATE_TEST_SUITE_P(Precisions, PoolingLayoutRoadLongTest,
                         DeeplabPrecisions(), PrecisionName);

}  // namespace
}  // namespace pooling_layout_road_long
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
