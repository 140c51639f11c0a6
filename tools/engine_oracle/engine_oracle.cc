// Checks a road against the runtime's CPU kernels: a model per node and
// whole, or a case family.
//   engine_oracle --model=M.tflite [--road=xnnpack] [--per-node] [--seed=N]
//   engine_oracle --family=conv [--road=xnnpack]
//   --precision=f16 bounds errors with half-precision roundoff.
//   --road=kernel_f32 (kernel_f32_f16, kernel_f16, kernel_f16_packed) runs
//   each operator as the GPU engine's kernel on the Vulkan device.
//   --road=gpu_model_f32 (gpu_model_f16) converts the model with the
//   default selector and runs its nodes one by one on the Vulkan device.
//   --road=vulkan_delegate_f32 (vulkan_delegate_f16, and
//   vulkan_delegate_images_f32 and _f16 with images) runs the model through
//   the TFLite Vulkan delegate; --road=gl_delegate through the OpenGL ES
//   delegate, what the engine does not take on the CPU.
// One line per node or row; exits non-zero on any failure.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "delegates/gpu/vulkan/testing/delegate_roads.h"
#include "sorvane/testing/engine_gl_road.h"
#include "sorvane/testing/engine_road.h"
#include "sorvane/testing/gl_delegate_road.h"
#include "sorvane/testing/gpu_model_road.h"
#include "sorvane/testing/kernel_road.h"
#include "sorvane/testing/reexport.h"
#include "sorvane/testing/oracle/oracle.h"

namespace orvanta::engine_oracle {
namespace {

// Reports the chosen precision so that bounds use its roundoff.
class PrecisionRoad : public Road {
 public:
  PrecisionRoad(std::unique_ptr<Road> road, Precision precision)
      : road_(std::move(road)), precision_(precision) {}
  std::string name() const override { return road_->name(); }
  Precision precision() const override { return precision_; }
  absl::StatusOr<Tensors> Run(absl::string_view model,
                              const Tensors& inputs) override {
    return road_->Run(model, inputs);
  }

 private:
  std::unique_ptr<Road> road_;
  Precision precision_;
};

int Usage() {
  std::fprintf(stderr,
               "usage: engine_oracle (--model=FILE [--per-node] | --family=NAME)"
               " [--road=NAME] [--precision=f32|f16] [--seed=N]\n");
  return 2;
}

int Report(const std::vector<RowResult>& rows) {
  int failed = 0;
  for (const RowResult& r : rows) {
    std::printf("%s\n", r.ToString().c_str());
    failed += r.passed ? 0 : 1;
  }
  std::printf("%zu passed, %d failed\n", rows.size() - failed, failed);
  return failed == 0 && !rows.empty() ? 0 : 1;
}

int Main(int argc, char** argv) {
  std::string model_path, road_name = "xnnpack", family, precision = "";
  bool per_node = false;
  uint32_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* flag, std::string* out) {
      const std::string prefix = std::string(flag) + "=";
      if (!absl::StartsWith(arg, prefix)) return false;
      *out = arg.substr(prefix.size());
      return true;
    };
    std::string seed_text;
    if (value("--model", &model_path) || value("--road", &road_name) ||
        value("--family", &family) || value("--precision", &precision)) {
      continue;
    }
    if (value("--seed", &seed_text)) {
      if (!absl::SimpleAtoi(seed_text, &seed)) return Usage();
    } else if (arg == "--per-node") {
      per_node = true;
    } else {
      return Usage();
    }
  }
  if (model_path.empty() == family.empty()) return Usage();
  if (precision != "" && precision != "f32" && precision != "f16") return Usage();
  RegisterFaultRoads();
  sorvane::testing::RegisterKernelRoads();
  sorvane::testing::RegisterGpuModelRoads();
  sorvane::testing::RegisterEngineRoads();
  sorvane::testing::RegisterEngineGlRoads();
  sorvane::testing::RegisterGlDelegateRoad();
  // The re-export roads, and the custom operators' CPU kernels with them.
  sorvane::testing::RegisterReexportRoad();
  tflite::gpu::vulkan::RegisterVulkanDelegateRoads();
  absl::StatusOr<std::unique_ptr<Road>> created = CreateRoad(road_name);
  if (!created.ok()) {
    std::fprintf(stderr, "%s\n", created.status().ToString().c_str());
    return 2;
  }
  std::unique_ptr<Road> road = std::move(*created);
  if (!precision.empty()) {
    road = std::make_unique<PrecisionRoad>(
        std::move(road), precision == "f16" ? Precision::kF16 : Precision::kF32);
  }
  std::vector<RowResult> rows;
  if (!family.empty()) {
    absl::StatusOr<std::vector<Case>> cases = CaseTable(family);
    if (!cases.ok()) {
      std::fprintf(stderr, "%s\n", cases.status().ToString().c_str());
      return 2;
    }
    for (const Case& c : *cases) rows.push_back(CheckCase(*road, c));
    return Report(rows);
  }
  std::ifstream in(model_path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", model_path.c_str());
    return 2;
  }
  const std::string model = bytes.str();
  absl::StatusOr<Tensors> inputs = RandomInputs(model, seed);
  if (!inputs.ok()) {
    std::fprintf(stderr, "%s\n", inputs.status().ToString().c_str());
    return 2;
  }
  if (per_node) {
    absl::StatusOr<std::vector<RowResult>> nodes =
        CheckPerNode(*road, model, *inputs);
    if (!nodes.ok()) {
      std::fprintf(stderr, "%s\n", nodes.status().ToString().c_str());
      return 1;
    }
    rows = std::move(*nodes);
  }
  rows.push_back(CheckModel(*road, "whole model", model, *inputs));
  const WholeModelResult whole = CheckWholeModel(*road, model, *inputs);
  std::printf("%s whole model metrics: %s%s\n", whole.passed ? "PASS" : "FAIL",
              whole.status.ok() ? "" : whole.status.ToString().c_str(),
              whole.metrics.c_str());
  return Report(rows) == 0 && whole.passed ? 0 : 1;
}

}  // namespace
}  // namespace orvanta::engine_oracle

int main(int argc, char** argv) {
  return orvanta::engine_oracle::Main(argc, argv);
}
