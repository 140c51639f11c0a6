// A whole model on the engine's Vulkan inference context beside the
// runtime's CPU kernels, same input:
//   sorvane_pelkar_inference_benchmark [model.tflite [image]]
// (default: the segmentation model on a photograph). Prints per-inference
// median and p90 of 20 replays after 3 warm-ups, build and restore times,
// the stored context's bytes and the shared allocation beside one object
// per tensor.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "compat/tflite/c_api.h"
#include "sorvane/pelkar/vulkan_inference_context.h"
#include "sorvane/testing/engine_road.h"
#include "testing/data_dir.h"
#include "tools/engine_oracle/images.h"

namespace {

namespace oracle = ::orvanta::engine_oracle;
using ::sorvane::testing::EngineRoad;
using ::sorvane::testing::EngineRoadOptions;

constexpr int kWarmUps = 3;
constexpr int kRuns = 20;

struct Times {
  double median = 0.0;
  double p90 = 0.0;
};

Times Summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  Times t;
  if (ms.empty()) return t;
  t.median = ms[ms.size() / 2];
  t.p90 = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
  return t;
}

template <typename F>
absl::StatusOr<Times> Time(F&& run) {
  std::vector<double> ms;
  for (int r = 0; r < kWarmUps + kRuns; ++r) {
    const auto start = std::chrono::steady_clock::now();
    absl::Status status = run();
    if (!status.ok()) return status;
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - start;
    if (r >= kWarmUps) ms.push_back(took.count());
  }
  return Summarise(ms);
}

// The runtime's CPU kernels on `threads` threads, with XNNPACK or without.
absl::StatusOr<Times> RuntimeTimes(const std::string& model,
                                   const oracle::Tensors& inputs, int threads,
                                   bool xnnpack) {
  struct {
    TfLiteXNNPackDelegateOptions options;
    void* reserved[4];
  } padded = {};
  padded.options = TfLiteXNNPackDelegateOptionsDefault();
  padded.options.num_threads = threads;
  std::unique_ptr<TfLiteDelegate, void (*)(TfLiteDelegate*)> delegate(
      xnnpack ? TfLiteXNNPackDelegateCreate(&padded.options) : nullptr,
      TfLiteXNNPackDelegateDelete);
  std::unique_ptr<TfLiteModel, void (*)(TfLiteModel*)> m(
      TfLiteModelCreate(model.data(), model.size()), TfLiteModelDelete);
  std::unique_ptr<TfLiteInterpreterOptions, void (*)(TfLiteInterpreterOptions*)>
      options(TfLiteInterpreterOptionsCreate(), TfLiteInterpreterOptionsDelete);
  if (m == nullptr || options == nullptr) {
    return absl::InternalError("The runtime could not load the model");
  }
  TfLiteInterpreterOptionsSetNumThreads(options.get(), threads);
  if (delegate != nullptr) {
    TfLiteInterpreterOptionsAddDelegate(options.get(), delegate.get());
  }
  std::unique_ptr<TfLiteInterpreter, void (*)(TfLiteInterpreter*)> interpreter(
      TfLiteInterpreterCreate(m.get(), options.get()), TfLiteInterpreterDelete);
  if (interpreter == nullptr ||
      TfLiteInterpreterAllocateTensors(interpreter.get()) != kTfLiteOk) {
    return absl::InternalError("The runtime could not build the model");
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    TfLiteTensor* t =
        TfLiteInterpreterGetInputTensor(interpreter.get(), static_cast<int>(i));
    if (TfLiteTensorCopyFromBuffer(t, inputs[i].bytes.data(),
                                   inputs[i].bytes.size()) != kTfLiteOk) {
      return absl::InternalError("An input does not fit the model");
    }
  }
  return Time([&]() -> absl::Status {
    if (TfLiteInterpreterInvoke(interpreter.get()) != kTfLiteOk) {
      return absl::InternalError("The model failed to run");
    }
    return absl::OkStatus();
  });
}

void PrintTimes(const char* name, const absl::StatusOr<Times>& t) {
  if (!t.ok()) {
    std::printf("%-28s %s\n", name, t.status().ToString().c_str());
    return;
  }
  std::printf("%-28s median %8.1f ms   p90 %8.1f ms\n", name, t->median,
              t->p90);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string model_path =
      argc > 1 ? argv[1]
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
    absl::StatusOr<oracle::Tensors> set = road.RunPrepared(*inputs, 0);
    PrintTimes(options.name.c_str(),
               set.ok() ? Time([&] { return road.Replay(); })
                        : absl::StatusOr<Times>(set.status()));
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
  PrintTimes("cpu, 1 thread", RuntimeTimes(model, *inputs, 1, false));
  PrintTimes("xnnpack, 4 threads", RuntimeTimes(model, *inputs, 4, true));
  return 0;
}
