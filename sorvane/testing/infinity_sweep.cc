/*
 * Lists the families whose "inf_" rows the sweep runs, each with the kernel roads to run them on,
 * and runs a chosen share of one family's rows on one road into a tally. InfinityFamilies builds
 * each family's roads from the shared road lists, adding forced-kernel roads flagged as allowed to
 * refuse. RunInfinityRows loads the family's case table, drops the rows the family leaves out,
 * then checks every `stride`-th kept row.
 */
#include "sorvane/testing/infinity_sweep.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "sorvane/testing/depthwise_kernel_road_test_util.h"
#include "sorvane/testing/kernel_road_test_util.h"

namespace sorvane::testing {
namespace {

// Wraps each options in an InfinityRoad that shares the one `may_refuse` flag.
std::vector<InfinityRoad> Plain(const std::vector<KernelRoadOptions>& roads,
                                bool may_refuse = false) {
  std::vector<InfinityRoad> out;
  for (const KernelRoadOptions& options : roads) {
    out.push_back({options, may_refuse});
  }
  return out;
}

}  // namespace

std::vector<InfinityFamily> InfinityFamilies() {
  std::vector<InfinityFamily> families;

  // The constant-memory kernel's unrolled text compiles slowly at F16.
  InfinityFamily conv{"conv", Plain(ConvGenericRoads()), /*parts=*/8};
  // `options` is taken by value, so the renaming and the forced maker change only this copy, not
  // ConvolutionRoads' list. The forced kernel cannot take every row, hence `may_refuse`.
  for (KernelRoadOptions options : ConvolutionRoads(/*all=*/true)) {
    options.name = "constant-memory, " + options.name;
    options.makers["convolution_2d"] = MakeConvConstants;
    conv.roads.push_back({std::move(options), /*may_refuse=*/true});
  }
  families.push_back(std::move(conv));

  InfinityFamily depthwise{"depthwise", {}, /*parts=*/2};
  for (const DepthwiseRoad& road : DepthwiseRoads(/*all_precisions=*/false)) {
    // A depthwise road forced onto one kernel may refuse rows; the others may not.
    depthwise.roads.push_back({road.options, road.forced});
  }
  families.push_back(std::move(depthwise));

  InfinityFamily transposed{"conv_transposed",
                            Plain(TransposedRoads(/*all=*/false)),
                            /*parts=*/4};
  for (const char* kernel : {"3x3", "4x4", "3x3_thin", "thin"}) {
    for (const KernelRoadOptions& options : ForcedTransposedRoads(kernel)) {
      transposed.roads.push_back({options, /*may_refuse=*/true});
    }
  }
  families.push_back(std::move(transposed));

  families.push_back({"fully_connected",
                      Plain(FullyConnectedRoads(/*all_precisions=*/true)),
                      /*parts=*/2});
  // These four families take the default of one part and leave out no rows.
  for (const char* family : {"pool", "resize", "softmax", "mean"}) {
    families.push_back({family, Plain(WindowRoads())});
  }
  // The runtime holds a product's infinity at the largest float, and a mean
  // over channels divides that into an ordinary number; the fused kernels'
  // mean of the infinity is infinite, as it should be.
  families.push_back({"fusion", Plain(WindowRoads()), /*parts=*/2,
                      {"slice-multiply-mean", "second branch a mean"}});
  families.push_back({"movement", Plain(MovementRoads())});
  return families;
}

FamilyTally RunInfinityRows(orvanta::engine_oracle::Road& road,
                            const InfinityFamily& family, int stride,
                            int first) {
  FamilyTally tally;
  absl::StatusOr<std::vector<orvanta::engine_oracle::Case>> cases =
      orvanta::engine_oracle::CaseTable("inf_" + family.family);
  // A table that cannot be loaded becomes a single failure, and no rows run.
  if (!cases.ok()) {
    tally.failures.push_back(cases.status().ToString());
    return tally;
  }
  std::vector<orvanta::engine_oracle::Case> kept;
  for (orvanta::engine_oracle::Case& c : *cases) {
    bool left_out = false;
    for (const std::string& part : family.left_out) {
      left_out = left_out || absl::StrContains(c.name, part);
    }
    // The rows are moved out of `cases`, which is not read again.
    if (!left_out) kept.push_back(std::move(c));
  }
  // With 10 kept rows, stride 4 and first 1, rows 1, 5 and 9 run. The long test passes stride =
  // parts and first = part, so its parts together run each kept row once.
  for (size_t i = first; i < kept.size(); i += stride) {
    tally.Add(orvanta::engine_oracle::CheckCase(road, kept[i]));
  }
  return tally;
}

}  // namespace sorvane::testing
