// Times ShaderCodegen::Build on two typical nodes, beside one copy of the
// text it builds, and prints the medians in microseconds.
// Usage: shader_codegen_benchmark [iterations]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "delegates/gpu/vulkan/compiler/shader_codegen.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using Clock = std::chrono::steady_clock;

// Each buffer holds float16 data, with the given access, size and binding.
Object Buffer(AccessType access, ObjectSize size, uint32_t binding) {
  Object object;
  object.object_type = ObjectType::BUFFER;
  object.data_type = DataType::FLOAT16;
  object.access = access;
  object.size = size;
  object.binding = binding;
  return object;
}

// Three inputs, one output; ten lines of four placeholders each.
CompiledNodeAttributes ThreeInputNode() {
  // With AUTO input and output, Build adds three loads and one store around the 40 placeholders
  // written here.
  CompiledNodeAttributes attr;
  for (uint32_t i = 0; i < 3; ++i) {
    attr.inputs.push_back(
        Buffer(AccessType::READ, Vec3<uint32_t>(64, 64, 8), i));
  }
  attr.outputs.push_back(
      Buffer(AccessType::WRITE, Vec3<uint32_t>(64, 64, 8), 3));
  attr.code.parameters = {{"scale", Vec4<float>(0.5f, 0.25f, 2, 1)},
                          {"bias", 0.125f}};
  for (int i = 0; i < 10; ++i) {
    absl::StrAppend(
        &attr.code.source_code, "  value_0 += $input_data_1[gid.x + ", i,
        ", gid.y, gid.z]$ * $scale.",
        absl::string_view("xyzw").substr(i % 4, 1),
        "$ + $input_data_2[gid.x, gid.y + ", i, ", gid.z]$ * $bias$;\n");
  }
  attr.code.input = IoMode::AUTO;
  attr.code.output = IoMode::AUTO;
  attr.code.workload = Vec3<uint32_t>(64, 64, 8);
  attr.node_indices = {1};
  return attr;
}

// A depthwise 5x5 window: a loop over 25 offsets and their weights.
CompiledNodeAttributes TwentyFiveTapNode() {
  CompiledNodeAttributes attr;
  attr.inputs.push_back(Buffer(AccessType::READ, Vec3<uint32_t>(64, 64, 8), 0));
  attr.outputs.push_back(
      Buffer(AccessType::WRITE, Vec3<uint32_t>(64, 64, 8), 1));
  attr.code.objects.emplace_back(
      "weights", Buffer(AccessType::READ, Vec2<uint32_t>(25, 8), 2));
  // This gives 25 offsets with x varying fastest: offsets[0] is (-2, -2), offsets[12] is (0, 0)
  // and offsets[24] is (2, 2).
  std::vector<Vec2<int32_t>> offsets;
  for (int y = -2; y <= 2; ++y) {
    for (int x = -2; x <= 2; ++x) offsets.emplace_back(x, y);
  }
  attr.code.parameters = {{"offsets", std::move(offsets)},
                          {"src_size", Vec2<int32_t>(64, 64)},
                          {"bias", Vec4<float>(0.1f, 0.2f, 0.3f, 0.4f)}};
  attr.code.source_code =
      "  highp vec4 sum = vec4(0.0);\n"
      "  for (int t = 0; t < 25; ++t) {\n"
      "    ivec2 coord = gid.xy + $offsets[t]$;\n"
      "    if (coord.x < 0 || coord.y < 0 || coord.x >= $src_size.x$ ||\n"
      "        coord.y >= $src_size.y$) {\n"
      "      continue;\n"
      "    }\n"
      "    sum += $input_data_0[coord.x, coord.y, gid.z]$ *\n"
      "        $weights[t, gid.z]$;\n"
      "  }\n"
      "  value_0 = sum + $bias$;\n";
  attr.code.output = IoMode::AUTO;
  attr.code.workload = Vec3<uint32_t>(64, 64, 8);
  attr.node_indices = {2};
  return attr;
}

// Sorts a copy and takes the element at size / 2, which is the upper middle for an even count:
// 2000 samples give the 1001st smallest. The list must not be empty, which main guarantees by
// running at least once.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Each run builds the same node `iterations` times. Build's time and the time of one copy of the
// text it produced are recorded separately. The first failed Build prints its status and returns
// 1.
int Run(const char* name, const CompiledNodeAttributes& node, int iterations) {
  // The options the only caller passes.
  CompilationOptions options;
  options.allow_precision_loss = true;
  options.inline_parameters = true;
  options.sampler_textures = true;
  options.push_constant_parameters = true;
  GpuInfo gpu_info;
  const ShaderCodegen codegen(options, gpu_info);
  std::vector<double> build_us;
  std::vector<double> copy_us;
  size_t checksum = 0;
  size_t text_bytes = 0;
  for (int i = 0; i < iterations; ++i) {
    // The node is copied every time because Build takes its attributes by value and moves parts of
    // them out.
    CompiledNodeAttributes attr = node;
    ShaderCode code;
    const Clock::time_point start = Clock::now();
    const absl::Status status = codegen.Build(std::move(attr), &code);
    const Clock::time_point built = Clock::now();
    if (!status.ok()) {
      std::fprintf(stderr, "%s: %s\n", name, status.ToString().c_str());
      return 1;
    }
    const Clock::time_point copy_start = Clock::now();
    const std::string copy = code.source_code;
    const Clock::time_point copied = Clock::now();
    // This reads the copy, so its work feeds into the printed checksum. copy.back() is valid
    // because Build's text always ends with "}".
    checksum += copy.size() + static_cast<unsigned char>(copy.back());
    // The text is the same on every iteration, so the last length is the one printed.
    text_bytes = code.source_code.size();
    build_us.push_back(
        std::chrono::duration<double, std::micro>(built - start).count());
    copy_us.push_back(
        std::chrono::duration<double, std::micro>(copied - copy_start).count());
  }
  std::printf(
      "%s: Build median %.2f us, one copy of its %zu-byte text %.3f us "
      "(%d runs, checksum %zu)\n",
      name, Median(build_us), text_bytes, Median(copy_us), iterations,
      checksum);
  return 0;
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

int main(int argc, char** argv) {
  // With no argument there are 2000 iterations. Text that atoi reads as zero or less is raised to
  // 1.
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  using tflite::gpu::vulkan::Run;
  // The bitwise | runs both benchmarks even when the first fails, and the exit status is nonzero
  // if either one returned 1.
  return Run("three-input node, 40 placeholders",
             tflite::gpu::vulkan::ThreeInputNode(), iterations) |
         Run("25-tap loop body", tflite::gpu::vulkan::TwentyFiveTapNode(),
             iterations);
}
