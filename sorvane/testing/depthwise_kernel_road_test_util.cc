/*
 * Provides the depthwise roads and a run that records which kernel, and which weights form, built
 * each row. RunDepthwiseRoad wraps the road's depthwise maker, or the selection maker if the road
 * sets none, in a counting maker. It runs selected rows of both depthwise case tables through a
 * KernelRoad and sorts each into passed, refused (Unimplemented) or failed. FormOf names the built
 * operation by its concrete type and by substrings of its generated code, and these names are what
 * the roads' allowed sets list.
 */
#include "sorvane/testing/depthwise_kernel_road_test_util.h"

#include <memory>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "sorvane/common/tasks/depthwise_conv.h"
#include "sorvane/common/tasks/depthwise_conv_3x3.h"
#include "sorvane/common/tasks/depthwise_conv_3x3_stride_h2.h"
#include "sorvane/common/tasks/depthwise_conv_tiled.h"
#include "sorvane/testing/depthwise_kernel_makers.h"
#include "sorvane/testing/oracle/oracle.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;

// Local memory wins when the kernel reports it. Otherwise any one of three substrings in the
// generated code marks buffer weights, and their absence means texture weights.
std::string WeightsForm(const GPUOperation& op, bool local) {
  if (local) return "local memory";
  return absl::StrContains(op.code_, "args.weights.Read(S * 10 + ") ||
                 absl::StrContains(op.code_, "weights_offset") ||
                 absl::StrContains(op.code_, "args.weights.Read(fx_c);")
             ? "buffer"
             : "texture";
}

std::string FormOf(const GPUOperation& op) {
  // Types are tried one by one with dynamic_cast, and an operation matching none is "unknown",
  // which no road allows. For the generic kernel, spatial caching is checked before the run-time
  // weights substring.
  if (const auto* dw = dynamic_cast<const DepthwiseConv*>(&op)) {
    if (dw->params().use_spatial_caching) return "generic, caches";
    if (absl::StrContains(op.code_, "args.weights.Read(kx, ky, S")) {
      return "generic, run-time weights";
    }
    return "generic, " + WeightsForm(op, false);
  }
  if (const auto* k3 = dynamic_cast<const DepthwiseConv3x3*>(&op)) {
    return "3x3, " + WeightsForm(op, k3->weights_in_local_memory());
  }
  if (const auto* h2 = dynamic_cast<const DepthWiseConv3x3StrideH2*>(&op)) {
    return "stride-2-in-height, " +
           WeightsForm(op, h2->weights_in_local_memory());
  }
  if (dynamic_cast<const DepthwiseConvTiled*>(&op) != nullptr) {
    return "tiled, " + WeightsForm(op, false);
  }
  return "unknown";
}

DepthwiseRoad Road(const std::string& name, const std::string& device,
                   TensorStorageType storage, CalculationsPrecision precision,
                   bool packed, std::set<std::string> allowed,
                   bool forced = false) {
  DepthwiseRoad road;
  road.options.name = name;
  road.options.device_name = device;
  road.options.storage = storage;
  road.options.precision = precision;
  road.options.packed_fp16 = packed;
  road.allowed = std::move(allowed);
  road.forced = forced;
  return road;
}

}  // namespace

std::vector<DepthwiseRoad> DepthwiseRoads(bool all_precisions) {
  using P = CalculationsPrecision;
  const auto texture = TensorStorageType::TEXTURE_2D;
  const auto buffer = TensorStorageType::BUFFER;
  struct Precision {
    const char* name;
    P precision;
    bool packed;
  };
  const std::vector<Precision> precisions = {{"F32", P::F32, false},
                                             {"F32_F16", P::F32_F16, false},
                                             {"F16", P::F16, false},
                                             {"packed F16", P::F16, true}};
  const std::string runtime = "generic, run-time weights";
  std::vector<DepthwiseRoad> roads;
  // Roads are numbered 0 to 6 in the order of the take checks. With all_precisions each appears at
  // all four precisions, giving 28 roads. Without it, road k appears only at precision k % 4:
  // roads 0 and 4 at F32, 1 and 5 at F32_F16, 2 and 6 at F16, and 3 at packed F16.
  for (size_t i = 0; i < precisions.size(); ++i) {
    const Precision& p = precisions[i];
    // Without all precisions each road takes one, in turn.
    const auto take = [&](size_t road) {
      return all_precisions || road % precisions.size() == i;
    };
    const std::string suffix = absl::StrCat(", ", p.name);
    if (take(0)) {
      roads.push_back(Road("unknown vendor, textures" + suffix, "", texture,
                           p.precision, p.packed,
                           {"generic, texture", "3x3, texture", runtime}));
    }
    if (take(1)) {
      roads.push_back(Road("AMD, buffers" + suffix, "AMD Radeon RX 6800",
                           buffer, p.precision, p.packed,
                           {"generic, buffer", "generic, caches",
                            "3x3, texture", runtime}));
    }
    // At F32 the selection rule never picks the 3x3 kernel under IsMali(), so the 3x3 form is
    // allowed only at the other precisions. Packed F16 is included because it also uses P::F16.
    if (take(2)) {
      roads.push_back(Road(
          "Mali Bifrost, textures" + suffix, "Mali-G76", texture, p.precision,
          p.packed,
          p.precision == P::F32
              ? std::set<std::string>{"generic, buffer", runtime}
              : std::set<std::string>{"generic, buffer", "3x3, buffer",
                                      runtime}));
    }
    if (take(3)) {
      roads.push_back(Road("PowerVR, textures" + suffix,
                           "PowerVR Rogue GE8320", texture, p.precision,
                           p.packed,
                           {"generic, texture", "3x3, local memory", runtime}));
    }
    if (take(4)) {
      // Forced roads replace the depthwise maker, and RunDepthwiseRoad still wraps that maker for
      // counting.
      DepthwiseRoad apple = Road(
          "Apple, buffers, stride-2-in-height forced" + suffix, "Apple M1",
          buffer, p.precision, p.packed, {"stride-2-in-height, buffer"}, true);
      apple.options.makers["depthwise_convolution"] =
          ForcedDepthwiseMaker(DepthwiseKernel::k3x3StrideH2);
      roads.push_back(std::move(apple));
    }
    if (take(5)) {
      DepthwiseRoad tiled =
          Road("tiled forced, textures" + suffix, "", texture, p.precision,
               p.packed, {"tiled, texture"}, true);
      tiled.options.makers["depthwise_convolution"] =
          ForcedDepthwiseMaker(DepthwiseKernel::kTiled);
      roads.push_back(std::move(tiled));
    }
    if (take(6)) {
      DepthwiseRoad tiled =
          Road("tiled forced, AMD buffers" + suffix, "AMD Radeon RX 6800",
               buffer, p.precision, p.packed, {"tiled, buffer"}, true);
      tiled.options.makers["depthwise_convolution"] =
          ForcedDepthwiseMaker(DepthwiseKernel::kTiled);
      roads.push_back(std::move(tiled));
    }
  }
  return roads;
}

// The map iterates in form order, so {"3x3, texture": 2, "generic, texture": 5} prints "3x3,
// texture 2, generic, texture 5".
std::string DepthwiseRoadTally::KernelCounts() const {
  std::string text;
  for (const auto& [form, count] : kernels) {
    absl::StrAppend(&text, text.empty() ? "" : ", ", form, " ", count);
  }
  return text;
}

DepthwiseRoadTally RunDepthwiseRoad(const DepthwiseRoad& road, int stride,
                                    int first, const std::string& name_part) {
  DepthwiseRoadTally tally;
  // This is a copy, so installing the counting maker below leaves the caller's road unchanged.
  KernelRoadOptions options = road.options;
  const auto found = options.makers.find("depthwise_convolution");
  const KernelMaker inner =
      found != options.makers.end() ? found->second : MakeDepthwiseConvolution;
  // Counted as the road runs them: one kernel per row.
  auto counts = std::make_shared<std::map<std::string, int>>();
  options.makers["depthwise_convolution"] =
      [inner, counts](const KernelRequest& request) -> absl::StatusOr<MadeKernel> {
    absl::StatusOr<MadeKernel> made = inner(request);
    // Only built operations are counted. A refused row, or a result with no operation, leaves the
    // map unchanged.
    if (made.ok() && made->operation != nullptr) {
      ++(*counts)[FormOf(*made->operation)];
    }
    return made;
  };
  KernelRoad kernel_road(options);
  std::vector<oracle::Case> cases;
  // The static-weights table comes first and the run-time table after it, so row indices continue
  // across both. If either table fails to load, the run stops with that one failure and no counts.
  for (const char* table : {"depthwise", "depthwise_runtime"}) {
    absl::StatusOr<std::vector<oracle::Case>> rows = oracle::CaseTable(table);
    if (!rows.ok()) {
      tally.family.failures.push_back(rows.status().ToString());
      return tally;
    }
    for (oracle::Case& c : *rows) cases.push_back(std::move(c));
  }
  int index = 0;
  for (const oracle::Case& c : cases) {
    if (!absl::StrContains(c.name, name_part)) continue;
    // index advances only over rows whose name contains name_part, and an empty part matches all.
    // With stride 5 and first 2, matched rows 2, 7, 12 and so on run.
    if (index++ % stride != first % stride) continue;
    const oracle::RowResult r = oracle::CheckCase(kernel_road, c);
    if (r.passed) {
      ++tally.family.passed;
    } else if (r.status.code() == absl::StatusCode::kUnimplemented) {
      ++tally.family.refused;
      tally.family.refusals.push_back(r.ToString());
    } else {
      tally.family.failures.push_back(r.ToString());
    }
  }
  tally.kernels = *counts;
  return tally;
}

}  // namespace sorvane::testing
