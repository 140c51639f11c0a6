/*
 * Builds OpenCL kernels for stride-2 transposed convolutions with 2x2, 3x3 or 4x4 kernels on
 * Adreno 6xx or later, streaming weights through a per-wave slot in constant memory with the
 * Qualcomm sub-group constant-load extension. A Schedule fixes, per kernel size, which source
 * pixels feed which of the four accumulators of a 2x2 output block, how those taps are grouped
 * into batches that fit the slot, and the spatial remap the weights are uploaded in. The Create
 * functions check the attributes, build the class with its schedule, and then Finish uploads
 * constant weights (dynamic weights arrive through a second source), adds the bias and allocates
 * the slot memory. BindArguments later sets the weight stride per output slice. GenerateCode,
 * GetGridSize and the uploaded weights all read the same schedule, so a Schedule's fields must
 * stay consistent with each other.
 */
#include "sorvane/common/tasks/tavoro/conv_transposed_update_const.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/task/work_group_picking.h"
#include "sorvane/common/tasks/convolution_transposed_util.h"
#include "sorvane/common/tasks/tavoro/conv_update_const.h"
#include "sorvane/common/tasks/tavoro/qcom_const_weights.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

using Schedule = ConvolutionTransposedUpdateConst::Schedule;
using Tap = ConvolutionTransposedUpdateConst::Tap;

// Ceiling of a / 2 for non-negative a; e.g. 5 gives 3.
int HalfUp(int a) { return (a + 1) / 2; }

// Floor division for positive b, rounding toward minus infinity where C++ truncates: FloorDiv(-1,
// 2) is -1, not 0.
int FloorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Every precision other than F32, including F32_F16, gets the half-precision batch sizes.
bool IsHalf(const OperationDef& definition) {
  return definition.precision != CalculationsPrecision::F32;
}

// Splits the tap list into batches of `sizes` taps; each source is read
// before the first batch that uses it, or all before the first batch.
void MakeBatches(const std::vector<int>& sizes, bool reads_first,
                 Schedule* s) {
  // Preconditions: the sizes add up to s->taps.size() and each tap's source is below 4. Example
  // for 4x4 in full precision (taps grouped by source, sizes 3,3,3,3,2,2, reads not first): the
  // six batches read source 0, then 1, then 2, nothing, 3, nothing.
  std::vector<bool> read(4, false);
  int next = 0;
  for (int size : sizes) {
    ConvolutionTransposedUpdateConst::Batch batch;
    // A batch holds consecutive tap indices, so a schedule's tap order is also the order in which
    // its weights are consumed.
    for (int k = 0; k < size; ++k) batch.taps.push_back(next + k);
    for (int k = next; k < next + size; ++k) {
      const int src = s->taps[k].source;
      if (!read[src] && !reads_first) {
        read[src] = true;
        batch.reads.push_back(src);
      }
    }
    next += size;
    s->batches.push_back(std::move(batch));
  }
  // With reads first, every used source is read in batch 0 in ascending order, and later batches
  // read nothing.
  if (reads_first) {
    for (const Tap& t : s->taps) {
      if (!read[t.source]) {
        read[t.source] = true;
        s->batches[0].reads.push_back(t.source);
      }
    }
    std::sort(s->batches[0].reads.begin(), s->batches[0].reads.end());
  }
}

// One source pixel feeds all four accumulators, with no shift, matching the zero padding this
// kernel requires.
Schedule Schedule2x2(bool half) {
  Schedule s;
  s.kernel_size = 2;
  // A tap takes 4 units in full precision and 2 in half; BindArguments uses the same count for
  // filter_offset.
  s.units_per_tap = half ? 2 : 4;
  s.taps = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};
  s.remap = {0, 1, 2, 3};
  // Half precision copies all four taps in one batch; full precision splits them into two batches
  // of two.
  MakeBatches(half ? std::vector<int>{4} : std::vector<int>{2, 2}, true, &s);
  return s;
}

Schedule Schedule3x3(bool half, const Vec2<int>& padding) {
  struct Row {
    std::vector<Tap> taps;
    std::vector<int> remap;
  };
  // By the parities of the prepended padding: out = 2 * in + k - padding.
  static const Row kOddOdd = {
      {{0, 0}, {1, 0}, {1, 1}, {2, 0}, {2, 2}, {3, 0}, {3, 1}, {3, 2}, {3, 3}},
      {4, 5, 3, 7, 1, 8, 6, 2, 0}};
  static const Row kEvenOdd = {
      {{0, 0}, {0, 1}, {1, 1}, {2, 0}, {2, 1}, {2, 2}, {2, 3}, {3, 1}, {3, 3}},
      {5, 3, 4, 8, 6, 2, 0, 7, 1}};
  static const Row kOddEven = {
      {{0, 0}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {1, 3}, {2, 2}, {3, 2}, {3, 3}},
      {7, 1, 8, 6, 2, 0, 4, 5, 3}};
  static const Row kEvenEven = {
      {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 1}, {1, 3}, {2, 2}, {2, 3}, {3, 3}},
      {8, 6, 2, 0, 7, 1, 5, 3, 4}};
  // The parity test uses %, so a negative odd padding (remainder -1) also counts as odd; x parity
  // is tested first, so odd x with even y takes kOddEven.
  const bool odd_x = padding.x % 2 != 0;
  const bool odd_y = padding.y % 2 != 0;
  const Row& row = odd_x ? (odd_y ? kOddOdd : kOddEven)
                         : (odd_y ? kEvenOdd : kEvenEven);
  Schedule s;
  s.kernel_size = 3;
  s.units_per_tap = half ? 2 : 4;
  s.taps = row.taps;
  s.remap = row.remap;
  // This is the shift from a work item's block to its first source pixel: padding 0 gives -1, 1
  // and 2 give 0, 3 gives 1. It reaches the kernel as padding_x and padding_y.
  s.source_shift =
      Vec2<int>(FloorDiv(padding.x - 1, 2), FloorDiv(padding.y - 1, 2));
  MakeBatches(half ? std::vector<int>{6, 3} : std::vector<int>{3, 3, 3}, true,
              &s);
  return s;
}

Schedule Schedule4x4(bool half) {
  Schedule s;
  s.kernel_size = 4;
  s.units_per_tap = half ? 2 : 4;
  // Every pixel of the 2x2 source neighbourhood reaches every accumulator, giving 16 taps grouped
  // by source, so each source can be read just before its first batch.
  for (int src = 0; src < 4; ++src) {
    for (int acc = 0; acc < 4; ++acc) s.taps.push_back({acc, src});
  }
  s.remap = {10, 11, 14, 15, 8, 9, 12, 13, 2, 3, 6, 7, 0, 1, 4, 5};
  // With both shifts at -1, the block at X reads source columns X - 1 and X and writes output
  // columns 2X - 1 and 2X; extra_block adds one block per axis to reach the last output column.
  s.source_shift = Vec2<int>(-1, -1);
  s.output_shift = Vec2<int>(-1, -1);
  s.extra_block = true;
  MakeBatches(half ? std::vector<int>{6, 6, 4}
                   : std::vector<int>{3, 3, 3, 3, 2, 2},
              false, &s);
  return s;
}

// Renders an axis plus a constant as text: ("X", -1) gives "X - 1", and a zero shift returns the
// axis unchanged.
std::string Shifted(const std::string& axis, int shift) {
  if (shift == 0) return axis;
  return shift > 0 ? absl::StrCat(axis, " + ", shift)
                   : absl::StrCat(axis, " - ", -shift);
}

bool IsSupportedAdreno(const GpuInfo& gpu_info) {
  return gpu_info.IsApiOpenCl() && gpu_info.IsAdreno() &&
         gpu_info.adreno_info.IsAdreno6xxOrHigher();
}

}  // namespace

// Slot size in units: the largest batch copy, since each batch of a wave reuses the same slot.
int ConvolutionTransposedUpdateConst::Schedule::SlotUnits() const {
  int units = 0;
  for (const Batch& b : batches) units = std::max(units, CopyUnits(b));
  return units;
}

ConvolutionTransposedUpdateConst::ConvolutionTransposedUpdateConst(
    const OperationDef& definition, const GpuInfo& gpu_info, Schedule schedule)
    : weights_data_type_(DeduceDataTypeFromPrecision(definition.precision)),
      schedule_(std::move(schedule)) {
  work_group_size_ = Vec3<int>(16, 8, 1);
  compiler_options_ = {CompilerOptions::kAdrenoFp16Acceleration,
                       CompilerOptions::kOpenCl20};
  // The kernel finds its wave's slot at wave_id times this value.
  args_.AddInt("elements_per_subgroup", schedule_.SlotUnits());
  // Only 3x3 passes its shift as arguments; 2x2 and 4x4 write theirs into the text through
  // Shifted.
  if (schedule_.kernel_size == 3) {
    args_.AddInt("padding_x", schedule_.source_shift.x);
    args_.AddInt("padding_y", schedule_.source_shift.y);
  }
  // BindArguments sets this once the source's slice count is known.
  args_.AddInt("filter_offset", 0);
  AddSrcTensor("src_tensor", definition.src_tensors[0]);
  AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  // A second source means the weights arrive at run time and are declared here as a constant
  // buffer; constant weights are added by UploadWeights under the same name.
  if (definition.src_tensors.size() == 2) {
    BufferDescriptor weights;
    weights.element_type = weights_data_type_;
    weights.element_size = weights_data_type_ == DataType::FLOAT32 ? 4 : 8;
    weights.memory_type = MemoryType::CONSTANT;
    weights.attributes = {"sub_group_uniform"};
    AddSrcBuffer("weights", weights);
  }
  code_ = GenerateCode(definition, gpu_info);
}

// Emits the accumulate step for one tap into r: each lane of src scales one group of four weights.
// k is the tap's position within the current batch, and so within the slot, not its index in the
// schedule. F16 adds in half, one add per lane; F32_F16 sums the four products in half and adds
// them converted to float; F32 reads float4 rows 4k to 4k + 3. Any other precision emits nothing.
std::string ConvolutionTransposedUpdateConst::GenerateConv(
    CalculationsPrecision precision, const std::string& r,
    const std::string& src, int k) {
  std::string c;
  const std::string w = absl::StrCat("weights_cache[", k, "]");
  switch (precision) {
    case CalculationsPrecision::F16:
      absl::StrAppend(&c, "    ", r, " += ", src, ".x * ", w, ".s0123;\n");
      absl::StrAppend(&c, "    ", r, " += ", src, ".y * ", w, ".s4567;\n");
      absl::StrAppend(&c, "    ", r, " += ", src, ".z * ", w, ".s89ab;\n");
      absl::StrAppend(&c, "    ", r, " += ", src, ".w * ", w, ".scdef;\n");
      break;
    case CalculationsPrecision::F32_F16:
      absl::StrAppend(&c, "    ", r, " += convert_float4(", src, ".x * ", w,
                      ".s0123 + ", src, ".y * ", w, ".s4567 + ", src, ".z * ",
                      w, ".s89ab + ", src, ".w * ", w, ".scdef);\n");
      break;
    case CalculationsPrecision::F32:
      for (int row = 0; row < 4; ++row) {
        absl::StrAppend(&c, "    ", r, " += ", src, ".",
                        std::string(1, "xyzw"[row]), " * weights_cache[",
                        4 * k + row, "];\n");
      }
      break;
  }
  return c;
}

std::string ConvolutionTransposedUpdateConst::GenerateCode(
    const OperationDef& definition, const GpuInfo& gpu_info) const {
  const Schedule& s = schedule_;
  const TensorDescriptor& src = definition.src_tensors[0];
  std::string c;
  c += "#pragma OPENCL EXTENSION cl_qcom_subgroup_uniform_load: enable\n";
  c += "#pragma OPENCL EXTENSION cl_qcom_subgroup_constant_load: enable\n";
  c += "MAIN_FUNCTION($0) {\n";
  // Batch is folded into x, so both tensors are pinned to batch B before any read or write.
  if (definition.dst_tensors[0].HasAxis(Axis::BATCH)) {
    c += "  int linear_id = get_global_id(0);\n";
    c += "  int X = linear_id / args.dst_tensor.Batch();\n";
    c += "  int B = linear_id % args.dst_tensor.Batch();\n";
    c += "  args.src_tensor.SetBatchRef(B);\n";
    c += "  args.dst_tensor.SetBatchRef(B);\n";
  } else {
    c += "  int X = get_global_id(0);\n";
  }
  c += "  int Y = get_global_id(1);\n";
  c += "  int Z = get_global_id(2);\n";
  // Every work item of a sub-group takes part in its copies and syncs, so
  // only the slice test, uniform within a sub-group, may leave early; work
  // items past the grid compute on the last block and write nothing.
  c += "  if (Z >= args.dst_tensor.Slices()) return;\n";
  // Example with width 4 and extra_block: the grid gives X 0 to 2, all inside; with the -1 output
  // shift, X 0 writes only column 0 and X 2 only column 3. Without extra_block, width 5 gives X 0
  // to 2, covering columns 0 to 5, and column 5 is dropped by the bound check.
  if (s.extra_block) {
    c += "  bool inside = X * 2 <= args.dst_tensor.Width() && Y * 2 <= "
         "args.dst_tensor.Height();\n";
    c += "  X = min(X, args.dst_tensor.Width() / 2);\n";
    c += "  Y = min(Y, args.dst_tensor.Height() / 2);\n";
  } else {
    c += "  bool inside = X * 2 < args.dst_tensor.Width() && Y * 2 < "
         "args.dst_tensor.Height();\n";
    c += "  X = min(X, (args.dst_tensor.Width() - 1) / 2);\n";
    c += "  Y = min(Y, (args.dst_tensor.Height() - 1) / 2);\n";
  }
  // r0 to r3 hold the 2x2 output block; accumulator r is written at (X + r % 2, Y + r / 2) after
  // the loop.
  for (int r = 0; r < 4; ++r) {
    absl::StrAppend(&c, "  AccType r", r, " = ucl::Init<AccType>(0.0f);\n");
  }
  // f_offset starts at this output slice's weights and advances by each batch's units across all
  // source slices.
  c += "  int f_offset = Z * args.filter_offset;\n";
  absl::StrAppend(&c, "  int wave_id = (int)(",
                  QcomGetPhysicalSubGroupId(gpu_info.adreno_info), ");\n");
  // Each wave gets its own elements_per_subgroup-unit slot in xmem.
  c += "  int c_offset = mul24(wave_id, args.elements_per_subgroup);\n";
  c += weights_data_type_ == DataType::FLOAT32
           ? "  __constant float4* weights_cache = args.xmem.GetPtr(c_offset);\n"
           : "  __constant half16* weights_cache = "
             "args.xmem.GetPtr<half16>(c_offset);\n";
  // sx and sy are the text for the first source pixel's coordinates: 2x2 and 4x4 write the shift
  // inline, while 3x3 reads it from the arguments.
  const std::string sx = s.kernel_size == 3 ? "SRC_X" : Shifted("X", s.source_shift.x);
  const std::string sy = s.kernel_size == 3 ? "SRC_Y" : Shifted("Y", s.source_shift.y);
  if (s.kernel_size == 3) {
    c += "  int SRC_X = X + args.padding_x;\n";
    c += "  int SRC_Y = Y + args.padding_y;\n";
  }
  // Source pixel N sits at offset (N % 2, N / 2) from the base.
  std::vector<bool> used(4, false);
  // Only sources that some tap reads get addresses and reads; for 2x2 that is source 0 alone.
  for (const Tap& t : s.taps) used[t.source] = true;
  const auto px = [&](int a) { return a == 0 ? sx : absl::StrCat(sx, " + 1"); };
  const auto py = [&](int b) { return b == 0 ? sy : absl::StrCat(sy, " + 1"); };
  const TensorStorageType storage = src.GetStorageType();
  const bool buffer = storage == TensorStorageType::BUFFER;
  const bool image_buffer = storage == TensorStorageType::IMAGE_BUFFER;
  // 2x2 touches one source pixel per axis, so only offset 0 gets bound flags and clamps.
  const int extent = s.kernel_size == 2 ? 1 : 2;
  // Buffer and image-buffer sources are read by address, so bounds are tested once here rather
  // than per slice; other storage reads by coordinates on each slice.
  if (buffer || image_buffer) {
    for (int a = 0; a < extent; ++a) {
      absl::StrAppend(&c, "  bool in_x", a, " = ", px(a), " >= 0 && ", px(a),
                      " < args.src_tensor.Width();\n");
    }
    for (int b = 0; b < extent; ++b) {
      absl::StrAppend(&c, "  bool in_y", b, " = ", py(b), " >= 0 && ", py(b),
                      " < args.src_tensor.Height();\n");
    }
  }
  // Plain buffers clamp each offset to the edge so that GetAddress always gets a position inside
  // the source.
  if (buffer) {
    for (int a = 0; a < extent; ++a) {
      absl::StrAppend(&c, "  int xc", a, " = clamp(", px(a),
                      ", 0, args.src_tensor.Width() - 1);\n");
    }
    for (int b = 0; b < extent; ++b) {
      absl::StrAppend(&c, "  int yc", b, " = clamp(", py(b),
                      ", 0, args.src_tensor.Height() - 1);\n");
    }
  }
  for (int n = 0; n < 4; ++n) {
    if (!used[n] || !(buffer || image_buffer)) continue;
    const int a = n % 2, b = n / 2;
    if (buffer) {
      absl::StrAppend(&c, "  int addr_", n, " = args.src_tensor.GetAddress(xc",
                      a, ", yc", b, ", 0);\n");
    } else {
      // Image buffers use the unclamped coordinates; a tap outside the source gets address -1 and
      // a step of 0, so it stays at -1 on every slice.
      const std::string in = absl::StrCat("(in_x", a, " && in_y", b, ")");
      absl::StrAppend(&c, "  int addr_", n, " = args.src_tensor.GetAddress(",
                      px(a), ", ", py(b), ", 0);\n");
      absl::StrAppend(&c, "  addr_", n, " = select(-1, addr_", n, ", ", in,
                      ");\n");
      absl::StrAppend(&c, "  int dz_", n,
                      " = select(0, args.src_tensor.SliceStride(), ", in,
                      ");\n");
    }
  }
  // Plain buffers advance every address by one slice stride per source slice.
  if (buffer) c += "  int dz = args.src_tensor.SliceStride();\n";
  const auto read = [&](int n) {
    const int a = n % 2, b = n / 2;
    if (buffer) {
      // A tap outside the source is selected away: the clamped edge may
      // hold an Inf, and 0 * Inf is NaN.
      return absl::StrCat("in_x", a, " && in_y", b,
                          " ? args.src_tensor.Read(addr_", n,
                          ") : ucl::Init<Type>(0.0f); addr_", n, " += dz;");
    }
    if (image_buffer) {
      return absl::StrCat("args.src_tensor.Read(addr_", n, "); addr_", n,
                          " += dz_", n, ";");
    }
    return absl::StrCat("args.src_tensor.Read(", px(a), ", ", py(b), ", s);");
  };
  c += "  for (int s = 0; s < args.src_tensor.Slices(); ++s) {\n";
  const std::string load = weights_data_type_ == DataType::FLOAT32
                               ? "qcom_sub_group_constant_load4"
                               : "qcom_sub_group_constant_load8";
  // For each batch: sync, read that batch's sources, copy its weights into the wave's slot, sync
  // again to wait for the copy, then accumulate its taps from the slot.
  for (size_t b = 0; b < s.batches.size(); ++b) {
    const Batch& batch = s.batches[b];
    // The slot is overwritten: every read of the previous batch first.
    if (b > 0) c += "    qcom_sub_group_sync(QCOM_CLK_CONST_LOAD_SYNC);\n";
    for (int n : batch.reads) {
      absl::StrAppend(&c, "    Type src", n, " = ", read(n), "\n");
    }
    // f_offset moves past this batch's units, so the next batch, and then the next source slice,
    // start at their own weights.
    const int units = s.CopyUnits(batch);
    absl::StrAppend(&c, "    ", load,
                    "(args.xmem.GetPtr(), args.weights.GetPtr(), c_offset, "
                    "f_offset, ",
                    units, ");\n");
    absl::StrAppend(&c, "    f_offset += ", units, ";\n");
    c += "    qcom_sub_group_sync(QCOM_CLK_CONST_LOAD_SYNC);\n";
    for (size_t k = 0; k < batch.taps.size(); ++k) {
      const Tap& t = s.taps[batch.taps[k]];
      c += GenerateConv(definition.precision, absl::StrCat("r", t.accumulator),
                        absl::StrCat("src", t.source), static_cast<int>(k));
    }
  }
  c += "  }\n";
  // One bias value per output slice Z, added to each of the four results.
  c += "  Type bias_val = args.biases.Read(Z);\n";
  // Converts block coordinates back to output coordinates: 2x2 and 3x3 start at 2X, 4x4 at 2X - 1.
  absl::StrAppend(&c, "  X = ", Shifted("X * 2", s.output_shift.x), ";\n");
  absl::StrAppend(&c, "  Y = ", Shifted("Y * 2", s.output_shift.y), ";\n");
  for (int r = 0; r < 4; ++r) {
    const std::string x = r % 2 == 0 ? "X" : "X + 1";
    const std::string y = r / 2 == 0 ? "Y" : "Y + 1";
    // inside drops clamped work items; the per-pixel bounds drop a last odd column or row and,
    // with the -1 shift, column or row -1.
    absl::StrAppend(&c, "  if (inside && ", x, " >= 0 && ", x,
                    " < args.dst_tensor.Width() && ", y, " >= 0 && ", y,
                    " < args.dst_tensor.Height()) {\n");
    absl::StrAppend(&c, "    Type result = ucl::Convert<Type>(r", r,
                    ") + bias_val;\n");
    absl::StrAppend(&c, "    args.dst_tensor.Write(result, ", x, ", ", y,
                    ", Z);\n");
    c += "  }\n";
  }
  c += "}\n";
  // The placeholders are filled last: AccType is half only for F16, Type follows the definition's
  // data type, and both are four-wide.
  const DataType type = definition.GetDataType();
  const DataType acc = definition.precision == CalculationsPrecision::F16
                           ? DataType::FLOAT16
                           : DataType::FLOAT32;
  return ReplaceAllInOnePass(c, {{"AccType", ToUclDataType(acc, 4)},
                                 {"Type", ToUclDataType(type, 4)}});
}

absl::Status ConvolutionTransposedUpdateConst::BindArguments(
    ArgumentsBinder* args) {
  if (src_tensors_.empty() || src_tensors_[0] == nullptr) {
    return absl::FailedPreconditionError(
        "ConvolutionTransposedUpdateConst: no source tensor is bound");
  }
  // filter_offset is the number of weight units one output slice uses: source slices times units
  // per tap times taps; e.g. 3x3 in full precision over 8 source slices gives 8 * 4 * 9 = 288.
  return args->SetInt("filter_offset",
                      src_tensors_[0]->Slices() * schedule_.units_per_tap *
                          static_cast<int>(schedule_.taps.size()));
}

Vec3<int> ConvolutionTransposedUpdateConst::GetGridSize() const {
  if (dst_tensors_.empty() || dst_tensors_[0] == nullptr) return grid_size_;
  const GpuSpatialTensor& dst = *dst_tensors_[0];
  // Half the output per axis, rounded up, plus the extra block for 4x4; e.g. width 7 gives 4
  // blocks, or 5 with extra_block.
  const int extra = schedule_.extra_block ? 1 : 0;
  return Vec3<int>((HalfUp(dst.Width()) + extra) * dst.Batch(),
                   HalfUp(dst.Height()) + extra, dst.Slices());
}

void ConvolutionTransposedUpdateConst::GetPossibleKernelWorkGroups(
    TuningType tuning_type, const GpuInfo& gpu_info,
    const KernelInfo& kernel_info, std::vector<Vec3<int>>* work_groups) const {
  // Exhaustive tuning tries work groups whose XY size is a multiple of 128, and fast tuning takes
  // the single group GetWorkGroupXY128Conv picks; any other tuning type falls back to 16x8x1, the
  // constructor's size.
  switch (tuning_type) {
    case TuningType::kExhaustive:
      GetPossibleWorkGroupsXYMultipleOf(128, gpu_info, kernel_info, grid_size_,
                                        WorkGroupSizeAlignment::PRECISE,
                                        work_groups);
      return;
    case TuningType::kFast:
      work_groups->push_back(GetWorkGroupXY128Conv(grid_size_));
      return;
  }
  work_groups->push_back(Vec3<int>(16, 8, 1));
}

WeightsDescription ConvolutionTransposedUpdateConst::GetWeightsDescription()
    const {
  WeightsDescription desc;
  desc.type = weights_data_type_;
  // The schedule's remap sets the spatial order of the uploaded weights, so a schedule's taps and
  // remap must change together.
  desc.layout = WeightsLayout::kOICustomSpatialI4O4;
  desc.spatial_remap = schedule_.remap;
  return desc;
}

absl::Status ConvolutionTransposedUpdateConst::UploadWeights(
    const Tensor<OHWI, DataType::FLOAT32>& weights) {
  // If the conversion fails, the error is returned and no weights object is added.
  auto buffer = std::make_unique<BufferDescriptor>();
  RETURN_IF_ERROR(
      UploadWeightsQcomConst(weights, GetWeightsDescription(), buffer.get()));
  args_.AddObject("weights", std::move(buffer));
  return absl::OkStatus();
}

void ConvolutionTransposedUpdateConst::AllocateConstMemoryBuffer(
    const GpuInfo& gpu_info) {
  // The slot buffer uses the weights' element type and size, so a unit means the same in both; its
  // size is also declared to the compiler as max_constant_size.
  BufferDescriptor xmem;
  xmem.element_type = weights_data_type_;
  xmem.element_size = weights_data_type_ == DataType::FLOAT32 ? 4 : 8;
  xmem.memory_type = MemoryType::CONSTANT;
  // One slot per wave a compute unit can hold.
  const int size =
      gpu_info.adreno_info.GetMaximumWavesCount() * schedule_.SlotUnits() * 16;
  xmem.size = size;
  xmem.attributes.push_back(absl::StrCat("max_constant_size((", size, "))"));
  args_.AddObject("xmem", std::make_unique<BufferDescriptor>(std::move(xmem)));
}

// Each subclass only supplies its schedule, chosen by half or full precision.
ConvolutionTransposedUpdateConst2x2::ConvolutionTransposedUpdateConst2x2(
    const OperationDef& definition, const GpuInfo& gpu_info)
    : ConvolutionTransposedUpdateConst(definition, gpu_info,
                                       Schedule2x2(IsHalf(definition))) {}

ConvolutionTransposedUpdateConst3x3::ConvolutionTransposedUpdateConst3x3(
    const OperationDef& definition, const Vec2<int>& padding,
    const GpuInfo& gpu_info)
    : ConvolutionTransposedUpdateConst(
          definition, gpu_info, Schedule3x3(IsHalf(definition), padding)) {}

ConvolutionTransposedUpdateConst4x4::ConvolutionTransposedUpdateConst4x4(
    const OperationDef& definition, const GpuInfo& gpu_info)
    : ConvolutionTransposedUpdateConst(definition, gpu_info,
                                       Schedule4x4(IsHalf(definition))) {}

// 2x2 needs stride 2 and no padding, matching its unshifted schedule.
bool IsConvolutionTransposedUpdateConst2x2Supported(
    const GpuInfo& gpu_info, const OperationDef& /*definition*/,
    const ConvolutionTransposedAttributes& attr) {
  return IsSupportedAdreno(gpu_info) && attr.weights.shape.w == 2 &&
         attr.weights.shape.h == 2 && attr.stride.w == 2 &&
         attr.stride.h == 2 && attr.padding.prepended.w == 0 &&
         attr.padding.prepended.h == 0;
}

// 3x3 accepts any padding; its parity picks the schedule's tap table.
bool IsConvolutionTransposedUpdateConst3x3Supported(
    const GpuInfo& gpu_info, const OperationDef& /*definition*/,
    const ConvolutionTransposedAttributes& attr) {
  return IsSupportedAdreno(gpu_info) && attr.weights.shape.w == 3 &&
         attr.weights.shape.h == 3 && attr.stride.w == 2 && attr.stride.h == 2;
}

// 4x4 needs padding 1, matching its -1 source and output shifts.
bool IsConvolutionTransposedUpdateConst4x4Supported(
    const GpuInfo& gpu_info, const OperationDef& /*definition*/,
    const ConvolutionTransposedAttributes& attr) {
  return IsSupportedAdreno(gpu_info) && attr.weights.shape.w == 4 &&
         attr.weights.shape.h == 4 && attr.stride.w == 2 &&
         attr.stride.h == 2 && attr.padding.prepended.w == 1 &&
         attr.padding.prepended.h == 1;
}

namespace {

// Turns a failed support test into InvalidArgument naming the kernel size.
absl::Status CheckSupported(bool supported, const char* kernel) {
  if (supported) return absl::OkStatus();
  return absl::InvalidArgumentError(
      absl::StrCat("The ", kernel,
                   " constant-memory transposed convolution does not take "
                   "these attributes or this GPU"));
}

// Shared tail of every Create function: upload constant weights when asked, then add the bias and
// allocate the slot memory; an upload error returns before either is added.
template <typename Op>
absl::StatusOr<Op> Finish(Op op, const GpuInfo& gpu_info,
                          const OperationDef& definition,
                          const ConvolutionTransposedAttributes& attr,
                          bool upload) {
  if (upload) {
    RETURN_IF_ERROR(op.UploadWeights(attr.weights));
  }
  AddTransposedBias(gpu_info, definition, attr, &op.args_);
  op.AllocateConstMemoryBuffer(gpu_info);
  return op;
}

}  // namespace

absl::StatusOr<ConvolutionTransposedUpdateConst2x2>
CreateConvolutionTransposedUpdateConst2x2(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr) {
  // Constant-weight path: the weights come from attr and Finish uploads them.
  RETURN_IF_ERROR(CheckConvolutionTransposed(definition, attr, false));
  RETURN_IF_ERROR(CheckSupported(
      IsConvolutionTransposedUpdateConst2x2Supported(gpu_info, definition,
                                                     attr),
      "2x2"));
  return Finish(ConvolutionTransposedUpdateConst2x2(definition, gpu_info),
                gpu_info, definition, attr, true);
}

absl::StatusOr<ConvolutionTransposedUpdateConst2x2>
CreateConvolutionTransposedUpdateConst2x2DynamicWeights(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr) {
  RETURN_IF_ERROR(CheckConvolutionTransposed(definition, attr, true));
  RETURN_IF_ERROR(CheckSupported(
      IsConvolutionTransposedUpdateConst2x2Supported(gpu_info, definition,
                                                     attr),
      "2x2"));
  // The constructor declares a weights source buffer only when its definition has two sources, so
  // the operation is built from def and no weights are uploaded.
  const OperationDef def = DefinitionWithWeightsBuffer(definition);
  return Finish(ConvolutionTransposedUpdateConst2x2(def, gpu_info), gpu_info,
                def, attr, false);
}

absl::StatusOr<ConvolutionTransposedUpdateConst3x3>
CreateConvolutionTransposedUpdateConst3x3(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr) {
  RETURN_IF_ERROR(CheckConvolutionTransposed(definition, attr, false));
  RETURN_IF_ERROR(CheckSupported(
      IsConvolutionTransposedUpdateConst3x3Supported(gpu_info, definition,
                                                     attr),
      "3x3"));
  // The prepended padding picks the 3x3 tap table and the source shift.
  const Vec2<int> padding(attr.padding.prepended.w, attr.padding.prepended.h);
  return Finish(
      ConvolutionTransposedUpdateConst3x3(definition, padding, gpu_info),
      gpu_info, definition, attr, true);
}

absl::StatusOr<ConvolutionTransposedUpdateConst3x3>
CreateConvolutionTransposedUpdateConst3x3DynamicWeights(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr) {
  RETURN_IF_ERROR(CheckConvolutionTransposed(definition, attr, true));
  RETURN_IF_ERROR(CheckSupported(
      IsConvolutionTransposedUpdateConst3x3Supported(gpu_info, definition,
                                                     attr),
      "3x3"));
  const OperationDef def = DefinitionWithWeightsBuffer(definition);
  const Vec2<int> padding(attr.padding.prepended.w, attr.padding.prepended.h);
  return Finish(ConvolutionTransposedUpdateConst3x3(def, padding, gpu_info),
                gpu_info, def, attr, false);
}

absl::StatusOr<ConvolutionTransposedUpdateConst4x4>
CreateConvolutionTransposedUpdateConst4x4(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr) {
  RETURN_IF_ERROR(CheckConvolutionTransposed(definition, attr, false));
  RETURN_IF_ERROR(CheckSupported(
      IsConvolutionTransposedUpdateConst4x4Supported(gpu_info, definition,
                                                     attr),
      "4x4"));
  return Finish(ConvolutionTransposedUpdateConst4x4(definition, gpu_info),
                gpu_info, definition, attr, true);
}

absl::StatusOr<ConvolutionTransposedUpdateConst4x4>
CreateConvolutionTransposedUpdateConst4x4DynamicWeights(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr) {
  RETURN_IF_ERROR(CheckConvolutionTransposed(definition, attr, true));
  RETURN_IF_ERROR(CheckSupported(
      IsConvolutionTransposedUpdateConst4x4Supported(gpu_info, definition,
                                                     attr),
      "4x4"));
  const OperationDef def = DefinitionWithWeightsBuffer(definition);
  return Finish(ConvolutionTransposedUpdateConst4x4(def, gpu_info), gpu_info,
                def, attr, false);
}

}  // namespace sorvane
