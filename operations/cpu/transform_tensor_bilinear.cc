// TransformTensor (version 1) and TransformTensorBilinear (version 2): an
// image resampled bilinearly through a 4x4 matrix, zero outside the input.

#include <cmath>
#include <string>

#include "absl/strings/str_cat.h"
#include "compat/tflite/kernel_util.h"
#include "operations/cpu/kernel_checks.h"
#include "operations/cpu/registrations.h"
#include "operations/gpu/transform_tensor_bilinear.h"

namespace orvanta::tflite_operations {
namespace {

using ::tflite::GetInput;
using ::tflite::GetOutput;
using ::tflite::GetTensorData;

constexpr KernelSource kSource{
    "orvanta/util/tflite/operations/transform_tensor_bilinear",
    KernelFamily::kFramework};

// Reports through "%s", so percent signs in the message are not read as format directives.
TfLiteStatus Fail(TfLiteContext* context, const std::string& message) {
  context->ReportError(context, "%s", message.c_str());
  return kTfLiteError;
}

// Prepare never resizes the output, so the output keeps the shape the graph already gave it, and
// Eval samples into that shape.
TfLiteStatus Prepare(TfLiteContext* context, TfLiteNode* node) {
  ORV_KERNEL_ENSURE_EQ(context, kSource, node->inputs->size, 2,
                       "tflite::NumInputs(node)", "2");
  ORV_KERNEL_ENSURE_EQ(context, kSource, node->outputs->size, 1,
                       "tflite::NumOutputs(node)", "1");
  const TfLiteTensor* input = GetInput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, input != nullptr);
  TfLiteTensor* output = GetOutput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, output != nullptr);
  ORV_KERNEL_ENSURE_EQ(context, kSource, input->dims->size, 4,
                       "tflite::NumDimensions(input)", "4");
  ORV_KERNEL_ENSURE_EQ(context, kSource, input->type, kTfLiteFloat32,
                       "input->type", "kTfLiteFloat32");
  ORV_KERNEL_ENSURE_EQ(context, kSource, output->type, kTfLiteFloat32,
                       "output->type", "kTfLiteFloat32");
  // The kernel reads batch 0 of the input, the output's channels out of
  // each input pixel and two rows of the matrix.
  ORV_KERNEL_ENSURE_EQ(context, kSource, output->dims->size, 4,
                       "tflite::NumDimensions(output)", "4");
  ORV_KERNEL_ENSURE_COND(context, kSource, input->dims->data[0] >= 1);
  // A channel count above the input's would index past the end of each input pixel.
  ORV_KERNEL_ENSURE_COND(context, kSource,
                         output->dims->data[3] <= input->dims->data[3]);
  const TfLiteTensor* matrix = GetInput(context, node, 1);
  ORV_KERNEL_ENSURE_COND(context, kSource, matrix != nullptr);
  ORV_KERNEL_ENSURE_COND(context, kSource, matrix->type == kTfLiteFloat32);
  ORV_KERNEL_ENSURE_COND(context, kSource, matrix->bytes >= 8 * sizeof(float));
  return kTfLiteOk;
}

using Parser = absl::Status (*)(const void*, uint32_t,
                                tflite::gpu::TransformTensorBilinearAttributes*,
                                tflite::gpu::BHWC*);

// kParse selects the version 1 or version 2 attribute parser. kPixelCenters is true only for
// version 2. The parse result only decides whether evaluation goes ahead: a failure is reported
// and returned.
template <Parser kParse, bool kPixelCenters>
TfLiteStatus Eval(TfLiteContext* context, TfLiteNode* node) {
  tflite::gpu::TransformTensorBilinearAttributes attr;
  tflite::gpu::BHWC shape;
  const absl::Status status = kParse(node->custom_initial_data,
                                     node->custom_initial_data_size, &attr,
                                     &shape);
  if (!status.ok()) return Fail(context, std::string(status.message()));
  const TfLiteTensor* input0 = GetInput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, input0 != nullptr);
  const TfLiteTensor* input1 = GetInput(context, node, 1);
  ORV_KERNEL_ENSURE_COND(context, kSource, input1 != nullptr);
  TfLiteTensor* output = GetOutput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, output != nullptr);
  // Only the first batch entry of the output is written, and the input's batch 0 is the one read.
  if (output->dims->data[0] < 1) return kTfLiteOk;

  const float* m = GetTensorData<float>(input1);
  float tx = m[3], ty = m[7];
  // This shifts the translation so that output pixel centres map to input pixel centres: X =
  // m[0](x+0.5) + m[1](y+0.5) + m[3] − 0.5. With the identity matrix, tx = 0.5 − 0.5 = 0. With
  // m[0] = 2, tx = 0.5, so output column 0 samples between input columns 0 and 1. The sum is
  // formed in double because of the 0.5 literals.
  if (kPixelCenters) {
    tx = static_cast<float>((m[1] * 0.5 + 0.5 * m[0]) - 0.5 + m[3]);
    ty = static_cast<float>((m[5] * 0.5 + 0.5 * m[4]) - 0.5 + m[7]);
  }
  const int in_h = input0->dims->data[1], in_w = input0->dims->data[2];
  const int c_in = input0->dims->data[3];
  const int out_h = output->dims->data[1], out_w = output->dims->data[2];
  const int c_out = output->dims->data[3];
  // A sample counts as inside only while it lies in [0, in_w − 1]. With in_w of 0, max_x is −1, so
  // every output pixel is zeroed.
  const float max_x = static_cast<float>(in_w - 1);
  const float max_y = static_cast<float>(in_h - 1);
  const float* in = GetTensorData<float>(input0);
  float* out = GetTensorData<float>(output);
  for (int y = 0; y < out_h; ++y) {
    for (int x = 0; x < out_w; ++x) {
      const float fx_pos = static_cast<float>(x), fy_pos = static_cast<float>(y);
      // Position x multiplies m[0] and position y multiplies m[1], so row 0 gives the source
      // column and row 1 the source row. The m[2]·0 term makes a non-finite m[2] produce NaN.
      float X = fx_pos * m[0];
      X = std::fma(fy_pos, m[1], X);
      X = std::fma(m[2], 0.0f, X);
      X += tx;
      float Y = fx_pos * m[4];
      Y = std::fma(fy_pos, m[5], Y);
      Y = std::fma(m[6], 0.0f, Y);
      Y += ty;
      // The output is addressed row-major in height, width and channel within batch 0.
      float* pixel = out + (static_cast<size_t>(y) * out_w + x) * c_out;
      if (X < 0 || Y < 0 || X > max_x || Y > max_y) {
        for (int c = 0; c < c_out; ++c) pixel[c] = 0;
        continue;
      }
      // NaN positions pass the test above; they index nothing below.
      const float floor_x = std::floor(X), floor_y = std::floor(Y);
      const float fx = X - floor_x, fy = Y - floor_y;
      const bool nan = std::isnan(X) || std::isnan(Y);
      const int x0 = nan ? -1 : static_cast<int>(floor_x);
      const int y0 = nan ? -1 : static_cast<int>(floor_y);
      // Reads outside the input give 0. At X == max_x, for example 3.0 with in_w = 4, x0 is 3 and
      // fx is 0, so the missing right neighbour at column 4 adds 0·0.
      auto v = [&](int yy, int xx, int c) -> float {
        if (xx < 0 || xx >= in_w || yy < 0 || yy >= in_h) return 0.0f;
        return in[(static_cast<size_t>(yy) * in_w + xx) * c_in + c];
      };
      // top = (1−fx)·v00 + fx·v01. The fx product is taken in float and the sum is fused in
      // double, then rounded to float. With fx = 0.25, v00 = 4 and v01 = 8, top = 3 + 2 = 5.
      for (int c = 0; c < c_out; ++c) {
        const float top = static_cast<float>(std::fma(
            1.0 - fx, static_cast<double>(v(y0, x0, c)),
            static_cast<double>(fx * v(y0, x0 + 1, c))));
        const float bottom = static_cast<float>(std::fma(
            1.0 - fx, static_cast<double>(v(y0 + 1, x0, c)),
            static_cast<double>(fx * v(y0 + 1, x0 + 1, c))));
        // This blends the two rows vertically by fy, in the same way as the horizontal blend.
        pixel[c] = static_cast<float>(std::fma(
            1.0 - fy, static_cast<double>(top),
            static_cast<double>(fy * bottom)));
      }
    }
  }
  return kTfLiteOk;
}

// Both versions share Prepare and differ only in invoke, name and version.
TfLiteRegistration Registration(TfLiteStatus (*eval)(TfLiteContext*,
                                                     TfLiteNode*),
                                const char* name, int version) {
  TfLiteRegistration r{};
  r.prepare = Prepare;
  r.invoke = eval;
  return CustomRegistration(r, name, version);
}

}  // namespace

// Version 1 is named TransformTensor and samples without the pixel-centre shift.
TfLiteRegistration* RegisterTransformTensorBilinearV1() {
  static TfLiteRegistration r = Registration(
      Eval<tflite::gpu::ParseTransformTensorBilinearV1Attributes, false>,
      "TransformTensor", 1);
  return &r;
}

// Version 2 is named TransformTensorBilinear and applies the pixel-centre shift.
TfLiteRegistration* RegisterTransformTensorBilinearV2() {
  static TfLiteRegistration r = Registration(
      Eval<tflite::gpu::ParseTransformTensorBilinearV2Attributes, true>,
      "TransformTensorBilinear", 2);
  return &r;
}

}  // namespace orvanta::tflite_operations
