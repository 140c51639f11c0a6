/*
 * Builds a compute shader for a fully connected layer whose input is a single 1x1 position. Along
 * x each invocation owns one output slice of four outputs, and the invocations along y of a work
 * group split the input slices between them. Each adds dot products against the weights and parks
 * its partial vec4 in shared memory. After the barrier only the y == 0 row adds the other rows'
 * partials and the bias, if any, then stores the slice.
 */
#include "delegates/gpu/vulkan/kernels/fully_connected.h"

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "compat/tflite/gpu/convert.h"
#include "compat/tflite/gpu/operations.h"
#include "delegates/gpu/vulkan/kernels/ideal_workgroup_picker.h"
#include "delegates/gpu/vulkan/kernels/weights.h"
#include "delegates/gpu/vulkan/object.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

class FullyConnectedBuffers : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    const auto* attr = std::any_cast<FullyConnectedAttributes>(&ctx.op_attr);
    // Attributes of any other type end generation with an error before any shape is read.
    if (attr == nullptr) return AttributesOfAnotherType(ctx.op_type);
    // The code reads input position (0, 0) only: any other position would
    // be dropped without a word.
    if (!ctx.input_shapes.empty() &&
        (ctx.input_shapes[0][1] != 1 || ctx.input_shapes[0][2] != 1)) {
      return absl::UnimplementedError(absl::StrCat(
          ctx.op_type, ": input of ", ctx.input_shapes[0][1], "x",
          ctx.input_shapes[0][2], " positions; only 1x1 inputs are taken"));
    }
    const OHWI& shape = attr->weights.shape;
    const int32_t src_depth = Slices(shape.i);
    const int32_t dst_depth = Slices(shape.o);

    std::vector<std::pair<std::string, Object>> objects = {
        {"weights", MakeReadonlyObject(ConvertToPHWO4I4(attr->weights))}};
    // Weights are read as four vec4 per (output slice, input slice) pair, output slice major. With
    // src_depth 5 and four rows, row tid.y 0 of output slice 1 starts at 4 * 1 * 5 + 0 = 20 for d
    // = 0 and steps 16 to 36 for d = 4, while rows 1 to 3 take d = 1, 2 and 3 once each.
    std::string source =
        "\n  const int threads = int(gl_WorkGroupSize.y);\n"
        "  const int workers = int(gl_WorkGroupSize.x);\n"
        "  ivec3 tid = ivec3(gl_LocalInvocationID);\n\n"
        "  if (gid.x < $dst_depth$) {\n"
        "    int offset = 4 * gid.x * $src_depth$ + 4 * tid.y;\n"
        "    for (int d = tid.y; d < $src_depth$; d += threads, offset += 4 * "
        "threads) {\n"
        "      vec4 src = $input_data_0[0, 0, d]$;\n"
        "      value_0.x += dot(src, $weights[offset + 0]$);\n"
        "      value_0.y += dot(src, $weights[offset + 1]$);\n"
        "      value_0.z += dot(src, $weights[offset + 2]$);\n"
        "      value_0.w += dot(src, $weights[offset + 3]$);\n"
        "    }\n"
        "    sh_mem[workers * tid.y + tid.x] = value_0;\n"
        "  }\n"
        "  memoryBarrierShared();\n"
        "  barrier();\n\n"
        "  if (tid.y > 0 || gid.x >= $dst_depth$) {\n"
        "    return;\n"
        "  }\n\n"
        "  for (int t = 1; t < threads; t++) {\n"
        "    value_0 += sh_mem[workers * t + tid.x];\n"
        "  }\n";
    // Bias is added after the cross-row sum, so it counts once per output rather than once per
    // row.
    if (!attr->bias.data.empty()) {
      source.append("  value_0 += $bias[gid.x]$;\n");
      AppendBias(attr->bias, &objects);
    }
    source.append("  $output_data_0[0, 0, gid.x] = value_0$;");

    GeneratedCode code;
    code.parameters = {{"src_depth", src_depth}, {"dst_depth", dst_depth}};
    code.objects = std::move(objects);
    code.shared_variables = {{"sh_mem", std::vector<Vec4<float>>()}};
    code.workload = Vec3<uint32_t>(static_cast<uint32_t>(dst_depth), 4, 1);
    // The shader reads its row and column counts from gl_WorkGroupSize, so it follows whatever
    // size the device fit leaves.
    code.workgroup = FitWorkgroupToDevice(*ctx.gpu_info, Vec3<uint32_t>(4, 4, 1));
    code.source_code = std::move(source);
    code.input = IoMode::DECLARE_ONLY;
    code.output = IoMode::DECLARE_ONLY;
    *generated_code = std::move(code);
    return absl::OkStatus();
  }
};

}  // namespace

std::unique_ptr<NodeShader> NewFullyConnectedNodeShader() {
  return std::make_unique<FullyConnectedBuffers>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
