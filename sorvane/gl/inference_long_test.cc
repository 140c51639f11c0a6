// Whole models and every family row through the OpenGL inference API on
// llvmpipe: minutes, so they carry the `long` label.

#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sorvane/testing/engine_gl_road.h"
#include "sorvane/testing/kernel_road_test_util.h"
#include "sorvane/testing/whole_model_for_test.h"
#include "testing/data_dir.h"
#include "sorvane/testing/oracle/images.h"
#include "sorvane/testing/oracle/oracle.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;

// Returns the file's contents rather than a path. The oracle functions below take this string as
// the model.
std::string Model(const std::string &name) {
  return orvanta::testdata::ReadFileOrEmpty(
      orvanta::testdata::DataPath("models/" + name));
}

// Runs every oracle family through one road and prints passed and refused counts. Only listed
// failures fail the test, and as non-fatal failures, so later families still run.
TEST(LongEngineGlRoadTest, EveryFamilyRow) {
  EngineGlRoad road;
  for (const std::string &family : oracle::Families()) {
    const FamilyTally tally = RunFamily(road, family);
    std::printf("engine_gl_f32 %s: %d passed, %d refused\n", family.c_str(),
                tally.passed, tally.refused);
    for (const std::string &failure : tally.failures) {
      ADD_FAILURE() << family << ": " << failure;
    }
  }
}

// Each WholeModel parameter is loaded, run on the GL road and compared by the oracle.
class LongEngineGlWholeModelTest : public ::testing::TestWithParam<WholeModel> {
};

TEST_P(LongEngineGlWholeModelTest, MatchesTheCpu) {
  const WholeModel &m = GetParam();
  const absl::StatusOr<LoadedWholeModel> loaded = LoadWholeModel(m);
  // A load failure ends this parameter before any road is built.
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  EngineGlRoad road;
  const oracle::WholeModelResult r =
      oracle::CheckWholeModel(road, loaded->model, loaded->inputs);
  EXPECT_TRUE(r.passed) << m.model << ": " << r.status << " " << r.metrics;
  // Metrics are printed on success too, so every model's figures reach the log.
  std::printf("%s on engine_gl_f32: %s\n", m.model, r.metrics.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Models, LongEngineGlWholeModelTest,
    ::testing::Values(WholeModel{"deeplabv3_257_mv_gpu.tflite",
                                 "grace_hopper.bmp", 127.5f, 127.5f},
                      WholeModel{"mobilenet_v2_1.0_224_quant.tflite",
                                 "parrot.jpg", 0.0f, 1.0f}));

// The models the build writes: the adapted face detector (float outputs,
// within 1e-3 of their range), the person segmenter and the relighting
// stand-ins.
INSTANTIATE_TEST_SUITE_P(
    BuiltModels, LongEngineGlWholeModelTest,
    ::testing::Values(
        WholeModel{ORV_FACE_DETECTOR_MODEL, "face.jpg", 127.0f, 128.0f},
        WholeModel{ORV_PERSON_SEGMENTER_MODEL, "grace_hopper.bmp", 0.0f,
                   255.0f},
        WholeModel{ORV_NORMALS_STAND_IN_MODEL, "grace_hopper.bmp", 0.0f,
                   255.0f},
        WholeModel{ORV_ALBEDO_STAND_IN_MODEL, "grace_hopper.bmp", 0.0f, 255.0f},
        WholeModel{ORV_LIGHT_STAND_IN_MODEL, "face.jpg", 127.5f, 255.0f}));

// Checks DeepLab node by node, using the same image and floats as its whole-model row. Each row
// result must pass on its own.
TEST(LongEngineGlRoadTest, DeeplabPerNode) {
  const std::string model = Model("deeplabv3_257_mv_gpu.tflite");
  absl::StatusOr<oracle::Tensors> inputs = oracle::ImageInputs(
      model, orvanta::testdata::DataPath("images/grace_hopper.bmp"), 127.5f,
      127.5f);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  EngineGlRoad road;
  absl::StatusOr<std::vector<oracle::RowResult>> rows =
      oracle::CheckPerNode(road, model, *inputs);
  ASSERT_TRUE(rows.ok()) << rows.status();
  for (const oracle::RowResult &r : *rows) {
    EXPECT_TRUE(r.passed) << r.ToString();
  }
}

TEST(LongEngineGlRoadTest, RawFaceDetectorIsRefusedNamingShape) {
  // With its sizes fixed, as a host feeding one size hands it over.
  const absl::StatusOr<std::string> model =
      oracle::FixedShapes(Model("face_detector_slim_320x240.tflite"));
  ASSERT_TRUE(model.ok()) << model.status();
  absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(*model, 1);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  EngineGlRoad road;
  // The run must fail. Only the message is checked, and it has to contain "SHAPE"; the status code
  // is not checked.
  const absl::StatusOr<oracle::Tensors> outputs = road.Run(*model, *inputs);
  ASSERT_FALSE(outputs.ok());
  EXPECT_NE(outputs.status().message().find("SHAPE"), std::string::npos)
      << outputs.status();
}

}  // namespace
}  // namespace sorvane::testing
