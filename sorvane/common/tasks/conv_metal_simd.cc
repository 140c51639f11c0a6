/*
 * Builds a Metal compute kernel that runs a 2D convolution on Apple GPUs with 8x8 SIMD-group
 * matrix multiply-accumulates, together with the factories that check support, choose the tiling
 * and bind weights and biases. Each factory validates the attributes, derives KernelParams from
 * the output shape in InitParamsForTaskSize, then constructs ConvolutionMetalSimd, whose
 * constructor generates the kernel text with GenerateConvolution. The factory then adds the
 * integer arguments that text names and uploads or declares the weights. Within one work group,
 * each SIMD group stages one input slice per step into threadgroup memory, every group reads all
 * staged positions, and each multiplies them against its own block of output-slice weights. Weight
 * addresses are built as Term expressions that carry both their printed text and an integer value,
 * so one formula can be written into the kernel and also evaluated from
 * ConvMetalSimdAddressInputs.
 */
#include "sorvane/common/tasks/conv_metal_simd.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/flops.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/tasks/weights_upload.h"
#include "sorvane/common/tasks/winograd.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

using ConvParams = ConvolutionMetalSimd::ConvParams;
using KernelParams = ConvolutionMetalSimd::KernelParams;
using Term = ConvMetalSimdAddressTerm;

// The threads of one SIMD group, and the positions one computes.
constexpr int kSimdThreads = 32;

// Each Term builder computes the printed expression and its integer value side by side; is_sum
// marks a top-level + or -, so that a later product or subtraction knows to bracket it.
Term Literal(int64_t value) { return {absl::StrCat(value), value, false}; }
Term Named(const std::string& text, int64_t value) {
  return {text, value, false};
}
std::string Factor(const Term& t) {
  return t.is_sum ? absl::StrCat("(", t.text, ")") : t.text;
}
Term operator*(const Term& a, const Term& b) {
  return {absl::StrCat(Factor(a), " * ", Factor(b)), a.value * b.value, false};
}
Term operator+(const Term& a, const Term& b) {
  return {absl::StrCat(a.text, " + ", b.text), a.value + b.value, true};
}
Term operator-(const Term& a, const Term& b) {
  // Only the right operand is bracketed: a - (b + c) needs the brackets, while a sum on the left
  // reads correctly without them.
  return {absl::StrCat(a.text, " - ", Factor(b)), a.value - b.value, true};
}
// Truncating division, bracketed as the text writes it.
Term operator/(const Term& a, const Term& b) {
  // A zero divisor gives value 0 instead of dividing; the text is printed unchanged.
  return {absl::StrCat("(", Factor(a), " / ", Factor(b), ")"),
          b.value != 0 ? a.value / b.value : 0, false};
}
Term Min(const Term& a, const Term& b) {
  return {absl::StrCat("min(", a.text, ", ", b.text, ")"),
          std::min(a.value, b.value), false};
}

// The SIMD groups of a work group lie on the axis after the spatial ones: y when positions are
// linearised into x, z otherwise. This count is g in the generated kernel.
int SimdGroups(const KernelParams& k) {
  return k.linear_spatial ? k.work_group_size.y : k.work_group_size.z;
}

// Positions one SIMD group covers: x alone for a linear layout, x*y for a 2D tile. Every shape
// InitParamsForTaskSize picks gives 32.
int SpatialThreads(const KernelParams& k) {
  return k.work_group_size.x * (k.linear_spatial ? 1 : k.work_group_size.y);
}

// Clamped to 1 so that the per-unit divisions below never divide by zero.
int ComputeUnits(const GpuInfo& gpu_info) {
  return std::max(1, gpu_info.GetComputeUnitsCount());
}

// Emits the kernel lines that turn global ids into B, DST_X, DST_Y and DST_S. Batch is the
// fastest-varying part of the x id, so it is split off first. DST_S is still the slice-group index
// here and is scaled by n later in GenerateConvolution.
void AppendCoordinates(const TensorDescriptor& src, const KernelParams& k,
                       std::string* c) {
  const bool batch = src.HasAxis(Axis::BATCH);
  const bool depth = src.HasAxis(Axis::DEPTH);
  if (k.linear_spatial) {
    *c += "  int linear_spatial = ucl::GetGlobalId<0>();\n";
    if (batch) {
      *c +=
          "  int B = linear_spatial % args.dst_tensor.Batch();\n"
          "  linear_spatial = linear_spatial / args.dst_tensor.Batch();\n";
    }
    // Linear example without depth or batch: width 10 and id 23 give DST_Y 2 and DST_X 3.
    if (!depth) {
      *c +=
          "  int DST_Y = linear_spatial / args.dst_tensor.Width();\n"
          "  int DST_X = linear_spatial % args.dst_tensor.Width();\n";
    } else {
      *c +=
          "  int DST_X = linear_spatial % args.dst_tensor.Width();\n"
          "  linear_spatial = linear_spatial / args.dst_tensor.Width();\n"
          "  int DST_Y = linear_spatial % args.dst_tensor.Height();\n";
    }
    *c += "  int DST_S = ucl::GetGlobalId<1>();\n";
  } else {
    *c += "  int DST_X = ucl::GetGlobalId<0>();\n";
    if (batch) {
      *c +=
          "  int B = DST_X % args.dst_tensor.Batch();\n"
          "  DST_X = DST_X / args.dst_tensor.Batch();\n";
    }
    if (!depth) {
      *c += "  int DST_Y = ucl::GetGlobalId<1>();\n";
    } else {
      *c +=
          "  int linear_id_1 = ucl::GetGlobalId<1>();\n"
          "  int DST_Y = linear_id_1 % args.dst_tensor.Height();\n";
    }
    *c += "  int DST_S = ucl::GetGlobalId<2>();\n";
  }
  // Batch refs are set once, so later reads and writes address only x, y and slice.
  if (batch) {
    *c +=
        "  args.src_tensor.SetBatchRef(B);\n"
        "  args.dst_tensor.SetBatchRef(B);\n";
  }
}

// The source coordinate of one axis: clamped with min() for a trivial
// axis, otherwise the kernel loop, the in-bounds flag and the clamp the
// storage needs.
void AppendSourceAxis(const TensorDescriptor& src, const GpuInfo& gpu_info,
                      bool trivial, Axis axis, const std::string& xy,
                      const std::string& dst, const std::string& size,
                      std::string* c) {
  const std::string coord = "src_" + xy;
  // A trivial axis opens no loop, which is why GenerateConvolution closes a brace only for
  // non-trivial axes.
  if (trivial) {
    absl::StrAppend(c, "  int ", coord, " = min(", dst, ", args.src_tensor.",
                    size, "() - 1);\n");
    return;
  }
  absl::StrAppend(c, "  for (int k", xy, " = 0; k", xy, " < args.kernel_size_",
                  xy, "; ++k", xy, ") {\n");
  // Padding was stored negated, so this is dst * stride minus the prepended padding; e.g. dst 3,
  // stride 2, padding 1, dilation 1 and k 2 read source 3*2 - 1 + 2 = 7.
  absl::StrAppend(c, "  int temp_", xy, " = ", dst, " * args.stride_", xy,
                  " + args.padding_", xy, ";\n");
  absl::StrAppend(c, "  int ", coord, " = k", xy, " * args.dilation_", xy,
                  " + temp_", xy, ";\n");
  // The in-bounds flag is emitted only when the storage can't return zero for out-of-range reads.
  // The clamp is added on top only when reading past the border isn't allowed; the read then stays
  // in range and the flag masks its value.
  if (!src.SupportsZeroClamp(axis, gpu_info)) {
    absl::StrAppend(c, "  bool in_", xy, " = ", coord, " >= 0 && ", coord,
                    " < args.src_tensor.", size, "();\n");
    if (!src.CanReadOutOfBorder(axis, gpu_info)) {
      absl::StrAppend(c, "  ", coord, " = clamp(", coord,
                      ", 0, args.src_tensor.", size, "() - 1);\n");
    }
  }
}

// Names one 8x8 accumulator: 8 positions from a by 8 output channels from c; e.g. (16, 8) gives
// dst_sp16_24_ch8_16.
std::string AccumulatorName(int a, int c) {
  return absl::StrCat("dst_sp", a, "_", a + 8, "_ch", c, "_", c + 8);
}

// Names the weight matrix of output block m and input block k, each block 8 channels wide.
std::string WeightsName(int m, int k) {
  return absl::StrCat("w_o", 8 * m, "_", 8 * m + 8, "_i", 8 * k, "_",
                      8 * k + 8);
}

absl::Status CheckDefinition(const OperationDef& definition) {
  if (definition.src_tensors.empty() || definition.dst_tensors.empty()) {
    return absl::InvalidArgumentError(
        "A convolution takes a source and a destination");
  }
  return absl::OkStatus();
}

// These are rules the generated kernel depends on: input slices pair into 8-channel matrix rows,
// and output slices are written in pairs. E.g. 20 input channels give 5 slices and are refused; 64
// output channels give 16 slices and pass.
absl::Status CheckSupport(const GpuInfo& gpu_info,
                          const OperationDef& definition,
                          const Convolution2DAttributes& attr) {
  if (!gpu_info.IsApiMetal() || !gpu_info.IsApple()) {
    return absl::UnimplementedError(
        "The SIMD-group matrix convolution runs on Apple GPUs through Metal "
        "only");
  }
  if (!gpu_info.metal_info.IsSIMDMatMulSupported() ||
      !gpu_info.apple_info.IsSIMDMatMulSupported()) {
    return absl::UnimplementedError(
        "This GPU or Metal version has no SIMD-group matrices");
  }
  if (definition.precision == CalculationsPrecision::F32_F16) {
    return absl::UnimplementedError(
        "The SIMD-group matrix convolution has no F32_F16 form");
  }
  if (attr.groups != 1) {
    return absl::UnimplementedError(
        absl::StrCat("The SIMD-group matrix convolution takes one group, not ",
                     attr.groups));
  }
  const OHWI& w = attr.weights.shape;
  const int64_t src_slices = DivideRoundUp(w.i, 4);
  const int64_t dst_slices = DivideRoundUp(w.o, 4);
  if (w.i < 1 || src_slices % 2 != 0) {
    return absl::UnimplementedError(absl::StrCat(
        "The SIMD-group matrix convolution needs an even number of source "
        "slices; ",
        w.i, " input channels give ", src_slices));
  }
  if (w.o < 1 || dst_slices % 4 != 0) {
    return absl::UnimplementedError(absl::StrCat(
        "The SIMD-group matrix convolution needs destination slices in "
        "multiples of 4; ",
        w.o, " output channels give ", dst_slices));
  }
  return absl::OkStatus();
}

absl::Status CheckStridesAndDilations(const Convolution2DAttributes& attr) {
  if (attr.strides.h < 1 || attr.strides.w < 1 || attr.dilations.h < 1 ||
      attr.dilations.w < 1) {
    return absl::InvalidArgumentError(absl::StrCat(
        "A convolution needs positive strides and dilations; it has strides ",
        attr.strides.h, "x", attr.strides.w, " and dilations ",
        attr.dilations.h, "x", attr.dilations.w));
  }
  return absl::OkStatus();
}

// Width is trivial only when every output x reads the same source x, so no kernel loop and no
// in-bounds test is emitted for it.
bool TrivialWidth(const Convolution2DAttributes& attr) {
  return attr.weights.shape.w == 1 && attr.strides.w == 1 &&
         attr.dilations.w == 1 && attr.padding.prepended.w == 0 &&
         attr.padding.appended.w == 0;
}

bool TrivialHeight(const Convolution2DAttributes& attr) {
  return attr.weights.shape.h == 1 && attr.strides.h == 1 &&
         attr.dilations.h == 1 && attr.padding.prepended.h == 0 &&
         attr.padding.appended.h == 0;
}

ConvParams ParamsFor(const OperationDef& definition) {
  ConvParams params;
  params.weights_data_type = DeduceDataTypeFromPrecision(definition.precision);
  return params;
}

// Only non-trivial axes get arguments, matching the names AppendSourceAxis prints into its loops.
void AddKernelAxisArgs(const Convolution2DAttributes& attr,
                       const ConvParams& params, Arguments* args) {
  if (!params.x_kernel_is_1) {
    args->AddInt("stride_x", attr.strides.w);
    args->AddInt("padding_x", -attr.padding.prepended.w);
    args->AddInt("kernel_size_x", attr.weights.shape.w);
    args->AddInt("dilation_x", attr.dilations.w);
  }
  if (!params.y_kernel_is_1) {
    args->AddInt("stride_y", attr.strides.h);
    args->AddInt("padding_y", -attr.padding.prepended.h);
    args->AddInt("kernel_size_y", attr.weights.shape.h);
    args->AddInt("dilation_y", attr.dilations.h);
  }
}

}  // namespace

// Counts 8-channel output blocks, rounded up to whole load sets of n/2 blocks; e.g. 80 output
// channels with n 8 give 10 blocks, rounded up to 12.
int ConvMetalSimdWeightOSlicesX8(const OHWI& weights_shape,
                                 const KernelParams& kernel_params) {
  const int64_t half = std::max(1, kernel_params.dst_slices_per_simdgroup / 2);
  return static_cast<int>(
      DivideRoundUp(DivideRoundUp(weights_shape.o, 8), half) * half);
}

// Start of this slice group's weights in units of 16 scalars; GenerateConvolution doubles it to
// index 4-wide Type elements. One group spans the kernel taps times Slices/2 input blocks times
// n/2 output blocks of 64 scalars, which equals the total that WeightsStep advances over all taps.
ConvMetalSimdAddressTerm ConvMetalSimdWeightsStart(
    const ConvParams& conv_params, const KernelParams& kernel_params,
    const ConvMetalSimdAddressInputs& in) {
  // DST_S is still the slice-group index here. The clamp gives a group past the last weight group
  // the last group's start.
  const Term group =
      Min(Named("DST_S", in.slice_group),
          Named("args.weight_o_slices_x8", in.weight_o_slices_x8) - Literal(1));
  const Term in_blocks =
      Named("args.src_tensor.Slices()", in.src_slices) / Literal(2);
  const Term block =
      Literal(kernel_params.dst_slices_per_simdgroup / 2) * Literal(8);
  // With per-row weights each row DST_Y has its own set, so the row index joins the group index in
  // place of the kernel taps.
  if (conv_params.weights_per_row) {
    return (group * Named("args.src_tensor.Height()", in.src_height) +
            Named("DST_Y", in.dst_y)) *
           in_blocks * block;
  }
  Term start = group;
  if (!conv_params.x_kernel_is_1) {
    start = start * Named("args.kernel_size_x", in.kernel_size_x);
  }
  if (!conv_params.y_kernel_is_1) {
    start = start * Named("args.kernel_size_y", in.kernel_size_y);
  }
  return start * in_blocks * block;
}

// Scalars consumed per source step: g/2 input blocks times n/2 output blocks of 64 each; e.g. g 4
// and n 8 give 512.
ConvMetalSimdAddressTerm ConvMetalSimdWeightsStep(
    const KernelParams& kernel_params) {
  return Literal(64) * Literal((SimdGroups(kernel_params) / 2) *
                               (kernel_params.dst_slices_per_simdgroup / 2));
}

// Blocks are stored input-major: k selects a run of n/2 output blocks; e.g. n 8, k 1 and m 2 give
// (4 + 2) * 64 = 384.
ConvMetalSimdAddressTerm ConvMetalSimdWeightsBlockOffset(
    const KernelParams& kernel_params, int k, int m) {
  return Literal((k * (kernel_params.dst_slices_per_simdgroup / 2) + m) * 64);
}

// Emits the kernel body. Each thread stages one input slice of its position per step. After a
// barrier, every SIMD group loads the staged 8x8 source blocks and multiplies them into
// 32-position by 4n-channel accumulators. The results then pass through threadgroup memory back to
// per-thread registers.
std::string GenerateConvolution(const OperationDef& definition,
                                const GpuInfo& gpu_info,
                                const ConvParams& conv_params,
                                const KernelParams& kernel_params) {
  const TensorDescriptor& src = definition.src_tensors[0];
  const int g = SimdGroups(kernel_params);
  const int n = kernel_params.dst_slices_per_simdgroup;
  const int p = SpatialThreads(kernel_params);
  std::string c = "#define MMA simdgroup_multiply_accumulate\n";
  absl::StrAppend(&c, "#define SPATIAL_THREADS ", p, "\n");
  c += "MAIN_FUNCTION($0) {\n";
  AppendCoordinates(src, kernel_params, &c);

  // Only the text is printed, so the values of the default inputs don't matter here.
  const Term start = ConvMetalSimdWeightsStart(conv_params, kernel_params, {});
  absl::StrAppend(&c, "  device Type* f_offseted = args.weights.GetPtr() + ",
                  (start * Literal(2)).text, ";\n");
  // From here on, DST_S is the first output slice of this SIMD group.
  absl::StrAppend(&c, "  DST_S *= ", n, ";\n");

  if (kernel_params.linear_spatial) {
    c += "  int spatial_id = ucl::GetLocalId<0>();\n"
         "  int slice_id = ucl::GetLocalId<1>();\n";
  } else {
    c += "  int spatial_id = ucl::GetLocalId<1>() * ucl::GetGroupSize<0>() + "
         "ucl::GetLocalId<0>();\n"
         "  int slice_id = ucl::GetLocalId<2>();\n";
  }
  // tid numbers threads one SIMD group after another, so the first SPATIAL_THREADS threads belong
  // to slice 0.
  c += "  int tid = slice_id * SPATIAL_THREADS + spatial_id;\n"
       "  device ScalarType* f_offseted_x1 = (device ScalarType*)f_offseted;\n"
       "\n";
  absl::StrAppend(&c, "  threadgroup Type tmp_src[SPATIAL_THREADS * ", g,
                  "];\n");
  c += "  threadgroup ScalarType* tmp_src_x1 = (threadgroup "
       "ScalarType*)tmp_src;\n"
       "\n"
       "  // sp - spatial dimensions, ch - channels dimension\n"
       "  // indexing relative to simdgroup\n";
  // Four spatial blocks cover 32 positions; 4n channels make n/2 channel blocks.
  for (int a = 0; a < 32; a += 8) {
    for (int ch = 0; ch < 4 * n; ch += 8) {
      absl::StrAppend(&c, "  simdgroup_matrix<ScalarType, 8, 8> ",
                      AccumulatorName(a, ch), "(0.0f);\n");
    }
  }

  // Slices pair up side by side: the thread of slice j and position q
  // stages into 2P * (j / 2) + 2q + j % 2, so a staged row of 8 values
  // holds 8 consecutive input channels of one position.
  c += "\n"
       "  int tid2 = 0;\n"
       "  if (tid < SPATIAL_THREADS) {\n"
       "    tid2 = tid * 2 + 0;\n"
       "  } else if (tid < SPATIAL_THREADS * 2) {\n"
       "    tid2 = (tid - SPATIAL_THREADS) * 2 + 1;\n"
       "  }";
  // With g 2 only the first two branches can be reached; g 4 adds a second pair placed after the
  // first 2P Types.
  if (g == 4) {
    c += " else if (tid < SPATIAL_THREADS * 3) {\n"
         "    tid2 = (tid - SPATIAL_THREADS * 2) * 2 + 0 + SPATIAL_THREADS * "
         "2;\n"
         "  } else if (tid < SPATIAL_THREADS * 4) {\n"
         "    tid2 = (tid - SPATIAL_THREADS * 3) * 2 + 1 + SPATIAL_THREADS * "
         "2;\n"
         "  }";
  }
  c += "\n";

  AppendSourceAxis(src, gpu_info, conv_params.y_kernel_is_1, Axis::HEIGHT, "y",
                   "DST_Y", "Height", &c);
  AppendSourceAxis(src, gpu_info, conv_params.x_kernel_is_1, Axis::WIDTH, "x",
                   "DST_X", "Width", &c);
  const bool linear_src = src.IsLinear();
  // The linear source address is computed inside the tap loops, then advanced by g slices per step
  // instead of being recomputed.
  if (linear_src) {
    c += "  int src_address = args.src_tensor.GetAddress(src_x, src_y, "
         "slice_id);\n";
  }

  // Slices must be a multiple of g: CheckSupport guarantees even slices, and InitParamsForTaskSize
  // picks g 4 only when they are a multiple of 4.
  absl::StrAppend(
      &c, "  for (int s = 0; s < args.src_tensor.Slices(); s += ", g, ") {\n");
  for (int k = 0; k < g / 2; ++k) {
    for (int m = 0; m < n / 2; ++m) {
      absl::StrAppend(&c, "    simdgroup_matrix<ScalarType, 8, 8> ",
                      WeightsName(m, k), ";\n");
    }
  }
  // This barrier keeps the staging write below from overwriting tmp_src while another SIMD group
  // still reads the previous step's blocks.
  c += "    threadgroup_barrier(mem_flags::mem_threadgroup);\n";
  // The weights pointer is never reset across taps, so the buffer must hold taps in loop order, y
  // outer and x inner, with the input blocks inside each tap.
  for (int k = 0; k < g / 2; ++k) {
    for (int m = 0; m < n / 2; ++m) {
      absl::StrAppend(
          &c, "    simdgroup_load(", WeightsName(m, k), ", f_offseted_x1 + ",
          ConvMetalSimdWeightsBlockOffset(kernel_params, k, m).text, ", 8);\n");
    }
  }
  std::string check;
  // Joins the in-bounds flags AppendSourceAxis declared; only axes that are present, non-trivial
  // and without zero clamp have one.
  const auto add_check = [&](bool has_axis, Axis axis, bool trivial,
                             const char* name) {
    if (!has_axis || trivial || src.SupportsZeroClamp(axis, gpu_info)) return;
    if (!check.empty()) check += " && ";
    check += name;
  };
  add_check(src.HasAxis(Axis::WIDTH), Axis::WIDTH, conv_params.x_kernel_is_1,
            "in_x");
  add_check(src.HasAxis(Axis::HEIGHT), Axis::HEIGHT, conv_params.y_kernel_is_1,
            "in_y");
  add_check(src.HasAxis(Axis::DEPTH), Axis::DEPTH, conv_params.z_kernel_is_1,
            "in_z");
  const std::string read =
      linear_src ? "args.src_tensor.Read(src_address)"
                 : "args.src_tensor.Read(src_x, src_y, s + slice_id)";
  // A tap outside the source is selected away, not multiplied by its flag:
  // the clamped edge may hold an Inf, and 0 * Inf is NaN.
  absl::StrAppend(&c, "    tmp_src[tid2] = ",
                  check.empty() ? read
                                : absl::StrCat(check, " ? ", read,
                                               " : ucl::Init<Type>(0.0f)"),
                  ";\n");
  // Advanced once per step, after the loads above have used the current position.
  absl::StrAppend(&c, "    f_offseted_x1 += ",
                  ConvMetalSimdWeightsStep(kernel_params).text, ";\n");
  if (linear_src) {
    absl::StrAppend(&c, "    src_address += args.src_tensor.SliceStride() * ",
                    g, ";\n");
  }
  // Second barrier: every thread's staged slice must be written before any SIMD group loads the
  // blocks.
  c += "    threadgroup_barrier(mem_flags::mem_threadgroup);\n"
       "    simdgroup_matrix<ScalarType, 8, 8> mat_src;\n";
  for (int k = 0; k < g / 2; ++k) {
    for (int a = 0; a < 32; a += 8) {
      // Scalar offset: a/8 picks the 8-position block, and k*p/8 blocks skip the earlier staged
      // pairs; e.g. a 16, k 1 and p 32 give (2 + 4) * 64 = 384.
      absl::StrAppend(&c, "    simdgroup_load(mat_src, tmp_src_x1 + ",
                      (a / 8 + k * p / 8) * 64, ", 8);  // loading sp[", a, "_",
                      a + 8, "] src_ch[", 8 * k, "_", 8 * k + 8, "]\n");
      // acc += source block times weight block, i.e. 8 positions by 8 input channels times 8 input
      // by 8 output channels.
      for (int m = 0; m < n / 2; ++m) {
        const std::string acc = AccumulatorName(a, 8 * m);
        absl::StrAppend(&c, "    MMA(", acc, ", mat_src, ", WeightsName(m, k),
                        ", ", acc, ");\n");
      }
    }
  }
  c += "  }\n";
  // Closing order mirrors AppendSourceAxis, which opened the x loop inside the y loop.
  if (!conv_params.x_kernel_is_1) c += "  }\n";
  if (!conv_params.y_kernel_is_1) c += "  }\n";

  // Each r holds one 4-channel output slice for this thread's position.
  for (int j = 0; j < n; ++j) {
    absl::StrAppend(&c, "  Type r", j, " = ucl::Init<Type>(0.0);\n");
  }
  c += "  // transferring from simdgroup memory to private registers.\n";
  absl::StrAppend(&c, "  threadgroup Type tmp_out[SPATIAL_THREADS * ", 2 * g,
                  "];\n");
  // Each SIMD group gets 256 scalars, one 8x8 block per quarter of its 32 positions, stored one
  // position per row of 8 channels.
  c +=
      "  threadgroup ScalarType* tmp_out_x1 = (threadgroup ScalarType*)tmp_out "
      "+ slice_id * 256;\n"
      "\n";
  // Slices j and j+1 share the 8-channel block ch = 4j; e.g. j 2 reads block ch8_16.
  for (int j = 0; j < n; j += 2) {
    const int ch = 4 * j;
    const std::string chs = absl::StrCat("ch", ch, "_", ch + 8);
    absl::StrAppend(&c, "  simdgroup_store(dst_sp0_8_", chs,
                    ", tmp_out_x1 + 0, 8);\n");
    absl::StrAppend(&c, "  simdgroup_store(dst_sp8_16_", chs,
                    ", tmp_out_x1 + 64, 8);\n");
    absl::StrAppend(&c, "  simdgroup_store(dst_sp16_24_", chs,
                    ", tmp_out_x1 + 64 * 2, 8);\n");
    absl::StrAppend(&c, "  simdgroup_store(dst_sp24_32_", chs,
                    ", tmp_out_x1 + 64 * 3, 8);\n");
    c += "  threadgroup_barrier(mem_flags::mem_threadgroup);\n";
    // Row spatial_id of this SIMD group's area is two Types: slices j and j+1 of that position.
    absl::StrAppend(&c, "  r", j,
                    " = tmp_out[spatial_id * 2 + 0 + slice_id * 64];\n");
    absl::StrAppend(&c, "  r", j + 1,
                    " = tmp_out[spatial_id * 2 + 1 + slice_id * 64];\n");
    // The next pair's stores reuse this area, so every read must finish first.
    c += "  threadgroup_barrier(mem_flags::mem_threadgroup);\n";
  }
  // Every thread has passed every barrier before any returns.
  c += "  if (DST_X >= args.dst_tensor.Width() || DST_Y >= "
       "args.dst_tensor.Height()) {\n"
       "    return;\n"
       "  }\n";
  // S_dst is a multiple of 4 and DST_S + j even, so the pair's second
  // slice exists whenever its first does.
  for (int j = 0; j < n; j += 2) {
    // Bias is added only here, after the pair passes the bound check.
    absl::StrAppend(&c, "  if (DST_S + ", j,
                    " < args.dst_tensor.Slices()) {\n");
    if (conv_params.use_bias) {
      absl::StrAppend(&c, "    r", j, " += args.biases.Read(DST_S + ", j,
                      ");\n");
      absl::StrAppend(&c, "    r", j + 1, " += args.biases.Read(DST_S + ",
                      j + 1, ");\n");
    }
    absl::StrAppend(&c, "    args.dst_tensor.Write(r", j, ", DST_X, DST_Y, ",
                    "DST_S + ", j, ");\n");
    absl::StrAppend(&c, "    args.dst_tensor.Write(r", j + 1,
                    ", DST_X, DST_Y, ", "DST_S + ", j + 1, ");\n");
    c += "  }\n";
  }
  c += "}\n";
  return c;
}

// The kernel text is generated once, at construction; the factory must add the arguments it names
// afterwards.
ConvolutionMetalSimd::ConvolutionMetalSimd(const OperationDef& definition,
                                           const GpuInfo& gpu_info,
                                           const ConvParams& conv_params,
                                           const KernelParams& kernel_params)
    : conv_params_(conv_params), kernel_params_(kernel_params) {
  work_group_size_ = kernel_params.work_group_size;
  launch_order_ = kernel_params.launch_order;
  grid_dimension_ = kernel_params.linear_spatial ? 2 : 3;
  const DataType type = definition.GetDataType();
  // ScalarType and Type become the 1-wide and 4-wide types of the definition's data type.
  code_ = ReplaceAllInOnePass(
      GenerateConvolution(definition, gpu_info, conv_params, kernel_params),
      {{"ScalarType", ToUclDataType(type, 1)},
       {"Type", ToUclDataType(type, 4)}});
  AddSrcTensor("src_tensor", definition.src_tensors[0]);
  AddDstTensor("dst_tensor", definition.dst_tensors[0]);
}

// Only the base subobject is moved, so the parameters are still intact in operation when they are
// read afterwards.
ConvolutionMetalSimd::ConvolutionMetalSimd(
    ConvolutionMetalSimd&& operation) noexcept
    : GPUOperation(std::move(operation)),
      conv_params_(operation.conv_params_),
      kernel_params_(operation.kernel_params_) {}

ConvolutionMetalSimd& ConvolutionMetalSimd::operator=(
    ConvolutionMetalSimd&& operation) noexcept {
  if (this != &operation) {
    conv_params_ = operation.conv_params_;
    kernel_params_ = operation.kernel_params_;
    GPUOperation::operator=(std::move(operation));
  }
  return *this;
}

// Without a bound destination the grid is empty.
Vec3<int> ConvolutionMetalSimd::GetGridSize() const {
  if (dst_tensors_.empty() || dst_tensors_[0] == nullptr) {
    return Vec3<int>(0, 0, 0);
  }
  const GpuSpatialTensor& dst = *dst_tensors_[0];
  // E.g. 24 destination slices with n 8 give 3 slice groups, each covered by one SIMD group.
  const int slice_groups = static_cast<int>(
      DivideRoundUp(dst.Slices(), kernel_params_.dst_slices_per_simdgroup));
  if (kernel_params_.linear_spatial) {
    return Vec3<int>(dst.Width() * dst.Batch() * dst.Height() * dst.Depth(),
                     slice_groups, 1);
  }
  return Vec3<int>(dst.Width() * dst.Batch(), dst.Height() * dst.Depth(),
                   slice_groups);
}

// Only the work group chosen at construction is offered, because the staging layout, tid2 mapping
// and shared arrays are sized for it.
void ConvolutionMetalSimd::GetPossibleKernelWorkGroups(
    TuningType, const GpuInfo&, const KernelInfo&,
    std::vector<Vec3<int>>* work_groups) const {
  work_groups->push_back(work_group_size_);
}

WeightsDescription ConvolutionMetalSimd::GetWeightsDescription() const {
  WeightsDescription desc;
  desc.type = conv_params_.weights_data_type;
  desc.layout = WeightsLayout::kOSpatialIOGroupI8O8;
  // Output groups of n/2 8-channel blocks match the layout ConvMetalSimdWeightsBlockOffset reads.
  desc.output_group_size = kernel_params_.dst_slices_per_simdgroup / 2;
  return desc;
}

absl::Status ConvolutionMetalSimd::UploadWeights(
    const Tensor<OHWI, DataType::FLOAT32>& weights) {
  const WeightsDescription desc = GetWeightsDescription();
  ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, RelayWeights(weights, desc));
  auto buffer = std::make_unique<BufferDescriptor>();
  buffer->element_type = desc.type;
  buffer->element_size = 4;
  buffer->memory_type = MemoryType::GLOBAL;
  buffer->size = static_cast<int>(bytes.size());
  buffer->data = std::move(bytes);
  args_.AddObject("weights", std::move(buffer));
  return absl::OkStatus();
}

bool IsConvolutionMetalSimdSupported(const GpuInfo& gpu_info,
                                     const OperationDef& definition,
                                     const Convolution2DAttributes& attr) {
  return CheckSupport(gpu_info, definition, attr).ok();
}

// Accepts a shape only when 32-position tiles are well filled and every compute unit gets enough
// tiles and enough work per tile.
bool IsGoodTaskSizeForAppleConvSimd(const BHWC& dst_shape,
                                    const OHWI& weights_shape,
                                    CalculationsPrecision precision,
                                    const GpuInfo& gpu_info) {
  const int64_t positions =
      static_cast<int64_t>(dst_shape.b) * dst_shape.h * dst_shape.w;
  if (positions <= 0) return false;
  // E.g. 100 positions round up to 128, so fill is about 0.78: enough on Apple9 (0.75) but not
  // elsewhere (0.95).
  const double tiles = static_cast<double>(DivideRoundUp(positions, 32) * 32);
  const double fill = static_cast<double>(positions) / tiles;
  const bool apple9 = gpu_info.apple_info.IsFamilyApple9();
  double threshold = apple9 ? 0.75 : 0.95;
  if (precision == CalculationsPrecision::F32 &&
      gpu_info.apple_info.IsSIMDMatMulFp32Perf2x()) {
    threshold = 0.6;
  }
  if (fill < threshold) return false;
  const double units = ComputeUnits(gpu_info);
  // Tiles of 8 channels by 32 positions per unit, with 0.03125 = 1/32; e.g. 64 channels, 4096
  // positions and 10 units give 8*4096/10/32 ≈ 102.
  const double load = static_cast<double>(DivideRoundUp(dst_shape.c, 8)) *
                      static_cast<double>(positions) / units * 0.03125;
  if (load < (precision == CalculationsPrecision::F32 ? 8.0 : 16.0)) {
    return false;
  }
  // Flops per tile on each unit, divided over 32 lanes.
  const double work =
      static_cast<double>(GetConvolutionFlops(dst_shape, weights_shape)) /
      (units * load) * 0.03125;
  return work >= (apple9 ? 512.0 : 2048.0);
}

KernelParams InitParamsForTaskSize(const GpuInfo& gpu_info,
                                   const OHWI& weights_shape,
                                   const BHWC& dst_shape,
                                   const ConvParams& conv_params) {
  const int64_t src_slices = DivideRoundUp(weights_shape.i, 4);
  const int64_t dst_slices = DivideRoundUp(weights_shape.o, 4);
  // E.g. 128 output and 64 input channels give 32 and 16 slices, so g 4, q 8 and n 8; 64 outputs
  // give 16 slices, so g 2, q 8 and n 8.
  const int g = dst_slices % 32 == 0 && src_slices % 4 == 0 ? 4 : 2;
  const int64_t q = dst_slices / g;
  // Given CheckSupport's rule, q is even when g is 2 and a multiple of 8 when g is 4, so n divides
  // q here and below, and the slice groups fill whole work groups.
  int n = q % 8 == 0 ? 8 : q % 4 == 0 ? 4 : 2;
  const int64_t bw = static_cast<int64_t>(dst_shape.b) * dst_shape.w;
  const int64_t h = dst_shape.h;
  // On Apple9, little work per compute unit lowers n so the work spreads over more SIMD groups;
  // e.g. 100 rows, 16 slices and 10 units give x 80, so n becomes 4 if q allows.
  if (gpu_info.apple_info.IsFamilyApple9()) {
    const int64_t rows = conv_params.weights_per_row
                             ? DivideRoundUp(bw, 32) * h
                             : DivideRoundUp(bw * h, 32);
    const double x = static_cast<double>(rows) *
                     static_cast<double>(dst_slices / 2) /
                     static_cast<double>(ComputeUnits(gpu_info));
    if (x < 64.0) {
      n = 2;
    } else if (x < 128.0) {
      n = q % 4 == 0 ? 4 : 2;
    }
  }
  KernelParams params;
  params.dst_slices_per_simdgroup = n;
  params.launch_order = Vec3<int>(0, 1, 2);
  // Per-row weights need each tile inside one row, so the work group is a 32-wide strip.
  if (conv_params.weights_per_row) {
    params.work_group_size = Vec3<int>(kSimdThreads, 1, g);
    params.linear_spatial = false;
    return params;
  }
  // Every candidate tile holds 32 positions; the strict < keeps the earlier shape when counts tie.
  const Vec3<int> candidates[] = {{8, 4, 0},  {16, 2, 0}, {4, 8, 0},
                                  {32, 1, 0}, {2, 16, 0}, {1, 32, 0}};
  Vec3<int> best = candidates[0];
  int64_t best_count = -1;
  for (const Vec3<int>& candidate : candidates) {
    const int64_t count =
        DivideRoundUp(bw, candidate.x) * DivideRoundUp(h, candidate.y);
    if (best_count < 0 || count < best_count) {
      best = candidate;
      best_count = count;
    }
  }
  // E.g. bw 10 and h 10: 16x2 needs 5 tiles, but 100 linearised positions need 4, so the linear
  // layout wins.
  if (DivideRoundUp(bw * h, kSimdThreads) < best_count) {
    params.work_group_size = Vec3<int>(kSimdThreads, g, 1);
    params.linear_spatial = true;
  } else {
    params.work_group_size = Vec3<int>(best.x, best.y, g);
    params.linear_spatial = false;
  }
  return params;
}

// Checks run in order: definition, weights, strides, then the GPU and channel rules.
absl::StatusOr<ConvolutionMetalSimd> CreateConvolutionMetalSimd(
    const OperationDef& definition, const BHWC& dst_shape,
    const Convolution2DAttributes& attr, const GpuInfo& gpu_info) {
  RETURN_IF_ERROR(CheckDefinition(definition));
  RETURN_IF_ERROR(CheckWeightsTensor(attr.weights));
  RETURN_IF_ERROR(CheckStridesAndDilations(attr));
  RETURN_IF_ERROR(CheckSupport(gpu_info, definition, attr));
  ConvParams params = ParamsFor(definition);
  params.x_kernel_is_1 = TrivialWidth(attr);
  params.y_kernel_is_1 = TrivialHeight(attr);
  const KernelParams kernel =
      InitParamsForTaskSize(gpu_info, attr.weights.shape, dst_shape, params);
  ConvolutionMetalSimd op(definition, gpu_info, params, kernel);
  // Added after construction because the constructor's kernel text names these arguments but
  // doesn't add them.
  AddKernelAxisArgs(attr, params, &op.args_);
  op.args_.AddInt("weight_o_slices_x8",
                  ConvMetalSimdWeightOSlicesX8(attr.weights.shape, kernel));
  RETURN_IF_ERROR(op.UploadWeights(attr.weights));
  // Biases are padded to the output channel count and stored as a constant linear tensor in the
  // weights' data type.
  op.args_.AddObject(
      "biases",
      std::make_unique<TensorDescriptor>(CreateConstantLinearTensorDescriptor(
          gpu_info, params.weights_data_type,
          PaddedBias(attr.bias, attr.weights.shape.o))));
  return op;
}

// Weights are rearranged for a Winograd 3x3 tile and addressed as per-row weights, so the kernel
// picks a weight set by source row; no bias is added in this step.
absl::StatusOr<ConvolutionMetalSimd> CreateConvMetalSimdWinograd3x3(
    const OperationDef& definition, const BHWC& dst_shape,
    const Convolution2DAttributes& attr, const GpuInfo& gpu_info,
    int tile_size) {
  RETURN_IF_ERROR(CheckDefinition(definition));
  RETURN_IF_ERROR(CheckWeightsTensor(attr.weights));
  if (!IsSuitableForWinograd3x3(attr)) {
    return absl::InvalidArgumentError(
        "The Winograd matrix step takes a 3x3 convolution of stride 1, "
        "dilation 1 and one group");
  }
  RETURN_IF_ERROR(CheckSupport(gpu_info, definition, attr));
  Tensor<OHWI, DataType::FLOAT32> transformed;
  RETURN_IF_ERROR(RearrangeWeightsToWinograd3x3TileNxN(
      attr.weights, &transformed, tile_size));
  ConvParams params = ParamsFor(definition);
  params.weights_per_row = true;
  params.use_bias = false;
  const KernelParams kernel =
      InitParamsForTaskSize(gpu_info, attr.weights.shape, dst_shape, params);
  ConvolutionMetalSimd op(definition, gpu_info, params, kernel);
  op.args_.AddInt("weight_o_slices_x8",
                  ConvMetalSimdWeightOSlicesX8(attr.weights.shape, kernel));
  RETURN_IF_ERROR(op.UploadWeights(transformed));
  return op;
}

absl::StatusOr<ConvolutionMetalSimd> CreateConvMetalSimdExternalWeights(
    const OperationDef& definition, const BHWC& dst_shape,
    const Convolution2DAttributes& attr, const GpuInfo& gpu_info,
    const TensorDescriptor* bias, const TensorDescriptor* src_exp,
    bool weights_per_row, const ConvRuntimeCheckDesc& runtime_check) {
  // Weights arrive as a run-time buffer and the bias as an optional tensor; an exponent source and
  // run-time channel checks have no kernel form here.
  RETURN_IF_ERROR(CheckDefinition(definition));
  if (src_exp != nullptr) {
    return absl::UnimplementedError(
        "The SIMD-group matrix convolution takes no exponent source");
  }
  if (runtime_check.src_runtime || runtime_check.dst_runtime) {
    return absl::UnimplementedError(
        "The SIMD-group matrix convolution has no run-time channel checks");
  }
  const OHWI& w = attr.weights.shape;
  if (w.o < 1 || w.h < 1 || w.w < 1 || w.i < 1) {
    return absl::InvalidArgumentError(
        "Run-time weights need a shape of positive dimensions");
  }
  ConvParams params = ParamsFor(definition);
  params.weights_per_row = weights_per_row;
  params.use_bias = bias != nullptr;
  if (weights_per_row) {
    // A matrix product: each row's weight set holds one position, and the
    // attributes carry nothing but the weights' shape.
    if (w.h != 1 || w.w != 1) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Per-row run-time weights take a 1x1 kernel, not ", w.h, "x", w.w));
    }
  } else {
    RETURN_IF_ERROR(CheckStridesAndDilations(attr));
    params.x_kernel_is_1 = TrivialWidth(attr);
    params.y_kernel_is_1 = TrivialHeight(attr);
  }
  // The channel rules still apply to the shape of the run-time weights.
  RETURN_IF_ERROR(CheckSupport(gpu_info, definition, attr));
  const KernelParams kernel =
      InitParamsForTaskSize(gpu_info, w, dst_shape, params);
  ConvolutionMetalSimd op(definition, gpu_info, params, kernel);
  AddKernelAxisArgs(attr, params, &op.args_);
  op.args_.AddInt("weight_o_slices_x8",
                  ConvMetalSimdWeightOSlicesX8(w, kernel));
  // Only the buffer's description is added; its contents are bound at run time.
  BufferDescriptor weights;
  weights.element_type = params.weights_data_type;
  weights.element_size = 4;
  weights.memory_type = MemoryType::GLOBAL;
  op.AddSrcBuffer("weights", weights);
  if (bias != nullptr) op.AddSrcTensor("biases", *bias);
  return op;
}

}  // namespace sorvane
