// Every oracle family on the model road for the device's own GPU and for
// faked vendors, and the segmentation model per node and whole: run with
// `ctest -L long`.

#include <chrono>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/gpu_model_util.h"
#include "sorvane/pelkar/single_op_runner.h"
#include "sorvane/testing/reexport.h"
#include "sorvane/testing/gpu_model_road.h"
#include "testing/data_dir.h"
#include "sorvane/testing/oracle/images.h"
#include "sorvane/testing/oracle/oracle.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;
using ::orvanta::testdata::DataPath;
using ::orvanta::testdata::ReadFileOrEmpty;

// One vendor at one precision per case: both precisions in one case came
// close to a shard's time limit under ASan.
class GpuModelRoadFamilyTest
    : public ::testing::TestWithParam<
          std::tuple<const char*, CalculationsPrecision>> {};

// A road for one vendor and precision runs the rows of every oracle family. A failing row is
// reported with ADD_FAILURE and the loop goes on, so the printed line counts the rows that passed
// out of all rows of that family.
TEST_P(GpuModelRoadFamilyTest, EveryFamilyPasses) {
  const auto [device, precision] = GetParam();
  GpuModelRoadOptions options;
  options.precision = precision;
  options.device_name = device;
  GpuModelRoad road(options);
  for (const std::string& family : oracle::Families()) {
    absl::StatusOr<std::vector<oracle::Case>> cases =
        oracle::CaseTable(family);
    // An ASSERT returns from the test body, so one unreadable case table skips all later families
    // for this vendor and precision.
    ASSERT_TRUE(cases.ok()) << cases.status();
    int passed = 0;
    for (const oracle::Case& c : *cases) {
      const oracle::RowResult r = oracle::CheckCase(road, c);
      if (r.passed) {
        ++passed;
      } else {
        ADD_FAILURE() << device << " " << family << ": " << r.ToString();
      }
    }
    // With the device's own GPU the device field is empty, so the line starts with a space.
    std::printf("%s %s %s: %d of %zu\n", device,
                precision == CalculationsPrecision::F32 ? "f32" : "f16",
                family.c_str(), passed, cases->size());
  }
}

// Five device names at two precisions make ten cases; the empty name keeps the device's own GPU
// classification.
INSTANTIATE_TEST_SUITE_P(
    Vendors, GpuModelRoadFamilyTest,
    ::testing::Combine(::testing::Values("", "AMD Radeon", "NVIDIA GeForce",
                                         "Mali-G78", "Intel UHD"),
                       ::testing::Values(CalculationsPrecision::F32,
                                         CalculationsPrecision::F16)));

// The model builder's own rows on lavapipe at both precisions: a chain of
// concatenations, GELU, and two convolutions on one filter, whose weights
// hint 16 makes one constant both nodes read.
TEST(GpuModelRoadLongTest, ModelBuilderRowsPass) {
  // Four roads run every row: two precisions, each without and with the weight-sharing hint, which
  // is added to the road's own hints.
  absl::StatusOr<std::vector<oracle::Case>> cases =
      oracle::CaseTable("model_builder");
  ASSERT_TRUE(cases.ok()) << cases.status();
  for (CalculationsPrecision precision :
       {CalculationsPrecision::F32, CalculationsPrecision::F16}) {
    for (bool share : {false, true}) {
      GpuModelRoadOptions options;
      options.precision = precision;
      if (share) options.extra_hints = ModelHints::kShareConvolutionWeights;
      GpuModelRoad road(options);
      for (const oracle::Case& c : *cases) {
        SCOPED_TRACE(absl::StrCat(c.name, share ? " hint 16" : "",
                                  precision == CalculationsPrecision::F32
                                      ? " f32"
                                      : " f16"));
        const oracle::RowResult r = oracle::CheckCase(road, c);
        EXPECT_TRUE(r.passed) << r.ToString();
        // Only CONV_2D rows get the structure check; other rows only have to pass.
        if (c.op != "CONV_2D") continue;
        const std::vector<GpuNode>& nodes = road.last_model().nodes;
        // The merged model must hold exactly two nodes. With the hint, both second inputs must be
        // the same tensor id and that id must be one of the model's constant tensors; without it,
        // the road must count no constant tensor.
        ASSERT_EQ(nodes.size(), 2u);
        if (share) {
          // These guard the inputs[1] reads below, which would index past the end of a node with
          // one input.
          ASSERT_GE(nodes[0].inputs.size(), 2u);
          ASSERT_GE(nodes[1].inputs.size(), 2u);
          EXPECT_EQ(nodes[0].inputs[1], nodes[1].inputs[1]);
          EXPECT_TRUE(
              road.last_model().const_tensors.contains(nodes[0].inputs[1]));
        } else {
          EXPECT_EQ(road.last_stats().const_tensors, 0);
        }
      }
    }
  }
}

TEST(GpuModelRoadLongTest, SegmentationModelPerNodeAndWhole) {
  const std::string model = ReadFileOrEmpty(
      DataPath("models/deeplabv3_257_mv_gpu.tflite"));
  // An empty string means the file could not be read.
  ASSERT_FALSE(model.empty());
  GpuModelRoad road(GpuModelRoadOptions{});
  absl::StatusOr<oracle::Tensors> inputs = oracle::ImageInputs(
      model, DataPath("images/grace_hopper.bmp"), 127.5f, 127.5f);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  const oracle::WholeModelResult whole =
      oracle::CheckWholeModel(road, model, *inputs);
  // An EXPECT, so a failed whole-model check still lets the per-node check run.
  EXPECT_TRUE(whole.passed) << whole.status << " " << whole.metrics;
  // The stats printed here are from the whole-model run, since they are read before CheckPerNode
  // runs the road again.
  std::printf("deeplab on gpu_model_f32: %s; import %.1f ms, conversion "
              "%.1f ms, %d graph nodes, %d model nodes\n",
              whole.metrics.c_str(), road.last_stats().import_ms,
              road.last_stats().convert_ms, road.last_stats().graph_nodes,
              road.last_stats().model_nodes);
  absl::StatusOr<std::vector<oracle::RowResult>> nodes =
      oracle::CheckPerNode(road, model, *inputs);
  ASSERT_TRUE(nodes.ok()) << nodes.status();
  for (const oracle::RowResult& r : *nodes) {
    EXPECT_TRUE(r.passed) << r.ToString();
  }
}

// Every node of the project's models is taken by the default selector on
// lavapipe's GpuInfo; prints what import and conversion cost and the node
// counts of the graph and of the merged GpuModel.
TEST(GpuModelRoadLongTest, ProjectModelsConvert) {
  // The runner is made only for its GpuInfo; no node runs on it.
  absl::StatusOr<std::unique_ptr<pelkar::SingleOpRunner>> runner =
      pelkar::SingleOpRunner::Create();
  ASSERT_TRUE(runner.ok()) << runner.status();
  const GpuInfo& gpu = (*runner)->gpu_info();
  struct ProjectModel {
    const char* name;
    std::string path;
  };
  for (const ProjectModel& m : std::vector<ProjectModel>{
           {"deeplab", DataPath("models/deeplabv3_257_mv_gpu.tflite")},
           {"face detector", ORV_FACE_DETECTOR_MODEL},
           {"mobilenet quant",
            DataPath("models/mobilenet_v2_1.0_224_quant.tflite")}}) {
    SCOPED_TRACE(m.name);
    absl::StatusOr<std::string> model =
        oracle::FixedShapes(ReadFileOrEmpty(m.path));
    ASSERT_TRUE(model.ok()) << model.status();
    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto ms = [](auto start, auto end) {
      return std::chrono::duration<double, std::milli>(end - start).count();
    };
    // Import time covers ImportModel and the graph transforms, and conversion time covers only
    // GraphToGpuModel. Its status is checked after the clock is read, so the assertion adds
    // nothing to the measured time.
    const auto import_start = now();
    GraphFloat32 graph;
    ASSERT_TRUE(ImportModel(*model, /*fusions=*/true, &graph).ok());
    ASSERT_TRUE(RunGraphTransformsForGpuModel(&graph).ok());
    const auto import_end = now();
    CreateGpuModelInfo info;
    // Only the fast-tuning hint is set, with buffer storage, whatever the vendor.
    info.storage_type = TensorStorageType::BUFFER;
    info.hints.Add(ModelHints::kFastTuning);
    GpuModel gpu_model;
    const absl::Status status = GraphToGpuModel(graph, info, gpu, &gpu_model);
    const auto convert_end = now();
    ASSERT_TRUE(status.ok()) << status;
    // The graph count is taken after fusions and transforms; the GpuModel count is after its nodes
    // are merged.
    std::printf("%s: import %.1f ms, GraphToGpuModel %.1f ms, %zu graph "
                "nodes, %zu GPU model nodes\n",
                m.name, ms(import_start, import_end),
                ms(import_end, convert_end), graph.nodes().size(),
                gpu_model.nodes.size());
  }
}

}  // namespace
}  // namespace sorvane::testing
