// Case tables: one-operator models over the axes where GPU kernels go wrong
// (channel counts around the 4-lane slice, odd and 1x1 sizes, stride,
// dilation, SAME and VALID, batch 2, constant operand order, float16
// constants behind DEQUANTIZE), and the variants the engine must refuse.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <tuple>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "compat/tflite/builtin_op_data.h"
#include "compat/tflite/schema/schema_generated.h"
#include "flatbuffers/flexbuffers.h"
#include "sorvane/testing/oracle/oracle.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace orvanta::engine_oracle {
namespace {

using model_tools::ModelEditor;
using tflite::TensorType_FLOAT32;

// Five channel counts around the 4-lane slice: 1 and 3 below it, 4 exactly, 5 one over, and 13
// spanning three full slices plus one lane. ConvRows, TransposedRows and ChainCases index this
// array with `% 5`, so they depend on it keeping exactly five entries.
constexpr int kChannels[] = {1, 3, 4, 5, 13};

// Builds one row: seeded constants while the model is written, then seeded
// inputs for its graph inputs.
class RowBuilder {
 public:
  // The constant stream (rng_) and the input seed (seed_) both come from `seed`, so one seed
  // always rebuilds the same model and the same inputs. Family and op are stored in the case now;
  // name, model, inputs and the refusal flag are filled in by Finish.
  RowBuilder(std::string family, std::string op, uint32_t seed)
      : rng_(seed), seed_(seed) {
    c_.family = std::move(family);
    c_.op = std::move(op);
  }
  // Exposes the builder's single ModelEditor, so callers can add operators, custom operators and
  // tensors beside the ones Input, Output and Constant create. Every tensor index a caller holds
  // refers to this editor.
  ModelEditor& editor() { return editor_; }

  // Draws from the row's own generator, so every call advances the stream. The order of Random and
  // Constant calls therefore fixes which values each constant gets, and reordering them changes
  // every later constant of the row. Unlike Constant, no Lift is applied here.
  std::vector<float> Random(int64_t n, float scale = 1.0f) {
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng_);
    return v;
  }
  // Names inputs in0, in1, ... in call order and records each index. Finish makes that list the
  // model's inputs, so the order of Input calls is the order of the row's input tensors, which
  // SetInput(&row, 1, ...) relies on.
  int Input(const std::vector<int>& shape,
            tflite::TensorType type = TensorType_FLOAT32) {
    const int t =
        editor_.AddTensor(absl::StrCat("in", inputs_.size()), type, shape);
    inputs_.push_back(t);
    return t;
  }
  // Each call adds a float tensor named "out" but does not mark it as a model output. Only the
  // index passed to Finish becomes one, so chains also use this for their intermediate tensors.
  int Output(const std::vector<int>& shape) {
    return editor_.AddTensor("out", TensorType_FLOAT32, shape);
  }
  // Float constants and inputs from [low, 1] instead of [-1, 1], for rows
  // whose sums would otherwise cancel to within their own rounding bound.
  void SetLow(float low) { low_ = low; }

  // A float constant, stored as float16 behind DEQUANTIZE when asked.
  int Constant(const std::vector<int>& shape, bool f16 = false) {
    // Element count is the product of the dimensions, so an empty shape gives one value (a
    // scalar).
    int64_t n = 1;
    for (int d : shape) n *= d;
    // Values are drawn and then lifted, so SetLow must come before the Constant calls it should
    // affect. A SetLow placed after them changes only the inputs that Finish draws.
    std::vector<float> v = Random(n);
    for (float& x : v) x = Lift(x);
    // The float32 path returns the constant tensor itself.
    if (!f16) return editor_.AddConstTensor("w", TensorType_FLOAT32, shape, v);
    // The half path converts each value to float16 bits, stores them as a FLOAT16 constant "w16",
    // and has DEQUANTIZE write a float32 tensor "w". The consumer is wired to that float tensor,
    // so it sees float32 either way.
    std::vector<uint16_t> h(n);
    for (int64_t i = 0; i < n; ++i) h[i] = ToHalf(v[i]);
    const int half =
        editor_.AddConstTensor("w16", tflite::TensorType_FLOAT16, shape, h);
    const int full = editor_.AddTensor("w", TensorType_FLOAT32, shape);
    editor_.AddOperator(tflite::BuiltinOperator_DEQUANTIZE, {half}, {full});
    return full;
  }
  // Values are taken exactly as given, without the generator or Lift. The caller must match their
  // count to the product of `shape`; a scalar takes `{}` and one value.
  int IntConstant(const std::vector<int>& shape, std::vector<int32_t> v) {
    return editor_.AddConstTensor("i", tflite::TensorType_INT32, shape, v);
  }

  // Fixes the inputs and the one output, serializes the model, then draws inputs from the
  // serialized model. Their seed is seed_ XORed with a fixed constant, so the input stream is not
  // the constant stream restarted. If RandomInputs fails, the case keeps no inputs, which the
  // `!row.inputs.empty()` and `at()` checks elsewhere meet.
  Case Finish(std::string name, int output, bool must_refuse = false) {
    editor_.SetInputs(inputs_);
    editor_.SetOutputs({output});
    c_.name = std::move(name);
    c_.must_refuse = must_refuse;
    c_.model = editor_.Serialize();
    absl::StatusOr<Tensors> inputs = RandomInputs(c_.model, seed_ ^ 0x9e3779b9u);
    if (inputs.ok()) c_.inputs = std::move(*inputs);
    // Only float inputs are lifted, and only after SetLow. Int32 indices, quantized bytes and
    // booleans keep the values RandomInputs drew.
    for (TensorData& t : c_.inputs) {
      if (t.type != kTfLiteFloat32 || low_ == -1.0f) continue;
      // Walks the bytes in 4-byte floats. The `i + 4 <= size` test never reads past a trailing
      // partial value.
      for (size_t i = 0; i + 4 <= t.bytes.size(); i += 4) {
        float v;
        std::memcpy(&v, &t.bytes[i], 4);
        v = Lift(v);
        std::memcpy(&t.bytes[i], &v, 4);
      }
    }
    // The case is moved out, so each builder finishes one row. The editor itself stays alive and
    // can be edited and re-serialized afterwards, as the crop pipeline row does.
    return std::move(c_);
  }

 private:
  // [-1, 1] onto [low_, 1].
  float Lift(float x) const {
    // Linear map of [-1, 1] onto [low_, 1]. With low_ = -0.5: -1 gives -0.5, 0 gives 0.25, 1 gives
    // 1. With the default -1 it is the identity.
    return low_ == -1.0f ? x : low_ + (x + 1.0f) * (1.0f - low_) / 2;
  }

  // Float32 to float16 bits by hand. The sign moves from bit 31 to bit 15, and the exponent is
  // rebiased from 127 to 15. The top 10 mantissa bits are kept and the 13 dropped bits round half
  // to even. Example: 1.0f is 0x3f800000, giving exponent 15 and h = 15 << 10 = 0x3c00.
  static uint16_t ToHalf(float f) {
    // Round to nearest; the values are in [-1, 1], so no overflow.
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    const uint32_t sign = (bits >> 16) & 0x8000;
    const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
    // A rebiased exponent of zero or below means a magnitude under 2^-14. It becomes a zero of the
    // same sign: there are no subnormals.
    if (exponent <= 0) return static_cast<uint16_t>(sign);
    const uint32_t mantissa = bits & 0x7fffff;
    uint32_t h = sign | (exponent << 10) | (mantissa >> 13);
    // Dropped bits above half (0x1000) round up. Exactly half rounds up only when the kept value
    // is odd. When the kept mantissa is all ones, the increment carries into the exponent, which
    // is the correct next half value.
    if ((mantissa & 0x1fff) > 0x1000 ||
        ((mantissa & 0x1fff) == 0x1000 && (h & 1))) {
      ++h;
    }
    return static_cast<uint16_t>(h);
  }

  // One editor per row; every index the row handles refers to it.
  ModelEditor editor_;
  std::mt19937 rng_;
  uint32_t seed_;
  // -1 means no lift. Finish and Lift test for exactly this value.
  float low_ = -1.0f;
  // Graph input indices in the order Input was called.
  std::vector<int> inputs_;
  // The row being filled; Finish moves it out.
  Case c_;
};

// A mean or sum of n terms of either sign is about sqrt(n) times smaller
// than their mean magnitude, while its rounding bound grows as n times it:
// in half precision from some 50 terms on, one such value is often within
// the bound, which a kernel writing zeros then meets. Rows reducing that
// many take values in [kManyTermsLow, 1], still of both signs.
constexpr int kManyTerms = 49;
// With low = -0.5, Lift maps [-1, 1] onto [-0.5, 1], whose mean is 0.25. A sum of n such terms
// then grows about as n rather than sqrt(n). The threshold of 49 catches the 7x7 pool (49 terms),
// the 8x8 mean (64) and the 120-term reductions over all three axes.
constexpr float kManyTermsLow = -0.5f;

// SAME gives ceil(in / stride) whatever the kernel. VALID gives (in - effective) / stride + 1,
// where effective is the dilated kernel extent. Example: in 9, k 3, dilation 2, VALID stride 1
// gives effective 5 and output 5. SAME in 8 stride 2 gives 4. Every VALID row keeps in >=
// effective.
int OutSize(int in, int k, int stride, int dilation, bool same) {
  const int effective = (k - 1) * dilation + 1;
  return same ? (in + stride - 1) / stride : (in - effective) / stride + 1;
}

// Aggregate order matters to the row tables: batch, h, w, cin, cout, k, stride, dilation, same,
// f16, then the optional kw.
struct ConvAxes {
  int batch, h, w, cin, cout, k, stride, dilation;
  bool same, f16;
  // Kernel width when it differs from the height k (0: square).
  int kw = 0;
  // The height uses k, the width uses this.
  int KernelWidth() const { return kw != 0 ? kw : k; }
};

// Six rows per output count c, 30 in all. cin is taken two entries ahead in kChannels, so c = 1,
// 3, 4, 5, 13 pair with cin 4, 5, 13, 1, 3. The float16 filter flag alternates with the parity of
// i on the stride-2 and 1x1 rows.
std::vector<ConvAxes> ConvRows() {
  std::vector<ConvAxes> rows;
  int i = 0;
  for (int c : kChannels) {
    // Varying the other axes with the channel count keeps the table small.
    const int cin = kChannels[(i + 2) % 5];
    rows.push_back({1, 7, 5, cin, c, 3, 1, 1, true, false});
    rows.push_back({1, 8, 9, cin, c, 3, 2, 1, true, i % 2 == 1});
    // Batch 2, dilation 2, VALID: the dilated 3x3 spans 5, so 9x7 gives a 5x3 output.
    rows.push_back({2, 9, 7, cin, c, 3, 1, 2, false, false});
    rows.push_back({1, 1, 1, cin, c, 1, 1, 1, true, i % 2 == 0});
    rows.push_back({1, 6, 6, cin, c, 3, 2, 1, false, false});
    rows.push_back({2, 5, 8, cin, c, 5, 1, 2, true, false});
    ++i;
  }
  return rows;
}

// Full convolutions only: rectangular and 5x5 kernels, dilation at odd
// widths, stride 2 at odd sizes, 10 output slices.
std::vector<ConvAxes> ConvOnlyRows() {
  // The eleventh value is kw: the first row has a 1x3 kernel and the second a 3x1. The row with 40
  // output channels is ten slices of four, and the last row is batch 2 with a float16 filter.
  return {{1, 6, 7, 8, 12, 1, 1, 1, true, false, 3},
          {1, 7, 6, 8, 12, 3, 1, 1, true, false, 1},
          {1, 9, 9, 5, 8, 5, 1, 1, true, false},
          {1, 7, 9, 8, 8, 3, 1, 2, true, false},
          {1, 9, 11, 8, 6, 3, 2, 1, false, false},
          {1, 11, 9, 4, 8, 3, 2, 1, true, false},
          {1, 5, 5, 8, 40, 3, 1, 1, true, false},
          {2, 6, 5, 12, 8, 3, 1, 1, true, true}};
}

// Row names list batch x h x w x cin, the kernel ("k3", or "k1x3" when kw is set), stride,
// dilation, padding, output channels, and " f16" for half filters.
std::string Describe(const ConvAxes& a) {
  return absl::StrCat(a.batch, "x", a.h, "x", a.w, "x", a.cin, " k", a.k,
                      a.kw != 0 ? absl::StrCat("x", a.kw) : "", " s",
                      a.stride, " d", a.dilation, a.same ? " SAME" : " VALID",
                      " c", a.cout, a.f16 ? " f16" : "");
}

// Conv rows take seeds 1000 on and depthwise rows 2000 on, one per row. Only the conv family
// appends ConvOnlyRows. Depthwise filters are [1, kh, kw, cout] and conv filters [cout, kh, kw,
// cin]; both get a float32 bias of cout values.
std::vector<Case> ConvCases(bool depthwise) {
  std::vector<Case> cases;
  uint32_t seed = depthwise ? 2000 : 1000;
  std::vector<ConvAxes> rows = ConvRows();
  if (!depthwise) {
    for (const ConvAxes& a : ConvOnlyRows()) rows.push_back(a);
  }
  for (ConvAxes a : rows) {
    if (depthwise) a.cin = a.cout;  // multiplier 1 (and 2 on some rows below)
    // Depthwise rows with an odd channel count and a 3x3 kernel use multiplier 2. For c = 5 that
    // means 5 input and 10 output channels. All other rows keep multiplier 1.
    const int multiplier = depthwise && a.cout % 2 == 1 && a.k == 3 ? 2 : 1;
    const int cout = depthwise ? a.cin * multiplier : a.cout;
    const std::string op = depthwise ? "DEPTHWISE_CONV_2D" : "CONV_2D";
    RowBuilder b(depthwise ? "depthwise" : "conv", op, seed++);
    const int in = b.Input({a.batch, a.h, a.w, a.cin});
    const int w = b.Constant(
        depthwise ? std::vector<int>{1, a.k, a.KernelWidth(), cout}
                  : std::vector<int>{cout, a.k, a.KernelWidth(), a.cin},
        a.f16);
    const int bias = b.Constant({cout});
    const int oh = OutSize(a.h, a.k, a.stride, a.dilation, a.same);
    const int ow = OutSize(a.w, a.KernelWidth(), a.stride, a.dilation, a.same);
    const int out = b.Output({a.batch, oh, ow, cout});
    const auto padding = a.same ? tflite::Padding_SAME : tflite::Padding_VALID;
    tflite::BuiltinOptionsUnion options;
    // Only depthwise rows fuse RELU6, so they also check clamping. Conv rows leave the activation
    // at its default.
    if (depthwise) {
      tflite::DepthwiseConv2DOptionsT o;
      o.padding = padding;
      o.stride_w = o.stride_h = a.stride;
      o.dilation_w_factor = o.dilation_h_factor = a.dilation;
      o.depth_multiplier = multiplier;
      o.fused_activation_function = tflite::ActivationFunctionType_RELU6;
      options.Set(std::move(o));
    } else {
      tflite::Conv2DOptionsT o;
      o.padding = padding;
      o.stride_w = o.stride_h = a.stride;
      o.dilation_w_factor = o.dilation_h_factor = a.dilation;
      options.Set(std::move(o));
    }
    // Dilated rows pass 2 as the last argument and the others 1.
    b.editor().AddOperator(
        depthwise ? tflite::BuiltinOperator_DEPTHWISE_CONV_2D
                  : tflite::BuiltinOperator_CONV_2D,
        {in, w, bias}, {out}, std::move(options), a.dilation > 1 ? 2 : 1);
    // Written back so Describe prints the real output channel count, e.g. " c10" for the
    // multiplier-2 row on 5 channels.
    a.cout = cout;
    cases.push_back(b.Finish(absl::StrCat(op, " ", Describe(a),
                                          multiplier > 1 ? " m2" : ""),
                             out));
  }
  return cases;
}

// A zero PAD of height and width in front of a VALID convolution, which the
// engine folds into the convolution's own padding: padding at the end
// makes the output larger than the source. At the top left, the bottom
// right and both; 1x1 and 3x3 windows; strides 1 and 2. Channels straddle
// a slice.
std::vector<Case> PaddedConvCases() {
  // Twelve rows, seeds 1500 on: three pad sets, 1x1 and 3x3 kernels, strides 1 and 2. The pads
  // tensor is [4, 2], with before and after for batch, height, width and channels. Example: pads
  // t1 b2 l2 r1 make 6x5 into 9x8, and a 3x3 stride-2 VALID convolution gives 4x3.
  std::vector<Case> cases;
  uint32_t seed = 1500;
  constexpr int kBatch = 1, kH = 6, kW = 5, kIn = 5, kOut = 7;
  struct Pads {
    int top, bottom, left, right;
  };
  for (const Pads& p : {Pads{1, 0, 2, 0}, Pads{0, 2, 0, 1}, Pads{1, 2, 2, 1}}) {
    for (int k : {1, 3}) {
      for (int stride : {1, 2}) {
        RowBuilder b("conv", "CONV_2D", seed++);
        const int in = b.Input({kBatch, kH, kW, kIn});
        // The padded extents feed both the PAD output tensor and OutSize for the convolution, so
        // the two shapes agree.
        const int ph = kH + p.top + p.bottom, pw = kW + p.left + p.right;
        const int pads = b.IntConstant(
            {4, 2}, {0, 0, p.top, p.bottom, p.left, p.right, 0, 0});
        const int padded =
            b.editor().AddTensor("padded", TensorType_FLOAT32,
                                 {kBatch, ph, pw, kIn});
        tflite::BuiltinOptionsUnion pad_options;
        pad_options.Set(tflite::PadOptionsT());
        b.editor().AddOperator(tflite::BuiltinOperator_PAD, {in, pads},
                               {padded}, std::move(pad_options));
        const int w = b.Constant({kOut, k, k, kIn});
        const int bias = b.Constant({kOut});
        const int out = b.Output({kBatch, OutSize(ph, k, stride, 1, false),
                                  OutSize(pw, k, stride, 1, false), kOut});
        tflite::Conv2DOptionsT o;
        o.padding = tflite::Padding_VALID;
        o.stride_w = o.stride_h = stride;
        tflite::BuiltinOptionsUnion options;
        options.Set(std::move(o));
        b.editor().AddOperator(tflite::BuiltinOperator_CONV_2D,
                               {padded, w, bias}, {out}, std::move(options));
        cases.push_back(b.Finish(
            absl::StrCat("PAD t", p.top, " b", p.bottom, " l", p.left, " r",
                         p.right, " CONV_2D ", kBatch, "x", kH, "x", kW, "x",
                         kIn, " ", k, "x", k, " stride ", stride, " VALID c",
                         kOut),
            out));
      }
    }
  }
  return cases;
}

// Depthwise rows beyond the shared convolution axes: multipliers 2 to 4,
// larger and even filters, odd sizes at stride 2, asymmetric SAME padding,
// 1x1 outputs, unequal strides and dilations, and filters fed at run time.
struct DepthwiseAxes {
  // Aggregate order: batch, h, w, c, m (depth multiplier), k, stride_h, stride_w, dilation_h,
  // dilation_w, same, runtime_filter.
  int batch, h, w, c, m, k, stride_h, stride_w, dilation_h, dilation_w;
  bool same, runtime_filter;
};

// Both depthwise families read one table and keep only the rows whose runtime_filter flag matches.
// The seed advances only for kept rows, so each family numbers its own rows from 2500. Unlike the
// ConvCases depthwise rows, these fuse no activation.
std::vector<Case> DepthwiseCases(bool runtime_filters) {
  std::vector<Case> cases;
  uint32_t seed = 2500;
  for (const DepthwiseAxes& a : std::vector<DepthwiseAxes>{
           {1, 6, 7, 3, 2, 3, 1, 1, 1, 1, true, false},
           {1, 5, 6, 5, 3, 3, 1, 1, 1, 1, true, false},
           {1, 7, 5, 1, 4, 3, 2, 2, 1, 1, true, false},
           {2, 7, 6, 3, 2, 5, 1, 1, 1, 1, true, false},
           {1, 6, 5, 13, 3, 3, 2, 1, 1, 1, false, false},
           {1, 9, 8, 4, 1, 5, 1, 1, 1, 1, true, false},
           {1, 10, 9, 5, 1, 7, 1, 1, 1, 1, true, false},
           {1, 6, 7, 3, 1, 4, 1, 1, 1, 1, true, false},
           {1, 9, 9, 3, 1, 3, 1, 1, 2, 2, true, false},
           {1, 12, 9, 3, 1, 5, 1, 1, 2, 2, true, false},
           {1, 9, 7, 5, 1, 3, 2, 2, 1, 1, true, false},
           {1, 9, 7, 4, 1, 3, 2, 2, 1, 1, false, false},
           {1, 8, 8, 13, 1, 3, 2, 2, 1, 1, true, false},
           {1, 9, 8, 4, 1, 5, 2, 2, 1, 1, true, false},
           {1, 9, 8, 5, 1, 3, 2, 1, 1, 1, true, false},
           {1, 10, 11, 4, 1, 3, 2, 1, 1, 2, true, false},
           {1, 3, 3, 5, 1, 3, 1, 1, 1, 1, false, false},
           {1, 1, 1, 13, 1, 3, 1, 1, 1, 1, true, false},
           {1, 1, 6, 4, 1, 3, 1, 1, 1, 1, true, false},
           {1, 2, 6, 5, 1, 3, 1, 1, 1, 1, true, false},
           {2, 6, 5, 5, 1, 3, 1, 1, 1, 1, true, false},
           {1, 6, 7, 5, 1, 3, 1, 1, 1, 1, true, true},
           {2, 7, 6, 4, 1, 5, 2, 2, 1, 1, false, true},
           {1, 5, 5, 13, 1, 3, 1, 1, 2, 2, true, true},
       }) {
    // Rows of the other family are skipped without taking a seed.
    if (a.runtime_filter != runtime_filters) continue;
    RowBuilder b("depthwise", "DEPTHWISE_CONV_2D", seed++);
    // Output channels are c times the multiplier. Example: 13 channels with m 3 give 39; at 6x5,
    // stride 2 by 1, VALID, the 3x3 output is 2x3.
    const int cout = a.c * a.m;
    const int in = b.Input({a.batch, a.h, a.w, a.c});
    // A run-time filter is a second graph input (in1), so Finish fills it with random values like
    // the image. A constant filter is drawn from the row's generator instead.
    const int w = a.runtime_filter ? b.Input({1, a.k, a.k, cout})
                                   : b.Constant({1, a.k, a.k, cout});
    const int bias = b.Constant({cout});
    const int oh = OutSize(a.h, a.k, a.stride_h, a.dilation_h, a.same);
    const int ow = OutSize(a.w, a.k, a.stride_w, a.dilation_w, a.same);
    const int out = b.Output({a.batch, oh, ow, cout});
    tflite::DepthwiseConv2DOptionsT o;
    o.padding = a.same ? tflite::Padding_SAME : tflite::Padding_VALID;
    o.stride_h = a.stride_h;
    o.stride_w = a.stride_w;
    o.dilation_h_factor = a.dilation_h;
    o.dilation_w_factor = a.dilation_w;
    o.depth_multiplier = a.m;
    tflite::BuiltinOptionsUnion options;
    options.Set(std::move(o));
    // Either dilation above 1 marks the row as dilated, which selects 2 for the last AddOperator
    // argument.
    const bool dilated = a.dilation_h > 1 || a.dilation_w > 1;
    b.editor().AddOperator(tflite::BuiltinOperator_DEPTHWISE_CONV_2D,
                           {in, w, bias}, {out}, std::move(options),
                           dilated ? 2 : 1);
    cases.push_back(b.Finish(
        absl::StrCat("DEPTHWISE_CONV_2D ", a.batch, "x", a.h, "x", a.w, "x",
                     a.c, " k", a.k, " s", a.stride_h, ",", a.stride_w, " d",
                     a.dilation_h, ",", a.dilation_w,
                     a.same ? " SAME" : " VALID", " m", a.m,
                     a.runtime_filter ? " run-time filter" : ""),
        out));
  }
  return cases;
}

// 100 rows, seeds 3000 to 3099: five output counts, four input widths and five batch sizes.
// Weights are [cout, cin], and only the cin = 13 rows store them as float16 behind DEQUANTIZE,
// which the " f16" suffix records.
std::vector<Case> FullyConnectedCases() {
  std::vector<Case> cases;
  uint32_t seed = 3000;
  for (int cout : kChannels) {
    for (int cin : {1, 5, 13, 64}) {
      // Batches are the positions a GPU kernel unrolls: one, a few, more
      // than eight (one reduction pass each) and sixteen.
      for (int batch : {1, 2, 3, 9, 16}) {
        RowBuilder b("fully_connected", "FULLY_CONNECTED", seed++);
        const int in = b.Input({batch, cin});
        const int w = b.Constant({cout, cin}, cin == 13);
        const int bias = b.Constant({cout});
        const int out = b.Output({batch, cout});
        tflite::FullyConnectedOptionsT o;
        tflite::BuiltinOptionsUnion options;
        options.Set(std::move(o));
        b.editor().AddOperator(tflite::BuiltinOperator_FULLY_CONNECTED,
                               {in, w, bias}, {out}, std::move(options));
        cases.push_back(b.Finish(
            absl::StrCat("FULLY_CONNECTED ", batch, "x", cin, " c", cout,
                         cin == 13 ? " f16" : ""),
            out));
      }
    }
  }
  return cases;
}

// One operator of `code` on `inputs` into an output of `shape`.
int AddOp(RowBuilder& b, tflite::BuiltinOperator code, std::vector<int> inputs,
          const std::vector<int>& shape,
          tflite::BuiltinOptionsUnion options = {}) {
  // Each call adds a new float tensor named "out" as the operator's only output. An empty options
  // union is the default for operators that take no options.
  const int out = b.Output(shape);
  b.editor().AddOperator(code, std::move(inputs), {out}, std::move(options));
  return out;
}

// The rows of the elementwise kernels beyond ADD, MUL and SUB: every
// one-input operator, the other two-operand ones, comparisons (cast back
// to float), constants and tensors broadcast from either side, the
// rectifiers.
void AppendElementwiseRows(std::vector<Case>* cases, uint32_t* seed) {
  using tflite::BuiltinOperator;
  // Continues the seed counter from ElementwiseCases through the pointer. Each channel count adds
  // 45 rows: 12 one-input operators, LEAKY_RELU, 2 PRELU, 4 two-tensor operators, 2 POW, 6
  // comparisons, 10 constant-operand rows and 8 broadcast rows.
  for (int c : kChannels) {
    const std::vector<int> shape = {1, 3, 4, c};
    const std::string dims = absl::StrCat(" 1x3x4x", c);
    for (auto [code, name] :
         {std::pair{tflite::BuiltinOperator_ABS, "ABS"},
          std::pair{tflite::BuiltinOperator_COS, "COS"},
          std::pair{tflite::BuiltinOperator_ELU, "ELU"},
          std::pair{tflite::BuiltinOperator_EXP, "EXP"},
          std::pair{tflite::BuiltinOperator_LOG, "LOG"},
          std::pair{tflite::BuiltinOperator_NEG, "NEG"},
          std::pair{tflite::BuiltinOperator_RSQRT, "RSQRT"},
          std::pair{tflite::BuiltinOperator_SIN, "SIN"},
          std::pair{tflite::BuiltinOperator_SQRT, "SQRT"},
          std::pair{tflite::BuiltinOperator_SQUARE, "SQUARE"},
          std::pair{tflite::BuiltinOperator_RELU, "RELU"},
          std::pair{tflite::BuiltinOperator_RELU_N1_TO_1, "RELU_N1_TO_1"}}) {
      RowBuilder b("elementwise", name, (*seed)++);
      const int x = b.Input(shape);
      // Logarithms and roots of the positive half only: below zero the
      // reference and the GPU each give their own NaN.
      const bool positive = code == tflite::BuiltinOperator_LOG ||
                            code == tflite::BuiltinOperator_RSQRT ||
                            code == tflite::BuiltinOperator_SQRT;
      // ABS is placed in front of LOG, RSQRT and SQRT. The row then has two operators, and the
      // tested one reads non-negative values.
      const int in = positive ? AddOp(b, tflite::BuiltinOperator_ABS, {x}, shape)
                              : x;
      const int out = AddOp(b, code, {in}, shape);
      cases->push_back(b.Finish(absl::StrCat(name, dims), out));
    }
    {
      RowBuilder b("elementwise", "LEAKY_RELU", (*seed)++);
      tflite::LeakyReluOptionsT o;
      // A fixed slope of 0.2 below zero.
      o.alpha = 0.2f;
      tflite::BuiltinOptionsUnion options;
      options.Set(std::move(o));
      const int out = AddOp(b, tflite::BuiltinOperator_LEAKY_RELU,
                            {b.Input(shape)}, shape, std::move(options));
      cases->push_back(b.Finish(absl::StrCat("LEAKY_RELU", dims), out));
    }
    // PReLU: per channel, per position and channel.
    for (const auto& [alpha, form] :
         {std::pair{std::vector<int>{c}, "per-channel"},
          std::pair{std::vector<int>{3, 4, c}, "HWC"}}) {
      RowBuilder b("elementwise", "PRELU", (*seed)++);
      const int x = b.Input(shape);
      // `alpha` is the constant's shape here: [c] for one slope per channel, [3, 4, c] for one per
      // position and channel.
      const int a = b.Constant(alpha);
      const int out = AddOp(b, tflite::BuiltinOperator_PRELU, {x, a}, shape);
      cases->push_back(b.Finish(absl::StrCat("PRELU", dims, " ", form), out));
    }
    // Two tensors of one shape.
    for (auto [code, name] :
         {std::pair{tflite::BuiltinOperator_DIV, "DIV"},
          std::pair{tflite::BuiltinOperator_MAXIMUM, "MAXIMUM"},
          std::pair{tflite::BuiltinOperator_MINIMUM, "MINIMUM"},
          std::pair{tflite::BuiltinOperator_SQUARED_DIFFERENCE,
                    "SQUARED_DIFFERENCE"}}) {
      RowBuilder b("elementwise", name, (*seed)++);
      tflite::BuiltinOptionsUnion options;
      // Only DIV carries an options table here; MAXIMUM, MINIMUM and SQUARED_DIFFERENCE are added
      // without options.
      if (code == tflite::BuiltinOperator_DIV) options.Set(tflite::DivOptionsT());
      const int out = AddOp(b, code, {b.Input(shape), b.Input(shape)}, shape,
                            std::move(options));
      cases->push_back(b.Finish(absl::StrCat(name, dims), out));
    }
    // POW of a non-negative base: by a tensor, and by the constant 3.
    for (bool cube : {false, true}) {
      RowBuilder b("elementwise", "POW", (*seed)++);
      // The base goes through ABS, so a tensor exponent never meets a negative base.
      const int base = AddOp(b, tflite::BuiltinOperator_ABS, {b.Input(shape)},
                             shape);
      // The constant exponent is a one-element tensor, broadcast over every position.
      const int exponent =
          cube ? b.editor().AddConstTensor("three", TensorType_FLOAT32, {1},
                                           std::vector<float>{3.0f})
               : b.Input(shape);
      const int out =
          AddOp(b, tflite::BuiltinOperator_POW, {base, exponent}, shape);
      cases->push_back(
          b.Finish(absl::StrCat("POW", dims, cube ? " cube" : ""), out));
    }
    // Comparisons, whose bool results are cast to float.
    for (auto [code, name] :
         {std::pair{tflite::BuiltinOperator_EQUAL, "EQUAL"},
          std::pair{tflite::BuiltinOperator_NOT_EQUAL, "NOT_EQUAL"},
          std::pair{tflite::BuiltinOperator_GREATER, "GREATER"},
          std::pair{tflite::BuiltinOperator_GREATER_EQUAL, "GREATER_EQUAL"},
          std::pair{tflite::BuiltinOperator_LESS, "LESS"},
          std::pair{tflite::BuiltinOperator_LESS_EQUAL, "LESS_EQUAL"}}) {
      RowBuilder b("elementwise", name, (*seed)++);
      const int x = b.Input(shape);
      // Against x itself rectified or negated: both results occur, and no
      // rounding of half-precision storage can turn one into the other.
      const int y = AddOp(b,
                          code == tflite::BuiltinOperator_EQUAL ||
                                  code == tflite::BuiltinOperator_NOT_EQUAL
                              ? tflite::BuiltinOperator_RELU
                              : tflite::BuiltinOperator_NEG,
                          {x}, shape);
      // The comparison writes a BOOL tensor "flags". CAST then turns it into the float tensor that
      // the row compares, so the output stays float like every other row here.
      const int flags = b.editor().AddTensor("flags", tflite::TensorType_BOOL,
                                             shape);
      b.editor().AddOperator(code, {x, y}, {flags});
      const int out = AddOp(b, tflite::BuiltinOperator_CAST, {flags}, shape);
      cases->push_back(b.Finish(absl::StrCat(name, dims, " as float"), out));
    }
    // Constants on either side: a scalar, per channel, and HWC of
    // 1x1xWx1, HxWx1 and HxWxC.
    for (const auto& [constant, form] :
         {std::pair{std::vector<int>{1}, "scalar"},
          std::pair{std::vector<int>{c}, "per-channel"},
          std::pair{std::vector<int>{1, 1, 4, 1}, "1x1xWx1"},
          std::pair{std::vector<int>{1, 3, 4, 1}, "HxWx1"},
          std::pair{std::vector<int>{1, 3, 4, c}, "HxWxC"}}) {
      // For each constant form there are two rows: SUB with the constant as the first operand, and
      // DIV with the constant as the divisor. So operand order is exercised on a non-commutative
      // operator in both directions.
      for (bool first : {false, true}) {
        const auto code = first ? tflite::BuiltinOperator_SUB
                                : tflite::BuiltinOperator_DIV;
        const char* name = first ? "SUB" : "DIV";
        RowBuilder b("elementwise", name, (*seed)++);
        const int x = b.Input(shape);
        // The constant shapes range from one value to a full 1x3x4xc tensor, so the same SUB or
        // DIV runs with every broadcast pattern the engine must handle.
        const int k = b.Constant(constant);
        tflite::BuiltinOptionsUnion options;
        if (first) {
          options.Set(tflite::SubOptionsT());
        } else {
          options.Set(tflite::DivOptionsT());
        }
        const int out =
            AddOp(b, code, first ? std::vector<int>{k, x} : std::vector<int>{x, k},
                  shape, std::move(options));
        cases->push_back(b.Finish(
            absl::StrCat(name, dims, " ", form, first ? " constant first"
                                                      : " constant second"),
            out));
      }
    }
    // Tensors broadcast against 1xHxWxC, from either side, and batch 1
    // against 2.
    for (const auto& [small, big, form] :
         {std::tuple{std::vector<int>{1, 1, 1, c}, shape, "1x1x1xC"},
          std::tuple{std::vector<int>{1, 3, 4, 1}, shape, "1xHxWx1"},
          std::tuple{std::vector<int>{1, 1, 4, c}, shape, "1x1xWxC"},
          std::tuple{shape, std::vector<int>{2, 3, 4, c}, "batch 1 against 2"}}) {
      // Both operand orders for each broadcast, since MAXIMUM's output must not depend on which
      // side is broadcast.
      for (bool small_first : {false, true}) {
        RowBuilder b("elementwise", "MAXIMUM", (*seed)++);
        const int s = b.Input(small);
        const int l = b.Input(big);
        const int out = AddOp(b, tflite::BuiltinOperator_MAXIMUM,
                              small_first ? std::vector<int>{s, l}
                                          : std::vector<int>{l, s},
                              big);
        cases->push_back(b.Finish(
            absl::StrCat("MAXIMUM", dims, " ", form,
                         small_first ? " first" : " second"),
            out));
      }
    }
  }
}

// ADD, MUL and SUB over five channel counts and four forms: 60 rows, seeds 4000 to 4059. Then 20
// activation rows, and AppendElementwiseRows continues from 4080. Every ADD fuses RELU, so it also
// checks clamping.
std::vector<Case> ElementwiseCases() {
  std::vector<Case> cases;
  uint32_t seed = 4000;
  const std::pair<tflite::BuiltinOperator, const char*> ops[] = {
      {tflite::BuiltinOperator_ADD, "ADD"},
      {tflite::BuiltinOperator_MUL, "MUL"},
      {tflite::BuiltinOperator_SUB, "SUB"}};
  for (const auto& [code, name] : ops) {
    for (int c : kChannels) {
      for (int form = 0; form < 4; ++form) {
        // 0: two inputs; 1: constant second; 2: constant first;
        // 3: per-channel constant (broadcast), batch 2.
        RowBuilder b("elementwise", name, seed++);
        // Form 3 alone uses batch 2, so the per-channel constant broadcasts across batch as well
        // as space.
        const int batch = form == 3 ? 2 : 1;
        const std::vector<int> shape = {batch, 5, 3, c};
        const int x = b.Input(shape);
        int y;
        if (form == 0) {
          y = b.Input(shape);
        } else {
          // Form 2 stores its constant as float16 behind DEQUANTIZE, which is the "f16" in its
          // name. Form 3's constant is only [c], e.g. 5 values against a [2, 5, 3, 5] input.
          y = b.Constant(form == 3 ? std::vector<int>{c} : shape, form == 2);
        }
        const int out = b.Output(shape);
        // Form 2 puts the constant first; this matters for SUB, where it computes constant minus
        // input.
        std::vector<int> inputs = form == 2 ? std::vector<int>{y, x}
                                            : std::vector<int>{x, y};
        tflite::BuiltinOptionsUnion options;
        if (code == tflite::BuiltinOperator_ADD) {
          tflite::AddOptionsT o;
          o.fused_activation_function = tflite::ActivationFunctionType_RELU;
          options.Set(std::move(o));
        } else if (code == tflite::BuiltinOperator_MUL) {
          options.Set(tflite::MulOptionsT());
        } else {
          options.Set(tflite::SubOptionsT());
        }
        b.editor().AddOperator(code, inputs, {out}, std::move(options));
        // Indexed by form, so its order must follow the four forms above.
        static const char* kForms[] = {"two inputs", "constant second",
                                       "constant first f16",
                                       "per-channel constant"};
        cases.push_back(b.Finish(
            absl::StrCat(name, " ", batch, "x5x3x", c, " ", kForms[form]),
            out));
      }
    }
  }
  // Four activations on [1, 4, 3, c] for each channel count, added without options.
  for (int c : kChannels) {
    for (auto [code, name] :
         {std::pair{tflite::BuiltinOperator_LOGISTIC, "LOGISTIC"},
          std::pair{tflite::BuiltinOperator_TANH, "TANH"},
          std::pair{tflite::BuiltinOperator_RELU6, "RELU6"},
          std::pair{tflite::BuiltinOperator_HARD_SWISH, "HARD_SWISH"}}) {
      RowBuilder b("elementwise", name, seed++);
      const int x = b.Input({1, 4, 3, c});
      const int out = b.Output({1, 4, 3, c});
      b.editor().AddOperator(code, {x}, {out});
      cases.push_back(b.Finish(absl::StrCat(name, " 1x4x3x", c), out));
    }
  }
  AppendElementwiseRows(&cases, &seed);
  return cases;
}

// 40 rows, seeds 5000 on: five channel counts, average and max, and four window shapes. c = 5 runs
// at batch 2. The third shape is a 3x3 SAME window over a 1x1 image, so most of its window is
// padding.
std::vector<Case> PoolCases() {
  std::vector<Case> cases;
  uint32_t seed = 5000;
  for (int c : kChannels) {
    for (bool average : {true, false}) {
      for (auto [k, stride, same, h, w] :
           {std::tuple{2, 2, false, 8, 6}, std::tuple{3, 2, true, 7, 5},
            std::tuple{3, 1, true, 1, 1}, std::tuple{7, 1, false, 7, 7}}) {
        const char* name = average ? "AVERAGE_POOL_2D" : "MAX_POOL_2D";
        RowBuilder b("pool", name, seed++);
        // Only the 7x7 average pool reaches 49 terms (one 1x1 output over the whole 7x7 input). It
        // alone takes the [-0.5, 1] inputs.
        if (average && k * k >= kManyTerms) b.SetLow(kManyTermsLow);
        const int batch = c == 5 ? 2 : 1;
        const int x = b.Input({batch, h, w, c});
        const int out = b.Output({batch, OutSize(h, k, stride, 1, same),
                                  OutSize(w, k, stride, 1, same), c});
        tflite::Pool2DOptionsT o;
        o.padding = same ? tflite::Padding_SAME : tflite::Padding_VALID;
        o.stride_w = o.stride_h = stride;
        o.filter_width = o.filter_height = k;
        tflite::BuiltinOptionsUnion options;
        options.Set(std::move(o));
        b.editor().AddOperator(average ? tflite::BuiltinOperator_AVERAGE_POOL_2D
                                       : tflite::BuiltinOperator_MAX_POOL_2D,
                               {x}, {out}, std::move(options));
        cases.push_back(b.Finish(
            absl::StrCat(name, " ", batch, "x", h, "x", w, "x", c, " k", k,
                         " s", stride, same ? " SAME" : " VALID"),
            out));
      }
    }
  }
  return cases;
}

// The first loop gives 20 bilinear rows. The second adds 12 more, nearest then bilinear, with
// seeds continuing from the same counter. The output size is an int32 constant [oh, ow] that
// matches the output tensor.
std::vector<Case> ResizeCases() {
  std::vector<Case> cases;
  uint32_t seed = 6000;
  for (int c : kChannels) {
    for (auto [h, w, oh, ow, align, half] :
         {std::tuple{5, 3, 10, 6, false, false}, std::tuple{4, 4, 7, 9, true, false},
          std::tuple{3, 5, 8, 8, false, true}, std::tuple{1, 1, 3, 2, false, false}}) {
      RowBuilder b("resize", "RESIZE_BILINEAR", seed++);
      const int x = b.Input({1, h, w, c});
      const int size = b.IntConstant({2}, {oh, ow});
      const int out = b.Output({1, oh, ow, c});
      tflite::ResizeBilinearOptionsT o;
      o.align_corners = align;
      o.half_pixel_centers = half;
      tflite::BuiltinOptionsUnion options;
      options.Set(std::move(o));
      // align_corners rows pass 1 as the last argument and the others 3.
      b.editor().AddOperator(tflite::BuiltinOperator_RESIZE_BILINEAR,
                             {x, size}, {out}, std::move(options), align ? 1 : 3);
      cases.push_back(b.Finish(
          absl::StrCat("RESIZE_BILINEAR ", h, "x", w, "x", c, " to ", oh, "x",
                       ow, align ? " align_corners" : "",
                       half ? " half_pixel" : ""),
          out));
    }
  }
  // Both samplings with each flag, downscaling, a 1x1 source and batch 2.
  for (bool nearest : {true, false}) {
    for (auto [batch, h, w, oh, ow, c, align, half] :
         {std::tuple{1, 3, 5, 7, 9, 3, false, false},
          std::tuple{1, 3, 5, 7, 9, 5, true, false},
          std::tuple{1, 3, 5, 7, 9, 6, false, true},
          std::tuple{1, 4, 4, 2, 2, 4, false, false},
          std::tuple{1, 1, 1, 3, 4, 5, true, false},
          std::tuple{2, 4, 3, 6, 5, 3, false, true}}) {
      const char* op = nearest ? "RESIZE_NEAREST_NEIGHBOR" : "RESIZE_BILINEAR";
      RowBuilder b("resize", op, seed++);
      const int x = b.Input({batch, h, w, c});
      const int size = b.IntConstant({2}, {oh, ow});
      const int out = b.Output({batch, oh, ow, c});
      tflite::BuiltinOptionsUnion options;
      if (nearest) {
        tflite::ResizeNearestNeighborOptionsT o;
        o.align_corners = align;
        o.half_pixel_centers = half;
        options.Set(std::move(o));
      } else {
        tflite::ResizeBilinearOptionsT o;
        o.align_corners = align;
        o.half_pixel_centers = half;
        options.Set(std::move(o));
      }
      b.editor().AddOperator(nearest
                                 ? tflite::BuiltinOperator_RESIZE_NEAREST_NEIGHBOR
                                 : tflite::BuiltinOperator_RESIZE_BILINEAR,
                             {x, size}, {out}, std::move(options),
                             align ? 1 : 3);
      cases.push_back(b.Finish(
          absl::StrCat(op, " ", batch, "x", h, "x", w, "x", c, " to ", oh,
                       "x", ow, align ? " align_corners" : "",
                       half ? " half_pixel" : ""),
          out));
    }
  }
  return cases;
}

// Twelve single-position rows first, from 1 to 1001 channels at batches 1 and 2. Then seven rows
// with several positions. All use beta 1, and each softmax runs over the channel axis of its
// position.
std::vector<Case> SoftmaxCases() {
  std::vector<Case> cases;
  uint32_t seed = 7000;
  for (int c : {1, 3, 4, 5, 13, 1001}) {
    for (int batch : {1, 2}) {
      RowBuilder b("softmax", "SOFTMAX", seed++);
      const int x = b.Input({batch, 1, 1, c});
      const int out = b.Output({batch, 1, 1, c});
      tflite::SoftmaxOptionsT o;
      o.beta = 1.0f;
      tflite::BuiltinOptionsUnion options;
      options.Set(std::move(o));
      b.editor().AddOperator(tflite::BuiltinOperator_SOFTMAX, {x}, {out},
                             std::move(options));
      cases.push_back(
          b.Finish(absl::StrCat("SOFTMAX ", batch, "x1x1x", c), out));
    }
  }
  // Many positions, and long channel vectors around the kernels' borders:
  // 8 positions with 8191 and 8192 channels, 4x8 with 1024 (partial sums
  // in local memory).
  for (auto [batch, h, w, c] :
       {std::tuple{1, 1, 1, 1000}, std::tuple{2, 3, 5, 13},
        std::tuple{1, 4, 8, 5}, std::tuple{1, 2, 4, 8191},
        std::tuple{1, 2, 4, 8192}, std::tuple{1, 4, 8, 1024},
        std::tuple{2, 2, 3, 300}}) {
    RowBuilder b("softmax", "SOFTMAX", seed++);
    const int x = b.Input({batch, h, w, c});
    const int out = b.Output({batch, h, w, c});
    tflite::SoftmaxOptionsT o;
    o.beta = 1.0f;
    tflite::BuiltinOptionsUnion options;
    options.Set(std::move(o));
    b.editor().AddOperator(tflite::BuiltinOperator_SOFTMAX, {x}, {out},
                           std::move(options));
    cases.push_back(b.Finish(
        absl::StrCat("SOFTMAX ", batch, "x", h, "x", w, "x", c), out));
  }
  return cases;
}

// Spatial means over axes 1 and 2, seeds 8000 on. keep_dims rows output [batch, 1, 1, c] and the
// others [batch, c]. c = 3 runs at batch 2. Only the 8x8 shape (64 terms) reaches kManyTerms.
std::vector<Case> MeanCases() {
  std::vector<Case> cases;
  uint32_t seed = 8000;
  for (int c : kChannels) {
    for (auto [h, w, keep] : {std::tuple{7, 5, true}, std::tuple{1, 1, true},
                              std::tuple{8, 8, false}}) {
      RowBuilder b("mean", "MEAN", seed++);
      if (h * w >= kManyTerms) b.SetLow(kManyTermsLow);
      const int batch = c == 3 ? 2 : 1;
      const int x = b.Input({batch, h, w, c});
      const int axes = b.IntConstant({2}, {1, 2});
      const int out = b.Output(keep ? std::vector<int>{batch, 1, 1, c}
                                    : std::vector<int>{batch, c});
      tflite::ReducerOptionsT o;
      o.keep_dims = keep;
      tflite::BuiltinOptionsUnion options;
      options.Set(std::move(o));
      b.editor().AddOperator(tflite::BuiltinOperator_MEAN, {x, axes}, {out},
                             std::move(options));
      cases.push_back(b.Finish(absl::StrCat("MEAN ", batch, "x", h, "x", w,
                                            "x", c, keep ? " keep_dims" : ""),
                               out));
    }
  }
  // Every reduction over channels, space, one spatial axis and all three,
  // on 6 channels (a partial last slice).
  struct Reducer {
    const char* name;
    tflite::BuiltinOperator op;
  };
  // Five reducers times five axis sets give 25 rows on a 1x5x4x6 input. Each reduced axis becomes
  // 1 in the output, so axes {1, 2} give [1, 1, 1, 6].
  for (const Reducer& r : {Reducer{"MEAN", tflite::BuiltinOperator_MEAN},
                           Reducer{"SUM", tflite::BuiltinOperator_SUM},
                           Reducer{"REDUCE_PROD",
                                   tflite::BuiltinOperator_REDUCE_PROD},
                           Reducer{"REDUCE_MAX", tflite::BuiltinOperator_REDUCE_MAX},
                           Reducer{"REDUCE_MIN",
                                   tflite::BuiltinOperator_REDUCE_MIN}}) {
    for (const std::vector<int32_t>& axes :
         {std::vector<int32_t>{3}, std::vector<int32_t>{1, 2},
          std::vector<int32_t>{1}, std::vector<int32_t>{2},
          std::vector<int32_t>{1, 2, 3}}) {
      RowBuilder b("mean", r.name, seed++);
      // MEAN and SUM over all three axes reduce 5 * 4 * 6 = 120 terms, so they take the lifted
      // inputs. PROD, MAX and MIN keep [-1, 1].
      if (axes.size() == 3 && (r.op == tflite::BuiltinOperator_MEAN ||
                               r.op == tflite::BuiltinOperator_SUM)) {
        b.SetLow(kManyTermsLow);
      }
      std::vector<int> shape = {1, 5, 4, 6};
      const int x = b.Input(shape);
      const int axis = b.IntConstant({static_cast<int>(axes.size())}, axes);
      // The int32 axis constant is made before the shape is overwritten, so it still lists the
      // original axes.
      for (int a : axes) shape[a] = 1;
      const int out = b.Output(shape);
      tflite::ReducerOptionsT o;
      o.keep_dims = true;
      tflite::BuiltinOptionsUnion options;
      options.Set(std::move(o));
      b.editor().AddOperator(r.op, {x, axis}, {out}, std::move(options));
      Case row = b.Finish(
          absl::StrCat(r.name, " 1x5x4x6 over ", absl::StrJoin(axes, ","),
                       " keep_dims"),
          out);
      // Rewrites the float input that Finish drew, keeping each value's sign and mapping its
      // magnitude into [0.9, 1.1]. Example: -0.5 becomes -1.0 and 0.25 becomes 0.95. The emptiness
      // test covers a failed RandomInputs.
      if (r.op == tflite::BuiltinOperator_REDUCE_PROD && !row.inputs.empty()) {
        // Factors near 1, of either sign: a product of up to 120 of them
        // stays a normal number even in half precision, where factors in
        // [-1, 1] underflow to zero on both sides and compare nothing.
        TensorData& in = row.inputs[0];
        for (size_t i = 0; i + 4 <= in.bytes.size(); i += 4) {
          float v;
          std::memcpy(&v, &in.bytes[i], 4);
          v = std::copysign(0.9f + 0.2f * std::abs(v), v);
          std::memcpy(&in.bytes[i], &v, 4);
        }
      }
      cases.push_back(std::move(row));
    }
  }
  return cases;
}

// The data-movement rows beyond the first three: concatenation along each
// axis (12 inputs among them), zero and mirror padding, both reshapes,
// transposes, tiles, space and depth, slices, splits, one-hot, select and
// the cumulative sum.
template <typename Options>
tflite::BuiltinOptionsUnion Opts(Options o) {
  // Wraps one options object in a BuiltinOptionsUnion, so options can be passed inline as AddOp's
  // last argument.
  tflite::BuiltinOptionsUnion options;
  options.Set(std::move(o));
  return options;
}

// Seeds come from MovementCases' second counter (9500 on). The concat lambda turns each listed
// shape into a graph input. The caller passes an output shape that must equal the inputs summed
// along `axis`, e.g. twelve 1x2x2x3 inputs give 36 channels.
void AppendMovementRows(std::vector<Case>* cases, uint32_t* seed) {
  using tflite::BuiltinOperator;
  const auto concat = [&](const std::vector<std::vector<int>>& ins, int axis,
                          const std::vector<int>& out_shape,
                          const std::string& name) {
    RowBuilder b("movement", "CONCATENATION", (*seed)++);
    std::vector<int> inputs;
    for (const std::vector<int>& in : ins) inputs.push_back(b.Input(in));
    tflite::ConcatenationOptionsT o;
    o.axis = axis;
    const int out = AddOp(b, tflite::BuiltinOperator_CONCATENATION, inputs,
                          out_shape, Opts(std::move(o)));
    cases->push_back(b.Finish(name, out));
  };
  concat({{1, 2, 3, 3}, {1, 2, 3, 5}}, 3, {1, 2, 3, 8},
         "CONCATENATION channels 3 + 5");
  concat({{2, 2, 3, 3}, {2, 2, 3, 3}}, 3, {2, 2, 3, 6},
         "CONCATENATION channels 3 + 3 batch 2");
  concat({{1, 2, 3, 4}, {1, 2, 3, 8}}, 3, {1, 2, 3, 12},
         "CONCATENATION channels 4 + 8");
  concat(std::vector<std::vector<int>>(12, {1, 2, 2, 3}), 3, {1, 2, 2, 36},
         "CONCATENATION 12 inputs of 3 channels");
  for (int c : kChannels) {
    concat({{1, 2, 3, c}, {1, 2, 5, c}}, 2, {1, 2, 8, c},
           absl::StrCat("CONCATENATION width 3 + 5 of ", c));
    concat({{2, 1, 3, c}, {2, 3, 3, c}}, 1, {2, 4, 3, c},
           absl::StrCat("CONCATENATION height 1 + 3 of ", c, " batch 2"));
    concat({{1, 2, 3, c}, {2, 2, 3, c}}, 0, {3, 2, 3, c},
           absl::StrCat("CONCATENATION batch 1 + 2 of ", c));
  }
  // Pads are row-major [4, 2]: before and after for batch, height, width and channels. The output
  // adds both to each dimension. Example: {2, 2, 3, c} with batch pads 1 and 2 gives batch 5, and
  // MIRROR_PAD by 2 on each side of width 3 gives width 7.
  const auto pad = [&](BuiltinOperator code, const std::vector<int>& in,
                       const std::vector<int32_t>& pads, bool mirror,
                       const std::string& name) {
    RowBuilder b("movement", mirror ? "MIRROR_PAD" : "PAD", (*seed)++);
    const int x = b.Input(in);
    const int p = b.IntConstant({4, 2}, pads);
    std::vector<int> out_shape = in;
    for (int i = 0; i < 4; ++i) out_shape[i] += pads[2 * i] + pads[2 * i + 1];
    tflite::BuiltinOptionsUnion options;
    if (mirror) {
      tflite::MirrorPadOptionsT o;
      o.mode = tflite::MirrorPadMode_REFLECT;
      options = Opts(std::move(o));
    } else {
      options = Opts(tflite::PadOptionsT());
    }
    const int out = AddOp(b, code, {x, p}, out_shape, std::move(options));
    cases->push_back(b.Finish(name, out));
  };
  const auto kPad = tflite::BuiltinOperator_PAD;
  const auto kMirror = tflite::BuiltinOperator_MIRROR_PAD;
  for (int c : kChannels) {
    pad(kPad, {2, 2, 3, c}, {1, 2, 0, 0, 0, 0, 0, 0}, false,
        absl::StrCat("PAD batch 1 and 2 of ", c));
    pad(kMirror, {1, 3, 3, c}, {0, 0, 1, 1, 2, 2, 0, 0}, true,
        absl::StrCat("MIRROR_PAD REFLECT width 3 by 2 of ", c));
    pad(kMirror, {3, 2, 2, c}, {1, 1, 0, 0, 0, 0, 0, 0}, true,
        absl::StrCat("MIRROR_PAD REFLECT batch of ", c));
  }
  // Channel padding rows: 1 before and 2 after on 3 channels, 4 before on 3 and on 8, and
  // reflection by 2 and 3 on 5 channels.
  pad(kPad, {1, 2, 3, 3}, {0, 0, 0, 0, 0, 0, 1, 2}, false,
      "PAD channels 1 before and 2 after on 3");
  pad(kPad, {1, 2, 3, 3}, {0, 0, 0, 0, 0, 0, 4, 0}, false,
      "PAD channels 4 before on 3");
  pad(kPad, {2, 2, 3, 8}, {0, 0, 0, 0, 0, 0, 4, 0}, false,
      "PAD channels 4 before on 8");
  pad(kMirror, {1, 2, 3, 5}, {0, 0, 0, 0, 0, 0, 2, 3}, true,
      "MIRROR_PAD REFLECT channels 2 and 3 on 5");
  // Each reshape keeps the element count, e.g. 1x2x3x5 and 1x3x2x5 are both 30 values. The target
  // is given both as an int32 shape tensor and as new_shape in the options.
  for (const auto& [in, to] :
       {std::pair{std::vector<int>{1, 2, 3, 5}, std::vector<int>{1, 3, 2, 5}},
        std::pair{std::vector<int>{1, 4, 4, 8}, std::vector<int>{1, 2, 8, 8}},
        std::pair{std::vector<int>{2, 3, 1, 4}, std::vector<int>{1, 6, 1, 4}},
        std::pair{std::vector<int>{1, 1, 3, 13}, std::vector<int>{1, 3, 13, 1}}}) {
    RowBuilder b("movement", "RESHAPE", (*seed)++);
    const int x = b.Input(in);
    const int shape = b.IntConstant({4}, {to[0], to[1], to[2], to[3]});
    tflite::ReshapeOptionsT o;
    o.new_shape = to;
    const int out = AddOp(b, tflite::BuiltinOperator_RESHAPE, {x, shape}, to,
                          Opts(std::move(o)));
    cases->push_back(b.Finish(
        absl::StrCat("RESHAPE ", in[1], "x", in[2], "x", in[3], " to ", to[1],
                     "x", to[2], "x", to[3]),
        out));
  }
  // Permutations of rank 2, 3 and 4.
  for (const std::vector<int>& perm :
       {std::vector<int>{1, 0}, std::vector<int>{0, 2, 1},
        std::vector<int>{2, 1, 0}, std::vector<int>{0, 2, 1, 3},
        std::vector<int>{0, 3, 1, 2}, std::vector<int>{0, 2, 3, 1},
        std::vector<int>{3, 1, 2, 0}}) {
    for (int c : {3, 5}) {
      RowBuilder b("movement", "TRANSPOSE", (*seed)++);
      std::vector<int> in = {2, 3, 4, c};
      // Drops leading dimensions of {2, 3, 4, c} to reach the permutation's rank: rank 2 keeps {4,
      // c} and rank 3 keeps {3, 4, c}.
      in.erase(in.begin(), in.begin() + (4 - perm.size()));
      std::vector<int> out_shape;
      // out[i] = in[perm[i]]. Example: perm {3, 1, 2, 0} on {2, 3, 4, 5} gives {5, 3, 4, 2}.
      for (int p : perm) out_shape.push_back(in[p]);
      const int x = b.Input(in);
      const int p = b.IntConstant({static_cast<int>(perm.size())},
                                  std::vector<int32_t>(perm.begin(), perm.end()));
      const int out = AddOp(b, tflite::BuiltinOperator_TRANSPOSE, {x, p},
                            out_shape, Opts(tflite::TransposeOptionsT()));
      cases->push_back(b.Finish(
          absl::StrCat("TRANSPOSE rank ", perm.size(), " ", perm[0], perm[1],
                       perm.size() > 2 ? absl::StrCat(perm[2]) : "",
                       perm.size() > 3 ? absl::StrCat(perm[3]) : "", " of ", c),
          out));
    }
  }
  for (const auto& [c, multiples] :
       {std::pair{4, std::vector<int32_t>{2, 2, 3, 2}},
        std::pair{5, std::vector<int32_t>{1, 2, 3, 2}},
        std::pair{3, std::vector<int32_t>{2, 1, 2, 3}}}) {
    RowBuilder b("movement", "TILE", (*seed)++);
    const std::vector<int> in = {1, 2, 3, c};
    const int x = b.Input(in);
    const int m = b.IntConstant({4}, multiples);
    std::vector<int> out_shape;
    // The output is the input times the multiples per dimension. Example: {1, 2, 3, 4} by {2, 2,
    // 3, 2} gives {2, 4, 9, 8}.
    for (int i = 0; i < 4; ++i) out_shape.push_back(in[i] * multiples[i]);
    const int out = AddOp(b, tflite::BuiltinOperator_TILE, {x, m}, out_shape,
                          Opts(tflite::TileOptionsT()));
    cases->push_back(b.Finish(absl::StrCat("TILE of ", c), out));
  }
  // Each block size and channel count gets a matched pair of rows. SPACE_TO_DEPTH takes {2, 2b,
  // 3b, c} to {2, 2, 3, c * b * b}, and DEPTH_TO_SPACE does the reverse. With b = 3 and c = 13,
  // that is 117 channels.
  for (int block : {2, 3}) {
    for (int c : kChannels) {
      {
        RowBuilder b("movement", "SPACE_TO_DEPTH", (*seed)++);
        const int x = b.Input({2, 2 * block, 3 * block, c});
        tflite::SpaceToDepthOptionsT o;
        o.block_size = block;
        const int out =
            AddOp(b, tflite::BuiltinOperator_SPACE_TO_DEPTH, {x},
                  {2, 2, 3, c * block * block}, Opts(std::move(o)));
        cases->push_back(b.Finish(
            absl::StrCat("SPACE_TO_DEPTH block ", block, " of ", c), out));
      }
      {
        RowBuilder b("movement", "DEPTH_TO_SPACE", (*seed)++);
        const int x = b.Input({2, 2, 3, c * block * block});
        tflite::DepthToSpaceOptionsT o;
        o.block_size = block;
        const int out =
            AddOp(b, tflite::BuiltinOperator_DEPTH_TO_SPACE, {x},
                  {2, 2 * block, 3 * block, c}, Opts(std::move(o)));
        cases->push_back(b.Finish(
            absl::StrCat("DEPTH_TO_SPACE block ", block, " to ", c), out));
      }
    }
  }
  // The input has c + 2 channels. The slice starts at channel 1 and keeps c, so one channel is
  // dropped at each end. It also keeps only the second batch, heights 1 to 2 and widths 2 to 4.
  for (int c : kChannels) {
    RowBuilder b("movement", "SLICE", (*seed)++);
    const int x = b.Input({2, 4, 5, c + 2});
    const int begin = b.IntConstant({4}, {1, 1, 2, 1});
    const int size = b.IntConstant({4}, {1, 2, 3, c});
    const int out = AddOp(b, tflite::BuiltinOperator_SLICE, {x, begin, size},
                          {1, 2, 3, c}, Opts(tflite::SliceOptionsT()));
    cases->push_back(b.Finish(absl::StrCat("SLICE to ", c), out));
  }
  // Strides 2 and 3 on each axis in turn, and a channel start of 2.
  for (int stride : {2, 3}) {
    for (int axis = 0; axis < 4; ++axis) {
      RowBuilder b("movement", "STRIDED_SLICE", (*seed)++);
      const std::vector<int> in = {3, 5, 7, 13};
      std::vector<int32_t> begin = {0, 0, 0, axis == 3 ? 2 : 0};
      std::vector<int32_t> strides = {1, 1, 1, 1};
      strides[axis] = stride;
      std::vector<int> out_shape;
      for (int i = 0; i < 4; ++i) {
        out_shape.push_back((in[i] - begin[i] + strides[i] - 1) / strides[i]);
      }
      const int x = b.Input(in);
      const int bg = b.IntConstant({4}, begin);
      const int en = b.IntConstant({4}, {in[0], in[1], in[2], in[3]});
      const int st = b.IntConstant({4}, strides);
      const int out =
          AddOp(b, tflite::BuiltinOperator_STRIDED_SLICE, {x, bg, en, st},
                out_shape, Opts(tflite::StridedSliceOptionsT()));
      cases->push_back(b.Finish(
          absl::StrCat("STRIDED_SLICE stride ", stride, " on axis ", axis),
          out));
    }
  }
  {
    // Channels from 2 to the end at stride 1 leave 13 - 2 = 11, which the output shape states.
    RowBuilder b("movement", "STRIDED_SLICE", (*seed)++);
    const int x = b.Input({1, 3, 4, 13});
    const int bg = b.IntConstant({4}, {0, 0, 0, 2});
    const int en = b.IntConstant({4}, {1, 3, 4, 13});
    const int st = b.IntConstant({4}, {1, 1, 1, 1});
    const int out =
        AddOp(b, tflite::BuiltinOperator_STRIDED_SLICE, {x, bg, en, st},
              {1, 3, 4, 11}, Opts(tflite::StridedSliceOptionsT()));
    cases->push_back(b.Finish("STRIDED_SLICE channel start 2", out));
  }
  // Splits along each axis into two; the second part is the row's output.
  for (int axis = 0; axis < 4; ++axis) {
    for (bool v : {false, true}) {
      RowBuilder b("movement", v ? "SPLIT_V" : "SPLIT", (*seed)++);
      const std::vector<int> in = {2, 4, 6, axis == 3 ? 8 : 5};
      const int x = b.Input(in);
      std::vector<int> sizes = {in[axis] / 2, in[axis] - in[axis] / 2};
      if (v) sizes = {1, in[axis] - 1};
      std::vector<int> parts;
      for (int size : sizes) {
        std::vector<int> part = in;
        part[axis] = size;
        parts.push_back(b.editor().AddTensor(
            absl::StrCat("part", parts.size()), tflite::TensorType_FLOAT32,
            part));
      }
      // The axis is a scalar int32 constant (shape {}). SPLIT takes it before the data and SPLIT_V
      // after the data and sizes, so the operand orders differ.
      const int a = b.IntConstant({}, {axis});
      if (v) {
        const int s = b.IntConstant({2}, {sizes[0], sizes[1]});
        tflite::SplitVOptionsT o;
        o.num_splits = 2;
        b.editor().AddOperator(tflite::BuiltinOperator_SPLIT_V, {x, s, a},
                               parts, Opts(std::move(o)));
      } else {
        tflite::SplitOptionsT o;
        o.num_splits = 2;
        b.editor().AddOperator(tflite::BuiltinOperator_SPLIT, {a, x}, parts,
                               Opts(std::move(o)));
      }
      cases->push_back(b.Finish(
          absl::StrCat(v ? "SPLIT_V" : "SPLIT", " axis ", axis), parts[1]));
    }
  }
  for (int depth : {5, 8}) {
    RowBuilder b("movement", "ONE_HOT", (*seed)++);
    // An int32 graph input, so Finish draws its index values rather than floats. They are not
    // lifted.
    const int indices = b.Input({2, 3}, tflite::TensorType_INT32);
    const int d = b.IntConstant({}, {depth});
    const int on = b.editor().AddConstTensor("on", TensorType_FLOAT32, {},
                                             std::vector<float>{2.5f});
    const int off = b.editor().AddConstTensor("off", TensorType_FLOAT32, {},
                                              std::vector<float>{-0.5f});
    tflite::OneHotOptionsT o;
    // Axis -1 appends the depth as the last dimension, giving [2, 3, depth]. On and off are 2.5
    // and -0.5 instead of 1 and 0.
    o.axis = -1;
    const int out = AddOp(b, tflite::BuiltinOperator_ONE_HOT,
                          {indices, d, on, off}, {2, 3, depth},
                          Opts(std::move(o)));
    cases->push_back(b.Finish(absl::StrCat("ONE_HOT depth ", depth), out));
  }
  // Four rows on a 2x2x3x5 output. Forms 1 and 2 feed a one-element true or else tensor, and form
  // 3 a one-channel condition broadcast over channels. The condition is computed in the graph as x
  // > 0, so it depends on the drawn input.
  for (int form = 0; form < 4; ++form) {
    RowBuilder b("movement", "SELECT_V2", (*seed)++);
    const std::vector<int> shape = {2, 2, 3, 5};
    const std::vector<int> cond_shape =
        form == 3 ? std::vector<int>{2, 2, 3, 1} : shape;
    const int x = b.Input(cond_shape);
    const int zero = b.editor().AddConstTensor("zero", TensorType_FLOAT32, {},
                                               std::vector<float>{0.0f});
    const int cond =
        b.editor().AddTensor("cond", tflite::TensorType_BOOL, cond_shape);
    b.editor().AddOperator(tflite::BuiltinOperator_GREATER, {x, zero}, {cond});
    // Inputs are created in the order condition source, true, else, so they become in0, in1 and
    // in2.
    const int t = b.Input(form == 1 ? std::vector<int>{1} : shape);
    const int e = b.Input(form == 2 ? std::vector<int>{1} : shape);
    const int out = AddOp(b, tflite::BuiltinOperator_SELECT_V2, {cond, t, e},
                          shape, Opts(tflite::SelectV2OptionsT()));
    const char* names[] = {"equal shapes", "scalar true", "scalar else",
                           "condition of one channel"};
    cases->push_back(
        b.Finish(absl::StrCat("SELECT_V2 ", names[form]), out));
  }
  // One running sum along each axis of a 2x3x4x6 input, with default options (inclusive, forward).
  for (int axis = 0; axis < 4; ++axis) {
    RowBuilder b("movement", "CUMSUM", (*seed)++);
    const std::vector<int> shape = {2, 3, 4, 6};
    const int x = b.Input(shape);
    const int a = b.IntConstant({}, {axis});
    const int out = AddOp(b, tflite::BuiltinOperator_CUMSUM, {x, a}, shape,
                          Opts(tflite::CumsumOptionsT()));
    cases->push_back(b.Finish(absl::StrCat("CUMSUM axis ", axis), out));
  }
}

// Three rows per channel count on seeds 9000 to 9014. The other movement rows count from a
// separate 9500, so their seeds do not change with the number of rows in this first block.
std::vector<Case> MovementCases() {
  std::vector<Case> cases;
  uint32_t seed = 9000;
  for (int c : kChannels) {
    {
      RowBuilder b("movement", "CONCATENATION", seed++);
      const int x = b.Input({1, 3, 5, c});
      const int y = b.Input({1, 3, 5, 3});
      const int out = b.Output({1, 3, 5, c + 3});
      tflite::ConcatenationOptionsT o;
      o.axis = 3;
      tflite::BuiltinOptionsUnion options;
      options.Set(std::move(o));
      b.editor().AddOperator(tflite::BuiltinOperator_CONCATENATION, {x, y},
                             {out}, std::move(options));
      cases.push_back(b.Finish(
          absl::StrCat("CONCATENATION 1x3x5x", c, " + 1x3x5x3 axis 3"), out));
    }
    {
      RowBuilder b("movement", "PAD", seed++);
      const int x = b.Input({2, 3, 5, c});
      // Height gets 1 before and 2 after and width 2 before and 1 after. So 3x5 becomes 6x8, as
      // the output states.
      const int pads = b.IntConstant({4, 2}, {0, 0, 1, 2, 2, 1, 0, 0});
      const int out = b.Output({2, 6, 8, c});
      tflite::BuiltinOptionsUnion options;
      options.Set(tflite::PadOptionsT());
      b.editor().AddOperator(tflite::BuiltinOperator_PAD, {x, pads}, {out},
                             std::move(options));
      cases.push_back(b.Finish(absl::StrCat("PAD 2x3x5x", c), out));
    }
    {
      RowBuilder b("movement", "RESHAPE", seed++);
      const int x = b.Input({1, 3, 5, c});
      // Flattens width and channels into a rank-2 [3, 5c] output. The shape tensor and new_shape
      // carry the same target.
      const int shape = b.IntConstant({2}, {3, 5 * c});
      const int out = b.Output({3, 5 * c});
      tflite::ReshapeOptionsT o;
      o.new_shape = {3, 5 * c};
      tflite::BuiltinOptionsUnion options;
      options.Set(std::move(o));
      b.editor().AddOperator(tflite::BuiltinOperator_RESHAPE, {x, shape},
                             {out}, std::move(options));
      cases.push_back(b.Finish(absl::StrCat("RESHAPE 1x3x5x", c, " to 3x", 5 * c), out));
    }
  }
  uint32_t more = 9500;
  AppendMovementRows(&cases, &more);
  return cases;
}

struct TransposedAxes {
  // Aggregate order: batch, h, w, cin, cout, k, stride, then form and bias.
  int batch, h, w, cin, cout, k, stride;
  // 0: SAME (output n * stride); 1: VALID (output (n - 1) * stride + k);
  // 2: SAME with the explicit output (n - 1) * stride + 1 (2n - 1 at
  // stride 2).
  int form;
  // Without bias the operator gets three inputs instead of four.
  bool bias;
};

// Eight rows per output channel count (40), using the same cin rotation as ConvRows, then six thin
// rows and four 3x3 stride-2 rows: 50 in all. The bias flag alternates on some rows with the
// parity of i.
std::vector<TransposedAxes> TransposedRows() {
  std::vector<TransposedAxes> rows;
  int i = 0;
  for (int c : kChannels) {
    const int cin = kChannels[(i + 2) % 5];
    rows.push_back({1, 4, 5, cin, c, 3, 2, 0, true});
    rows.push_back({1, 5, 4, cin, c, 3, 2, 2, i % 2 == 0});
    rows.push_back({1, 4, 3, cin, c, 4, 2, 0, true});
    rows.push_back({2, 3, 4, cin, c, 2, 2, 1, i % 2 == 1});
    rows.push_back({1, 5, 5, cin, c, 3, 1, 0, true});
    rows.push_back({1, 3, 2, cin, c, 5, 3, 1, true});
    rows.push_back({1, 4, 4, cin, c, 1, 1, 1, false});
    rows.push_back({2, 3, 3, cin, c, 3, 2, 1, true});
    ++i;
  }
  // Thin shapes: kernel equal to the stride, no padding, few outputs.
  for (int c : {1, 3, 4}) {
    rows.push_back({1, 3, 5, 13, c, 2, 2, 1, true});
    rows.push_back({2, 4, 3, 5, c, 3, 3, 1, c != 3});
  }
  // 3x3 stride 2, padding 1 on both sides: up to eight outputs.
  for (int c : {5, 8}) {
    rows.push_back({1, 4, 3, 13, c, 3, 2, 2, true});
    rows.push_back({2, 3, 4, 4, c, 3, 2, 2, true});
  }
  return rows;
}

// Output extent per form. Example: in 4, k 3, stride 2 gives 8 for SAME, 9 for VALID and 7 for the
// explicit SAME form.
int TransposedOutSize(int in, int k, int stride, int form) {
  switch (form) {
    case 0: return in * stride;
    case 1: return (in - 1) * stride + k;
    default: return (in - 1) * stride + 1;
  }
}

// Operands in order: the output shape as an int32 constant, filters [cout, k, k, cin], the input,
// then the optional bias. The filter is drawn before the bias, so adding or removing a bias never
// changes a row's filter values.
std::vector<Case> TransposedCases() {
  std::vector<Case> cases;
  uint32_t seed = 12000;
  for (const TransposedAxes& a : TransposedRows()) {
    RowBuilder b("conv_transposed", "TRANSPOSE_CONV", seed++);
    const int oh = TransposedOutSize(a.h, a.k, a.stride, a.form);
    const int ow = TransposedOutSize(a.w, a.k, a.stride, a.form);
    const int shape = b.IntConstant({4}, {a.batch, oh, ow, a.cout});
    const int w = b.Constant({a.cout, a.k, a.k, a.cin});
    const int in = b.Input({a.batch, a.h, a.w, a.cin});
    std::vector<int> inputs = {shape, w, in};
    if (a.bias) inputs.push_back(b.Constant({a.cout}));
    const int out = b.Output({a.batch, oh, ow, a.cout});
    tflite::TransposeConvOptionsT o;
    // Only form 1 is VALID. Forms 0 and 2 are both SAME and differ only in the output extent given
    // by the shape constant.
    o.padding = a.form == 1 ? tflite::Padding_VALID : tflite::Padding_SAME;
    o.stride_w = o.stride_h = a.stride;
    tflite::BuiltinOptionsUnion options;
    options.Set(std::move(o));
    // Rows with a bias pass 3 as the last argument and the others 1.
    b.editor().AddOperator(tflite::BuiltinOperator_TRANSPOSE_CONV, inputs,
                           {out}, std::move(options), a.bias ? 3 : 1);
    // Indexed by form, in the order TransposedOutSize uses.
    static const char* kForms[] = {" SAME", " VALID", " SAME explicit"};
    cases.push_back(b.Finish(
        absl::StrCat("TRANSPOSE_CONV ", a.batch, "x", a.h, "x", a.w, "x",
                     a.cin, " k", a.k, " s", a.stride, kForms[a.form], " to ",
                     oh, "x", ow, "x", a.cout, a.bias ? " bias" : ""),
        out));
  }
  return cases;
}

// Seven rows, each finished with must_refuse set: SYMMETRIC mirror padding, exclusive and reverse
// cumulative sums, BATCH_MATMUL with adj_x, ONE_HOT with int32 on and off values, a 5-D ADD, and
// an ADD whose signature has a dynamic batch.
std::vector<Case> MustRefuseCases() {
  std::vector<Case> cases;
  uint32_t seed = 10000;
  {
    RowBuilder b("must_refuse", "MIRROR_PAD", seed++);
    const int x = b.Input({1, 4, 4, 3});
    const int pads = b.IntConstant({4, 2}, {0, 0, 1, 1, 2, 2, 0, 0});
    const int out = b.Output({1, 6, 8, 3});
    tflite::MirrorPadOptionsT o;
    o.mode = tflite::MirrorPadMode_SYMMETRIC;
    tflite::BuiltinOptionsUnion options;
    options.Set(std::move(o));
    b.editor().AddOperator(tflite::BuiltinOperator_MIRROR_PAD, {x, pads},
                           {out}, std::move(options));
    cases.push_back(b.Finish("MIRROR_PAD SYMMETRIC", out, true));
  }
  for (auto [exclusive, reverse] : {std::pair{true, false}, std::pair{false, true}}) {
    RowBuilder b("must_refuse", "CUMSUM", seed++);
    const int x = b.Input({1, 4, 4, 3});
    const int axis = b.IntConstant({}, {3});
    const int out = b.Output({1, 4, 4, 3});
    tflite::CumsumOptionsT o;
    o.exclusive = exclusive;
    o.reverse = reverse;
    tflite::BuiltinOptionsUnion options;
    options.Set(std::move(o));
    b.editor().AddOperator(tflite::BuiltinOperator_CUMSUM, {x, axis}, {out},
                           std::move(options));
    cases.push_back(
        b.Finish(exclusive ? "CUMSUM exclusive" : "CUMSUM reverse", out, true));
  }
  {
    RowBuilder b("must_refuse", "BATCH_MATMUL", seed++);
    // With adj_x, the [1, 5, 3] operand is used transposed as [1, 3, 5], so against [1, 5, 4] the
    // product is [1, 3, 4].
    const int x = b.Input({1, 5, 3});
    const int y = b.Input({1, 5, 4});
    const int out = b.Output({1, 3, 4});
    tflite::BatchMatMulOptionsT o;
    o.adj_x = true;
    tflite::BuiltinOptionsUnion options;
    options.Set(std::move(o));
    b.editor().AddOperator(tflite::BuiltinOperator_BATCH_MATMUL, {x, y}, {out},
                           std::move(options));
    cases.push_back(b.Finish("BATCH_MATMUL adj_x", out, true));
  }
  {
    RowBuilder b("must_refuse", "ONE_HOT", seed++);
    const int indices = b.Input({4}, tflite::TensorType_INT32);
    const int depth = b.IntConstant({}, {5});
    const int on = b.IntConstant({}, {1});
    const int off = b.IntConstant({}, {0});
    // The output is int32 rather than float, which is what sets this ONE_HOT row apart from the
    // accepted ones in the movement family.
    const int out = b.editor().AddTensor("out", tflite::TensorType_INT32, {4, 5});
    tflite::OneHotOptionsT o;
    o.axis = -1;
    tflite::BuiltinOptionsUnion options;
    options.Set(std::move(o));
    b.editor().AddOperator(tflite::BuiltinOperator_ONE_HOT,
                           {indices, depth, on, off}, {out}, std::move(options));
    cases.push_back(b.Finish("ONE_HOT int32 on/off", out, true));
  }
  {
    RowBuilder b("must_refuse", "ADD", seed++);
    const int x = b.Input({1, 2, 3, 2, 3});
    const int y = b.Input({1, 2, 3, 2, 3});
    const int out = b.Output({1, 2, 3, 2, 3});
    tflite::BuiltinOptionsUnion options;
    options.Set(tflite::AddOptionsT());
    b.editor().AddOperator(tflite::BuiltinOperator_ADD, {x, y}, {out},
                           std::move(options));
    cases.push_back(b.Finish("ADD 5-D", out, true));
  }
  {
    RowBuilder b("must_refuse", "ADD", seed++);
    const int x = b.Input({1, 3, 4, 3});
    // Only the signature gets -1; the stored shape stays {1, 3, 4, 3}, so the model serializes and
    // RandomInputs can still draw concrete values. The input and the output both carry it.
    b.editor().subgraph().tensors[x]->shape_signature = {-1, 3, 4, 3};
    const int y = b.Constant({3});
    const int out = b.Output({1, 3, 4, 3});
    b.editor().subgraph().tensors[out]->shape_signature = {-1, 3, 4, 3};
    tflite::BuiltinOptionsUnion options;
    options.Set(tflite::AddOptionsT());
    b.editor().AddOperator(tflite::BuiltinOperator_ADD, {x, y}, {out},
                           std::move(options));
    cases.push_back(b.Finish("ADD with -1 in the shape signature", out, true));
  }
  return cases;
}

// Fixed-seed random chains of 2 to 5 shape-keeping operators: faults in
// how one kernel hands its result to the next.
std::vector<Case> ChainCases() {
  std::vector<Case> cases;
  for (uint32_t seed = 11000; seed < 11008; ++seed) {
    std::mt19937 pick(seed);
    // The channel count comes from the first draw of `pick` and the length from the second: 2 to 5
    // operators.
    const int c = kChannels[pick() % 5];
    const int length = 2 + static_cast<int>(pick() % 4);
    RowBuilder b("chain", "", seed);
    // Terms of either sign through two or three convolutions cancel until
    // the result is within the rounding bound of their magnitudes, which
    // any result then meets: mostly positive values keep it well above.
    b.SetLow(-0.25f);
    const std::vector<int> shape = {1, 6, 5, c};
    int x = b.Input(shape);
    std::string name = absl::StrCat("chain 1x6x5x", c, ":");
    for (int i = 0; i < length; ++i) {
      const int y = b.Output(shape);
      tflite::BuiltinOptionsUnion options;
      // A roughly even draw among five operators. The name records them in order, e.g. "chain
      // 1x6x5x4: ADD LOGISTIC".
      switch (pick() % 5) {
        case 0: {
          // The same-channel convolution keeps c channels, so the next step's input shape is
          // unchanged.
          const int w = b.Constant({c, 3, 3, c});
          const int bias = b.Constant({c});
          tflite::Conv2DOptionsT o;
          o.padding = tflite::Padding_SAME;
          o.stride_w = o.stride_h = 1;
          options.Set(std::move(o));
          b.editor().AddOperator(tflite::BuiltinOperator_CONV_2D, {x, w, bias},
                                 {y}, std::move(options));
          absl::StrAppend(&name, " CONV_2D");
          break;
        }
        case 1: {
          const int w = b.Constant({1, 3, 3, c});
          const int bias = b.Constant({c});
          tflite::DepthwiseConv2DOptionsT o;
          o.padding = tflite::Padding_SAME;
          o.stride_w = o.stride_h = 1;
          o.depth_multiplier = 1;
          options.Set(std::move(o));
          b.editor().AddOperator(tflite::BuiltinOperator_DEPTHWISE_CONV_2D,
                                 {x, w, bias}, {y}, std::move(options));
          absl::StrAppend(&name, " DEPTHWISE_CONV_2D");
          break;
        }
        case 2: {
          const int k = b.Constant({c});
          options.Set(tflite::AddOptionsT());
          b.editor().AddOperator(tflite::BuiltinOperator_ADD, {x, k}, {y},
                                 std::move(options));
          absl::StrAppend(&name, " ADD");
          break;
        }
        case 3: {
          tflite::Pool2DOptionsT o;
          o.padding = tflite::Padding_SAME;
          o.stride_w = o.stride_h = 1;
          o.filter_width = o.filter_height = 3;
          options.Set(std::move(o));
          b.editor().AddOperator(tflite::BuiltinOperator_MAX_POOL_2D, {x}, {y},
                                 std::move(options));
          absl::StrAppend(&name, " MAX_POOL_2D");
          break;
        }
        default:
          b.editor().AddOperator(tflite::BuiltinOperator_LOGISTIC, {x}, {y});
          absl::StrAppend(&name, " LOGISTIC");
          break;
      }
      // The step's output becomes the next step's input, and after the loop the last one is the
      // row's output.
      x = y;
    }
    cases.push_back(b.Finish(name, x));
  }
  return cases;
}

// Values of one type as a row's input.
template <typename T>
void SetInput(Case* c, int input, const std::vector<T>& values) {
  // at() throws when the row has no such input, for instance after RandomInputs failed. The bytes
  // are replaced wholesale. The tensor's type and shape are not touched, so the caller must supply
  // exactly as many values of the matching type.
  TensorData& d = c->inputs.at(input);
  d.bytes.assign(reinterpret_cast<const char*>(values.data()),
                 values.size() * sizeof(T));
}

// Rows outside Families(): the other roads cannot take them yet. ADD_N of
// three and a one-value PRELU alpha, which the importer refuses (the kernel
// road links them itself); casts between float32 and int32; ADD and
// LOGISTIC of 8-bit quantized tensors; the custom resampler, which a CPU
// road resolves once its kernel is registered with the oracle.
std::vector<Case> ElementwiseBeyondFloatCases() {
  // Eight rows per channel count on seeds 13000 on: ADD_N, PRELU, two casts, and quantized ADD and
  // LOGISTIC in uint8 and int8. Then five resampler rows.
  std::vector<Case> cases;
  uint32_t seed = 13000;
  for (int c : kChannels) {
    const std::vector<int> shape = {1, 3, 4, c};
    const std::string dims = absl::StrCat(" 1x3x4x", c);
    {
      RowBuilder b("elementwise", "ADD_N", seed++);
      const int out = AddOp(b, tflite::BuiltinOperator_ADD_N,
                            {b.Input(shape), b.Input(shape), b.Input(shape)},
                            shape);
      cases.push_back(b.Finish(absl::StrCat("ADD_N of three", dims), out));
    }
    {
      RowBuilder b("elementwise", "PRELU", seed++);
      const int x = b.Input(shape);
      // A [1, 1, 1] alpha constant, the one-value form.
      const int a = b.Constant({1, 1, 1});
      const int out = AddOp(b, tflite::BuiltinOperator_PRELU, {x, a}, shape);
      cases.push_back(b.Finish(absl::StrCat("PRELU", dims, " one value"), out));
    }
    {
      // Whole numbers and a quarter: exact in half precision, and no
      // rounding can move them across the integer that truncation picks.
      RowBuilder b("elementwise", "CAST", seed++);
      const int x = b.Input(shape);
      const int out = b.editor().AddTensor("out", tflite::TensorType_INT32,
                                           shape);
      b.editor().AddOperator(tflite::BuiltinOperator_CAST, {x}, {out});
      Case row = b.Finish(absl::StrCat("CAST float32 to int32", dims), out);
      // whole = (37i mod 101) - 50, which lies in [-50, 50]. A quarter is added away from zero, so
      // truncation always lands on `whole`. Example: i = 2 gives 24.25 and i = 3 gives -40.25. A
      // whole of 0 gets +0.25.
      std::vector<float> values(3 * 4 * c);
      for (size_t i = 0; i < values.size(); ++i) {
        const int whole = static_cast<int>(i * 37 % 101) - 50;
        values[i] = static_cast<float>(whole) + (whole < 0 ? -0.25f : 0.25f);
      }
      SetInput(&row, 0, values);
      cases.push_back(std::move(row));
    }
    {
      RowBuilder b("elementwise", "CAST", seed++);
      // An int32 input drawn by RandomInputs; the CAST output is float.
      const int x = b.Input(shape, tflite::TensorType_INT32);
      const int out = AddOp(b, tflite::BuiltinOperator_CAST, {x}, shape);
      cases.push_back(b.Finish(absl::StrCat("CAST int32 to float32", dims), out));
    }
    // 8-bit quantized ADD and LOGISTIC, unsigned and signed; LOGISTIC's
    // output parameters are the ones the runtime requires.
    for (bool is_signed : {false, true}) {
      const auto type =
          is_signed ? tflite::TensorType_INT8 : tflite::TensorType_UINT8;
      // int8 zero points are the uint8 ones shifted by -128, so both types quantize the same real
      // values. Example: x's zero point is 128 in uint8 and 0 in int8, at scale 0.02.
      const int64_t offset = is_signed ? -128 : 0;
      const std::string kind = is_signed ? " int8" : " uint8";
      {
        RowBuilder b("elementwise", "ADD", seed++);
        const int x = b.Input(shape, type);
        const int y = b.Input(shape, type);
        const int out = b.editor().AddTensor("out", type, shape);
        // Scales and zero points of both operands and the output all differ, so the kernel must
        // rescale rather than add the raw bytes.
        b.editor().SetQuantization(x, {0.02f}, {128 + offset});
        b.editor().SetQuantization(y, {0.03f}, {100 + offset});
        b.editor().SetQuantization(out, {0.05f}, {120 + offset});
        tflite::BuiltinOptionsUnion options;
        options.Set(tflite::AddOptionsT());
        // Signed rows pass 2 as the last argument, unsigned rows 1; the same holds for LOGISTIC
        // below.
        b.editor().AddOperator(tflite::BuiltinOperator_ADD, {x, y}, {out},
                               std::move(options), is_signed ? 2 : 1);
        cases.push_back(b.Finish(absl::StrCat("ADD", dims, kind), out));
      }
      {
        RowBuilder b("elementwise", "LOGISTIC", seed++);
        const int x = b.Input(shape, type);
        const int out = b.editor().AddTensor("out", type, shape);
        b.editor().SetQuantization(x, {0.05f}, {128 + offset});
        b.editor().SetQuantization(out, {1.0f / 256}, {offset});
        b.editor().AddOperator(tflite::BuiltinOperator_LOGISTIC, {x}, {out}, {},
                               is_signed ? 2 : 1);
        cases.push_back(b.Finish(absl::StrCat("LOGISTIC", dims, kind), out));
      }
    }
  }
  // The resampler of a 4x5 source at warps inside, between and on the
  // edges, at -1 and W - 0.5, one pixel beyond, not finite and far outside
  // (a warp has the source's extents).
  const std::vector<std::pair<float, float>> warps = {
      {1.5f, 0.5f},   {-0.5f, 0.0f},  {-1.0f, 2.0f},   {4.5f, 1.0f},
      {4.0f, 3.0f},   {2.25f, 3.5f},  {NAN, 1.0f},     {1.0f, INFINITY},
      {1e30f, 1.0f},  {2.0f, -1e30f}, {0.0f, 0.0f},    {3.75f, 2.5f},
      {0.5f, 3.5f},   {4.9f, 0.1f},   {-0.99f, -0.5f}, {3.0f, 2.0f},
      {-INFINITY, 0}, {1.0f, NAN},    {2.5f, 4.0f},    {0.25f, 0.75f}};
  // c = 3 and c = 13 run at batch 2. The warp input [batch, 4, 5, 2] holds 20 (x, y) pairs per
  // batch, exactly one per entry of `warps`, so every listed point is sampled.
  for (int c : kChannels) {
    const int batch = c == 3 || c == 13 ? 2 : 1;
    RowBuilder b("elementwise", "RESAMPLER", seed++);
    const int src = b.Input({batch, 4, 5, c});
    const int warp = b.Input({batch, 4, 5, 2});
    const int out = b.Output({batch, 4, 5, c});
    // A custom operator with no options; its two graph inputs are the source and the warp (in0 and
    // in1).
    b.editor().AddCustomOperator("Resampler", {src, warp}, {out});
    Case row = b.Finish(
        absl::StrCat("RESAMPLER ", batch, "x4x5x", c), out);
    std::vector<float> coords;
    for (int n = 0; n < batch; ++n) {
      for (size_t i = 0; i < warps.size(); ++i) {
        // The second batch reads the warps in reverse.
        const auto& [x, y] = warps[n == 0 ? i : warps.size() - 1 - i];
        coords.push_back(x);
        coords.push_back(y);
      }
    }
    SetInput(&row, 1, coords);
    cases.push_back(std::move(row));
  }
  return cases;
}

// The basic LSTM cell: input and previous activation concatenated, one
// fully connected layer to the four gates, the cell update. Outputs the
// activation and the new state.
std::vector<Case> LstmCases() {
  std::vector<Case> cases;
  uint32_t seed = 14000;
  for (int c : {4, 6, 13}) {
    for (int batch : {1, 2}) {
      RowBuilder b("lstm", "LSTM", seed++);
      const int in = 3;
      const int x = b.Input({batch, in});
      const int previous = b.Input({batch, c});
      const int weights = b.Constant({4 * c, in + c});
      const int bias = b.Constant({4 * c});
      const int state = b.Input({batch, c});
      const int activation = b.editor().AddTensor(
          "activation", TensorType_FLOAT32, {batch, c});
      const int new_state =
          b.editor().AddTensor("state", TensorType_FLOAT32, {batch, c});
      const int concat = b.editor().AddTensor("concat", TensorType_FLOAT32,
                                              {batch, in + c});
      const int gates = b.editor().AddTensor("gates", TensorType_FLOAT32,
                                             {batch, 4 * c});
      tflite::LSTMOptionsT o;
      o.fused_activation_function = tflite::ActivationFunctionType_TANH;
      o.kernel_type = tflite::LSTMKernelType_BASIC;
      tflite::BuiltinOptionsUnion options;
      options.Set(std::move(o));
      b.editor().AddOperator(tflite::BuiltinOperator_LSTM,
                             {x, previous, weights, bias, state},
                             {activation, new_state, concat, gates},
                             std::move(options), 2);
      Case row = b.Finish(absl::StrCat("LSTM basic ", batch, "x", in, " c", c),
                          activation);
      // Both the activation and the new state.
      ModelEditor editor = *ModelEditor::FromBytes(row.model);
      // Finish marks one output, so the model is reopened to mark both. The graph inputs are
      // unchanged, so the inputs Finish drew still fit.
      editor.SetOutputs({activation, new_state});
      row.model = editor.Serialize();
      cases.push_back(std::move(row));
    }
  }
  return cases;
}

// Matrix products with both operands at run time and an output of batch 1:
// [1, M, K] x [1, K, N], and [1, H, M, K] x [1, H, K, N] (one product per
// row H), K and N around the 4-lane slice.
std::vector<Case> MatMulRuntimeCases() {
  std::vector<Case> cases;
  uint32_t seed = 12000;
  struct Axes {
    int h, m, k, n;  // h 0: three-dimensional operands
  };
  for (const Axes& a : std::vector<Axes>{{0, 5, 13, 6},
                                         {0, 1, 4, 3},
                                         {0, 7, 5, 13},
                                         {0, 3, 1, 4},
                                         {3, 5, 7, 6},
                                         {2, 4, 13, 5}}) {
    RowBuilder b("matmul_runtime", "BATCH_MATMUL", seed++);
    const auto shape = [&](int rows, int cols) {
      return a.h == 0 ? std::vector<int>{1, rows, cols}
                      : std::vector<int>{1, a.h, rows, cols};
    };
    const int x = b.Input(shape(a.m, a.k));
    const int y = b.Input(shape(a.k, a.n));
    const int out = b.Output(shape(a.m, a.n));
    tflite::BuiltinOptionsUnion options;
    options.Set(tflite::BatchMatMulOptionsT());
    b.editor().AddOperator(tflite::BuiltinOperator_BATCH_MATMUL, {x, y}, {out},
                           std::move(options));
    cases.push_back(b.Finish(
        absl::StrCat("BATCH_MATMUL ",
                     a.h == 0 ? "" : absl::StrCat(a.h, "x"), a.m, "x", a.k,
                     " by ", a.k, "x", a.n, " run-time"),
        out));
  }
  return cases;
}

// The custom max pooling with indices and max unpooling, whose CPU kernels
// a road resolves once they are registered with the oracle. Pooling inputs
// are distinct multiples of 1/16, exact in half, so the window maximum and
// its index do not depend on the precision. Unpooling reads indices as the
// pooling writes them (window offset + 0.1). The SAME unpooling of an odd
// height has all its padding appended; the engine crops it away and the
// CPU kernel keeps it, so a slice to the engine's extent follows it.
std::vector<Case> PoolIndicesCases() {
  std::vector<Case> cases;
  uint32_t seed = 15000;
  // The runtime's pooling parameters, as converted models carry them.
  const auto options = [](bool same, int k, int stride) {
    // Pooling parameters are stored as the raw bytes of TfLitePoolParams, copied byte for byte
    // into the custom options. A zero-initialized struct leaves the unset fields at zero.
    TfLitePoolParams params{};
    params.padding = same ? kTfLitePaddingSame : kTfLitePaddingValid;
    params.stride_width = params.stride_height = stride;
    params.filter_width = params.filter_height = k;
    std::vector<uint8_t> bytes(sizeof(params));
    std::memcpy(bytes.data(), &params, sizeof(params));
    return bytes;
  };
  for (int c : kChannels) {
    // c = 5 runs at batch 2, in both pooling and unpooling rows.
    const int batch = c == 5 ? 2 : 1;
    for (auto [same, h, w] :
         {std::tuple{false, 6, 4}, std::tuple{true, 5, 7}}) {
      RowBuilder b("pool_indices", "MaxPoolingWithArgmax2D", seed++);
      const int x = b.Input({batch, h, w, c});
      // 2x2 windows at stride 2 give ceil(n / 2) with SAME and floor(n / 2) with VALID. Example:
      // SAME 5x7 gives 3x4, and VALID 6x4 gives 3x2.
      const std::vector<int> pooled = {batch, OutSize(h, 2, 2, 1, same),
                                       OutSize(w, 2, 2, 1, same), c};
      const int out = b.Output(pooled);
      const int indices =
          b.editor().AddTensor("indices", TensorType_FLOAT32, pooled);
      b.editor().AddCustomOperator("MaxPoolingWithArgmax2D", {x},
                                   {out, indices}, options(same, 2, 2));
      Case row =
          b.Finish(absl::StrCat("MaxPoolingWithArgmax2D ", batch, "x", h, "x",
                                w, "x", c, " k2 s2", same ? " SAME" : " VALID"),
                   out);
      // Reopened to mark both the pooled values and the indices as outputs, since Finish marks
      // one.
      ModelEditor editor = *ModelEditor::FromBytes(row.model);
      editor.SetOutputs({out, indices});
      row.model = editor.Serialize();
      const int n = batch * h * w * c;
      std::vector<float> values(n);
      // n distinct values from -n/2 / 16 upward, then shuffled with a fixed seed. Example: n = 24
      // gives -0.75 to 0.6875.
      for (int i = 0; i < n; ++i) values[i] = (i - n / 2) / 16.0f;
      std::shuffle(values.begin(), values.end(), std::mt19937(seed));
      SetInput(&row, 0, values);
      cases.push_back(std::move(row));
    }
    for (auto [same, h, w, k, stride] :
         {std::tuple{false, 3, 2, 2, 2}, std::tuple{true, 3, 4, 2, 2},
          std::tuple{true, 3, 3, 3, 2}}) {
      // Overlapping unpooling (3x3 window, stride 2) is built only for c = 3. It is passed to
      // Finish as a must-refuse row.
      const bool overlapping = k > stride;
      if (overlapping && c != 3) continue;
      RowBuilder b("pool_indices",
                   overlapping ? "max_unpooling" : "MaxUnpooling2D", seed++);
      const int x = b.Input({batch, h, w, c});
      const int indices = b.Input({batch, h, w, c});
      // The CPU kernel's extent: the input's times the kernel.
      const int out = b.Output({batch, h * k, w * k, c});
      b.editor().AddCustomOperator("MaxUnpooling2D", {x, indices}, {out},
                                   options(same, k, stride));
      int result = out;
      // Only the SAME 3x4 row meets this. Its 6x8 output is sliced to 5x8 from the origin, and the
      // slice becomes the compared result.
      if (same && h % 2 == 1 && !overlapping) {
        const std::vector<int> crop = {batch, h * 2 - 1, w * 2, c};
        result = b.editor().AddTensor("cropped", TensorType_FLOAT32, crop);
        b.editor().AddOperator(
            tflite::BuiltinOperator_SLICE,
            {out, b.IntConstant({4}, {0, 0, 0, 0}), b.IntConstant({4}, crop)},
            {result});
      }
      Case row = b.Finish(
          absl::StrCat("MaxUnpooling2D ", batch, "x", h, "x", w, "x", c, " k",
                       k, " s", stride, same ? " SAME" : " VALID",
                       overlapping ? " overlapping" : ""),
          result, overlapping);
      // Each unpooling index is a random window offset in [0, k * k - 1] plus 0.1. It replaces the
      // second input that Finish drew.
      std::mt19937 rng(seed);
      std::uniform_int_distribution<int> offset(0, k * k - 1);
      std::vector<float> offsets(batch * h * w * c);
      for (float& v : offsets) v = static_cast<float>(offset(rng)) + 0.1f;
      SetInput(&row, 1, offsets);
      cases.push_back(std::move(row));
    }
  }
  return cases;
}

// The custom operations, options as FlexBuffers maps: keep-if-max, box and
// landmarks to a crop matrix, the transform of a tensor and of landmarks,
// and one crop pipeline. Rows whose name ends in "(F32 roads)" tell apart
// values that half precision rounds together.
std::vector<uint8_t> CustomOptions(
    const std::function<void(flexbuffers::Builder&)>& write) {
  // The callback writes the keys inside one FlexBuffers map. The finished buffer becomes the
  // custom operator's options.
  flexbuffers::Builder fbb;
  fbb.Map([&] { write(fbb); });
  fbb.Finish();
  return fbb.GetBuffer();
}

void CustomInts(flexbuffers::Builder& fbb, const char* key,
                const std::vector<int>& values) {
  // Stores `values` under `key` as a typed integer vector.
  fbb.TypedVector(key, [&] {
    for (int v : values) fbb.Int(v);
  });
}

// Row-major 4x4 affine matrix.
std::vector<float> CustomAffine(float a, float b, float tx, float c, float d,
                                float ty) {
  // Rows are [a b 0 tx], [c d 0 ty], [0 0 1 0] and [0 0 0 1], so z passes through unchanged.
  // CustomAffine(1, 0, 0, 0, 1, 0) is the identity.
  return {a, b, 0, tx, c, d, 0, ty, 0, 0, 1, 0, 0, 0, 0, 1};
}

// Six landmarks (x, y, z), exact in half, with the second placed at `right`.
std::vector<float> CustomLandmarks(std::pair<float, float> right) {
  // Six (x, y, z) triples, 18 floats, with z counting 1 to 6. Only the second point moves between
  // rows.
  const std::pair<float, float> points[] = {
      {20, 30}, right, {12, 18}, {40, 44}, {28, 8}, {16, 52}};
  std::vector<float> v;
  float z = 1;
  for (const auto& [x, y] : points) {
    v.insert(v.end(), {x, y, z});
    z += 1;
  }
  return v;
}

// Rows on seeds 17000 on: four keep-if-max rows, eight box rows, fourteen version-1 landmark rows,
// six version-2 ones, twelve tensor transforms, five landmark transforms and one pipeline. Every
// row replaces at least one drawn input with fixed values.
std::vector<Case> CustomCases() {
  std::vector<Case> cases;
  uint32_t seed = 17000;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Keep-if-max: heat maps of eighths with plateaus and a NaN.
  struct Keep {
    int kh, kw;
    float replace;
    int c;
    bool near_ties;
  };
  // Fields in order: kernel height and width, replacement value, channels and the near-tie flag.
  const Keep keeps[] = {{3, 3, 0.0f, 5, false}, {4, 4, -1.0f, 8, false},
                        {2, 1, 0.0f, 3, false}, {3, 3, -1.0f, 5, true}};
  for (const Keep& k : keeps) {
    RowBuilder b("custom", "KeepIfMax2D", seed++);
    const std::vector<int> shape = {1, 5, 6, k.c};
    const int x = b.Input(shape);
    const int out = b.Output(shape);
    b.editor().AddCustomOperator(
        "KeepIfMax2D", {x}, {out}, CustomOptions([&](auto& fbb) {
          fbb.Int("kernel_height", k.kh);
          fbb.Int("kernel_width", k.kw);
          fbb.Double("replace_value", k.replace);
        }));
    Case row = b.Finish(
        absl::StrCat("KeepIfMax2D ", k.kh, "x", k.kw, " replace ", k.replace,
                     " 1x5x6x", k.c,
                     k.near_ties ? " near-ties 2^-20 and 2^-16 (F32 roads)"
                                 : " plateaus and NaN"),
        out);
    std::vector<float> heat(5 * 6 * k.c);
    for (size_t i = 0; i < heat.size(); ++i) {
      // Every position with i % 4 == 1 holds 3.0, which makes plateaus. The others hold eighths
      // 0.125 * (13i mod 29), from 0 to 3.5; e.g. i = 2 gives 3.25.
      heat[i] = i % 4 == 1 ? 3.0f : 0.125f * ((i * 13) % 29);
    }
    // Index 17 is one of the 3.0 plateau values, so a NaN sits inside a plateau.
    heat[17] = nan;
    if (k.near_ties) {
      heat[40] = 8.0f;
      // Channels are innermost, so ±c are the same channel one column right and left of index 40.
      // They lie below 8 by relative gaps of 2^-20 and 2^-16, both smaller than half's 10-bit
      // mantissa resolves, so half rounds them onto 8.
      heat[40 + k.c] = 8.0f - std::ldexp(8.0f, -20);
      heat[40 - k.c] = 8.0f - std::ldexp(8.0f, -16);
    }
    SetInput(&row, 0, heat);
    cases.push_back(std::move(row));
  }
  // Box to matrix, both versions, on [1, 4] and [1, 1, 1, 4].
  struct Box {
    std::vector<float> box;
    int h, w;
  };
  // Each box comes with the output height and width its crop matrix targets.
  const Box boxes[] = {{{10, 20, 110, 220}, 200, 100}, {{0, 0, 50, 50}, 100, 100}};
  for (const Box& k : boxes) {
    for (int version : {1, 2}) {
      for (const std::vector<int>& shape :
           {std::vector<int>{1, 4}, std::vector<int>{1, 1, 1, 4}}) {
        RowBuilder b("custom", "RoIToTransformMatrix", seed++);
        const int x = b.Input(shape);
        const int out = b.Output({1, 4, 4});
        b.editor().AddCustomOperator(
            "RoIToTransformMatrix", {x}, {out}, CustomOptions([&](auto& fbb) {
              // Version 1 gives the size as one integer vector "output_size". Version 2 gives
              // separate "output_height" and "output_width", and the version is also the last
              // AddCustomOperator argument.
              if (version == 1) {
                CustomInts(fbb, "output_size", {k.h, k.w});
              } else {
                fbb.Int("output_height", k.h);
                fbb.Int("output_width", k.w);
              }
            }),
            version);
        Case row = b.Finish(
            absl::StrCat("RoIToTransformMatrix v", version, " box ",
                         absl::StrJoin(k.box, ","), " to ", k.h, "x", k.w,
                         " rank ", shape.size()),
            out);
        // The box is the only input, so its four values replace the drawn ones whatever the
        // input's rank.
        SetInput(&row, 0, k.box);
        cases.push_back(std::move(row));
      }
    }
  }
  // Landmarks to matrix, version 1: the second rotation landmark (start
  // channel 3, its y in the next slice) in each quadrant around the first,
  // on a vertical and a horizontal line and on the first; whole and odd
  // subsets.
  const std::pair<const char*, std::pair<float, float>> rights[] = {
      {"first quadrant", {36, 38}},  {"second quadrant x_R < x_L", {8, 40}},
      {"third quadrant x_R < x_L", {4, 22}}, {"fourth quadrant", {44, 12}},
      {"vertical", {20, 50}},        {"horizontal x_R < x_L", {6, 30}},
      {"coincident", {20, 30}}};
  for (const auto& [where, right] : rights) {
    for (const std::vector<int>& subset :
         {std::vector<int>{0, 1, 2, 3, 4, 5}, std::vector<int>{2, 4, 5}}) {
      RowBuilder b("custom", "Landmarks2TransformMatrix", seed++);
      // The 18 landmark values arrive as [1, 1, 1, 18]. The second landmark then starts at value
      // 3, and its y is value 4, the first lane of the second slice.
      const int x = b.Input({1, 1, 1, 18});
      const int out = b.Output({1, 4, 4});
      b.editor().AddCustomOperator(
          "Landmarks2TransformMatrix", {x}, {out},
          CustomOptions([&](auto& fbb) {
            // The options fix an input of 96x128 and an output of 32x48. `subset` picks which
            // landmarks the operator reads, by index into the six points.
            CustomInts(fbb, "input_hw", {96, 128});
            CustomInts(fbb, "output_hw", {32, 48});
            fbb.Int("dimensions", 3);
            fbb.Int("landmarks_range", 64);
            fbb.Double("bbox_size_multiplier", 1.5);
            fbb.Int("left_rotation_idx", 0);
            fbb.Int("right_rotation_idx", 1);
            CustomInts(fbb, "subset", subset);
          }),
          1);
      Case row = b.Finish(absl::StrCat("Landmarks2TransformMatrix v1 ", where,
                                       " subset of ", subset.size()),
                          out);
      SetInput(&row, 0, CustomLandmarks(right));
      cases.push_back(std::move(row));
    }
  }
  // Version 2: fed directly with [1, 6, 3], and through RESHAPE and MUL by
  // 2.0, which the engine folds into the operation.
  const auto v2_options = [](float target) {
    // Builds fresh options for each call, so both version-2 rows of a position use the same keys.
    // The target is fixed at 0.25 rad in every row.
    return CustomOptions([&](auto& fbb) {
      CustomInts(fbb, "subset_idxs", {2, 3, 4, 5, 1});
      fbb.Int("left_rotation_idx", 0);
      fbb.Int("right_rotation_idx", 1);
      fbb.Double("target_rotation_radians", target);
      fbb.Int("output_height", 24);
      fbb.Int("output_width", 40);
      fbb.Double("scale_x", 1.25);
      fbb.Double("scale_y", 1.5);
    });
  };
  const std::pair<const char*, std::pair<float, float>> v2_rights[] = {
      {"oblique", {36, 38}}, {"vertical", {20, 50}}, {"x_R < x_L", {8, 40}}};
  for (const auto& [where, right] : v2_rights) {
    {
      RowBuilder b("custom", "Landmarks2TransformMatrix", seed++);
      const int x = b.Input({1, 6, 3});
      const int out = b.Output({1, 4, 4});
      b.editor().AddCustomOperator("Landmarks2TransformMatrix", {x}, {out},
                                   v2_options(0.25f), 2);
      Case row = b.Finish(
          absl::StrCat("Landmarks2TransformMatrix v2 ", where, " [1, 6, 3]"),
          out);
      // The direct row reads the landmarks as a [1, 6, 3] input.
      SetInput(&row, 0, CustomLandmarks(right));
      cases.push_back(std::move(row));
    }
    {
      RowBuilder b("custom", "Landmarks2TransformMatrix", seed++);
      const int x = b.Input({1, 1, 1, 18});
      const int shape = b.IntConstant({3}, {1, 6, 3});
      const int reshaped = b.editor().AddTensor("r", TensorType_FLOAT32, {1, 6, 3});
      tflite::BuiltinOptionsUnion reshape;
      reshape.Set(tflite::ReshapeOptionsT());
      b.editor().AddOperator(tflite::BuiltinOperator_RESHAPE, {x, shape},
                             {reshaped}, std::move(reshape));
      const int two = b.editor().AddConstTensor("two", TensorType_FLOAT32, {},
                                                std::vector<float>{2.0f});
      const int doubled = b.editor().AddTensor("d", TensorType_FLOAT32, {1, 6, 3});
      tflite::BuiltinOptionsUnion mul;
      mul.Set(tflite::MulOptionsT());
      b.editor().AddOperator(tflite::BuiltinOperator_MUL, {reshaped, two},
                             {doubled}, std::move(mul));
      const int out = b.Output({1, 4, 4});
      b.editor().AddCustomOperator("Landmarks2TransformMatrix", {doubled},
                                   {out}, v2_options(0.25f), 2);
      Case row = b.Finish(absl::StrCat("Landmarks2TransformMatrix v2 ", where,
                                       " through RESHAPE and MUL 2.0"),
                          out);
      // The input is halved and the graph multiplies by 2, so the operator sees the same landmarks
      // as the direct row. Every landmark is a whole number, so its half is exact in float32 and
      // in half.
      std::vector<float> halves = CustomLandmarks(right);
      for (float& v : halves) v *= 0.5f;
      SetInput(&row, 0, halves);
      cases.push_back(std::move(row));
    }
  }
  // Tensor transforms of a 1x5x7x3 image (x of the last output column on
  // W - 1, or just left of column 0) and batch 2.
  const std::pair<const char*, std::vector<float>> matrices[] = {
      {"identity", CustomAffine(1, 0, 0, 0, 1, 0)},
      {"2 identity", CustomAffine(2, 0, 0, 0, 2, 0)},
      {"rotation", CustomAffine(0.5f, -0.875f, 4.5f, 0.875f, 0.5f, -1.25f)},
      {"onto W - 1", CustomAffine(1, 0, 1, 0, 1, 0.5f)},
      {"at -0.001", CustomAffine(1, 0, -0.001f, 0, 1, 0)},
      {"NaN", CustomAffine(nan, 0, 0, 0, 1, 0)}};
  // Each matrix is applied by both versions to a 1x5x7x3 image, with a 1x4x6x3 output. The matrix
  // is the second input, and the image is drawn by Finish.
  for (const auto& [what, matrix] : matrices) {
    for (int version : {1, 2}) {
      RowBuilder b("custom",
                   version == 1 ? "TransformTensor" : "TransformTensorBilinear",
                   seed++);
      const int x = b.Input({1, 5, 7, 3});
      const int m = b.Input({1, 1, 4, 4});
      const int out = b.Output({1, 4, 6, 3});
      b.editor().AddCustomOperator(
          version == 1 ? "TransformTensor" : "TransformTensorBilinear", {x, m},
          {out}, CustomOptions([&](auto& fbb) {
            // As in the box rows, version 1 takes "output_size" and version 2 separate height and
            // width.
            if (version == 1) {
              CustomInts(fbb, "output_size", {4, 6});
            } else {
              fbb.Int("output_height", 4);
              fbb.Int("output_width", 6);
            }
          }),
          version);
      Case row = b.Finish(absl::StrCat(version == 1 ? "TransformTensor "
                                                    : "TransformTensorBilinear ",
                                       what),
                          out);
      SetInput(&row, 1, matrix);
      cases.push_back(std::move(row));
    }
  }
  // Landmarks transforms: version 1 with 2 and 3 values and scale 0.5;
  // version 2 between the reshapes the engine removes.
  const std::vector<float> landmark_matrix =
      CustomAffine(0.5f, -0.75f, 12.5f, 0.75f, 0.5f, -6.0f);
  // Four rows: 2 and 3 values per landmark at scales 1 and 0.5, all with the same fixed matrix.
  // The landmark input keeps the values Finish drew.
  for (int dimensions : {2, 3}) {
    for (float scale : {1.0f, 0.5f}) {
      RowBuilder b("custom", "TransformLandmarks", seed++);
      const int x = b.Input({1, 1, 1, 18});
      const int m = b.Input({1, 1, 4, 4});
      const int out = b.Output({1, 1, 1, 18});
      b.editor().AddCustomOperator("TransformLandmarks", {x, m}, {out},
                                   CustomOptions([&](auto& fbb) {
                                     fbb.Int("dimensions", dimensions);
                                     fbb.Double("scale", scale);
                                   }),
                                   1);
      Case row = b.Finish(absl::StrCat("TransformLandmarks v1 dimensions ",
                                       dimensions, " scale ", scale),
                          out);
      SetInput(&row, 1, landmark_matrix);
      cases.push_back(std::move(row));
    }
  }
  {
    RowBuilder b("custom", "TransformLandmarks", seed++);
    const int x = b.Input({1, 18});
    const int m = b.Input({1, 4, 4});
    // The flat [1, 18] input is reshaped to [1, 6, 3] for the operator and back to [1, 18]
    // afterwards. The version-2 operator gets no options.
    const int to_rows = b.IntConstant({3}, {1, 6, 3});
    const int rows = b.editor().AddTensor("rows", TensorType_FLOAT32, {1, 6, 3});
    tflite::BuiltinOptionsUnion reshape;
    reshape.Set(tflite::ReshapeOptionsT());
    b.editor().AddOperator(tflite::BuiltinOperator_RESHAPE, {x, to_rows},
                           {rows}, std::move(reshape));
    const int mapped =
        b.editor().AddTensor("mapped", TensorType_FLOAT32, {1, 6, 3});
    b.editor().AddCustomOperator("TransformLandmarks", {rows, m}, {mapped}, {},
                                 2);
    const int to_flat = b.IntConstant({2}, {1, 18});
    const int out = b.Output({1, 18});
    tflite::BuiltinOptionsUnion flatten;
    flatten.Set(tflite::ReshapeOptionsT());
    b.editor().AddOperator(tflite::BuiltinOperator_RESHAPE, {mapped, to_flat},
                           {out}, std::move(flatten));
    Case row = b.Finish("TransformLandmarks v2 between reshapes", out);
    SetInput(&row, 1, landmark_matrix);
    cases.push_back(std::move(row));
  }
  // One crop pipeline: landmarks to a matrix, a bilinear crop of a 1x48x64x3
  // image by it, and landmarks of the crop mapped back by it.
  {
    RowBuilder b("custom", "crop pipeline", seed++);
    // Three graph inputs: landmarks, image and crop landmarks (in0 to in2). Only in0 is set below;
    // the image and the crop's landmarks stay as drawn.
    const int landmarks = b.Input({1, 1, 1, 18});
    const int image = b.Input({1, 48, 64, 3});
    const int crop_landmarks = b.Input({1, 1, 1, 18});
    // One matrix tensor feeds both the tensor crop and the landmark mapping, so both depend on the
    // same computed matrix.
    const int matrix = b.editor().AddTensor("m", TensorType_FLOAT32, {1, 4, 4});
    b.editor().AddCustomOperator(
        "Landmarks2TransformMatrix", {landmarks}, {matrix},
        CustomOptions([](auto& fbb) {
          CustomInts(fbb, "input_hw", {48, 64});
          CustomInts(fbb, "output_hw", {16, 16});
          fbb.Int("dimensions", 3);
          fbb.Int("landmarks_range", 64);
          // A crop well inside the image: a sample on its edge would be in
          // or out by the last bit of the matrix.
          fbb.Double("bbox_size_multiplier", 0.5);
          fbb.Int("left_rotation_idx", 0);
          fbb.Int("right_rotation_idx", 1);
          CustomInts(fbb, "subset", {0, 1, 2, 3, 4, 5});
        }),
        1);
    const int crop = b.editor().AddTensor("crop", TensorType_FLOAT32,
                                          {1, 16, 16, 3});
    b.editor().AddCustomOperator("TransformTensor", {image, matrix}, {crop},
                                 CustomOptions([](auto& fbb) {
                                   CustomInts(fbb, "output_size", {16, 16});
                                 }),
                                 1);
    const int back = b.Output({1, 1, 1, 18});
    b.editor().AddCustomOperator("TransformLandmarks", {crop_landmarks, matrix},
                                 {back}, CustomOptions([](auto& fbb) {
                                   fbb.Int("dimensions", 3);
                                 }),
                                 1);
    // Finish marks `back`. The editor is still alive, so both outputs are set on it and the model
    // is serialized again, keeping the inputs Finish drew.
    Case row = b.Finish("crop pipeline", back);
    // Both the crop and the landmarks mapped back are compared.
    b.editor().SetOutputs({crop, back});
    row.model = b.editor().Serialize();
    SetInput(&row, 0, CustomLandmarks({36, 38}));
    cases.push_back(std::move(row));
  }
  return cases;
}

// A full LSTM cell with layer normalization, no peephole and no
// projection: one step from the zero states the runtime starts with.
// Outputs the new activation [1, cell].
Case LayerNormLstmCase(int in, int cell, uint32_t seed) {
  RowBuilder b("fusion", "LSTM", seed);
  // 24 operand slots. -1 leaves slots 9 to 11 and 16 and 17 empty. Slot 0 is the input, 1 to 4 are
  // [cell, in] weights, 5 to 8 are [cell, cell] weights, 12 to 15 are biases, 18 and 19 are
  // states, and 20 to 23 are [cell] coefficients.
  std::vector<int> inputs(24, -1);
  inputs[0] = b.Input({1, in});
  for (int i : {1, 2, 3, 4}) inputs[i] = b.Constant({cell, in});
  for (int i : {5, 6, 7, 8}) inputs[i] = b.Constant({cell, cell});
  for (int i : {12, 13, 14, 15}) {
    // The input and output gates mostly open (biases near 2): the new
    // activation then reaches about half its range, where gates around one
    // half left it at a few hundredths, within the cell's rounding bound.
    std::vector<float> bias = b.Random(cell);
    // Slots 12 and 15 get +2; the other two biases stay in [-1, 1]. These biases are added with
    // AddConstTensor, so Lift does not touch them.
    if (i == 12 || i == 15) {
      for (float& v : bias) v += 2.0f;
    }
    inputs[i] =
        b.editor().AddConstTensor("bias", TensorType_FLOAT32, {cell}, bias);
  }
  for (int i : {18, 19}) {
    inputs[i] = b.editor().AddTensor(i == 18 ? "output_state" : "cell_state",
                                     TensorType_FLOAT32, {1, cell});
    // The states are variable tensors, not graph inputs, so Finish draws no values for them.
    b.editor().subgraph().tensors[inputs[i]]->is_variable = true;
  }
  for (int i : {20, 21, 22, 23}) inputs[i] = b.Constant({cell});
  const int out = b.Output({1, cell});
  tflite::LSTMOptionsT o;
  o.fused_activation_function = tflite::ActivationFunctionType_TANH;
  o.kernel_type = tflite::LSTMKernelType_FULL;
  tflite::BuiltinOptionsUnion options;
  options.Set(std::move(o));
  b.editor().AddOperator(tflite::BuiltinOperator_LSTM, inputs, {out},
                         std::move(options));
  return b.Finish(
      absl::StrCat("LSTM with layer normalization 1x", in, " c", cell), out);
}

// Rows of the model builder's own roads: a concatenation wider than one
// kernel takes (a chain), GELU, and two convolutions reading one filter
// tensor (shared weights under hint 16).
std::vector<Case> ModelBuilderCases() {
  // Seven rows on seeds 17000 on: a 20-input concatenation (40 channels), five GELU rows, and two
  // double-convolution rows.
  std::vector<Case> cases;
  uint32_t seed = 17000;
  {
    RowBuilder b("model_builder", "CONCATENATION", seed++);
    std::vector<int> inputs;
    for (int i = 0; i < 20; ++i) inputs.push_back(b.Input({1, 2, 3, 2}));
    tflite::ConcatenationOptionsT o;
    o.axis = 3;
    const int out = AddOp(b, tflite::BuiltinOperator_CONCATENATION, inputs,
                          {1, 2, 3, 40}, Opts(std::move(o)));
    cases.push_back(b.Finish("CONCATENATION 20 inputs of 2 channels", out));
  }
  for (int c : kChannels) {
    RowBuilder b("model_builder", "GELU", seed++);
    const int x = b.Input({1, 4, 3, c});
    const int out = AddOp(b, tflite::BuiltinOperator_GELU, {x}, {1, 4, 3, c});
    cases.push_back(b.Finish(absl::StrCat("GELU 1x4x3x", c), out));
  }
  for (int c : {4, 5}) {
    RowBuilder b("model_builder", "CONV_2D", seed++);
    const int x = b.Input({1, 5, 6, c});
    // One filter constant is read by both convolutions. Each convolution gets its own bias, drawn
    // inside the loop.
    const int w = b.Constant({c, 3, 3, c});
    int y = x;
    for (int i = 0; i < 2; ++i) {
      tflite::Conv2DOptionsT o;
      o.padding = tflite::Padding_SAME;
      o.stride_w = o.stride_h = 1;
      y = AddOp(b, tflite::BuiltinOperator_CONV_2D, {y, w, b.Constant({c})},
                {1, 5, 6, c}, Opts(std::move(o)));
    }
    cases.push_back(
        b.Finish(absl::StrCat("CONV_2D twice on one filter 1x5x6x", c), y));
  }
  return cases;
}

// The fusion family's rows: each chain beside its near misses.
std::vector<Case> FusionCases() {
  // Rows here are built from FusionChain without a RowBuilder. Their inputs come from
  // RandomInputs, seeded directly by the counter from 16000 on, with no lift. Each channel count
  // adds seven rows, then six pointwise-block rows and one LSTM row.
  std::vector<Case> cases;
  uint32_t seed = 16000;
  const auto add = [&](const FusionChain& chain, std::string name) {
    Case c;
    c.family = "fusion";
    c.name = std::move(name);
    c.model = FusionModel(chain);
    absl::StatusOr<Tensors> inputs = RandomInputs(c.model, seed++);
    // As in Finish, a failed draw leaves the row without inputs.
    if (inputs.ok()) c.inputs = std::move(*inputs);
    cases.push_back(std::move(c));
  };
  for (int c : kChannels) {
    const std::vector<int> shape = {1, 6, 5, c};
    const std::string size = absl::StrCat(" 1x6x5x", c);
    add({FusionChain::kMish, shape}, "mish" + size);
    // The near miss adds 2 instead of 1 inside the logarithm.
    add({FusionChain::kMish, shape, /*near_miss=*/true},
        "near mish (exp + 2)" + size);
    add({FusionChain::kNormalizationOfDifferences, shape},
        "normalization of differences" + size);
    // The import makes MUL(d, d) a square: still the chain.
    FusionChain squared_by_mul{FusionChain::kNormalizationOfDifferences, shape};
    squared_by_mul.mul_for_square = true;
    add(squared_by_mul, "normalization of differences by MUL" + size);
    add({FusionChain::kNormalizationOfDifferences, shape, true},
        "near normalization of differences (mean - x)" + size);
    // One channel's scale of ones arrives as a scalar, not a per-channel
    // tensor: the squares chain then stays unfused.
    add({FusionChain::kNormalizationOfSquares, shape},
        (c == 1 ? "near normalization of squares (a scalar scale)"
                : "normalization of squares") +
            size);
    add({FusionChain::kNormalizationOfSquares, shape, true},
        "near normalization of squares (mean - x)" + size);
  }
  // Branch counts 3 and 9, with sum and mean. Only sum chains get a near miss, where branch 1
  // takes the mean instead.
  for (int branches : {3, 9}) {
    for (bool mean : {false, true}) {
      FusionChain chain{FusionChain::kPointwiseBlock, {1, 5, 4, 6}};
      chain.branches = branches;
      chain.mean = mean;
      const std::string name =
          absl::StrCat("slice-multiply-", mean ? "mean" : "sum",
                       "-concatenate ", branches, " branches 1x5x4x6");
      add(chain, name);
      if (mean) continue;
      chain.near_miss = true;
      add(chain, "near " + name + " (second branch a mean)");
    }
  }
  // The import makes each gate's layer normalization a normalization node
  // between the fully connected layers and the coefficients' multiply.
  cases.push_back(LayerNormLstmCase(/*in=*/3, /*cell=*/5, seed++));
  return cases;
}

}  // namespace

namespace {

// MEAN, SUM, ... over `axis` with keep_dims.
int ReduceAxis(ModelEditor& e, tflite::BuiltinOperator op, int x,
               std::vector<int> shape, int axis) {
  // The axis is a one-element int32 constant. keep_dims keeps the reduced axis as 1, so [1, 6, 5,
  // c] over axis 3 gives [1, 6, 5, 1].
  const int axes = e.AddConstTensor("axis", tflite::TensorType_INT32, {1},
                                    std::vector<int32_t>{axis});
  shape[axis] = 1;
  const int out = e.AddTensor("r", TensorType_FLOAT32, shape);
  tflite::ReducerOptionsT o;
  o.keep_dims = true;
  tflite::BuiltinOptionsUnion options;
  options.Set(std::move(o));
  e.AddOperator(op, {x, axes}, {out}, std::move(options));
  return out;
}

// An operator with no options, writing a new float tensor of the given shape.
int Unary(ModelEditor& e, tflite::BuiltinOperator op, int x,
          const std::vector<int>& shape) {
  const int out = e.AddTensor("u", TensorType_FLOAT32, shape);
  e.AddOperator(op, {x}, {out});
  return out;
}

// ADD, SUB or MUL without activation.
int Binary(ModelEditor& e, tflite::BuiltinOperator op, int x, int y,
           const std::vector<int>& shape) {
  // Options are set only for ADD, SUB and MUL; any other operator gets an empty union.
  const int out = e.AddTensor("b", TensorType_FLOAT32, shape);
  tflite::BuiltinOptionsUnion options;
  if (op == tflite::BuiltinOperator_ADD) options.Set(tflite::AddOptionsT());
  if (op == tflite::BuiltinOperator_SUB) options.Set(tflite::SubOptionsT());
  if (op == tflite::BuiltinOperator_MUL) options.Set(tflite::MulOptionsT());
  e.AddOperator(op, {x, y}, {out}, std::move(options));
  return out;
}

// x - mean, or mean - x for a near miss.
int Difference(ModelEditor& e, int x, int mean, bool reversed,
               const std::vector<int>& shape) {
  // Reversing the operands is what turns the chain into its near miss.
  return reversed ? Binary(e, tflite::BuiltinOperator_SUB, mean, x, shape)
                  : Binary(e, tflite::BuiltinOperator_SUB, x, mean, shape);
}

// A [1] float constant, broadcast over every position.
int Scalar(ModelEditor& e, float value) {
  return e.AddConstTensor("k", TensorType_FLOAT32, {1},
                          std::vector<float>{value});
}

}  // namespace

// Builds the chain's float model directly in one editor. `pixel` is the input's shape with one
// channel, which the per-position statistics use. The graph input is x, plus the map w for the
// pointwise block, and the one output is the chain's last tensor.
std::string FusionModel(const FusionChain& chain) {
  using tflite::BuiltinOperator;
  ModelEditor e;
  const std::vector<int>& shape = chain.shape;
  std::vector<int> pixel = shape;
  pixel[3] = 1;
  const int x = e.AddTensor("x", TensorType_FLOAT32, shape);
  std::vector<int> inputs = {x};
  int out = x;
  switch (chain.kind) {
    case FusionChain::kMish: {
      // x * tanh(log(exp(x) + 1)), or + 2 for the near miss.
      const int ex = Unary(e, tflite::BuiltinOperator_EXP, x, shape);
      const int a = Binary(e, tflite::BuiltinOperator_ADD, ex,
                           Scalar(e, chain.near_miss ? 2.0f : 1.0f), shape);
      const int l = Unary(e, tflite::BuiltinOperator_LOG, a, shape);
      const int t = Unary(e, tflite::BuiltinOperator_TANH, l, shape);
      out = Binary(e, tflite::BuiltinOperator_MUL, x, t, shape);
      break;
    }
    case FusionChain::kNormalizationOfDifferences: {
      // (x - mean) * rsqrt(mean((x - mean)^2) + 1e-5), all over channels. The square is MUL(d, d)
      // when mul_for_square is set.
      const int m1 = ReduceAxis(e, tflite::BuiltinOperator_MEAN, x, shape, 3);
      const int d = Difference(e, x, m1, chain.near_miss, shape);
      const int sq =
          chain.mul_for_square
              ? Binary(e, tflite::BuiltinOperator_MUL, d, d, shape)
              : Unary(e, tflite::BuiltinOperator_SQUARE, d, shape);
      const int m2 = ReduceAxis(e, tflite::BuiltinOperator_MEAN, sq, shape, 3);
      const int a = Binary(e, tflite::BuiltinOperator_ADD, m2,
                           Scalar(e, 1e-5f), pixel);
      const int r = Unary(e, tflite::BuiltinOperator_RSQRT, a, pixel);
      out = Binary(e, tflite::BuiltinOperator_MUL, d, r, shape);
      break;
    }
    case FusionChain::kNormalizationOfSquares: {
      // (x - mean) * (rsqrt(mean(x^2) - mean^2 + eps) * ones).
      const int m1 = ReduceAxis(e, tflite::BuiltinOperator_MEAN, x, shape, 3);
      const int d = Difference(e, x, m1, chain.near_miss, shape);
      const int sq = Unary(e, tflite::BuiltinOperator_SQUARE, x, shape);
      const int m2 = ReduceAxis(e, tflite::BuiltinOperator_MEAN, sq, shape, 3);
      const int q = Unary(e, tflite::BuiltinOperator_SQUARE, m1, pixel);
      const int v = Binary(e, tflite::BuiltinOperator_SUB, m2, q, pixel);
      const int a = Binary(e, tflite::BuiltinOperator_ADD, v,
                           Scalar(e, 1e-5f), pixel);
      const int r = Unary(e, tflite::BuiltinOperator_RSQRT, a, pixel);
      // The ones have one value per channel, so the row with c = 1 gets a one-element tensor.
      const int ones = e.AddConstTensor("ones", TensorType_FLOAT32, {shape[3]},
                                        std::vector<float>(shape[3], 1.0f));
      const int g = Binary(e, tflite::BuiltinOperator_MUL, r, ones, shape);
      out = Binary(e, tflite::BuiltinOperator_MUL, d, g, shape);
      break;
    }
    case FusionChain::kPointwiseBlock: {
      // Branch k: the window at (y, x) = (k / 3, k % 3) of a map two larger
      // in height and width, times x, reduced over channels.
      const int w = e.AddTensor(
          "w", TensorType_FLOAT32,
          {shape[0], shape[1] + 2, shape[2] + 2, shape[3]});
      inputs.push_back(w);
      std::vector<int> reduced;
      for (int k = 0; k < chain.branches; ++k) {
        // Branch k starts at (k / 3 % 3, k % 3), covering the 3x3 offsets of the map, which is two
        // larger in height and width. Example: k = 4 starts at (1, 1), and k = 8 at (2, 2).
        const int begin =
            e.AddConstTensor("begin", tflite::TensorType_INT32, {4},
                             std::vector<int32_t>{0, k / 3 % 3, k % 3, 0});
        const int size = e.AddConstTensor(
            "size", tflite::TensorType_INT32, {4},
            std::vector<int32_t>{shape[0], shape[1], shape[2], shape[3]});
        const int window = e.AddTensor("window", TensorType_FLOAT32, shape);
        tflite::BuiltinOptionsUnion slice;
        slice.Set(tflite::SliceOptionsT());
        e.AddOperator(tflite::BuiltinOperator_SLICE, {w, begin, size},
                      {window}, std::move(slice));
        // Both operand orders.
        const int product =
            k % 2 == 0 ? Binary(e, tflite::BuiltinOperator_MUL, window, x, shape)
                       : Binary(e, tflite::BuiltinOperator_MUL, x, window, shape);
        // In the near miss only branch 1 takes MEAN; otherwise every branch uses the chain's mean
        // flag.
        const bool mean = chain.near_miss ? k == 1 : chain.mean;
        reduced.push_back(ReduceAxis(
            e, mean ? tflite::BuiltinOperator_MEAN : tflite::BuiltinOperator_SUM,
            product, shape, 3));
      }
      // One output channel per branch, concatenated in branch order.
      out = e.AddTensor("out", TensorType_FLOAT32,
                        {shape[0], shape[1], shape[2], chain.branches});
      tflite::ConcatenationOptionsT o;
      o.axis = 3;
      tflite::BuiltinOptionsUnion options;
      options.Set(std::move(o));
      e.AddOperator(tflite::BuiltinOperator_CONCATENATION, reduced, {out},
                    std::move(options));
      break;
    }
  }
  e.SetInputs(inputs);
  e.SetOutputs({out});
  return e.Serialize();
}

// The families listed here. CaseTable also answers other names (depthwise_runtime,
// elementwise_beyond_float, lstm, matmul_runtime, pool_indices, custom, model_builder) and any
// "inf_" prefix.
std::vector<std::string> Families() {
  return {"conv",   "depthwise", "fully_connected", "elementwise", "pool",
          "resize", "softmax",   "mean",            "movement",    "chain",
          "must_refuse", "conv_transposed", "fusion"};
}

absl::StatusOr<std::vector<Case>> CaseTable(absl::string_view family) {
  // "inf_" plus a family builds that family's rows and passes them through InfinityRows, e.g.
  // "inf_conv". The prefix is stripped by recursion, so an unknown rest returns its NotFound
  // error.
  if (absl::StartsWith(family, "inf_")) {
    absl::StatusOr<std::vector<Case>> rows = CaseTable(family.substr(4));
    if (!rows.ok()) return rows.status();
    return InfinityRows(*rows);
  }
  // The conv family is ConvCases' 38 rows followed by the 12 PAD-then-convolution rows.
  if (family == "conv") {
    std::vector<Case> cases = ConvCases(false);
    for (Case& c : PaddedConvCases()) cases.push_back(std::move(c));
    return cases;
  }
  if (family == "depthwise") {
    // ConvCases' 30 depthwise rows, then the table rows with constant filters.
    std::vector<Case> cases = ConvCases(true);
    for (Case& c : DepthwiseCases(false)) cases.push_back(std::move(c));
    return cases;
  }
  // Outside Families(): the re-export road writes no run-time filters yet.
  if (family == "depthwise_runtime") return DepthwiseCases(true);
  if (family == "fully_connected") return FullyConnectedCases();
  if (family == "elementwise") return ElementwiseCases();
  if (family == "pool") return PoolCases();
  if (family == "resize") return ResizeCases();
  if (family == "softmax") return SoftmaxCases();
  if (family == "mean") return MeanCases();
  if (family == "movement") return MovementCases();
  if (family == "chain") return ChainCases();
  if (family == "must_refuse") return MustRefuseCases();
  if (family == "conv_transposed") return TransposedCases();
  if (family == "fusion") return FusionCases();
  // Outside Families(), as above.
  if (family == "elementwise_beyond_float") return ElementwiseBeyondFloatCases();
  if (family == "lstm") return LstmCases();
  // Outside Families(): run-time right operands are the kernel road's.
  if (family == "matmul_runtime") return MatMulRuntimeCases();
  // Outside Families(): custom operators a road resolves once registered.
  if (family == "pool_indices") return PoolIndicesCases();
  // Outside Families(): the custom operators run on the CPU roads only once
  // their kernels are registered with the oracle.
  if (family == "custom") return CustomCases();
  // Outside Families(): the model builder's roads ("gpu_model_*").
  if (family == "model_builder") return ModelBuilderCases();
  // Any other name, including an unknown remainder after "inf_", is NotFound.
  return absl::NotFoundError(absl::StrCat("No case family '", family, "'"));
}

}  // namespace orvanta::engine_oracle
