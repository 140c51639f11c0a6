// Whole models and every family at four threads: minutes, not seconds, so
// they carry the `long` label.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "sorvane/testing/oracle/images.h"
#include "sorvane/testing/oracle/oracle.h"

namespace orvanta::engine_oracle {
namespace {

// Builds a path under data/, rooted at ORV_SOURCE_DIR when that is set and at the working
// directory otherwise; with no variable, "images/face.jpg" becomes "./data/images/face.jpg".
std::string DataPath(const std::string& path) {
  const char* root = std::getenv("ORV_SOURCE_DIR");
  return std::string(root ? root : ".") + "/data/" + path;
}

// Reads the whole model file as raw bytes; a file that cannot be opened yields an empty string
// rather than an error here.
std::string ReadModel(const std::string& name) {
  std::ifstream in(DataPath("models/" + name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Records a test failure when CreateRoad rejects the name and returns null in that case, so the
// status shows up in the test log.
std::unique_ptr<Road> MakeRoad(const std::string& name) {
  absl::StatusOr<std::unique_ptr<Road>> road = CreateRoad(name);
  EXPECT_TRUE(road.ok()) << road.status();
  return road.ok() ? std::move(*road) : nullptr;
}

// Runs every row of every family on the four-thread road; EXPECT rather than ASSERT keeps going
// past a failing row so that each bad row is reported.
TEST(LongFamilyTest, XnnpackAtFourThreadsPassesEveryRow) {
  std::unique_ptr<Road> road = MakeRoad("xnnpack4");
  for (const std::string& family : Families()) {
    absl::StatusOr<std::vector<Case>> cases = CaseTable(family);
    ASSERT_TRUE(cases.ok());
    for (const Case& c : *cases) {
      RowResult r = CheckCase(*road, c);
      EXPECT_TRUE(r.passed) << r.ToString();
    }
  }
}

// The segmentation model is checked node by node: each node runs alone on the road, fed the inputs
// the reference computed for it from the image. The 70 rows are one per node, and the largest
// error/bound ratio over all outputs is printed to show how close the road comes to its bounds.
TEST(LongPerNodeTest, XnnpackPassesEveryDeeplabNode) {
  const std::string model = ReadModel("deeplabv3_257_mv_gpu.tflite");
  absl::StatusOr<Tensors> inputs =
      ImageInputs(model, DataPath("images/grace_hopper.bmp"), 127.5f, 127.5f);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  std::unique_ptr<Road> road = MakeRoad("xnnpack");
  absl::StatusOr<std::vector<RowResult>> rows =
      CheckPerNode(*road, model, *inputs);
  ASSERT_TRUE(rows.ok()) << rows.status();
  EXPECT_EQ(rows->size(), 70u);
  double worst = 0;
  for (const RowResult& r : *rows) {
    EXPECT_TRUE(r.passed) << r.ToString();
    if (const OutputReport* w = r.worst()) worst = std::max(worst, w->ratio);
  }
  std::printf("deeplab per node on xnnpack: largest error/bound %.3g\n", worst);
}

// The face detector computes a reshape's shape at run time (SHAPE,
// STRIDED_SLICE, PACK); the runtime's XNNPACK delegate fails to build it
// whole, so it is checked node by node.
TEST(LongPerNodeTest, XnnpackPassesEveryFaceDetectorNode) {
  // Unknown dimensions are fixed to the saved sizes before capture and extraction, so every
  // extracted node has concrete shapes.
  absl::StatusOr<std::string> model =
      FixedShapes(ReadModel("face_detector_slim_320x240.tflite"));
  ASSERT_TRUE(model.ok()) << model.status();
  absl::StatusOr<Tensors> inputs =
      ImageInputs(*model, DataPath("images/face.jpg"), 127.0f, 128.0f);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  std::unique_ptr<Road> road = MakeRoad("xnnpack");
  absl::StatusOr<std::vector<RowResult>> rows =
      CheckPerNode(*road, *model, *inputs);
  ASSERT_TRUE(rows.ok()) << rows.status();
  double worst = 0;
  int refused = 0;
  for (const RowResult& r : *rows) {
    // Only rows whose name starts with RESHAPE may be refused as Unimplemented; they are counted
    // and skipped, and a refusal of any other operator fails the prefix check.
    if (absl::IsUnimplemented(r.status)) {
      EXPECT_EQ(r.name.rfind("RESHAPE", 0), 0u) << r.ToString();
      ++refused;
      continue;
    }
    EXPECT_TRUE(r.passed) << r.ToString();
    if (const OutputReport* w = r.worst()) worst = std::max(worst, w->ratio);
  }
  std::printf("face detector per node on xnnpack: %d reshapes refused\n", refused);
  std::printf("face detector per node on xnnpack: largest error/bound %.3g\n",
              worst);
}

// One whole-model case: the model file, the image fed for seed 0, and the two numbers handed to
// ImageInputs with it.
struct WholeModel {
  const char* model;
  const char* image;
  float mean, scale;
};

class LongWholeModelTest
    : public ::testing::TestWithParam<std::tuple<WholeModel, std::string>> {};

// Each model runs twice on the road, once on its real image (seed 0) and once on RandomInputs with
// seed 1; the metrics are printed whether or not the check passes.
TEST_P(LongWholeModelTest, RoadMatchesTheCpu) {
  const auto& [m, road_name] = GetParam();
  // The face detector's batch is of unknown size; the host feeds one image.
  absl::StatusOr<std::string> fixed = FixedShapes(ReadModel(m.model));
  ASSERT_TRUE(fixed.ok()) << fixed.status();
  const std::string& model = *fixed;
  std::unique_ptr<Road> road = MakeRoad(road_name);
  for (uint32_t seed : {0u, 1u}) {
    absl::StatusOr<Tensors> inputs =
        seed == 0 ? ImageInputs(model, DataPath(std::string("images/") + m.image),
                                m.mean, m.scale)
                  : RandomInputs(model, seed);
    ASSERT_TRUE(inputs.ok()) << inputs.status();
    WholeModelResult r = CheckWholeModel(*road, model, *inputs);
    EXPECT_TRUE(r.passed) << m.model << ": " << r.status << " " << r.metrics;
    std::printf("%s on %s (%s): %s\n", m.model, road_name.c_str(),
                seed == 0 ? m.image : "random", r.metrics.c_str());
  }
}

// Two models crossed with the one-thread and four-thread roads give four cases.
INSTANTIATE_TEST_SUITE_P(
    Models, LongWholeModelTest,
    ::testing::Combine(
        ::testing::Values(
            WholeModel{"deeplabv3_257_mv_gpu.tflite", "grace_hopper.bmp", 127.5f,
                       127.5f},
            WholeModel{"mobilenet_v2_1.0_224_quant.tflite", "parrot.jpg", 0.0f,
                       1.0f}),
        ::testing::Values("xnnpack", "xnnpack4")));

}  // namespace
}  // namespace orvanta::engine_oracle
