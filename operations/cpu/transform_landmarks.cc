// TransformLandmarks: landmarks mapped through the affine part of a 4x4
// matrix; a third component passes through.

#include <cmath>
#include <string>

#include "absl/strings/str_cat.h"
#include "compat/tflite/kernel_util.h"
#include "operations/cpu/kernel_checks.h"
#include "operations/cpu/registrations.h"
#include "operations/gpu/transform_landmarks.h"

namespace orvanta::tflite_operations {
namespace {

using ::tflite::GetInput;
using ::tflite::GetOutput;
using ::tflite::GetTensorData;

constexpr KernelSource kSource{"orvanta/util/tflite/operations/transform_landmarks",
                               KernelFamily::kFramework};

// Passes the text as the argument of a "%s" format, so a percent sign in a message is printed
// rather than read as a directive, and returns kTfLiteError so callers can return the result
// directly.
TfLiteStatus Fail(TfLiteContext* context, const std::string& message) {
  context->ReportError(context, "%s", message.c_str());
  return kTfLiteError;
}

// Counts float32 values from the byte size and rounds down, so a 64-byte tensor, a full 4x4
// matrix, gives 16.
size_t NumValues(const TfLiteTensor* t) { return t->bytes / sizeof(float); }

// kInputDims is 4 for version 1 and 3 for version 2, as the registrations below choose. The matrix
// tensor, input 1, is not checked here; each Eval checks its size with CheckMatrix before reading
// it.
template <int kInputDims>
TfLiteStatus Prepare(TfLiteContext* context, TfLiteNode* node) {
  ORV_KERNEL_ENSURE_EQ(context, kSource, node->inputs->size, 2,
                       "tflite::NumInputs(node)", "2");
  ORV_KERNEL_ENSURE_EQ(context, kSource, node->outputs->size, 1,
                       "tflite::NumOutputs(node)", "1");
  const TfLiteTensor* input = GetInput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, input != nullptr);
  TfLiteTensor* output = GetOutput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, output != nullptr);
  // The expected-value text follows kInputDims, and only 3 and 4 are instantiated.
  ORV_KERNEL_ENSURE_EQ(context, kSource, input->dims->size, kInputDims,
                       "tflite::NumDimensions(input)",
                       kInputDims == 4 ? "4" : "3");
  ORV_KERNEL_ENSURE_EQ(context, kSource, input->type, kTfLiteFloat32,
                       "input->type", "kTfLiteFloat32");
  ORV_KERNEL_ENSURE_EQ(context, kSource, output->type, kTfLiteFloat32,
                       "output->type", "kTfLiteFloat32");
  // The output takes the input's exact shape, and ResizeTensor takes ownership of the copied
  // array.
  return context->ResizeTensor(context, output,
                               TfLiteIntArrayCopy(input->dims));
}

// Transforms `count` landmarks of `d` components, `stride` values apart.
void Transform(const float* in, const float* m, float tx, float ty, int d,
               size_t count, size_t stride, float* out) {
  // Each landmark goes through row 0 (m[0..3]) and row 1 (m[4..7]) of a row-major matrix: x' =
  // m[0]x + m[1]y + m[2]·0 + tx. With m[0]=2, m[1]=0, tx=5 and the point (1, 3): sx = 3·0 = 0,
  // then fma(2, 1, 0) = 2, and the output is 7. The third component never affects x' or y', but an
  // infinite or NaN m[2] or m[6] still makes the result NaN, because it is multiplied by zero.
  for (size_t n = 0; n < count; ++n) {
    const size_t o = n * stride;
    const float x = in[o], y = in[o + 1];
    float sx = y * m[1];
    sx = std::fma(m[0], x, sx);
    sx = std::fma(m[2], 0.0f, sx);
    float sy = y * m[5];
    sy = std::fma(m[4], x, sy);
    sy = std::fma(m[6], 0.0f, sy);
    out[o] = sx + tx;
    out[o + 1] = sy + ty;
    // A third component is copied unchanged. With d == 2, only two values are written for each
    // landmark.
    if (d == 3) out[o + 2] = in[o + 2];
  }
}

// Both versions read two rows of the matrix.
TfLiteStatus CheckMatrix(TfLiteContext* context, const TfLiteTensor* matrix) {
  // The kernels index m[0] through m[7], so 8 values are the minimum. With 6 values, the message
  // reports 6 and nothing is read.
  if (NumValues(matrix) < 8) {
    return Fail(context, absl::StrCat("The transform matrix has ",
                                      NumValues(matrix),
                                      " values; at least 8 are needed"));
  }
  return kTfLiteOk;
}

// The shape filled by the parser is not read here. Dimensions must be 2 or 3 and the scale
// non-zero, and only the translation is scaled.
TfLiteStatus EvalV1(TfLiteContext* context, TfLiteNode* node) {
  tflite::gpu::TransformLandmarksAttributes attr;
  tflite::gpu::BHWC shape;
  const absl::Status status = ParseTransformLandmarksV1Attributes(
      node->custom_initial_data, node->custom_initial_data_size, &attr, &shape);
  if (!status.ok()) return Fail(context, std::string(status.message()));
  if (attr.dimensions != 2 && attr.dimensions != 3) {
    return Fail(context,
                absl::StrCat("Incorrect dimensions size: ", attr.dimensions));
  }
  if (attr.scale == 0) {
    return Fail(context, absl::StrCat("Incorrect scale value: ", attr.scale));
  }
  const TfLiteTensor* input0 = GetInput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, input0 != nullptr);
  const TfLiteTensor* input1 = GetInput(context, node, 1);
  ORV_KERNEL_ENSURE_COND(context, kSource, input1 != nullptr);
  TfLiteTensor* output = GetOutput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, output != nullptr);
  if (CheckMatrix(context, input1) != kTfLiteOk) return kTfLiteError;
  // Prepare<4> made the output a copy of the 4-dimensional input, so index 3 exists.
  const int last = output->dims->data[3];
  // With dimensions 3, a last dimension of 6 holds 2 landmarks, while 7 is rejected.
  if (last % attr.dimensions != 0) {
    return Fail(context, absl::StrCat("Landmarks of ", attr.dimensions,
                                      " values do not fill the last dimension ",
                                      last));
  }
  // An output with a zero dimension returns before any data is read or written.
  if (NumValues(output) == 0) return kTfLiteOk;
  const float* m = GetTensorData<float>(input1);
  // The batch dimension is not iterated: its first entry is transformed.
  const size_t count = static_cast<size_t>(output->dims->data[1]) *
                       output->dims->data[2] * (last / attr.dimensions);
  // The stride equals the landmark size, so landmarks are packed densely. With scale 2 and m[3] =
  // 10, tx becomes 20, while m[0], m[1], m[4] and m[5] are used unscaled.
  Transform(GetTensorData<float>(input0), m, attr.scale * m[3],
            attr.scale * m[7], attr.dimensions, count, attr.dimensions,
            GetTensorData<float>(output));
  return kTfLiteOk;
}

// Unlike version 1, this version applies no scale and does not check the last dimension; it
// transforms dims[1] landmarks. Since count ignores dims[0], only the first batch entry is
// transformed.
TfLiteStatus EvalV2(TfLiteContext* context, TfLiteNode* node) {
  TfLiteTensor* output = GetOutput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, output != nullptr);
  tflite::gpu::TransformLandmarksAttributes attr;
  // Maps the output's three dimensions onto H, W and C with a batch of 1, as the parser's input.
  tflite::gpu::BHWC shape(1, output->dims->data[0], output->dims->data[1],
                          output->dims->data[2]);
  const absl::Status status = ParseTransformLandmarksV2Attributes(
      node->custom_initial_data, node->custom_initial_data_size, &attr, &shape);
  if (!status.ok()) return Fail(context, std::string(status.message()));
  if (attr.dimensions != 2 && attr.dimensions != 3) {
    return Fail(context,
                absl::StrCat("Incorrect dimensions size: ", attr.dimensions));
  }
  const TfLiteTensor* input0 = GetInput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, input0 != nullptr);
  const TfLiteTensor* input1 = GetInput(context, node, 1);
  ORV_KERNEL_ENSURE_COND(context, kSource, input1 != nullptr);
  if (CheckMatrix(context, input1) != kTfLiteOk) return kTfLiteError;
  if (NumValues(output) == 0) return kTfLiteOk;
  const float* m = GetTensorData<float>(input1);
  // The output has the input's shape, so each row holds one landmark.
  Transform(GetTensorData<float>(input0), m, m[3], m[7], attr.dimensions,
            output->dims->data[1], input0->dims->data[2],
            GetTensorData<float>(output));
  return kTfLiteOk;
}

}  // namespace

// The function-local static is built once, so every caller gets the same registration. Version 1
// pairs the 4-dimensional Prepare with EvalV1.
TfLiteRegistration* RegisterTransformLandmarksV1() {
  static TfLiteRegistration r = CustomRegistration(Prepare<4>, EvalV1, "TransformLandmarks", 1);
  return &r;
}

// Version 2 pairs the 3-dimensional Prepare with EvalV2, under the same operation name.
TfLiteRegistration* RegisterTransformLandmarksV2() {
  static TfLiteRegistration r = CustomRegistration(Prepare<3>, EvalV2, "TransformLandmarks", 2);
  return &r;
}

}  // namespace orvanta::tflite_operations
