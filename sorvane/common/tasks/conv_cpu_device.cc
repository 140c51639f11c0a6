/*
 * Builds a 2D convolution kernel for CPU-type devices on a GLSL interface. CreateConvCpuDevice
 * checks the attributes, takes the given or guessed params, re-lays the weights into output groups
 * of `slices` destination slices and binds them with the padded bias, then writes the text once
 * with every count baked in as a literal. Because the text fixes the source and destination slice
 * counts and the work-group width, BindArguments refuses tensors of any other shape, GetGridSize
 * counts one work item per `pixels` positions and `slices` slices, and the work-group choice is
 * never tuned.
 */
#include "sorvane/common/tasks/conv_cpu_device.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/task/weights_layout.h"
#include "sorvane/common/task/work_group_picking.h"
#include "sorvane/common/tasks/weights_upload.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// Rounds up for positive b; for example (10, 4) gives 3. The result is narrowed to int.
int CeilDiv(int64_t a, int64_t b) { return static_cast<int>((a + b - 1) / b); }

// Work groups that a dispatch of these params would have: position groups of pixels * work_group
// times groups of `slices` destination slices. A 16x16 destination of 32 channels with 8
// positions, 8 slices and 8 items a group gives ceil(256 / 64) = 4 times ceil(8 / 8) = 1.
int64_t WorkGroups(const BHWC& dst_shape, const ConvCpuDevice::Params& p) {
  const int64_t positions = int64_t{dst_shape.w} * dst_shape.h;
  return CeilDiv(positions, int64_t{p.pixels} * p.work_group) *
         int64_t{CeilDiv(CeilDiv(dst_shape.c, 4), p.slices)};
}

// The weights as one linear tensor of float32 4-vectors in the layout
// output group, y, x, source slice, slice in group, i4, o4: a work item
// reads `4 * slices` consecutive vectors per source slice, all of its
// lanes the same ones.
absl::StatusOr<TensorDescriptor> WeightsTensor(
    const GpuInfo& gpu_info, const Tensor<OHWI, DataType::FLOAT32>& weights,
    int group) {
  // The output group must be the work item's slice count: the text moves on to the next group's
  // weights at (DST_S / S) times one group's vector count.
  WeightsDescription desc;
  desc.type = DataType::FLOAT32;
  desc.layout = WeightsLayout::kOSpatialIOGroupI4O4;
  desc.output_group_size = group;
  ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, RelayWeights(weights, desc));
  Tensor<Linear, DataType::FLOAT32> linear;
  // The length counts floats, not 4-vectors.
  linear.shape = Linear(static_cast<int>(bytes.size() / sizeof(float)));
  linear.data.resize(linear.shape.v);
  std::memcpy(linear.data.data(), bytes.data(), bytes.size());
  // A texel buffer where the device holds one this long, else a buffer.
  TensorStorageType storage = TensorStorageType::IMAGE_BUFFER;
  const BHWDC shape(1, 1, 1, 1, linear.shape.v);
  if (!gpu_info.SupportsImageBuffer() ||
      !TensorDescriptor(DataType::FLOAT32, storage, Layout::LINEAR)
           .CanCreateTensorWithShape(gpu_info, shape)
           .ok()) {
    storage = TensorStorageType::BUFFER;
  }
  return CreateConstantLinearTensorDescriptor(DataType::FLOAT32, storage,
                                              linear);
}

}  // namespace

// Only GLSL interfaces with exactly one source and one destination are accepted.
bool IsConvCpuDeviceSupported(const GpuInfo& gpu_info,
                              const OperationDef& definition,
                              const Convolution2DAttributes& attr,
                              const BHWC& dst_shape) {
  if (!gpu_info.IsGlsl() || definition.src_tensors.size() != 1 ||
      definition.dst_tensors.size() != 1) {
    return false;
  }
  const TensorDescriptor& src = definition.src_tensors[0];
  const TensorDescriptor& dst = definition.dst_tensors[0];
  const OHWI& w = attr.weights.shape;
  // Weights must match the destination channels, and every size, stride and dilation must be
  // positive, because the text multiplies coordinates by them and the slice counts round up from
  // them.
  return dst_shape.b == 1 && !src.HasAxis(Axis::DEPTH) &&
         !dst.HasAxis(Axis::DEPTH) && attr.groups == 1 && w.o == dst_shape.c &&
         w.o > 0 && w.i > 0 && w.h > 0 && w.w > 0 && attr.strides.h > 0 &&
         attr.strides.w > 0 && attr.dilations.h > 0 && attr.dilations.w > 0;
}

ConvCpuDevice::Params GuessConvCpuDeviceParams(
    const Convolution2DAttributes& attr, const BHWC& dst_shape) {
  ConvCpuDevice::Params p;
  // 8 x 8 outputs and one source slice a step: on lavapipe each fetch
  // costs far more than the spills of the accumulators it feeds. A window
  // of several taps keeps more live per step, and 6 positions measured
  // 10-25 % faster than 8 on 3x3 layers (slower on 1x1 ones).
  p.pixels = attr.weights.shape.h * attr.weights.shape.w > 1 ? 6 : 8;
  // Positions shrink before slices: pixels halves 6 -> 3 -> 1 or 8 -> 4 -> 2 -> 1, and only then
  // do slices halve, rounding up (5 -> 3 -> 2 -> 1), until the dispatch reaches
  // kCpuDeviceMinWorkGroups groups or both counts are 1.
  const int dst_slices = CeilDiv(dst_shape.c, 4);
  p.slices = std::min(8, dst_slices);
  while (p.pixels > 1 && WorkGroups(dst_shape, p) < kCpuDeviceMinWorkGroups) {
    p.pixels /= 2;
  }
  while (p.slices > 1 && WorkGroups(dst_shape, p) < kCpuDeviceMinWorkGroups) {
    p.slices = CeilDiv(p.slices, 2);
  }
  return p;
}

ConvCpuDevice::ConvCpuDevice(const Params& params,
                             const Convolution2DAttributes& attr)
    : params_(params),
      kernel_(attr.weights.shape.h, attr.weights.shape.w),
      strides_(attr.strides),
      dilations_(attr.dilations),
      padding_(attr.padding.prepended),
      padding_end_(attr.padding.appended),
      src_slices_(CeilDiv(attr.weights.shape.i, 4)),
      dst_slices_(CeilDiv(attr.weights.shape.o, 4)) {
  // Only x is wider than one item, because the text spaces a work item's positions work_group
  // apart.
  work_group_size_ = Vec3<int>(params.work_group, 1, 1);
}

std::string ConvCpuDevice::GenerateCode(const OperationDef& definition) const {
  const int P = params_.pixels;
  const int S = params_.slices;
  const int U = params_.loop_slices;
  const int wg = params_.work_group;
  const TensorDescriptor& src = definition.src_tensors[0];
  // A linear source is read by address, moving one slice stride per slice instead of passing
  // coordinates for each read.
  const bool linear = src.IsLinear();
  const std::string dst_type = ToUclDataType(definition.GetDataType(), 4);
  // Destination and source positions coincide: padding at either end makes
  // the destination larger, and its taps there read nothing.
  const bool trivial = kernel_.h == 1 && kernel_.w == 1 && strides_.h == 1 &&
                       strides_.w == 1 && padding_.h == 0 && padding_.w == 0 &&
                       padding_end_.h == 0 && padding_end_.w == 0;
  // Repeats a template once for each of the P positions, with $i replaced by the position's index,
  // so every per-position variable gets a literal suffix.
  const auto each = [P](const std::string& line) {
    std::string c;
    for (int i = 0; i < P; ++i) {
      c += absl::StrReplaceAll(line, {{"$i", absl::StrCat(i)}});
    }
    return c;
  };
  std::string c = "MAIN_FUNCTION($0) {\n";
  // One batch: the bound tensors are checked.
  if (src.HasAxis(Axis::BATCH)) c += "  args.src_tensor.SetBatchRef(0);\n";
  if (definition.dst_tensors[0].HasAxis(Axis::BATCH)) {
    c += "  args.dst_tensor.SetBatchRef(0);\n";
  }
  // Each work item owns S consecutive destination slices starting here; an item starting past the
  // last slice does nothing.
  absl::StrAppend(&c, "  int DST_S = ucl::GetGlobalId<1>() * ", S, ";\n");
  c += "  if (DST_S >= args.dst_tensor.Slices()) return;\n";
  c += "  int width = args.dst_tensor.Width();\n";
  c += "  int last = width * args.dst_tensor.Height() - 1;\n";
  // A work item's positions are p, p + wg, and so on up to p + wg * (P - 1). With wg 8 and P 6,
  // group 2 and local id 3 give p = 99 and positions 99, 107, ..., 139, so that group covers
  // positions 96 to 143.
  absl::StrAppend(&c, "  int p = ucl::GetGroupId<0>() * ", wg * P,
                  " + ucl::GetLocalId<0>();\n");
  // Every lane stays in the loops: a position past the end is computed on
  // the last one's coordinates and not written.
  c += each(absl::StrCat("  bool live$i = p + ", wg, " * $i <= last;\n",
                         "  int x$i = min(p + ", wg, " * $i, last);\n",
                         "  int y$i = x$i / width;\n",
                         "  x$i = x$i - y$i * width;\n"));
  // One float32 accumulator for each destination slice and position, named r<slice>_<position>.
  for (int d = 0; d < S; ++d) {
    c +=
        each(absl::StrCat("  float4 r", d, "_$i = ucl::Init<float4>(0.0f);\n"));
  }
  // DST_S / S is the output group index; one group holds kh * kw * source slices * 4 * S vectors,
  // and the weights are read in the same order in which the loops below run.
  absl::StrAppend(&c, "  int w_offset = (DST_S / ", S, ") * ",
                  kernel_.h * kernel_.w * src_slices_ * 4 * S, ";\n");
  // With no window, stride or padding, the destination coordinates are also the source
  // coordinates.
  const std::string xs = trivial ? "x$i" : "xk$i";
  const std::string ys = trivial ? "y$i" : "yk$i";
  if (!trivial) {
    absl::StrAppend(&c, "  for (int ky = 0; ky < ", kernel_.h, "; ++ky) {\n");
    // The row is clamped so that the read stays inside the source, and in_y keeps whether it was
    // really inside so the value can be zeroed afterwards.
    c += each(absl::StrCat("  int yk$i = y$i * ", strides_.h, " + ky * ",
                           dilations_.h, " - ", padding_.h, ";\n",
                           "  bool in_y$i = yk$i >= 0 && yk$i < "
                           "args.src_tensor.Height();\n",
                           "  yk$i = clamp(yk$i, 0, args.src_tensor.Height() "
                           "- 1);\n"));
    absl::StrAppend(&c, "  for (int kx = 0; kx < ", kernel_.w, "; ++kx) {\n");
    c += each(absl::StrCat("  int xk$i = x$i * ", strides_.w, " + kx * ",
                           dilations_.w, " - ", padding_.w, ";\n",
                           "  bool in$i = in_y$i && xk$i >= 0 && xk$i < "
                           "args.src_tensor.Width();\n",
                           "  xk$i = clamp(xk$i, 0, args.src_tensor.Width() - "
                           "1);\n"));
  }
  // Inside the tap loops when there are any.
  if (linear) {
    // The address is taken once per tap at slice 0, and each read then advances it by one slice.
    c += each(absl::StrCat("  int addr$i = args.src_tensor.GetAddress(", xs,
                           ", ", ys, ", 0);\n"));
    c += "  int ds = args.src_tensor.SliceStride();\n";
  }
  // U must divide the source slice count, which CreateConvCpuDevice enforces; otherwise the last
  // step would read slices past the end.
  absl::StrAppend(&c, "  for (int s = 0; s < ", src_slices_, "; s += ", U,
                  ") {\n");
  for (int u = 0; u < U; ++u) {
    if (linear) {
      c += each(absl::StrCat("    float4 v", u,
                             "_$i = args.src_tensor.Read<float>(addr$i);\n",
                             "    addr$i += ds;\n"));
    } else {
      c += each(absl::StrCat("    float4 v", u,
                             "_$i = args.src_tensor.Read<float>(", xs, ", ", ys,
                             ", s + ", u, ");\n"));
    }
    if (!trivial) {
      // A tap outside the source adds exactly zero, even next to an Inf.
      c += each(absl::StrCat("    v", u, "_$i = in$i ? v", u,
                             "_$i : ucl::Init<float4>(0.0f);\n"));
    }
  }
  for (int u = 0; u < U; ++u) {
    // For each step slice, 4 * S weight vectors are read: for destination slice d and source lane
    // j, w<u>_<4d+j> holds that lane's weights for the four channels of slice d, shared by all P
    // positions.
    for (int k = 0; k < 4 * S; ++k) {
      absl::StrAppend(&c, "    float4 w", u, "_", k,
                      " = args.weights.Read<float>(w_offset + ", u * 4 * S + k,
                      ");\n");
    }
  }
  // Moves past the U * 4 * S vectors this step used, so the next step and the next tap continue in
  // layout order.
  absl::StrAppend(&c, "    w_offset += ", U * 4 * S, ";\n");
  const char* kXyzw[] = {"x", "y", "z", "w"};
  for (int d = 0; d < S; ++d) {
    for (int u = 0; u < U; ++u) {
      for (int j = 0; j < 4; ++j) {
        // Each lane of a source vector scales one weight vector into the accumulator, so a step
        // does S * U * 4 * P multiply-adds.
        c += each(absl::StrCat("    r", d, "_$i += w", u, "_", 4 * d + j,
                               " * v", u, "_$i.", kXyzw[j], ";\n"));
      }
    }
  }
  c += "  }\n";
  // Closes the kx and ky tap loops.
  if (!trivial) c += "  }\n  }\n";
  for (int d = 0; d < S; ++d) {
    // The last group of slices may be partial when the destination's slice count is not a multiple
    // of S; its missing slices are skipped.
    absl::StrAppend(&c, "  if (DST_S + ", d, " < args.dst_tensor.Slices()) {\n",
                    "    float4 bias = args.biases.Read<float>(DST_S + ", d,
                    ");\n");
    // Positions that were clamped to the last one are computed but not written.
    c += each(absl::StrCat(
        "    if (live$i) {\n", "      ", dst_type, " res = ucl::Convert<",
        dst_type, ">(r", d, "_$i + bias);\n",
        "      args.dst_tensor.Write(res, x$i, y$i, DST_S + ", d, ");\n",
        "    }\n"));
    c += "  }\n";
  }
  c += "}\n";
  return c;
}

// The text was written for the slice counts of the attributes and for one batch, so bound tensors
// of any other shape are refused before dispatch.
absl::Status ConvCpuDevice::BindArguments(ArgumentsBinder* /*args*/) {
  if (src_tensors_.empty() || src_tensors_[0] == nullptr ||
      dst_tensors_.empty() || dst_tensors_[0] == nullptr) {
    return absl::FailedPreconditionError(
        "The convolution has no source or destination bound");
  }
  const GpuSpatialTensor& src = *src_tensors_[0];
  const GpuSpatialTensor& dst = *dst_tensors_[0];
  if (src.Slices() != src_slices_ || dst.Slices() != dst_slices_ ||
      src.Batch() != 1 || dst.Batch() != 1) {
    return absl::FailedPreconditionError(
        absl::StrCat("The convolution's text takes one batch, ", src_slices_,
                     " source and ", dst_slices_,
                     " destination slices; the bound tensors "
                     "have ",
                     src.Batch(), " and ", dst.Batch(), " batches, ",
                     src.Slices(), " and ", dst.Slices(), " slices"));
  }
  return absl::OkStatus();
}

Vec3<int> ConvCpuDevice::GetGridSize() const {
  if (dst_tensors_.empty() || dst_tensors_[0] == nullptr) {
    // Without a bound destination nothing is dispatched.
    return Vec3<int>(0, 0, 0);
  }
  const GpuSpatialTensor& dst = *dst_tensors_[0];
  const int64_t positions = int64_t{dst.Width()} * dst.Height();
  // x counts work items, one for each P positions; for example 256 positions and P = 6 give 43.
  // Groups of work_group items along x then span work_group * P positions, matching the text's p.
  return Vec3<int>(CeilDiv(positions, params_.pixels),
                   CeilDiv(dst.Slices(), params_.slices), 1);
}

void ConvCpuDevice::GetPossibleKernelWorkGroups(
    TuningType /*tuning_type*/, const GpuInfo& /*gpu_info*/,
    const KernelInfo& /*kernel_info*/,
    std::vector<Vec3<int>>* work_groups) const {
  // The text hard-codes work_group as the spacing between a work item's positions, so any other
  // size would compute the wrong positions.
  work_groups->push_back(work_group_size_);
}

absl::StatusOr<ConvCpuDevice> CreateConvCpuDevice(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const Convolution2DAttributes& attr, const BHWC& dst_shape,
    const std::optional<ConvCpuDevice::Params>& forced) {
  if (!IsConvCpuDeviceSupported(gpu_info, definition, attr, dst_shape)) {
    return absl::InvalidArgumentError(
        "The CPU-device convolution takes one batch without depth, one "
        "group and constant weights on a GLSL interface");
  }
  // The weights are checked before any of their counts are used.
  RETURN_IF_ERROR(CheckWeightsTensor(attr.weights));
  const int src_slices = CeilDiv(attr.weights.shape.i, 4);
  const ConvCpuDevice::Params params =
      forced ? *forced : GuessConvCpuDeviceParams(attr, dst_shape);
  // The text unrolls every position and slice of a work item.
  const auto in = [](int v, int most) { return v >= 1 && v <= most; };
  // Each count becomes a number of unrolled lines or variables in the text. For example, 3 source
  // slices with loop_slices 2 are refused because the loop's second step would read slice 3.
  if (!in(params.pixels, 8) || !in(params.slices, 8) ||
      !in(params.loop_slices, 8) || src_slices % params.loop_slices != 0 ||
      !in(params.work_group, 64)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "The CPU-device convolution takes 1 to 8 positions, slices and "
        "source slices a step (a divisor of ",
        src_slices, ") per work item and 1 to 64 work items a group, not ",
        params.pixels, ", ", params.slices, ", ", params.loop_slices, " and ",
        params.work_group));
  }
  ConvCpuDevice op(params, attr);
  // The output group size is params.slices, matching the w_offset arithmetic in the generated
  // text.
  ASSIGN_OR_RETURN(TensorDescriptor weights,
                   WeightsTensor(gpu_info, attr.weights, params.slices));
  op.args_.AddObject("weights",
                     std::make_unique<TensorDescriptor>(std::move(weights)));
  op.args_.AddObject(
      "biases",
      std::make_unique<TensorDescriptor>(CreateConstantLinearTensorDescriptor(
          gpu_info, DataType::FLOAT32,
          PaddedBias(attr.bias, attr.weights.shape.o))));
  op.AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op.AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  // The text comes last, after the params are fixed and the tensors are added.
  op.code_ = op.GenerateCode(definition);
  return op;
}

}  // namespace sorvane
