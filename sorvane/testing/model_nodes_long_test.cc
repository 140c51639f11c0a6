// Every node of a kernel family's types in the project's models (the
// segmentation model, the adapted face detector, the quantized classifier)
// alone on the kernel roads, fed the inputs the runtime computed for it:
// run with `ctest -L long`.

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/testing/kernel_road.h"
#include "testing/data_dir.h"
#include "sorvane/testing/oracle/images.h"
#include "sorvane/testing/oracle/oracle.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;
using ::orvanta::testdata::DataPath;
using ::orvanta::testdata::ReadFileOrEmpty;

struct ProjectModel {
  const char* name;
  std::string path;
  float mean, scale;  // of the input range
};

std::vector<ProjectModel> ProjectModels() {
  return {{"deeplab", DataPath("models/deeplabv3_257_mv_gpu.tflite"), 127.5f,
           127.5f},
          {"face", ORV_FACE_DETECTOR_MODEL, 127.0f, 128.0f},
          {"mobilenet_quant",
           DataPath("models/mobilenet_v2_1.0_224_quant.tflite"), 0.0f, 1.0f}};
}

struct NodeFamily {
  const char* name;
  std::set<std::string> ops;  // operators as the capture names them
};

// The operators of each kernel family.
const std::vector<NodeFamily>& NodeFamilies() {
  static const auto* kFamilies = new std::vector<NodeFamily>{
      {"elementwise", {"ABS",          "ADD",           "ADD_N",
                       "CAST",         "COS",           "DIV",
                       "ELU",          "EQUAL",         "EXP",
                       "GREATER",      "GREATER_EQUAL", "HARD_SWISH",
                       "LEAKY_RELU",   "LESS",          "LESS_EQUAL",
                       "LOG",          "LOGISTIC",      "MAXIMUM",
                       "MINIMUM",      "MUL",           "NEG",
                       "NOT_EQUAL",    "POW",           "PRELU",
                       "QUANTIZE",     "RELU",          "RELU6",
                       "RELU_N1_TO_1", "RSQRT",         "SIN",
                       "SQRT",         "SQUARE",        "SQUARED_DIFFERENCE",
                       "SUB",          "TANH"}},
      {"convolution",
       {"CONV_2D", "DEPTHWISE_CONV_2D", "TRANSPOSE_CONV", "FULLY_CONNECTED",
        "BATCH_MATMUL", "Convolution2DTransposeBias"}},
      {"movement",
       {"CONCATENATION", "PAD", "PADV2", "MIRROR_PAD", "RESHAPE", "SQUEEZE",
        "TRANSPOSE", "TILE", "SPACE_TO_DEPTH", "DEPTH_TO_SPACE",
        "STRIDED_SLICE", "SLICE", "SPLIT", "SPLIT_V", "GATHER", "ONE_HOT",
        "SELECT_V2", "CUMSUM"}},
      {"window",
       {"AVERAGE_POOL_2D", "MAX_POOL_2D", "RESIZE_BILINEAR",
        "RESIZE_NEAREST_NEIGHBOR", "SOFTMAX", "MEAN", "SUM", "REDUCE_PROD",
        "REDUCE_MAX", "REDUCE_MIN", "MaxPoolingWithArgmax2D",
        "MaxUnpooling2D"}}};
  return *kFamilies;
}

// The model's operators of `ops`, counted from its operator list.
int CountOperators(const std::string& model,
                   const std::set<std::string>& ops) {
  absl::StatusOr<std::vector<std::string>> names = oracle::OperatorNames(model);
  if (!names.ok()) return -1;
  return static_cast<int>(std::count_if(
      names->begin(), names->end(),
      [&](const std::string& name) { return ops.count(name) != 0; }));
}

class ModelNodesLongTest
    : public ::testing::TestWithParam<std::tuple<int, const char*, int>> {};

// Every node of the family passes, each of the model's nodes of the family
// checked: a capture that lost nodes, or a family the model lacks, checks
// nothing.
TEST_P(ModelNodesLongTest, EveryNodeOfTheFamilyPasses) {
  const ProjectModel m = ProjectModels().at(std::get<0>(GetParam()));
  const NodeFamily& family = NodeFamilies().at(std::get<2>(GetParam()));
  const std::string model = ReadFileOrEmpty(m.path);
  ASSERT_FALSE(model.empty()) << m.path;
  absl::StatusOr<oracle::Tensors> inputs = oracle::ImageInputs(
      model, DataPath("images/grace_hopper.bmp"), m.mean, m.scale);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  RegisterKernelRoads();
  absl::StatusOr<std::unique_ptr<oracle::Road>> road =
      oracle::CreateRoad(std::get<1>(GetParam()));
  ASSERT_TRUE(road.ok()) << road.status();
  absl::StatusOr<std::vector<oracle::NodeRun>> runs =
      oracle::CaptureNodes(model, *inputs);
  ASSERT_TRUE(runs.ok()) << runs.status();
  int nodes = 0, passed = 0;
  for (const oracle::NodeRun& run : *runs) {
    if (family.ops.count(run.op) == 0) continue;
    ++nodes;
    const oracle::RowResult r = oracle::CheckModel(
        **road, absl::StrCat(run.op, " #", run.node), run.model, run.inputs);
    EXPECT_TRUE(r.passed) << r.ToString();
    passed += r.passed;
  }
  EXPECT_GT(nodes, 0);
  EXPECT_EQ(nodes, CountOperators(model, family.ops));
  std::printf("%s on %s: %d of %d %s nodes passed\n", m.name,
              std::get<1>(GetParam()), passed, nodes, family.name);
}

// Every model with every family it has, on both roads: the face detector
// (ProjectModels()'s second) has no window node.
constexpr int kFaceModel = 1;

std::vector<std::tuple<int, const char*, int>> ModelsWithTheirFamilies() {
  std::vector<std::tuple<int, const char*, int>> params;
  for (int m = 0; m < 3; ++m) {
    for (const char* road : {"kernel_f32", "kernel_f16"}) {
      for (int f = 0; f < 4; ++f) {
        if (m == kFaceModel &&
            std::string(NodeFamilies().at(f).name) == "window") {
          continue;
        }
        params.emplace_back(m, road, f);
      }
    }
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(
    Models, ModelNodesLongTest,
    ::testing::ValuesIn(ModelsWithTheirFamilies()),
    [](const ::testing::TestParamInfo<std::tuple<int, const char*, int>>&
           info) {
      return absl::StrCat(ProjectModels().at(std::get<0>(info.param)).name, "_",
                          std::get<1>(info.param), "_",
                          NodeFamilies().at(std::get<2>(info.param)).name);
    });

}  // namespace
}  // namespace sorvane::testing
