#ifndef DELEGATES_GPU_VULKAN_TESTING_DEEPLAB_NODES_FOR_TEST_H_
#define DELEGATES_GPU_VULKAN_TESTING_DEEPLAB_NODES_FOR_TEST_H_

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "delegates/gpu/vulkan/testing/delegate_harness.h"
#include "gtest/gtest.h"
#include "testing/data_dir.h"
#include "sorvane/testing/oracle/images.h"
#include "sorvane/testing/oracle/oracle.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// The segmentation model's bytes, empty when it cannot be read.
inline std::string DeeplabModel() {
  return ::orvanta::testdata::ReadFileOrEmpty(
      ::orvanta::testdata::DataPath("models/deeplabv3_257_mv_gpu.tflite"));
}

// The precisions the node tests run at, named "F32" and "F16".
inline auto DeeplabPrecisions() {
  return ::testing::Values(::orvanta::engine_oracle::Precision::kF32,
                           ::orvanta::engine_oracle::Precision::kF16);
}
inline std::string PrecisionName(
    const ::testing::TestParamInfo<::orvanta::engine_oracle::Precision>& info) {
  return info.param == ::orvanta::engine_oracle::Precision::kF32 ? "F32"
                                                                 : "F16";
}

// Runs every node of the segmentation model whose operator (as the capture
// names it) is in `ops` alone on the delegate road at `precision`, fed the
// inputs the runtime computed for it; each must pass. Returns how many were
// run, -1 when the model or its capture fails.
inline int CheckDeeplabNodesOnDelegate(
    const std::set<std::string>& ops,
    ::orvanta::engine_oracle::Precision precision) {
  namespace oracle = ::orvanta::engine_oracle;
  const std::string model = DeeplabModel();
  EXPECT_FALSE(model.empty());
  if (model.empty()) return -1;
  absl::StatusOr<oracle::Tensors> inputs = oracle::ImageInputs(
      model, ::orvanta::testdata::DataPath("images/grace_hopper.bmp"), 127.5f,
      127.5f);
  EXPECT_TRUE(inputs.ok()) << inputs.status();
  if (!inputs.ok()) return -1;
  std::unique_ptr<oracle::Road> road =
      MakeDelegateRoad("delegate", precision, NewElementwiseMapNodeShader);
  absl::StatusOr<std::vector<oracle::NodeRun>> runs =
      oracle::CaptureNodes(model, *inputs);
  EXPECT_TRUE(runs.ok()) << runs.status();
  if (!runs.ok()) return -1;
  int nodes = 0, passed = 0;
  for (const oracle::NodeRun& run : *runs) {
    if (ops.count(run.op) == 0) continue;
    ++nodes;
    const oracle::RowResult r = oracle::CheckModel(
        *road, absl::StrCat(run.op, " #", run.node), run.model, run.inputs);
    EXPECT_TRUE(r.passed) << r.ToString();
    passed += r.passed;
  }
  std::printf("deeplab on the delegate: %d of %d nodes passed\n", passed,
              nodes);
  return nodes;
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_TESTING_DEEPLAB_NODES_FOR_TEST_H_
