// Compiles, builds and runs a chain of element-wise nodes over one tensor
// on the machine's Vulkan device, fusion on beside off, at F32 and F16, and
// prints per setting: the compile time (node code, fusion, placement and
// GLSL generation), the number of shaders, and the time per run.
// Usage: elementwise_chain_benchmark [nodes] [runs]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "compat/tflite/gpu/data_type.h"
#include "compat/tflite/gpu/operations.h"
#include "compat/tflite/gpu/shape.h"
#include "delegates/gpu/vulkan/compiler.h"
#include "delegates/gpu/vulkan/gpu_info.h"
#include "delegates/gpu/vulkan/inference_context.h"
#include "delegates/gpu/vulkan/inference_context_builder.h"
#include "delegates/gpu/vulkan/testing/benchmark_timing.h"
#include "delegates/gpu/vulkan/testing/delegate_harness.h"
#include "util/task/status_macros.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using Clock = std::chrono::steady_clock;

// Converts a clock duration to fractional milliseconds, so 1500 microseconds becomes 1.5.
double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Builds a scalar operand for an element-wise node; constant_first sets runtime_tensor_is_second,
// so case 3 asks for the constant before the tensor (1 - x rather than x - 1).
ElementwiseAttributes Scalar(float value, bool constant_first = false) {
  ElementwiseAttributes attr;
  attr.param = value;
  attr.runtime_tensor_is_second = constant_first;
  return attr;
}

// `nodes` shape-keeping element-wise nodes over 1x129x129x13; values stay
// bounded through the squashing functions.
GraphFloat32 Chain(int nodes) {
  // Every value shares this shape, 129*129*13 = 216333 elements, so no node changes the tensor
  // size.
  const BHWC shape(1, 129, 129, 13);
  GraphFloat32 graph;
  // x is always the chain's current tail; each node consumes it and produces a fresh value that
  // becomes the next tail.
  Value* x = graph.NewValue();
  x->tensor.shape = shape;
  x->tensor.type = DataType::FLOAT32;
  for (int i = 0; i < nodes; ++i) {
    Node* node = graph.NewNode();
    // The eight operations repeat in order, so nodes = 10 runs cases 0 through 7 and then mul and
    // add again.
    switch (i % 8) {
      case 0:
        node->operation = {"mul", Scalar(0.9f)};
        break;
      case 1:
        node->operation = {"add", Scalar(0.1f)};
        break;
      case 2:
        node->operation = {"sigmoid", {}};
        break;
      case 3:
        node->operation = {"subtract", Scalar(1.0f, true)};
        break;
      case 4:
        node->operation = {"relu", ReLUAttributes{0, 6, 0}};
        break;
      case 5:
        node->operation = {"tanh", {}};
        break;
      case 6:
        node->operation = {"abs", {}};
        break;
      default:
        node->operation = {"maximum", Scalar(0.0f)};
        break;
    }
    Value* y = graph.NewValue();
    y->tensor.shape = shape;
    y->tensor.type = DataType::FLOAT32;
    // Each node reads only the previous value, so the graph is a single straight chain with no
    // branches.
    graph.AddConsumer(node->id, x->id).IgnoreError();
    graph.SetProducer(node->id, y->id).IgnoreError();
    x = y;
  }
  return graph;
}

// Compiles the chain, builds an inference context from the resulting shaders and times one warm
// execution loop, printing one line for a single precision and fusion setting.
absl::Status RunSetting(ExecutionEnvironment& environment,
                        const GpuInfo& gpu_info, int nodes, int runs, bool half,
                        bool fuse) {
  GraphFloat32 graph = Chain(nodes);
  // These ids are the chain's first and last values when value ids count up from 0 with one new
  // value per node, as Chain creates them.
  absl::flat_hash_set<int> io = {0, nodes};
  CompilationOptions options;
  options.allow_precision_loss = half;
  options.fuse_operations = fuse;
  // Automatic input fusion follows the fuse flag, so the fusion-off setting disables both kinds of
  // fusion.
  options.fuse_auto_input = fuse;
  options.push_constant_parameters = true;
  // One element-wise map shader is given to the compiler for every node; the chain contains only
  // element-wise operations.
  const std::unique_ptr<NodeShader> shader = NewElementwiseMapNodeShader();

  std::vector<ShaderCode> shaders;
  const Clock::time_point compile_start = Clock::now();
  // The compiler hands over each generated shader through the callback, which collects them in
  // order; the timing covers only this Compile call.
  RETURN_IF_ERROR(NewCompiler(shader.get(), &gpu_info, options)
                      ->Compile(graph, {}, [&](ShaderCode code) {
                        shaders.push_back(std::move(code));
                        return absl::OkStatus();
                      }));
  const double compile_ms = Ms(Clock::now() - compile_start);

  const RuntimeOptions runtime_options;
  std::unique_ptr<InferenceContextBuilder> builder =
      NewInferenceContextBuilder(runtime_options, environment, gpu_info, io);
  // The shader count is the number printed for the setting; with fusion on it can be far below the
  // node count.
  const size_t count = shaders.size();
  for (ShaderCode& code : shaders) {
    RETURN_IF_ERROR(builder->AddShader("chain", std::move(code)));
  }
  std::unique_ptr<InferenceContext> context;
  const Clock::time_point build_start = Clock::now();
  // Build is timed on its own, apart from compilation.
  RETURN_IF_ERROR(builder->Build(&context, nullptr));
  const double build_ms = Ms(Clock::now() - build_start);

  // One untimed Execute and WaitIdle come before the timed loop, so the loop measures only
  // repeated runs.
  RETURN_IF_ERROR(context->Prepare());
  RETURN_IF_ERROR(context->Execute());  // warm-up
  RETURN_IF_ERROR(context->WaitIdle());
  const Clock::time_point run_start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    RETURN_IF_ERROR(context->Execute());
    // Waiting after each Execute makes every timed run a full submit-and-finish rather than
    // letting executions overlap.
    RETURN_IF_ERROR(context->WaitIdle());
  }
  // The average per run: for example, 10 runs taking 25 ms in total print 2.5 ms.
  const double run_ms = Ms(Clock::now() - run_start) / runs;
  std::printf(
      "%s fusion %-3s  compile %8.2f ms  shaders %4zu  build %9.2f ms"
      "  run %8.3f ms\n",
      half ? "F16" : "F32", fuse ? "on" : "off", compile_ms, count, build_ms,
      run_ms);
  return absl::OkStatus();
}

int Main(int argc, char** argv) {
  // atoi yields 0 for text that is not a number, so a bad argument fails the check below and exits
  // with 2.
  const int nodes = argc > 1 ? std::atoi(argv[1]) : 200;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 10;
  if (nodes < 1 || runs < 1) {
    std::fprintf(stderr, "usage: %s [nodes >= 1] [runs >= 1]\n", argv[0]);
    return 2;
  }
  absl::StatusOr<std::unique_ptr<VulkanDevice>> device = OpenVulkanDevice();
  if (!device.ok()) {
    std::fprintf(stderr, "%s\n", device.status().ToString().c_str());
    return 1;
  }
  std::printf("%d element-wise nodes on 1x129x129x13, %d runs\n", nodes, runs);
  // The settings run in the order F32 with fusion, F32 without, F16 with, F16 without; the first
  // failure stops the program with exit code 1.
  for (bool half : {false, true}) {
    for (bool fuse : {true, false}) {
      if (absl::Status status =
              RunSetting(*(*device)->environment, (*device)->gpu_info, nodes,
                         runs, half, fuse);
          !status.ok()) {
        std::fprintf(stderr, "%s\n", status.ToString().c_str());
        return 1;
      }
    }
  }
  return 0;
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

int main(int argc, char** argv) {
  return tflite::gpu::vulkan::Main(argc, argv);
}
