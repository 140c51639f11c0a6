// The import checked against the runtime's CPU kernels: every case row of
// the oracle and every node of the segmentation model, imported, written
// back and run. Rows of operators without a parser yet are refused as
// unsupported and skipped; everything else must match.

#include "sorvane/testing/reexport.h"

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "testing/data_dir.h"
#include "tools/engine_oracle/images.h"
#include "tools/engine_oracle/oracle.h"

namespace sorvane::testing {
namespace {

using namespace ::orvanta::engine_oracle;  // NOLINT
using ::orvanta::testdata::DataPath;
using ::orvanta::testdata::ReadFileOrEmpty;

bool NotYetImported(const RowResult& r) {
  return !r.passed && r.status.code() == absl::StatusCode::kUnimplemented &&
         r.status.message().find("Operation is not supported.") !=
             absl::string_view::npos &&
         r.status.message().find("compatible") == absl::string_view::npos;
}

std::unique_ptr<Road> ReexportRoad() {
  RegisterReexportRoad();
  absl::StatusOr<std::unique_ptr<Road>> road = CreateRoad("reexport");
  EXPECT_TRUE(road.ok()) << road.status();
  return road.ok() ? std::move(*road) : nullptr;
}

TEST(ReexportTest, CaseTablesMatchTheCpu) {
  std::unique_ptr<Road> road = ReexportRoad();
  ASSERT_NE(road, nullptr);
  int passed = 0, skipped = 0;
  for (const std::string& family : Families()) {
    absl::StatusOr<std::vector<Case>> cases = CaseTable(family);
    ASSERT_TRUE(cases.ok()) << cases.status();
    for (const Case& c : *cases) {
      const RowResult r = CheckCase(*road, c);
      if (NotYetImported(r)) {
        ++skipped;
        continue;
      }
      EXPECT_TRUE(r.passed) << family << ": " << r.ToString();
      passed += r.passed;
    }
  }
  std::printf("reexport rows: %d passed, %d not imported yet\n", passed,
              skipped);
  EXPECT_GT(passed, 0);
}

TEST(ReexportTest, DeeplabNodesMatchTheCpu) {
  const std::string model =
      ReadFileOrEmpty(DataPath("models/deeplabv3_257_mv_gpu.tflite"));
  ASSERT_FALSE(model.empty());
  absl::StatusOr<Tensors> inputs =
      ImageInputs(model, DataPath("images/grace_hopper.bmp"), 127.5f, 127.5f);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  std::unique_ptr<Road> road = ReexportRoad();
  ASSERT_NE(road, nullptr);
  absl::StatusOr<std::vector<RowResult>> rows =
      CheckPerNode(*road, model, *inputs);
  ASSERT_TRUE(rows.ok()) << rows.status();
  int passed = 0, skipped = 0;
  for (const RowResult& r : *rows) {
    if (NotYetImported(r)) {
      ++skipped;
      continue;
    }
    EXPECT_TRUE(r.passed) << r.ToString();
    passed += r.passed;
  }
  std::printf("deeplab nodes: %d passed, %d not imported yet\n", passed,
              skipped);
  EXPECT_GT(passed, 50);
}

}  // namespace
}  // namespace sorvane::testing
