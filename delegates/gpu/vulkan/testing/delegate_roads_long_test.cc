// The delegate roads (buffers and images, F32 and F16) on every oracle
// family and on the segmentation model, per node and whole: run with
// `ctest -L long`.

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "delegates/gpu/vulkan/testing/delegate_roads.h"
#include "gtest/gtest.h"
#include "sorvane/testing/reexport.h"
#include "testing/data_dir.h"
#include "sorvane/testing/oracle/images.h"
#include "sorvane/testing/oracle/oracle.h"
#include "sorvane/testing/oracle/road.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace delegate_roads_long {
namespace {

namespace oracle = ::orvanta::engine_oracle;
using ::orvanta::testdata::DataPath;
using ::orvanta::testdata::ReadFileOrEmpty;

class DelegateRoadsLongTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::unique_ptr<oracle::Road> Road() {
    ::sorvane::testing::RegisterReexportRoad();
    RegisterVulkanDelegateRoads();
    absl::StatusOr<std::unique_ptr<oracle::Road>> road =
        oracle::CreateRoad(GetParam());
    EXPECT_TRUE(road.ok()) << road.status();
    return road.ok() ? *std::move(road) : nullptr;
  }
};

// What the delegate refuses by design: operators the import or the
// registry has nothing for (unimplemented, or "No shader implementation
// for"), forms that every node shader of a type refuses (the registry's
// unknown error joining their reasons), and batches other than 1. Anything
// else (a shader that does not compile, a failed run) fails the row.
bool IsRefusedByDesign(const absl::Status& status) {
  switch (status.code()) {
    case absl::StatusCode::kUnimplemented:
    case absl::StatusCode::kUnknown:
      return true;
    case absl::StatusCode::kNotFound:
      return absl::StrContains(status.message(),
                               "No shader implementation for");
    default:
      return absl::StrContains(status.message(), "batch 1 only") ||
             absl::StrContains(status.message(), "only batch 1 is supported");
  }
}

// Rows each family passes at least, on every delegate road: fewer means
// rows that used to run are refused now.
int MinimumPassed(const std::string& family) {
  static const auto* const kMinimum = new std::map<std::string, int>{
      {"conv", 27},         {"depthwise", 39},  {"fully_connected", 20},
      {"elementwise", 196}, {"pool", 32},       {"resize", 28},
      {"softmax", 11},      {"mean", 14},       {"movement", 26},
      {"chain", 8},         {"must_refuse", 7}, {"conv_transposed", 35},
      {"fusion", 29}};
  const auto it = kMinimum->find(family);
  return it == kMinimum->end() ? 1 : it->second;
}

// A row passes or is refused by design; a row that runs and is wrong
// fails, as does a must-refuse row that runs.
TEST_P(DelegateRoadsLongTest, EveryFamilyPassesOrIsRefused) {
  std::unique_ptr<oracle::Road> road = Road();
  ASSERT_NE(road, nullptr);
  for (const std::string& family : oracle::Families()) {
    absl::StatusOr<std::vector<oracle::Case>> cases =
        oracle::CaseTable(family);
    ASSERT_TRUE(cases.ok()) << cases.status();
    int passed = 0, refused = 0;
    for (const oracle::Case& c : *cases) {
      if (road->precision() == oracle::Precision::kF16 &&
          absl::StrContains(c.name, "(F32 roads)")) {
        continue;
      }
      const oracle::RowResult r = oracle::CheckCase(*road, c);
      if (r.passed) {
        ++passed;
      } else if (!r.status.ok() && IsRefusedByDesign(r.status)) {
        ++refused;
      } else {
        ADD_FAILURE() << r.ToString();
      }
    }
    std::printf("%s %s: %d passed, %d refused\n", GetParam().c_str(),
                family.c_str(), passed, refused);
    EXPECT_GE(passed, MinimumPassed(family)) << family;
  }
}

TEST_P(DelegateRoadsLongTest, DeeplabPerNodeAndWhole) {
  std::unique_ptr<oracle::Road> road = Road();
  ASSERT_NE(road, nullptr);
  const std::string model =
      ReadFileOrEmpty(DataPath("models/deeplabv3_257_mv_gpu.tflite"));
  ASSERT_FALSE(model.empty());
  absl::StatusOr<oracle::Tensors> inputs = oracle::ImageInputs(
      model, DataPath("images/grace_hopper.bmp"), 127.5f, 127.5f);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  absl::StatusOr<std::vector<oracle::RowResult>> nodes =
      oracle::CheckPerNode(*road, model, *inputs);
  ASSERT_TRUE(nodes.ok()) << nodes.status();
  for (const oracle::RowResult& r : *nodes) {
    EXPECT_TRUE(r.passed) << r.ToString();
  }
  const oracle::WholeModelResult whole =
      oracle::CheckWholeModel(*road, model, *inputs);
  EXPECT_TRUE(whole.passed) << whole.status << " " << whole.metrics;
  std::printf("deeplab whole on %s: %s\n", GetParam().c_str(),
              whole.metrics.c_str());
}

INSTANTIATE_TEST_SUITE_P(Roads, DelegateRoadsLongTest,
                         ::testing::Values("vulkan_delegate_f32",
                                           "vulkan_delegate_f16",
                                           "vulkan_delegate_images_f32",
                                           "vulkan_delegate_images_f16"));

}  // namespace
}  // namespace delegate_roads_long
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
