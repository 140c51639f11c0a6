// The custom operations' family of the oracle on the four kernel roads, and
// faults planted in their kernels found by it.

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "gtest/gtest.h"
#include "sorvane/testing/kernel_road.h"
#include "sorvane/testing/kernel_road_custom.h"
#include "sorvane/testing/kernel_road_test_util.h"
#include "sorvane/testing/reexport.h"
#include "sorvane/testing/oracle/oracle.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;

// Rows that only float32 storage tells apart.
bool ForF32Only(const oracle::Case& c) {
  // A plain substring search, so the tag may sit anywhere in the row's name.
  return c.name.find("(F32 roads)") != std::string::npos;
}

std::vector<KernelRoadOptions> CustomRoads() {
  // Keeps the first four roads; if ElementwiseRoads returned fewer, resize would pad with
  // default-constructed options rather than fail.
  std::vector<KernelRoadOptions> roads = ElementwiseRoads();
  roads.resize(4);  // kernel_f32, kernel_f32_f16, kernel_f16, packed
  return roads;
}

// The parameter indexes CustomRoads; Range(0, 4) below covers all four.
class CustomKernelRoadTest : public ::testing::TestWithParam<int> {};

TEST_P(CustomKernelRoadTest, EveryRowPasses) {
  RegisterReexportRoad();  // the custom operators' CPU kernels
  const KernelRoadOptions options = CustomRoads().at(GetParam());
  KernelRoad road(options);
  absl::StatusOr<std::vector<oracle::Case>> cases = oracle::CaseTable("custom");
  ASSERT_TRUE(cases.ok()) << cases.status();
  int checked = 0;
  for (const oracle::Case& c : *cases) {
    // F32-only rows are skipped, and not counted, on any road whose precision is not F32.
    if (ForF32Only(c) && options.precision != CalculationsPrecision::F32) {
      continue;
    }
    const oracle::RowResult r = oracle::CheckCase(road, c);
    EXPECT_TRUE(r.passed) << r.ToString();
    ++checked;
  }
  // Without this floor the test would pass with an empty or mostly filtered table.
  EXPECT_GT(checked, 40);
}

INSTANTIATE_TEST_SUITE_P(Roads, CustomKernelRoadTest, ::testing::Range(0, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // The road name with underscores removed becomes the test name, for
                           // example kernel_f32_f16 becomes kernelf32f16.
                           return absl::StrReplaceAll(
                               CustomRoads().at(info.param).name, {{"_", ""}});
                         });

// The registered maker for `type` with `from` replaced by `to` in its
// kernel's text; a text without `from` is the maker's failure, so that a
// fault that no longer applies is noticed.
KernelMaker Planted(const std::string& type, const std::string& from,
                    const std::string& to) {
  // Takes a fresh copy of the registered makers; at throws if `type` is not among them.
  std::map<std::string, KernelMaker> makers;
  AddCustomMakers(&makers);
  KernelMaker real = makers.at(type);
  // Captures the real maker and both texts by value, so the returned maker outlives this call. A
  // failure of the real maker passes through unchanged. Otherwise every occurrence of `from` is
  // replaced in both code texts of the operation.
  return [=](const KernelRequest& request) -> absl::StatusOr<MadeKernel> {
    absl::StatusOr<MadeKernel> made = real(request);
    if (!made.ok()) return made;
    GPUOperation& op = *made->operation;
    const bool found = op.code_.find(from) != std::string::npos ||
                       op.elementwise_code_.find(from) != std::string::npos;
    if (!found) return absl::InternalError("planted fault: no " + from);
    op.code_ = absl::StrReplaceAll(op.code_, {{from, to}});
    op.elementwise_code_ =
        absl::StrReplaceAll(op.elementwise_code_, {{from, to}});
    return made;
  };
}

TEST(CustomKernelRoadFaultTest, PlantedFaultsFailTheirRows) {
  RegisterReexportRoad();
  absl::StatusOr<std::vector<oracle::Case>> cases = oracle::CaseTable("custom");
  ASSERT_TRUE(cases.ok()) << cases.status();
  struct Fault {
    const char* name;
    std::string type, from, to;
    // Rows (by a part of their name) that must fail, and one that must
    // still pass.
    std::vector<std::string> failing;
    std::string passing;
  };
  const Fault faults[] = {
      {"plain atan2",
       "landmarks_to_transform_matrix",
       "1.57079637f) angle",
       "1000.0f) angle",
       {"v1 second quadrant x_R < x_L subset of 6",
        "v1 third quadrant x_R < x_L subset of 6"},
       "v1 first quadrant subset of 6"},
      {"exact comparison",
       "keep_if_max_2d_pt2",
       "float keep_eps = 3.814697265625e-6f;",
       "float keep_eps = 0.0f;",
       {"near-ties"},
       "KeepIfMax2D 3x3 replace 0 1x5x6x5 plateaus"},
      {"pixel (0, 0) reads",
       "landmarks_to_transform_matrix",
       "args.src_tensor.Read<float>(px % width, px / width, ch / 4)",
       "args.src_tensor.Read<float>(0, 0, ch / 4)",
       {"v2 oblique [1, 6, 3]"},
       "through RESHAPE and MUL 2.0"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    // Each fault runs on the first road, kernel_f32, with only the maker for its own type
    // replaced.
    KernelRoadOptions options = CustomRoads().at(0);
    options.makers[f.type] = Planted(f.type, f.from, f.to);
    KernelRoad road(options);
    // Finds the first case whose name contains `part`, or returns null so that the assert below
    // names the missing part.
    auto row = [&](const std::string& part) -> const oracle::Case* {
      for (const oracle::Case& c : *cases) {
        if (c.name.find(part) != std::string::npos) return &c;
      }
      return nullptr;
    };
    for (const std::string& part : f.failing) {
      const oracle::Case* c = row(part);
      ASSERT_NE(c, nullptr) << part;
      const oracle::RowResult r = oracle::CheckCase(road, *c);
      // The row must still run without error and give wrong results. A status error, such as the
      // planted maker not finding `from`, fails here instead.
      EXPECT_TRUE(r.status.ok()) << r.ToString();
      EXPECT_FALSE(r.passed) << r.ToString();
    }
    const oracle::Case* c = row(f.passing);
    ASSERT_NE(c, nullptr) << f.passing;
    // A row of the same table that must keep passing, so a fault that breaks every row is not
    // accepted.
    EXPECT_TRUE(oracle::CheckCase(road, *c).passed);
  }
}

}  // namespace
}  // namespace sorvane::testing
