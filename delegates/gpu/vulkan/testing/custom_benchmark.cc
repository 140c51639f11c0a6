// Times the custom operations' node shaders on the machine's Vulkan device
// at F32 and F16, beside the project's CPU kernels on one thread: a bilinear
// 1x256x256x3 crop out of 1x720x1280x3 by a rotating, scaling matrix, a 3x3
// keep-if-max over 1x64x64x32, and the oracle's crop pipeline (landmarks to
// a matrix, a crop by it, landmarks mapped back). Then the delegate's entry
// (CreateInferenceContext) on the segmentation model with a SPIR-V disk
// cache in a fresh private directory: cold (empty) and warm (the second
// build). Prints medians in ms.
// Usage: custom_benchmark [runs [builds]] (defaults 10 and 3)

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "delegates/gpu/vulkan/api.h"
#include "delegates/gpu/vulkan/kernels/registry.h"
#include "delegates/gpu/vulkan/testing/benchmark_timing.h"
#include "delegates/gpu/vulkan/tflite_vulkan_execution_environment.h"
#include "flatbuffers/flexbuffers.h"
#include "operations/cpu/registrations.h"
#include "sorvane/testing/reexport.h"
#include "testing/data_dir.h"
#include "sorvane/testing/oracle/oracle.h"
#include "sorvane/testing/model_editor/model_editor.h"
#include "util/task/status_macros.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

namespace oracle = ::orvanta::engine_oracle;
using ::orvanta::model_tools::ModelEditor;
using Clock = std::chrono::steady_clock;

// A benchmark case: a serialized model and its input floats in the model's input order, passed
// unchanged to both delegate timings and the CPU timing.
struct Row {
  std::string name;
  std::string model;
  ModelInputs inputs;
};

// Uniform in [0, 1) from a fixed seed, so every run of the benchmark feeds the same values; the
// crop image uses seed 1 and the keep-if-max input seed 2.
std::vector<float> RandomFloats(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> values(count);
  for (float& v : values) v = dist(rng);
  return values;
}

// Runs `write` inside one flexbuffer map and returns the finished bytes, which the model editor
// stores as the custom operator's options.
std::vector<uint8_t> FlexMap(
    const std::function<void(flexbuffers::Builder&)>& write) {
  flexbuffers::Builder fbb;
  fbb.Map([&] { write(fbb); });
  fbb.Finish();
  return fbb.GetBuffer();
}

Row Crop() {
  ModelEditor e;
  const int image = e.AddTensor("image", TensorType_FLOAT32, {1, 720, 1280, 3});
  const int matrix = e.AddTensor("matrix", TensorType_FLOAT32, {1, 4, 4});
  const int crop = e.AddTensor("crop", TensorType_FLOAT32, {1, 256, 256, 3});
  // The options' output size matches the 256x256 of the crop tensor's shape.
  e.AddCustomOperator("TransformTensorBilinear", {image, matrix}, {crop},
                      FlexMap([](flexbuffers::Builder& fbb) {
                        fbb.Int("output_height", 256);
                        fbb.Int("output_width", 256);
                      }),
                      2);
  e.SetInputs({image, matrix});
  e.SetOutputs({crop});
  // Output pixels about the crop's centre, turned by 0.3 rad and scaled by
  // 1.5 about the image's centre: every sample lands inside the image.
  const float a = 1.5f * std::cos(0.3f);
  const float b = 1.5f * std::sin(0.3f);
  // Worked through: a ≈ 1.433 and b ≈ 0.443. The crop centre (128, 128) maps to (640, 360), the
  // image centre. A crop corner lands at most 128(a + b) ≈ 240 pixels from it on either axis, for
  // example (0, 0) goes to about (513, 120).
  const std::vector<float> m = {a, -b, 0, 640 - 128 * (a - b),  //
                                b, a,  0, 360 - 128 * (b + a),  //
                                0, 0,  1, 0,                    //
                                0, 0,  0, 1};
  // Inputs follow SetInputs: 720·1280·3 = 2,764,800 random floats for the image, then the 16
  // matrix values in row-major order.
  return {"TransformTensorBilinear 256x256x3 of 720x1280x3",
          e.Serialize(),
          {RandomFloats(720 * 1280 * 3, 1), m}};
}

Row KeepIfMax() {
  ModelEditor e;
  const int x = e.AddTensor("x", TensorType_FLOAT32, {1, 64, 64, 32});
  const int y = e.AddTensor("y", TensorType_FLOAT32, {1, 64, 64, 32});
  // A 3x3 window with replace value 0 over 64·64·32 = 131,072 random floats; the output has the
  // input's shape.
  e.AddCustomOperator("KeepIfMax2D", {x}, {y},
                      FlexMap([](flexbuffers::Builder& fbb) {
                        fbb.Int("kernel_height", 3);
                        fbb.Int("kernel_width", 3);
                        fbb.Double("replace_value", 0.0);
                      }));
  e.SetInputs({x});
  e.SetOutputs({y});
  return {"KeepIfMax2D 3x3 on 1x64x64x32",
          e.Serialize(),
          {RandomFloats(64 * 64 * 32, 2)}};
}

// The oracle's row, with its inputs.
absl::StatusOr<Row> CropPipeline() {
  // Only the case named "crop pipeline" is used; a missing one gives NotFound, which Main treats
  // as fatal.
  ASSIGN_OR_RETURN(const std::vector<oracle::Case> cases,
                   oracle::CaseTable("custom"));
  for (const oracle::Case& c : cases) {
    if (c.name != "crop pipeline") continue;
    Row row{"crop pipeline (oracle row)", c.model, {}};
    for (const oracle::TensorData& t : c.inputs) {
      // Each vector is sized by the tensor's element count and filled with its raw bytes, so the
      // case's inputs must be float data of at most elements × 4 bytes.
      std::vector<float>& floats = row.inputs.emplace_back(t.elements());
      std::memcpy(floats.data(), t.bytes.data(), t.bytes.size());
    }
    return row;
  }
  return absl::NotFoundError("The oracle has no crop pipeline row");
}

// Sorted copy, element at size/2: with the default 3 builds, the middle one. The list is never
// empty here, since Main requires builds >= 1 and each completed pair adds a value.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The ms of CreateInferenceContext on `model`, imported anew.
absl::StatusOr<double> BuildMs(const std::string& model, bool half,
                               ExecutionEnvironment& environment) {
  // A fresh import per call, so cold and warm builds start from equal graphs.
  GraphFloat32 graph;
  RETURN_IF_ERROR(
      ::sorvane::testing::ImportModel(model, /*fusions=*/true, &graph));
  const GraphIo io = GraphIoOf(graph);
  CompilationOptions options;
  options.allow_precision_loss = half;
  options.fuse_operations = true;
  options.fuse_auto_input = true;
  options.push_constant_parameters = true;
  std::unique_ptr<InferenceContext> context;
  // Import, entry sets and options are prepared before the clock starts, so only
  // CreateInferenceContext is timed.
  const Clock::time_point start = Clock::now();
  RETURN_IF_ERROR(CreateInferenceContext(options, RuntimeOptions(), graph,
                                         io.values, io.tensors, environment,
                                         &context, nullptr));
  return std::chrono::duration<double, std::milli>(Clock::now() - start)
      .count();
}

// Median cold and warm build ms, each build pair in a fresh private
// directory, removed after.
absl::StatusOr<std::pair<double, double>> ColdAndWarmMs(
    orvanta::VulkanService* service, const std::string& model, bool half,
    int builds) {
  std::vector<double> cold, warm;
  for (int i = 0; i < builds; ++i) {
    // mkdtemp replaces the trailing XXXXXX in place, so `dir` must be a writable buffer; it holds
    // the real path afterwards.
    std::string dir =
        (std::filesystem::temp_directory_path() / "delegate_spirv_cache_XXXXXX")
            .string();
    if (mkdtemp(dir.data()) == nullptr) {  // mode 0700
      return absl::InternalError(
          absl::StrCat("mkdtemp: ", std::strerror(errno)));
    }
    // A new environment per pair on the shared service, caching into the empty directory. The
    // first build meets an empty cache (cold), and the second runs against what the first left
    // there (warm).
    SpirvCacheConfig cache;
    cache.cache_directory = dir;
    hobrim_vandrix::TFLiteVulkanExecutionEnvironmentImpl environment(service,
                                                                     cache);
    absl::StatusOr<double> first = BuildMs(model, half, environment);
    // If the cold build fails, the warm one is not tried and carries the cold error.
    absl::StatusOr<double> second =
        first.ok() ? BuildMs(model, half, environment) : first;
    std::error_code ignored;
    // The directory is removed before either status is returned; removal errors are ignored.
    std::filesystem::remove_all(dir, ignored);
    // One failed pair ends the whole measurement; a pair is recorded only when both builds worked.
    if (!second.ok()) return second.status();
    cold.push_back(*first);
    warm.push_back(*second);
  }
  return std::make_pair(Median(cold), Median(warm));
}

int Main(int argc, char** argv) {
  const int runs = RunsFromArgs(argc, argv);
  // Exit code 2 for a bad command line, 1 for failures further on.
  if (runs < 1) return 2;
  // The second argument gives the build count, default 3; atoi turns a non-numeric value into 0,
  // which is rejected.
  const int builds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (builds < 1) {
    std::fprintf(stderr, "usage: %s [runs >= 1 [builds >= 1]]\n", argv[0]);
    return 2;
  }
  absl::StatusOr<std::unique_ptr<VulkanDevice>> device = OpenVulkanDevice();
  if (!device.ok()) {
    std::fprintf(stderr, "%s\n", device.status().ToString().c_str());
    return 1;
  }
  namespace cpu = ::orvanta::tflite_operations;
  // Custom operators the CPU runtime resolves by name and version; the delegate timings use the
  // registry's shaders instead.
  const std::vector<CustomKernel> kernels = {
      {"TransformTensor", 1, cpu::RegisterTransformTensorBilinearV1()},
      {"TransformTensorBilinear", 2, cpu::RegisterTransformTensorBilinearV2()},
      {"TransformLandmarks", 1, cpu::RegisterTransformLandmarksV1()},
      {"Landmarks2TransformMatrix", 1,
       cpu::RegisterLandmarksToTransformMatrixV1()},
      {"KeepIfMax2D", 1,
       ::research::nubrix::tflite_operations::RegisterKeepIfMax2D()},
  };
  std::vector<Row> rows = {Crop(), KeepIfMax()};
  absl::StatusOr<Row> pipeline = CropPipeline();
  if (!pipeline.ok()) {
    std::fprintf(stderr, "%s\n", pipeline.status().ToString().c_str());
    return 1;
  }
  // The oracle row goes last, after the two built cases.
  rows.push_back(*std::move(pipeline));

  // One registry shader for all rows and both precisions.
  const std::unique_ptr<NodeShader> registry = NewNodeShaderRegistry();
  ExecutionEnvironment& environment = *(*device)->environment;
  std::printf("%-50s %8s %8s %8s   (median ms of %d runs)\n", "", "F32", "F16",
              "cpu1", runs);
  int failed = 0;
  for (const Row& row : rows) {
    // The order F32, F16, cpu1 matches the header's columns.
    const absl::StatusOr<double> timings[] = {
        DelegateMedianMs(environment, row.model, *registry, false, runs,
                         row.inputs),
        DelegateMedianMs(environment, row.model, *registry, true, runs,
                         row.inputs),
        CpuMedianMs(row.model, kernels, row.inputs, runs)};
    std::printf("%-50s %s %s %s\n", row.name.c_str(),
                TimingCell(timings[0]).c_str(), TimingCell(timings[1]).c_str(),
                TimingCell(timings[2]).c_str());
    // Every failed cell's status goes to stderr and is counted, so any failure makes the exit code
    // 1.
    for (const absl::StatusOr<double>& t : timings) {
      if (t.ok()) continue;
      std::fprintf(stderr, "%s\n", t.status().ToString().c_str());
      ++failed;
    }
  }

  // The segmentation model is read only after the custom rows are printed, so those rows appear
  // even if the model is missing.
  const std::string deeplab = ::orvanta::testdata::ReadFileOrEmpty(
      ::orvanta::testdata::DataPath("models/deeplabv3_257_mv_gpu.tflite"));
  if (deeplab.empty()) {
    std::fprintf(stderr, "The segmentation model cannot be read\n");
    return 1;
  }
  std::printf("%-50s %8s %8s   (median ms of %d build pairs)\n", "", "F32",
              "F16", builds);
  // Pairs take the device's service rather than its environment, because each pair builds its own
  // environment around a cache directory.
  absl::StatusOr<std::pair<double, double>> f32 =
      ColdAndWarmMs((*device)->service.get(), deeplab, /*half=*/false, builds);
  absl::StatusOr<std::pair<double, double>> f16 =
      ColdAndWarmMs((*device)->service.get(), deeplab, /*half=*/true, builds);
  // Prints the cold row (first build of each pair), then the warm row (second build); a failed
  // precision shows a dash in both rows.
  for (const bool warm : {false, true}) {
    auto cell = [warm](const absl::StatusOr<std::pair<double, double>>& ms) {
      return TimingCell(
          ms.ok() ? absl::StatusOr<double>(warm ? ms->second : ms->first)
                  : ms.status());
    };
    std::printf("%-50s %s %s\n",
                warm ? "deeplab CreateInferenceContext, warm SPIR-V cache"
                     : "deeplab CreateInferenceContext, cold SPIR-V cache",
                cell(f32).c_str(), cell(f16).c_str());
  }
  // Failed build pairs count toward the exit code like the timing cells.
  for (const auto* ms : {&f32, &f16}) {
    if (ms->ok()) continue;
    std::fprintf(stderr, "%s\n", ms->status().ToString().c_str());
    ++failed;
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

// Exit codes: 0 when every timing worked, 1 for a device, input, model or timing failure, 2 for a
// bad command line.
int main(int argc, char** argv) {
  return tflite::gpu::vulkan::Main(argc, argv);
}
