// Whole models and every family row through the GL delegate on llvmpipe:
// minutes, so they carry the `long` label.

#include <cstdio>
#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/testing/gl_delegate_road.h"
#include "sorvane/testing/whole_model_for_test.h"
#include "testing/data_dir.h"
#include "sorvane/testing/oracle/images.h"
#include "sorvane/testing/oracle/oracle.h"

namespace sorvane::testing {
namespace gl_delegate_long_test {

namespace oracle = ::orvanta::engine_oracle;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

std::string Model(const std::string& name) {
  return orvanta::testdata::ReadFileOrEmpty(
      orvanta::testdata::DataPath("models/" + name));
}

TEST(LongGlDelegateRoadTest, EveryFamilyRow) {
  GlDelegateRoad road;
  for (const std::string& family : oracle::Families()) {
    absl::StatusOr<std::vector<oracle::Case>> cases = oracle::CaseTable(family);
    ASSERT_TRUE(cases.ok()) << cases.status();
    int passed = 0;
    for (const oracle::Case& c : *cases) {
      const oracle::RowResult r = CheckGlDelegateCase(road, c);
      EXPECT_TRUE(r.passed) << family << ": " << r.ToString();
      passed += r.passed ? 1 : 0;
    }
    std::printf("gl_delegate %s: %d of %zu passed\n", family.c_str(), passed,
                cases->size());
  }
}

class LongGlDelegateWholeModelTest
    : public ::testing::TestWithParam<WholeModel> {};

// Deeplab (person IoU), and the adapted face detector (within 1e-3 of its
// outputs' range), all of each model on the GPU.
TEST_P(LongGlDelegateWholeModelTest, MatchesTheCpu) {
  const WholeModel& m = GetParam();
  const absl::StatusOr<LoadedWholeModel> loaded = LoadWholeModel(m);
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  GlDelegateRoad road;
  const oracle::WholeModelResult r =
      oracle::CheckWholeModel(road, loaded->model, loaded->inputs);
  EXPECT_TRUE(r.passed) << m.model << ": " << r.status << " " << r.metrics;
  // Nothing left to the CPU.
  EXPECT_THAT(absl::StrJoin(road.reports(), "\n"),
              ::testing::Not(HasSubstr("run on the CPU")));
  std::printf("%s on gl_delegate: %s\n", m.model, r.metrics.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Models, LongGlDelegateWholeModelTest,
    ::testing::Values(WholeModel{"deeplabv3_257_mv_gpu.tflite",
                                 "grace_hopper.bmp", 127.5f, 127.5f},
                      WholeModel{ORV_FACE_DETECTOR_MODEL, "face.jpg", 127.0f,
                                 128.0f}));

// The raw face detector: SHAPE and the reshape it sizes stay on the CPU, the
// rest runs on the GPU, and the outputs match within the oracle's bounds.
TEST(LongGlDelegateRoadTest, RawFaceDetectorLeavesShapeToTheCpu) {
  const absl::StatusOr<std::string> model =
      oracle::FixedShapes(Model("face_detector_slim_320x240.tflite"));
  ASSERT_TRUE(model.ok()) << model.status();
  absl::StatusOr<oracle::Tensors> inputs = oracle::ImageInputs(
      *model, orvanta::testdata::DataPath("images/face.jpg"), 127.0f, 128.0f);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  GlDelegateRoad road;
  const oracle::WholeModelResult r =
      oracle::CheckWholeModel(road, *model, *inputs);
  EXPECT_TRUE(r.passed) << r.status << " " << r.metrics;
  const std::string report = absl::StrJoin(road.reports(), "\n");
  EXPECT_THAT(report, HasSubstr("SHAPE"));
  EXPECT_THAT(report, ContainsRegex("[1-9][0-9]* operations will run on the "
                                    "GPU"));
  std::printf("raw face detector on gl_delegate: %s\n%s\n", r.metrics.c_str(),
              report.c_str());
}

}  // namespace gl_delegate_long_test
}  // namespace sorvane::testing
