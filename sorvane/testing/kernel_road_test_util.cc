/*
 * Builds the road lists for each kernel family's tests, small TFLite models built with
 * ModelEditor, and the tallies of oracle rows run on a road. Each road function returns
 * KernelRoadOptions filled by Road with a name, device name, storage, precision and packed flag,
 * and ForcedTransposedRoads also replaces one maker. RunFamily and RunSpoiled both grade rows
 * through oracle::CheckCase, treating an Unimplemented status as a refusal rather than a failure.
 * ConvConstantsRefusal predicts from a row's model which refusal the constant-memory convolution
 * gives. The two makers at the end return closures that write GPU kernel code directly and are
 * meant to go in a road's makers map under an operation type.
 */
#include "sorvane/testing/kernel_road_test_util.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "compat/tflite/schema/schema_generated.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/tasks/conv_constants.h"
#include "sorvane/common/tasks/weights_upload.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;

// Sets only these five fields, so every other KernelRoadOptions member, the makers map included,
// keeps its default; `packed` is false unless given.
KernelRoadOptions Road(const std::string& name, const std::string& device,
                       TensorStorageType storage,
                       CalculationsPrecision precision, bool packed = false) {
  KernelRoadOptions options;
  options.name = name;
  options.device_name = device;
  options.storage = storage;
  options.precision = precision;
  options.packed_fp16 = packed;
  return options;
}

constexpr char kMali[] = "Mali-G78";
constexpr char kAmd[] = "AMD Radeon RX 6800";
constexpr char kApple[] = "Apple M1";
constexpr char kIntel[] = "Intel(R) UHD Graphics 630";
constexpr char kNvidia[] = "NVIDIA GeForce RTX 3060";
constexpr char kPowerVr[] = "PowerVR BXM-8-256";
constexpr char kMidgard[] = "Mali-T880";

// Any precision other than F32 and F32_F16 falls to the default branch, where the flag picks
// "packed F16" or "F16"; for the other two the flag is ignored.
const char* PrecisionName(CalculationsPrecision precision, bool packed) {
  switch (precision) {
    case CalculationsPrecision::F32: return "F32";
    case CalculationsPrecision::F32_F16: return "F32_F16";
    default: return packed ? "packed F16" : "F16";
  }
}

}  // namespace

// With all_precisions false this gives four roads, one precision each. With true it gives eight,
// all four vendors at F32 and then all four at F16, so F32_F16 and packed F16 never appear in that
// list.
std::vector<KernelRoadOptions> FullyConnectedRoads(bool all_precisions) {
  using P = CalculationsPrecision;
  const auto texture = TensorStorageType::TEXTURE_2D;
  const auto buffer = TensorStorageType::BUFFER;
  if (!all_precisions) {
    return {Road("unknown vendor, textures, F32", "", texture, P::F32),
            Road("Mali, buffers, F16", kMali, buffer, P::F16),
            Road("AMD, buffers, F32_F16", kAmd, buffer, P::F32_F16),
            Road("Apple, buffers, packed F16", kApple, buffer, P::F16, true)};
  }
  std::vector<KernelRoadOptions> roads;
  for (P precision : {P::F32, P::F16}) {
    const std::string p = precision == P::F32 ? ", F32" : ", F16";
    roads.push_back(Road("unknown vendor, textures" + p, "", texture, precision));
    roads.push_back(Road("Mali, buffers" + p, kMali, buffer, precision));
    roads.push_back(Road("AMD, buffers" + p, kAmd, buffer, precision));
    roads.push_back(Road("Apple, buffers" + p, kApple, buffer, precision));
  }
  return roads;
}

// With `all` false this gives three fixed roads. With true it gives six, each of the two vendor
// rows at F32, F16 and packed F16 in that order, named by appending the precision to the vendor
// text.
std::vector<KernelRoadOptions> ConvolutionRoads(bool all) {
  using P = CalculationsPrecision;
  const auto texture = TensorStorageType::TEXTURE_2D;
  const auto buffer = TensorStorageType::BUFFER;
  if (!all) {
    return {Road("AMD, buffers, F32", kAmd, buffer, P::F32),
            Road("unknown vendor, textures, F16", "", texture, P::F16),
            Road("AMD, buffers, packed F16", kAmd, buffer, P::F16, true)};
  }
  std::vector<KernelRoadOptions> roads;
  for (const auto& [vendor, device, storage] :
       std::vector<std::tuple<std::string, std::string, TensorStorageType>>{
           {"AMD, buffers", kAmd, buffer},
           {"unknown vendor, textures", "", texture}}) {
    roads.push_back(Road(vendor + ", F32", device, storage, P::F32));
    roads.push_back(Road(vendor + ", F16", device, storage, P::F16));
    roads.push_back(
        Road(vendor + ", packed F16", device, storage, P::F16, true));
  }
  return roads;
}

// Eleven fixed roads, each pairing a device name with a different storage and precision; some
// devices are given as literal strings rather than the constants above.
std::vector<KernelRoadOptions> ConvGenericRoads() {
  using P = CalculationsPrecision;
  using S = TensorStorageType;
  return {
      Road("unknown vendor, textures, F32", "", S::TEXTURE_2D, P::F32),
      Road("NVIDIA, buffers, F32_F16", "NVIDIA GeForce RTX 3080", S::BUFFER,
           P::F32_F16),
      Road("AMD, image buffers, F16", kAmd, S::IMAGE_BUFFER, P::F16),
      Road("Mali Midgard, texture arrays, packed F16", "Mali-T880",
           S::TEXTURE_ARRAY, P::F16, true),
      Road("Mali Bifrost, buffers, F32", "Mali-G76", S::BUFFER, P::F32),
      Road("Mali Valhall, textures, F32_F16", kMali, S::TEXTURE_2D,
           P::F32_F16),
      Road("Intel, buffers, F16", "Intel(R) UHD Graphics 620", S::BUFFER,
           P::F16),
      Road("Adreno, textures, F32", "Adreno (TM) 640", S::TEXTURE_2D, P::F32),
      Road("PowerVR, image buffers, packed F16", "PowerVR Rogue GE8320",
           S::IMAGE_BUFFER, P::F16, true),
      Road("Apple global memory, buffers, F32", kApple, S::BUFFER, P::F32),
      Road("Apple local memory, textures, F16", "Apple A8", S::TEXTURE_2D,
           P::F16),
  };
}

// The first four roads share the empty device name and textures and differ only in precision and
// packing; the last three name a device and use buffers.
std::vector<KernelRoadOptions> ElementwiseRoads() {
  using P = CalculationsPrecision;
  const auto texture = TensorStorageType::TEXTURE_2D;
  const auto buffer = TensorStorageType::BUFFER;
  return {Road("kernel_f32", "", texture, P::F32),
          Road("kernel_f32_f16", "", texture, P::F32_F16),
          Road("kernel_f16", "", texture, P::F16),
          Road("kernel_f16_packed", "", texture, P::F16, true),
          Road("AMD, buffers, F16", kAmd, buffer, P::F16),
          Road("Mali, buffers, F32", kMali, buffer, P::F32),
          Road("Intel, buffers, F32_F16", "Intel(R) UHD Graphics 620", buffer,
               P::F32_F16)};
}

// The same four empty-device texture roads as ElementwiseRoads, then three device roads on
// buffers.
std::vector<KernelRoadOptions> WindowRoads() {
  using P = CalculationsPrecision;
  const auto texture = TensorStorageType::TEXTURE_2D;
  const auto buffer = TensorStorageType::BUFFER;
  return {Road("kernel_f32", "", texture, P::F32),
          Road("kernel_f32_f16", "", texture, P::F32_F16),
          Road("kernel_f16", "", texture, P::F16),
          Road("kernel_f16_packed", "", texture, P::F16, true),
          Road("Mali, buffers, F32", kMali, buffer, P::F32),
          Road("Adreno, buffers, F16", "Adreno (TM) 640", buffer, P::F16),
          Road("Apple, buffers, F32_F16", kApple, buffer, P::F32_F16)};
}

// Four roads: two on the empty device name with textures, two named devices on buffers.
std::vector<KernelRoadOptions> MovementRoads() {
  using P = CalculationsPrecision;
  const auto texture = TensorStorageType::TEXTURE_2D;
  const auto buffer = TensorStorageType::BUFFER;
  return {Road("kernel_f32", "", texture, P::F32),
          Road("kernel_f16", "", texture, P::F16),
          Road("Mali, buffers, F32", kMali, buffer, P::F32),
          Road("PowerVR, buffers, F32_F16", kPowerVr, buffer, P::F32_F16)};
}

// `n` counts vendors. With `all` every vendor gets all four precisions (7 × 4 = 28 roads).
// Otherwise only p == n % 4 is kept, so vendors 0 to 3 get F32, F32_F16, F16 and packed F16 and
// vendor 4 starts again at F32 (7 roads). Storage follows the parity of n + p: with `all`, vendor
// 1 at p = 0 gives 1, odd, so buffers, and at p = 1 gives 2, so textures.
std::vector<KernelRoadOptions> TransposedRoads(bool all) {
  using P = CalculationsPrecision;
  struct Vendor {
    const char* name;
    const char* device;
  };
  const Vendor vendors[] = {
      {"unknown vendor", ""}, {"Intel", kIntel},     {"PowerVR BXM", kPowerVr},
      {"Mali Midgard", kMidgard}, {"Mali Valhall", kMali},
      {"AMD", kAmd},          {"Apple", kApple}};
  const std::tuple<P, bool> precisions[] = {
      {P::F32, false}, {P::F32_F16, false}, {P::F16, false}, {P::F16, true}};
  std::vector<KernelRoadOptions> roads;
  int n = 0;
  for (const Vendor& v : vendors) {
    for (int p = 0; p < 4; ++p) {
      if (!all && p != n % 4) continue;
      const auto [precision, packed] = precisions[p];
      const TensorStorageType storage = (n + p) % 2 == 0
                                            ? TensorStorageType::TEXTURE_2D
                                            : TensorStorageType::BUFFER;
      roads.push_back(Road(
          absl::StrCat(v.name, ", ",
                       storage == TensorStorageType::BUFFER ? "buffers"
                                                            : "textures",
                       ", ", PrecisionName(precision, packed)),
          v.device, storage, precision, packed));
    }
    ++n;
  }
  return roads;
}

// The two base vendors always come first, and two more are appended only for "3x3" and "4x4". The
// vendor's index parity chooses both precision and storage: even gives F32 on textures, odd gives
// F16 on buffers. For "3x3" the order is unknown vendor F32 textures, Apple F16 buffers, NVIDIA
// F32 textures, Intel F16 buffers.
std::vector<KernelRoadOptions> ForcedTransposedRoads(const std::string& kernel) {
  std::vector<std::pair<std::string, std::string>> vendors = {
      {"unknown vendor", ""}, {"Apple", kApple}};
  if (kernel == "3x3" || kernel == "4x4") {
    vendors.push_back({"NVIDIA", kNvidia});
    vendors.push_back({"Intel", kIntel});
  }
  std::vector<KernelRoadOptions> roads;
  int n = 0;
  for (const auto& [name, device] : vendors) {
    const bool f32 = n % 2 == 0;
    KernelRoadOptions options = Road(
        absl::StrCat(kernel, " on ", name, f32 ? ", F32" : ", F16"), device,
        n % 2 == 0 ? TensorStorageType::TEXTURE_2D : TensorStorageType::BUFFER,
        f32 ? CalculationsPrecision::F32 : CalculationsPrecision::F16);
    // Replaces the road's maker for this operation type, so every transposed convolution on these
    // roads goes to the forced kernel.
    options.makers["convolution_transposed"] =
        ForcedConvolutionTransposedMaker(kernel);
    roads.push_back(std::move(options));
    ++n;
  }
  return roads;
}

// `in` and `out` must hold at least four entries, because in[3] and out[3] are read. `out` serves
// both as the output tensor's shape and as the INT32 "shape" constant the operator takes first.
// Operator inputs are ordered {shape, w, x, b}.
std::string TransposedModel(const std::vector<int>& in,
                            const std::vector<int>& out, int k, int stride,
                            const std::vector<float>& weights,
                            bool runtime_weights) {
  orvanta::model_tools::ModelEditor editor;
  const int cout = out[3];
  const int shape = editor.AddConstTensor("shape", tflite::TensorType_INT32,
                                          {4}, out);
  const std::vector<int> w_shape = {cout, k, k, in[3]};
  // With runtime_weights the weights become a plain tensor and `weights` is not used. Otherwise
  // they are stored as a constant of shape [cout, k, k, cin].
  const int w =
      runtime_weights
          ? editor.AddTensor("w", tflite::TensorType_FLOAT32, w_shape)
          : editor.AddConstTensor("w", tflite::TensorType_FLOAT32, w_shape,
                                  weights);
  const int x = editor.AddTensor("x", tflite::TensorType_FLOAT32, in);
  std::vector<float> bias(cout);
  // Each bias is 0.25 × (o − 1): with cout = 3 that gives −0.25, 0 and 0.25.
  for (int o = 0; o < cout; ++o) bias[o] = 0.25f * (o - 1);
  const int b =
      editor.AddConstTensor("b", tflite::TensorType_FLOAT32, {cout}, bias);
  const int y = editor.AddTensor("y", tflite::TensorType_FLOAT32, out);
  tflite::TransposeConvOptionsT o;
  o.padding = tflite::Padding_SAME;
  o.stride_w = o.stride_h = stride;
  tflite::BuiltinOptionsUnion options;
  options.Set(std::move(o));
  editor.AddOperator(tflite::BuiltinOperator_TRANSPOSE_CONV, {shape, w, x, b},
                     {y}, std::move(options), 3);
  // With run-time weights, w comes before x in the graph's inputs, so input data must be supplied
  // in that order.
  editor.SetInputs(runtime_weights ? std::vector<int>{w, x}
                                   : std::vector<int>{x});
  editor.SetOutputs({y});
  return editor.Serialize();
}

// `passed` is checked first, so a passed row counts as passed whatever its status. Only failed
// rows with Unimplemented are refusals, which are counted and recorded. Any other failure is
// recorded in `failures` alone, with no counter.
void FamilyTally::Add(const oracle::RowResult& r) {
  if (r.passed) {
    ++passed;
  } else if (r.status.code() == absl::StatusCode::kUnimplemented) {
    ++refused;
    refusals.push_back(r.ToString());
  } else {
    failures.push_back(r.ToString());
  }
}

// Lists only the failures, joined by newlines after a colon; refusals are counted but not printed.
std::string FamilyTally::Summary() const {
  return absl::StrCat(passed, " passed, ", refused, " refused, ",
                      failures.size(), " failed",
                      failures.empty() ? "" : ":\n",
                      absl::StrJoin(failures, "\n"));
}

// If the case table cannot be loaded, its status becomes the only failure and no row runs. Rows
// are visited from `first` in steps of `stride`: stride 3 and first 1 run rows 1, 4, 7 and so on.
// A row that disagrees with `refusal` is recorded as a failure and skips Add. A row that matches
// goes through Add, so an expected refusal is counted as refused.
FamilyTally RunFamily(oracle::Road& road, const std::string& family,
                      int stride, int first, const RefusalFor& refusal) {
  FamilyTally tally;
  absl::StatusOr<std::vector<oracle::Case>> cases = oracle::CaseTable(family);
  if (!cases.ok()) {
    tally.failures.push_back(cases.status().ToString());
    return tally;
  }
  for (size_t i = first; i < cases->size(); i += stride) {
    const oracle::RowResult r = oracle::CheckCase(road, (*cases)[i]);
    const bool refused = r.status.code() == absl::StatusCode::kUnimplemented;
    if (refusal != nullptr) {
      const std::string want = refusal((*cases)[i]);
      // An empty `want` means the road must run the row, so any Unimplemented status fails it.
      if (want.empty() && refused) {
        tally.failures.push_back(
            absl::StrCat(r.ToString(), "; want it run, not refused"));
        continue;
      }
      // A non-empty `want` requires both a refusal and exactly that message: a row that runs, or
      // one refused with other text, fails.
      if (!want.empty() && (!refused || r.status.message() != want)) {
        tally.failures.push_back(
            absl::StrCat(r.ToString(), "; want the refusal \"", want, "\""));
        continue;
      }
    }
    tally.Add(r);
  }
  return tally;
}

// A model that does not parse returns its status text. Only the first CONV_2D operator is judged,
// because every path inside the loop returns once one is found. The opcode is the larger of the
// two code fields, so a code stored in either field is recognised.
std::string ConvConstantsRefusal(const oracle::Case& row,
                                 const KernelRoadOptions& road) {
  absl::StatusOr<orvanta::model_tools::ModelEditor> editor =
      orvanta::model_tools::ModelEditor::FromBytes(row.model);
  if (!editor.ok()) return editor.status().ToString();
  const tflite::SubGraphT& graph = editor->subgraph();
  for (const auto& op : graph.operators) {
    const tflite::OperatorCodeT& code =
        *editor->model().operator_codes.at(op->opcode_index);
    if (std::max<int>(code.builtin_code, code.deprecated_builtin_code) !=
        tflite::BuiltinOperator_CONV_2D) {
      continue;
    }
    const std::vector<int>& in = graph.tensors.at(op->inputs.at(0))->shape;
    // [O, H, W, I]
    const std::vector<int>& w = graph.tensors.at(op->inputs.at(1))->shape;
    // The weight shape gives o output channels, spatial = kernel height × width, and i input
    // channels per group.
    const int o = w[0], spatial = w[1] * w[2], i = w[3];
    const std::string refusal =
        "convolution_2d: The constant-memory convolution";
    // Grouped when the input's channels differ from the weights' input channels: in[3] = 8 with i
    // = 4 reports "not 2".
    if (in[3] != i) {
      return absl::StrCat(refusal, " takes one group, not ", in[3] / i);
    }
    // Refuses more than 8 output slices, that is o > 32: o = 33 gives 9 slices and is refused,
    // while o = 32 gives 8 and passes.
    if (DivideRoundUp(o, 4) > 8) {
      return absl::StrCat(refusal, " writes at most 32 channels, not ", o);
    }
    // Four-lane vectors of one weight type: one per destination channel and
    // source slice (dot form) or per source channel and destination slice.
    const int64_t vectors =
        static_cast<int64_t>(spatial) *
        (ConvConstantsUsesDotForm(i, o) ? o * DivideRoundUp(i, 4)
                                        : i * DivideRoundUp(o, 4));
    // Four lanes of 4 bytes at F32 and 2 bytes at every other precision. The 72 vectors above take
    // 1152 bytes at F32, over the 1024 budget but within 4096, and 576 bytes at F16.
    const int64_t bytes =
        vectors * 4 * (road.precision == CalculationsPrecision::F32 ? 4 : 2);
    // The roads' vendors: AMD, and the device as it is (no vendor's own).
    const int budget = absl::StartsWith(road.device_name, "AMD") ? 4096 : 1024;
    if (bytes > budget) {
      return absl::StrCat(refusal, "'s weights take ", bytes,
                          " bytes; this GPU allows ", budget);
    }
    return "";
  }
  return "no CONV_2D in the row";
}

// Keeps the oracle's family order, leaving out "must_refuse", then appends the seven extra tables.
// Nothing removes a name that both lists contain.
std::vector<std::string> KernelRoadTables() {
  std::vector<std::string> tables;
  for (const std::string& family : oracle::Families()) {
    if (family != "must_refuse") tables.push_back(family);
  }
  for (const char* table :
       {"depthwise_runtime", "elementwise_beyond_float", "lstm",
        "matmul_runtime", "pool_indices", "custom", "model_builder"}) {
    tables.push_back(table);
  }
  return tables;
}

// Only the missed rows are printed; the other lists show up as counts.
std::string FaultTally::Summary() const {
  return absl::StrCat(caught, " caught, ", near_zero.size(), " near zero, ",
                      unmoved.size(), " unmoved, ",
                      refused.size(), " refused, ", missed.size(), " missed",
                      missed.empty() ? "" : ":\n",
                      absl::StrJoin(missed, "\n"));
}

// The spoiled wrapper is built once for all rows. A new reference road runs each row for the
// expected outputs. If the reference fails, the loop sees no tensors, so `largest` stays 0 and
// `finite_float` false. Both later branches also require want.ok(), so such a row is graded by the
// spoiled run alone.
FaultTally RunSpoiled(oracle::Road& road, oracle::OutputFault fault,
                      const std::vector<oracle::Case>& rows) {
  FaultTally tally;
  const std::unique_ptr<oracle::Road> spoiled = oracle::SpoiledRoad(road, fault);
  for (const oracle::Case& c : rows) {
    if (c.must_refuse) continue;
    absl::StatusOr<oracle::Tensors> want =
        oracle::MakeReferenceRoad()->Run(c.model, c.inputs);
    // The largest value in size (NaN counts as large: a zero is no NaN),
    // and whether a finite float value is among them.
    double largest = 0;
    bool finite_float = false;
    for (const oracle::TensorData& t : want.ok() ? *want : oracle::Tensors()) {
      // Float32 with a zero scale counts as a float value; a tensor with a nonzero scale does not.
      const bool is_float = t.type == kTfLiteFloat32 && t.scale == 0.0f;
      for (int64_t e = 0; e < t.elements(); ++e) {
        const double v = std::abs(t.Value(e));
        // Once a NaN sets `largest` to infinity it stays there, because max(∞, v) is ∞ for every
        // later v.
        largest = std::isnan(v) ? INFINITY : std::max(largest, v);
        finite_float = finite_float || (is_float && std::isfinite(v));
      }
    }
    const oracle::RowResult r = oracle::CheckCase(*spoiled, c);
    // The order matters. Refusal is checked first, then a clean status that failed the comparison
    // (caught). A passing row under kOnePercentHigh with no finite float reference value is
    // unmoved, for example an all-integer output. Any fault's passing row whose reference stays
    // within 2^-14 is near zero. Everything else is missed, including non-Unimplemented errors.
    if (r.status.code() == absl::StatusCode::kUnimplemented) {
      tally.refused.push_back(c.name);
    } else if (r.status.ok() && !r.passed) {
      ++tally.caught;
    } else if (r.passed && want.ok() && !finite_float &&
               fault == oracle::OutputFault::kOnePercentHigh) {
      tally.unmoved.push_back(c.name);
    } else if (r.passed && want.ok() && largest <= std::ldexp(1.0, -14)) {
      tally.near_zero.push_back(c.name);
    } else {
      tally.missed.push_back(r.ToString());
    }
  }
  return tally;
}

// Matches by name only: the row name must contain "normalization" anywhere and end with "
// 1x6x5x1".
bool ZeroByConstruction(const std::string& row) {
  return absl::StrContains(row, "normalization") &&
         absl::EndsWith(row, " 1x6x5x1");
}

// The closure refuses with Unimplemented unless the node has Convolution2DAttributes and the
// request has run-time weights. It reads the source at the output's own X and Y, so stride,
// padding and kernel size in the attributes are ignored. Biases are padded to the output's channel
// count, and each output slice starts from its bias before adding weights times each source slice.
KernelMaker RuntimeWeightsMaker(WeightsLayout layout) {
  return [layout](const KernelRequest& request) -> absl::StatusOr<MadeKernel> {
    const auto* attr =
        request.node->operation.TryGetAttributes<Convolution2DAttributes>();
    if (attr == nullptr || !request.runtime_weights) {
      return absl::UnimplementedError("convolution_2d: not this test's case");
    }
    const OperationDef& def = request.definition;
    const DataType type = def.GetDataType();
    auto op = std::make_unique<GPUOperation>();
    op->AddSrcTensor("src_tensor", def.src_tensors[0]);
    // Only kOSpatialIOGroupI4O4 takes the single-buffer path; every other layout gets four 2D
    // textures, one per input lane.
    const bool linear = layout == WeightsLayout::kOSpatialIOGroupI4O4;
    if (linear) {
      BufferDescriptor weights;
      weights.element_type = type;
      weights.element_size = 4;
      op->AddSrcBuffer("weights", weights);
    } else {
      for (int t = 0; t < 4; ++t) {
        op->AddSrcTensor(absl::StrCat("weights", t),
                         TensorDescriptor(type, TensorStorageType::TEXTURE_2D,
                                          Layout::HW));
      }
    }
    op->AddDstTensor("dst_tensor", def.dst_tensors[0]);
    op->args_.AddObject(
        "biases", std::make_unique<TensorDescriptor>(
                      CreateConstantLinearTensorDescriptor(
                          *request.gpu_info, type,
                          PaddedBias(attr->bias, request.output_shapes[0].c))));
    // Global id 0 covers width × batch, 1 covers height and 2 covers output slices, matching how
    // the kernel code decodes its ids.
    op->grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
    // Layout 1 with groups of one: block (d, s) at d * S + s, one vector
    // per input lane; layout 8: texture per input lane, column d, row s.
    const std::string read =
        linear ? "    int base = (D * args.src_tensor.Slices() + s) * 4;\n"
                 "    acc += v.x * args.weights.Read(base) + v.y * "
                 "args.weights.Read(base + 1) + v.z * args.weights.Read(base + "
                 "2) + v.w * args.weights.Read(base + 3);\n"
               : "    acc += v.x * args.weights0.Read(D, s) + v.y * "
                 "args.weights1.Read(D, s) + v.z * args.weights2.Read(D, s) + "
                 "v.w * args.weights3.Read(D, s);\n";
    // With batch 2, linear_id 5 splits into X = 2 and B = 1. Every "Type" in the text becomes the
    // four-lane type of the definition's data type.
    op->code_ = ReplaceAllInOnePass(
        absl::StrCat(
            "MAIN_FUNCTION($0) {\n"
            "  int linear_id = ucl::GetGlobalId<0>();\n"
            "  int X = linear_id / args.dst_tensor.Batch();\n"
            "  int B = linear_id % args.dst_tensor.Batch();\n"
            "  args.src_tensor.SetBatchRef(B);\n"
            "  args.dst_tensor.SetBatchRef(B);\n"
            "  int Y = ucl::GetGlobalId<1>();\n"
            "  int D = ucl::GetGlobalId<2>();\n"
            "  if (X >= args.dst_tensor.Width() || Y >= args.dst_tensor.Height() "
            "|| D >= args.dst_tensor.Slices()) return;\n"
            "  Type acc = args.biases.Read(D);\n"
            "  for (int s = 0; s < args.src_tensor.Slices(); ++s) {\n"
            "    Type v = args.src_tensor.Read(X, Y, s);\n",
            read,
            "  }\n"
            "  args.dst_tensor.Write(acc, X, Y, D);\n"
            "}\n"),
        {{"Type", ToUclDataType(type, 4)}});
    // Group size 1 together with `layout` tells the weight upload how to re-lay the run-time
    // weights to match the reads above.
    WeightsDescription desc;
    desc.type = type;
    desc.layout = layout;
    desc.output_group_size = 1;
    return MadeKernel{std::move(op), desc};
  };
}

// Both x and w are graph inputs, in the order x then w. Each bias is 0.25 × (o − 2): o = 0 gives
// −0.5, o = 2 gives 0 and o = 3 gives 0.25.
std::string RuntimeWeightsModel(int batch, int in, int out) {
  orvanta::model_tools::ModelEditor editor;
  const int x = editor.AddTensor("x", tflite::TensorType_FLOAT32, {batch, in});
  const int w = editor.AddTensor("w", tflite::TensorType_FLOAT32, {out, in});
  std::vector<float> bias(out);
  for (int o = 0; o < out; ++o) bias[o] = 0.25f * (o - 2);
  const int b =
      editor.AddConstTensor("b", tflite::TensorType_FLOAT32, {out}, bias);
  const int y = editor.AddTensor("y", tflite::TensorType_FLOAT32, {batch, out});
  tflite::BuiltinOptionsUnion options;
  options.Set(tflite::FullyConnectedOptionsT());
  editor.AddOperator(tflite::BuiltinOperator_FULLY_CONNECTED, {x, w, b}, {y},
                     std::move(options));
  editor.SetInputs({x, w});
  editor.SetOutputs({y});
  return editor.Serialize();
}

oracle::Tensors RuntimeWeightsInputs(const std::string& model) {
  // Always seeds with 7, so the inputs for a given model repeat from run to run. If generation
  // fails, the result is an empty Tensors rather than a status.
  absl::StatusOr<oracle::Tensors> inputs = oracle::RandomInputs(model, 7);
  return inputs.ok() ? *std::move(inputs) : oracle::Tensors();
}

// Refuses any output whose height or width is not 1. Otherwise it emits one block per lane of the
// output slice Z. Each block holds an if/else chain over the inputs in order, picking the first
// input whose cumulative channel range contains Z × 4 + lane and copying that channel's lane. With
// the grid mapping used here and width 1, global id 0 is the batch.
KernelMaker ChannelConcatMaker() {
  return [](const KernelRequest& request) -> absl::StatusOr<MadeKernel> {
    const OperationDef& def = request.definition;
    const BHWC& out = request.output_shapes[0];
    if (out.h != 1 || out.w != 1) {
      return absl::UnimplementedError("concat: only B x 1 x 1 tensors here");
    }
    GPUOperation op;
    std::string code =
        "MAIN_FUNCTION($0) {\n"
        "  int B = ucl::GetGlobalId<0>();\n"
        "  int Z = ucl::GetGlobalId<2>();\n"
        "  if (Z >= args.dst_tensor.Slices() || B >= args.dst_tensor.Batch()) "
        "return;\n"
        "  Type result = ucl::Init<Type>(0.0f);\n";
    const char* lanes[] = {"x", "y", "z", "w"};
    for (int l = 0; l < 4; ++l) {
      // Channels past the total of all inputs match no branch, so those lanes keep the zero that
      // `result` started with.
      absl::StrAppend(&code, "  {\n    int channel = Z * 4 + ", l, ";\n");
      int start = 0;
      for (size_t i = 0; i < request.input_shapes.size(); ++i) {
        const std::string name = absl::StrCat("src_", i);
        // Adding sources only while emitting lane 0 declares each input once, in input order.
        if (l == 0) op.AddSrcTensor(name, def.src_tensors[i]);
        const int channels = request.input_shapes[i].c;
        // Example: inputs with 3 and 5 channels. Channel 4 fails `< 3`, passes `< 8`, and gives k
        // = 1, so it reads slice 0 of src_1 and takes lane y.
        absl::StrAppend(
            &code, "    ", i == 0 ? "" : "else ", "if (channel < ",
            start + channels, ") {\n      int k = channel - ", start,
            ";\n      Type v = args.", name, ".Read(0, 0, k / 4, B);\n",
            "      int lane = k % 4;\n      result.", lanes[l],
            " = lane == 0 ? v.x : lane == 1 ? v.y : lane == 2 ? v.z : v.w;\n",
            "    }\n");
        start += channels;
      }
      code += "  }\n";
    }
    code += "  args.dst_tensor.Write(result, 0, 0, Z, B);\n}\n";
    op.AddDstTensor("dst_tensor", def.dst_tensors[0]);
    op.code_ = ReplaceAllInOnePass(
        code, {{"Type", ToUclDataType(def.GetDataType(), 4)}});
    op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
    return MadeKernel{std::make_unique<GPUOperation>(std::move(op)), {}};
  };
}

}  // namespace sorvane::testing
