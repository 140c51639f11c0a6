// Every depthwise row on every depthwise road and precision, and every
// depthwise node of the segmentation network and of the face detector on
// the kernel roads: run with `ctest -L long`.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/testing/depthwise_kernel_road_test_util.h"
#include "sorvane/testing/kernel_road.h"
#include "sorvane/testing/oracle/images.h"
#include "sorvane/testing/oracle/oracle.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;

// gtest parameter names allow only letters, digits and underscores, so every other character is
// dropped: "tiled forced, textures, F16" becomes "tiledforcedtexturesF16".
std::string DepthwiseRoadName(const DepthwiseRoad& road) {
  std::string name;
  for (char c : road.options.name) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return name;
}

// The parameter is an index into DepthwiseRoads(true), which is rebuilt on each use and must yield
// the same list every time.
class DepthwiseRoadLongTest : public ::testing::TestWithParam<int> {};

TEST_P(DepthwiseRoadLongTest, EveryRowPasses) {
  const DepthwiseRoad road = DepthwiseRoads(true).at(GetParam());
  // Stride 1 from row 0 runs every row of both depthwise tables.
  const DepthwiseRoadTally tally = RunDepthwiseRoad(road, 1, 0);
  EXPECT_TRUE(tally.family.failures.empty()) << tally.family.Summary();
  // A forced road may refuse rows its kernel cannot take, but a road using the selection rule must
  // refuse none.
  if (!road.forced) {
    EXPECT_EQ(tally.family.refused, 0) << tally.family.Summary();
  }
  // Every kernel form in the tally must be one the road lists as allowed, and "unknown" never is.
  for (const auto& [kernel, count] : tally.kernels) {
    EXPECT_TRUE(road.allowed.count(kernel) != 0) << kernel;
  }
  std::printf("depthwise on %s: %s; %s\n", road.options.name.c_str(),
              tally.family.Summary().c_str(), tally.KernelCounts().c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Roads, DepthwiseRoadLongTest,
    ::testing::Range(0, static_cast<int>(DepthwiseRoads(true).size())),
    [](const ::testing::TestParamInfo<int>& info) {
      return DepthwiseRoadName(DepthwiseRoads(true).at(info.param));
    });

std::string ModelPath(const std::string& name) {
  // Without ORV_SOURCE_DIR set, the data is looked for under the current working directory.
  const char* root = std::getenv("ORV_SOURCE_DIR");
  return std::string(root ? root : ".") + "/data/models/" + name;
}

std::string ImagePath(const std::string& name) {
  const char* root = std::getenv("ORV_SOURCE_DIR");
  return std::string(root ? root : ".") + "/data/images/" + name;
}

std::string ReadFile(const std::string& path) {
  // A missing or unreadable file gives an empty string rather than an error, and that string is
  // passed on as the model bytes.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int CountDepthwiseOperators(const std::string& model) {
  absl::StatusOr<std::vector<std::string>> names = oracle::OperatorNames(model);
  // Returns -1 when the operators cannot be listed. Since checked must be positive, that value
  // fails the equality check in the test.
  if (!names.ok()) return -1;
  return static_cast<int>(
      std::count(names->begin(), names->end(), "DEPTHWISE_CONV_2D"));
}

// mean and scale go to ImageInputs together with the image.
struct ModelCase {
  const char* model;
  const char* image;
  float mean, scale;
};

class DepthwiseNodesLongTest
    : public ::testing::TestWithParam<std::tuple<int, const char*>> {};

TEST_P(DepthwiseNodesLongTest, EveryDepthwiseNodePasses) {
  // The order must match Values(0, 1) below and the names the name generator picks for 0 and 1.
  static const ModelCase kModels[] = {
      {"deeplabv3_257_mv_gpu.tflite", "grace_hopper.bmp", 127.5f, 127.5f},
      {"face_detector_slim_320x240.tflite", "face.jpg", 127.0f, 128.0f},
  };
  const ModelCase& m = kModels[std::get<0>(GetParam())];
  const std::string road_name = std::get<1>(GetParam());
  // The model passes through FixedShapes first, and the node capture, the checks and the operator
  // count all use that result.
  absl::StatusOr<std::string> model = oracle::FixedShapes(ReadFile(ModelPath(m.model)));
  ASSERT_TRUE(model.ok()) << model.status();
  absl::StatusOr<oracle::Tensors> inputs =
      oracle::ImageInputs(*model, ImagePath(m.image), m.mean, m.scale);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  absl::StatusOr<std::vector<oracle::NodeRun>> nodes =
      oracle::CaptureNodes(*model, *inputs);
  ASSERT_TRUE(nodes.ok()) << nodes.status();
  // The kernel roads must be registered before CreateRoad can find one by name.
  RegisterKernelRoads();
  absl::StatusOr<std::unique_ptr<oracle::Road>> road =
      oracle::CreateRoad(road_name);
  ASSERT_TRUE(road.ok()) << road.status();
  int checked = 0;
  for (const oracle::NodeRun& node : *nodes) {
    if (node.op != "DEPTHWISE_CONV_2D") continue;
    const oracle::RowResult r = oracle::CheckModel(
        **road, absl::StrCat(m.model, " node ", node.node), node.model,
        node.inputs);
    EXPECT_TRUE(r.passed) << r.ToString();
    ++checked;
  }
  // checked must be positive and equal to the number of DEPTHWISE_CONV_2D operators, so every such
  // node was captured and checked.
  EXPECT_GT(checked, 0);
  EXPECT_EQ(checked, CountDepthwiseOperators(*model));
  std::printf("%s on %s: %d depthwise nodes checked\n", m.model,
              road_name.c_str(), checked);
}

INSTANTIATE_TEST_SUITE_P(
    Models, DepthwiseNodesLongTest,
    ::testing::Combine(::testing::Values(0, 1),
                       ::testing::Values("kernel_f32", "kernel_f16")),
    [](const ::testing::TestParamInfo<std::tuple<int, const char*>>& info) {
      // Index 0 maps to Deeplab and any other index to FaceDetector, so (1, "kernel_f16") is named
      // FaceDetectorF16.
      return absl::StrCat(std::get<0>(info.param) == 0 ? "Deeplab"
                                                       : "FaceDetector",
                          std::get<1>(info.param) == std::string("kernel_f32")
                              ? "F32"
                              : "F16");
    });

}  // namespace
}  // namespace sorvane::testing
