/*
 * Builds an OpenCL convolution for Adreno GPUs in which each sub-group copies a block of weights
 * into a reserved slice of constant memory ("xmem"), syncs, and then multiplies a block of source
 * slices against that cached copy. The factories run a fixed sequence: they validate the
 * attributes, fill ConvParams, and construct the operation. The constructor picks the block sizes,
 * the sub-group count and the work group, adds the size arguments and allocates xmem. GenerateCode
 * then adds the tensors and emits the kernel, and finally the weights and bias are uploaded or
 * declared as runtime inputs. At run time BindArguments patches the offsets for per-row weights,
 * and GetGridSize and GetPossibleKernelWorkGroups shape the launch.
 */
#include "sorvane/common/tasks/tavoro/conv_update_const.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/task/weights_layout.h"
#include "sorvane/common/task/work_group_picking.h"
#include "sorvane/common/tasks/tavoro/qcom_const_weights.h"
#include "sorvane/common/tasks/weights_upload.h"
#include "sorvane/common/tasks/winograd.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// Rounds up for positive b, e.g. CeilDiv(10, 4) = 3; it is used to turn channel counts into
// 4-channel slices.
int CeilDiv(int a, int b) { return (a + b - 1) / b; }

// Every type other than FLOAT16 counts as 4, so this equals the schedule's units per block in
// GetSchedule.
int WeightsBytes(DataType weights_type) {
  return weights_type == DataType::FLOAT16 ? 2 : 4;
}

// Puts the delimiter only between items: the first call on "" gives "in_y", and a second gives
// "in_y && in_x".
void AppendConditionally(const std::string& value, const std::string& delimiter,
                         std::string* text) {
  if (!text->empty()) *text += delimiter;
  *text += value;
}

// Models that may take a destination block of 8; the z-first test in the constructor differs from
// this one by leaving out the 642.
bool IsSlotMatchModel(const AdrenoInfo& adreno) {
  return adreno.adreno_gpu == AdrenoGpu::kAdreno660 ||
         adreno.adreno_gpu == AdrenoGpu::kAdreno650 ||
         adreno.adreno_gpu == AdrenoGpu::kAdreno642 || adreno.IsAdreno7xx();
}

// GenerateCode indexes src_tensors[0] and dst_tensors[0] unchecked, so the factories must run this
// first.
absl::Status CheckDefinition(const OperationDef& definition) {
  if (definition.src_tensors.empty() || definition.dst_tensors.empty()) {
    return absl::InvalidArgumentError(
        "A convolution takes a source and a destination");
  }
  return absl::OkStatus();
}

// The kernel's do-while loops run at least once per kernel axis and divide slices by group, so
// zero or negative sizes are rejected here.
absl::Status CheckGeometry(const Convolution2DAttributes& attr) {
  if (attr.strides.h < 1 || attr.strides.w < 1 || attr.dilations.h < 1 ||
      attr.dilations.w < 1) {
    return absl::InvalidArgumentError(absl::StrCat(
        "A convolution needs positive strides and dilations; it has strides ",
        attr.strides.h, "x", attr.strides.w, " and dilations ",
        attr.dilations.h, "x", attr.dilations.w));
  }
  const OHWI& w = attr.weights.shape;
  if (w.o < 1 || w.h < 1 || w.w < 1 || w.i < 1) {
    return absl::InvalidArgumentError(
        "The weights need positive dimensions");
  }
  if (attr.groups < 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("A convolution of ", attr.groups, " groups"));
  }
  // The weights' i dimension is taken as one group's input channels: the constructor sets
  // src_group_size to its slice count. Example: i = 8, o = 16, groups = 2 passes, with 2 input and
  // 2 output slices per group.
  if (attr.groups > 1) {
    if (w.o % attr.groups != 0) {
      return absl::InvalidArgumentError(
          absl::StrCat("The ", w.o, " output channels do not divide into ",
                       attr.groups, " groups"));
    }
    // A group that straddles slices would read another group's channels.
    if (w.i % 4 != 0 || (w.o / attr.groups) % 4 != 0) {
      return absl::InvalidArgumentError(absl::StrCat(
          "A grouped convolution needs multiples of 4 channels per group; "
          "it has ",
          w.i, " input and ", w.o / attr.groups, " output channels per group"));
    }
  }
  return absl::OkStatus();
}

// An axis counts as 1 only when no stride, dilation, kernel extent or padding moves the read, so
// the kernel can drop that loop and read at the output coordinate.
bool KernelIs1(int stride, int dilation, int kernel, int prepended,
               int appended) {
  return stride == 1 && dilation == 1 && kernel == 1 && prepended == 0 &&
         appended == 0;
}

// Only the precision and the weight type derived from it are set; groups, kernel flags and the
// optional features are left for each factory to fill.
ConvUpdateConst::ConvParams ParamsFor(const OperationDef& definition) {
  ConvUpdateConst::ConvParams params;
  params.precision = definition.precision;
  params.weights_data_type = DeduceDataTypeFromPrecision(definition.precision);
  return params;
}

// Width flags come from the .w fields and height flags from the .h fields; the two are
// independent.
void SetKernelFlags(const Convolution2DAttributes& attr,
                    ConvUpdateConst::ConvParams* params) {
  params->groups = attr.groups;
  params->x_kernel_is_1 =
      KernelIs1(attr.strides.w, attr.dilations.w, attr.weights.shape.w,
                attr.padding.prepended.w, attr.padding.appended.w);
  params->y_kernel_is_1 =
      KernelIs1(attr.strides.h, attr.dilations.h, attr.weights.shape.h,
                attr.padding.prepended.h, attr.padding.appended.h);
}

}  // namespace

bool IsConvUpdateConstSupported(const GpuInfo& gpu_info) {
  return gpu_info.IsApiOpenCl() && gpu_info.IsAdreno() &&
         gpu_info.adreno_info.IsAdreno6xxOrHigher();
}

// Divides a constant-memory byte budget by the bytes one sub-group copies, then caps the result at
// the wave count. Example: not a 640, FLOAT16, dst block 4, src block 2 gives 16*2*4*2 = 256
// bytes, and 3072 / 256 = 12 sub-groups. The max with 1 keeps the division defined.
int GetMaxSubgroups(const AdrenoInfo& adreno_info, int bytes_per_subgroup) {
  const int budget =
      adreno_info.adreno_gpu == AdrenoGpu::kAdreno640 ? 7168 : 3072;
  return std::min(adreno_info.GetMaximumWavesCount(),
                  budget / std::max(bytes_per_subgroup, 1));
}

// On every model except the 640 the id is masked to its low four bits before use.
std::string QcomGetPhysicalSubGroupId(const AdrenoInfo& adreno_info) {
  return adreno_info.adreno_gpu == AdrenoGpu::kAdreno640
             ? "qcom_get_physical_sub_group_id()"
             : "(0xF & qcom_get_physical_sub_group_id())";
}

// The order matters: block sizes must be final before max_subgroups is computed from them, and
// max_subgroups must be known before AllocateConstMemoryBuffer sizes xmem.
ConvUpdateConst::ConvUpdateConst(const ConvParams& conv_params,
                                 const GpuInfo& gpu_info,
                                 const OHWI& weights_shape,
                                 const BHWC* src_shape)
    : conv_params_(conv_params), weights_shape_(weights_shape) {
  const AdrenoInfo& adreno = gpu_info.adreno_info;
  // Compilers at version 36 or below always get the full kernel loops, even for 1x1 axes.
  if (adreno.compiler_version <= 36) {
    conv_params_.x_kernel_is_1 = false;
    conv_params_.y_kernel_is_1 = false;
  }
  const int src_slices = CeilDiv(weights_shape.i, 4);
  const int dst_slices = CeilDiv(weights_shape.o, 4);
  const int groups = conv_params_.groups;
  // These are needed only by the grouped slice range that the kernel code emits.
  if (groups != 1) {
    args_.AddInt("src_group_size", src_slices);
    args_.AddInt("dst_group_size", dst_slices / groups);
  }
  KernelParams& k = kernel_params_;
  k.z_first_launch_order = adreno.adreno_gpu == AdrenoGpu::kAdreno660 ||
                           adreno.adreno_gpu == AdrenoGpu::kAdreno650 ||
                           adreno.IsAdreno7xx();
  // Worked cases: 64 slices at F16 give 8 on a slot-match model and 4 otherwise. In the else
  // branch, 2 slices give 2 and 1 slice gives 1. The overrides below turn 3, 6 and 9 slices into
  // 3, and 5 and 10 slices into 5, so such counts split without a partial block.
  const int d = dst_slices;
  if (d >= 32 && d % 8 == 0 &&
      conv_params_.precision == CalculationsPrecision::F16) {
    k.dst_block_size = IsSlotMatchModel(adreno) ? 8 : 4;
  } else {
    k.dst_block_size = 4;
    if (d <= 6 && d % 4 != 0) k.dst_block_size = d % 2 == 1 ? 1 : 2;
  }
  if (d == 3 || d == 6 || d == 9) k.dst_block_size = 3;
  if (d == 5 || d == 10) k.dst_block_size = 5;
  // The kernel reads src_block slices per loop pass before it tests the end, so 2 is used only for
  // an even slice count; F32 always uses 1.
  k.src_block_size =
      conv_params_.precision == CalculationsPrecision::F32 || src_slices % 2
          ? 1
          : 2;
  const bool per_row = conv_params_.different_weights_for_height;
  k.linear_spatial = !per_row;
  // This compares one-dimensional 128-wide groups against the 2D tilings of 128 threads. Example:
  // b = 1, w = 10, h = 10 gives 1 linear group. The tilings give 10, 5, 3 and 2 groups, so linear
  // wins with g = 1. Per-row weights always keep the 2D form.
  if (src_shape != nullptr) {
    const int bw = src_shape->b * src_shape->w;
    const int t = bw * src_shape->h;
    const int linear_groups = CeilDiv(t, 128);
    // Starting at ten times the linear count only caps the minimum; the tilings are what lower it.
    int g = 10 * linear_groups;
    for (const auto& [tx, ty] : {std::pair{128, 1}, std::pair{64, 2},
                                 std::pair{32, 4}, std::pair{16, 8}}) {
      g = std::min(g, CeilDiv(bw, tx) * CeilDiv(src_shape->h, ty));
    }
    k.linear_spatial = !per_row && linear_groups < g;
    if (k.linear_spatial) g = linear_groups;
    // f estimates block-slices of work per compute unit; when it is small, the block shrinks in
    // cascade (8 to 4, 4 to 2, 2 to 1) to spread work over more Z items. These steps can also
    // replace the 3 and 5 choices.
    const float f = static_cast<float>(g * d) /
                    static_cast<float>(gpu_info.GetComputeUnitsCount());
    if (f < 256.0f && k.dst_block_size >= 8) k.dst_block_size = 4;
    if (f < 32.0f && k.dst_block_size >= 4) k.dst_block_size = 2;
    if (f < 16.0f && k.dst_block_size >= 2) k.dst_block_size = 1;
  }
  // A block must stay inside one group, because the kernel derives the group from the block's
  // first slice. Example: 6 slices per group with block 4 falls back to 2; a block of 3 with 8 per
  // group falls back to 1.
  if (groups != 1 && (d / groups) % k.dst_block_size != 0) {
    k.dst_block_size =
        k.dst_block_size >= 4 && (d / groups) % 2 == 0 ? 2 : 1;
  }
  // The bytes per sub-group are 16 weights per 4x4 slice pair times the element bytes and both
  // block sizes, which is the same product that AllocateConstMemoryBuffer multiplies by.
  const int e = WeightsBytes(conv_params_.weights_data_type);
  k.max_subgroups = GetMaxSubgroups(
      adreno, 16 * e * k.dst_block_size * k.src_block_size);
  // Flat 128-wide groups match the linear index and the per-row mode; otherwise a 16x8 tile is
  // used.
  work_group_size_ = k.linear_spatial || per_row ? Vec3<int>(128, 1, 1)
                                                 : Vec3<int>(16, 8, 1);
  const int kh = weights_shape.h;
  const int kw = weights_shape.w;
  // e equals the schedule's units per block, so group_units is the f_offset advance per source
  // slice times the slices and kernel width. Example: dst block 4, a 3x3 kernel, 8 slices and
  // FLOAT16 give 192 per row and a filter_offset of 576 per Z. In per-row mode, BindArguments
  // later overwrites filter_offset.
  const int group_units = k.dst_block_size * kw * src_slices * e;
  args_.AddInt("filter_offset", per_row ? group_units : group_units * kh);
  args_.AddInt("kernel_size_x", kw);
  args_.AddInt("kernel_size_y", per_row ? 1 : kh);
  AllocateConstMemoryBuffer();
}

// The size is max_subgroups times the per-sub-group bytes from GetMaxSubgroups, so it never
// exceeds that budget. Example: 12 * 256 = 3072.
void ConvUpdateConst::AllocateConstMemoryBuffer() {
  const bool half = conv_params_.weights_data_type == DataType::FLOAT16;
  const int e = WeightsBytes(conv_params_.weights_data_type);
  BufferDescriptor xmem;
  xmem.element_type = half ? DataType::FLOAT16 : DataType::FLOAT32;
  xmem.element_size = half ? 8 : 4;
  xmem.memory_type = MemoryType::CONSTANT;
  const int size = kernel_params_.max_subgroups *
                   kernel_params_.dst_block_size * e *
                   kernel_params_.src_block_size * 16;
  xmem.size = size;
  // The attribute passes the same byte count to the OpenCL compiler as the constant buffer's
  // bound.
  xmem.attributes.push_back(absl::StrCat("max_constant_size((", size, "))"));
  args_.AddObject("xmem", std::make_unique<BufferDescriptor>(std::move(xmem)));
}

// Example: FLOAT16 with dst block 4 and src block 2 copies 2*4*2 = 16 units per loop pass. This is
// also the per-sub-group stride of xmem, through elements_per_subgroup.
ConvUpdateConst::Schedule ConvUpdateConst::GetSchedule(
    const ConvParams& conv_params, const KernelParams& kernel) {
  Schedule s;
  s.dst_block = kernel.dst_block_size;
  s.src_block = kernel.src_block_size;
  const bool half = conv_params.weights_data_type == DataType::FLOAT16;
  s.units_per_block = half ? 2 : 4;
  s.copy_units = s.units_per_block * s.dst_block * s.src_block;
  s.copy_function = half ? "qcom_sub_group_constant_load8"
                         : "qcom_sub_group_constant_load4";
  return s;
}

// Must follow the constructor: it reads kernel_params_ and adds the remaining arguments that the
// emitted code names. Padding arrives already negated, so a coordinate is X * stride + padding.
void ConvUpdateConst::GenerateCode(const GpuInfo& gpu_info,
                                   const OperationDef& definition,
                                   const Vec2<int>& stride,
                                   const Vec2<int>& padding,
                                   const Vec2<int>& dilation) {
  AddSrcTensor("src_tensor", definition.src_tensors[0]);
  AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  if (conv_params_.different_weights_for_height) args_.AddInt("y_offset", 0);
  const Schedule schedule = GetSchedule(conv_params_, kernel_params_);
  args_.AddInt("elements_per_subgroup", schedule.copy_units);
  args_.AddInt("stride_x", stride.x);
  args_.AddInt("stride_y", stride.y);
  args_.AddInt("padding_x", padding.x);
  args_.AddInt("padding_y", padding.y);
  args_.AddInt("dilation_x", dilation.x);
  args_.AddInt("dilation_y", dilation.y);
  code_ = GenerateConvolutionGeneric(gpu_info, definition, conv_params_,
                                     kernel_params_);
  // In the z-first order the emitted code reads Z from group dimension 0 and X and Y from
  // dimensions 1 and 2, matching this mapping.
  launch_order_ = kernel_params_.z_first_launch_order ? Vec3<int>(2, 0, 1)
                                                      : Vec3<int>(0, 1, 2);
}

// Emits the kernel in stages. It first finds the output position, then starts dst_block
// accumulators and walks the kernel rows and columns. In each pass over source slices it reads
// src_block slices, copies their weights into this sub-group's xmem slice, syncs, and multiplies.
// Finally it writes each accumulator to its own destination slice. The placeholders Type, AccType
// and ScalarType are replaced at the end.
std::string ConvUpdateConst::GenerateConvolutionGeneric(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvParams& conv_params, const KernelParams& kernel) {
  const Schedule schedule = GetSchedule(conv_params, kernel);
  const TensorDescriptor& src = definition.src_tensors[0];
  const std::string db = absl::StrCat(kernel.dst_block_size);
  const AdrenoInfo& adreno = gpu_info.adreno_info;
  std::string c;
  c += "#pragma OPENCL EXTENSION cl_qcom_subgroup_uniform_load: enable\n";
  c += "#pragma OPENCL EXTENSION cl_qcom_subgroup_constant_load: enable\n";
  // Older compilers get no concurrency cap in the code; PostCompileCheck checks them after
  // compilation instead.
  if (adreno.compiler_version >= 37) {
    absl::StrAppend(&c, "__attribute__((qcom_max_concurrent_subgroups(",
                    kernel.max_subgroups, ")))\n");
  }
  c += "MAIN_FUNCTION($0) {\n";
  const bool batch = src.HasAxis(Axis::BATCH);
  const bool z_first = kernel.z_first_launch_order;
  // The linear index has batch fastest, then X, then Y. Example: batch 2 and width 5 make index 13
  // into B = 1, then 6 into X = 1 and Y = 1.
  if (kernel.linear_spatial) {
    c += z_first ? "  int linear_spatial = get_group_id(1) * "
                   "get_local_size(0) + get_local_id(0);\n"
                 : "  int linear_spatial = get_global_id(0);\n";
    if (batch) {
      c += "  int B = linear_spatial % args.dst_tensor.Batch();\n";
      c += "  linear_spatial = linear_spatial / args.dst_tensor.Batch();\n";
    }
    c += "  int X = linear_spatial % args.dst_tensor.Width();\n";
    c += "  int Y = linear_spatial / args.dst_tensor.Width();\n";
    c += z_first ? "  int Z = get_group_id(0) * get_local_size(2) + "
                   "get_local_id(2);\n"
                 : "  int Z = get_global_id(2);\n";
  } else if (!z_first) {
    c += "  int X = get_global_id(0);\n";
    c += "  int Y = get_global_id(1);\n";
    if (batch) {
      c += "  int B = X % args.dst_tensor.Batch();\n";
      c += "  X = X / args.dst_tensor.Batch();\n";
    }
    c += "  int Z = get_global_id(2);\n";
  } else {
    c += "  int X = get_group_id(1) * get_local_size(0) + get_local_id(0);\n";
    c += "  int Y = get_group_id(2) * get_local_size(1) + get_local_id(1);\n";
    c += "  int Z = get_group_id(0) * get_local_size(2) + get_local_id(2);\n";
    if (batch) {
      c += "  int B = X % args.dst_tensor.Batch();\n";
      c += "  X = X / args.dst_tensor.Batch();\n";
    }
  }
  if (batch) {
    c += "  args.src_tensor.SetBatchRef(B);\n";
    c += "  args.dst_tensor.SetBatchRef(B);\n";
  }
  // Every work item of a sub-group takes part in its copies and syncs, so
  // only the slice test, uniform within a sub-group, may leave early;
  // positions past the destination compute on clamped coordinates and skip
  // their writes.
  absl::StrAppend(&c, "  if (Z * ", db,
                  " >= args.dst_tensor.Slices()) return;\n");
  c += "  bool inside = X < args.dst_tensor.Width() && Y < "
       "args.dst_tensor.Height();\n";
  c += "  X = min(X, args.dst_tensor.Width() - 1);\n";
  c += "  Y = min(Y, args.dst_tensor.Height() - 1);\n\n";
  const ConvRuntimeCheckDesc& runtime = conv_params.runtime_check;
  // Channels read at run time are rounded up to slices, e.g. 10 channels give 3. The test is again
  // uniform in Z, so it may return early.
  if (runtime.dst_runtime) {
    c += "  int dst_slices_dynamic = (args.params.Read(args.dst_ch_runtime_"
         "index) + 3) / 4;\n";
    absl::StrAppend(&c, "  if (Z * ", db, " >= dst_slices_dynamic) return;\n");
  }
  for (int j = 0; j < kernel.dst_block_size; ++j) {
    absl::StrAppend(&c, "  AccType r", j, " = ucl::Init<AccType>(0.0f);\n");
  }
  c += "\n";
  std::string start = "0";
  std::string end = "args.src_tensor.Slices()";
  // The group comes from the block's first slice. Example: block 2, 4 slices per group and Z = 3
  // give slice 6, so group 1 reads source slices from src_group_size up to twice that.
  if (conv_params.groups != 1) {
    absl::StrAppend(&c, "      int group_id = (Z * ", db,
                    ") / args.dst_group_size;\n");
    c += "      int src_start_slice = group_id * args.src_group_size;\n";
    c += "      int src_end_slice = src_start_slice + args.src_group_size;\n";
    start = "src_start_slice";
    end = "src_end_slice";
  }
  if (runtime.src_runtime) {
    c += "  int src_slices_dynamic = (args.params.Read(args.src_ch_runtime_"
         "index) + 3) / 4;\n";
    end = "src_slices_dynamic";
  }
  // With negated padding, stride 2 and a prepended pad of 1, X = 3 starts at input column 5.
  c += "  int x_coord = mad24(X, args.stride_x, args.padding_x);\n";
  c += "  int y_coord = mad24(Y, args.stride_y, args.padding_y);\n";
  c += "  int coord_x, coord_y, coord_s;\n";
  c += conv_params.different_weights_for_height
           ? "  int f_offset = Z * args.filter_offset + Y * args.y_offset;\n"
           : "  int f_offset = Z * args.filter_offset;\n";
  c += "\n";
  // When fewer sub-groups are reserved than the wave count, ids wrap modulo the reserved count so
  // that c_offset stays inside xmem.
  absl::StrAppend(&c, "  int subgroup_id = (int)(",
                  QcomGetPhysicalSubGroupId(adreno), ");\n");
  if (kernel.max_subgroups != adreno.GetMaximumWavesCount()) {
    absl::StrAppend(&c, "  subgroup_id = subgroup_id % ", kernel.max_subgroups,
                    ";\n");
  }
  c += "  int c_offset = mul24(subgroup_id, args.elements_per_subgroup);\n";
  c += conv_params.weights_data_type == DataType::FLOAT16
           ? "  __constant half16* weights_cache = "
             "args.xmem.GetPtr<half16>(c_offset);\n"
           : "  __constant float16* weights_cache = "
             "args.xmem.GetPtr<float16>(c_offset);\n";
  c += "\n";
  std::string condition;
  // The do-while runs at least once; kernel_size_y is at least 1. Without zero-clamped reads, the
  // row is clamped into range and its validity is kept in in_y for the guard.
  if (!conv_params.y_kernel_is_1) {
    c += "  int y = 0;\n";
    c += "  do {\n";
    c += "    coord_y = mad24(y, args.dilation_y, y_coord);\n";
    if (!src.SupportsZeroClamp(Axis::HEIGHT, gpu_info)) {
      AppendConditionally("in_y", " && ", &condition);
      c += "    bool in_y = coord_y >= 0 && coord_y < "
           "args.src_tensor.Height();\n";
      c += "    coord_y = clamp(coord_y, 0, args.src_tensor.Height() - 1);\n";
    }
  } else {
    c += "  coord_y = Y;\n";
  }
  if (!conv_params.x_kernel_is_1) {
    c += "    int x = 0;\n";
    c += "    do {\n";
    c += "      coord_x = mad24(x, args.dilation_x, x_coord);\n";
    if (!src.SupportsZeroClamp(Axis::WIDTH, gpu_info)) {
      AppendConditionally("in_x", " && ", &condition);
      c += "      bool in_x = coord_x >= 0 && coord_x < "
           "args.src_tensor.Width();\n";
      c += "      coord_x = clamp(coord_x, 0, args.src_tensor.Width() - 1);\n";
    }
  } else {
    c += "  coord_x = X;\n";
  }
  // For linear sources that read zero at address -1, an outside tap gets address -1 and a stride
  // of 0. Every slice read then stays at -1 and yields zero without a per-read select.
  const bool linear = src.IsLinear();
  const bool zero_for_neg_one = src.ReturnsZeroForNegOneRead(gpu_info);
  if (linear) {
    absl::StrAppend(&c, "      int addr = args.src_tensor.GetAddress(coord_x, ",
                    "coord_y, ", start, ");\n");
    c += "     int dz = args.src_tensor.SliceStride();\n";
    if (zero_for_neg_one && !condition.empty()) {
      absl::StrAppend(&c, "      addr = select(-1, addr, ", condition, ");\n");
      absl::StrAppend(&c, "      dz = select(0, dz, ", condition, ");\n");
    }
  }
  if (conv_params.has_src_exp) {
    c += "  ScalarType2 exp_val = args.src_exp.Read(coord_x, coord_y, 0).xy;\n";
  }
  // A tap outside the source is selected away, not multiplied by its flag:
  // the clamped edge may hold an Inf, and 0 * Inf is NaN.
  const auto guarded = [&](const std::string& read) {
    return condition.empty()
               ? read
               : absl::StrCat(condition, " ? ", read,
                              " : ucl::Init<Type>(0.0f)");
  };
  std::string read;
  if (linear && zero_for_neg_one) {
    read = "args.src_tensor.Read(addr); addr += dz;\n";
  } else if (linear) {
    read = absl::StrCat(guarded("args.src_tensor.Read(addr)"),
                        "; addr += dz;\n");
  } else {
    read = absl::StrCat(
        guarded("args.src_tensor.Read(coord_x, coord_y, coord_s)"), ";\n");
  }
  absl::StrAppend(&c, "      coord_s = ", start, ";\n");
  c += "      do {\n";
  // Each pass reads src_block consecutive slices, and the end test follows them, which is why the
  // constructor uses a src block of 2 only for even slice counts.
  for (int i = 0; i < schedule.src_block; ++i) {
    // The read text ends its own statement; the slice advance follows.
    absl::StrAppend(&c, "        Type src", i, " = ", read,
                    "        coord_s++;\n");
    if (conv_params.has_src_exp) {
      absl::StrAppend(&c, "  src", i, " = native_exp(src", i,
                      " - exp_val.y) * exp_val.x;\n");
    }
  }
  // All items of the sub-group copy copy_units weights from f_offset into their slice at c_offset.
  // The sync must come before any read of weights_cache, or stale weights from the previous pass
  // could be used.
  absl::StrAppend(&c, "        ", schedule.copy_function,
                  "(args.xmem.GetPtr(), args.weights.GetPtr(), c_offset, "
                  "f_offset, ",
                  schedule.copy_units, ");\n");
  absl::StrAppend(&c, "        f_offset += ", schedule.copy_units, ";\n");
  c += "        qcom_sub_group_sync(QCOM_CLK_CONST_LOAD_SYNC);\n";
  // Each 16-wide weight vector holds a 4x4 block: lanes 0-3 scale the source's x, 4-7 its y, and
  // so on. The F32_F16 path sums all four products in Type before one conversion into the float
  // accumulator.
  for (int i = 0; i < schedule.src_block; ++i) {
    for (int j = 0; j < schedule.dst_block; ++j) {
      const std::string r = absl::StrCat("r", j);
      const std::string s = absl::StrCat("src", i);
      const std::string w =
          absl::StrCat("weights_cache[", schedule.BlockIndex(i, j), "]");
      if (conv_params.precision == CalculationsPrecision::F32_F16) {
        absl::StrAppend(&c, "  ", r, " += convert_float4(", s, ".x * ", w,
                        ".s0123 + ", s, ".y * ", w, ".s4567 + ", s, ".z * ", w,
                        ".s89ab + ", s, ".w * ", w, ".scdef);\n");
      } else {
        absl::StrAppend(&c, "  ", r, " += ", s, ".x * ", w, ".s0123;\n");
        absl::StrAppend(&c, "  ", r, " += ", s, ".y * ", w, ".s4567;\n");
        absl::StrAppend(&c, "  ", r, " += ", s, ".z * ", w, ".s89ab;\n");
        absl::StrAppend(&c, "  ", r, " += ", s, ".w * ", w, ".scdef;\n");
      }
    }
  }
  absl::StrAppend(&c, "      } while (coord_s < ", end, ");\n");
  if (!conv_params.x_kernel_is_1) {
    c += "      x++;\n";
    c += "    } while (x < args.kernel_size_x);\n";
  }
  if (!conv_params.y_kernel_is_1) {
    c += "    y++;\n";
    c += "  } while (y < args.kernel_size_y);\n";
  }
  c += "\n";
  // Accumulator j goes to slice Z * dst_block + j. The slice test drops the tail of a partial last
  // block, and inside drops clamped positions.
  absl::StrAppend(&c, "  coord_s = mul24(Z, ", db, ");\n");
  c += "  coord_x = X;\n";
  c += "  coord_y = Y;\n";
  for (int j = 0; j < kernel.dst_block_size; ++j) {
    c += "  if (inside && coord_s < args.dst_tensor.Slices()) {\n";
    absl::StrAppend(&c, "    Type res = ucl::Convert<Type>(r", j, ");\n");
    if (conv_params.has_bias) {
      c += "    res += args.biases.Read(coord_s);\n";
    } else {
      // Never taken; keeps the source referenced.
      c += "    if (coord_s < 0) {\n";
      c += "      res += args.src_tensor.Read(0, 0, 0);\n";
      c += "    }\n";
    }
    c += "    args.dst_tensor.Write(res, coord_x, coord_y, coord_s);\n";
    c += "    coord_s++;\n";
    c += "  }\n";
  }
  c += "}\n";
  const DataType type = definition.GetDataType();
  // Only full F16 precision accumulates in half; F32_F16 accumulates in float.
  const DataType acc = conv_params.precision == CalculationsPrecision::F16
                           ? DataType::FLOAT16
                           : DataType::FLOAT32;
  return ReplaceAllInOnePass(c, {{"ScalarType", ToUclDataType(type, 1)},
                                 {"AccType", ToUclDataType(acc, 4)},
                                 {"Type", ToUclDataType(type, 4)}});
}

// Applies only to compilers without the concurrency attribute. If the compiled register footprint
// allows more waves than the slices reserved in xmem, the modulo in the kernel would map two live
// sub-groups onto one slice, so the kernel is refused.
absl::Status ConvUpdateConst::PostCompileCheck(const GpuInfo& gpu_info,
                                               const KernelInfo& kernel_info) {
  if (gpu_info.adreno_info.compiler_version > 36) return absl::OkStatus();
  const int waves = gpu_info.adreno_info.GetMaximumWavesCount(
      kernel_info.register_footprint_per_thread, /*full_wave=*/true);
  if (waves > kernel_params_.max_subgroups) {
    return absl::ResourceExhaustedError(absl::StrCat(
        "We cannot create so many subgroups for ConvUpdateConst - ", waves));
  }
  return absl::OkStatus();
}

// Per-row weights need the source's size, known only when binding. y_offset is one row's span for
// one Z block and filter_offset covers all rows. Example: 8 slices, FLOAT16, block 4 and height 10
// give 64 and 640. These overwrite the constructor's filter_offset.
absl::Status ConvUpdateConst::BindArguments(ArgumentsBinder* args) {
  if (!conv_params_.different_weights_for_height) return absl::OkStatus();
  if (src_tensors_.empty() || src_tensors_[0] == nullptr) {
    return absl::FailedPreconditionError(
        "ConvUpdateConst: no source tensor is bound");
  }
  const int u = src_tensors_[0]->Slices() *
                WeightsBytes(conv_params_.weights_data_type) *
                kernel_params_.dst_block_size;
  RETURN_IF_ERROR(args->SetInt("y_offset", u));
  return args->SetInt("filter_offset", u * src_tensors_[0]->Height());
}

// Without a bound destination the stored grid is returned unchanged. Example: a 10x10x1 linear
// output gives 128 threads in X, and 10 slices in blocks of 4 give Z = 3. The 2D form folds batch
// into X, matching the kernel's X split.
Vec3<int> ConvUpdateConst::GetGridSize() const {
  if (dst_tensors_.empty() || dst_tensors_[0] == nullptr) return grid_size_;
  const GpuSpatialTensor& dst = *dst_tensors_[0];
  const int z = CeilDiv(dst.Slices(), kernel_params_.dst_block_size);
  if (kernel_params_.linear_spatial) {
    return Vec3<int>(
        CeilDiv(dst.Width() * dst.Height() * dst.Batch(), 128) * 128, 1, z);
  }
  return Vec3<int>(dst.Width() * dst.Batch(), dst.Height(), z);
}

void ConvUpdateConst::GetPossibleKernelWorkGroups(
    TuningType tuning_type, const GpuInfo& gpu_info,
    const KernelInfo& kernel_info, std::vector<Vec3<int>>* work_groups) const {
  // Exhaustive tuning lists every 128-multiple candidate; the other modes push one fixed or
  // helper-chosen size.
  const bool all = tuning_type == TuningType::kExhaustive;
  const bool fast = tuning_type == TuningType::kFast;
  if (conv_params_.different_weights_for_height) {
    if (all) {
      GetPossibleWorkGroupsXMultipleOf(128, gpu_info, kernel_info, grid_size_,
                                       WorkGroupSizeAlignment::PRECISE,
                                       work_groups);
    } else {
      work_groups->push_back(Vec3<int>(128, 1, 8));
    }
  } else if (kernel_params_.linear_spatial) {
    if (all) {
      GetPossibleWorkGroupsXMultipleOf(128, gpu_info, kernel_info, grid_size_,
                                       WorkGroupSizeAlignment::PRECISE,
                                       work_groups);
    } else {
      work_groups->push_back(fast ? GetWorkGroupXY128ConvLinear(grid_size_)
                                  : Vec3<int>(16, 8, 1));
    }
  } else if (all) {
    GetPossibleWorkGroupsXYMultipleOf(128, gpu_info, kernel_info, grid_size_,
                                      WorkGroupSizeAlignment::PRECISE,
                                      work_groups);
  } else {
    work_groups->push_back(fast ? GetWorkGroupXY128Conv(grid_size_)
                                : Vec3<int>(16, 8, 1));
  }
}

// Weights are laid out in output groups of dst_block_size, so each Z block's weights are
// contiguous from Z * filter_offset.
absl::Status ConvUpdateConst::UploadWeights(
    const Tensor<OHWI, DataType::FLOAT32>& weights) {
  WeightsDescription desc;
  desc.type = conv_params_.weights_data_type;
  desc.layout = WeightsLayout::kOSpatialIOGroupI4O4;
  desc.output_group_size = kernel_params_.dst_block_size;
  auto buffer = std::make_unique<BufferDescriptor>();
  RETURN_IF_ERROR(UploadWeightsQcomConst(weights, desc, buffer.get()));
  args_.AddObject("weights", std::move(buffer));
  return absl::OkStatus();
}

// The 3x3 weights are rearranged for tile side n and then uploaded as ordinary weights; the
// Winograd factory sizes the operation as 1x1 with per-row weights.
absl::Status ConvUpdateConst::UploadWeightsWinograd3x3(
    const Tensor<OHWI, DataType::FLOAT32>& weights, int n) {
  Tensor<OHWI, DataType::FLOAT32> transformed;
  RETURN_IF_ERROR(
      RearrangeWeightsToWinograd3x3TileNxN(weights, &transformed, n));
  return UploadWeights(transformed);
}

void ConvUpdateConst::UploadBias(
    const GpuInfo& gpu_info, const Tensor<Linear, DataType::FLOAT32>& bias) {
  const DataType w = conv_params_.weights_data_type;
  // Non-float weight types fall back to the precision's type for the bias.
  const DataType type = w == DataType::FLOAT16 || w == DataType::FLOAT32
                            ? w
                            : DeduceDataTypeFromPrecision(conv_params_.precision);
  args_.AddObject("biases",
                  std::make_unique<TensorDescriptor>(
                      CreateConstantLinearTensorDescriptor(
                          gpu_info, type,
                          PaddedBias(bias, CeilDiv(weights_shape_.o, 4) * 4))));
}

// Padding is negated here so that the kernel adds it in mad24.
absl::StatusOr<ConvUpdateConst> CreateConvUpdateConst(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const Convolution2DAttributes& attr, const BHWC* src_shape) {
  RETURN_IF_ERROR(CheckDefinition(definition));
  RETURN_IF_ERROR(CheckWeightsTensor(attr.weights));
  RETURN_IF_ERROR(CheckGeometry(attr));
  ConvUpdateConst::ConvParams params = ParamsFor(definition);
  SetKernelFlags(attr, &params);
  ConvUpdateConst op(params, gpu_info, attr.weights.shape, src_shape);
  op.GenerateCode(
      gpu_info, definition, Vec2<int>(attr.strides.w, attr.strides.h),
      Vec2<int>(-attr.padding.prepended.w, -attr.padding.prepended.h),
      Vec2<int>(attr.dilations.w, attr.dilations.h));
  RETURN_IF_ERROR(op.UploadWeights(attr.weights));
  op.UploadBias(gpu_info, attr.bias);
  return op;
}

absl::StatusOr<ConvUpdateConst> CreateConvUpdateConst(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const FullyConnectedAttributes& attr, const BHWC* src_shape) {
  RETURN_IF_ERROR(CheckDefinition(definition));
  RETURN_IF_ERROR(CheckWeightsTensor(attr.weights));
  // Only a single kernel position is accepted, so both loops are dropped and the geometry is
  // stride 1 with no padding.
  if (attr.weights.shape.h != 1 || attr.weights.shape.w != 1) {
    return absl::InvalidArgumentError(
        "Fully connected weights have one kernel position");
  }
  ConvUpdateConst::ConvParams params = ParamsFor(definition);
  params.x_kernel_is_1 = true;
  params.y_kernel_is_1 = true;
  ConvUpdateConst op(params, gpu_info, attr.weights.shape, src_shape);
  op.GenerateCode(gpu_info, definition, Vec2<int>(1, 1), Vec2<int>(0, 0),
                  Vec2<int>(1, 1));
  RETURN_IF_ERROR(op.UploadWeights(attr.weights));
  op.UploadBias(gpu_info, attr.bias);
  return op;
}

// groups is set here because this path skips SetKernelFlags. Each output row uses its own
// transformed weights, and there is no bias, so the kernel emits the never-taken source read.
absl::StatusOr<ConvUpdateConst> CreateConvUpdateConstWinograd3x3(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const Convolution2DAttributes& attr, int n, const BHWC* src_shape) {
  RETURN_IF_ERROR(CheckDefinition(definition));
  RETURN_IF_ERROR(CheckWeightsTensor(attr.weights));
  RETURN_IF_ERROR(CheckGeometry(attr));
  if (n < 4 || n % 2 != 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "A Winograd tile needs an even side of at least 4; it has ", n));
  }
  if (attr.weights.shape.h != 3 || attr.weights.shape.w != 3) {
    return absl::InvalidArgumentError("Winograd weights are 3x3");
  }
  ConvUpdateConst::ConvParams params = ParamsFor(definition);
  params.groups = attr.groups;
  params.x_kernel_is_1 = true;
  params.y_kernel_is_1 = true;
  params.different_weights_for_height = true;
  params.has_bias = false;
  OHWI shape = attr.weights.shape;
  shape.h = 1;
  shape.w = 1;
  ConvUpdateConst op(params, gpu_info, shape, src_shape);
  op.GenerateCode(gpu_info, definition, Vec2<int>(1, 1), Vec2<int>(0, 0),
                  Vec2<int>(1, 1));
  RETURN_IF_ERROR(op.UploadWeightsWinograd3x3(attr.weights, n));
  return op;
}

// No weights are uploaded: "weights", the optional "biases" and "src_exp", and the "params" buffer
// for runtime channel counts are declared as inputs to be bound later. With per-row weights the
// shape becomes 1x1 so the constructor sizes offsets per row.
absl::StatusOr<ConvUpdateConst> CreateConvUpdateConstExternalWeights(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const Convolution2DAttributes& attr, const TensorDescriptor* bias,
    const BHWC* src_shape, const TensorDescriptor* src_exp,
    bool different_weights_for_height,
    const ConvRuntimeCheckDesc& runtime_check) {
  RETURN_IF_ERROR(CheckDefinition(definition));
  RETURN_IF_ERROR(CheckGeometry(attr));
  ConvUpdateConst::ConvParams params = ParamsFor(definition);
  SetKernelFlags(attr, &params);
  params.different_weights_for_height = different_weights_for_height;
  params.has_bias = bias != nullptr;
  params.has_src_exp = src_exp != nullptr;
  params.runtime_check = runtime_check;
  OHWI shape = attr.weights.shape;
  if (different_weights_for_height) {
    shape.h = 1;
    shape.w = 1;
    params.x_kernel_is_1 = true;
    params.y_kernel_is_1 = true;
  }
  ConvUpdateConst op(params, gpu_info, shape, src_shape);
  op.GenerateCode(
      gpu_info, definition, Vec2<int>(attr.strides.w, attr.strides.h),
      Vec2<int>(-attr.padding.prepended.w, -attr.padding.prepended.h),
      Vec2<int>(attr.dilations.w, attr.dilations.h));
  BufferDescriptor weights;
  const bool f32 = definition.precision == CalculationsPrecision::F32;
  weights.element_type = f32 ? DataType::FLOAT32 : DataType::FLOAT16;
  weights.element_size = f32 ? 4 : 8;
  weights.memory_type = MemoryType::CONSTANT;
  weights.attributes = {"sub_group_uniform"};
  op.AddSrcBuffer("weights", weights);
  if (bias != nullptr) op.AddSrcTensor("biases", *bias);
  if (src_exp != nullptr) op.AddSrcTensor("src_exp", *src_exp);
  if (runtime_check.src_runtime || runtime_check.dst_runtime) {
    op.args_.AddInt("src_ch_runtime_index", runtime_check.src_index);
    op.args_.AddInt("dst_ch_runtime_index", runtime_check.dst_index);
    BufferDescriptor params_buffer;
    params_buffer.element_type = DataType::INT32;
    params_buffer.element_size = 1;
    params_buffer.memory_type = MemoryType::CONSTANT;
    op.AddSrcBuffer("params", params_buffer);
  }
  return op;
}

}  // namespace sorvane
