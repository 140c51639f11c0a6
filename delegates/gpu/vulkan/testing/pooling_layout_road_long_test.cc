// Every node of the segmentation model of a type the pooling, reduction,
// layout and resampling node shaders build, alone on the delegate road, fed
// the inputs the runtime computed for it: run with `ctest -L long`.

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "delegates/gpu/vulkan/testing/delegate_harness.h"
#include "gtest/gtest.h"
#include "testing/data_dir.h"
#include "tools/engine_oracle/images.h"
#include "tools/engine_oracle/oracle.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace pooling_layout_road_long {
namespace {

namespace oracle = ::orvanta::engine_oracle;
using ::orvanta::testdata::DataPath;
using ::orvanta::testdata::ReadFileOrEmpty;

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
  const std::string model =
      ReadFileOrEmpty(DataPath("models/deeplabv3_257_mv_gpu.tflite"));
  ASSERT_FALSE(model.empty());
  absl::StatusOr<oracle::Tensors> inputs = oracle::ImageInputs(
      model, DataPath("images/grace_hopper.bmp"), 127.5f, 127.5f);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  std::unique_ptr<oracle::Road> road =
      MakeDelegateRoad("delegate", GetParam(), NewElementwiseMapNodeShader);
  absl::StatusOr<std::vector<oracle::NodeRun>> runs =
      oracle::CaptureNodes(model, *inputs);
  ASSERT_TRUE(runs.ok()) << runs.status();
  int nodes = 0, passed = 0;
  for (const oracle::NodeRun& run : *runs) {
    if (BuiltTypes().count(run.op) == 0) continue;
    ++nodes;
    const oracle::RowResult r = oracle::CheckModel(
        *road, absl::StrCat(run.op, " #", run.node), run.model, run.inputs);
    EXPECT_TRUE(r.passed) << r.ToString();
    passed += r.passed;
  }
  EXPECT_GT(nodes, 0);
  std::printf("deeplab on the delegate: %d of %d nodes passed\n", passed,
              nodes);
}

INSTANTIATE_TEST_SUITE_P(Precisions, PoolingLayoutRoadLongTest,
                         ::testing::Values(oracle::Precision::kF32,
                                           oracle::Precision::kF16),
                         [](const ::testing::TestParamInfo<oracle::Precision>&
                                info) {
                           return info.param == oracle::Precision::kF32
                                      ? std::string("F32")
                                      : std::string("F16");
                         });

}  // namespace
}  // namespace pooling_layout_road_long
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
