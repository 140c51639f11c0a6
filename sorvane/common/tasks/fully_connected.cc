/*
 * Builds a GPU kernel for a fully connected layer. The factory functions check the weights and the
 * definition, pick a weights layout for the vendor, and construct a FullyConnected, which chooses
 * a work group and generates the kernel text; they then upload the weights and padded biases as
 * arguments, plus the q0/q1 dequantization floats for 8-bit weights. The text unrolls over every
 * source position (b*h*w) with one accumulator per position, and each work item produces one
 * destination slice. When the work group has more than one row, the rows split the source-slice
 * loop and their partial sums meet through local memory. BindArguments later rejects bound tensors
 * whose shape differs from the one the text was written for.
 */
#include "sorvane/common/tasks/fully_connected.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/tasks/weights_upload.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// 8-bit weights make the text grow with every position.
constexpr int kMaxInt8Positions = 64;

// Vendors chosen here read weights from one linear buffer, sixteen values per index; all others
// get four objects read with two coordinates each.
bool UsesBufferWeights(const GpuInfo& gpu_info) {
  return gpu_info.IsAdreno() || gpu_info.IsAMD() || gpu_info.IsMali() ||
         gpu_info.IsApple() || gpu_info.IsApiWebGpu();
}

WeightsDescription FullyConnectedWeights(const GpuInfo& gpu_info,
                                         DataType type, const OHWI& shape) {
  WeightsDescription desc;
  desc.type = type;
  if (UsesBufferWeights(gpu_info)) {
    // All destination slices form one group.
    desc.layout = WeightsLayout::kOSpatialIOGroupI4O4;
    // Example: o = 10 gives 3 destination slices, so the group size is 3, and the constructor's
    // o_groups comes out as 1.
    desc.output_group_size = static_cast<int>(DivideRoundUp(shape.o, 4));
  } else {
    // One slice per group, so o_groups equals the number of destination slices.
    desc.layout = WeightsLayout::k2DI4SpatialIOOGroupO4;
    desc.output_group_size = 1;
  }
  return desc;
}

// Columns (destination slices) and rows (splits of the source-slice loop)
// of the work group, by vendor.
Vec3<int> ChooseWorkGroup(const GpuInfo& gpu_info, int src_slices,
                          int positions, bool int8_weights) {
  // A CPU device runs a work group's items as the lanes of one thread: a
  // row of 8 destination slices, no split of the source loop (its partial
  // sums would meet through local memory and barriers, which such a device
  // runs as loops over the lanes).
  if (gpu_info.IsCpuDevice()) return Vec3<int>(8, 1, 1);
  // m multiplies the rows that split the source loop, and max_size is the intended item count of
  // the group. Each vendor branch below overrides these defaults independently.
  int m = 1, max_size = 32;
  if (gpu_info.IsApple()) {
    const int units = gpu_info.GetComputeUnitsCount();
    // Example: 16 compute units give m = 2 and max_size = 128.
    m = units < 12 ? 1 : units < 24 ? 2 : 4;
    max_size = units < 12 ? 64 : units < 24 ? 128 : 256;
  } else if (gpu_info.IsMali()) {
    max_size = 64;
  }
  if (gpu_info.IsIntel()) {
    // A single source position gets more rows splitting its loop (4 instead of 2).
    m = positions < 2 ? 4 : 2;
    max_size = 128;
  }
  if (gpu_info.IsAMD()) max_size = 128;
  if (gpu_info.IsAdreno()) {
    const AdrenoInfo& adreno = gpu_info.adreno_info;
    max_size = adreno.IsAdreno3xx() || adreno.IsAdreno4xx() ||
                       adreno.IsAdreno5xx()
                   ? 64
                   : 128;
    const AdrenoGpu model = adreno.adreno_gpu;
    // 8-bit weights on these three models allow a group of 256.
    if (int8_weights &&
        (model == AdrenoGpu::kAdreno730 || model == AdrenoGpu::kAdreno740 ||
         model == AdrenoGpu::kAdreno750)) {
      max_size = 256;
    }
  }
  if (gpu_info.IsNvidia()) {
    const int units = gpu_info.GetComputeUnitsCount();
    // Example: 40 units give m = 4 and max_size = 256.
    if (units >= 32) {
      m = 4;
      max_size = 256;
    } else if (units >= 16) {
      m = 2;
      max_size = 128;
    } else {
      max_size = 128;
    }
  }
  // Fewer rows as the source loop grows, and twice as many for 8-bit weights. Example: 600 float
  // slices give rows = 4.
  int rows;
  if (src_slices < 512) {
    rows = int8_weights ? 16 : 8;
  } else if (src_slices < 1024) {
    rows = int8_weights ? 8 : 4;
  } else if (src_slices < 2048) {
    rows = int8_weights ? 4 : 2;
  } else if (src_slices < 8192) {
    rows = int8_weights ? 2 : 1;
  } else {
    rows = 1;
  }
  // Example: the defaults (m = 1, max 32) with float weights and 300 slices give rows = 8, so the
  // group is (4, 8, 1).
  Vec3<int> wg(max_size / (m * rows), m * rows, 1);
  // Short source loops trade columns for rows. For 8-bit weights x halves and y doubles; for float
  // the group becomes (2, min(max_size / 2, 32)), e.g. (2, 32) for max_size 128, which no longer
  // multiplies out to max_size.
  if (src_slices <= 64 && wg.x >= 8) {
    if (int8_weights) {
      wg.x /= 2;
      wg.y *= 2;
    } else {
      wg.x = 2;
      wg.y = std::min(max_size / 2, 32);
    }
  }
  // Apple with at most 64 source slices overrides everything: one column of 64 rows.
  if (src_slices <= 64 && gpu_info.IsApple()) wg = Vec3<int>(1, 64, 1);
  return wg;
}

absl::Status CheckDefinition(const OperationDef& definition,
                             const BHWC& src_shape, bool int8_weights) {
  if (definition.src_tensors.empty() || definition.dst_tensors.empty()) {
    return absl::InvalidArgumentError(
        "A fully connected layer takes one source and one destination");
  }
  if (src_shape.b < 1 || src_shape.h < 1 || src_shape.w < 1) {
    return absl::InvalidArgumentError(
        "The fully connected source needs positive dimensions");
  }
  // coords emits a batch coordinate only when the tensor has that axis, so without it positions
  // that differ only in batch would share one address.
  if (src_shape.b > 1 && (!definition.src_tensors[0].HasAxis(Axis::BATCH) ||
                          !definition.dst_tensors[0].HasAxis(Axis::BATCH))) {
    return absl::InvalidArgumentError(
        "A fully connected source of several batches needs tensors with a "
        "batch axis");
  }
  // Computed in 64 bits so that the product of three ints cannot overflow before the comparison.
  const int64_t positions =
      static_cast<int64_t>(src_shape.b) * src_shape.h * src_shape.w;
  if (int8_weights && positions > kMaxInt8Positions) {
    return absl::InvalidArgumentError(absl::StrCat(
        "A fully connected layer with 8-bit weights takes at most ",
        kMaxInt8Positions, " positions; the source has ", positions));
  }
  return absl::OkStatus();
}

template <DataType T>
absl::Status CheckFullyConnectedWeights(const Tensor<OHWI, T>& weights) {
  RETURN_IF_ERROR(CheckWeightsTensor(weights));
  // Only o and i of the weights are used by the kernel, so any other kernel size is refused.
  if (weights.shape.h != 1 || weights.shape.w != 1) {
    return absl::InvalidArgumentError(
        "Fully connected weights have one kernel position");
  }
  return absl::OkStatus();
}

// Without a source shape the layer is written for a single position. The work group override is
// stored only when given; the constructor treats an override whose x is 0 as absent.
FullyConnected::ConvParams MakeParams(DataType weights_type,
                                      const OHWI& weights_shape,
                                      const BHWC* src_shape,
                                      const Vec3<int>* work_group_size) {
  FullyConnected::ConvParams params;
  params.weights_data_type = weights_type;
  params.src_shape =
      src_shape != nullptr ? *src_shape : BHWC(1, 1, 1, weights_shape.o);
  if (work_group_size != nullptr) {
    params.work_group_size_override = *work_group_size;
  }
  return params;
}

}  // namespace

// The order matters: src_slices_, work_group_size_, use_local_reduction_ and half_sums_in_float_
// must all be set before code_ is built, because GetFullyConnectedKernelCode reads them.
FullyConnected::FullyConnected(const OperationDef& definition,
                               const GpuInfo& gpu_info,
                               const OHWI& weights_shape,
                               const WeightsDescription& desc,
                               const ConvParams& params)
    : conv_params_(params) {
  AddSrcTensor("src_tensor", definition.src_tensors[0]);
  AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  const int dst_slices = static_cast<int>(DivideRoundUp(weights_shape.o, 4));
  const int group = desc.GetOutputGroupSize();
  args_.AddInt("o_group_size", group);
  args_.AddInt("o_groups", static_cast<int>(DivideRoundUp(dst_slices, group)));
  // Example: i = 10 input channels give 3 source slices of four.
  src_slices_ = static_cast<int>(DivideRoundUp(weights_shape.i, 4));
  dst_slices_ = dst_slices;
  const BHWC& s = params.src_shape;
  // A nonzero x in the override bypasses ChooseWorkGroup entirely.
  if (params.work_group_size_override.x != 0) {
    work_group_size_ = params.work_group_size_override;
  } else {
    work_group_size_ =
        ChooseWorkGroup(gpu_info, src_slices_, s.b * s.h * s.w,
                        params.weights_data_type == DataType::INT8);
  }
  // Any group with more than one row splits the source loop and must reduce its partial sums
  // through local memory.
  use_local_reduction_ = work_group_size_.y != 1;
  const DataType dst_type = definition.dst_tensors[0].GetDataType();
  // A CPU device sums half layers in float, as its other kernels do: a
  // half sum of many terms stops growing once its spacing passes them.
  half_sums_in_float_ = definition.precision == CalculationsPrecision::F16 &&
                        gpu_info.IsCpuDevice();
  // Half accumulators only for F16 off CPU devices; F32 and F32_F16 accumulate in float.
  const DataType acc_type =
      definition.precision == CalculationsPrecision::F16 && !half_sums_in_float_
          ? DataType::FLOAT16
          : DataType::FLOAT32;
  // A group of exactly 32 items on a device with 32-wide waves fits in one sub-group, so its
  // barrier can be the cheaper sub-group sync; WebGPU always gets the work-group barrier.
  const bool sub_group = work_group_size_.x * work_group_size_.y == 32 &&
                         gpu_info.IsWaveSizeEqualTo32() &&
                         !gpu_info.IsApiWebGpu();
  // The text names its types and barrier by placeholders, filled here from the destination type
  // and the accumulator type.
  code_ = ReplaceAllInOnePass(
      GetFullyConnectedKernelCode(definition, gpu_info, desc),
      {{"SType", ToUclDataType(dst_type, 1)},
       {"Type", ToUclDataType(dst_type, 4)},
       {"AccSType", ToUclDataType(acc_type, 1)},
       {"AccType", ToUclDataType(acc_type, 4)},
       {"LOCAL_MEM_BARRIER",
        absl::StrCat("ucl::SyncThreads<", sub_group ? "SubGroup" : "WorkGroup",
                     ", Local>()")}});
}

std::string FullyConnected::GetFullyConnectedKernelCode(
    const OperationDef& definition, const GpuInfo& gpu_info,
    const WeightsDescription& desc) const {
  const BHWC& shape = conv_params_.src_shape;
  // Each of the n positions gets its own accumulator s<i> and source read v<i>, so the text grows
  // linearly with n.
  const int n = shape.b * shape.h * shape.w;
  const int x = work_group_size_.x, y = work_group_size_.y;
  const bool int8 = conv_params_.weights_data_type == DataType::INT8;
  const bool amd_cl = gpu_info.IsAMD() && gpu_info.IsApiOpenCl();
  const bool src_batch = definition.src_tensors[0].HasAxis(Axis::BATCH);
  const bool dst_batch = definition.dst_tensors[0].HasAxis(Axis::BATCH);
  // Position i: batch i mod B, then x, then y.
  const auto coords = [&](int i, bool batch, absl::string_view slice) {
    // Example: shape b = 2, w = 3, h = 1 and i = 4 give b = 0, x = 2, y = 0.
    const int b = i % shape.b;
    const int px = (i / shape.b) % shape.w;
    const int py = (i / (shape.b * shape.w)) % shape.h;
    return absl::StrCat(px, ", ", py, ", ", slice,
                        batch ? absl::StrCat(", ", b) : "");
  };

  std::string c = "MAIN_FUNCTION($0) {\n";
  c += "  int dst_s = ucl::GetGlobalId<0>();\n";
  // With local reduction, items past the last slice must still reach every barrier, so they skip
  // only the work (the guard below) and return after the reduction.
  if (!use_local_reduction_) {
    c += "  if (dst_s >= args.dst_tensor.Slices()) return;\n";
  }
  for (int i = 0; i < n; ++i) {
    absl::StrAppend(&c, "  AccType s", i, " = ucl::Init<AccType>(0.0f);\n");
  }
  bool all_positions = false;
  if (use_local_reduction_) {
    c += "  int2 tid;\n"
         "  tid.x = ucl::GetLocalId<0>();\n"
         "  tid.y = ucl::GetLocalId<1>();\n";
    // Four halves take 8 bytes and four floats take 16, the size of one temp element.
    const int64_t element_bytes =
        definition.precision == CalculationsPrecision::F16 &&
                gpu_info.SupportsFP16()
            ? 8
            : 16;
    // One local array per position lets one pass reduce them all. Example: x = 4, y = 8, n = 8 and
    // 16-byte elements need 4096 bytes, which WebGPU must allow.
    all_positions =
        n <= 8 &&
        (!gpu_info.IsApiWebGpu() ||
         int64_t{x} * y * n * element_bytes <=
             gpu_info.webgpu_info.max_compute_workgroup_storage_size);
    absl::StrAppend(&c, "  __local AccType temp",
                    all_positions && n != 1 ? absl::StrCat("[", n, "]") : "",
                    "[", x, "][", y, "];\n");
    c += "  if (dst_s < args.dst_tensor.Slices()) {\n";
  }
  if (int8) {
    c += "  Type weight_scale = ucl::Init<Type>(args.q0);\n"
         "  Type weight_bias = ucl::Init<Type>(args.q1);\n";
  }
  // Row tid.y takes every y-th slice. Example: with y = 8, row 3 takes slices 3, 11, 19 and so on.
  absl::StrAppend(&c, "  for (int src_s = ",
                  use_local_reduction_ ? "tid.y" : "0",
                  "; src_s < args.src_tensor.Slices(); src_s += ",
                  use_local_reduction_ ? absl::StrCat(y) : "1", ") {\n");
  // Half values are widened before they are multiplied: the products of
  // two halves are exact in float.
  const auto widened = [&](const std::string& value) {
    return half_sums_in_float_
               ? absl::StrCat("ucl::Convert<AccType>(", value, ")")
               : value;
  };
  for (int i = 0; i < n; ++i) {
    // When half sums run in float, the sources are widened to AccType as they are read.
    absl::StrAppend(
        &c, "    ", half_sums_in_float_ ? "AccType" : "Type", " v", i, " = ",
        widened(absl::StrCat("args.src_tensor.Read(",
                             coords(i, src_batch, "src_s"), ")")),
        ";\n");
  }
  c += "    Type w0, w1, w2, w3;\n";
  if (desc.layout == WeightsLayout::kOSpatialIOGroupI4O4) {
    // Index of this slice pair in the buffer, rows of all destination slices per source slice.
    // With 8-bit weights one uint4 holds the sixteen bytes, unpacked into four vectors.
    c += "    int linear_i4o4 = src_s * args.dst_tensor.Slices() + dst_s;\n";
    if (int8) {
      c += "    uint4 w = args.weights.Read(linear_i4o4);\n"
           "    ucl::U32x4ToU8x16AsVec4x4<SType>(w, w0, w1, w2, w3);\n";
    } else {
      c += "    args.weights.ReadVec16AsVec4x4(w0, w1, w2, w3, linear_i4o4);\n";
    }
  } else {
    // The other layout keeps four weight objects, each read at (dst_s, src_s).
    for (int t = 0; t < 4; ++t) {
      absl::StrAppend(&c, "    w", t, " = args.weights", t,
                      ".Read<SType>(dst_s, src_s);\n");
    }
  }
  // Dequantizes each stored byte as w * q0 + q1; AMD under OpenCL uses fma for the same
  // expression.
  if (int8) {
    for (int t = 0; t < 4; ++t) {
      absl::StrAppend(
          &c, "    w", t, " = ",
          amd_cl ? absl::StrCat("fma(w", t, ", weight_scale, weight_bias)")
                 : absl::StrCat("w", t, " * weight_scale + weight_bias"),
          ";\n");
    }
  }
  if (half_sums_in_float_) {
    for (int t = 0; t < 4; ++t) {
      absl::StrAppend(&c, "    AccType float_w", t, " = ",
                      widened(absl::StrCat("w", t)), ";\n");
    }
  }
  // F32_F16 sums the four products of a slice in Type, then adds that partial sum to the float
  // accumulator.
  if (definition.precision == CalculationsPrecision::F32_F16) {
    c += "    Type partial;\n";
  }
  for (int i = 0; i < n; ++i) {
    std::string lines;
    if (definition.precision == CalculationsPrecision::F32_F16) {
      lines =
          "    partial = v$0.x * $w0;\n"
          "    partial += v$0.y * $w1;\n"
          "    partial += v$0.z * $w2;\n"
          "    partial += v$0.w * $w3;\n"
          "    s$0 += ucl::Convert<AccType>(partial);\n";
    } else if (amd_cl) {
      lines =
          "    s$0 = fma(v$0.x, $w0, s$0);\n"
          "    s$0 = fma(v$0.y, $w1, s$0);\n"
          "    s$0 = fma(v$0.z, $w2, s$0);\n"
          "    s$0 = fma(v$0.w, $w3, s$0);\n";
    } else {
      lines =
          "    s$0 += v$0.x * $w0;\n"
          "    s$0 += v$0.y * $w1;\n"
          "    s$0 += v$0.z * $w2;\n"
          "    s$0 += v$0.w * $w3;\n";
    }
    // $0 becomes the position index and $w selects the widened or plain weights; "$w0" holds no
    // "$0", so the two keys never overlap.
    c += absl::StrReplaceAll(
        lines, {{"$0", absl::StrCat(i)},
                {"$w", half_sums_in_float_ ? "float_w" : "w"}});
  }
  c += "  } // end for loop\n";
  if (use_local_reduction_) {
    c += "  } // end if condition\n";
    // One pass for all positions, or one per position through one array.
    const int passes = all_positions ? 1 : n;
    // Without per-position arrays, the positions take turns through one temp array, and the
    // barrier before each later pass keeps the writes of a pass from landing while the previous
    // pass is still reading.
    for (int pass = 0; pass < passes; ++pass) {
      const int first = all_positions ? 0 : pass;
      const int last = all_positions ? n : pass + 1;
      const auto temp = [&](int j) {
        return all_positions && n > 1 ? absl::StrCat("temp[", j, "]")
                                      : std::string("temp");
      };
      if (pass > 0) c += "  LOCAL_MEM_BARRIER;\n";
      for (int j = first; j < last; ++j) {
        absl::StrAppend(&c, "  ", temp(j), "[tid.x][tid.y] = s", j, ";\n");
      }
      // Tree reduction over the rows. Example: y = 8 gives strides 4, 2 and 1, after which row 0
      // holds the total of all eight rows.
      absl::StrAppend(&c, "  for (int ystride = ", y / 2,
                      "; ystride > 0; ystride /= 2) {\n",
                      "    LOCAL_MEM_BARRIER;\n", "    if (tid.y < ystride) {\n");
      for (int j = first; j < last; ++j) {
        absl::StrAppend(&c, "      s", j, " += ", temp(j),
                        "[tid.x][tid.y + ystride];\n", "      ", temp(j),
                        "[tid.x][tid.y] = s", j, ";\n");
      }
      c += "    }\n  }\n";
    }
    // Only now may out-of-range items leave, since all barriers are behind them; only row 0 holds
    // the finished sums.
    c += "  if (dst_s >= args.dst_tensor.Slices()) return;\n"
         "  if (tid.y != 0) return;\n";
  }
  c += "  Type res_value;\n"
       "  Type bias_value = args.biases.Read(dst_s);\n";
  for (int i = 0; i < n; ++i) {
    const std::string write = absl::StrCat(
        "res_value = ucl::Convert<Type>(s", i, ") + bias_value;\n",
        n > 1 ? "    " : "  ", "args.dst_tensor.Write(res_value, ",
        coords(i, dst_batch, "dst_s"), ");\n");
    // A single position always exists in the destination, so it is written without a bounds check.
    if (n == 1) {
      absl::StrAppend(&c, "  ", write);
      continue;
    }
    // A destination smaller than the text's shape skips what it lacks.
    const int b = i % shape.b;
    const int px = (i / shape.b) % shape.w;
    const int py = (i / (shape.b * shape.w)) % shape.h;
    // The coordinates are fixed when the text is generated and compared against the bound tensor's
    // sizes when the kernel runs.
    absl::StrAppend(&c, "  if (", px, " < args.dst_tensor.Width() && ", py,
                    " < args.dst_tensor.Height()",
                    dst_batch ? absl::StrCat(" && ", b,
                                             " < args.dst_tensor.Batch()")
                              : "",
                    ") {\n    ", write, "  }\n");
  }
  c += "}\n";
  return c;
}

// The text fixes the positions and the slice counts, so the bound tensors must match them exactly;
// the binder argument is unused.
absl::Status FullyConnected::BindArguments(ArgumentsBinder* /*args*/) {
  const GpuSpatialTensor* src =
      src_tensors_.empty() ? nullptr : src_tensors_[0];
  const GpuSpatialTensor* dst =
      dst_tensors_.empty() ? nullptr : dst_tensors_[0];
  if (src == nullptr || dst == nullptr) {
    return absl::FailedPreconditionError(
        "The fully connected layer has no source or destination bound");
  }
  const BHWC& s = conv_params_.src_shape;
  // Batch, height and width must equal the shape the accumulators were unrolled for.
  if (src->Batch() != s.b || src->Height() != s.h || src->Width() != s.w) {
    return absl::FailedPreconditionError(absl::StrCat(
        "The fully connected layer was written for a source of ", s.b, "x",
        s.h, "x", s.w, " positions; the bound one has ", src->Batch(), "x",
        src->Height(), "x", src->Width()));
  }
  // The weights hold these slices: other counts would read past them.
  if (src->Slices() != src_slices_ || dst->Slices() != dst_slices_) {
    return absl::FailedPreconditionError(absl::StrCat(
        "The fully connected weights take ", src_slices_,
        " source and give ", dst_slices_, " destination slices; the bound "
        "tensors have ", src->Slices(), " and ", dst->Slices()));
  }
  return absl::OkStatus();
}

Vec3<int> FullyConnected::GetGridSize() const {
  // Without a bound destination the grid is empty.
  if (dst_tensors_.empty() || dst_tensors_[0] == nullptr) {
    return Vec3<int>(0, 0, 0);
  }
  // One work item per destination slice along x; items in the last group beyond the slice count
  // exit inside the kernel.
  return Vec3<int>(dst_tensors_[0]->Slices(), 1, 1);
}

void FullyConnected::GetPossibleKernelWorkGroups(
    TuningType /*tuning_type*/, const GpuInfo& /*gpu_info*/,
    const KernelInfo& /*kernel_info*/,
    std::vector<Vec3<int>>* work_groups) const {
  // The chosen group is the only candidate, so tuning has nothing to choose between.
  work_groups->push_back(work_group_size_);
}

absl::Status FullyConnected::UploadWeights(
    const GpuInfo& gpu_info, const Tensor<OHWI, DataType::FLOAT32>& weights,
    const WeightsDescription& desc) {
  // The weights are rearranged into the layout of desc, then registered as argument objects in
  // args_.
  ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, RelayWeights(weights, desc));
  return AddWeightsObjects(gpu_info, desc, weights.shape, std::move(bytes),
                           &args_);
}

absl::Status FullyConnected::ConvertQuantizedInt8Weights(
    const GpuInfo& gpu_info, const WeightsDescription& desc,
    const Tensor<OHWI, DataType::INT8>& weights) {
  // Signed 8-bit weights are stored as unsigned bytes; q0 and q1 undo the shift.
  ASSIGN_OR_RETURN(std::vector<uint8_t> bytes,
                   RelayWeightsInt8AsUint8(weights, desc));
  return AddWeightsObjects(gpu_info, desc, weights.shape, std::move(bytes),
                           &args_);
}

// Steps in order: check the weights, choose a layout from the precision's data type, fix the
// parameters, check the definition, build the kernel, then upload the weights and the biases
// padded to the output count.
absl::StatusOr<FullyConnected> CreateFullyConnected(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const FullyConnectedAttributes& attr, const BHWC* src_shape,
    const Vec3<int>* work_group_size) {
  RETURN_IF_ERROR(CheckFullyConnectedWeights(attr.weights));
  const WeightsDescription desc = FullyConnectedWeights(
      gpu_info, DeduceDataTypeFromPrecision(definition.precision),
      attr.weights.shape);
  const FullyConnected::ConvParams params =
      MakeParams(desc.type, attr.weights.shape, src_shape, work_group_size);
  // Checked after MakeParams, so the default one-position shape is checked too.
  RETURN_IF_ERROR(CheckDefinition(definition, params.src_shape, false));
  FullyConnected op(definition, gpu_info, attr.weights.shape, desc, params);
  RETURN_IF_ERROR(op.UploadWeights(gpu_info, attr.weights, desc));
  op.args_.AddObject(
      "biases", std::make_unique<TensorDescriptor>(
                    CreateConstantLinearTensorDescriptor(
                        gpu_info, definition.src_tensors[0].GetDataType(),
                        PaddedBias(attr.bias, attr.weights.shape.o))));
  return op;
}

absl::StatusOr<FullyConnected> CreateFullyConnected(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const FullyConnectedInt8Attributes& attr, const BHWC* src_shape,
    const Vec3<int>* work_group_size) {
  RETURN_IF_ERROR(CheckFullyConnectedWeights(attr.weights));
  const WeightsDescription desc =
      FullyConnectedWeights(gpu_info, DataType::UINT8, attr.weights.shape);
  const FullyConnected::ConvParams params = MakeParams(
      DataType::INT8, attr.weights.shape, src_shape, work_group_size);
  RETURN_IF_ERROR(CheckDefinition(definition, params.src_shape, true));
  FullyConnected op(definition, gpu_info, attr.weights.shape, desc, params);
  RETURN_IF_ERROR(op.ConvertQuantizedInt8Weights(gpu_info, desc, attr.weights));
  // A stored byte u stands for scale * (u - 128 - zero_point).
  const DataType src_type = definition.src_tensors[0].GetDataType();
  // Example: scale 0.5 and zero_point 2 give q1 = -65, so byte 140 becomes 140 * 0.5 - 65 = 5,
  // matching 0.5 * (140 - 128 - 2).
  op.args_.AddFloat("q0", attr.scale, src_type);
  op.args_.AddFloat(
      "q1", -attr.scale * (static_cast<float>(attr.zero_point) + 128.0f),
      src_type);
  op.args_.AddObject(
      "biases", std::make_unique<TensorDescriptor>(
                    CreateConstantLinearTensorDescriptor(
                        gpu_info, src_type,
                        PaddedBias(attr.bias, attr.weights.shape.o))));
  return op;
}

// Suggests a cap on the positions this kernel should unroll. Example: F32 on Adreno 7xx gives 4,
// then 8, then 16; F16 there would reach 32 and is capped at 16.
int GetRecommendedMaxTotalSpatialSize(const GpuInfo& gpu_info,
                                      CalculationsPrecision precision) {
  int size = precision == CalculationsPrecision::F16 ? 8 : 4;
  if (!gpu_info.IsMali()) size *= 2;
  if (gpu_info.IsAdreno() && gpu_info.adreno_info.IsAdreno7xx()) size *= 2;
  return std::min(size, 16);
}

}  // namespace sorvane
