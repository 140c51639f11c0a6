// A whole model on the engine's Vulkan inference context beside the
// runtime's CPU kernels, same input:
//   sorvane_pelkar_inference_benchmark [model.tflite [image]]
// (default: the segmentation model on a photograph). Prints per-inference
// median and p90 of 20 replays after 3 warm-ups, build and restore times,
// the stored context's bytes and the shared allocation beside one object
// per tensor.

#include <cstdio>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "sorvane/pelkar/vulkan_inference_context.h"
#include "sorvane/testing/engine_road.h"
#include "sorvane/testing/inference_timing.h"

namespace {

namespace oracle = ::orvanta::engine_oracle;
using ::sorvane::testing::CpuTimes;
using ::sorvane::testing::EngineRoad;
using ::sorvane::testing::EngineRoadOptions;
using ::sorvane::testing::kRuns;
using ::sorvane::testing::kWarmUps;
using ::sorvane::testing::PrintTimes;
using ::sorvane::testing::TimeRuns;
using ::sorvane::testing::Times;

// The name column of the lines below.
constexpr int kColumn = 28;

}  // namespace

int main(int argc, char** argv) {
  const std::optional<sorvane::testing::BenchmarkInput> loaded =
      sorvane::testing::ReadBenchmarkInput(argc, argv);
  if (!loaded) return 1;
  const std::string& model_path = loaded->model_path;
  const std::string& model = loaded->model;
  const oracle::Tensors& images = loaded->inputs;
  std::printf("%s, %d runs after %d warm-ups\n", model_path.c_str(), kRuns,
              kWarmUps);
  for (const EngineRoadOptions& options :
       {EngineRoadOptions{"engine_vulkan_f32",
                          sorvane::CalculationsPrecision::F32},
        EngineRoadOptions{"engine_vulkan_f16",
                          sorvane::CalculationsPrecision::F16},
        EngineRoadOptions{"engine_vulkan_restored_f32",
                          sorvane::CalculationsPrecision::F32,
                          sorvane::TensorStorageType::TEXTURE_2D, true}}) {
    EngineRoad road(options);
    absl::Status prepared = road.Prepare(model);
    if (!prepared.ok()) {
      std::printf("%-28s %s\n", options.name.c_str(),
                  prepared.ToString().c_str());
      continue;
    }
    absl::StatusOr<oracle::Tensors> set = road.RunPrepared(images, 0);
    PrintTimes(options.name.c_str(),
               set.ok() ? TimeRuns([&] { return road.Replay(); })
                        : absl::StatusOr<Times>(set.status()),
               kColumn);
    const auto& f = road.figures();
    uint64_t naive = 0;
    for (const auto& [id, tensor] : road.context()->intermediate_tensors()) {
      naive += tensor.GetMemoryRequirements().size;
    }
    std::printf(
        "%-28s build %.0f ms, restore %.0f ms, stored %llu bytes, "
        "allocation %.2f MB (one object per tensor: %.2f MB)\n",
        "", f.build_ms, f.restore_ms,
        static_cast<unsigned long long>(f.serialized_bytes),
        f.shared_memory_bytes / 1048576.0, naive / 1048576.0);
  }
  PrintTimes("cpu, 1 thread", CpuTimes(model, images, 1, false), kColumn);
  PrintTimes("xnnpack, 4 threads", CpuTimes(model, images, 4, true), kColumn);
  return 0;
}
