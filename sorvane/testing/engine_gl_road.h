#ifndef SORVANE_TESTING_ENGINE_GL_ROAD_H_
#define SORVANE_TESTING_ENGINE_GL_ROAD_H_

// The GL engine road: a TensorFlow Lite model imported strictly into the
// engine's graph and run through the OpenGL inference API on a GL context
// of the road's own (llvmpipe here), host memory in and out; the oracle
// compares the outputs with the runtime's CPU kernels. For tests, tools and
// the benchmark only.

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "sorvane/common/gpu_api.h"
#include "sorvane/testing/oracle/road.h"

namespace orvanta {
class GlContext;
}  // namespace orvanta

namespace sorvane::testing {

// What the last Prepare cost and made.
struct EngineGlRoadFigures {
  double import_ms = 0.0;
  // The builder's Build: transforms, conversion, compilation, planning.
  double build_ms = 0.0;
};

class EngineGlRoad : public orvanta::engine_oracle::Road {
 public:
  EngineGlRoad();
  ~EngineGlRoad() override;

  std::string name() const override { return "engine_gl_f32"; }
  orvanta::engine_oracle::Precision precision() const override {
    return orvanta::engine_oracle::Precision::kF32;
  }
  absl::StatusOr<orvanta::engine_oracle::Tensors> Run(
      absl::string_view model,
      const orvanta::engine_oracle::Tensors& inputs) override;

  // Builds the runner of `model` without running it.
  absl::Status Prepare(absl::string_view model);
  // Runs the prepared runner `runs` times on `inputs`; the last outputs.
  absl::StatusOr<orvanta::engine_oracle::Tensors> RunPrepared(
      const orvanta::engine_oracle::Tensors& inputs, int runs = 1);

  const EngineGlRoadFigures& figures() const { return figures_; }
  const std::shared_ptr<orvanta::GlContext>& context() const {
    return context_;
  }

 private:
  struct Prepared;

  std::shared_ptr<orvanta::GlContext> context_;
  std::unique_ptr<Prepared> prepared_;
  EngineGlRoadFigures figures_;
};

// "engine_gl_f32" with the oracle (once; later calls do nothing).
void RegisterEngineGlRoads();

}  // namespace sorvane::testing

#endif  // SORVANE_TESTING_ENGINE_GL_ROAD_H_
