#ifndef SORVANE_TESTING_ORACLE_ORACLE_H_
#define SORVANE_TESTING_ORACLE_ORACLE_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "sorvane/testing/oracle/road.h"

namespace orvanta::engine_oracle {

// A road's output against the reference's: the worst element by
// error / bound. A ratio above 1 fails.
struct OutputReport {
  std::string output;
  std::string where;  // "(b, h, w, c)" for 4-D outputs, indices otherwise
  double got = 0, want = 0, error = 0, bound = 0, ratio = 0;
  std::string problem;  // set when the output cannot be compared at all
  bool passed() const { return problem.empty() && ratio <= 1.0; }
};

struct RowResult {
  std::string name;
  bool passed = false;
  absl::Status status;  // the road's (or the harness's) failure
  std::vector<OutputReport> outputs;
  // The worst output (largest ratio, or the first with a problem).
  const OutputReport* worst() const;
  std::string ToString() const;
};

// One case: a one-operator (or small) model with seeded inputs. A
// must-refuse row passes only when the road fails it with a status naming
// the operator.
struct Case {
  std::string family;
  std::string name;
  std::string op;  // operator name, as statuses give it
  bool must_refuse = false;
  // An infinity was planted in the input (InfinityRows): where the
  // reference's own arithmetic made NaN of it, no number is asked for.
  bool infinity_planted = false;
  std::string model;
  Tensors inputs;
};

// Case tables by operator family ("conv", "depthwise", "fully_connected",
// "elementwise", "pool", "resize", "softmax", "mean", "movement", "chain",
// "must_refuse", "conv_transposed", "fusion"). "depthwise_runtime" (filters fed at run time) is a table
// outside the families.
std::vector<std::string> Families();

// The chains the GPU engine fuses into one kernel, as float models over
// `shape` (NHWC), and their near misses.
struct FusionChain {
  enum Kind {
    // x * tanh(log(exp(x) + 1)); near miss: exp(x) + 2.
    kMish,
    // MEAN, SUB, SQUARE, MEAN, ADD, RSQRT, MUL over channels.
    kNormalizationOfDifferences,
    // mean(x^2) - mean(x)^2, times a scale of ones.
    kNormalizationOfSquares,
    // Near misses of both normalizations: mean - x in place of x - mean.
    // `branches` windows of a second input two larger in height and width,
    // each times x and reduced over channels, concatenated; near miss: the
    // second branch a mean among sums.
    kPointwiseBlock,
  };
  Kind kind;
  std::vector<int> shape;
  bool near_miss = false;
  // The difference chain squares with MUL(d, d).
  bool mul_for_square = false;
  int branches = 3;
  bool mean = false;
};
std::string FusionModel(const FusionChain& chain);
// "inf_" + a family name gives that family's rows with infinities planted
// (InfinityRows).
absl::StatusOr<std::vector<Case>> CaseTable(absl::string_view family);

// Four rows for each row of `rows` whose first input is float: -Inf and
// +Inf in one element, lane x of the first slice of four channels at the
// first position, then lane x of the last slice at the last position (both
// on the spatial edges). The comparison asks for a number within the bound
// wherever the reference is finite, the same infinity where it is infinite
// or held at the end of the float range (or of half storage, on a half
// road), and nothing where it is NaN.
std::vector<Case> InfinityRows(const std::vector<Case>& rows);

// Runs `model` on `road` and on the reference and compares the outputs with
// the error model of the model's operator (one-operator models) or a
// relative bound (larger models).
// With `infinity_planted`, an output the reference gives as NaN is not
// judged (otherwise only NaN matches it), and one it holds at the float
// range's end matches the same infinity or the end of the road's storage.
RowResult CheckModel(Road& road, absl::string_view name,
                     absl::string_view model, const Tensors& inputs,
                     bool infinity_planted = false);
RowResult CheckCase(Road& road, const Case& c);

// A copy of `model` whose outputs are its own followed by every tensor an
// operator writes, so that a run keeps all intermediates.
absl::StatusOr<std::string> CaptureModel(absl::string_view model);
// Operator `node` alone, with its real constants; its inputs are the
// operator's non-constant inputs, in order.
absl::StatusOr<std::string> ExtractNode(absl::string_view model, int node);

struct NodeRun {
  int node = 0;
  std::string op;     // builtin operator name, or a custom operator's code
  std::string model;  // the extracted one-node model
  Tensors inputs;     // its captured inputs
  Tensors outputs;    // its captured outputs
};
// The operator of every node of `model`, in order: a builtin operator's
// name, or a custom operator's code (as NodeRun::op names them).
absl::StatusOr<std::vector<std::string>> OperatorNames(absl::string_view model);

// Runs the capture copy on the reference and extracts every node with the
// inputs and outputs the reference computed.
absl::StatusOr<std::vector<NodeRun>> CaptureNodes(absl::string_view model,
                                                  const Tensors& inputs);
// Every node of `model` on `road` against the reference, fed the captured
// inputs.
absl::StatusOr<std::vector<RowResult>> CheckPerNode(Road& road,
                                                    absl::string_view model,
                                                    const Tensors& inputs);

// A whole model on `road` against the reference, judged by what its output
// means: the person mask (class 15 of 21) IoU for segmentation, top-1 and
// the largest difference in quantisation steps for quantised classifiers,
// the largest error relative to the output's range otherwise, within the
// bound below.
struct WholeModelResult {
  bool passed = false;
  absl::Status status;
  std::string metrics;
};
WholeModelResult CheckWholeModel(Road& road, absl::string_view model,
                                 const Tensors& inputs);

// The largest error a whole model's float outputs may carry on a road of
// `precision`, as a fraction of each output's range, in output order. F32:
// 1e-3. F16: first-order errors of chained operators add, so each output
// gets u times the sum, over the longest chain of operators from the inputs
// to it, of each operator's own bound in units of u (the single-operator
// error model's accumulation length, or its relative tolerance), taking the
// operands' magnitudes as the output's range; the inputs are rounded once
// into half storage, and a stateful operator's next step starts from its
// state's errors. For chains longer than 64 roundings, the probabilistic
// bound of N independent roundings (8 sqrt(N) u) replaces the sum.
absl::StatusOr<std::vector<double>> WholeModelBounds(absl::string_view model,
                                                     Precision precision);

// The model with its unknown dimensions fixed to the sizes it was saved
// with, as a host that feeds one input size hands it to the engine.
absl::StatusOr<std::string> FixedShapes(absl::string_view model);

// Seeded inputs for a model: uniform in [-1, 1] for float, the full range
// for integer types.
absl::StatusOr<Tensors> RandomInputs(absl::string_view model, uint32_t seed);

// Roads that run the reference and then spoil the result as faulty GPU
// kernels would: garbage from the padding lanes of the last 4-channel slice
// ("padding_lane_fault"), or from beyond the right edge where SAME padding
// reads there ("right_border_fault"), NaN everywhere ("nan_fault"), or 0
// where the reference is infinite ("infinity_fault"). They prove that the
// oracle finds and locates such faults.
void RegisterFaultRoads();

// What a broken kernel leaves in its outputs: every value zero (integers 0,
// quantized values their zero point), or every float and quantized value 1 %
// too large (integers and booleans kept: they have no such error).
enum class OutputFault { kZero, kOnePercentHigh };
// A road that runs `road` (which must outlive it) and spoils its outputs
// with `fault` before the comparison sees them; its name and precision are
// `road`'s. It proves that a row's bound rejects such a kernel.
std::unique_ptr<Road> SpoiledRoad(Road& road, OutputFault fault);

}  // namespace orvanta::engine_oracle

#endif  // SORVANE_TESTING_ORACLE_ORACLE_H_
