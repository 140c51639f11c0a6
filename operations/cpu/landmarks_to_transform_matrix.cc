// Landmarks2TransformMatrix: the crop matrix of a set of landmarks.

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "compat/tflite/kernel_util.h"
#include "operations/cpu/kernel_checks.h"
#include "operations/cpu/registrations.h"
#include "operations/gpu/landmarks_to_transform_matrix.h"

namespace orvanta::tflite_operations {
namespace {

using ::tflite::GetInput;
using ::tflite::GetOutput;
using ::tflite::GetTensorData;
using IndexPairs = std::vector<std::pair<int32_t, int32_t>>;

// Passed to every ORV_KERNEL_ENSURE check in this file as the kernel's source.
constexpr KernelSource kSource{
    "orvanta/util/tflite/operations/landmarks_to_transform_matrix",
    KernelFamily::kFramework};

// Requires one float32 input with kInputDims dimensions and one float32 output, then sizes the
// output to [1, 4, 4], the 16 floats that each Eval writes. The V1 registration uses kInputDims 4
// and V2 uses 3. The landmark count is not checked here, because each Eval derives it from the
// input's byte size.
template <int kInputDims>
TfLiteStatus Prepare(TfLiteContext* context, TfLiteNode* node) {
  ORV_KERNEL_ENSURE_EQ(context, kSource, node->inputs->size, 1,
                       "NumInputs(node)", "1");
  ORV_KERNEL_ENSURE_EQ(context, kSource, node->outputs->size, 1,
                       "NumOutputs(node)", "1");
  const TfLiteTensor* input = GetInput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, input != nullptr);
  TfLiteTensor* output = GetOutput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, output != nullptr);
  // The expected-value text follows the template argument, so a failure message shows "4" or "3"
  // to match the rank actually required.
  ORV_KERNEL_ENSURE_EQ(context, kSource, input->dims->size, kInputDims,
                       "NumDimensions(input)", kInputDims == 4 ? "4" : "3");
  // Only the 4-D form pins its leading dimensions; the 3-D form accepts any shape of that rank.
  if (kInputDims == 4) {
    // The landmarks are read as one flat [1, 1, 1, K] row.
    for (int i = 0; i < 3; ++i) {
      ORV_KERNEL_ENSURE_EQ(context, kSource, input->dims->data[i], 1,
                           absl::StrCat("SizeOfDimension(input, ", i, ")"),
                           "1");
    }
  }
  ORV_KERNEL_ENSURE_EQ(context, kSource, input->type, kTfLiteFloat32,
                       "input->type", "kTfLiteFloat32");
  ORV_KERNEL_ENSURE_EQ(context, kSource, output->type, kTfLiteFloat32,
                       "output->type", "kTfLiteFloat32");
  // ResizeTensor takes ownership of this array, so it is not freed here.
  TfLiteIntArray* shape = TfLiteIntArrayCreate(3);
  shape->data[0] = 1;
  shape->data[1] = 4;
  shape->data[2] = 4;
  return context->ResizeTensor(context, output, shape);
}

// Reports through the context and returns kTfLiteError, so every validation below can end with a
// single return Fail(...).
TfLiteStatus Fail(TfLiteContext* context, const std::string& message) {
  context->ReportError(context, "%s", message.c_str());
  return kTfLiteError;
}

// Landmark indices must name landmarks of the input: the first negative or
// too large subset value is reported with its flat position.
TfLiteStatus CheckIndices(TfLiteContext* context, int left, int right,
                          const IndexPairs& subset, int landmarks) {
  if (left < 0 || left >= landmarks) {
    return Fail(context, absl::StrCat("Incorrect left_rotation_idx: ", left));
  }
  if (right < 0 || right >= landmarks) {
    return Fail(context, absl::StrCat("Incorrect right_rotation_idx: ", right));
  }
  // Pairs are checked as one flat list, so the second value of pair 3 is reported as index 7.
  for (size_t i = 0; i < subset.size(); ++i) {
    const int values[2] = {subset[i].first, subset[i].second};
    for (int k = 0; k < 2; ++k) {
      if (values[k] < 0 || values[k] >= landmarks) {
        return Fail(context,
                    absl::StrCat("Incorrect subset value: index = ",
                                 2 * i + k, ", value = ", values[k]));
      }
    }
  }
  return kTfLiteOk;
}

using Matrix3 = std::array<std::array<float, 3>, 3>;
using Matrix4 = std::array<std::array<float, 4>, 4>;

// Dense N×N product c = a·b, with each element accumulated by fused multiply-add in order k =
// 0..N-1. EvalV1 uses it with N = 3 and EvalV2 with N = 4.
template <size_t N>
std::array<std::array<float, N>, N> Multiply(
    const std::array<std::array<float, N>, N>& a,
    const std::array<std::array<float, N>, N>& b) {
  std::array<std::array<float, N>, N> c;
  for (size_t i = 0; i < N; ++i) {
    for (size_t j = 0; j < N; ++j) {
      float sum = 0.0f;
      for (size_t k = 0; k < N; ++k) sum = std::fma(a[i][k], b[k][j], sum);
      c[i][j] = sum;
    }
  }
  return c;
}

// Parses and validates the attributes, then finds the angle of the line through the two rotation
// landmarks. It takes the bounding box of the subset landmarks in the frame rotated by that angle,
// and composes the pixel/relative mappings, rotation and box scale into a 3×3 matrix that is
// written out as 4×4.
TfLiteStatus EvalV1(TfLiteContext* context, TfLiteNode* node) {
  tflite::gpu::LandmarksToTransformMatrixV1Attributes attr;
  tflite::gpu::BHWC shape;
  const absl::Status status = ParseLandmarksToTransformMatrixV1Attributes(
      node->custom_initial_data, node->custom_initial_data_size, &attr, &shape);
  if (!status.ok()) return Fail(context, std::string(status.message()));
  // A zero multiplier would shrink the box, and so the scale matrix, to zero.
  if (attr.bbox_size_multiplier == 0) {
    return Fail(context, absl::StrCat("Incorrect bbox_size_multiplier: ",
                                      attr.bbox_size_multiplier));
  }
  // Landmarks are read at a stride of three floats, of which only x and y are used, and this value
  // also turns the input size into the landmark count.
  if (attr.dimensions != 3) {
    return Fail(context, absl::StrCat("Incorrect dimensions: ", attr.dimensions));
  }
  if (attr.input_hw.h < 1 || attr.input_hw.w < 1) {
    return Fail(context, absl::StrCat("Incorrect input_hw: h = ",
                                      attr.input_hw.h, " w = ", attr.input_hw.w));
  }
  // The mapping to relative coordinates divides by the side less one.
  if (attr.output_hw.h < 2 || attr.output_hw.w < 2) {
    return Fail(context,
                absl::StrCat("Incorrect output_hw: h = ", attr.output_hw.h,
                             " w = ", attr.output_hw.w));
  }
  // The range divides the box size and the centre below, so it must be at least 1.
  if (attr.landmarks_range < 1) {
    return Fail(context, absl::StrCat("Incorrect landmarks_range: ",
                                      attr.landmarks_range));
  }
  // Only the sign is checked here; the upper bound needs the landmark count, which CheckIndices
  // checks later.
  if (attr.left_rotation_idx < 0) {
    return Fail(context, absl::StrCat("Incorrect left_rotation_idx: ",
                                      attr.left_rotation_idx));
  }
  if (attr.right_rotation_idx < 0) {
    return Fail(context, absl::StrCat("Incorrect right_rotation_idx: ",
                                      attr.right_rotation_idx));
  }
  if (attr.subset.empty()) return Fail(context, "Subset parameter is empty");
  const TfLiteTensor* input0 = GetInput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, input0 != nullptr);
  TfLiteTensor* output = GetOutput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, output != nullptr);
  // For example, 1404 floats with 3 dimensions give 468 landmarks; integer division drops any
  // trailing floats.
  const int landmarks =
      static_cast<int>(input0->bytes / sizeof(float)) / attr.dimensions;
  if (CheckIndices(context, attr.left_rotation_idx, attr.right_rotation_idx,
                   attr.subset, landmarks) != kTfLiteOk) {
    return kTfLiteError;
  }

  const float* in = GetTensorData<float>(input0);
  auto x = [&](int k) { return in[3 * k]; };
  auto y = [&](int k) { return in[3 * k + 1]; };
  const int left = attr.left_rotation_idx, right = attr.right_rotation_idx;
  // Coincident rotation landmarks give no rotation rather than atan(0 / 0),
  // a NaN matrix.
  const float dy = y(right) - y(left), dx = x(right) - x(left);
  // atan rather than atan2 keeps the angle within (-π/2, π/2], so the left and right landmarks may
  // be swapped without changing it. For example, left (0, 0) and right (10, 10) give π/4. dx == 0
  // with dy != 0 gives an infinite ratio and so ±π/2.
  const float angle = dx == 0 && dy == 0 ? 0.0f : std::atan(dy / dx);
  const float cos_a = std::cos(angle), sin_a = std::sin(angle);
  float min_x = 100000, min_y = 100000, max_x = -100000, max_y = -100000;
  // Each subset landmark is rotated by -angle before the box is taken, so the box is aligned with
  // the line through the rotation landmarks; both members of every pair count.
  for (const auto& [first, second] : attr.subset) {
    for (const int k : {first, second}) {
      const float rx = x(k) * cos_a + y(k) * sin_a;
      const float ry = y(k) * cos_a - x(k) * sin_a;
      if (rx < min_x) min_x = rx;
      if (ry < min_y) min_y = ry;
      if (rx > max_x) max_x = rx;
      if (ry > max_y) max_y = ry;
    }
  }
  const float range = static_cast<float>(attr.landmarks_range);
  const float m = attr.bbox_size_multiplier;
  // For example, a rotated spread of 50 with multiplier 1.5 and range 100 gives a box side of 0.75
  // in range units.
  const float box_w = (max_x - min_x) * m / range;
  const float box_h = (max_y - min_y) * m / range;
  // The centre is found in the rotated frame, rotated back to input coordinates, divided by the
  // range, and mapped from [0, 1] to [-1, 1]. For example, a centre of 50 on a range of 100 with
  // angle 0 gives tx = 0.
  const float c_x = (min_x + max_x) * 0.5f, c_y = (min_y + max_y) * 0.5f;
  const float tx = static_cast<float>(
      2.0 * static_cast<double>((cos_a * c_x - sin_a * c_y) / range) - 1.0);
  const float ty = static_cast<float>(
      2.0 * static_cast<double>((sin_a * c_x + cos_a * c_y) / range) - 1.0);

  // to_absolute maps [-1, 1] to pixels [0, side - 1] as x → half·x + half. With width 257, half_w
  // is 128, so -1 → 0 and 1 → 256.
  const float half_w = static_cast<float>((attr.input_hw.w - 1.0) * 0.5);
  const float half_h = static_cast<float>((attr.input_hw.h - 1.0) * 0.5);
  const Matrix3 to_absolute = {{{half_w, 0, half_w}, {0, half_h, half_h}, {0, 0, 1}}};
  const Matrix3 rotation = {{{cos_a, -sin_a, tx}, {sin_a, cos_a, ty}, {0, 0, 1}}};
  const Matrix3 scale = {{{box_w, 0, 0}, {0, box_h, 0}, {0, 0, 1}}};
  // Maps output pixels [0, side - 1] onto [-1, 1]. With an output width of 256, pixel 0 → -1 and
  // pixel 255 → 1; the side-of-2 check above keeps this divisor non-zero.
  const Matrix3 to_relative = {
      {{static_cast<float>(2.0 / (attr.output_hw.w - 1.0)), 0, -1},
       {0, static_cast<float>(2.0 / (attr.output_hw.h - 1.0)), -1},
       {0, 0, 1}}};
  // The rightmost factor acts first on an output pixel column vector: output pixel → relative →
  // box-scaled → rotated and moved to the box centre → input pixel.
  const Matrix3 t =
      Multiply(Multiply(Multiply(to_absolute, rotation), scale), to_relative);
  // Every factor has the bottom row (0, 0, 1), so row 2 becomes (0, 0, 1, 0), an identity z. The
  // translation column moves to column 3, and row 3 completes the affine 4×4 in row-major order.
  const float result[16] = {t[0][0], t[0][1], 0, t[0][2],  //
                            t[1][0], t[1][1], 0, t[1][2],  //
                            t[2][0], t[2][1], t[2][2], 0,  //
                            0, 0, 0, 1};
  float* out = GetTensorData<float>(output);
  for (int i = 0; i < 16; ++i) out[i] = result[i];
  return kTfLiteOk;
}

// Rotates the landmarks so that the left-to-right axis lies at target_rotation_radians, takes the
// subset's bounding box in that frame and rotates its centre back. It then builds a 4×4 matrix
// from an output pixel to an input point as translate(centre) · rotate(-r) · scale(box per output
// pixel) · translate(-output/2).
TfLiteStatus EvalV2(TfLiteContext* context, TfLiteNode* node) {
  tflite::gpu::LandmarksToTransformMatrixV2Attributes attr;
  tflite::gpu::BHWC shape;
  const absl::Status status = ParseLandmarksToTransformMatrixV2Attributes(
      node->custom_initial_data, node->custom_initial_data_size, &attr, &shape);
  if (!status.ok()) return Fail(context, std::string(status.message()));
  if (attr.left_rotation_idx < 0) {
    return Fail(context, absl::StrCat("Incorrect left_rotation_idx: ",
                                      attr.left_rotation_idx));
  }
  if (attr.right_rotation_idx < 0) {
    return Fail(context, absl::StrCat("Incorrect right_rotation_idx: ",
                                      attr.right_rotation_idx));
  }
  if (attr.output_height < 1) {
    return Fail(context,
                absl::StrCat("Incorrect output_height: ", attr.output_height));
  }
  if (attr.output_width < 1) {
    return Fail(context,
                absl::StrCat("Incorrect output_width: ", attr.output_width));
  }
  // Both scales multiply the box size in the scale step of the matrix, so they must be positive.
  if (attr.scale_x <= 0) {
    return Fail(context, absl::StrCat("Incorrect scale_x: ", attr.scale_x));
  }
  if (attr.scale_y <= 0) {
    return Fail(context, absl::StrCat("Incorrect scale_y: ", attr.scale_y));
  }
  // The bounding box needs at least one point.
  if (attr.subset_idxs.empty()) return Fail(context, "Subset parameter is empty");
  const TfLiteTensor* input0 = GetInput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, input0 != nullptr);
  TfLiteTensor* output = GetOutput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, output != nullptr);
  // V2 has no dimensions attribute; landmarks are always three floats apart.
  const int landmarks = static_cast<int>(input0->bytes / sizeof(float)) / 3;
  if (CheckIndices(context, attr.left_rotation_idx, attr.right_rotation_idx,
                   attr.subset_idxs, landmarks) != kTfLiteOk) {
    return kTfLiteError;
  }

  const float* in = GetTensorData<float>(input0);
  const int left = attr.left_rotation_idx, right = attr.right_rotation_idx;
  // atan2 covers all four quadrants, so the order of the left and right landmarks matters. A right
  // landmark straight below the left one (dy > 0, dx = 0) gives π/2.
  const float theta = std::atan2(in[3 * right + 1] - in[3 * left + 1],
                                 in[3 * right] - in[3 * left]);
  // r turns the measured axis onto the target. For example, a target of 0 and theta = π/2 give r =
  // -π/2.
  const float r = attr.target_rotation_radians - theta;
  const float cos_r = std::cos(r), sin_r = std::sin(r);
  const Matrix3 rotate = {{{cos_r, -sin_r, 0}, {sin_r, cos_r, 0}, {0, 0, 1}}};
  auto apply = [](const Matrix3& m, const std::array<float, 3>& p) {
    std::array<float, 3> q;
    for (int i = 0; i < 3; ++i) {
      float sum = 0.0f;
      for (int k = 0; k < 3; ++k) sum = std::fma(m[i][k], p[k], sum);
      q[i] = sum;
    }
    return q;
  };
  // Holds two rotated points per pair; a repeated index only repeats a point, which leaves the min
  // and max unchanged.
  std::vector<std::array<float, 3>> points;
  for (const auto& [first, second] : attr.subset_idxs) {
    for (const int k : {first, second}) {
      points.push_back(apply(rotate, {in[3 * k], in[3 * k + 1], 1.0f}));
    }
  }
  // points[0] exists because an empty subset_idxs was rejected above and each pair adds two
  // points.
  float min_x = points[0][0], max_x = points[0][0];
  float min_y = points[0][1], max_y = points[0][1];
  for (const auto& p : points) {
    min_x = std::min(min_x, p[0]);
    max_x = std::max(max_x, p[0]);
    min_y = std::min(min_y, p[1]);
    max_y = std::max(max_y, p[1]);
  }
  const float width = max_x - min_x, height = max_y - min_y;
  // rotate_back undoes rotate, so the box centre found in the rotated frame is expressed in input
  // coordinates.
  const float cos_back = std::cos(-r), sin_back = std::sin(-r);
  const Matrix3 rotate_back = {
      {{cos_back, -sin_back, 0}, {sin_back, cos_r, 0}, {0, 0, 1}}};
  const std::array<float, 3> center =
      apply(rotate_back, {(max_x + min_x) * 0.5f, (max_y + min_y) * 0.5f, 1.0f});

  const float out_w = static_cast<float>(attr.output_width);
  const float out_h = static_cast<float>(attr.output_height);
  Matrix4 m = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  // Each product appends a factor on the right, so the last one (the shift by half the output)
  // acts first on an output pixel.
  m = Multiply(m, Matrix4{{{1, 0, 0, center[0]},
                           {0, 1, 0, center[1]},
                           {0, 0, 1, 0},
                           {0, 0, 0, 1}}});
  // The sine signs are swapped relative to rotate, making this a rotation by -r: from the aligned
  // frame back to the input frame.
  m = Multiply(m, Matrix4{{{cos_r, sin_r, 0, 0},
                           {-sin_r, cos_r, 0, 0},
                           {0, 0, 1, 0},
                           {0, 0, 0, 1}}});
  // Input units per output pixel. For example, width 100, scale_x 1.5 and output_width 150 give 1.
  m = Multiply(m, Matrix4{{{width * attr.scale_x / out_w, 0, 0, 0},
                           {0, height * attr.scale_y / out_h, 0, 0},
                           {0, 0, 1, 0},
                           {0, 0, 0, 1}}});
  m = Multiply(m, Matrix4{{{1, 0, 0, static_cast<float>(out_w * -0.5)},
                           {0, 1, 0, static_cast<float>(out_h * -0.5)},
                           {0, 0, 1, 0},
                           {0, 0, 0, 1}}});
  // Row-major copy into the [1, 4, 4] output sized by Prepare.
  float* out = GetTensorData<float>(output);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) out[i * 4 + j] = m[i][j];
  }
  return kTfLiteOk;
}

}  // namespace

// The function-local static is built on the first call, and every later call returns the same
// pointer. V1 pairs the 4-D Prepare with EvalV1.
TfLiteRegistration* RegisterLandmarksToTransformMatrixV1() {
  static TfLiteRegistration r = CustomRegistration(Prepare<4>, EvalV1, "Landmarks2TransformMatrix", 1);
  return &r;
}

// V2 shares the op name with V1 and differs in version, a 3-D input and EvalV2.
TfLiteRegistration* RegisterLandmarksToTransformMatrixV2() {
  static TfLiteRegistration r = CustomRegistration(Prepare<3>, EvalV2, "Landmarks2TransformMatrix", 2);
  return &r;
}

}  // namespace orvanta::tflite_operations
