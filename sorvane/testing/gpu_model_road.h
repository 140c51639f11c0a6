#ifndef SORVANE_TESTING_GPU_MODEL_ROAD_H_
#define SORVANE_TESTING_GPU_MODEL_ROAD_H_

// The model road: a TensorFlow Lite model imported, rewritten and converted
// into a GpuModel by the default selector for the Vulkan device's GpuInfo
// (or a faked vendor's), then its nodes run one by one on a single-operation
// runner, the values between them kept on the host. Shows what the model
// builder selects before an inference context runs it. For tests and tools
// only.

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "sorvane/common/gpu_model.h"
#include "sorvane/common/precision.h"
#include "sorvane/testing/oracle/road.h"

namespace sorvane::pelkar {
class SingleOpRunner;
}  // namespace sorvane::pelkar

namespace sorvane::testing {

struct GpuModelRoadOptions {
  std::string name = "gpu_model_f32";
  CalculationsPrecision precision = CalculationsPrecision::F32;
  // Classifies the GPU by this name (vendor branches); empty: the device's.
  std::string device_name;
  // Added to the road's own hints (2, or 6 on AMD and NVIDIA).
  ModelHints::ModelHint extra_hints = ModelHints::kNoHints;
};

// What the last run converted.
struct GpuModelRoadStats {
  double import_ms = 0.0;
  double convert_ms = 0.0;
  int graph_nodes = 0;
  int model_nodes = 0;
  int const_tensors = 0;
};

class GpuModelRoad : public orvanta::engine_oracle::Road {
 public:
  explicit GpuModelRoad(GpuModelRoadOptions options);
  ~GpuModelRoad() override;

  std::string name() const override { return options_.name; }
  orvanta::engine_oracle::Precision precision() const override;
  // Conversion errors reach the caller as they are; a node's run error is
  // prefixed with the node's name.
  absl::StatusOr<orvanta::engine_oracle::Tensors> Run(
      absl::string_view model,
      const orvanta::engine_oracle::Tensors& inputs) override;

  // The GpuModel of the last run; its kernels were moved out to run.
  const GpuModel& last_model() const { return model_; }
  const GpuModelRoadStats& last_stats() const { return stats_; }

 private:
  GpuModelRoadOptions options_;
  std::unique_ptr<pelkar::SingleOpRunner> runner_;
  GpuModel model_;
  GpuModelRoadStats stats_;
};

// Registers "gpu_model_f32" and "gpu_model_f16" with the oracle; once.
void RegisterGpuModelRoads();

}  // namespace sorvane::testing

#endif  // SORVANE_TESTING_GPU_MODEL_ROAD_H_
