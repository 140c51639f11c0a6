// Convolution2DTransposeBias: transposed 2-D convolution plus a bias, one
// arithmetic core for both kernel families.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "compat/tflite/kernel_util.h"
#include "operations/cpu/kernel_checks.h"
#include "operations/cpu/registrations.h"

namespace orvanta::tflite_operations {
namespace {

using ::tflite::GetInput;
using ::tflite::GetOutput;
using ::tflite::GetTensorData;

// A padding option equal to this selects SAME. Any other value gives zero padding in TotalPadding.
constexpr int kPaddingSame = 1;
// padding, stride_width, stride_height of the runtime's parameters.
constexpr size_t kOptionsBytes = 3 * sizeof(int32_t);

// These are the three int32 option values, held in the order ReadOptions reads them.
struct ConvOptions {
  int padding;
  int stride_width;
  int stride_height;
};

TfLiteStatus ReadOptions(TfLiteContext* context, const KernelSource& source,
                         const TfLiteNode* node, ConvOptions* options) {
  // Fails when the custom data is absent or shorter than three int32 values, before any value is
  // read.
  ORV_KERNEL_ENSURE(context, source,
                    node->custom_initial_data != nullptr &&
                        node->custom_initial_data_size >=
                            static_cast<int>(kOptionsBytes),
                    "options hold the convolution parameters");
  *options = {OptionsMember(node, 0), OptionsMember(node, 1),
              OptionsMember(node, 2)};
  // The padding takes a remainder by the strides.
  ORV_KERNEL_ENSURE_COND(context, source, options->stride_width > 0);
  ORV_KERNEL_ENSURE_COND(context, source, options->stride_height > 0);
  return kTfLiteOk;
}

// For SAME padding with in=4, stride=2 and kernel=3: (3 % 2) = 1, so the total is 3 − 1 − 1 = 1,
// and the output height becomes 3·2 + 3 − 1 = 8, which is in·stride. With stride 1 the total is
// kernel − 1, and the output size equals in.
int TotalPadding(bool same, int in, int stride, int kernel) {
  if (!same) return 0;
  return std::max(0, kernel - (in - 1) % stride - 1);
}

// Indexes without bounds checks. Prepare checks every rank this file reads, so Eval relies on
// Prepare having run.
int D(const TfLiteTensor* t, int d) { return t->dims->data[d]; }

// The family selects the message text and whether options must be present. Weights are indexed as
// [out channel, kernel h, kernel w, in channel], and the bias holds one value for each output
// channel.
TfLiteStatus Prepare(const KernelSource& source, TfLiteContext* context,
                     TfLiteNode* node) {
  const KernelFamily f = source.family;
  ORV_KERNEL_ENSURE_EQ(context, source, node->inputs->size, 3,
                       NumInputsText(f), "3");
  ORV_KERNEL_ENSURE_EQ(context, source, node->outputs->size, 1,
                       NumOutputsText(f), "1");
  const TfLiteTensor* weights = GetInput(context, node, 1);
  ORV_KERNEL_ENSURE_COND(context, source, weights != nullptr);
  const TfLiteTensor* bias = GetInput(context, node, 2);
  ORV_KERNEL_ENSURE_COND(context, source, bias != nullptr);
  const TfLiteTensor* input = GetInput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, source, input != nullptr);
  TfLiteTensor* output = GetOutput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, source, output != nullptr);
  ORV_KERNEL_ENSURE_EQ(context, source, input->dims->size, 4,
                       NumDimsText(f, "input"), "4");
  ORV_KERNEL_ENSURE_EQ(context, source, weights->dims->size, 4,
                       NumDimsText(f, "weights"), "4");
  ORV_KERNEL_ENSURE_EQ(context, source, bias->dims->size, 1,
                       NumDimsText(f, "bias"), "1");
  ORV_KERNEL_ENSURE_EQ(context, source, D(weights, 0), D(bias, 0),
                       DimText(f, "weights", 0), DimText(f, "bias", 0));
  const TfLiteType data_type = input->type;
  ORV_KERNEL_ENSURE_COND(context, source, data_type == kTfLiteFloat32);
  ORV_KERNEL_ENSURE_EQ(context, source, output->type, data_type,
                       TypeText(f, "output"), "data_type");
  ORV_KERNEL_ENSURE_EQ(context, source, weights->type, data_type,
                       TypeText(f, "weights"), "data_type");
  ORV_KERNEL_ENSURE_EQ(context, source, bias->type, data_type,
                       TypeText(f, "bias"), "data_type");
  ORV_KERNEL_ENSURE_EQ(context, source, D(input, 3), D(weights, 3),
                       DimText(f, "input", 3), DimText(f, "weights", 3));
  // The toolkit family additionally calls CheckHasOptions, passing the current line for its
  // report.
  if (f == KernelFamily::kToolkit) {
    ORV_KERNEL_ENSURE_EQ(context, source, D(weights, 0), D(bias, 0),
                         DimText(f, "weights", 0), DimText(f, "bias", 0));
    if (!CheckHasOptions(context, source, node, __LINE__)) return kTfLiteError;
  }
  ConvOptions options;
  if (ReadOptions(context, source, node, &options) != kTfLiteOk) {
    return kTfLiteError;
  }
  const bool same = options.padding == kPaddingSame;
  const int in_h = D(input, 1), in_w = D(input, 2);
  const int k_h = D(weights, 1), k_w = D(weights, 2);
  // Strides come from the model: sizes are computed in 64 bits.
  const int64_t out_h = (in_h - 1) * int64_t{options.stride_height} + k_h -
                        TotalPadding(same, in_h, options.stride_height, k_h);
  const int64_t out_w = (in_w - 1) * int64_t{options.stride_width} + k_w -
                        TotalPadding(same, in_w, options.stride_width, k_w);
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // Rejects sizes that are negative or do not fit in an int. For example, VALID padding with in_h
  // = 0, stride 4 and kernel 3 gives −4 + 3 = −1.
  ORV_KERNEL_ENSURE_COND(context, source, 0 <= out_h && out_h <= kMax);
  ORV_KERNEL_ENSURE_COND(context, source, 0 <= out_w && out_w <= kMax);
  // The output shape is [batch, out_h, out_w, weights dim 0], and ResizeTensor takes ownership of
  // the array.
  TfLiteIntArray* shape = TfLiteIntArrayCreate(4);
  shape->data[0] = D(input, 0);
  shape->data[1] = static_cast<int>(out_h);
  shape->data[2] = static_cast<int>(out_w);
  shape->data[3] = D(weights, 0);
  return context->ResizeTensor(context, output, shape);
}

// Eval reads the options again on each run rather than keeping them from Prepare.
TfLiteStatus Eval(const KernelSource& source, TfLiteContext* context,
                  TfLiteNode* node) {
  const TfLiteTensor* weights = GetInput(context, node, 1);
  ORV_KERNEL_ENSURE_COND(context, source, weights != nullptr);
  const TfLiteTensor* bias = GetInput(context, node, 2);
  ORV_KERNEL_ENSURE_COND(context, source, bias != nullptr);
  const TfLiteTensor* input = GetInput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, source, input != nullptr);
  TfLiteTensor* output = GetOutput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, source, output != nullptr);
  if (source.family == KernelFamily::kToolkit &&
      !CheckHasOptions(context, source, node, __LINE__)) {
    return kTfLiteError;
  }
  ConvOptions options;
  if (ReadOptions(context, source, node, &options) != kTfLiteOk) {
    return kTfLiteError;
  }
  const bool same = options.padding == kPaddingSame;
  const int in_h = D(input, 1), in_w = D(input, 2), in_c = D(input, 3);
  const int k_h = D(weights, 1), k_w = D(weights, 2);
  // Half the total padding, rounded down, is taken from the top. Any remainder falls past out_h
  // and is dropped by the bounds test below. With a total of 1, pad_h is 0 and the last row is
  // trimmed.
  const int16_t pad_h = static_cast<int16_t>(
      TotalPadding(same, in_h, options.stride_height, k_h) / 2);
  const int16_t pad_w = static_cast<int16_t>(
      TotalPadding(same, in_w, options.stride_width, k_w) / 2);
  // Prepare already required float32, so this branch reports any other type as unsupported.
  if (input->type != kTfLiteFloat32) {
    context->ReportError(context, "Type %d, not currently supported.",
                         input->type);
    return kTfLiteError;
  }
  const int out_h = D(output, 1), out_w = D(output, 2), out_c = D(output, 3);
  const int w_in_c = D(weights, 3);
  // Each count is the smaller of the two tensors' sizes, so no loop indexes past the shorter
  // tensor.
  const int batches = std::min(D(input, 0), D(output, 0));
  const int channels_in = std::min(in_c, w_in_c);
  const int channels_out = std::min(D(weights, 0), out_c);
  const float* in = GetTensorData<float>(input);
  const float* w = GetTensorData<float>(weights);
  const float* bias_data = GetTensorData<float>(bias);
  float* out = GetTensorData<float>(output);
  // For each batch, the output is first set to the bias and then accumulated into. The order
  // matters, because each fma adds onto the value already stored.
  for (int b = 0; b < batches; ++b) {
    for (int y = 0; y < out_h; ++y) {
      for (int x = 0; x < out_w; ++x) {
        for (int oc = 0; oc < channels_out; ++oc) {
          out[((b * out_h + y) * out_w + x) * out_c + oc] = bias_data[oc];
        }
      }
    }
    // Each input value is scattered into a k_h × k_w window placed at stride intervals. With
    // stride 2 and pad 0, input row 1 reaches output rows 2, 3 and 4 for a kernel height of 3.
    for (int iy = 0; iy < in_h; ++iy) {
      for (int ix = 0; ix < in_w; ++ix) {
        for (int ic = 0; ic < channels_in; ++ic) {
          const float v = in[((b * in_h + iy) * in_w + ix) * in_c + ic];
          for (int ky = 0; ky < k_h; ++ky) {
            const int64_t oy =
                int64_t{iy} * options.stride_height - pad_h + ky;
            for (int kx = 0; kx < k_w; ++kx) {
              const int64_t ox =
                  int64_t{ix} * options.stride_width - pad_w + kx;
              // Positions the padding offset moves below zero, or past the output, receive
              // nothing.
              if (oy < 0 || oy >= out_h || ox < 0 || ox >= out_w) continue;
              for (int oc = 0; oc < channels_out; ++oc) {
                float& o = out[((b * out_h + oy) * out_w + ox) * out_c + oc];
                // Weights are addressed as [oc][ky][kx][ic], with w_in_c as the innermost size.
                o = std::fma(v, w[((oc * k_h + ky) * k_w + kx) * w_in_c + ic],
                             o);
              }
            }
          }
        }
      }
    }
  }
  return kTfLiteOk;
}

// The two sources differ in path and family, and the family selects message wording and the
// options check.
constexpr KernelSource kToolkit{
    "research/nubrix/tflite/operations/transpose_conv_bias",
    KernelFamily::kToolkit};
constexpr KernelSource kFramework{
    "orvanta/util/tflite/operations/transpose_conv_bias",
    KernelFamily::kFramework};

// kSource is a reference template argument, so the lambdas can use it without capturing anything.
// That lets them convert to the plain function pointers the registration fields require.
template <const KernelSource& kSource>
TfLiteRegistration Registration() {
  TfLiteRegistration r{};
  r.prepare = [](TfLiteContext* c, TfLiteNode* n) {
    return Prepare(kSource, c, n);
  };
  r.invoke = [](TfLiteContext* c, TfLiteNode* n) {
    return Eval(kSource, c, n);
  };
  return r;
}

}  // namespace

// This registration has only prepare and invoke set; every other field is zero.
TfLiteRegistration* RegisterConvolution2DTransposeBias() {
  static TfLiteRegistration r = Registration<kFramework>();
  return &r;
}

}  // namespace orvanta::tflite_operations

namespace research::nubrix::tflite_operations::regular_tflite {

// The toolkit registration is wrapped by CustomRegistration under its name at version 1.
TfLiteRegistration* RegisterExternalConvolution2DTransposeBias() {
  static TfLiteRegistration r =
      ::orvanta::tflite_operations::CustomRegistration(
          ::orvanta::tflite_operations::Registration<
              ::orvanta::tflite_operations::kToolkit>(),
          "Convolution2DTransposeBias", 1);
  return &r;
}
// Forwards to the function above, so both names return the same static object.
TfLiteRegistration* RegisterConvolution2DTransposeBias() {
  return RegisterExternalConvolution2DTransposeBias();
}

}  // namespace research::nubrix::tflite_operations::regular_tflite
