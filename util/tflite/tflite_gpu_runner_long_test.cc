// A whole model through the runner on llvmpipe: minutes, so `long`.

#include <cstdio>
#include <string>

#include "gtest/gtest.h"
#include "testing/data_dir.h"
#include "sorvane/testing/oracle/images.h"
#include "sorvane/testing/oracle/oracle.h"
#include "util/tflite/tflite_gpu_runner_test_util.h"

namespace tflite::gpu {
namespace {

namespace oracle = ::orvanta::engine_oracle;

// Runs a whole DeepLab v3 model through the runner and lets the oracle compare its outputs with
// the CPU's, within the oracle's own bound.
TEST(TFLiteGPURunnerLongTest, DeeplabMatchesTheCpu) {
  const std::string model = orvanta::testdata::ReadFileOrEmpty(
      orvanta::testdata::DataPath("models/deeplabv3_257_mv_gpu.tflite"));
  // An empty result means the file could not be read, so the test stops here before the oracle
  // gets no model to parse.
  ASSERT_FALSE(model.empty());
  absl::StatusOr<oracle::Tensors> inputs = oracle::ImageInputs(
      model, orvanta::testdata::DataPath("images/grace_hopper.bmp"), 127.5f,
      127.5f);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  testing::TfliteGpuRunnerRoad road;
  const oracle::WholeModelResult r =
      oracle::CheckWholeModel(road, model, *inputs);
  EXPECT_TRUE(r.passed) << r.status << " " << r.metrics;
  // Printed even on a pass, so the metrics show up in the log of every run.
  std::printf("deeplab through the runner: %s\n", r.metrics.c_str());
}

}  // namespace
}  // namespace tflite::gpu
