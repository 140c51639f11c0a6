// Resampler: an image warped by a dense field of bilinear sampling
// positions; corners outside the source count as zero.

#include <cmath>

#include "compat/tflite/kernel_util.h"
#include "operations/cpu/kernel_checks.h"
#include "operations/cpu/registrations.h"

namespace orvanta::tflite_operations {
namespace {

using ::tflite::GetInput;
using ::tflite::GetOutput;
using ::tflite::GetTensorData;

// Warps a float image by a per-pixel field of (x, y) sampling positions. Prepare checks that the
// warp has the source's batch, height and width with two values per pixel, and gives the output
// the source's shape. Eval then fills each output pixel with the bilinear blend of the four source
// pixels around its position. Corners outside the source contribute zero, and positions outside
// the open ranges (-1, width) and (-1, height) yield an all-zero pixel. Both stages are reached
// through the one static record returned by RegisterResampler.
constexpr KernelSource kSource{"orvanta/util/tflite/operations/resampler",
                               KernelFamily::kFramework};

TfLiteStatus Prepare(TfLiteContext* context, TfLiteNode* node) {
  ORV_KERNEL_ENSURE_EQ(context, kSource, node->inputs->size, 2,
                       "::tflite::NumInputs(node)", "2");
  ORV_KERNEL_ENSURE_EQ(context, kSource, node->outputs->size, 1,
                       "::tflite::NumOutputs(node)", "1");
  TfLiteTensor* output = GetOutput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, output != nullptr);
  const TfLiteTensor* source = GetInput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, source != nullptr);
  ORV_KERNEL_ENSURE_EQ(context, kSource, source->dims->size, 4,
                       "::tflite::NumDimensions(source)", "4");
  ORV_KERNEL_ENSURE_EQ(context, kSource, source->type, kTfLiteFloat32,
                       "source->type", "kTfLiteFloat32");
  ORV_KERNEL_ENSURE_EQ(context, kSource, output->type, kTfLiteFloat32,
                       "output->type", "kTfLiteFloat32");
  const TfLiteTensor* warp = GetInput(context, node, 1);
  ORV_KERNEL_ENSURE_COND(context, kSource, warp != nullptr);
  ORV_KERNEL_ENSURE_EQ(context, kSource, warp->dims->size, 4,
                       "::tflite::NumDimensions(warp)", "4");
  ORV_KERNEL_ENSURE_EQ(context, kSource, warp->type, kTfLiteFloat32,
                       "warp->type", "kTfLiteFloat32");
  // The warp is read with the source's extents, two values per pixel.
  for (int d = 0; d < 3; ++d) {
    ORV_KERNEL_ENSURE_EQ(context, kSource, warp->dims->data[d],
                         source->dims->data[d], "warp dimension",
                         "source dimension");
  }
  // Each warp pixel holds x then y, which Eval reads at pixel * 2 and pixel * 2 + 1.
  ORV_KERNEL_ENSURE_EQ(context, kSource, warp->dims->data[3], 2,
                       "warp dimension 3", "2");
  // The output copies the source's dimensions, channel count included, so Eval can address input,
  // output and warp with the same pixel offset.
  return context->ResizeTensor(context, output,
                               TfLiteIntArrayCopy(source->dims));
}

TfLiteStatus Eval(TfLiteContext* context, TfLiteNode* node) {
  const TfLiteTensor* src = GetInput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, src != nullptr);
  const TfLiteTensor* warp = GetInput(context, node, 1);
  ORV_KERNEL_ENSURE_COND(context, kSource, warp != nullptr);
  TfLiteTensor* dst = GetOutput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, dst != nullptr);
  const int batches = src->dims->data[0], h = src->dims->data[1];
  const int w = src->dims->data[2], channels = src->dims->data[3];
  const float* in = GetTensorData<float>(src);
  const float* field = GetTensorData<float>(warp);
  float* out = GetTensorData<float>(dst);
  const float fh = static_cast<float>(h), fw = static_cast<float>(w);
  for (int b = 0; b < batches; ++b) {
    // Any corner outside the image reads as zero, which is how a position near an edge blends
    // towards zero; the index assumes NHWC layout within batch b.
    auto sample = [&](int yy, int xx, int c) -> float {
      if (xx < 0 || xx >= w || yy < 0 || yy >= h) return 0.0f;
      return in[((static_cast<size_t>(b) * h + yy) * w + xx) * channels + c];
    };
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const size_t pixel = (static_cast<size_t>(b) * h + y) * w + x;
        const float wx = field[pixel * 2], wy = field[pixel * 2 + 1];
        float* o = out + pixel * channels;
        // Written as a negated conjunction so that a NaN coordinate, which fails every comparison,
        // takes this branch and gives zero. Example: wx = 4 on a width of 4 fails wx < fw, and wx
        // = -1 fails wx > -1.
        if (!(wy < fh && wx < fw && wx > -1 && wy > -1)) {
          for (int c = 0; c < channels; ++c) o[c] = 0;
          continue;
        }
        const int y0 = static_cast<int>(std::floor(wy));
        const int x0 = static_cast<int>(std::floor(wx));
        const int y1 = y0 + 1, x1 = x0 + 1;
        // ay and ax are the weights of the lower corner y0 / x0, one minus the fractional part.
        // For wx = -0.5, x0 = -1 and ax = 0.5, so half the result comes from the missing column -1
        // (zero) and half from column 0.
        const float ay = static_cast<float>(y1) - wy;
        const float ax = static_cast<float>(x1) - wx;
        const float w00 = ax * ay;
        const float w11 = (1 - ax) * (1 - ay);
        const float w10 = ax * (1 - ay);
        const float w01 = (1 - ax) * ay;
        for (int c = 0; c < channels; ++c) {
          const float p00 = w00 * sample(y0, x0, c);
          const float p11 = w11 * sample(y1, x1, c);
          const float p10 = w10 * sample(y1, x0, c);
          const float p01 = w01 * sample(y0, x1, c);
          // The sum is grouped in a fixed order; regrouping it can change float rounding in the
          // last bits.
          o[c] = ((p00 + p11) + p10) + p01;
        }
      }
    }
  }
  return kTfLiteOk;
}

}  // namespace

// Built once on the first call as a function-local static and returned by address, so every caller
// shares one record.
TfLiteRegistration* RegisterResampler() {
  static TfLiteRegistration r = [] {
    TfLiteRegistration reg{};
    reg.prepare = Prepare;
    reg.invoke = Eval;
    return CustomRegistration(reg, "Resampler", 1);
  }();
  return &r;
}

}  // namespace orvanta::tflite_operations
