// A whole model on the engine's Vulkan inference context beside the
// runtime's CPU kernels, same input:
//   sorvane_pelkar_inference_benchmark [--per-node] [model.tflite [image]]
// (default: the segmentation model on a photograph). Prints per-inference
// median and p90 of 20 replays after 3 warm-ups and the process's CPU time
// per inference, build and restore times, the stored context's bytes and
// the shared allocation beside one object per tensor. --per-node adds, for
// the built F32 context, each node's device time (median of 20 replays with
// a timestamp after every dispatch): its kernel, work-group size and count,
// the kernel's own blocking where it has one, and the model's node name.

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "sorvane/common/tasks/conv_cpu_device.h"
#include "sorvane/common/tasks/conv_generic.h"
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

std::string KernelName(const sorvane::GPUOperation& operation) {
  const char* mangled = typeid(operation).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return absl::StrReplaceAll(status == 0 ? name.get() : mangled,
                             {{"sorvane::", ""}});
}

std::string Text(const sorvane::Vec3<int>& v) {
  return absl::StrCat(v.x, "x", v.y, "x", v.z);
}

// The kernel's own blocking: outputs per work item (width, height, depth,
// slices) and where its weights come from.
std::string Blocking(const sorvane::GPUOperation& operation) {
  if (const auto* conv =
          dynamic_cast<const sorvane::ConvGeneric*>(&operation)) {
    const sorvane::ConvGeneric::KernelParams& k = conv->kernel_params();
    return absl::StrCat(k.block_size.x, "x", k.block_size.y, "x",
                        k.block_size.z, "x", k.block_size.w, " w",
                        static_cast<int>(k.weights_access), " l",
                        k.src_slices_per_iteration);
  }
  if (const auto* conv =
          dynamic_cast<const sorvane::ConvCpuDevice*>(&operation)) {
    const sorvane::ConvCpuDevice::Params& p = conv->params();
    return absl::StrCat(p.pixels, "x1x1x", p.slices, " l", p.loop_slices);
  }
  return "";
}

void PrintPerNode(EngineRoad& road) {
  absl::StatusOr<std::vector<double>> ms = road.ProfileNodes(kRuns);
  if (!ms.ok()) {
    std::printf("per node: %s\n", ms.status().ToString().c_str());
    return;
  }
  const auto& nodes = road.context()->nodes();
  double total = 0;
  for (double t : *ms) total += t;
  std::printf(
      "\nper node, built F32 context (device time, median of %d; blocking: "
      "outputs per work item x*y*z*slices, w weights access, l source "
      "slices per loop step):\n%4s %8s %6s  %-28s %-9s %-11s %-16s %s\n",
      kRuns, "#", "ms", "%", "kernel", "group", "groups", "blocking", "node");
  for (size_t i = 0; i < nodes.size(); ++i) {
    const sorvane::GPUOperation& op = nodes[i].vulkan_operation.operation();
    std::printf("%4zu %8.3f %6.1f  %-28s %-9s %-11s %-16s %s\n", i, (*ms)[i],
                total > 0 ? 100.0 * (*ms)[i] / total : 0.0,
                KernelName(op).c_str(), Text(op.work_group_size_).c_str(),
                Text(op.work_groups_count_).c_str(), Blocking(op).c_str(),
                nodes[i].name.c_str());
  }
  std::printf("%4s %8.3f\n\n", "sum", total);
}

}  // namespace

int main(int argc, char** argv) {
  bool per_node = false;
  std::vector<char*> args = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--per-node") {
      per_node = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  const std::optional<sorvane::testing::BenchmarkInput> loaded =
      sorvane::testing::ReadBenchmarkInput(static_cast<int>(args.size()),
                                           args.data());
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
    if (per_node && set.ok() && !options.restored &&
        options.precision == sorvane::CalculationsPrecision::F32) {
      PrintPerNode(road);
    }
  }
  PrintTimes("cpu, 1 thread", CpuTimes(model, images, 1, false), kColumn);
  PrintTimes("xnnpack, 4 threads", CpuTimes(model, images, 4, true), kColumn);
  return 0;
}
