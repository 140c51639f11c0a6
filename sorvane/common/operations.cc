/*
 * Maps each OperationType to its name through a table indexed by the enum value. Names map back
 * through a hash map built on first use. The file also holds helpers for the scalar alternative of
 * TensorOrScalar and the padding, shape and scale arithmetic that convolution, pooling, unpooling
 * and resize parsers share. Every same-padding variant splits an odd total so that the extra cell
 * goes at the end.
 */
#include "sorvane/common/operations.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "absl/container/flat_hash_map.h"

namespace sorvane {
namespace {

// Indexed by the enumerator value.
constexpr const char* kOperationNames[] = {
    "unknown_operation", "abs", "add", "batch_to_space", "batch_normalization",
    "batched_matmul", "cast", "ceil", "concat", "const", "convolution_2d",
    "convolution_transposed", "copy", "cos", "cumsum", "densify",
    "depthwise_convolution", "depth_to_space", "div", "elu", "equal", "exp",
    "floor", "floor_div", "floor_mod", "fully_connected",
    "fully_connected_int8", "gather", "gelu", "greater", "greater_equal",
    "hard_swish", "less", "less_equal", "log", "lstm", "maximum",
    "max_unpooling", "mean", "mean_stddev_normalization", "minimum", "mish",
    "mul", "neg", "not_equal", "one_hot", "pad", "pooling_2d", "pow", "prelu",
    "quantize_and_dequantize", "reduce_maximum", "reduce_minimum",
    "reduce_product", "reduce_sum", "relu", "resampler", "reshape", "resize",
    "rsqrt", "select_v2", "sigmoid", "sign", "sin", "slice", "softmax",
    "space_to_batch", "space_to_depth", "split", "sqrt", "square",
    "squared_diff", "subtract", "tanh", "tile", "transpose",};
// The table needs exactly one name for each of the 76 values 0..75; a name added without updating
// this assertion fails compilation.
constexpr int kNumOperationTypes = std::size(kOperationNames);
static_assert(kNumOperationTypes == 76);

// One axis of same padding: kernel extent k, stride s, dilation d over an
// input extent n.
void SamePadding(int32_t n, int32_t k, int32_t s, int32_t d, int32_t* prepended,
                 int32_t* appended) {
  // Clamping stride and dilation to 1 keeps the modulo below from dividing by zero.
  s = std::max(s, 1);
  d = std::max(d, 1);
  // The effective kernel is (k-1)*d+1. For n=5, k=3, s=2, d=1: 3 - 0 - 1 = 2, split 1 before and 1
  // after. For n=6: (6-1)%2 = 1, so the total is 1, split 0 before and 1 after.
  const int32_t total = std::max(0, (k - 1) * d + 1 - (n - 1) % s - 1);
  *prepended = total / 2;
  *appended = total - *prepended;
}

Padding2D SamePadding2D(const BHWC& input, const HW& kernel, const HW& strides,
                        const HW& dilations) {
  Padding2D padding;
  SamePadding(input.h, kernel.h, strides.h, dilations.h, &padding.prepended.h,
              &padding.appended.h);
  SamePadding(input.w, kernel.w, strides.w, dilations.w, &padding.prepended.w,
              &padding.appended.w);
  return padding;
}

// The kernel extent is the H and W of the OHWI weights.
HW KernelOf(const Tensor<OHWI, DataType::FLOAT32>& weights) {
  return HW(weights.shape.h, weights.shape.w);
}

}  // namespace

std::string ToString(OperationType type) {
  const int v = static_cast<int>(type);
  // Out-of-range values fall back to the first entry, "unknown_operation", instead of indexing
  // past the table.
  if (v < 0 || v >= kNumOperationTypes) return kOperationNames[0];
  return kOperationNames[v];
}

OperationType OperationTypeFromString(absl::string_view name) {
  static const auto* const kByName = [] {
    auto* map = new absl::flat_hash_map<std::string, OperationType>();
    for (int i = 0; i < kNumOperationTypes; ++i) {
      map->emplace(kOperationNames[i], static_cast<OperationType>(i));
    }
    return map;
  }();
  const auto it = kByName->find(name);
  return it == kByName->end() ? OperationType::UNKNOWN : it->second;
}

bool HoldsFloatScalar(const TensorOrScalar& param) {
  return GetIfFloatScalar(&param) != nullptr;
}

const float* GetIfFloatScalar(const TensorOrScalar* param) {
  if (param == nullptr) return nullptr;
  // Only alternative 3 is the nested scalar variant. An int32 or uint32 scalar there yields null
  // from the inner get_if.
  const auto* scalar = std::get_if<std::variant<float, int32_t, uint32_t>>(param);
  return scalar == nullptr ? nullptr : std::get_if<float>(scalar);
}

Padding2D CalculateSamePadding(const BHWC& input,
                               const Convolution2DAttributes& attr) {
  return SamePadding2D(input, KernelOf(attr.weights), attr.strides,
                       attr.dilations);
}

Padding2D CalculateSamePadding(const BHWC& input,
                               const DepthwiseConvolution2DAttributes& attr) {
  return SamePadding2D(input, KernelOf(attr.weights), attr.strides,
                       attr.dilations);
}

Padding2D CalculateSamePadding(const BHWC& input,
                               const ConvolutionTransposedAttributes& attr) {
  // The transposed convolution has no dilation field, so the padding is computed with dilation 1.
  return SamePadding2D(input, KernelOf(attr.weights), attr.stride, HW(1, 1));
}

Padding2D CalculateTransposedSamePadding(
    const BHWC& output, const ConvolutionTransposedAttributes& attr) {
  const auto axis = [](int32_t out, int32_t k, int32_t s, int32_t* prepended,
                       int32_t* appended) {
    s = std::max(s, 1);
    // in is out divided by stride, rounded up. For out=7, k=3, s=2: in = 4 and the total is 3*2 +
    // 3 - 7 = 2, split 1 and 1. For out=8: the total is 1, split 0 and 1.
    const int32_t in = (out + s - 1) / s;
    const int32_t total = std::max(0, (in - 1) * s + k - out);
    *prepended = total / 2;
    *appended = total - *prepended;
  };
  Padding2D padding;
  axis(output.h, attr.weights.shape.h, attr.stride.h, &padding.prepended.h,
       &padding.appended.h);
  axis(output.w, attr.weights.shape.w, attr.stride.w, &padding.prepended.w,
       &padding.appended.w);
  return padding;
}

Padding2D CalculateSamePadding(const BHWC& input,
                               const Pooling2DAttributes& attr) {
  // Pooling has no dilation, so 1 is passed.
  return SamePadding2D(input, attr.kernel, attr.strides, HW(1, 1));
}

Padding2D CalculateSamePadding(const BHWC& input,
                               const MaxUnpooling2DAttributes& attr) {
  return SamePadding2D(input, attr.kernel, attr.strides, HW(1, 1));
}

BHWC CalculateOutputShape(const BHWC& input,
                          const MaxUnpooling2DAttributes& attr) {
  // Example: h=4, stride 2, padding 1 before and 0 after gives 4*2 - 1 - 0 = 7.
  return BHWC(input.b,
              input.h * attr.strides.h - attr.padding.prepended.h -
                  attr.padding.appended.h,
              input.w * attr.strides.w - attr.padding.prepended.w -
                  attr.padding.appended.w,
              input.c);
}

float CalculateResizeScale(int32_t input_size, int32_t output_size,
                           const Resize2DAttributes& attr) {
  // With align_corners the corner samples map onto each other. For 4 to 7 that gives 3/6 = 0.5
  // instead of 4/7. A size of 1 on either side takes the plain ratio.
  if (attr.align_corners && input_size > 1 && output_size > 1) {
    return static_cast<float>(input_size - 1) / (output_size - 1);
  }
  return static_cast<float>(input_size) / output_size;
}

}  // namespace sorvane
