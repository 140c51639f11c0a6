// MaxPoolingWithArgmax2D and MaxUnpooling2D, one arithmetic core for both
// kernel families.

#include <algorithm>
#include <cfloat>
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

// Compared with options.padding; PooledSize returns 0 for any other code.
constexpr int kPaddingSame = 1;
constexpr int kPaddingValid = 2;

// The leading members of the runtime's pooling parameters, as the node's
// options hold them.
struct PoolOptions {
  // The field order matches the six OptionsMember reads in ReadPoolOptions.
  int padding;
  int stride_width;
  int stride_height;
  int filter_width;
  int filter_height;
  int activation;
};
// The minimum options size that ReadPoolOptions requires before reading the six members.
constexpr size_t kPoolOptionsBytes = 6 * sizeof(int32_t);

// The padding Prepare computes, read back by Eval; 16 bytes as allocated.
struct PoolUserData {
  int32_t pad_width;
  int32_t pad_height;
  // Pads the record to its 16-byte size.
  int32_t unused[2];
};
static_assert(sizeof(PoolUserData) == 16);

// Each node gets its own zeroed record, which PoolFree deletes. The Prepare functions write the
// padding and the Eval functions read it, so Prepare must run before Eval.
void* PoolInit(TfLiteContext*, const char*, size_t) {
  return new PoolUserData{};
}

void PoolFree(TfLiteContext*, void* buffer) {
  delete static_cast<PoolUserData*>(buffer);
}

// Reads and validates the options: a short record or a non-positive stride
// or filter would make the kernels read past the options or divide by zero.
TfLiteStatus ReadPoolOptions(TfLiteContext* context, const KernelSource& source,
                             const TfLiteNode* node, PoolOptions* options) {
  // Only the toolkit family runs CheckHasOptions; both families then need the size check below.
  if (source.family == KernelFamily::kToolkit &&
      !CheckHasOptions(context, source, node, __LINE__)) {
    return kTfLiteError;
  }
  ORV_KERNEL_ENSURE(context, source,
                    node->custom_initial_data != nullptr &&
                        node->custom_initial_data_size >=
                            static_cast<int>(kPoolOptionsBytes),
                    "options hold the pooling parameters");
  *options = {OptionsMember(node, 0), OptionsMember(node, 1),
              OptionsMember(node, 2), OptionsMember(node, 3),
              OptionsMember(node, 4), OptionsMember(node, 5)};
  ORV_KERNEL_ENSURE_COND(context, source, options->stride_width > 0);
  ORV_KERNEL_ENSURE_COND(context, source, options->stride_height > 0);
  ORV_KERNEL_ENSURE_COND(context, source, options->filter_width > 0);
  ORV_KERNEL_ENSURE_COND(context, source, options->filter_height > 0);
  return kTfLiteOk;
}

// Sizes are computed in 64 bits: strides and filters come from the model.
// A window larger than the input gives an empty output.
int PooledSize(int padding, int in, int stride, int filter) {
  // VALID with in 7, stride 2 and filter 3 gives (2 + 7 - 3) / 2 = 3. SAME gives (2 + 7 - 1) / 2 =
  // 4. An unknown padding code leaves the size at 0.
  int64_t size = 0;
  if (padding == kPaddingValid) {
    size = (int64_t{stride} + in - filter) / stride;
  } else if (padding == kPaddingSame) {
    size = (int64_t{stride} + in - 1) / stride;
  }
  return static_cast<int>(std::max<int64_t>(0, size));
}

// The returned array is handed to ResizeTensor, which takes ownership of it.
TfLiteIntArray* Shape4(int b, int h, int w, int c) {
  TfLiteIntArray* shape = TfLiteIntArrayCreate(4);
  shape->data[0] = b;
  shape->data[1] = h;
  shape->data[2] = w;
  shape->data[3] = c;
  return shape;
}

// Dimension d of a 4-D tensor.
int D(const TfLiteTensor* t, int d) { return t->dims->data[d]; }

// Needs one float32 4-D input and two float32 outputs, values and window indices. It computes the
// pooled height and width, stores the padding in user_data for MaxPoolEval, and gives both outputs
// the shape [batch, out_h, out_w, channels].
TfLiteStatus MaxPoolPrepare(const KernelSource& source, TfLiteContext* context,
                            TfLiteNode* node) {
  const KernelFamily f = source.family;
  PoolOptions options;
  if (ReadPoolOptions(context, source, node, &options) != kTfLiteOk) {
    return kTfLiteError;
  }
  ORV_KERNEL_ENSURE_EQ(context, source, node->inputs->size, 1,
                       NumInputsText(f), "1");
  ORV_KERNEL_ENSURE_EQ(context, source, node->outputs->size, 2,
                       NumOutputsText(f), "2");
  TfLiteTensor* output = GetOutput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, source, output != nullptr);
  TfLiteTensor* indices = GetOutput(context, node, 1);
  ORV_KERNEL_ENSURE_COND(context, source, indices != nullptr);
  const TfLiteTensor* input = GetInput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, source, input != nullptr);
  ORV_KERNEL_ENSURE_EQ(context, source, input->dims->size, 4,
                       NumDimsText(f, "input"), "4");
  ORV_KERNEL_ENSURE_EQ(context, source, input->type, kTfLiteFloat32,
                       TypeText(f, "input"), "kTfLiteFloat32");
  ORV_KERNEL_ENSURE_EQ(context, source, output->type, kTfLiteFloat32,
                       TypeText(f, "output"), "kTfLiteFloat32");
  ORV_KERNEL_ENSURE_EQ(context, source, indices->type, kTfLiteFloat32,
                       TypeText(f, "indices"), "kTfLiteFloat32");

  const int in_h = D(input, 1), in_w = D(input, 2);
  const int out_h = PooledSize(options.padding, in_h, options.stride_height,
                               options.filter_height);
  const int out_w = PooledSize(options.padding, in_w, options.stride_width,
                               options.filter_width);
  // The padding is the total overhang of the last window past the input, halved and clamped at 0.
  // SAME with in 7, stride 2, filter 3 and out 4 gives (3·2 + 3 - 7) / 2 = 1. VALID with out 3
  // gives (2·2 + 3 - 7) / 2 = 0. An odd total rounds down, so the smaller half sits before the
  // input.
  auto* data = static_cast<PoolUserData*>(node->user_data);
  // At most half the filter.
  data->pad_width = static_cast<int32_t>(std::max<int64_t>(
      0, ((out_w - 1) * int64_t{options.stride_width} + options.filter_width -
          in_w) /
             2));
  data->pad_height = static_cast<int32_t>(std::max<int64_t>(
      0, ((out_h - 1) * int64_t{options.stride_height} +
          options.filter_height - in_h) /
             2));

  const int batch = D(input, 0), channels = D(input, 3);
  TfLiteStatus status = context->ResizeTensor(
      context, output, Shape4(batch, out_h, out_w, channels));
  if (status != kTfLiteOk) return status;
  return context->ResizeTensor(context, indices,
                               Shape4(batch, out_h, out_w, channels));
}

// Clamp bounds for the fused activation; codes other than 1 to 3 leave values unclamped.
void ActivationRange(int activation, float* low, float* high) {
  switch (activation) {
    case 1:  // ReLU
      *low = 0;
      *high = FLT_MAX;
      return;
    case 2:  // ReLU clamped to [-1, 1]
      *low = -1;
      *high = 1;
      return;
    case 3:  // ReLU6
      *low = 0;
      *high = 6;
      return;
    default:
      *low = -FLT_MAX;
      *high = FLT_MAX;
  }
}

// For each output cell, the window starts at o·stride - pad, and its filter ranges are clipped to
// the input, so padded positions are never read. Each channel stores the window maximum, clamped
// by the activation, and its position fy·filter_width + fx inside the full unclipped window.
TfLiteStatus MaxPoolEval(const KernelSource& source, TfLiteContext* context,
                         TfLiteNode* node) {
  PoolOptions options;
  if (ReadPoolOptions(context, source, node, &options) != kTfLiteOk) {
    return kTfLiteError;
  }
  const auto* data = static_cast<const PoolUserData*>(node->user_data);
  TfLiteTensor* output = GetOutput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, source, output != nullptr);
  TfLiteTensor* indices = GetOutput(context, node, 1);
  ORV_KERNEL_ENSURE_COND(context, source, indices != nullptr);
  const TfLiteTensor* input = GetInput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, source, input != nullptr);

  float act_min, act_max;
  ActivationRange(options.activation, &act_min, &act_max);
  const int in_h = D(input, 1), in_w = D(input, 2), in_c = D(input, 3);
  const int out_h = D(output, 1), out_w = D(output, 2), out_c = D(output, 3);
  // Prepare makes these sizes equal; taking the minimum keeps the loops within both tensors if
  // they differ.
  const int batches = std::min(D(input, 0), D(output, 0));
  const int channels = std::min(in_c, out_c);
  const float* in = GetTensorData<float>(input);
  float* out = GetTensorData<float>(output);
  float* index_out = GetTensorData<float>(indices);
  for (int b = 0; b < batches; ++b) {
    for (int oy = 0; oy < out_h; ++oy) {
      for (int ox = 0; ox < out_w; ++ox) {
        const int origin_y = oy * options.stride_height - data->pad_height;
        const int origin_x = ox * options.stride_width - data->pad_width;
        const int fy_begin = std::max(0, -origin_y);
        const int fy_end = std::min(options.filter_height, in_h - origin_y);
        const int fx_begin = std::max(0, -origin_x);
        const int fx_end = std::min(options.filter_width, in_w - origin_x);
        for (int c = 0; c < channels; ++c) {
          // If the clipped window is empty, the value stays -FLT_MAX before clamping, and the
          // index stays 0.
          float max = -FLT_MAX;
          int max_fy = 0, max_fx = 0;
          for (int fy = fy_begin; fy < fy_end; ++fy) {
            for (int fx = fx_begin; fx < fx_end; ++fx) {
              const float v =
                  in[((b * in_h + origin_y + fy) * in_w + origin_x + fx) * in_c +
                     c];
              // The strict comparison keeps the first maximum in row-major window order when
              // values tie.
              if (v > max) {
                max = v;
                max_fy = fy;
                max_fx = fx;
              }
            }
          }
          const int o = ((b * out_h + oy) * out_w + ox) * out_c + c;
          out[o] = std::min(act_max, std::max(act_min, max));
          if (index_out != nullptr) {
            // For example, with a 3-wide filter and the maximum at fy 1, fx 2, the stored index is
            // 5.1; UnpoolEval's truncating cast reads it back as 5.
            index_out[o] =
                static_cast<float>(max_fy * options.filter_width + max_fx) +
                0.1f;
          }
        }
      }
    }
  }
  return kTfLiteOk;
}

// Needs a values input and an indices input of the same 4-D shape, all float32. The output's
// height and width are the input's times the filter size, so 4×4 with a 2×2 filter gives 8×8, and
// the padding is stored for UnpoolEval.
TfLiteStatus UnpoolPrepare(const KernelSource& source, TfLiteContext* context,
                           TfLiteNode* node) {
  const KernelFamily f = source.family;
  PoolOptions options;
  if (ReadPoolOptions(context, source, node, &options) != kTfLiteOk) {
    return kTfLiteError;
  }
  ORV_KERNEL_ENSURE_EQ(context, source, node->inputs->size, 2,
                       NumInputsText(f), "2");
  ORV_KERNEL_ENSURE_EQ(context, source, node->outputs->size, 1,
                       NumOutputsText(f), "1");
  TfLiteTensor* output = GetOutput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, source, output != nullptr);
  const TfLiteTensor* input = GetInput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, source, input != nullptr);
  const TfLiteTensor* indices = GetInput(context, node, 1);
  ORV_KERNEL_ENSURE_COND(context, source, indices != nullptr);
  ORV_KERNEL_ENSURE_EQ(context, source, indices->dims->size, 4,
                       NumDimsText(f, "indices"), "4");
  ORV_KERNEL_ENSURE_EQ(context, source, input->dims->size, 4,
                       NumDimsText(f, "input"), "4");
  ORV_KERNEL_ENSURE_EQ(context, source, input->type, kTfLiteFloat32,
                       TypeText(f, "input"), "kTfLiteFloat32");
  ORV_KERNEL_ENSURE_EQ(context, source, output->type, kTfLiteFloat32,
                       TypeText(f, "output"), "kTfLiteFloat32");
  ORV_KERNEL_ENSURE_EQ(context, source, indices->type, kTfLiteFloat32,
                       TypeText(f, "indices"), "kTfLiteFloat32");
  // The indices are read at the input's positions.
  for (int d = 0; d < 4; ++d) {
    ORV_KERNEL_ENSURE_EQ(context, source, D(indices, d), D(input, d),
                         "indices dimension", "input dimension");
  }

  const int64_t in_h = D(input, 1), in_w = D(input, 2);
  const int64_t out_h = in_h * options.filter_height;
  const int64_t out_w = in_w * options.filter_width;
  // With filter 2, stride 2 and in_w 4, this gives (2 + 3·2 - 8) / 2 = 0; a negative total clamps
  // to 0.
  const int64_t pad_w = std::max<int64_t>(
      0, (options.filter_width + (in_w - 1) * options.stride_width -
          in_w * options.filter_width) /
             2);
  const int64_t pad_h = std::max<int64_t>(
      0, (options.filter_height + (in_h - 1) * options.stride_height -
          in_h * options.filter_height) /
             2);
  // The sizes are computed in 64 bits and checked to fit int32 before the casts below.
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  ORV_KERNEL_ENSURE_COND(context, source, out_h <= kMax && out_w <= kMax);
  ORV_KERNEL_ENSURE_COND(context, source, pad_h <= kMax && pad_w <= kMax);
  auto* data = static_cast<PoolUserData*>(node->user_data);
  data->pad_width = static_cast<int32_t>(pad_w);
  data->pad_height = static_cast<int32_t>(pad_h);
  return context->ResizeTensor(
      context, output,
      Shape4(D(input, 0), static_cast<int>(out_h), static_cast<int>(out_w),
             D(input, 3)));
}

// Zeroes the output, then scatters each input value to the position its index names within the
// window of that input cell.
TfLiteStatus UnpoolEval(const KernelSource& source, TfLiteContext* context,
                        TfLiteNode* node) {
  PoolOptions options;
  if (ReadPoolOptions(context, source, node, &options) != kTfLiteOk) {
    return kTfLiteError;
  }
  const auto* data = static_cast<const PoolUserData*>(node->user_data);
  TfLiteTensor* output = GetOutput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, source, output != nullptr);
  const TfLiteTensor* input = GetInput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, source, input != nullptr);
  const TfLiteTensor* indices = GetInput(context, node, 1);
  ORV_KERNEL_ENSURE_COND(context, source, indices != nullptr);

  float* out = GetTensorData<float>(output);
  // Positions that no index names remain 0.
  std::fill(out, out + output->bytes / sizeof(float), 0.0f);
  const int in_h = D(input, 1), in_w = D(input, 2), in_c = D(input, 3);
  const int out_h = D(output, 1), out_w = D(output, 2), out_c = D(output, 3);
  const int batches = std::min(D(input, 0), D(output, 0));
  const int channels = std::min(in_c, out_c);
  const float* in = GetTensorData<float>(input);
  const float* index = GetTensorData<float>(indices);
  for (int b = 0; b < batches; ++b) {
    for (int y = 0; y < in_h; ++y) {
      for (int x = 0; x < in_w; ++x) {
        for (int c = 0; c < channels; ++c) {
          const int i = ((b * in_h + y) * in_w + x) * in_c + c;
          const float k_value = index[i];
          // A value that does not fit an int cannot name a window position.
          if (!(k_value > -2147483520.0f && k_value < 2147483520.0f)) continue;
          // The cast truncates toward zero, so 5.1 becomes 5.
          const int k = static_cast<int>(k_value);
          // The index splits into window row k / filter_width and column k % filter_width. With y
          // 1, stride 2, pad 0, filter_width 3 and k 5, oy = 2 + 1 = 3 and ox = 2x + 2.
          const int64_t oy = int64_t{y} * options.stride_height -
                             data->pad_height + k / options.filter_width;
          const int64_t ox = int64_t{x} * options.stride_width -
                             data->pad_width + k % options.filter_width;
          // Targets outside the output are dropped. When two inputs name the same cell, the later
          // one in loop order overwrites the earlier.
          if (oy < 0 || oy >= out_h || ox < 0 || ox >= out_w) continue;
          out[((b * out_h + oy) * out_w + ox) * out_c + c] = in[i];
        }
      }
    }
  }
  return kTfLiteOk;
}

// The source constant selects the family, and so whether ReadPoolOptions also calls
// CheckHasOptions, along with the message texts.
constexpr KernelSource kToolkitPool{
    "research/nubrix/tflite/operations/max_pool_argmax",
    KernelFamily::kToolkit};
constexpr KernelSource kFrameworkPool{
    "orvanta/util/tflite/operations/max_pool_argmax", KernelFamily::kFramework};
constexpr KernelSource kToolkitUnpool{
    "research/nubrix/tflite/operations/max_unpooling", KernelFamily::kToolkit};
constexpr KernelSource kFrameworkUnpool{
    "orvanta/util/tflite/operations/max_unpooling", KernelFamily::kFramework};

// The source is a template argument, so the lambdas capture nothing and convert to the plain
// function pointers that TfLiteRegistration holds.
template <const KernelSource& kSource>
TfLiteRegistration PoolRegistration() {
  TfLiteRegistration r{};
  r.init = PoolInit;
  r.free = PoolFree;
  r.prepare = [](TfLiteContext* c, TfLiteNode* n) {
    return MaxPoolPrepare(kSource, c, n);
  };
  r.invoke = [](TfLiteContext* c, TfLiteNode* n) {
    return MaxPoolEval(kSource, c, n);
  };
  return r;
}

template <const KernelSource& kSource>
TfLiteRegistration UnpoolRegistration() {
  TfLiteRegistration r{};
  r.init = PoolInit;
  r.free = PoolFree;
  r.prepare = [](TfLiteContext* c, TfLiteNode* n) {
    return UnpoolPrepare(kSource, c, n);
  };
  r.invoke = [](TfLiteContext* c, TfLiteNode* n) {
    return UnpoolEval(kSource, c, n);
  };
  return r;
}

}  // namespace

// The framework registration is returned without CustomRegistration; the static builds it once.
TfLiteRegistration* RegisterMaxPoolingWithArgmax2D() {
  static TfLiteRegistration r = PoolRegistration<kFrameworkPool>();
  return &r;
}

TfLiteRegistration* RegisterMaxUnpooling2D() {
  static TfLiteRegistration r = UnpoolRegistration<kFrameworkUnpool>();
  return &r;
}

}  // namespace orvanta::tflite_operations

namespace research::nubrix::tflite_operations::regular_tflite {

// The toolkit registration is wrapped by CustomRegistration with its op name and version 1.
TfLiteRegistration* RegisterExternalMaxPoolingWithArgmax2D() {
  static TfLiteRegistration r =
      ::orvanta::tflite_operations::CustomRegistration(
          ::orvanta::tflite_operations::PoolRegistration<
              ::orvanta::tflite_operations::kToolkitPool>(),
          "MaxPoolingWithArgmax2D", 1);
  return &r;
}
// Returns the same static registration as the External function.
TfLiteRegistration* RegisterMaxPoolingWithArgmax2D() {
  return RegisterExternalMaxPoolingWithArgmax2D();
}

TfLiteRegistration* RegisterExternalMaxUnpooling2D() {
  static TfLiteRegistration r =
      ::orvanta::tflite_operations::CustomRegistration(
          ::orvanta::tflite_operations::UnpoolRegistration<
              ::orvanta::tflite_operations::kToolkitUnpool>(),
          "MaxUnpooling2D", 1);
  return &r;
}
// Returns the same static registration as RegisterExternalMaxUnpooling2D.
TfLiteRegistration* RegisterMaxUnpooling2D() {
  return RegisterExternalMaxUnpooling2D();
}

}  // namespace research::nubrix::tflite_operations::regular_tflite
