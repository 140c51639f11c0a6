// Every node of an elementwise type in the project's models (the
// segmentation model, the adapted face detector, the quantized classifier)
// alone on the kernel roads, fed the inputs the runtime computed for it:
// run with `ctest -L long`.

#include <cstdio>
#include <set>
#include <string>
#include <tuple>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/testing/kernel_road.h"
#include "testing/data_dir.h"
#include "tools/engine_oracle/images.h"
#include "tools/engine_oracle/oracle.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;
using ::orvanta::testdata::DataPath;
using ::orvanta::testdata::ReadFileOrEmpty;

// mean and scale describe the model's input range and are handed to ImageInputs.
struct ProjectModel {
  const char* name;
  std::string path;
  float mean, scale;  // of the input range
};

std::vector<ProjectModel> ProjectModels() {
  // The order is the parameter index, and Range(0, 3) below covers exactly these three entries.
  // The second path comes from the ORV_FACE_DETECTOR_MODEL macro rather than from DataPath.
  return {{"deeplab", DataPath("models/deeplabv3_257_mv_gpu.tflite"), 127.5f,
           127.5f},
          {"face", ORV_FACE_DETECTOR_MODEL, 127.0f, 128.0f},
          {"mobilenet_quant",
           DataPath("models/mobilenet_v2_1.0_224_quant.tflite"), 0.0f, 1.0f}};
}

// The operators whose kernels are the elementwise ones.
bool IsElementwise(const std::string& op) {
  // Built once on the first call and kept for the rest of the process. Lookup is by exact operator
  // name.
  static const auto* kOps = new std::set<std::string>{
      "ABS",        "ADD",       "ADD_N",        "CAST",
      "COS",        "DIV",       "ELU",          "EQUAL",
      "EXP",        "GREATER",   "GREATER_EQUAL", "HARD_SWISH",
      "LEAKY_RELU", "LESS",      "LESS_EQUAL",   "LOG",
      "LOGISTIC",   "MAXIMUM",   "MINIMUM",      "MUL",
      "NEG",        "NOT_EQUAL", "POW",          "PRELU",
      "QUANTIZE",   "RELU",      "RELU6",        "RELU_N1_TO_1",
      "RSQRT",      "SIN",       "SQRT",         "SQUARE",
      "SQUARED_DIFFERENCE",      "SUB",          "TANH"};
  return kOps->count(op) != 0;
}

class ElementwiseModelNodesLongTest
    : public ::testing::TestWithParam<std::tuple<int, const char*>> {};

TEST_P(ElementwiseModelNodesLongTest, EveryElementwiseNodePasses) {
  const ProjectModel m = ProjectModels().at(std::get<0>(GetParam()));
  const std::string model = ReadFileOrEmpty(m.path);
  // An empty read is taken as a missing model file.
  ASSERT_FALSE(model.empty()) << m.path;
  absl::StatusOr<oracle::Tensors> inputs = oracle::ImageInputs(
      model, DataPath("images/grace_hopper.bmp"), m.mean, m.scale);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  // Registration must come before CreateRoad, which looks the road up by name.
  RegisterKernelRoads();
  absl::StatusOr<std::unique_ptr<oracle::Road>> road =
      oracle::CreateRoad(std::get<1>(GetParam()));
  ASSERT_TRUE(road.ok()) << road.status();
  absl::StatusOr<std::vector<oracle::NodeRun>> runs =
      oracle::CaptureNodes(model, *inputs);
  ASSERT_TRUE(runs.ok()) << runs.status();
  int passed = 0;
  for (const oracle::NodeRun& run : *runs) {
    if (!IsElementwise(run.op)) continue;
    const oracle::RowResult r = oracle::CheckModel(
        **road, absl::StrCat(run.op, " #", run.node), run.model, run.inputs);
    EXPECT_TRUE(r.passed) << r.ToString();
    // Only passing nodes are counted, so the positive check below needs at least one passing
    // elementwise node per model. Each failing node is already reported by the check above.
    passed += r.passed;
  }
  EXPECT_GT(passed, 0);
  std::printf("%s on %s: %d elementwise nodes passed\n", m.name,
              std::get<1>(GetParam()), passed);
}

INSTANTIATE_TEST_SUITE_P(
    Models, ElementwiseModelNodesLongTest,
    ::testing::Combine(::testing::Range(0, 3),
                       ::testing::Values("kernel_f32", "kernel_f16")),
    [](const ::testing::TestParamInfo<std::tuple<int, const char*>>& info) {
      // Joins the model's short name and the road name with an underscore, e.g. "face_kernel_f16".
      // Both parts contain only letters, digits and underscores, as gtest requires.
      return absl::StrCat(ProjectModels().at(std::get<0>(info.param)).name,
                          "_", std::get<1>(info.param));
    });

}  // namespace
}  // namespace sorvane::testing
