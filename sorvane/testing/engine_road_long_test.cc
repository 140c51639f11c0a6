// Whole models and every family row on the engine roads: minutes, so they
// carry the `long` label.

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include "sorvane/pelkar/single_op_runner.h"
#include "sorvane/testing/engine_road.h"
#include "sorvane/testing/kernel_road_test_util.h"
#include "sorvane/testing/whole_model_for_test.h"
#include "testing/data_dir.h"
#include "sorvane/testing/oracle/images.h"
#include "sorvane/testing/oracle/oracle.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;

// One case per family and precision: the whole sweep is longer than a
// shard may take.
class LongEngineFamilyTest
    : public ::testing::TestWithParam<std::tuple<std::string, const char*>> {
};

TEST_P(LongEngineFamilyTest, EveryRowPassesOrIsRefused) {
  // Only the road name "engine_vulkan_f16" gets F16; every other name builds an F32 road.
  const auto& [family, name] = GetParam();
  EngineRoad road({name, name == std::string("engine_vulkan_f16")
                             ? CalculationsPrecision::F16
                             : CalculationsPrecision::F32});
  // RunFamily is called without a stride, so it covers the family's whole table. Refused rows are
  // counted, but only the failures fail the test.
  const FamilyTally tally = RunFamily(road, family);
  std::printf("%s %s: %d passed, %d refused\n", name, family.c_str(),
              tally.passed, tally.refused);
  // Each failure is reported on its own, so one bad row does not hide the others.
  for (const std::string& failure : tally.failures) {
    ADD_FAILURE() << name << " " << family << ": " << failure;
  }
}

// One test for each pair of family and road.
INSTANTIATE_TEST_SUITE_P(
    Families, LongEngineFamilyTest,
    ::testing::Combine(::testing::ValuesIn(oracle::Families()),
                       ::testing::Values("engine_vulkan_f32",
                                         "engine_vulkan_f16")),
    [](const ::testing::TestParamInfo<LongEngineFamilyTest::ParamType>& info) {
      // The test name joins the family and the road, as in "conv_engine_vulkan_f32".
      return std::get<0>(info.param) + "_" + std::get<1>(info.param);
    });

class LongEngineWholeModelTest
    : public ::testing::TestWithParam<std::tuple<WholeModel, const char*>> {};

TEST_P(LongEngineWholeModelTest, MatchesTheCpu) {
  const WholeModel& m = std::get<0>(GetParam());
  // The model and its image inputs must load; otherwise there is nothing to compare.
  const absl::StatusOr<LoadedWholeModel> loaded = LoadWholeModel(m);
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  const std::string name = std::get<1>(GetParam());
  // Precision is chosen from the name in the same way as in the family test.
  EngineRoad road({name, name == std::string("engine_vulkan_f16")
                             ? CalculationsPrecision::F16
                             : CalculationsPrecision::F32});
  // Runs the whole model on the road and compares its outputs with the CPU kernels.
  const oracle::WholeModelResult r =
      oracle::CheckWholeModel(road, loaded->model, loaded->inputs);
  EXPECT_TRUE(r.passed) << m.model << ": " << r.status << " " << r.metrics;
  // Metrics are printed even on a pass, for reading the error margins.
  std::printf("%s on %s: %s\n", m.model, name.c_str(), r.metrics.c_str());
}

// Each model runs on both roads, so every model is instantiated twice.
INSTANTIATE_TEST_SUITE_P(
    Models, LongEngineWholeModelTest,
    ::testing::Combine(
        ::testing::Values(WholeModel{"deeplabv3_257_mv_gpu.tflite",
                                     "grace_hopper.bmp", 127.5f, 127.5f},
                          WholeModel{"mobilenet_v2_1.0_224_quant.tflite",
                                     "parrot.jpg", 0.0f, 1.0f}),
        ::testing::Values("engine_vulkan_f32", "engine_vulkan_f16")));

// The models the build writes: the adapted face detector, the person
// segmenter and the class cut, and the relighting stand-ins.
INSTANTIATE_TEST_SUITE_P(
    BuiltModels, LongEngineWholeModelTest,
    ::testing::Combine(
        ::testing::Values(
            WholeModel{ORV_FACE_DETECTOR_MODEL, "face.jpg", 127.0f, 128.0f},
            WholeModel{ORV_PERSON_SEGMENTER_MODEL, "grace_hopper.bmp", 0.0f,
                       255.0f},
            WholeModel{ORV_DEEPLAB_PERSON_MODEL, "grace_hopper.bmp", 127.5f,
                       127.5f},
            WholeModel{ORV_NORMALS_STAND_IN_MODEL, "grace_hopper.bmp", 0.0f,
                       255.0f},
            WholeModel{ORV_ALBEDO_STAND_IN_MODEL, "grace_hopper.bmp", 0.0f,
                       255.0f},
            WholeModel{ORV_LIGHT_STAND_IN_MODEL, "face.jpg", 127.5f, 255.0f}),
        ::testing::Values("engine_vulkan_f32", "engine_vulkan_f16")));

// The same segmentation model, compared node by node. A mismatch then points at its node instead
// of only the final output.
TEST(LongEngineRoadTest, DeeplabPerNode) {
  const std::string model = orvanta::testdata::ReadFileOrEmpty(
      orvanta::testdata::DataPath("models/deeplabv3_257_mv_gpu.tflite"));
  absl::StatusOr<oracle::Tensors> inputs = oracle::ImageInputs(
      model, orvanta::testdata::DataPath("images/grace_hopper.bmp"), 127.5f,
      127.5f);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  EngineRoad road({"engine_vulkan_f32", CalculationsPrecision::F32});
  // The rows themselves must be produced; every row must then pass.
  absl::StatusOr<std::vector<oracle::RowResult>> rows =
      oracle::CheckPerNode(road, model, *inputs);
  ASSERT_TRUE(rows.ok()) << rows.status();
  for (const oracle::RowResult& r : *rows) {
    EXPECT_TRUE(r.passed) << r.ToString();
  }
}

// Built and restored, each replayed twice under the synchronisation checks.
TEST(LongEngineRoadTest, DeeplabRecordingHasNoHazard) {
  // The layer keeps allocations past its instance that the leak checker
  // cannot trace: what this thread allocates here is not leak-checked.
  struct LeakChecksOff {
    // Holds leak checking off for this test's lifetime and turns it back on at scope exit.
    LeakChecksOff() {
#if defined(__SANITIZE_ADDRESS__)
      __lsan_disable();
#endif
    }
    ~LeakChecksOff() {
#if defined(__SANITIZE_ADDRESS__)
      __lsan_enable();
#endif
    }
  } leak_checks_off;
  const std::string model = orvanta::testdata::ReadFileOrEmpty(
      orvanta::testdata::DataPath("models/deeplabv3_257_mv_gpu.tflite"));
  absl::StatusOr<oracle::Tensors> inputs = oracle::ImageInputs(
      model, orvanta::testdata::DataPath("images/grace_hopper.bmp"), 127.5f,
      127.5f);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  // Each road is fresh, so the restored pass makes its own runner and validation state.
  for (bool restored : {false, true}) {
    EngineRoadOptions options{"engine_vulkan_f32", CalculationsPrecision::F32,
                              TensorStorageType::TEXTURE_2D, restored};
    // The option is read when Prepare creates the runner.
    options.synchronization_validation = true;
    EngineRoad road(options);
    // Prepare comes first because the runner, and with it validation_active, exists only after it.
    ASSERT_TRUE(road.Prepare(model).ok());
    if (!road.runner()->validation_active()) {
      // Skipping inside the loop ends the whole test, including the restored pass.
      GTEST_SKIP() << "The validation layer is not installed";
    }
    // Messages from building and restoring are drained, so only the replays are judged.
    road.runner()->TakeValidationMessages();
    // Two replays run the same recording one after another, so hazards between consecutive
    // submissions are checked too.
    ASSERT_TRUE(road.RunPrepared(*inputs, 2).ok());
    EXPECT_TRUE(road.runner()->TakeValidationMessages().empty());
  }
}

}  // namespace
}  // namespace sorvane::testing
