// A whole model through the OpenGL inference API on llvmpipe beside the
// runtime's CPU kernels, same input:
//   sorvane_gl_inference_benchmark [model.tflite [image]]
// (default: the segmentation model on a photograph). Prints per-inference
// median and p90 of 20 runs after 3 warm-ups (host memory in and out), the
// build's parts, programs against nodes and the shared buffer beside one
// buffer per value.

#include <chrono>
#include <cstdio>
#include <string>

#include "absl/status/statusor.h"
#include "gpu/gl_context.h"
#include "sorvane/gl/inference_context.h"
#include "sorvane/gl/request_gpu_info.h"
#include "sorvane/testing/engine_gl_road.h"
#include "sorvane/testing/inference_timing.h"
#include "sorvane/testing/reexport.h"
#include "testing/data_dir.h"
#include "tools/engine_oracle/images.h"

namespace {

namespace oracle = ::orvanta::engine_oracle;

using ::sorvane::testing::CpuTimes;
using ::sorvane::testing::kRuns;
using ::sorvane::testing::kWarmUps;
using ::sorvane::testing::MsSince;
using ::sorvane::testing::TimeRuns;
using ::sorvane::testing::Times;

void Print(const char* name, const absl::StatusOr<Times>& t) {
  ::sorvane::testing::PrintTimes(name, t, 24);
}

// The build's parts and the plan, on a context of the model's own.
absl::Status PrintBuild(const std::string& model) {
  const auto start = std::chrono::steady_clock::now();
  sorvane::GraphFloat32 graph;
  if (absl::Status s = sorvane::testing::ImportModel(model, true, &graph);
      !s.ok()) {
    return s;
  }
  const double import_ms = MsSince(start);
  auto context = orvanta::GlContext::Create(EGL_NO_CONTEXT, false);
  if (!context.ok()) return context.status();
  return (*context)->Run([&]() -> absl::Status {
    sorvane::GpuInfo gpu_info;
    if (absl::Status s = sorvane::gl::RequestGpuInfo(&gpu_info); !s.ok()) {
      return s;
    }
    sorvane::gl::GlInferenceContext inference;
    if (absl::Status s = inference.InitFromGraph(
            sorvane::CreateGpuModelInfo(), &graph, gpu_info);
        !s.ok()) {
      return s;
    }
    const sorvane::gl::GlBuildTimes& t = inference.build_times();
    std::printf(
        "%-24s import %.0f ms, conversion %.0f ms, compile %.0f ms, "
        "constants and planning %.0f ms\n",
        "build", import_ms, t.convert_ms, t.compile_ms, t.plan_ms);
    std::printf("%-24s %d programs for %zu nodes\n", "programs",
                inference.compiled_programs(), inference.nodes().size());
    std::printf("%-24s %.2f MB (one buffer per value: %.2f MB)\n",
                "shared buffer", inference.shared_buffer_bytes() / 1048576.0,
                inference.naive_bytes() / 1048576.0);
    return absl::OkStatus();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string model_path =
      argc > 1
          ? argv[1]
          : orvanta::testdata::DataPath("models/deeplabv3_257_mv_gpu.tflite");
  const std::string image_path =
      argc > 2 ? argv[2]
               : orvanta::testdata::DataPath("images/grace_hopper.bmp");
  const std::string model = orvanta::testdata::ReadFileOrEmpty(model_path);
  if (model.empty()) {
    std::fprintf(stderr, "Cannot read %s\n", model_path.c_str());
    return 1;
  }
  absl::StatusOr<oracle::Tensors> inputs =
      oracle::ImageInputs(model, image_path, 127.5f, 127.5f);
  if (!inputs.ok()) {
    std::fprintf(stderr, "%s\n", inputs.status().ToString().c_str());
    return 1;
  }
  std::printf("%s, %d runs after %d warm-ups\n", model_path.c_str(), kRuns,
              kWarmUps);
  sorvane::testing::EngineGlRoad road;
  absl::Status prepared = road.Prepare(model);
  Print("gl api (host memory)",
        prepared.ok() ? TimeRuns([&] { return road.RunPrepared(*inputs).status(); })
                      : absl::StatusOr<Times>(prepared));
  if (absl::Status s = PrintBuild(model); !s.ok()) {
    std::printf("%-24s %s\n", "build", s.ToString().c_str());
  }
  Print("cpu, 1 thread", CpuTimes(model, *inputs, 1, false));
  Print("xnnpack, 4 threads", CpuTimes(model, *inputs, 4, true));
  return 0;
}
