/*
 * Builds the GPU tasks that turn landmarks into a 3x3 affine transform matrix, in two versions.
 * Each version has a builder that checks the attributes, binds the scalars and the pair list as
 * kernel arguments, then generates kernel text and hands it to FinishMatrixWriter. Both kernels
 * read two landmarks to get a rotation. They then rotate every subset landmark to find a bounding
 * box, and chain 3x3 products into four output rows. The builder's argument names must match the
 * names that the generated text uses, so the two must be changed together. FromNode picks the
 * version by which attribute record the node carries.
 */
#include "sorvane/common/tasks/tavoro/custom/landmarks_to_transform_matrix.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/common/tasks/tavoro/custom/custom_kernel_util.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

using IndexPairs = std::vector<std::pair<int32_t, int32_t>>;

// The checks run in a fixed order: left index, then right index, then emptiness. A record with
// several faults reports only the first, so a left index of -1 is reported before an empty subset.
absl::Status CheckSubset(int left, int right, const IndexPairs& subset) {
  if (left < 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("Incorrect left_rotation_idx: ", left));
  }
  if (right < 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("Incorrect right_rotation_idx: ", right));
  }
  // The box needs a point, and a buffer of no bytes can not be bound.
  if (subset.empty()) {
    return absl::InvalidArgumentError("Subset parameter is empty");
  }
  return absl::OkStatus();
}

// The pairs as a buffer of int2; landmark reads clamp every index into the
// tensor, so none needs checking here.
void AddSubset(const std::string& name, const IndexPairs& subset,
               GPUOperation* op) {
  // Stored as raw INT32 bytes with two elements in each entry, so the kernel reads each pair as
  // int2: `.x` is the first index and `.y` is the second.
  auto buffer = std::make_unique<BufferDescriptor>();
  buffer->element_type = DataType::INT32;
  buffer->element_size = 2;
  buffer->memory_type = MemoryType::GLOBAL;
  // The size is in bytes: one pair gives 1*2*4 = 8 bytes. It is computed before `flat` is filled,
  // and the memcpy below copies exactly this many bytes.
  buffer->size = static_cast<int>(subset.size() * 2 * sizeof(int32_t));
  std::vector<int32_t> flat;
  for (const auto& [first, second] : subset) {
    flat.push_back(first);
    flat.push_back(second);
  }
  buffer->data.resize(buffer->size);
  std::memcpy(buffer->data.data(), flat.data(), buffer->data.size());
  op->args_.AddObject(name, std::move(buffer));
}

// Updates "box_max" and "box_min" with the landmarks of pair "pair", rotated by
// `cos_name` and `sin_name` into (x*c - y*s, x*s + y*c).
std::string BoxOfPairCode(int dimensions, const std::string& multiplier,
                          const std::string& cos_name,
                          const std::string& sin_name) {
  std::string c;
  c += ReadLandmarkCode("p0", "pair.x", dimensions);
  c += ReadLandmarkCode("p1", "pair.y", dimensions);
  // An empty multiplier leaves the points unscaled; V1 passes "", and V2 passes its `multiplier`
  // argument.
  if (!multiplier.empty()) {
    absl::StrAppend(&c, "    p0 *= ", multiplier, ";\n    p1 *= ", multiplier,
                    ";\n");
  }
  absl::StrAppend(&c, "    p0 = ucl::Init<float2>(p0.x * ", cos_name,
                  " - p0.y * ", sin_name, ", p0.x * ", sin_name, " + p0.y * ",
                  cos_name, ");\n");
  absl::StrAppend(&c, "    p1 = ucl::Init<float2>(p1.x * ", cos_name,
                  " - p1.y * ", sin_name, ", p1.x * ", sin_name, " + p1.y * ",
                  cos_name, ");\n");
  c += "    box_max = max(box_max, max(p0, p1));\n";
  c += "    box_min = min(box_min, min(p0, p1));\n";
  return c;
}

// Each output row gathers one component from c0, c1 and c2, so row k is the k-th column of the 3x3
// result. In r0 and r1 the third product term goes to `w` and `z` is 0. In r2 it goes to `z`, and
// r3 is the constant (0, 0, 0, 1). `Type` stays a placeholder for the writer's vector type.
std::string RowsCode(const std::string& c0, const std::string& c1,
                     const std::string& c2) {
  std::string c;
  absl::StrAppend(&c, "  Type r0 = ucl::Convert<Type>(ucl::Init<float4>(", c0,
                  ".x, ", c1, ".x, 0.0f, ", c2, ".x));\n");
  absl::StrAppend(&c, "  Type r1 = ucl::Convert<Type>(ucl::Init<float4>(", c0,
                  ".y, ", c1, ".y, 0.0f, ", c2, ".y));\n");
  absl::StrAppend(&c, "  Type r2 = ucl::Convert<Type>(ucl::Init<float4>(", c0,
                  ".z, ", c1, ".z, ", c2, ".z, 0.0f));\n");
  c += "  Type r3 = ucl::Convert<Type>(ucl::Init<float4>(0.0f, 0.0f, 0.0f, "
       "1.0f));\n";
  return c;
}

}  // namespace

// The attribute values are bound as kernel arguments; only `dimensions` is read here, to choose
// how each landmark is read.
std::string GetLandmarksToTransformMatrixV1KernelCode(
    const OperationDef& definition,
    const LandmarksToTransformMatrixV1Attributes& attr) {
  const int d = attr.dimensions;
  std::string c = MatMul3x3Macro();
  c += MatrixWriterHead(definition);
  c += ReadLandmarkCode("l", "args.rotations_idx_x", d);
  c += ReadLandmarkCode("r", "args.rotations_idx_y", d);
  // atan(dy / dx) without the division: atan2 folded into [-pi/2, pi/2];
  // coincident landmarks give no rotation.
  c += "  float dx = r.x - l.x;\n";
  c += "  float dy = r.y - l.y;\n";
  c += "  float angle = 0.0f;\n";
  c += "  if (dx != 0.0f || dy != 0.0f) {\n";
  c += "    angle = atan2(dy, dx);\n";
  // Folding keeps the angle that atan(dy/dx) would give. For dx=-1, dy=-1, atan2 gives -3pi/4;
  // adding pi gives pi/4, which equals atan(1). For dx=-1, dy=0, atan2 gives pi, which folds to 0.
  c += "    if (angle > 1.57079637f) angle -= 3.14159274f;\n";
  c += "    if (angle < -1.57079637f) angle += 3.14159274f;\n";
  c += "  }\n";
  c += "  float cosa = cos(angle);\n";
  c += "  float sina = sin(angle);\n";
  c += "  float nsina = -sina;\n";
  // These are start values, not points, so the box is only correct when the rotated coordinates
  // lie within ±100000.
  c += "  float2 box_max = ucl::Init<float2>(-100000.0f, -100000.0f);\n";
  c += "  float2 box_min = ucl::Init<float2>(100000.0f, 100000.0f);\n";
  c += "  for (int i = 0; i < args.subset_size; i++) {\n";
  c += "    int2 pair = args.subset.Read(i);\n";
  // Passing `nsina` as the sine rotates each landmark by -angle, which undoes the rotation between
  // the two landmarks before the box is measured.
  c += BoxOfPairCode(d, "", "cosa", "nsina");
  c += "  }\n";
  // With a box 100 wide and a multiplier of 1.5, bbox_size.x is 150; dividing by `l_range` below
  // makes it a fraction of the landmark range.
  c +=
      "  float2 bbox_size = (box_max - box_min) * args.bbox_size_multiplier;\n";
  c += "  float3 scale_0 = ucl::Init<float3>(bbox_size.x / args.l_range, 0.0f, "
       "0.0f);\n";
  c += "  float3 scale_1 = ucl::Init<float3>(0.0f, bbox_size.y / args.l_range, "
       "0.0f);\n";
  c += "  float3 scale_2 = ucl::Init<float3>(0.0f, 0.0f, 1.0f);\n";
  // The middle is found in the unrotated frame and then rotated back by +angle. The rotation row's
  // translation then maps it from [0, l_range] onto [-1, 1].
  c += "  float2 middle = (box_max + box_min) * 0.5f;\n";
  c += "  float2 rotated_middle = ucl::Init<float2>(middle.x * cosa - middle.y "
       "* sina, middle.x * sina + middle.y * cosa);\n";
  c += "  float3 rotation_0 = ucl::Init<float3>(cosa, sina, 0.0f);\n";
  c += "  float3 rotation_1 = ucl::Init<float3>(-sina, cosa, 0.0f);\n";
  c +=
      "  float3 rotation_2 = ucl::Init<float3>(rotated_middle.x / args.l_range "
      "* 2.0f - 1.0f, rotated_middle.y / args.l_range * 2.0f - 1.0f, "
      "1.0f);\n";
  // Divides by output size minus 1, which is why the builder refuses output sides below 2; for 32
  // the factor is 2/31.
  c += "  float3 to_relative_0 = ucl::Init<float3>(2.0f / (args.output_size_x "
       "- 1.0f), 0.0f, 0.0f);\n";
  c += "  float3 to_relative_1 = ucl::Init<float3>(0.0f, 2.0f / "
       "(args.output_size_y - 1.0f), 0.0f);\n";
  c += "  float3 to_relative_2 = ucl::Init<float3>(-1.0f, -1.0f, 1.0f);\n";
  // Maps [-1, 1] onto pixel positions from 0 to input size minus 1; for 64 that is scale 31.5 and
  // offset 31.5.
  c += "  float3 to_absolute_0 = ucl::Init<float3>((args.input_size_x - 1.0f) "
       "/ 2.0f, 0.0f, 0.0f);\n";
  c += "  float3 to_absolute_1 = ucl::Init<float3>(0.0f, (args.input_size_y - "
       "1.0f) / 2.0f, 0.0f);\n";
  c += "  float3 to_absolute_2 = ucl::Init<float3>((args.input_size_x - 1.0f) "
       "/ 2.0f, (args.input_size_y - 1.0f) / 2.0f, 1.0f);\n";
  c += "  float3 t0, t1, t2, u0, u1, u2, c0, c1, c2;\n";
  // Chains the four matrices in this order: to_absolute with rotation, then scale, then
  // to_relative. Changing the order changes the matrix that is written.
  c += "  MAT_MUL_3x3(t0, t1, t2, to_absolute_0, to_absolute_1, to_absolute_2, "
       "rotation_0, rotation_1, rotation_2);\n";
  c += "  MAT_MUL_3x3(u0, u1, u2, t0, t1, t2, scale_0, scale_1, scale_2);\n";
  c += "  MAT_MUL_3x3(c0, c1, c2, u0, u1, u2, to_relative_0, to_relative_1, "
       "to_relative_2);\n";
  c += RowsCode("c0", "c1", "c2");
  return c;
}

std::string GetLandmarksToTransformMatrixV2KernelCode(
    const OperationDef& definition) {
  std::string c = MatMul3x3Macro();
  c += MatrixWriterHead(definition);
  // V2 always reads three values for each landmark; it has no `dimensions` attribute.
  c += ReadLandmarkCode("left", "args.left_rotation_idx", 3);
  c += ReadLandmarkCode("right", "args.right_rotation_idx", 3);
  // Scales both rotation landmarks before the difference is taken, so `multiplier` applies to the
  // angle inputs and the box alike.
  c += "  left *= args.multiplier;\n";
  c += "  right *= args.multiplier;\n";
  c += "  float diff_y = right.y - left.y;\n";
  c += "  float diff_x = right.x - left.x;\n";
  // atan2 is undefined for (0, 0) on the GPU; the CPU's gives 0.
  c += "  float rotation = 0.0f;\n";
  c += "  if (diff_x != 0.0f || diff_y != 0.0f) rotation = atan2(diff_y, "
       "diff_x);\n";
  c += "  float r = args.target_rotation_radians - rotation;\n";
  c += "  float cosr = cos(r);\n";
  c += "  float sinr = sin(r);\n";
  // The box starts from the first point, as on the CPU.
  c += "  float2 box_max;\n";
  c += "  float2 box_min;\n";
  c += "  for (int i = 0; i < args.subset_idxs_size; i++) {\n";
  c += "    int2 pair = args.subset_idxs.Read(i);\n";
  // The loop always runs at least once, because CheckSubset refuses an empty subset, so `box_max`
  // and `box_min` are set before their first use.
  c += "    if (i == 0) {\n";
  c += ReadLandmarkCode("first", "pair.x", 3);
  c += "      first *= args.multiplier;\n";
  c += "      box_max = ucl::Init<float2>(first.x * cosr - first.y * sinr, "
       "first.x "
       "* sinr + first.y * cosr);\n";
  c += "      box_min = box_max;\n";
  c += "    }\n";
  // The first pair's first point is read twice, once to seed the box and once here; this leaves
  // the box unchanged.
  c += BoxOfPairCode(3, "args.multiplier", "cosr", "sinr");
  c += "  }\n";
  c += "  float crop_width = box_max.x - box_min.x;\n";
  c += "  float crop_height = box_max.y - box_min.y;\n";
  c += "  float2 crop_xy1 = (box_max + box_min) * 0.5f;\n";
  // Rotates the box centre back by -r into landmark coordinates, so that the shift row places the
  // crop's centre.
  c += "  float crop_x = cos(-r) * crop_xy1.x - sin(-r) * crop_xy1.y;\n";
  c += "  float crop_y = sin(-r) * crop_xy1.x + cos(-r) * crop_xy1.y;\n";
  c += "  float3 shift_0 = ucl::Init<float3>(1.0f, 0.0f, 0.0f);\n";
  c += "  float3 shift_1 = ucl::Init<float3>(0.0f, 1.0f, 0.0f);\n";
  c += "  float3 shift_2 = ucl::Init<float3>(crop_x, crop_y, 1.0f);\n";
  c += "  float3 rotation_0 = ucl::Init<float3>(cosr, -sinr, 0.0f);\n";
  c += "  float3 rotation_1 = ucl::Init<float3>(sinr, cosr, 0.0f);\n";
  c += "  float3 rotation_2 = ucl::Init<float3>(0.0f, 0.0f, 1.0f);\n";
  c += "  float3 t0, t1, t2, u0, u1, u2, c0, c1, c2;\n";
  c += "  MAT_MUL_3x3(t0, t1, t2, shift_0, shift_1, shift_2, rotation_0, "
       "rotation_1, rotation_2);\n";
  // The crop size per output pixel: a crop 64 wide with an output width of 32 and scale_x 1 gives
  // cs_x = 2.
  c += "  float cs_x = args.scale_x * crop_width / args.output_width;\n";
  c += "  float cs_y = args.scale_y * crop_height / args.output_height;\n";
  c += "  float3 scale_0 = ucl::Init<float3>(cs_x, 0.0f, 0.0f);\n";
  c += "  float3 scale_1 = ucl::Init<float3>(0.0f, cs_y, 0.0f);\n";
  c += "  float3 scale_2 = ucl::Init<float3>(0.0f, 0.0f, 1.0f);\n";
  c += "  MAT_MUL_3x3(u0, u1, u2, t0, t1, t2, scale_0, scale_1, scale_2);\n";
  c += "  float3 center_0 = ucl::Init<float3>(1.0f, 0.0f, 0.0f);\n";
  c += "  float3 center_1 = ucl::Init<float3>(0.0f, 1.0f, 0.0f);\n";
  // Moves the output's origin to its centre; for a 32x32 output the offset is (-16, -16).
  c += "  float3 center_2 = ucl::Init<float3>(-(args.output_width / 2.0f), "
       "-(args.output_height / 2.0f), 1.0f);\n";
  c += "  MAT_MUL_3x3(c0, c1, c2, u0, u1, u2, center_0, center_1, center_2);\n";
  c += RowsCode("c0", "c1", "c2");
  return c;
}

// Checks run in order and the first failure returns, so each test case breaks one attribute to get
// its own message.
absl::StatusOr<GPUOperation> CreateLandmarksToTransformMatrixV1(
    const OperationDef& definition,
    const LandmarksToTransformMatrixV1Attributes& attr) {
  RETURN_IF_ERROR(
      CheckCustomDefinition(definition, 1, "Landmarks2TransformMatrix"));
  // Only exactly zero is refused; a negative multiplier passes.
  if (attr.bbox_size_multiplier == 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Incorrect bbox_size_multiplier: ", attr.bbox_size_multiplier));
  }
  if (attr.dimensions != 2 && attr.dimensions != 3) {
    return absl::InvalidArgumentError(
        absl::StrCat("Incorrect dimensions: ", attr.dimensions));
  }
  if (attr.input_hw.h < 1 || attr.input_hw.w < 1) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Incorrect input_hw: h = ", attr.input_hw.h, " w = ", attr.input_hw.w));
  }
  // The kernel divides by output size minus 1, so a side of 1 would divide by zero.
  if (attr.output_hw.h < 2 || attr.output_hw.w < 2) {
    return absl::InvalidArgumentError(
        absl::StrCat("Incorrect output_hw: h = ", attr.output_hw.h,
                     " w = ", attr.output_hw.w));
  }
  if (attr.landmarks_range < 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("Incorrect landmarks_range: ", attr.landmarks_range));
  }
  // Runs after the size checks here, but first in V2, so the same fault can lose to a different
  // message in each version.
  RETURN_IF_ERROR(CheckSubset(attr.left_rotation_idx, attr.right_rotation_idx,
                              attr.subset));
  GPUOperation op;
  op.AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op.AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  // Passed as a float because the kernel divides by it in float.
  op.args_.AddFloat("l_range", static_cast<float>(attr.landmarks_range));
  op.args_.AddFloat("bbox_size_multiplier", attr.bbox_size_multiplier);
  op.args_.AddInt("rotations_idx_x", attr.left_rotation_idx);
  op.args_.AddInt("rotations_idx_y", attr.right_rotation_idx);
  op.args_.AddFloat("input_size_x", static_cast<float>(attr.input_hw.w));
  op.args_.AddFloat("input_size_y", static_cast<float>(attr.input_hw.h));
  op.args_.AddFloat("output_size_x", static_cast<float>(attr.output_hw.w));
  op.args_.AddFloat("output_size_y", static_cast<float>(attr.output_hw.h));
  // The loop bound is a separate argument, because the kernel reads the buffer by index and has no
  // length of its own.
  op.args_.AddInt("subset_size", static_cast<int>(attr.subset.size()));
  AddSubset("subset", attr.subset, &op);
  FinishMatrixWriter(
      definition, GetLandmarksToTransformMatrixV1KernelCode(definition, attr),
      &op);
  return op;
}

absl::StatusOr<GPUOperation> CreateLandmarksToTransformMatrixV2(
    const OperationDef& definition,
    const LandmarksToTransformMatrixV2Attributes& attr) {
  RETURN_IF_ERROR(
      CheckCustomDefinition(definition, 1, "Landmarks2TransformMatrix"));
  RETURN_IF_ERROR(CheckSubset(attr.left_rotation_idx, attr.right_rotation_idx,
                              attr.subset_idxs));
  if (attr.output_height < 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("Incorrect output_height: ", attr.output_height));
  }
  if (attr.output_width < 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("Incorrect output_width: ", attr.output_width));
  }
  // Written as !(x > 0) so that NaN is refused along with zero and negative values.
  if (!(attr.scale_x > 0)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Incorrect scale_x: ", attr.scale_x));
  }
  if (!(attr.scale_y > 0)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Incorrect scale_y: ", attr.scale_y));
  }
  GPUOperation op;
  op.AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op.AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  op.args_.AddInt("left_rotation_idx", attr.left_rotation_idx);
  op.args_.AddInt("right_rotation_idx", attr.right_rotation_idx);
  op.args_.AddFloat("target_rotation_radians", attr.target_rotation_radians);
  op.args_.AddFloat("output_height", static_cast<float>(attr.output_height));
  op.args_.AddFloat("output_width", static_cast<float>(attr.output_width));
  op.args_.AddFloat("scale_x", attr.scale_x);
  op.args_.AddFloat("scale_y", attr.scale_y);
  // The multiplier is not checked: any value, including 0, is passed through to scale the
  // landmarks.
  op.args_.AddFloat("multiplier", attr.multiplier);
  op.args_.AddInt("subset_idxs_size",
                  static_cast<int>(attr.subset_idxs.size()));
  AddSubset("subset_idxs", attr.subset_idxs, &op);
  FinishMatrixWriter(
      definition, GetLandmarksToTransformMatrixV2KernelCode(definition), &op);
  return op;
}

absl::Status CreateLandmarksToTransformMatrixFromNode(
    const OperationDef& definition, const Node& node,
    std::unique_ptr<GPUOperation>* gpu_op) {
  absl::StatusOr<GPUOperation> op;
  // V1 is tried first, so a node is built from its V1 record whenever it has one.
  if (const auto* v1 =
          node.operation
              .TryGetAttributes<LandmarksToTransformMatrixV1Attributes>()) {
    op = CreateLandmarksToTransformMatrixV1(definition, *v1);
  } else if (const auto* v2 = node.operation.TryGetAttributes<
                              LandmarksToTransformMatrixV2Attributes>()) {
    op = CreateLandmarksToTransformMatrixV2(definition, *v2);
  } else {
    return absl::InvalidArgumentError(
        "Landmarks To Transform Matrix operation supports only version 1 or "
        "2.");
  }
  // A failed build returns its status and leaves `*gpu_op` unchanged.
  if (!op.ok()) return op.status();
  *gpu_op = std::make_unique<GPUOperation>(std::move(*op));
  return absl::OkStatus();
}

}  // namespace sorvane
