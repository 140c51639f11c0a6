#include "sorvane/testing/oracle/oracle.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "compat/tflite/schema/schema_generated.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace orvanta::engine_oracle {
namespace {

using model_tools::ModelEditor;
using tflite::BuiltinOperator;

int OpCode(const tflite::ModelT& model, const tflite::OperatorT& op) {
  const tflite::OperatorCodeT& c = *model.operator_codes.at(op.opcode_index);
  return std::max<int>(c.builtin_code, c.deprecated_builtin_code);
}

std::string OpName(int code) {
  return tflite::EnumNameBuiltinOperator(static_cast<BuiltinOperator>(code));
}

// A builtin operator's name, a custom operator's code.
std::string NodeOpName(const tflite::ModelT& model,
                       const tflite::OperatorT& op) {
  return OpCode(model, op) == tflite::BuiltinOperator_CUSTOM
             ? model.operator_codes.at(op.opcode_index)->custom_code
             : OpName(OpCode(model, op));
}

int64_t Product(const std::vector<int>& shape, size_t from = 0,
                size_t to = std::string::npos) {
  int64_t n = 1;
  for (size_t i = from; i < std::min(to, shape.size()); ++i) n *= shape[i];
  return n;
}

std::string Where(const std::vector<int>& shape, int64_t index) {
  std::vector<int64_t> at(shape.size());
  for (int d = static_cast<int>(shape.size()) - 1; d >= 0; --d) {
    const int extent = std::max(shape[d], 1);
    at[d] = index % extent;
    index /= extent;
  }
  return absl::StrCat("(", absl::StrJoin(at, ", "), ")");
}

bool IsQuantised(const TensorData& t) {
  return t.scale != 0.0f && t.type != kTfLiteFloat32 && t.type != kTfLiteFloat16;
}

// How a road's output is bounded against the reference's.
struct ErrorModel {
  enum Kind { kExact, kRelative, kAccumulating } kind = kExact;
  double k = 0;     // accumulating: reduction length term
  double rtol = 0;  // relative
  double atol = 0;
  bool self_magnitude = false;  // accumulating with A = |want| (softmax)
};

double LstmUnits(const tflite::ModelT& model, const tflite::OperatorT& op);

// The error model of a one-operator model's operator. `input_magnitude`:
// the largest |x| of its first operand where known, negative otherwise.
ErrorModel ErrorModelFor(const tflite::ModelT& model, const tflite::OperatorT& op,
                         double u, double input_magnitude = -1) {
  const auto& tensors = model.subgraphs[0]->tensors;
  auto shape = [&](int i) -> std::vector<int> {
    if (i >= static_cast<int>(op.inputs.size()) || op.inputs[i] < 0) return {};
    return tensors[op.inputs[i]]->shape;
  };
  ErrorModel e;
  e.kind = ErrorModel::kAccumulating;
  int code = OpCode(model, op);
  // The custom transposed convolution accumulates as the builtin one.
  if (code == tflite::BuiltinOperator_CUSTOM &&
      model.operator_codes.at(op.opcode_index)->custom_code ==
          "Convolution2DTransposeBias") {
    code = tflite::BuiltinOperator_TRANSPOSE_CONV;
  }
  // The custom resampler: four taps whose weights come from warp
  // coordinates that carry a rounding of their own size, up to the
  // source's extent in units of u; relative to values of magnitude up to 1,
  // as the tables feed it.
  if (code == tflite::BuiltinOperator_CUSTOM &&
      model.operator_codes.at(op.opcode_index)->custom_code == "Resampler") {
    const auto in = shape(0);
    e.kind = ErrorModel::kRelative;
    e.rtol = e.atol =
        (4 + (in.size() == 4 ? 4 * std::max(in[1], in[2]) : 0)) * u;
    return e;
  }
  // The custom crop operations, from their arithmetic on the rows'
  // values (coordinates and sizes below 256). Keep-if-max writes the
  // element itself or the replacement: storage rounding only. A box matrix:
  // a difference and a quotient of stored coordinates. A landmarks matrix:
  // stored landmarks give the angle (its error grows as the rotation pair's
  // distance shrinks: the rows keep it above a fifth of the coordinates),
  // then cos, sin and three 3x3 products of terms up to 256; 2^-16 covers
  // the device's float transcendentals and sums, relative to 256. The
  // tensor transform: positions from stored matrix entries times
  // coordinates up to the source's extent, four taps of values up to 1, as
  // the resampler. Transformed landmarks: two products and a sum of terms
  // below 16.
  if (code == tflite::BuiltinOperator_CUSTOM) {
    const std::string& custom =
        model.operator_codes.at(op.opcode_index)->custom_code;
    e.kind = ErrorModel::kRelative;
    if (custom == "KeepIfMax2D") {
      e.rtol = u;
      return e;
    }
    if (custom == "RoIToTransformMatrix") {
      e.rtol = e.atol = 8 * u;
      return e;
    }
    if (custom == "Landmarks2TransformMatrix") {
      e.rtol = 16 * u + std::ldexp(1.0, -16);
      e.atol = 256 * e.rtol;
      return e;
    }
    if (custom == "TransformTensor" || custom == "TransformTensorBilinear") {
      const auto in = shape(0);
      e.rtol = e.atol =
          (4 + (in.size() == 4 ? 4 * std::max(in[1], in[2]) : 0)) * u;
      return e;
    }
    if (custom == "TransformLandmarks") {
      e.rtol = 8 * u;
      e.atol = 128 * u;
      return e;
    }
    e.kind = ErrorModel::kAccumulating;
  }
  switch (code) {
    case tflite::BuiltinOperator_CONV_2D: {
      const auto w = shape(1);
      e.k = w.size() == 4 ? Product(w, 1) : 1;
      break;
    }
    case tflite::BuiltinOperator_DEPTHWISE_CONV_2D: {
      const auto w = shape(1);
      e.k = w.size() == 4 ? Product(w, 1, 3) : 1;
      break;
    }
    case tflite::BuiltinOperator_TRANSPOSE_CONV: {
      const auto w = shape(1);
      e.k = w.size() == 4 ? Product(w, 1) : 1;
      break;
    }
    case tflite::BuiltinOperator_FULLY_CONNECTED: {
      const auto w = shape(1);
      e.k = w.empty() ? 1 : w.back();
      break;
    }
    case tflite::BuiltinOperator_BATCH_MATMUL: {
      const auto a = shape(0);
      e.k = a.empty() ? 1 : a.back();
      break;
    }
    case tflite::BuiltinOperator_MEAN:
    case tflite::BuiltinOperator_SUM: {
      const auto in = shape(0);
      const auto& out = tensors[op.outputs[0]]->shape;
      e.k = static_cast<double>(Product(in)) / std::max<int64_t>(Product(out), 1);
      break;
    }
    case tflite::BuiltinOperator_REDUCE_PROD: {
      // One rounding per factor. Half storage also flushes what falls
      // below its smallest normal value (2^-14), which a product of many
      // factors of magnitude below 1 soon does.
      const auto in = shape(0);
      const auto& out = tensors[op.outputs[0]]->shape;
      e.kind = ErrorModel::kRelative;
      e.rtol = (static_cast<double>(Product(in)) /
                    std::max<int64_t>(Product(out), 1) + 2) * u;
      e.atol = u > std::ldexp(1.0, -24) ? std::ldexp(1.0, -14) : 0.0;
      break;
    }
    case tflite::BuiltinOperator_CUMSUM: {
      // A running sum along one axis: at most its longest extent of terms.
      const auto in = shape(0);
      e.k = in.empty() ? 1 : *std::max_element(in.begin(), in.end());
      break;
    }
    case tflite::BuiltinOperator_AVERAGE_POOL_2D:
    case tflite::BuiltinOperator_L2_POOL_2D: {
      const auto* o = op.builtin_options.AsPool2DOptions();
      e.k = o ? o->filter_width * o->filter_height : 1;
      break;
    }
    case tflite::BuiltinOperator_RESIZE_BILINEAR: {
      // Four taps, and weights taken from source coordinates that carry a
      // rounding of their own size: up to the input's extent in units of u.
      const auto in = shape(0);
      e.k = 4 + (in.size() == 4 ? 4 * std::max(in[1], in[2]) : 0);
      break;
    }
    case tflite::BuiltinOperator_SOFTMAX:
      if (input_magnitude >= 0) {
        // The kernel reads the stored logits and works in float: storing
        // moves each logit x by up to u|x|, which moves ln p_i = x_i - m -
        // ln(sum_j exp(x_j - m)) by up to u|x_i| + sum_j p_j u|x_j| <= 2uM
        // (M the largest |x|; the maximum m cancels). Then exp and the
        // quotient in float (16 float roundings, as below), the float sum of
        // C positive terms (C - 1), and the stored result (u). Storage below
        // half's smallest normal value keeps an absolute 2^-24.
        const auto in = shape(0);
        const double c = in.empty() ? 1 : in.back();
        e.kind = ErrorModel::kRelative;
        e.rtol = (2 * input_magnitude + 1) * u +
                 (c + 16) * std::ldexp(1.0, -24);
        e.atol = u > std::ldexp(1.0, -24) ? std::ldexp(1.0, -24)
                                           : std::numeric_limits<float>::min();
        return e;
      }
      [[fallthrough]];
    case tflite::BuiltinOperator_LOG_SOFTMAX: {
      const auto in = shape(0);
      // exp() and the division cost a few roundings per element.
      e.k = (in.empty() ? 1 : in.back()) + 16;
      e.self_magnitude = true;
      break;
    }
    case tflite::BuiltinOperator_ADD:
    case tflite::BuiltinOperator_SUB:
    case tflite::BuiltinOperator_ADD_N:
      // Each operand rounded once on the way in (half-precision storage)
      // and the sums: bounded by the operands' magnitudes, not the
      // result's, which cancellation can make small.
      e.k = static_cast<double>(op.inputs.size());
      break;
    case tflite::BuiltinOperator_MUL:
    case tflite::BuiltinOperator_DIV:
    case tflite::BuiltinOperator_SQUARED_DIFFERENCE:
    case tflite::BuiltinOperator_SQUARE:
    case tflite::BuiltinOperator_LEAKY_RELU:
    case tflite::BuiltinOperator_PRELU:
    case tflite::BuiltinOperator_DEQUANTIZE:
      e.kind = ErrorModel::kRelative;
      e.rtol = 4 * u;
      e.atol = 4 * u;
      break;
    case tflite::BuiltinOperator_LOGISTIC:
    case tflite::BuiltinOperator_TANH:
    case tflite::BuiltinOperator_EXP:
    case tflite::BuiltinOperator_ELU:
    case tflite::BuiltinOperator_HARD_SWISH:
    case tflite::BuiltinOperator_SQRT:
    case tflite::BuiltinOperator_RSQRT:
    case tflite::BuiltinOperator_LOG:
    case tflite::BuiltinOperator_SIN:
    case tflite::BuiltinOperator_COS:
    case tflite::BuiltinOperator_POW:
    case tflite::BuiltinOperator_L2_NORMALIZATION:
    case tflite::BuiltinOperator_GELU:
      // Approximations of transcendental functions: a few dozen roundings.
      e.kind = ErrorModel::kRelative;
      e.rtol = 64 * u;
      e.atol = 64 * u;
      break;
    case tflite::BuiltinOperator_LSTM:
      // A cell is a chain of products, sums and activations: the sum of
      // their bounds (LstmUnits), each relative to its operands'
      // magnitudes. The activations pass their operands' errors on at most
      // as large (slopes of at most 1) and give values below 1 in size, so
      // from there on those magnitudes are at most 1, or the value itself
      // (the new state, the previous one plus a product below 1). Before
      // them, the gates' sums and layer normalizations are relative to
      // magnitudes the rows keep within a few units, spread over the cells.
      e.kind = ErrorModel::kRelative;
      e.rtol = LstmUnits(model, op) * u;
      e.atol = e.rtol;
      break;
    default:
      // Data movement, comparisons, max/min and clamps are exact, but for
      // the rounding of values stored in half precision: u relative, and
      // half the spacing of its subnormals (2^-24) below 2^-14.
      e.kind = ErrorModel::kExact;
      if (u > std::ldexp(1.0, -24)) {
        e.kind = ErrorModel::kRelative;
        e.rtol = u;
        e.atol = std::ldexp(1.0, -25);
      }
      break;
  }
  // Bias and fused activation add a rounding or two.
  e.k += 2;
  return e;
}

// The bound of one LSTM cell, in units of u, by the rules above applied to
// the chain it computes: each gate one accumulation over the input and the
// recurrent state (with its bias), the layer normalization's mean, variance,
// reciprocal root and scaling, the gate's activation, the cell's two
// products and their sum, the output's tanh and product, and the
// projection's accumulation. The basic cell has one accumulation over the
// input and the previous activation together, and no normalization,
// peephole or projection.
double LstmUnits(const tflite::ModelT& model, const tflite::OperatorT& op) {
  const auto& tensors = model.subgraphs[0]->tensors;
  auto present = [&](int i) {
    return i < static_cast<int>(op.inputs.size()) && op.inputs[i] >= 0;
  };
  auto shape = [&](int i) -> std::vector<int> {
    return present(i) ? tensors[op.inputs[i]]->shape : std::vector<int>{};
  };
  const std::vector<int> input_weights = shape(2);      // [cells, inputs]
  const std::vector<int> recurrent_weights = shape(6);  // [cells, outputs]
  const double cells = input_weights.empty() ? 1 : input_weights[0];
  const double inputs = input_weights.size() < 2 ? 1 : input_weights[1];
  const double outputs =
      recurrent_weights.size() < 2 ? cells : recurrent_weights[1];
  double units = inputs + outputs + 2;
  const auto* options = op.builtin_options.AsLSTMOptions();
  if (options != nullptr &&
      options->kernel_type == tflite::LSTMKernelType_BASIC) {
    // Its weights are [4 cells, inputs + cells].
    units = inputs + 2;
  }
  if (present(10)) units += 4 + 2;  // peephole product and sum
  if (present(21)) units += 2 * (cells + 2) + 64 + 4 + 4 + 2;
  units += 64;                          // gate activation
  units += 4 + 4 + 2;                   // forget * state + input * candidate
  units += 64 + 4;                      // output gate * tanh(cell)
  if (present(16)) units += cells + 2;  // projection
  return units;
}

// An operator's own bound in units of u, relative to its operands'
// magnitude: the accumulation length (with bias and activation) of an
// accumulating kernel, the relative tolerance of the others.
double OperatorUnits(const tflite::ModelT& model, const tflite::OperatorT& op,
                     double u) {
  if (OpCode(model, op) == tflite::BuiltinOperator_LSTM) {
    return LstmUnits(model, op);
  }
  const ErrorModel e = ErrorModelFor(model, op, u);
  switch (e.kind) {
    case ErrorModel::kExact:
      return 0;
    case ErrorModel::kRelative:
      return e.rtol / u;
    case ErrorModel::kAccumulating:
      return e.k;
  }
  return 0;
}

// The units of u each tensor of the graph carries, first-order errors of
// chained operators adding up: inputs are rounded once into storage,
// constants are exact, each operator adds its own bound to the largest of
// its operands' (an operand's error passes through at most as large
// relative to the operands' magnitudes), and a stateful operator's next
// step starts from its state's errors.
std::vector<double> ChainUnits(const tflite::ModelT& model,
                               const tflite::SubGraphT& graph, double u) {
  std::vector<double> units(graph.tensors.size(), 0.0);
  for (int t : graph.inputs) {
    if (t >= 0 && t < static_cast<int>(units.size())) units[t] = 1;
  }
  for (const auto& op : graph.operators) {
    double in = 0;
    for (int t : op->inputs) {
      if (t >= 0 && t < static_cast<int>(units.size())) {
        in = std::max(in, units[t]);
      }
    }
    const double out = in + OperatorUnits(model, *op, u);
    for (int t : op->outputs) {
      if (t >= 0 && t < static_cast<int>(units.size())) units[t] = out;
    }
    for (int t : op->inputs) {
      if (t >= 0 && t < static_cast<int>(units.size()) &&
          graph.tensors[t]->is_variable) {
        units[t] = std::max(units[t], out);
      }
    }
  }
  return units;
}

bool IsOneOf(int code, std::initializer_list<tflite::BuiltinOperator> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Whether every value of constant tensor `t` is a float of sign bit 0.
bool NonNegativeConstant(const tflite::ModelT& model, const tflite::TensorT& t) {
  if (t.buffer == 0 || t.buffer >= model.buffers.size()) return false;
  const std::vector<uint8_t>& data = model.buffers[t.buffer]->data;
  size_t width = 0;
  if (t.type == tflite::TensorType_FLOAT32) width = 4;
  if (t.type == tflite::TensorType_FLOAT16) width = 2;
  if (width == 0 || data.empty()) return false;
  for (size_t i = width - 1; i < data.size(); i += width) {
    if ((data[i] & 0x80) != 0) return false;  // little-endian sign bit
  }
  return true;
}

// Tensors whose error a chain's sum of bounds does not cover: a sum of
// terms of either sign (ADD, SUB, a reduction, a convolution) carries its
// error relative to its terms, and where it cancels, a function whose
// relative condition grows without bound as its operand nears zero (RSQRT,
// SQRT, LOG, a divisor, POW) turns that into an error as large as the data
// make it: a variance as mean(x^2) - mean(x)^2 under a square root is the
// rows' case. What depends on such a result is marked too. A sum whose
// terms all have sign bit 0 (exp(x) + 1) does not cancel: its error stays
// within its units relative to its value, and the function's is then its
// own bound plus its operand's, as the chain counts. (Terms carrying a
// cancellation of their own, as (x - mean)^2 does, still mark the sum.)
std::vector<bool> DataConditioned(const tflite::ModelT& model,
                                  const tflite::SubGraphT& graph, double u) {
  const size_t n = graph.tensors.size();
  std::vector<bool> cancels(n, false), conditioned(n, false),
      non_negative(n, false);
  const auto valid = [&](int t) { return t >= 0 && t < static_cast<int>(n); };
  const auto is_float = [&](int t) {
    return graph.tensors[t]->type == tflite::TensorType_FLOAT32 ||
           graph.tensors[t]->type == tflite::TensorType_FLOAT16;
  };
  for (size_t t = 0; t < n; ++t) {
    non_negative[t] = NonNegativeConstant(model, *graph.tensors[t]);
  }
  for (const auto& op : graph.operators) {
    bool in_cancels = false, in_conditioned = false, in_non_negative = true;
    for (int t : op->inputs) {
      if (!valid(t)) continue;
      in_cancels = in_cancels || cancels[t];
      in_conditioned = in_conditioned || conditioned[t];
      // Integer operands (axes, shapes) are no terms.
      if (is_float(t)) in_non_negative = in_non_negative && non_negative[t];
    }
    const int code = OpCode(model, *op);
    const bool sums = code == tflite::BuiltinOperator_ADD ||
                      code == tflite::BuiltinOperator_SUB ||
                      ErrorModelFor(model, *op, u).kind ==
                          ErrorModel::kAccumulating;
    const bool amplifies = code == tflite::BuiltinOperator_RSQRT ||
                           code == tflite::BuiltinOperator_SQRT ||
                           code == tflite::BuiltinOperator_LOG ||
                           code == tflite::BuiltinOperator_DIV ||
                           code == tflite::BuiltinOperator_POW;
    // Results of sign bit 0 whatever the operands' signs, and results that
    // keep it from operands that all have it.
    const bool makes_non_negative =
        IsOneOf(code, {tflite::BuiltinOperator_EXP,
                       tflite::BuiltinOperator_SQUARE,
                       tflite::BuiltinOperator_SQUARED_DIFFERENCE,
                       tflite::BuiltinOperator_SQRT,
                       tflite::BuiltinOperator_RSQRT,
                       tflite::BuiltinOperator_LOGISTIC,
                       tflite::BuiltinOperator_ABS, tflite::BuiltinOperator_RELU,
                       tflite::BuiltinOperator_RELU6,
                       tflite::BuiltinOperator_SOFTMAX}) ||
        (code == tflite::BuiltinOperator_MUL && op->inputs.size() == 2 &&
         op->inputs[0] == op->inputs[1]);
    const bool keeps_non_negative = IsOneOf(
        code, {tflite::BuiltinOperator_ADD, tflite::BuiltinOperator_MUL,
               tflite::BuiltinOperator_DIV, tflite::BuiltinOperator_MEAN,
               tflite::BuiltinOperator_SUM, tflite::BuiltinOperator_DEQUANTIZE});
    for (int t : op->outputs) {
      if (!valid(t)) continue;
      cancels[t] = in_cancels || (sums && !in_non_negative);
      conditioned[t] = in_conditioned || (amplifies && in_cancels);
      non_negative[t] =
          makes_non_negative || (keeps_non_negative && in_non_negative);
    }
  }
  return conditioned;
}

// The error model's bound for element i, whose reference value is w.
double FloatBound(const ErrorModel& e, double w, const TensorData* magnitude,
                  int64_t i, double u) {
  switch (e.kind) {
    case ErrorModel::kExact:
      return 0;
    case ErrorModel::kRelative:
      return e.atol + e.rtol * std::abs(w);
    case ErrorModel::kAccumulating: {
      const double a = e.self_magnitude ? std::abs(w)
                       : magnitude        ? std::abs(magnitude->Value(i))
                                          : std::abs(w);
      // Half precision holds nothing finer than its smallest subnormal.
      return e.k * u * a + (u > std::ldexp(1.0, -24)
                                ? std::ldexp(1.0, -24)
                                : std::numeric_limits<float>::min());
    }
  }
  return 0;
}

OutputReport CompareOutput(const TensorData& got, const TensorData& want,
                           const TensorData* magnitude, const ErrorModel& e,
                           double u, bool infinity_planted) {
  OutputReport r;
  r.output = want.name;
  if (got.type != want.type) {
    r.problem = absl::StrCat("type ", TfLiteTypeGetName(got.type), ", want ",
                             TfLiteTypeGetName(want.type));
    return r;
  }
  if (got.shape != want.shape) {
    r.problem = absl::StrCat("shape [", absl::StrJoin(got.shape, ","),
                             "], want [", absl::StrJoin(want.shape, ","), "]");
    return r;
  }
  const int64_t n = want.elements();
  if (n == 0 || got.bytes.size() != want.bytes.size()) {
    r.problem = n == 0 ? "empty output" : "output size differs";
    return r;
  }
  if (magnitude != nullptr && magnitude->elements() != n) {
    r.problem = "magnitude run gave a different size";
    return r;
  }
  const bool quantised = IsQuantised(want);
  r.ratio = -1;
  for (int64_t i = 0; i < n; ++i) {
    const double g = got.Value(i), w = want.Value(i);
    double error, bound = 0;
    if (quantised) {
      // In steps of the output's scale: one step is a rounding difference,
      // beside the error of the float arithmetic before the rounding.
      error = std::abs(g - w) / want.scale;
      bound = 1.0 + FloatBound(e, w, magnitude, i, u) / want.scale;
    } else if (std::isnan(w)) {
      // With an infinity planted, the reference's own arithmetic can make NaN
      // of it (0 * Inf where a bilinear tap's weight is 0, Inf - Inf), which
      // a kernel that leaves the tap out rightly does not: nothing to match.
      // Elsewhere a NaN reference (a NaN input carried through) asks for NaN.
      error = infinity_planted || std::isnan(g) ? 0.0 : INFINITY;
    } else if (std::isinf(w)) {
      // Only the same infinity matches an infinite reference; the bound
      // below would be infinite too and the ratio not a number.
      error = g == w ? 0.0 : INFINITY;
    } else if (infinity_planted &&
               std::abs(w) == std::numeric_limits<float>::max()) {
      // With an infinity planted, the runtime holds results (an overflowed
      // sum, the maximum of a window of -Inf) at the float range's ends: the
      // same infinity, or a value held at the end of the road's own storage,
      // matches. Elsewhere the lowest float is a number a kernel must give.
      const double end = u > std::ldexp(1.0, -24)
                             ? 65504.0
                             : std::numeric_limits<float>::max();
      error = std::signbit(g) == std::signbit(w) && std::abs(g) >= end
                  ? 0.0
                  : INFINITY;
    } else {
      error = std::isnan(g) ? INFINITY : g == w ? 0.0 : std::abs(g - w);
      bound = FloatBound(e, w, magnitude, i, u);
    }
    double ratio = error == 0 ? 0 : bound == 0 ? INFINITY : error / bound;
    // A ratio that is not a number would never be the worst: it fails.
    if (std::isnan(ratio) || std::isinf(error)) ratio = INFINITY;
    if (ratio > r.ratio) {
      r.ratio = ratio;
      r.got = g;
      r.want = w;
      r.error = error;
      r.bound = bound;
      r.where = Where(want.shape, i);
    }
  }
  return r;
}

// Quantized values (8-bit, and the 32-bit biases), per tensor or per
// channel, as floats.
bool IsQuantizedTensor(const tflite::TensorT& t) {
  return t.quantization != nullptr && !t.quantization->scale.empty() &&
         (t.type == tflite::TensorType_UINT8 ||
          t.type == tflite::TensorType_INT8 ||
          t.type == tflite::TensorType_INT32);
}

std::vector<uint8_t> DequantizedMagnitudes(const tflite::TensorT& t,
                                           const std::vector<uint8_t>& data) {
  const tflite::QuantizationParametersT& q = *t.quantization;
  const size_t width = t.type == tflite::TensorType_INT32 ? 4 : 1;
  const size_t count = data.size() / width;
  // Elements per step of the quantized dimension (per-channel scales).
  size_t inner = 1;
  const int axis = q.quantized_dimension;
  if (q.scale.size() > 1) {
    for (size_t d = axis + 1; d < t.shape.size(); ++d) inner *= t.shape[d];
  }
  std::vector<uint8_t> out(count * 4);
  for (size_t i = 0; i < count; ++i) {
    const size_t channel = q.scale.size() > 1 ? (i / inner) % q.scale.size() : 0;
    const int64_t zero = channel < q.zero_point.size() ? q.zero_point[channel] : 0;
    double v;
    if (t.type == tflite::TensorType_UINT8) {
      v = data[i];
    } else if (t.type == tflite::TensorType_INT8) {
      v = static_cast<int8_t>(data[i]);
    } else {
      int32_t x;
      std::memcpy(&x, &data[i * 4], 4);
      v = x;
    }
    const float f = static_cast<float>(std::abs(q.scale[channel] * (v - zero)));
    std::memcpy(&out[i * 4], &f, 4);
  }
  return out;
}

// The model with every float constant and the float inputs replaced by
// their magnitudes: its outputs are A of the error model. Quantized tensors
// become float ones holding their dequantized magnitudes, so that A of a
// quantized operator is that of the float arithmetic a GPU does for it.
absl::StatusOr<std::string> MagnitudeModel(absl::string_view model) {
  absl::StatusOr<ModelEditor> editor = ModelEditor::FromBytes(model);
  if (!editor.ok()) return editor.status();
  for (const auto& t : editor->subgraph().tensors) {
    if (!IsQuantizedTensor(*t)) continue;
    if (t->buffer != 0) {
      auto& data = editor->model().buffers.at(t->buffer)->data;
      if (!data.empty()) data = DequantizedMagnitudes(*t, data);
    }
    t->type = tflite::TensorType_FLOAT32;
    t->quantization.reset();
  }
  std::set<uint32_t> done;
  for (const auto& t : editor->subgraph().tensors) {
    if (t->buffer == 0 || !done.insert(t->buffer).second) continue;
    auto& data = editor->model().buffers.at(t->buffer)->data;
    if (t->type == tflite::TensorType_FLOAT32) {
      for (size_t i = 0; i + 4 <= data.size(); i += 4) data[i + 3] &= 0x7f;
    } else if (t->type == tflite::TensorType_FLOAT16) {
      for (size_t i = 0; i + 2 <= data.size(); i += 2) data[i + 1] &= 0x7f;
    }
  }
  // A difference's magnitude is that of the sum of its operands'.
  for (auto& code : editor->model().operator_codes) {
    if (std::max<int>(code->builtin_code, code->deprecated_builtin_code) ==
        tflite::BuiltinOperator_SUB) {
      code->builtin_code = tflite::BuiltinOperator_ADD;
      code->deprecated_builtin_code = tflite::BuiltinOperator_ADD;
    }
  }
  // A clamp after the sum would hide how large the sum was.
  constexpr auto kNone = tflite::ActivationFunctionType_NONE;
  for (auto& op : editor->subgraph().operators) {
    auto& o = op->builtin_options;
    if (o.AsSubOptions() != nullptr) o.Set(tflite::AddOptionsT());
    if (auto* c = o.AsAddOptions()) c->fused_activation_function = kNone;
    if (auto* c = o.AsConv2DOptions()) c->fused_activation_function = kNone;
    if (auto* c = o.AsDepthwiseConv2DOptions()) c->fused_activation_function = kNone;
    if (auto* c = o.AsFullyConnectedOptions()) c->fused_activation_function = kNone;
    if (auto* c = o.AsPool2DOptions()) c->fused_activation_function = kNone;
  }
  return editor->Serialize();
}

Tensors Magnitudes(const Tensors& inputs) {
  Tensors out = inputs;
  for (TensorData& t : out) {
    if (t.scale != 0.0f) {
      // A quantized input as the float magnitudes of its values.
      std::string bytes(t.elements() * 4, '\0');
      for (int64_t i = 0; i < t.elements(); ++i) {
        const float f = static_cast<float>(std::abs(t.Value(i)));
        std::memcpy(&bytes[i * 4], &f, 4);
      }
      t.bytes = std::move(bytes);
      t.type = kTfLiteFloat32;
      t.scale = 0.0f;
      t.zero_point = 0;
    } else if (t.type == kTfLiteFloat32) {
      for (size_t i = 0; i + 4 <= t.bytes.size(); i += 4) t.bytes[i + 3] &= 0x7f;
    }
  }
  return out;
}

TfLiteType ToRuntimeType(tflite::TensorType type) {
  switch (type) {
    case tflite::TensorType_FLOAT32: return kTfLiteFloat32;
    case tflite::TensorType_FLOAT16: return kTfLiteFloat16;
    case tflite::TensorType_INT32: return kTfLiteInt32;
    case tflite::TensorType_UINT8: return kTfLiteUInt8;
    case tflite::TensorType_INT64: return kTfLiteInt64;
    case tflite::TensorType_BOOL: return kTfLiteBool;
    case tflite::TensorType_INT16: return kTfLiteInt16;
    case tflite::TensorType_INT8: return kTfLiteInt8;
    default: return kTfLiteNoType;
  }
}

// The largest finite |value| of a tensor.
double OutputRange(const TensorData& t) {
  double range = 0;
  for (int64_t i = 0; i < t.elements(); ++i) {
    const double v = std::abs(t.Value(i));
    if (std::isfinite(v)) range = std::max(range, v);
  }
  return range;
}

// The largest |x| of `op`'s first operand where it is a model input (and
// finite), negative otherwise.
double InputMagnitude(const tflite::SubGraphT& graph,
                      const tflite::OperatorT& op, const Tensors& inputs) {
  if (op.inputs.empty()) return -1;
  for (size_t j = 0; j < graph.inputs.size() && j < inputs.size(); ++j) {
    if (graph.inputs[j] != op.inputs[0]) continue;
    double m = 0;
    for (int64_t k = 0; k < inputs[j].elements(); ++k) {
      m = std::max(m, std::abs(inputs[j].Value(k)));
    }
    return std::isfinite(m) ? m : -1;
  }
  return -1;
}

}  // namespace

const OutputReport* RowResult::worst() const {
  const OutputReport* worst = nullptr;
  for (const OutputReport& o : outputs) {
    if (!o.problem.empty()) return &o;
    if (worst == nullptr || o.ratio > worst->ratio) worst = &o;
  }
  return worst;
}

std::string RowResult::ToString() const {
  std::string s = absl::StrCat(passed ? "PASS " : "FAIL ", name);
  if (!status.ok()) absl::StrAppend(&s, ": ", status.ToString());
  if (const OutputReport* w = worst(); w != nullptr) {
    if (!w->problem.empty()) {
      absl::StrAppend(&s, ": output '", w->output, "': ", w->problem);
    } else {
      absl::StrAppend(&s, ": worst ", w->output, w->where, " got ", w->got,
                      " want ", w->want, " error/bound ", w->error, "/",
                      w->bound, " = ", w->ratio);
    }
  }
  return s;
}

RowResult CheckModel(Road& road, absl::string_view name,
                     absl::string_view model, const Tensors& inputs,
                     bool infinity_planted) {
  RowResult result;
  result.name = std::string(name);
  absl::StatusOr<ModelEditor> editor = ModelEditor::FromBytes(model);
  if (!editor.ok()) {
    result.status = editor.status();
    return result;
  }
  std::unique_ptr<Road> reference = MakeReferenceRoad();
  absl::StatusOr<Tensors> want = reference->Run(model, inputs);
  if (!want.ok()) {
    result.status = absl::Status(want.status().code(),
                                 absl::StrCat("reference: ", want.status().message()));
    return result;
  }
  absl::StatusOr<Tensors> got = road.Run(model, inputs);
  if (!got.ok()) {
    result.status = got.status();
    return result;
  }
  if (got->size() != want->size() || want->empty()) {
    result.status = absl::InternalError(absl::StrCat(
        road.name(), " gave ", got->size(), " outputs, want ", want->size()));
    return result;
  }
  const double u = UnitRoundoff(road.precision());
  // DEQUANTIZE of float16 constants only feeds the operator under test.
  std::vector<const tflite::OperatorT*> ops;
  for (const auto& op : editor->subgraph().operators) {
    if (OpCode(editor->model(), *op) != tflite::BuiltinOperator_DEQUANTIZE ||
        editor->subgraph().operators.size() == 1) {
      ops.push_back(op.get());
    }
  }
  const bool chain = ops.size() != 1;
  ErrorModel e;
  if (!chain) {
    e = ErrorModelFor(editor->model(), *ops[0], u,
                      InputMagnitude(editor->subgraph(), *ops[0], inputs));
  }
  std::optional<Tensors> magnitude;
  if (chain || (e.kind == ErrorModel::kAccumulating && !e.self_magnitude)) {
    absl::StatusOr<std::string> abs_model = MagnitudeModel(model);
    absl::StatusOr<Tensors> a =
        abs_model.ok() ? reference->Run(*abs_model, Magnitudes(inputs))
                       : absl::StatusOr<Tensors>(abs_model.status());
    if (a.ok() && a->size() == want->size()) {
      magnitude = std::move(*a);
    } else if (!chain) {
      result.status = absl::InternalError(
          absl::StrCat("magnitude run: ", a.status().message()));
      return result;
    }
  }
  // Chains: each output within the sum of its operators' bounds relative to
  // its range, or to its operands' where the chain cancels (the magnitude
  // run, where the reference takes it). The worst case, not the square-root
  // reduction of whole models: that holds for many independent roundings of
  // at most u each, while a short chain's units are few operators' own
  // bounds (a transcendental's several ulps, a warp position's rounding
  // times the source's extent), each one error of that whole size. Outputs
  // whose error the data condition (DataConditioned) are bounded for gross
  // faults only: 1024 u relative and absolute, at least.
  std::vector<ErrorModel> chain_models;
  if (chain) {
    const std::vector<double> units =
        ChainUnits(editor->model(), editor->subgraph(), u);
    const std::vector<bool> conditioned =
        DataConditioned(editor->model(), editor->subgraph(), u);
    const std::vector<int>& outputs = editor->subgraph().outputs;
    for (size_t i = 0; i < want->size(); ++i) {
      const int t = i < outputs.size() ? outputs[i] : -1;
      const double n =
          t >= 0 && t < static_cast<int>(units.size()) ? units[t] : 1;
      double range = OutputRange((*want)[i]);
      if (magnitude && (*magnitude)[i].elements() == (*want)[i].elements()) {
        range = std::max(range, OutputRange((*magnitude)[i]));
      }
      ErrorModel c;
      c.kind = ErrorModel::kRelative;
      c.atol = n * u * range +
               (u > std::ldexp(1.0, -24) ? std::ldexp(1.0, -24)
                                         : std::numeric_limits<float>::min());
      if (t >= 0 && t < static_cast<int>(conditioned.size()) &&
          conditioned[t]) {
        c.rtol = 1024 * u;
        c.atol = std::max(c.atol, 1024 * u);
      }
      chain_models.push_back(c);
    }
  }
  // The custom max pooling's indices name a window position: the engine
  // keeps them as integers, the CPU kernel as position + 0.1 so that
  // truncation reads them back. Any other position is at least 0.9 away.
  ErrorModel index_model;
  index_model.kind = ErrorModel::kRelative;
  index_model.atol = 0.25;
  const bool indices_second =
      ops.size() == 1 &&
      OpCode(editor->model(), *ops[0]) == tflite::BuiltinOperator_CUSTOM &&
      editor->model().operator_codes.at(ops[0]->opcode_index)->custom_code ==
          "MaxPoolingWithArgmax2D";
  result.passed = true;
  for (size_t i = 0; i < want->size(); ++i) {
    const ErrorModel& model_i = chain               ? chain_models[i]
                                : indices_second && i == 1 ? index_model
                                                           : e;
    result.outputs.push_back(CompareOutput(
        (*got)[i], (*want)[i],
        magnitude && !chain ? &(*magnitude)[i] : nullptr, model_i, u,
        infinity_planted));
    result.passed = result.passed && result.outputs.back().passed();
  }
  return result;
}

RowResult CheckCase(Road& road, const Case& c) {
  if (!c.must_refuse) {
    return CheckModel(road, c.name, c.model, c.inputs, c.infinity_planted);
  }
  RowResult result;
  result.name = c.name;
  absl::StatusOr<Tensors> got = road.Run(c.model, c.inputs);
  if (got.ok()) {
    result.status = absl::FailedPreconditionError(absl::StrCat(
        road.name(), " returned numbers for a case it must refuse"));
  } else if (got.status().message().find(c.op) == absl::string_view::npos) {
    result.status = absl::FailedPreconditionError(absl::StrCat(
        road.name(), " refused without naming ", c.op, ": ",
        got.status().message()));
  } else {
    result.passed = true;
    result.status = got.status();
  }
  return result;
}

absl::StatusOr<std::string> CaptureModel(absl::string_view model) {
  absl::StatusOr<ModelEditor> editor = ModelEditor::FromBytes(model);
  if (!editor.ok()) return editor.status();
  tflite::SubGraphT& graph = editor->subgraph();
  std::vector<int> outputs = graph.outputs;
  std::set<int> seen(outputs.begin(), outputs.end());
  for (const auto& op : graph.operators) {
    for (int t : op->outputs) {
      if (t >= 0 && seen.insert(t).second) outputs.push_back(t);
    }
  }
  graph.outputs = std::move(outputs);
  // Signatures name the original outputs only; the copy is read by index.
  editor->model().signature_defs.clear();
  return editor->Serialize();
}

namespace {

absl::StatusOr<std::string> Extract(ModelEditor& source, int node) {
  tflite::SubGraphT& graph = source.subgraph();
  if (node < 0 || node >= static_cast<int>(graph.operators.size())) {
    return absl::OutOfRangeError(absl::StrCat("No node ", node));
  }
  ModelEditor out;
  std::map<int, int> remap;
  auto copy_tensor = [&](int index) -> absl::StatusOr<int> {
    if (index < 0) return index;
    if (index >= static_cast<int>(graph.tensors.size())) {
      return absl::InvalidArgumentError(absl::StrCat("No tensor ", index));
    }
    if (auto it = remap.find(index); it != remap.end()) return it->second;
    const tflite::TensorT& t = *graph.tensors[index];
    int buffer = 0;
    if (t.buffer != 0 && t.buffer < source.model().buffers.size() &&
        !source.model().buffers[t.buffer]->data.empty()) {
      const auto& data = source.model().buffers[t.buffer]->data;
      buffer = out.AddBuffer(absl::string_view(
          reinterpret_cast<const char*>(data.data()), data.size()));
    }
    const int copy = out.AddTensor(t.name, t.type, t.shape, buffer);
    tflite::TensorT& c = *out.subgraph().tensors[copy];
    c.shape_signature = t.shape_signature;
    c.is_variable = t.is_variable;
    if (t.quantization != nullptr) {
      c.quantization = std::make_unique<tflite::QuantizationParametersT>();
      c.quantization->min = t.quantization->min;
      c.quantization->max = t.quantization->max;
      c.quantization->scale = t.quantization->scale;
      c.quantization->zero_point = t.quantization->zero_point;
      c.quantization->quantized_dimension = t.quantization->quantized_dimension;
    }
    remap[index] = copy;
    return copy;
  };
  const tflite::OperatorT& op = *graph.operators[node];
  std::vector<int> inputs, outputs, graph_inputs;
  for (int t : op.inputs) {
    absl::StatusOr<int> c = copy_tensor(t);
    if (!c.ok()) return c.status();
    inputs.push_back(*c);
    if (*c >= 0 && out.subgraph().tensors[*c]->buffer == 0 &&
        std::find(graph_inputs.begin(), graph_inputs.end(), *c) ==
            graph_inputs.end()) {
      graph_inputs.push_back(*c);
    }
  }
  for (int t : op.outputs) {
    absl::StatusOr<int> c = copy_tensor(t);
    if (!c.ok()) return c.status();
    outputs.push_back(*c);
  }
  const tflite::OperatorCodeT& code =
      *source.model().operator_codes.at(op.opcode_index);
  const int index = code.custom_code.empty()
                        ? out.AddOperator(static_cast<BuiltinOperator>(OpCode(
                                              source.model(), op)),
                                          inputs, outputs, op.builtin_options,
                                          code.version)
                        : out.AddCustomOperator(code.custom_code, inputs,
                                                outputs, op.custom_options,
                                                code.version);
  out.subgraph().operators[index]->intermediates.clear();
  out.SetInputs(graph_inputs);
  out.SetOutputs(outputs);
  return out.Serialize();
}

}  // namespace

absl::StatusOr<std::vector<std::string>> OperatorNames(absl::string_view model) {
  absl::StatusOr<ModelEditor> editor = ModelEditor::FromBytes(model);
  if (!editor.ok()) return editor.status();
  std::vector<std::string> names;
  for (const auto& op : editor->subgraph().operators) {
    names.push_back(NodeOpName(editor->model(), *op));
  }
  return names;
}

absl::StatusOr<std::string> ExtractNode(absl::string_view model, int node) {
  absl::StatusOr<ModelEditor> source = ModelEditor::FromBytes(model);
  if (!source.ok()) return source.status();
  return Extract(*source, node);
}

absl::StatusOr<std::vector<NodeRun>> CaptureNodes(absl::string_view model,
                                                  const Tensors& inputs) {
  absl::StatusOr<ModelEditor> editor = ModelEditor::FromBytes(model);
  if (!editor.ok()) return editor.status();
  absl::StatusOr<std::string> capture = CaptureModel(model);
  if (!capture.ok()) return capture.status();
  absl::StatusOr<ModelEditor> captured = ModelEditor::FromBytes(*capture);
  if (!captured.ok()) return captured.status();
  absl::StatusOr<Tensors> values = MakeReferenceRoad()->Run(*capture, inputs);
  if (!values.ok()) return values.status();
  std::map<int, const TensorData*> by_tensor;
  const std::vector<int>& outs = captured->subgraph().outputs;
  for (size_t i = 0; i < outs.size() && i < values->size(); ++i) {
    by_tensor[outs[i]] = &(*values)[i];
  }
  const std::vector<int>& ins = captured->subgraph().inputs;
  for (size_t i = 0; i < ins.size() && i < inputs.size(); ++i) {
    by_tensor.emplace(ins[i], &inputs[i]);
  }
  std::vector<NodeRun> runs;
  const tflite::SubGraphT& graph = editor->subgraph();
  for (size_t k = 0; k < graph.operators.size(); ++k) {
    const tflite::OperatorT& op = *graph.operators[k];
    NodeRun run;
    run.node = static_cast<int>(k);
    run.op = NodeOpName(editor->model(), op);
    absl::StatusOr<std::string> extracted = Extract(*editor, run.node);
    if (!extracted.ok()) return extracted.status();
    run.model = std::move(*extracted);
    std::set<int> fed;
    for (int t : op.inputs) {
      if (t < 0 || (graph.tensors[t]->buffer != 0 &&
                    !editor->model().buffers[graph.tensors[t]->buffer]->data.empty())) {
        continue;
      }
      if (!fed.insert(t).second) continue;
      auto it = by_tensor.find(t);
      if (it == by_tensor.end()) {
        return absl::InternalError(absl::StrCat(
            "Node ", k, " (", run.op, ") reads tensor ", t,
            " that the capture did not keep"));
      }
      run.inputs.push_back(*it->second);
    }
    for (int t : op.outputs) {
      auto it = by_tensor.find(t);
      if (it == by_tensor.end()) {
        return absl::InternalError(absl::StrCat("Tensor ", t, " not captured"));
      }
      run.outputs.push_back(*it->second);
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

absl::StatusOr<std::vector<RowResult>> CheckPerNode(Road& road,
                                                    absl::string_view model,
                                                    const Tensors& inputs) {
  absl::StatusOr<std::vector<NodeRun>> runs = CaptureNodes(model, inputs);
  if (!runs.ok()) return runs.status();
  std::vector<RowResult> results;
  for (const NodeRun& run : *runs) {
    results.push_back(CheckModel(road, absl::StrCat(run.op, " #", run.node),
                                 run.model, run.inputs));
  }
  return results;
}

absl::StatusOr<std::vector<double>> WholeModelBounds(absl::string_view model,
                                                     Precision precision) {
  absl::StatusOr<ModelEditor> editor = ModelEditor::FromBytes(model);
  if (!editor.ok()) return editor.status();
  const tflite::SubGraphT& graph = editor->subgraph();
  const std::vector<int>& outputs = graph.outputs;
  if (precision == Precision::kF32) {
    return std::vector<double>(outputs.size(), 1e-3);
  }
  const double u = UnitRoundoff(precision);
  const std::vector<double> units = ChainUnits(editor->model(), graph, u);
  // The sum is the worst case, every rounding of one sign. Roundings of
  // independent operations, each of either sign and at most u, stay below
  // lambda * sqrt(N) * u times the magnitudes except with probability at
  // most 2N exp(-lambda^2 / 2) (Hoeffding); lambda = 8 makes that below
  // 1e-9 for the longest chains here. Past 64 roundings that is the smaller
  // bound, and the only one below the output's range for deep models.
  constexpr double kLambda = 8;
  std::vector<double> bounds;
  for (int t : outputs) {
    const double n =
        t >= 0 && t < static_cast<int>(units.size()) ? units[t] : 1;
    bounds.push_back(u * std::min(n, kLambda * std::sqrt(n)));
  }
  return bounds;
}

WholeModelResult CheckWholeModel(Road& road, absl::string_view model,
                                 const Tensors& inputs) {
  WholeModelResult result;
  absl::StatusOr<Tensors> want = MakeReferenceRoad()->Run(model, inputs);
  if (!want.ok()) {
    result.status = want.status();
    return result;
  }
  absl::StatusOr<Tensors> got = road.Run(model, inputs);
  if (!got.ok()) {
    result.status = got.status();
    return result;
  }
  if (got->size() != want->size() || want->empty()) {
    result.status = absl::InternalError("The road gave a different output count");
    return result;
  }
  absl::StatusOr<std::vector<double>> bounds =
      WholeModelBounds(model, road.precision());
  if (!bounds.ok()) {
    result.status = bounds.status();
    return result;
  }
  result.passed = true;
  for (size_t o = 0; o < want->size(); ++o) {
    const TensorData& g = (*got)[o];
    const TensorData& w = (*want)[o];
    if (g.shape != w.shape || g.type != w.type || w.elements() == 0) {
      result.passed = false;
      absl::StrAppend(&result.metrics, w.name, ": shape or type differs; ");
      continue;
    }
    const int64_t n = w.elements();
    // NaN where the reference is a number, and anything but the same
    // infinity where it is infinite, fail whatever the metric below says:
    // comparisons with NaN are false and would let an all-NaN road pass.
    int64_t bad = -1;
    for (int64_t i = 0; i < n && bad < 0; ++i) {
      const double gv = g.Value(i), wv = w.Value(i);
      if ((std::isnan(gv) && !std::isnan(wv)) ||
          (std::isinf(wv) && gv != wv)) {
        bad = i;
      }
    }
    if (bad >= 0) {
      result.passed = false;
      absl::StrAppend(&result.metrics, w.name, ": element ",
                      Where(w.shape, bad), " is ", g.Value(bad), ", want ",
                      w.Value(bad), "; ");
      continue;
    }
    const int channels = w.shape.empty() ? 1 : w.shape.back();
    if (w.shape.size() == 4 && channels == 21) {
      // Segmentation: the person class's mask.
      int64_t both = 0, either = 0;
      for (int64_t p = 0; p < n / channels; ++p) {
        auto argmax = [&](const TensorData& t) {
          int best = 0;
          for (int c = 1; c < channels; ++c) {
            if (t.Value(p * channels + c) > t.Value(p * channels + best)) best = c;
          }
          return best;
        };
        const bool a = argmax(g) == 15, b = argmax(w) == 15;
        both += a && b;
        either += a || b;
      }
      const double iou = either == 0 ? 1.0 : static_cast<double>(both) / either;
      result.passed = result.passed && iou >= 0.99;
      absl::StrAppend(&result.metrics, w.name, ": person IoU ", iou, "; ");
    } else if (IsQuantised(w)) {
      int64_t top_g = 0, top_w = 0;
      double steps = 0;
      for (int64_t i = 0; i < n; ++i) {
        if (g.Value(i) > g.Value(top_g)) top_g = i;
        if (w.Value(i) > w.Value(top_w)) top_w = i;
        steps = std::max(steps, std::abs(g.Value(i) - w.Value(i)) / w.scale);
      }
      result.passed = result.passed && top_g == top_w && steps <= 2;
      absl::StrAppend(&result.metrics, w.name, ": top-1 ", top_g, " want ",
                      top_w, ", max steps ", steps, "; ");
    } else {
      double error = 0, range = 0;
      for (int64_t i = 0; i < n; ++i) {
        error = std::max(error, std::abs(g.Value(i) - w.Value(i)));
        range = std::max(range, std::abs(w.Value(i)));
      }
      const double relative = range == 0 ? error : error / range;
      const double bound = o < bounds->size() ? (*bounds)[o] : 1e-3;
      result.passed = result.passed && relative <= bound;
      absl::StrAppend(&result.metrics, w.name, ": max error ", error, " (",
                      relative, " of range, bound ", bound, "); ");
    }
  }
  return result;
}

absl::StatusOr<std::string> FixedShapes(absl::string_view model) {
  absl::StatusOr<ModelEditor> editor = ModelEditor::FromBytes(model);
  if (!editor.ok()) return editor.status();
  for (auto& t : editor->subgraph().tensors) t->shape_signature.clear();
  return editor->Serialize();
}

absl::StatusOr<Tensors> RandomInputs(absl::string_view model, uint32_t seed) {
  absl::StatusOr<ModelEditor> editor = ModelEditor::FromBytes(model);
  if (!editor.ok()) return editor.status();
  std::mt19937 rng(seed);
  Tensors inputs;
  for (int index : editor->subgraph().inputs) {
    const tflite::TensorT& t = *editor->subgraph().tensors.at(index);
    TensorData d;
    d.name = t.name;
    d.type = ToRuntimeType(t.type);
    d.shape = t.shape;
    const int64_t n = Product(t.shape);
    switch (d.type) {
      case kTfLiteFloat32: {
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        std::vector<float> v(n);
        for (float& x : v) x = dist(rng);
        d.bytes.assign(reinterpret_cast<const char*>(v.data()), n * 4);
        break;
      }
      case kTfLiteUInt8:
      case kTfLiteInt8: {
        d.bytes.resize(n);
        for (char& x : d.bytes) x = static_cast<char>(rng());
        break;
      }
      case kTfLiteInt32: {
        std::vector<int32_t> v(n);
        for (int32_t& x : v) x = static_cast<int32_t>(rng() % 16);
        d.bytes.assign(reinterpret_cast<const char*>(v.data()), n * 4);
        break;
      }
      default:
        return absl::UnimplementedError(absl::StrCat(
            "No random inputs of type ", TfLiteTypeGetName(d.type)));
    }
    if (t.quantization != nullptr && !t.quantization->scale.empty()) {
      d.scale = t.quantization->scale[0];
      d.zero_point = t.quantization->zero_point.empty()
                         ? 0
                         : t.quantization->zero_point[0];
    }
    inputs.push_back(std::move(d));
  }
  return inputs;
}

}  // namespace orvanta::engine_oracle
