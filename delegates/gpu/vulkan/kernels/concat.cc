/*
 * Generates GLSL for concatenation nodes in three forms, chosen by axis and input shapes.
 * AlignedConcatByChannels picks the source input by comparing gid.z with a slice border.
 * FlatConcat routes height or width joins to FlatConcatAlong, which emits a chain of if/else tests
 * over running offsets. ConcatByAnyChannel repacks channels across slice boundaries and writes
 * output slices itself, keeping a running slice index z. All three build their code through
 * CopyCode with input DECLARE_ONLY, so each generated body reads its inputs explicitly.
 */
#include "delegates/gpu/vulkan/kernels/concat.h"

#include <algorithm>
#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "compat/tflite/gpu/operations.h"
#include "compat/tflite/gpu/shape.h"
#include "delegates/gpu/vulkan/kernels/weights.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using Shape = std::array<int64_t, 4>;

// Missing or mistyped attributes give Axis::UNKNOWN, which every shader here rejects.
Axis AxisOf(const NodeShader::GenerationContext& ctx) {
  const auto* attr = std::any_cast<ConcatAttributes>(&ctx.op_attr);
  return attr != nullptr ? attr->axis : Axis::UNKNOWN;
}

// Every input has input 0's entries `a` and `b` (of batch, height, width,
// channels).
bool InputsShare(const std::vector<Shape>& inputs, int a, int b) {
  // E.g. (3, 2) requires every input to have input 0's channels and width.
  return std::all_of(inputs.begin(), inputs.end(), [&](const Shape& s) {
    return s[a] == inputs[0][a] && s[b] == inputs[0][b];
  });
}

// The workgroup is always zero here, and the workload is passed as given.
GeneratedCode CopyCode(std::string source, std::vector<Variable> parameters,
                       const Vec3<uint32_t>& workload, IoMode output) {
  GeneratedCode code;
  code.parameters = std::move(parameters);
  code.workload = workload;
  code.workgroup = Vec3<uint32_t>(0, 0, 0);
  code.source_code = std::move(source);
  code.input = IoMode::DECLARE_ONLY;
  code.output = output;
  return code;
}

class AlignedConcatByChannels : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    const std::vector<Shape>& in = ctx.input_shapes;
    // Each input's channel count must be a multiple of 4, so its slices map whole onto output
    // slices and no repacking is needed.
    if (AxisOf(ctx) != Axis::CHANNELS || in.size() != 2 ||
        in[1][1] != in[0][1] || in[1][2] != in[0][2] || in[0][3] % 4 != 0 ||
        in[1][3] % 4 != 0) {
      return absl::InvalidArgumentError(
          "This case is not supported by aligned concat");
    }
    *generated_code = CopyCode(
        "\n      if (gid.z < $border$) {\n"
        "        value_0 = $input_data_0[gid.x, gid.y, gid.z]$;\n"
        "      } else {\n"
        "        int z = gid.z - $border$;\n"
        "        value_0 = $input_data_1[gid.x, gid.y, z]$;\n"
        "      }\n",
        {{"border", static_cast<int32_t>(in[0][3] / 4)}},
        Vec3<uint32_t>(0, 0, 0), IoMode::AUTO);
    return absl::OkStatus();
  }
};

// Joins the inputs along the axis `index` (1 height, 2 width) of the
// shapes; `coordinate` is gid's component there and `suffix` the
// parameter's.
absl::Status FlatConcatAlong(const NodeShader::GenerationContext& ctx,
                             int index, const char* coordinate,
                             const char* suffix,
                             GeneratedCode* generated_code) {
  std::string source;
  std::vector<Variable> parameters;
  int64_t offset = 0;
  const std::vector<Shape>& in = ctx.input_shapes;
  // E.g. heights 2 and 3: the first branch covers gid.y < 2 and reads row gid.y - 0; the second
  // covers up to gid.y < 5 and reads row gid.y - 2. The offset accumulates each input's size.
  for (size_t i = 0; i < in.size(); ++i) {
    const int64_t size = in[i][index];
    source.append("if (");
    if (i > 0) {
      absl::StrAppend(&source, "$input_data_", i - 1, "_", suffix,
                      "$ <= ", coordinate, " && ");
    }
    const std::string at =
        index == 1 ? absl::StrCat("gid.x, gid.y - ", offset, ", gid.z")
                   : absl::StrCat("gid.x - ", offset, ", gid.y, gid.z");
    absl::StrAppend(&source, coordinate, " < ", size + offset, ") {\n", "if (",
                    coordinate, " - ", offset, " >= $input_data_", i, "_",
                    suffix, "$) return;\n", "value_0 = $input_data_", i, "[",
                    at, "]$;\n}\n");
    // Chaining with else means each invocation enters at most one input's branch.
    if (i + 1 < in.size()) source.append(" else ");
    // Each input's size along the axis becomes a parameter, named by index and suffix, e.g.
    // input_data_1_h.
    parameters.push_back({absl::StrCat("input_data_", i, "_", suffix),
                          static_cast<int32_t>(size)});
    offset += size;
  }
  *generated_code = CopyCode(std::move(source), std::move(parameters),
                             Vec3<uint32_t>(0, 0, 0), IoMode::AUTO);
  return absl::OkStatus();
}

class FlatConcatByHeight : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    return FlatConcatAlong(ctx, 1, "gid.y", "h", generated_code);
  }
};

class FlatConcatByWidth : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    return FlatConcatAlong(ctx, 2, "gid.x", "w", generated_code);
  }
};

class FlatConcat : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    const Axis axis = AxisOf(ctx);
    const std::vector<Shape>& in = ctx.input_shapes;
    // A height join needs equal channels and width, and a width join needs equal channels and
    // height, across at least two inputs.
    if (axis == Axis::HEIGHT && in.size() >= 2 && InputsShare(in, 3, 2)) {
      return by_height_.GenerateCode(ctx, generated_code);
    }
    if (axis == Axis::WIDTH && in.size() >= 2 && InputsShare(in, 3, 1)) {
      return by_width_.GenerateCode(ctx, generated_code);
    }
    return absl::InvalidArgumentError(
        "This case is not supported by flat concat");
  }

 private:
  // Stateless shaders that FlatConcat delegates to once the axis and shapes have been checked.
  FlatConcatByHeight by_height_;
  FlatConcatByWidth by_width_;
};

class ConcatByAnyChannel : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    const std::vector<Shape>& in = ctx.input_shapes;
    if (AxisOf(ctx) != Axis::CHANNELS || in.size() < 2 ||
        !InputsShare(in, 1, 2)) {
      return absl::UnimplementedError("This case is not supported by concat");
    }
    // z counts output slices written so far, and val assembles one output slice at a time.
    std::string source = "\nint z = gid.z;\nvec4 val = vec4(0.0f);\n\n";
    int written = 0;
    int temps = 0;
    for (size_t i = 0; i < in.size(); ++i) {
      const auto channels = static_cast<int>(in[i][3]);
      const std::string name = absl::StrCat("input_data_", i);
      absl::StrAppend(&source, "//              Joining ", i, " tensor with ",
                      channels, " channels\n//  * * * *\\n// Already wrote ",
                      written, " elements\n\n");
      // reminder is the number of lanes already filled in the current output slice: after 6
      // channels it is 2.
      const int reminder = written % 4;
      if (reminder == 0) {
        // Aligned case: e.g. 6 channels make 2 writes, and the second clears lanes 2 and 3.
        const int slices = Slices(channels);
        absl::StrAppend(&source, "// Aligned case\n// I'm going to make ",
                        slices, " write(s)\n\n");
        for (int j = 0; j < slices; ++j) {
          absl::StrAppend(&source, "val = $", name, "[gid.x, gid.y, ", j,
                          "]$;\n");
          // Only the input's real channels: its last slice's padding lanes
          // are not trusted.
          if (j == slices - 1) ClearLanes(channels - 4 * j, &source);
          source.append("$output_data_0[gid.x, gid.y, z] = val$;\nz++; \n\n");
        }
      } else {
        // Unaligned case, e.g. 6 channels already written, then 5 more. Stage 1 puts input
        // channels 0 and 1 into lanes 2 and 3. val still holds the previous input's lanes 0 and 1,
        // so rewriting slice z - 1 keeps them.
        const int first = std::min(4 - reminder, channels);
        absl::StrAppend(&source, "// Unaligned case\n\n// Stage 1\nvec4 ",
                        temp(temps), " = $", name, "[gid.x, gid.y, 0]$;\n");
        for (int k = 0; k < first; ++k) {
          absl::StrAppend(&source, "val[", reminder + k, "] = ", temp(temps),
                          "[", k, "];\n");
        }
        // An input too small to complete the slice leaves the previous
        // block's values past its channels.
        ClearLanes(reminder + first, &source);
        source.append("$output_data_0[gid.x, gid.y, z - 1] = val$;\n");
        // temps only ever grows, so every declared vec4 gets a new name within the one generated
        // body.
        ++temps;
        // Continuing the example, blocks = (5 - 2 + 3) / 4 = 1. Lanes 0 and 1 take channels 2 and
        // 3 from temp0. Lane 2 is 0 in the input, so temp1 loads input slice 1 and channel 4 goes
        // into val[2]. Channel 4 is the last, so lane 3 is cleared and the slice is written at z.
        const int blocks = (channels - first + 3) / 4;
        if (blocks == 0) {
          source.append("// No Stage 2\n");
        } else {
          source.append("\n// Stage 2\n");
          int next = first;
          for (int d = 1; d <= blocks; ++d) {
            for (int ch = 0; ch < 4; ++ch) {
              const int lane = (next + ch) % 4;
              if (lane == 0) {
                absl::StrAppend(&source, "vec4 ", temp(temps), " = $", name,
                                "[gid.x, gid.y, ", d, "]$;\n");
                ++temps;
              }
              absl::StrAppend(&source, "val[", ch, "] = ", temp(temps - 1),
                              "[", lane, "];\n");
              if (next + ch == channels - 1) {
                ClearLanes(ch + 1, &source);
                break;
              }
            }
            next += 4;
            source.append("$output_data_0[gid.x, gid.y, z] = val$;\nz++;\n");
          }
        }
      }
      written += channels;
    }
    // Each invocation handles all slices at one (x, y), so the workload's depth is 1. The code
    // stores the output itself, hence DECLARE_ONLY.
    const Shape& out = ctx.output_shapes.empty() ? in[0] : ctx.output_shapes[0];
    *generated_code = CopyCode(
        std::move(source), {},
        Vec3<uint32_t>(static_cast<uint32_t>(out[2]),
                       static_cast<uint32_t>(out[1]), 1),
        IoMode::DECLARE_ONLY);
    return absl::OkStatus();
  }

  // The name of the n-th vec4 temporary.
  static std::string temp(int n) { return absl::StrCat("temp", n); }

 private:
  // Zero for val's lanes from `from` on.
  static void ClearLanes(int from, std::string* source) {
    // From 2, lanes 2 and 3 are zeroed; from 4, nothing is emitted.
    for (int lane = from; lane < 4; ++lane) {
      absl::StrAppend(source, "val[", lane, "] = 0.0;\n");
    }
  }
};

}  // namespace

std::unique_ptr<NodeShader> NewAlignedConcatNodeShader() {
  return std::make_unique<AlignedConcatByChannels>();
}

std::unique_ptr<NodeShader> NewFlatConcatNodeShader() {
  return std::make_unique<FlatConcat>();
}

std::unique_ptr<NodeShader> NewConcatNodeShader() {
  return std::make_unique<ConcatByAnyChannel>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
