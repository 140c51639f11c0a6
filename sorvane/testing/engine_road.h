#ifndef SORVANE_TESTING_ENGINE_ROAD_H_
#define SORVANE_TESTING_ENGINE_ROAD_H_

// The engine road: a TensorFlow Lite model imported into the engine's
// graph, built into one Vulkan inference context (whole model, one memory
// plan, one recording) on a single-operation runner's device, replayed and
// read back; the oracle compares the outputs with the runtime's CPU
// kernels. For tests, tools and the benchmark only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/testing/oracle/road.h"

namespace sorvane::pelkar {
class SingleOpRunner;
class VulkanInferenceContext;
}  // namespace sorvane::pelkar

namespace sorvane::testing {

struct EngineRoadOptions {
  std::string name = "engine_vulkan_f32";
  CalculationsPrecision precision = CalculationsPrecision::F32;
  TensorStorageType storage = TensorStorageType::TEXTURE_2D;
  // Store the built context and run a fresh context restored from it.
  bool restored = false;
  // Load the validation layer's synchronisation checks, where installed
  // (see SingleOpRunner::Options).
  bool synchronization_validation = false;
  // Half tensors as packed halves even where explicit float16 exists.
  bool packed_fp16 = false;
  // Classifies the GPU by this name (vendor branches); empty: the device's.
  std::string device_name = "";
};

// What the last run cost and made.
struct EngineRoadFigures {
  double build_ms = 0.0;
  double restore_ms = 0.0;
  uint64_t serialized_bytes = 0;
  uint64_t shared_memory_bytes = 0;
  bool shared_allocation = false;
};

class EngineRoad : public orvanta::engine_oracle::Road {
 public:
  explicit EngineRoad(EngineRoadOptions options);
  ~EngineRoad() override;

  std::string name() const override { return options_.name; }
  orvanta::engine_oracle::Precision precision() const override;
  absl::StatusOr<orvanta::engine_oracle::Tensors> Run(
      absl::string_view model,
      const orvanta::engine_oracle::Tensors& inputs) override;

  // Builds (and, for a restored road, restores) the context of `model`
  // without running it; Run then needs no model. For the benchmark.
  absl::Status Prepare(absl::string_view model);
  // Sets the inputs, replays the recording `runs` times and reads the
  // outputs back, on the context Prepare made.
  absl::StatusOr<orvanta::engine_oracle::Tensors> RunPrepared(
      const orvanta::engine_oracle::Tensors& inputs, int runs = 1);
  // Replays the recording once, inputs as they are, outputs not read.
  absl::Status Replay();
  // Each node's device time in ms, the median of `runs` replays of a
  // recording with a timestamp after every dispatch, on the context
  // Prepare made.
  absl::StatusOr<std::vector<double>> ProfileNodes(int runs);

  const EngineRoadFigures& figures() const { return figures_; }
  pelkar::VulkanInferenceContext* context() { return context_.get(); }
  pelkar::SingleOpRunner* runner() { return runner_.get(); }

 private:
  struct Prepared;

  EngineRoadOptions options_;
  std::unique_ptr<pelkar::SingleOpRunner> runner_;
  std::unique_ptr<pelkar::VulkanInferenceContext> context_;
  std::unique_ptr<Prepared> prepared_;
  EngineRoadFigures figures_;
};

// "engine_vulkan_f32", "engine_vulkan_f16" and "engine_vulkan_restored_f32"
// with the oracle (once; later calls do nothing).
void RegisterEngineRoads();

}  // namespace sorvane::testing

#endif  // SORVANE_TESTING_ENGINE_ROAD_H_
