/*
 * Builds a depthwise convolution kernel for Adreno OpenCL that keeps one slice's filter taps in a
 * per-sub-group region of a constant scratch buffer, refilling it with sub-group constant loads as
 * the kernel walks the kernel positions. GetSchedule decides how many positions one load brings,
 * the padded position count per slice and the groups of three. The constructor passes the
 * schedule's unit counts to the kernel as arguments and prints the kernel text from it.
 * UploadWeights lays the weights out in the same padded order, and AllocateConstMemoryBuffer sizes
 * the scratch from it. CreateDepthwiseConvUpdateConst checks its inputs, then builds the
 * operation, uploads the weights, adds the biases and allocates the scratch, in that order.
 */
#include "sorvane/common/tasks/depthwise_conv_update_const.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/task/work_group_picking.h"
#include "sorvane/common/tasks/tavoro/conv_update_const.h"
#include "sorvane/common/tasks/weights_upload.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// Ceiling division for positive b: SlicesOrLoads(25, 14) is 2 and SlicesOrLoads(7, 4) is 2.
int SlicesOrLoads(int a, int b) { return (a + b - 1) / b; }

// Rounds up so a position count fills whole half8 units of two positions: 9 becomes 10, and 26
// stays 26.
int RoundUpToEven(int v) { return v + v % 2; }

// The text uses the placeholders AccType and Type, which are replaced by vector type names at the
// end.
std::string GenerateDepthwiseConvCode(const GpuInfo& gpu_info,
                                      const OperationDef& definition,
                                      const DepthwiseConvUpdateConst::Schedule&
                                          s) {
  // Only F32 uses float4 units of one position; F32_F16 and F16 both take the half8 path, with two
  // positions per unit.
  const bool f32 = definition.precision == CalculationsPrecision::F32;
  const TensorStorageType storage =
      definition.src_tensors[0].GetStorageType();
  const bool image_buffer = storage == TensorStorageType::IMAGE_BUFFER;
  // IMAGE_BUFFER counts as linear here: it gets the in-bounds flags and the clamping below, plus
  // an address-based read.
  const bool linear = storage == TensorStorageType::BUFFER || image_buffer;
  std::string c;
  c += "#pragma OPENCL EXTENSION cl_qcom_subgroup_uniform_load: enable\n";
  c += "#pragma OPENCL EXTENSION cl_qcom_subgroup_constant_load: enable\n";
  c += "MAIN_FUNCTION($0) {\n";
  // With a batch axis, the X axis of the grid folds width and batch together, matching the width ×
  // batch that GetGridSize returns.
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
  // Every work item of a sub-group takes part in its loads and syncs, so
  // only the slice test, uniform within a sub-group, may leave early;
  // positions past the destination compute on clamped coordinates and skip
  // the write.
  c += "  if (Z >= args.dst_tensor.Slices()) return;\n";
  c += "  bool inside = X < args.dst_tensor.Width() && Y < "
       "args.dst_tensor.Height();\n";
  c += "  X = min(X, args.dst_tensor.Width() - 1);\n";
  c += "  Y = min(Y, args.dst_tensor.Height() - 1);\n";
  // padding_x holds the negated prepended padding, so this is X * stride - pad, the source column
  // under filter column 0.
  c += "  int x_src = mad24(X, args.stride_x, args.padding_x);\n";
  c += "  int y_src = mad24(Y, args.stride_y, args.padding_y);\n";
  // One unrolled coordinate per filter column and per filter row; tap k later uses column k %
  // kernel_w and row k / kernel_w.
  for (int i = 0; i < s.kernel_w; ++i) {
    absl::StrAppend(&c, "  int gidx", i, " = x_src + ", i,
                    " * args.dilation_x;\n");
  }
  for (int j = 0; j < s.kernel_h; ++j) {
    absl::StrAppend(&c, "  int gidy", j, " = y_src + ", j,
                    " * args.dilation_y;\n");
  }
  c += "  AccType r0 = ucl::Init<AccType>(0.0f);\n";
  // f_offset counts units into the weights buffer, where each slice owns filter_offset units, so
  // slice Z's taps start at Z * filter_offset.
  c += "  int f_offset = mul24(Z, args.filter_offset);\n";
  absl::StrAppend(&c, "  int wave_id = (int)(",
                  QcomGetPhysicalSubGroupId(gpu_info.adreno_info), ");\n");
  // Each physical sub-group writes only its own elements_per_subgroup units of xmem, so sub-groups
  // on different slices keep their taps apart.
  c += "  int c_offset = mul24(wave_id, args.elements_per_subgroup);\n";
  c += f32 ? "  __constant float4* weights_cache = args.xmem.GetPtr(c_offset);\n"
           : "  __constant half8* weights_cache = "
             "args.xmem.GetPtr<half8>(c_offset);\n";
  // A load copies UnitsPerLoad units from the weights at f_offset into this sub-group's region,
  // then moves f_offset past them so that the next load brings the following P positions.
  const std::string load = absl::StrCat(
      "  ",
      f32 ? "qcom_sub_group_constant_load4" : "qcom_sub_group_constant_load8",
      "(args.xmem.GetPtr(), args.weights.GetPtr(), c_offset, f_offset, ",
      s.UnitsPerLoad(), ");\n  f_offset += ", s.UnitsPerLoad(), ";\n");
  // The first load, for positions 0 to P-1, is issued before any group.
  c += load;
  if (linear) {
    for (int i = 0; i < s.kernel_w; ++i) {
      absl::StrAppend(&c, "  bool x", i, "_in = gidx", i, " >= 0 && gidx", i,
                      " < args.src_tensor.Width();\n");
    }
    for (int j = 0; j < s.kernel_h; ++j) {
      absl::StrAppend(&c, "  bool y", j, "_in = gidy", j, " >= 0 && gidy", j,
                      " < args.src_tensor.Height();\n");
    }
    // The clamping comes after the flags are taken, so the flags still mark taps outside the
    // source while the reads use in-range coordinates.
    for (int i = 0; i < s.kernel_w; ++i) {
      absl::StrAppend(&c, "  gidx", i, " = clamp(gidx", i,
                      ", 0, args.src_tensor.Width() - 1);\n");
    }
    for (int j = 0; j < s.kernel_h; ++j) {
      absl::StrAppend(&c, "  gidy", j, " = clamp(gidy", j,
                      ", 0, args.src_tensor.Height() - 1);\n");
    }
    if (image_buffer) c += "  int linear_addr;\n";
  }
  const std::string sync = "  qcom_sub_group_sync(QCOM_CLK_CONST_LOAD_SYNC);\n";
  // Each group of up to three positions first issues its source reads, then syncs once, then does
  // the multiply-adds that use the cached taps.
  for (const std::vector<int>& group : s.groups) {
    // Z is never negative and the bound is at most -1, so every block runs; the block gives each
    // group's s0 to s2 their own scope.
    absl::StrAppend(&c, "  if (Z >= -", group[0] + 1, ") {\n");
    for (size_t q = 0; q < group.size(); ++q) {
      const int k = group[q];
      const std::string gx = absl::StrCat("gidx", k % s.kernel_w);
      const std::string gy = absl::StrCat("gidy", k / s.kernel_w);
      const std::string in = absl::StrCat("(x", k % s.kernel_w, "_in && y",
                                          k / s.kernel_w, "_in)");
      if (image_buffer) {
        absl::StrAppend(&c, "    linear_addr = args.src_tensor.GetAddress(",
                        gx, ", ", gy, ", Z);\n");
        // select yields linear_addr when the tap lies inside the source and -1 otherwise.
        absl::StrAppend(&c, "    linear_addr = select(-1, linear_addr, ", in,
                        ");\n");
        absl::StrAppend(&c, "    Type s", q,
                        " = args.src_tensor.Read(linear_addr);\n");
      } else if (linear) {
        // A tap outside the source is selected away: the clamped edge may
        // hold an Inf, and 0 * Inf is NaN.
        absl::StrAppend(&c, "    Type s", q, " = ", in,
                        " ? args.src_tensor.Read(", gx, ", ", gy,
                        ", Z) : ucl::Init<Type>(0.0f);\n");
      } else {
        // Texture storage reads with the unclamped coordinates and uses no flags.
        absl::StrAppend(&c, "    Type s", q, " = args.src_tensor.Read(", gx,
                        ", ", gy, ", Z);\n");
      }
    }
    // Waits for the outstanding constant load before the cached taps are used.
    c += sync;
    for (size_t q = 0; q < group.size(); ++q) {
      const int k = group[q];
      // At the first position of a new batch of P (k 14, 28 and 42 for 7x7 at P 14), the region is
      // refilled. The sync before the load lets the earlier multiply-adds finish with the old
      // taps, and the sync after it waits for the new taps.
      if (s.ReloadsBefore(k)) {
        c += sync;
        c += load;
        c += sync;
      }
      // m is the position inside the current region, and at half8 two positions share a unit: m 5
      // reads weights_cache[2].s4567 and m 4 reads weights_cache[2].s0123.
      const int m = k % s.positions_per_subgroup;
      const std::string tap =
          f32 ? absl::StrCat("weights_cache[", m, "]")
              : absl::StrCat("weights_cache[", m / 2, "].",
                             m % 2 == 0 ? "s0123" : "s4567");
      absl::StrAppend(&c, "    r0 += ucl::Convert<AccType>(s", q, " * ", tap,
                      ");\n");
    }
    c += "  }\n";
  }
  // Work items whose position lies outside the destination computed on clamped coordinates and
  // drop their result only here.
  c += "  if (inside) {\n";
  c += "    Type res0 = ucl::Convert<Type>(r0) + args.biases.Read(Z);\n";
  c += "    args.dst_tensor.Write(res0, X, Y, Z);\n";
  c += "  }\n";
  c += "}\n";
  const DataType type = definition.GetDataType();
  // Accumulation is in half only at F16; at F32_F16 it stays in float while Type follows the
  // definition's data type.
  const DataType acc = definition.precision == CalculationsPrecision::F16
                           ? DataType::FLOAT16
                           : DataType::FLOAT32;
  return ReplaceAllInOnePass(c, {{"AccType", ToUclDataType(acc, 4)},
                                 {"Type", ToUclDataType(type, 4)}});
}

}  // namespace

// P times the number of loads needed for K positions: K 25 with P 14 needs 2 loads, so Kp is 28.
int DepthwiseConvUpdateConst::Schedule::PaddedPositions() const {
  return positions_per_subgroup *
         SlicesOrLoads(Positions(), positions_per_subgroup);
}

// Up to 13 positions at F32, or 26 otherwise, a single load covers the whole kernel, rounded up to
// even; beyond that P is fixed at 14 or 28. For example, 3x3 gives 10 at every precision, while
// 5x5 gives 14 at F32 (two loads) and 26 otherwise.
int DepthwiseConvUpdateConst::PositionsPerSubgroup(
    CalculationsPrecision precision, int k) {
  const bool f32 = precision == CalculationsPrecision::F32;
  if (k <= 13 || (k <= 26 && !f32)) return RoundUpToEven(k);
  return f32 ? 14 : 28;
}

DepthwiseConvUpdateConst::Schedule DepthwiseConvUpdateConst::GetSchedule(
    CalculationsPrecision precision, int kernel_w, int kernel_h) {
  Schedule s;
  s.kernel_w = kernel_w;
  s.kernel_h = kernel_h;
  s.positions_per_subgroup = PositionsPerSubgroup(precision, s.Positions());
  s.positions_per_unit = precision == CalculationsPrecision::F32 ? 1 : 2;
  // Consecutive positions in threes, with the last group holding the remainder: K 25 gives eight
  // groups of three and then {24}.
  for (int g = 0; g < s.Positions(); g += 3) {
    std::vector<int> group;
    for (int k = g; k < std::min(g + 3, s.Positions()); ++k) {
      group.push_back(k);
    }
    s.groups.push_back(std::move(group));
  }
  return s;
}

DepthwiseConvUpdateConst::DepthwiseConvUpdateConst(
    const OperationDef& definition,
    const DepthwiseConvolution2DAttributes& attr, const GpuInfo& gpu_info)
    : schedule_(GetSchedule(definition.precision, attr.weights.shape.w,
                            attr.weights.shape.h)) {
  // This fixed size is also the fallback in GetPossibleKernelWorkGroups.
  work_group_size_ = Vec3<int>(16, 8, 1);
  const int units = schedule_.positions_per_unit;
  args_.AddInt("stride_x", attr.strides.w);
  args_.AddInt("stride_y", attr.strides.h);
  args_.AddInt("padding_x", -attr.padding.prepended.w);
  args_.AddInt("padding_y", -attr.padding.prepended.h);
  args_.AddInt("dilation_x", attr.dilations.w);
  args_.AddInt("dilation_y", attr.dilations.h);
  // Units per slice in the weights buffer: Kp 28 at F32 is 28 float4, and Kp 26 at half is 13
  // half8.
  args_.AddInt("filter_offset", schedule_.PaddedPositions() / units);
  // The same count is the size, in units, of one sub-group's region in xmem.
  args_.AddInt("elements_per_subgroup", schedule_.UnitsPerLoad());
  AddSrcTensor("src_tensor", definition.src_tensors[0]);
  AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  code_ = GenerateDepthwiseConvCode(gpu_info, definition, schedule_);
  compiler_options_.push_back(CompilerOptions::kAdrenoFp16Acceleration);
  compiler_options_.push_back(CompilerOptions::kOpenCl20);
}

Vec3<int> DepthwiseConvUpdateConst::GetGridSize() const {
  // Until a destination tensor is bound, the stored grid_size_ is returned.
  if (dst_tensors_.empty() || dst_tensors_[0] == nullptr) return grid_size_;
  const GpuSpatialTensor& dst = *dst_tensors_[0];
  return Vec3<int>(dst.Width() * dst.Batch(), dst.Height(), dst.Slices());
}

void DepthwiseConvUpdateConst::GetPossibleKernelWorkGroups(
    TuningType tuning_type, const GpuInfo& gpu_info,
    const KernelInfo& kernel_info, std::vector<Vec3<int>>* work_groups) const {
  switch (tuning_type) {
    case TuningType::kExhaustive:
      // Exhaustive tuning tries XY sizes that are multiples of 128, fast tuning takes one simple
      // 128 choice, and any other tuning type gets the fixed 16 x 8 x 1.
      GetPossibleWorkGroupsXYMultipleOf(128, gpu_info, kernel_info, grid_size_,
                                        WorkGroupSizeAlignment::PRECISE,
                                        work_groups);
      return;
    case TuningType::kFast:
      work_groups->push_back(GetWorkGroupXY128Simple(grid_size_));
      return;
  }
  work_groups->push_back(Vec3<int>(16, 8, 1));
}

absl::Status DepthwiseConvUpdateConst::UploadWeights(
    const Tensor<OHWI, DataType::FLOAT32>& weights, DataType weights_type) {
  const OHWI& w = weights.shape;
  const int slices = SlicesOrLoads(w.i, 4);
  const int k = w.h * w.w;
  // Each slice takes Kp positions rather than K, so positions K to Kp-1 stay zero and a load of P
  // positions never runs into the next slice.
  const int kp = schedule_.PaddedPositions();
  const bool half_weights = weights_type == DataType::FLOAT16;
  // The product is formed in int64_t before CheckBufferBytes sees it. For 8 channels and 3x3 at
  // F32 it is 2 slices × 10 × 4 = 80 values, or 320 bytes.
  const int64_t values = static_cast<int64_t>(slices) * kp * 4;
  const int64_t bytes = values * (half_weights ? 2 : 4);
  RETURN_IF_ERROR(CheckBufferBytes(bytes));
  auto buffer = std::make_unique<BufferDescriptor>();
  buffer->element_type = half_weights ? DataType::FLOAT16 : DataType::FLOAT32;
  buffer->element_size = half_weights ? 8 : 4;
  buffer->memory_type = MemoryType::CONSTANT;
  buffer->attributes.push_back("sub_group_uniform");
  buffer->size = static_cast<int>(bytes);
  // The zero fill covers the padded positions and any channels past w.i, which the loop skips.
  buffer->data.assign(bytes, 0);
  for (int s = 0; s < slices; ++s) {
    for (int p = 0; p < k; ++p) {
      for (int c = 0; c < 4; ++c) {
        const int channel = s * 4 + c;
        if (channel >= w.i) continue;
        // Only output channel 0 is read. Position p maps to row p / w.w and column p % w.w, the
        // same order the kernel uses for tap k.
        const float v =
            weights.data[weights.shape.LinearIndex({0, p / w.w, p % w.w,
                                                    channel})];
        // Values are in slice-major order (slice, then position, then channel), and the byte
        // offset is this index times 2 or 4.
        const int64_t index = (static_cast<int64_t>(s) * kp + p) * 4 + c;
        if (half_weights) {
          const half h(v);
          std::memcpy(buffer->data.data() + index * 2, &h, 2);
        } else {
          std::memcpy(buffer->data.data() + index * 4, &v, 4);
        }
      }
    }
  }
  args_.AddObject("weights", std::move(buffer));
  return absl::OkStatus();
}

void DepthwiseConvUpdateConst::AllocateConstMemoryBuffer(
    const GpuInfo& gpu_info, DataType weights_type) {
  const bool half_weights = weights_type == DataType::FLOAT16;
  BufferDescriptor xmem;
  xmem.element_type = half_weights ? DataType::FLOAT16 : DataType::FLOAT32;
  xmem.element_size = half_weights ? 8 : 4;
  xmem.memory_type = MemoryType::CONSTANT;
  // One region of P positions × 4 channels per wave, at 2 or 4 bytes per value: F32 with P 14
  // gives 224 bytes per wave. Regions are indexed by physical sub-group id, so the size follows
  // the largest wave count the GPU reports.
  const int size = gpu_info.adreno_info.GetMaximumWavesCount() *
                   (half_weights ? 2 : 4) * schedule_.positions_per_subgroup *
                   4;
  xmem.size = size;
  xmem.attributes.push_back(absl::StrCat("max_constant_size((", size, "))"));
  // The scratch carries no data; the kernel fills it only through its loads.
  args_.AddObject("xmem", std::make_unique<BufferDescriptor>(std::move(xmem)));
}

bool IsDepthwiseConvUpdateConstSupported(
    const GpuInfo& gpu_info, const DepthwiseConvolution2DAttributes& attr) {
  return gpu_info.IsApiOpenCl() && gpu_info.IsAdreno() &&
         gpu_info.adreno_info.IsAdreno6xxOrHigher() &&
         attr.weights.shape.o == 1;
}

absl::StatusOr<DepthwiseConvUpdateConst> CreateDepthwiseConvUpdateConst(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const DepthwiseConvolution2DAttributes& attr) {
  // This check comes first because src_tensors[0] and dst_tensors[0] are indexed below.
  if (definition.src_tensors.empty() || definition.dst_tensors.empty()) {
    return absl::InvalidArgumentError(
        "A depthwise convolution takes a source and a destination");
  }
  RETURN_IF_ERROR(CheckWeightsTensor(attr.weights));
  if (attr.strides.h < 1 || attr.strides.w < 1 || attr.dilations.h < 1 ||
      attr.dilations.w < 1) {
    return absl::InvalidArgumentError(
        "A depthwise convolution needs positive strides and dilations");
  }
  if (!IsDepthwiseConvUpdateConstSupported(gpu_info, attr)) {
    return absl::InvalidArgumentError(
        "The constant-memory depthwise convolution needs OpenCL on Adreno "
        "6xx or later and a channel multiplier of 1");
  }
  const DataType weights_type =
      DeduceDataTypeFromPrecision(definition.precision);
  DepthwiseConvUpdateConst op(definition, attr, gpu_info);
  // A failed upload returns before the biases or the scratch are added.
  RETURN_IF_ERROR(op.UploadWeights(attr.weights, weights_type));
  // Biases are padded to whole slices (7 channels give 8), so biases.Read(Z) reads a full 4-vector
  // for every slice.
  const int channels = SlicesOrLoads(attr.weights.shape.i, 4) * 4;
  op.args_.AddObject(
      "biases", std::make_unique<TensorDescriptor>(
                    CreateConstantLinearTensorDescriptor(
                        gpu_info, definition.src_tensors[0].GetDataType(),
                        PaddedBias(attr.bias, channels))));
  // The scratch takes the same weights_type as the upload, so its unit size agrees with the
  // weights buffer.
  op.AllocateConstMemoryBuffer(gpu_info, weights_type);
  return op;
}

}  // namespace sorvane
