/*
 * Builds, in one GPU invocation, the 4x4 crop matrix of a set of landmarks, for either of two
 * attribute versions. GenerateCode tells the versions apart by the payload's type and checks the
 * input shape and every landmark index with CheckIndices. It then pairs a parameter list with the
 * GLSL text of V1Code or V2Code. Both texts read landmarks through ReadLandmark, which takes a
 * landmark's x and y from its flat element offset, and both find the box of a subset of landmarks
 * in a rotated frame. The parameter names set in GenerateCode must match the $name$ marks in those
 * texts.
 */
#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "delegates/gpu/vulkan/kernels/tavoro/custom_ops.h"
#include "operations/gpu/landmarks_to_transform_matrix.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using IndexPairs = std::vector<std::pair<int32_t, int32_t>>;

// Declares vec4 `name` with x and y of landmark `index` (GLSL text). The
// landmark's values are elements index * 3 and index * 3 + 1 of one batch
// element taken flat over height, width and channels, so packed and
// unfolded landmark tensors read alike.
std::string ReadLandmark(const std::string& name, const std::string& index,
                         const std::string& multiplier) {
  // The text turns a flat offset into a texel: with c_ channels and w_ pixels per row, element e
  // lies in channel e % c_ of pixel e / c_. For shape {1, 1, 5, 3} and index 2, e is 6, giving
  // lane 0 of slice 0 at pixel (2, 0). For {1, 1, 1, 9}, the same index reads lane 2 of slice 1 at
  // pixel (0, 0).
  std::string c = absl::StrCat(
      "\n    vec4 ", name,
      " = vec4(0.0);\n"
      "    {\n"
      "      int e = (",
      index,
      ") * $dimensions$;\n"
      "      int c_ = $input_data_0_c$;\n"
      "      int w_ = $input_data_0_w$;\n"
      "      for (int k = 0; k < 2; ++k) {\n"
      "        int ch = (e + k) % c_;\n"
      "        int p = (e + k) / c_;\n"
      "        vec4 s = $input_data_0[p % w_, p / w_, ch / 4]$;\n"
      "        ",
      name,
      "[k] = s[ch % 4];\n"
      "      }\n");
  // An empty multiplier leaves the scaling out. The z and w lanes stay 0 either way.
  if (!multiplier.empty()) {
    absl::StrAppend(&c, "      ", name, " *= ", multiplier, ";\n");
  }
  c += "    }\n";
  return c;
}

// Every landmark index must name two values inside the input: a read past
// it would fetch another tensor's memory.
absl::Status CheckIndices(const std::array<int64_t, 4>& input, int left,
                          int right, const IndexPairs& subset) {
  // Element count of one batch element; the batch dimension is not counted.
  const int64_t values = input[1] * input[2] * input[3];
  // A landmark is inside when its y value, element i * 3 + 1, exists. With 9 values, index 2
  // passes (7 < 9) and index 3 fails (10).
  auto inside = [&](int64_t i) { return i >= 0 && i * 3 + 1 < values; };
  // Empty subsets are refused too, since the box loops would then see no points.
  bool ok = inside(left) && inside(right) && !subset.empty();
  for (const auto& [first, second] : subset) {
    ok = ok && inside(first) && inside(second);
  }
  if (!ok) {
    return absl::InvalidArgumentError(absl::StrCat(
        "LandmarksToTransformMatrix: a landmark index is outside the ",
        values / 3, " landmarks of the input, or the subset is empty"));
  }
  return absl::OkStatus();
}

// Converts the pairs to the Vec2 array parameter that the text indexes as [i][j].
std::vector<Vec2<int32_t>> Pairs(const IndexPairs& subset) {
  std::vector<Vec2<int32_t>> pairs;
  pairs.reserve(subset.size());
  for (const auto& [first, second] : subset) pairs.emplace_back(first, second);
  return pairs;
}

// Columns c0..c2 of a 3x3 matrix `tm` become the 4x4 output's rows.
constexpr char kWriteMat3[] =
    "\n"
    "    $output_data_0[0, 0, 0] = vec4(tm[0][0], tm[1][0],      0.0, "
    "tm[2][0])$;\n"
    "    $output_data_0[1, 0, 0] = vec4(tm[0][1], tm[1][1],      0.0, "
    "tm[2][1])$;\n"
    "    $output_data_0[2, 0, 0] = vec4(tm[0][2], tm[1][2], tm[2][2],      "
    "0.0)$;\n"
    "    $output_data_0[3, 0, 0] = vec4(       0,        0,        0,      "
    "1.0)$;\n";

// Version 1 text. The angle comes from the two rotation landmarks, the box is taken in the frame
// rotated by minus that angle, and the matrix maps an output pixel to an input pixel.
std::string V1Code() {
  std::string c = ReadLandmark("left_landmark", "$left_rotation_idx$", "");
  c += ReadLandmark("right_landmark", "$right_rotation_idx$", "");
  // atan of the slope, as the CPU kernel takes it: atan2 folded into
  // [-pi/2, pi/2]; coincident landmarks give no rotation.
  c +=
      "\n"
      "    float dy_ = right_landmark.y - left_landmark.y;\n"
      "    float dx_ = right_landmark.x - left_landmark.x;\n"
      "    float angle = 0.0;\n"
      "    if (dx_ != 0.0 || dy_ != 0.0) {\n"
      "      angle = atan(dy_, dx_);\n"
      "      if (angle > 1.5707964) angle -= 3.1415927;\n"
      "      if (angle < -1.5707964) angle += 3.1415927;\n"
      "    }\n"
      "    float alpha = -angle;\n"
      "\n"
      "    vec4 max_value = vec4(-100000, -100000, 0.0, 0.0);\n"
      "    vec4 min_value = vec4(100000, 100000, 0.0, 0.0);\n"
      "    for (int i = 0; i < $subset_size$; i++) {\n"
      "      for (int j = 0; j < 2; j++) {\n";
  // Both landmarks of each pair join the box. The ±100000 start is replaced by the first point of
  // any subset whose values lie within that range.
  c += ReadLandmark("landmark_current", "$subset$[i][j]", "");
  // The matrices compose right to left. For a 128-wide output, to_relative maps pixel 0 to -1 and
  // pixel 127 to 1. Scale and rotation then place that square on the box in [-1, 1] landmark
  // space, and to_absolute maps -1 and 1 to pixels 0 and 255 of a 256-wide input.
  c +=
      "        vec4 rotated = vec4(landmark_current.x * cos(alpha) -\n"
      "                            landmark_current.y * sin(alpha),\n"
      "                            landmark_current.x * sin(alpha) +\n"
      "                            landmark_current.y * cos(alpha),\n"
      "                            0.0, 0.0);\n"
      "        max_value = vec4(max(max_value.x, rotated.x),\n"
      "                         max(max_value.y, rotated.y), 0.0, 0.0);\n"
      "        min_value = vec4(min(min_value.x, rotated.x),\n"
      "                         min(min_value.y, rotated.y), 0.0, 0.0);\n"
      "      }\n"
      "    }\n"
      "\n"
      "    vec4 bbox_size = max_value - min_value;\n"
      "    bbox_size *= $bbox_size_multiplier$;\n"
      "\n"
      "    mat3 scale_matrix =\n"
      "        mat3(bbox_size.x / float($landmarks_range$), 0.0, 0.0,\n"
      "             0.0, bbox_size.y / float($landmarks_range$), 0.0,\n"
      "             0.0, 0.0, 1.0);\n"
      "\n"
      "    vec4 middle = (max_value + min_value) / 2.0;\n"
      "\n"
      "    vec4 rotated_middle =\n"
      "        vec4(middle.x * cos(-alpha) - middle.y * sin(-alpha),\n"
      "             middle.x * sin(-alpha) + middle.y * cos(-alpha), 0.0, "
      "0.0);\n"
      "\n"
      "    mat3 rotation_matrix =\n"
      "        mat3(cos(-alpha), sin(-alpha), 0,\n"
      "             -sin(-alpha), cos(-alpha), 0,\n"
      "             (rotated_middle.x / float($landmarks_range$)) * 2.0 - "
      "1.0,\n"
      "             (rotated_middle.y / float($landmarks_range$)) * 2.0 - "
      "1.0, 1);\n"
      "\n"
      "    mat3 to_relative =\n"
      "        mat3(2.0 / (float($output_w$) - 1.0), 0.0, 0.0,\n"
      "             0.0, 2.0 / (float($output_h$) - 1.0), 0.0,\n"
      "             -1.0, -1.0, 1.0);\n"
      "\n"
      "    mat3 to_absolute =\n"
      "        mat3((float($input_w$) - 1.0) / 2.0, 0.0, 0.0,\n"
      "             0.0, (float($input_h$) - 1.0) / 2.0, 0.0,\n"
      "             (float($input_w$) - 1.0) / 2.0, (float($input_h$) - "
      "1.0) / 2.0, 1.0);\n"
      "\n"
      "    mat3 tm = to_absolute * rotation_matrix * scale_matrix * "
      "to_relative;\n";
  c += kWriteMat3;
  return c;
}

// Version 2 text: landmarks are scaled by the multiplier as they are read, and r is the target
// rotation minus the angle between the rotation landmarks. The 4x4 product applies four steps to
// an output pixel: a shift by minus half the output size, a scale to the crop, the rotation back,
// and a move to the crop centre. The rows are written with the translation in w.
std::string V2Code() {
  std::string c =
      ReadLandmark("left_landmark", "$left_rotation_idx$", "$multiplier$");
  c += ReadLandmark("right_landmark", "$right_rotation_idx$", "$multiplier$");
  // atan2 of (0, 0) is undefined on the GPU; the CPU kernel's is 0.
  c +=
      "\n"
      "    float diff_y = right_landmark.y - left_landmark.y;\n"
      "    float diff_x = right_landmark.x - left_landmark.x;\n"
      "    float rotation = 0.0;\n"
      "    if (diff_y != 0.0 || diff_x != 0.0) rotation = atan(diff_y, "
      "diff_x);\n"
      "    float r = $target_rotation_radians$ - rotation;\n"
      "\n"
      "    vec4 max_value = vec4(0.0);\n"
      "    vec4 min_value = vec4(0.0);\n"
      "    for (int i = 0; i < $subset_idxs_size$; i++) {\n"
      "      for (int j = 0; j < 2; j++) {\n";
  // Each subset landmark is rotated by r before the box is updated, so the box is axis-aligned in
  // the rotated frame.
  c += ReadLandmark("landmark_current", "$subset_idxs$[i][j]", "$multiplier$");
  // The box starts from the first point of the subset, as on the CPU.
  c +=
      "        vec4 rotated = vec4(landmark_current.x * cos(r) -\n"
      "                            landmark_current.y * sin(r),\n"
      "                            landmark_current.x * sin(r) +\n"
      "                            landmark_current.y * cos(r),\n"
      "                            0.0, 0.0);\n"
      "        if (i == 0 && j == 0) {\n"
      "          max_value = rotated;\n"
      "          min_value = rotated;\n"
      "        }\n"
      "        max_value = vec4(max(max_value.x, rotated.x),\n"
      "                         max(max_value.y, rotated.y), 0.0, 0.0);\n"
      "        min_value = vec4(min(min_value.x, rotated.x),\n"
      "                         min(min_value.y, rotated.y), 0.0, 0.0);\n"
      "      }\n"
      "    }\n"
      "\n"
      "    float crop_width = max_value.x - min_value.x;\n"
      "    float crop_height = max_value.y - min_value.y;\n"
      "\n"
      "    vec4 crop_xy1 = (max_value + min_value) / vec4(2.0);\n"
      "\n"
      "    float crop_x = cos(-r) * crop_xy1.x - sin(-r) * crop_xy1.y;\n"
      "    float crop_y = sin(-r) * crop_xy1.x + cos(-r) * crop_xy1.y;\n"
      "\n"
      "    mat4 t = mat4(1.0);\n"
      "    t *= mat4(1.0, 0.0, 0.0, 0.0,\n"
      "              0.0, 1.0, 0.0, 0.0,\n"
      "              0.0, 0.0, 1.0, 0.0,\n"
      "              crop_x, crop_y, 0.0, 1.0);\n"
      "    r = -r;\n"
      "    t *= mat4(cos(r), sin(r), 0.0, 0.0,\n"
      "              -sin(r), cos(r), 0.0, 0.0,\n"
      "              0.0, 0.0, 1.0, 0.0,\n"
      "              0.0, 0.0, 0.0, 1.0);\n"
      "    float cs_x = $scale_x$ * crop_width / $output_width$;\n"
      "    float cs_y = $scale_y$ * crop_height / $output_height$;\n"
      "    t *= mat4(cs_x, 0.0, 0.0, 0.0,\n"
      "              0.0, cs_y, 0.0, 0.0,\n"
      "              0.0, 0.0, 1.0, 0.0,\n"
      "              0.0, 0.0, 0.0, 1.0);\n"
      "    float shift_x = -1.0 * ($output_width$ / 2.0);\n"
      "    float shift_y = -1.0 * ($output_height$ / 2.0);\n"
      "    t *= mat4(1.0, 0.0, 0.0, 0.0,\n"
      "              0.0, 1.0, 0.0, 0.0,\n"
      "              0.0, 0.0, 1.0, 0.0,\n"
      "              shift_x, shift_y, 0.0, 1.0);\n"
      "    $output_data_0[0, 0, 0] = vec4(t[0][0], t[1][0], t[2][0], "
      "t[3][0])$;\n"
      "    $output_data_0[1, 0, 0] = vec4(t[0][1], t[1][1], t[2][1], "
      "t[3][1])$;\n"
      "    $output_data_0[2, 0, 0] = vec4(t[0][2], t[1][2], t[2][2], "
      "t[3][2])$;\n"
      "    $output_data_0[3, 0, 0] = vec4(t[0][3], t[1][3], t[2][3], "
      "t[3][3])$;\n";
  return c;
}

// Serves both attribute versions of the operation; the payload's type decides which text is built.
class LandmarksToTransformMatrix : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    GeneratedCode code;
    // Pointer any_cast returns null on a type mismatch, so at most one of the two casts succeeds.
    // A payload of neither type, or none, falls through to the refusal at the end.
    const auto* v1 =
        std::any_cast<LandmarksToTransformMatrixV1Attributes>(&ctx.op_attr);
    const auto* v2 =
        std::any_cast<LandmarksToTransformMatrixV2Attributes>(&ctx.op_attr);
    if (v1 != nullptr) {
      // The text reads landmarks with a stride of $dimensions$, while CheckIndices assumes 3, so
      // only 3 is accepted.
      if (v1->dimensions != 3 || ctx.input_shapes.size() != 1) {
        return absl::InvalidArgumentError(
            "This case is not supported by LandmarksToTransformMatrix v1");
      }
      const std::array<int64_t, 4>& in = ctx.input_shapes[0];
      if (absl::Status s = CheckIndices(in, v1->left_rotation_idx,
                                        v1->right_rotation_idx, v1->subset);
          !s.ok()) {
        return s;
      }
      // Integer sizes are passed as int32 for the float(...) conversions in the text. The two
      // input-shape values are the width and channel count that ReadLandmark divides by.
      code.parameters = {
          {"dimensions", v1->dimensions},
          {"landmarks_range", v1->landmarks_range},
          {"left_rotation_idx", v1->left_rotation_idx},
          {"right_rotation_idx", v1->right_rotation_idx},
          {"bbox_size_multiplier", v1->bbox_size_multiplier},
          {"input_h", static_cast<int32_t>(v1->input_hw.h)},
          {"input_w", static_cast<int32_t>(v1->input_hw.w)},
          {"output_h", static_cast<int32_t>(v1->output_hw.h)},
          {"output_w", static_cast<int32_t>(v1->output_hw.w)},
          {"subset", Pairs(v1->subset)},
          {"subset_size", static_cast<int32_t>(v1->subset.size())},
          {"input_data_0_w", static_cast<int32_t>(in[2])},
          {"input_data_0_c", static_cast<int32_t>(in[3])}};
      code.source_code = V1Code();
    } else if (v2 != nullptr) {
      // Version 2 has no dimensions attribute, so the values must split into whole landmarks of 3.
      if (ctx.input_shapes.size() != 1 ||
          (ctx.input_shapes[0][1] * ctx.input_shapes[0][2] *
           ctx.input_shapes[0][3]) % 3 != 0) {
        return absl::InvalidArgumentError(
            "This case is not supported by LandmarksToTransformMatrixV2");
      }
      const std::array<int64_t, 4>& in = ctx.input_shapes[0];
      if (absl::Status s = CheckIndices(in, v2->left_rotation_idx,
                                        v2->right_rotation_idx,
                                        v2->subset_idxs);
          !s.ok()) {
        return s;
      }
      // dimensions is fixed at 3 because ReadLandmark's text always uses $dimensions$. The output
      // sizes are floats because the text divides by them directly.
      code.parameters = {
          {"dimensions", int32_t{3}},
          {"scale_x", v2->scale_x},
          {"scale_y", v2->scale_y},
          {"left_rotation_idx", v2->left_rotation_idx},
          {"right_rotation_idx", v2->right_rotation_idx},
          {"target_rotation_radians", v2->target_rotation_radians},
          {"output_width", static_cast<float>(v2->output_width)},
          {"output_height", static_cast<float>(v2->output_height)},
          {"subset_idxs", Pairs(v2->subset_idxs)},
          {"subset_idxs_size", static_cast<int32_t>(v2->subset_idxs.size())},
          {"multiplier", v2->multiplier},
          {"input_data_0_w", static_cast<int32_t>(in[2])},
          {"input_data_0_c", static_cast<int32_t>(in[3])}};
      code.source_code = V2Code();
    } else {
      return absl::InvalidArgumentError("Incorrect attributes' type.");
    }
    // One invocation writes all four rows. DECLARE_ONLY lets the text address input and output at
    // explicit indices.
    code.workload = Vec3<uint32_t>(1, 1, 1);
    code.workgroup = Vec3<uint32_t>(1, 1, 1);
    code.input = IoMode::DECLARE_ONLY;
    code.output = IoMode::DECLARE_ONLY;
    *generated_code = std::move(code);
    return absl::OkStatus();
  }
};

}  // namespace

std::unique_ptr<NodeShader> NewLandmarksToTransformMatrixNodeShader() {
  return std::make_unique<LandmarksToTransformMatrix>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
