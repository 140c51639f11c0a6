/*
 * Generates strided-crop shader text from SliceAttributes. It requires the payload, positive
 * strides on height, width and channels, an untouched batch, and reads that stay inside the input.
 * It then passes each axis's start, stride and end packed into a vec4, plus the output channel
 * count. Each invocation maps its output pixel to start + gid*stride and fills up to four output
 * channels from strided input channels.
 */
#include "delegates/gpu/vulkan/kernels/slice.h"

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "sorvane/common/operations.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using ::sorvane::SliceAttributes;

// The last read start + (count - 1) * stride stays inside [0, size).
bool ReadsInside(int start, int stride, int64_t count, int64_t size) {
  // With start 1, stride 2, count 3 and size 6, the reads are 1, 3 and 5, and 1 + 2*2 = 5 < 6
  // passes; with size 5 it fails. An empty axis reads nothing and passes.
  return count <= 0 ||
         (start >= 0 && start + (count - 1) * stride < size);
}

class Slice : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    const auto* attr = std::any_cast<SliceAttributes>(&ctx.op_attr);
    if (attr == nullptr) {
      return absl::InvalidArgumentError("Slice needs its attributes.");
    }
    // Reading from the end backwards would need the input's extents, which
    // this template does not have.
    if (attr->strides.h <= 0 || attr->strides.w <= 0 ||
        attr->strides.c <= 0) {
      return absl::UnimplementedError(
          "Slice with a non-positive stride is not supported.");
    }
    const std::array<int64_t, 4>& in = ctx.input_shapes[0];
    const std::array<int64_t, 4>& out = ctx.output_shapes[0];
    // Only a batch start of 0 with matching batch sizes passes, so each output batch is taken from
    // the same input batch.
    if (attr->starts.b != 0 || out[0] != in[0]) {
      return absl::UnimplementedError("Slicing the batch is not supported.");
    }
    // Each count is the output extent on that axis, so every row, column and channel the text
    // reads is checked here.
    if (!ReadsInside(attr->starts.h, attr->strides.h, out[1], in[1]) ||
        !ReadsInside(attr->starts.w, attr->strides.w, out[2], in[2]) ||
        !ReadsInside(attr->starts.c, attr->strides.c, out[3], in[3])) {
      return absl::InvalidArgumentError("Slice reads outside its input.");
    }
    GeneratedCode code;
    // In each vec4, lane x is the start, y the stride and z the end.
    code.parameters = {
        {"channels",
         Vec4<int32_t>(attr->starts.c, attr->strides.c, attr->ends.c, 0)},
        {"heights",
         Vec4<int32_t>(attr->starts.h, attr->strides.h, attr->ends.h, 0)},
        {"widths",
         Vec4<int32_t>(attr->starts.w, attr->strides.w, attr->ends.w, 0)},
        {"dst_size", static_cast<int32_t>(out[3])},
    };
    std::string source =
        "      ivec2 offset;\n"
        "      offset.x = $widths.x$;\n"
        "      offset.y = $heights.x$;\n"
        "      ivec2 stride = ivec2($widths.y$, $heights.y$);\n"
        "      ivec2 coord = offset + ivec2(gid.xy) * stride;\n"
        "      bool outside = false;\n"
        "      int step = gid.z * 4;\n"
        "      int buffer_index = 0;\n"
        "      int addr = 0;\n";
    // Four unrolled copies fill the four lanes of one output slice. Output channel step = gid.z*4
    // + i reads input channel starts.c + step*strides.c, at slice addr/4 and lane addr%4. For
    // example, start 1, stride 2, gid.z 1 and i 0 give step 4, addr 9, slice 2, lane 1. A step at
    // or past dst_size is skipped.
    for (int i = 0; i < 4; ++i) {
      absl::StrAppend(&source,
                      "      addr = step * $channels.y$;\n"
                      "      addr += $channels.x$;\n"
                      "      if (step < $dst_size$) {\n        value_0[",
                      i,
                      "] = $input_data_0[coord.x, coord.y, addr / 4]$[addr % "
                      "4];\n      }\n");
      // The channel advances between copies but not after the last one.
      if (i < 3) source.append("      step++;\n");
    }
    code.source_code = std::move(source);
    code.input = IoMode::DECLARE_ONLY;
    code.output = IoMode::AUTO;
    *generated_code = std::move(code);
    return absl::OkStatus();
  }
};

}  // namespace

std::unique_ptr<NodeShader> NewSliceNodeShader() {
  return std::make_unique<Slice>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
