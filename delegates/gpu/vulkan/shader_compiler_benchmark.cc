// Times the three roads of ShaderCompiler on three typical finished shaders
// (an element-wise body, a 3x3 convolution body, a one-pixel softmax) on the
// machine's Vulkan device and prints the means: a shaderc compilation, a
// module-cache hit, and a disk-cache hit (read, verification, SPIR-V
// validation and module creation).
// Usage: shader_compiler_benchmark [iterations]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "delegates/gpu/vulkan/gpu_info.h"
#include "delegates/gpu/vulkan/shader_compiler.h"
#include "delegates/gpu/vulkan/tflite_vulkan_execution_environment.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_service.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using Clock = std::chrono::steady_clock;

// Element-wise body: adds two inputs and clamps at zero, indexing flat buffers as (z * height + y)
// * width + x. With size (4, 3, 2) and gid (1, 2, 1), it uses element (1 * 3 + 2) * 4 + 1 = 21.
// Like every text here it has no #version line, since the compiler prepends the prologue.
constexpr char kElementwise[] = R"(
layout(std430, binding = 0) readonly buffer B0 { vec4 data[]; } input_data_0;
layout(std430, binding = 1) readonly buffer B1 { vec4 data[]; } input_data_1;
layout(std430, binding = 2) writeonly buffer B2 { vec4 data[]; } output_data_0;
layout(push_constant) uniform P { ivec4 size; } params;
void main() {
  ivec3 gid = ivec3(gl_GlobalInvocationID.xyz);
  if (gid.x >= params.size.x || gid.y >= params.size.y ||
      gid.z >= params.size.z) {
    return;
  }
  int i = (gid.z * params.size.y + gid.y) * params.size.x + gid.x;
  vec4 value_0 = input_data_0.data[i] + input_data_1.data[i];
  value_0 = max(value_0, vec4(0.0));
  output_data_0.data[i] = value_0;
}
)";

// 3x3 convolution with one pixel of zero padding: taps outside the source are skipped. Each weight
// group is four vec4s, one per output lane, ordered by output slice, tap row, tap column and
// source slice. For gid.z 1, y 0, x 2, s 0 and two source slices, w = (((1 * 3 + 0) * 3 + 2) * 2 +
// 0) * 4 = 88.
constexpr char kConvolution3x3[] = R"(
layout(std430, binding = 0) readonly buffer B0 { vec4 data[]; } input_data_0;
layout(std430, binding = 1) readonly buffer B1 { vec4 data[]; } weights;
layout(std430, binding = 2) readonly buffer B2 { vec4 data[]; } bias;
layout(std430, binding = 3) writeonly buffer B3 { vec4 data[]; } output_data_0;
layout(push_constant) uniform P { ivec4 size; ivec4 src; } params;
void main() {
  ivec3 gid = ivec3(gl_GlobalInvocationID.xyz);
  if (gid.x >= params.size.x || gid.y >= params.size.y ||
      gid.z >= params.size.z) {
    return;
  }
  vec4 value_0 = bias.data[gid.z];
  for (int y = 0; y < 3; ++y) {
    int sy = gid.y + y - 1;
    if (sy < 0 || sy >= params.src.y) continue;
    for (int x = 0; x < 3; ++x) {
      int sx = gid.x + x - 1;
      if (sx < 0 || sx >= params.src.x) continue;
      for (int s = 0; s < params.src.z; ++s) {
        vec4 v = input_data_0.data[(s * params.src.y + sy) * params.src.x + sx];
        int w = (((gid.z * 3 + y) * 3 + x) * params.src.z + s) * 4;
        value_0.x += dot(v, weights.data[w + 0]);
        value_0.y += dot(v, weights.data[w + 1]);
        value_0.z += dot(v, weights.data[w + 2]);
        value_0.w += dot(v, weights.data[w + 3]);
      }
    }
  }
  output_data_0.data[(gid.z * params.size.y + gid.y) * params.size.x + gid.x] =
      value_0;
}
)";

// Softmax across the depth slices of one pixel by 32 invocations. Each invocation strides through
// the slices by 32, then thread 0 folds the 32 partial values, once for the maximum and once for
// the sum. The mask zeroes unused lanes of the last slice: mix turns them into -1e30 for the
// maximum, and the dot drops them from the sum. With depth 70, thread 5 takes slices 5, 37 and 69,
// and only 69 is masked. The barrier after reading partial[0] stops sums from overwriting it
// before every thread has read the maximum.
constexpr char kSoftmaxOnePixel[] = R"(
layout(std430, binding = 0) readonly buffer B0 { vec4 data[]; } input_data_0;
layout(std430, binding = 1) writeonly buffer B1 { vec4 data[]; } output_data_0;
layout(push_constant) uniform P { int depth; vec4 mask; } params;
shared float partial[32];
void main() {
  int tid = int(gl_LocalInvocationID.x);
  float maximum = -1e30;
  for (int s = tid; s < params.depth; s += 32) {
    vec4 m = s == params.depth - 1 ? params.mask : vec4(1.0);
    vec4 v = mix(vec4(-1e30), input_data_0.data[s], m);
    maximum = max(maximum, max(max(v.x, v.y), max(v.z, v.w)));
  }
  partial[tid] = maximum;
  barrier();
  if (tid == 0) {
    for (int i = 1; i < 32; ++i) partial[0] = max(partial[0], partial[i]);
  }
  barrier();
  maximum = partial[0];
  barrier();
  float sum = 0.0;
  for (int s = tid; s < params.depth; s += 32) {
    vec4 m = s == params.depth - 1 ? params.mask : vec4(1.0);
    sum += dot(m, exp(input_data_0.data[s] - maximum));
  }
  partial[tid] = sum;
  barrier();
  if (tid == 0) {
    for (int i = 1; i < 32; ++i) partial[0] += partial[i];
  }
  barrier();
  sum = partial[0];
  for (int s = tid; s < params.depth; s += 32) {
    output_data_0.data[s] = exp(input_data_0.data[s] - maximum) / sum;
  }
}
)";

// Converts to fractional seconds, so sub-microsecond module hits keep their precision.
double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Returns 0 only when every compilation and module creation succeeded. Failures are counted rather
// than fatal, so every row is still printed.
int Run(int iterations) {
  // Any missing piece of the Vulkan setup returns 1 before the table header is printed.
  absl::StatusOr<std::unique_ptr<orvanta::VulkanContext>> context =
      orvanta::VulkanContextBuilder().Build();
  if (!context.ok()) {
    std::fprintf(stderr, "No Vulkan device: %s\n",
                 context.status().ToString().c_str());
    return 1;
  }
  absl::StatusOr<std::unique_ptr<orvanta::VulkanService>> service =
      orvanta::VulkanService::Create(**context);
  if (!service.ok()) return 1;
  hobrim_vandrix::TFLiteVulkanExecutionEnvironmentImpl environment(
      service->get());
  GpuInfo gpu_info;
  // Of gpu_info, ShaderCompiler reads only the Vulkan api_version, which picks the prologue and
  // shaderc target.
  if (!RequestGpuInfo(environment, &gpu_info).ok()) return 1;
  const vk::Device device = (*context)->GetDevice();
  const vk::DispatchLoaderDynamic& d = (*context)->GetDispatch();

  std::string directory =
      (std::filesystem::temp_directory_path() / "spirv_bench_XXXXXX").string();
  // mkdtemp replaces the XXXXXX suffix in the string itself and creates the directory owner-only
  // (0700), matching the private directory the disk cache needs.
  if (::mkdtemp(directory.data()) == nullptr) return 1;
  SpirvCacheConfig config;
  config.cache_directory = directory;

  // Column widths match the row format below, so values line up under their headings.
  std::printf("%-22s %14s %16s %16s\n", "shader", "shaderc ms",
              "module hit us", "disk hit ms");
  const std::pair<const char*, const char*> shaders[] = {
      {"element-wise", kElementwise},
      {"3x3 convolution", kConvolution3x3},
      {"one-pixel softmax", kSoftmaxOnePixel}};
  int failures = 0;
  for (const auto& [name, text] : shaders) {
    ShaderCode shader;
    shader.source_code = text;
    // CompileToWords touches neither cache, so this module cache stays empty and the first column
    // times only prologue plus shaderc.
    ShaderCompiler::ShaderModuleCache unused;
    const ShaderCompiler words_compiler(gpu_info, &unused, SpirvCacheConfig());
    Clock::time_point start = Clock::now();
    for (int i = 0; i < iterations; ++i) {
      if (!words_compiler.CompileToWords(shader).ok()) ++failures;
    }
    // Mean milliseconds per compilation: 20 iterations taking 0.4 s give 0.4 * 1e3 / 20 = 20 ms.
    const double shaderc_ms = Seconds(Clock::now() - start) * 1e3 / iterations;

    // Warms the disk cache and the module cache.
    ShaderCompiler::ShaderModuleCache modules;
    const ShaderCompiler compiler(gpu_info, &modules, config);
    vk::ShaderModule module;
    // On the fresh directory this call compiles, writes the file and stores the module, so the
    // loop below measures lookups only.
    if (!compiler.Compile(device, d, shader, &module).ok()) ++failures;
    // A module-cache hit is just a locked map lookup, so it runs a thousand times as often to span
    // measurable time: 20 iterations give 20,000 hits.
    const int hits = iterations * 1000;
    start = Clock::now();
    for (int i = 0; i < hits; ++i) {
      if (!compiler.Compile(device, d, shader, &module).ok()) ++failures;
    }
    // Mean microseconds per hit.
    const double hit_us = Seconds(Clock::now() - start) * 1e6 / hits;

    start = Clock::now();
    for (int i = 0; i < iterations; ++i) {
      // A new module cache and compiler per iteration force a memory miss. Each Compile therefore
      // reads, verifies and validates the disk entry and creates a module. That module is
      // destroyed when `fresh` leaves scope, and compiler construction is timed as well.
      ShaderCompiler::ShaderModuleCache fresh;
      const ShaderCompiler cold(gpu_info, &fresh, config);
      if (!cold.Compile(device, d, shader, &module).ok()) ++failures;
    }
    const double disk_ms = Seconds(Clock::now() - start) * 1e3 / iterations;
    std::printf("%-22s %14.3f %16.3f %16.3f\n", name, shaderc_ms, hit_us,
                disk_ms);
  }
  // Removing the directory removes its cache files, so later runs start without them.
  std::filesystem::remove_all(directory);
  if (failures != 0) std::fprintf(stderr, "%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

int main(int argc, char** argv) {
  // Without an argument there are 20 iterations. atoi gives 0 for non-numbers, and max raises that
  // or any negative count to 1, so Run never divides by zero.
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  return tflite::gpu::vulkan::Run(iterations);
}
