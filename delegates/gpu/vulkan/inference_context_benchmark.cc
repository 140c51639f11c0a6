// Builds and runs a chain of 20 element-wise shaders over a 1x257x257x32
// tensor (F32, then F16 intermediates) on the machine's Vulkan device and
// prints: the build time split into object allocation, pipeline creation,
// uploads and the rest (shader modules and host work); the time per
// submission of the recorded command buffer; and the time per run when the
// buffer is recorded again before every submission.
// Usage: inference_context_benchmark [runs]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "delegates/gpu/vulkan/compiler/shader_codegen.h"
#include "delegates/gpu/vulkan/gpu_info.h"
#include "delegates/gpu/vulkan/inference_context.h"
#include "delegates/gpu/vulkan/inference_context_builder.h"
#include "delegates/gpu/vulkan/node_shader.h"
#include "delegates/gpu/vulkan/testing/benchmark_timing.h"
#include "delegates/gpu/vulkan/testing/objects_for_test.h"
#include "delegates/gpu/vulkan/tflite_vulkan_execution_environment.h"
#include "util/task/status_macros.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using Clock = std::chrono::steady_clock;

// Converts to fractional milliseconds, so 1500 microseconds give 1.5.
double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Time spent in groups of Vulkan entry points, by a dispatcher whose
// entries wrap the real ones.
struct Spent {
  // Time spent inside buffer creation, memory allocation and buffer binding.
  Clock::duration allocation{};
  // Time spent inside compute pipeline creation.
  Clock::duration pipelines{};
};
// These are globals because the wrappers are plain Vulkan function pointers, which cannot carry
// state of their own.
Spent g_spent;
// An unmodified copy of the service's dispatcher, which the wrappers forward to. The
// TimedEnvironment constructor sets it and its destructor clears it.
vk::DispatchLoaderDynamic* g_real = nullptr;

// Runs f, adds its wall-clock time to *into, and returns f's result.
template <typename F>
auto Timed(Clock::duration* into, F f) {
  const Clock::time_point start = Clock::now();
  auto result = f();
  *into += Clock::now() - start;
  return result;
}

// Each wrapper forwards through g_real, so a TimedEnvironment must exist whenever one of them is
// called.
VKAPI_ATTR VkResult VKAPI_CALL CreateBuffer(VkDevice device,
                                            const VkBufferCreateInfo* info,
                                            const VkAllocationCallbacks* a,
                                            VkBuffer* out) {
  return Timed(&g_spent.allocation, [&] {
    return g_real->vkCreateBuffer(device, info, a, out);
  });
}
VKAPI_ATTR VkResult VKAPI_CALL AllocateMemory(VkDevice device,
                                              const VkMemoryAllocateInfo* info,
                                              const VkAllocationCallbacks* a,
                                              VkDeviceMemory* out) {
  return Timed(&g_spent.allocation, [&] {
    return g_real->vkAllocateMemory(device, info, a, out);
  });
}
VKAPI_ATTR VkResult VKAPI_CALL BindBufferMemory(VkDevice device,
                                                VkBuffer buffer,
                                                VkDeviceMemory memory,
                                                VkDeviceSize offset) {
  return Timed(&g_spent.allocation, [&] {
    return g_real->vkBindBufferMemory(device, buffer, memory, offset);
  });
}
VKAPI_ATTR VkResult VKAPI_CALL CreateComputePipelines(
    VkDevice device, VkPipelineCache cache, uint32_t count,
    const VkComputePipelineCreateInfo* infos, const VkAllocationCallbacks* a,
    VkPipeline* out) {
  return Timed(&g_spent.pipelines, [&] {
    return g_real->vkCreateComputePipelines(device, cache, count, infos, a,
                                            out);
  });
}

// The service's environment, with timed entry points and timed
// submissions.
class TimedEnvironment : public hobrim_vandrix::TFLiteVulkanExecutionEnvironmentImpl {
 public:
  // dispatch_ first copies the base's dispatcher, and g_real keeps a copy of that before four
  // entries are swapped for the wrappers. Because g_real is one global, only one TimedEnvironment
  // should exist at a time.
  explicit TimedEnvironment(orvanta::VulkanService* service)
      : TFLiteVulkanExecutionEnvironmentImpl(service),
        dispatch_(TFLiteVulkanExecutionEnvironmentImpl::dispatch()) {
    g_real = new vk::DispatchLoaderDynamic(dispatch_);
    dispatch_.vkCreateBuffer = &CreateBuffer;
    dispatch_.vkAllocateMemory = &AllocateMemory;
    dispatch_.vkBindBufferMemory = &BindBufferMemory;
    dispatch_.vkCreateComputePipelines = &CreateComputePipelines;
  }
  ~TimedEnvironment() override {
    delete g_real;
    g_real = nullptr;
  }
  // Submissions made during Build count here, which is the "uploads and timing runs" part of the
  // printout.
  absl::Status SubmitToComputeQueue(vk::CommandBuffer buffer) override {
    return Timed(&submissions, [&] {
      return TFLiteVulkanExecutionEnvironmentImpl::SubmitToComputeQueue(
          buffer);
    });
  }
  // Overriding this routes every call the builder and the context make through the wrappers.
  const vk::DispatchLoaderDynamic& dispatch() const override {
    return dispatch_;
  }

  Clock::duration submissions{};

 private:
  vk::DispatchLoaderDynamic dispatch_;
};

constexpr int kTasks = 20;
// The 32 channels are packed four to an element, which gives a shape of 257 x 257 x 8.
const Vec3<uint32_t> kShape(257, 257, 32 / 4);

absl::Status Bench(TimedEnvironment& env, const GpuInfo& gpu_info,
                   DataType intermediate, int runs) {
  RuntimeOptions options;
  options.reuse_object_memory = true;
  options.use_copy_buffer = true;
  // Passed to the builder as its io set: value 0, which the first shader reads, and value kTasks,
  // which the last shader writes.
  absl::flat_hash_set<int> io = {0, kTasks};
  std::unique_ptr<InferenceContextBuilder> builder =
      NewInferenceContextBuilder(options, env, gpu_info, io);
  CompilationOptions compile;
  compile.push_constant_parameters = true;
  // Shader i reads value i and writes value i + 1, so the shaders form one chain. Only its two
  // ends are FLOAT32; every value in between uses the intermediate type.
  for (int i = 0; i < kTasks; ++i) {
    CompiledNodeAttributes attr;
    attr.inputs = {RefObject(ObjectType::BUFFER, i, AccessType::READ, kShape,
                             0, i == 0 ? DataType::FLOAT32 : intermediate)};
    attr.outputs = {RefObject(ObjectType::BUFFER, i + 1, AccessType::WRITE,
                              kShape, 1,
                              i + 1 == kTasks ? DataType::FLOAT32
                                              : intermediate)};
    // Each shader adds a constant bias of 0.5 to every component of its vec4.
    attr.code.objects = {
        {"bias", ConstObject(ObjectType::BUFFER, std::vector<float>(4, 0.5f),
                             size_t{1}, 2)}};
    attr.code.input = IoMode::AUTO;
    attr.code.output = IoMode::AUTO;
    attr.code.workload = kShape;
    attr.code.source_code = "  value_0 = value_0 + $bias[0]$;\n";
    ShaderCode code;
    RETURN_IF_ERROR(
        ShaderCodegen(compile, gpu_info).Build(std::move(attr), &code));
    RETURN_IF_ERROR(
        builder->AddShader(absl::StrCat("add", i), std::move(code)));
  }
  // The counters are cleared after code generation, so they cover only Build.
  g_spent = {};
  env.submissions = {};
  std::unique_ptr<InferenceContext> context;
  const Clock::time_point build_start = Clock::now();
  RETURN_IF_ERROR(builder->Build(&context, nullptr));
  const Clock::duration build = Clock::now() - build_start;
  // Whatever Build spent outside the wrapped calls and the submissions.
  const Clock::duration rest =
      build - g_spent.allocation - g_spent.pipelines - env.submissions;
  std::printf(
      "%s: build %.1f ms = allocation %.1f + pipelines %.1f + uploads and "
      "timing runs %.1f + modules and host work %.1f\n",
      intermediate == DataType::FLOAT16 ? "F16" : "F32", Ms(build),
      Ms(g_spent.allocation), Ms(g_spent.pipelines), Ms(env.submissions),
      Ms(rest));

  RETURN_IF_ERROR(context->Prepare());
  RETURN_IF_ERROR(context->Execute());  // Warm-up.
  // The two ways alternate, so that load on the machine falls on both.
  Clock::duration recorded_total{};
  Clock::duration rerecorded_total{};
  // Each iteration first times one submission of the existing recording, then one fresh recording
  // plus submission. Both end in WaitIdle, so each span includes the GPU work.
  for (int i = 0; i < runs; ++i) {
    Clock::time_point start = Clock::now();
    RETURN_IF_ERROR(context->Execute());
    RETURN_IF_ERROR(context->WaitIdle());
    recorded_total += Clock::now() - start;
    start = Clock::now();
    RETURN_IF_ERROR(context->Prepare());
    RETURN_IF_ERROR(context->Execute());
    RETURN_IF_ERROR(context->WaitIdle());
    rerecorded_total += Clock::now() - start;
  }
  const double recorded = Ms(recorded_total) / runs;
  const double rerecorded = Ms(rerecorded_total) / runs;
  std::printf(
      "%s: %.2f ms per submission of the recording, %.2f ms per run "
      "recorded anew (%d runs)\n",
      intermediate == DataType::FLOAT16 ? "F16" : "F32", recorded, rerecorded,
      runs);
  return absl::OkStatus();
}

int Main(int argc, char** argv) {
  // At least 1 run, so the averages never divide by zero. A non-numeric argument makes atoi return
  // 0, which becomes 1; without an argument there are 20 runs.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  absl::StatusOr<std::unique_ptr<VulkanDevice>> device = OpenVulkanDevice();
  if (!device.ok()) {
    std::fprintf(stderr, "%s\n", device.status().ToString().c_str());
    return 1;
  }
  TimedEnvironment env((*device)->service.get());
  const GpuInfo& gpu_info = (*device)->gpu_info;
  // F32 runs first, then F16, in the same environment; the first failure ends the program with
  // exit code 1.
  for (const DataType type : {DataType::FLOAT32, DataType::FLOAT16}) {
    if (absl::Status s = Bench(env, gpu_info, type, runs); !s.ok()) {
      std::fprintf(stderr, "%s\n", s.ToString().c_str());
      return 1;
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
