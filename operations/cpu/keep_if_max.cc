// KeepIfMax2D: keeps each element that is the maximum of the window around
// it and replaces the others (model toolkit kernel).

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include "compat/tflite/kernel_util.h"
#include "operations/cpu/kernel_checks.h"
#include "operations/cpu/registrations.h"
#include "operations/gpu/keep_if_max_2d.h"

namespace orvanta::tflite_operations {
namespace {

using ::tflite::GetInput;
using ::tflite::GetOutput;
using ::tflite::GetTensorData;

// Identifies this kernel in check reports; the framework family prints "path:line" with no colon
// after the line number.
constexpr KernelSource kSource{"research/nubrix/tflite/operations/keep_if_max",
                               KernelFamily::kFramework};

// The options as Prepare parsed them: 12 bytes.
struct KeepOptions {
  // Window width along dims[2]; Prepare accepts 1 up to the input width.
  int32_t kernel_width;
  // Window height along dims[1]; Prepare accepts 1 up to the input height.
  int32_t kernel_height;
  // Written to each output element whose input does not match its window maximum.
  float replace_value;
};
static_assert(sizeof(KeepOptions) == 12);

// Gives each node its own zeroed options as user_data, which Prepare fills and Eval reads; Free
// deletes them.
void* Init(TfLiteContext*, const char*, size_t) { return new KeepOptions{}; }
void Free(TfLiteContext*, void* buffer) {
  delete static_cast<KeepOptions*>(buffer);
}

// Parses the options, checks one 4-D float input and one float output, bounds the window by the
// input's height and width, and gives the output the input's shape.
TfLiteStatus Prepare(TfLiteContext* context, TfLiteNode* node) {
  tflite::gpu::KeepIfMax2dPt2Attributes attr;
  const absl::Status status = tflite::gpu::ParseKeepIfMax2dOptions(
      node->custom_initial_data, node->custom_initial_data_size, &attr);
  // The parser's InvalidArgument is reported as an unrecognised key with its message; any other
  // error reports the message alone.
  if (absl::IsInvalidArgument(status)) {
    context->ReportError(context, "Unrecognised options key in KeepIfMax op %s",
                         std::string(status.message()).c_str());
    return kTfLiteError;
  }
  if (!status.ok()) {
    context->ReportError(context, "%s", std::string(status.message()).c_str());
    return kTfLiteError;
  }
  *static_cast<KeepOptions*>(node->user_data) = {
      attr.kernel_width, attr.kernel_height, attr.replace_value};
  ORV_KERNEL_ENSURE_EQ(context, kSource, node->inputs->size, 1,
                       "tflite::NumInputs(node)", "1");
  ORV_KERNEL_ENSURE_EQ(context, kSource, node->outputs->size, 1,
                       "::tflite::NumOutputs(node)", "1");
  TfLiteTensor* output = GetOutput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, output != nullptr);
  const TfLiteTensor* input = GetInput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, input != nullptr);
  ORV_KERNEL_ENSURE_EQ(context, kSource, input->dims->size, 4,
                       "::tflite::NumDimensions(input)", "4");
  ORV_KERNEL_ENSURE_EQ(context, kSource, input->type, kTfLiteFloat32,
                       "input->type", "kTfLiteFloat32");
  ORV_KERNEL_ENSURE_EQ(context, kSource, output->type, kTfLiteFloat32,
                       "output->type", "kTfLiteFloat32");
  // As the GPU parser: a window of at least one element, and no larger than
  // the input, so that window ends stay in range of int.
  const KeepOptions& options = *static_cast<KeepOptions*>(node->user_data);
  // dims[1] and dims[2] are read as height and width, the same indices Eval uses.
  const int height = input->dims->data[1];
  const int width = input->dims->data[2];
  if (options.kernel_width < 1 || options.kernel_height < 1 ||
      options.kernel_width > width || options.kernel_height > height) {
    context->ReportError(
        context,
        "KeepIfMax2D kernel %dx%d (width x height) must be at least 1x1 and "
        "at most the input's %dx%d",
        options.kernel_width, options.kernel_height, width, height);
    return kTfLiteError;
  }
  // ResizeTensor takes ownership of the size array, hence a copy of the input's dims.
  return context->ResizeTensor(context, output,
                               TfLiteIntArrayCopy(input->dims));
}

// Tolerant float equality for comparing an element with its window maximum; exact matches,
// including equal infinities, pass at the first test.
bool AlmostEqual(float a, float b) {
  // 2^-18, used both as an absolute floor near zero and as the relative tolerance.
  constexpr float kEpsilon = 1.0f / (1 << 18);
  if (a == b) return true;
  const float abs_a = std::fabs(a), abs_b = std::fabs(b);
  // Two values within 2^-18 of zero count as equal whatever their signs.
  if (abs_a <= kEpsilon && abs_b <= kEpsilon) return true;
  // After the exact test, an infinity matches nothing. NaN fails every test here and so never
  // matches.
  if (std::isinf(a) || std::isinf(b)) return false;
  // Relative test: for a = 1000 the tolerance is 1000 * 2^-18, about 0.0038, so 1000.003 matches;
  // below magnitude 1 the floor of 2^-18 applies instead.
  return std::fabs(a - b) <=
         std::max(kEpsilon, kEpsilon * std::max(abs_a, abs_b));
}

// Relies on Prepare for the 4-D float tensors and a window of 1 up to the input size, neither of
// which is rechecked here.
TfLiteStatus Eval(TfLiteContext* context, TfLiteNode* node) {
  TfLiteTensor* output = GetOutput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, output != nullptr);
  const TfLiteTensor* input = GetInput(context, node, 0);
  ORV_KERNEL_ENSURE_COND(context, kSource, input != nullptr);
  const auto& options = *static_cast<const KeepOptions*>(node->user_data);
  const int kh = options.kernel_height, kw = options.kernel_width;
  // Window offsets around the centre: kh = 3 gives -1..1, an even kh = 4 gives -2..1 (one more row
  // above than below), and kh = 1 gives 0..0.
  const int dy_begin = -(kh / 2), dy_end = (kh + 1) / 2 - 1;
  const int dx_begin = -(kw / 2), dx_end = (kw + 1) / 2 - 1;
  const int n = input->dims->data[0], h = input->dims->data[1];
  const int w = input->dims->data[2], channels = input->dims->data[3];
  const float* in = GetTensorData<float>(input);
  float* out = GetTensorData<float>(output);
  // Flat NHWC offset, widened to size_t before multiplying so large tensors don't overflow int.
  auto at = [&](int b, int y, int x, int c) {
    return ((static_cast<size_t>(b) * h + y) * w + x) * channels + c;
  };
  for (int b = 0; b < n; ++b) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Only the window's part inside the image counts.
        const int y_from = std::max(0, y + dy_begin);
        const int y_to = std::min(h - 1, y + dy_end);
        const int x_from = std::max(0, x + dx_begin);
        const int x_to = std::min(w - 1, x + dx_end);
        for (int c = 0; c < channels; ++c) {
          // Because m starts at -FLT_MAX, a window of -inf values has maximum -FLT_MAX, which
          // AlmostEqual rejects against -inf, so those elements are replaced. std::max keeps m
          // when the element is NaN, so NaNs never become the maximum.
          float m = -FLT_MAX;
          for (int yy = y_from; yy <= y_to; ++yy) {
            for (int xx = x_from; xx <= x_to; ++xx) {
              m = std::max(m, in[at(b, yy, xx, c)]);
            }
          }
          const float v = in[at(b, y, x, c)];
          // Every element within tolerance of the maximum is kept, so ties and near-ties all
          // survive.
          out[at(b, y, x, c)] = AlmostEqual(v, m) ? v : options.replace_value;
        }
      }
    }
  }
  return kTfLiteOk;
}

}  // namespace
}  // namespace orvanta::tflite_operations

namespace research::nubrix::tflite_operations {

TfLiteRegistration* RegisterKeepIfMax2D() {
  // Built once on the first call, with thread-safe static initialisation; the returned pointer
  // stays valid for the program's lifetime.
  static TfLiteRegistration r = [] {
    TfLiteRegistration reg{};
    reg.init = ::orvanta::tflite_operations::Init;
    reg.free = ::orvanta::tflite_operations::Free;
    reg.prepare = ::orvanta::tflite_operations::Prepare;
    reg.invoke = ::orvanta::tflite_operations::Eval;
    // Sets builtin code 32, the custom name "KeepIfMax2D" and version 1 on the filled-in
    // callbacks.
    return ::orvanta::tflite_operations::CustomRegistration(reg, "KeepIfMax2D",
                                                            1);
  }();
  return &r;
}

}  // namespace research::nubrix::tflite_operations
