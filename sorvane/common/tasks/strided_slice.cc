/*
 * Builds and binds a kernel that copies a strided window of the source into the destination, one
 * work item per destination pixel and slice. The constructor registers eight integer arguments at
 * 0 and emits text that reads them. BindArguments, run with both tensors bound, then computes each
 * axis's first source position, checks the window against the source and sets those arguments. The
 * channel axis travels as offset_z and stride_z, and the same alignment test decides, in both
 * places, whether offset_z counts slices or channels.
 */
#include "sorvane/common/tasks/strided_slice.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"

namespace sorvane {
namespace {

// True when each destination slice maps onto one whole source slice; e.g. channel start 8 maps
// destination slice 0 to source slice 2.
bool IsSliceAligned(const SliceAttributes& attr) {
  return attr.strides.c == 1 && attr.starts.c % 4 == 0;
}

// The source position of the window's first element on one axis.
int SliceOffset(int start, int end, int stride, int size) {
  // With a negative stride the window begins at end, or at size + end for a non-positive end; e.g.
  // size 10 with end -1 gives 9, so stride -1 reads 9, 8 and onward.
  if (stride > 0) return start;
  return end > 0 ? end : size + end;
}

}  // namespace

StridedSlice::StridedSlice(const OperationDef& definition,
                           const SliceAttributes& attr)
    : attributes_(attr) {
  work_group_size_ = Vec3<int>(8, 4, 1);
  AddSrcTensor("src_tensor", definition.src_tensors[0]);
  AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  // All eight hold 0 until BindArguments sets them from the bound tensors.
  for (const char* name : {"offset_x", "offset_y", "offset_z", "offset_b",
                           "stride_x", "stride_y", "stride_z", "stride_b"}) {
    args_.AddInt(name, 0);
  }
  code_ = GetStridedSliceCode(definition, IsSliceAligned(attr));
}

std::string StridedSlice::GetStridedSliceCode(const OperationDef& definition,
                                              bool aligned) {
  const TensorDescriptor& dst = definition.dst_tensors[0];
  std::string c = KernelHead(dst, "S", {});
  c += "  int s_x = X * args.stride_x + args.offset_x;\n";
  c += "  int s_y = Y * args.stride_y + args.offset_y;\n";
  // Without a batch axis in the destination, every work item reads source batch offset_b.
  if (definition.src_tensors[0].HasAxis(Axis::BATCH)) {
    absl::StrAppend(&c, "  int s_b = ", dst.HasAxis(Axis::BATCH) ? "B" : "0",
                    " * args.stride_b + args.offset_b;\n");
    c += "  args.src_tensor.SetBatchRef(s_b);\n";
  }
  if (aligned) {
    // Here offset_z is already in slices, because BindArguments divides it by 4, so S reads one
    // whole source slice.
    c += "  int s_z = S + args.offset_z;\n";
    c += "  args.dst_tensor::type result = args.src_tensor.Read(s_x, s_y, "
         "s_z);\n";
    // The last slice may hold source channels past the window.
    c += ZeroPaddingLanesCode("dst_tensor", "result", "S",
                              "args.dst_tensor::scalar_type");
  } else {
    c += "  args.dst_tensor::type result = args.dst_tensor::zero_value;\n";
    const char lanes[] = "xyzw";
    // Each lane is a separate destination channel S * 4 + i; lanes past the destination's channels
    // keep the zero set above.
    for (int i = 0; i < 4; ++i) {
      // Clamped on both sides: a negative stride walks below channel 0.
      absl::StrAppend(&c, "  if (S * 4 + ", i,
                      " < args.dst_tensor.Channels()) {\n");
      absl::StrAppend(&c, "    int s_ch = clamp((S * 4 + ", i,
                      ") * args.stride_z + args.offset_z, 0, "
                      "args.src_tensor.Channels() - 1);\n");
      absl::StrAppend(&c, "    args.src_tensor.ReadPerChannel(result.",
                      std::string(1, lanes[i]), ", s_x, s_y, s_ch);\n");
      c += "  }\n";
    }
  }
  c += "  args.dst_tensor.Write(result, X, Y, S);\n";
  c += "}\n";
  return c;
}

absl::Status StridedSlice::BindArguments(ArgumentsBinder* args) {
  if (src_tensors_.empty() || src_tensors_[0] == nullptr ||
      dst_tensors_.empty() || dst_tensors_[0] == nullptr) {
    return absl::FailedPreconditionError(
        "slice: the source and destination must be bound");
  }
  const GpuSpatialTensor& s = *src_tensors_[0];
  const GpuSpatialTensor& d = *dst_tensors_[0];
  struct AxisWindow {
    const char* name;
    int start, end, stride, size, extent;
  };
  const SliceAttributes& a = attributes_;
  const AxisWindow axes[4] = {
      {"width", a.starts.w, a.ends.w, a.strides.w, s.Width(), d.Width()},
      {"height", a.starts.h, a.ends.h, a.strides.h, s.Height(), d.Height()},
      {"channels", a.starts.c, a.ends.c, a.strides.c, s.Channels(),
       d.Channels()},
      {"batch", a.starts.b, a.ends.b, a.strides.b, s.Batch(), d.Batch()}};
  int offsets[4];
  for (int i = 0; i < 4; ++i) {
    const AxisWindow& w = axes[i];
    offsets[i] = SliceOffset(w.start, w.end, w.stride, w.size);
    // This is the last source position touched, computed in 64 bits so the product cannot
    // overflow; e.g. width 10, start 1, stride 3 and 3 positions give 7, which is inside.
    const long long last =
        offsets[i] + static_cast<long long>(w.extent - 1) * w.stride;
    if (offsets[i] < 0 || offsets[i] >= w.size || last < 0 || last >= w.size) {
      return absl::InvalidArgumentError(
          absl::StrCat("slice: along ", w.name, " the window from ", offsets[i],
                       " by ", w.stride, " over ", w.extent,
                       " positions leaves the source's ", w.size));
    }
  }
  // The aligned kernel adds offset_z to a slice index, so the channel start is converted to slices
  // here; e.g. 8 becomes 2.
  if (IsSliceAligned(a)) offsets[2] /= 4;
  const std::pair<const char*, int> values[8] = {
      {"offset_x", offsets[0]},  {"offset_y", offsets[1]},
      {"offset_z", offsets[2]},  {"offset_b", offsets[3]},
      {"stride_x", a.strides.w}, {"stride_y", a.strides.h},
      {"stride_z", a.strides.c}, {"stride_b", a.strides.b}};
  // Stops at the first failing SetInt, leaving the values already set in place.
  for (const auto& [name, value] : values) {
    if (absl::Status status = args->SetInt(name, value); !status.ok()) {
      return status;
    }
  }
  return absl::OkStatus();
}

Vec3<int> StridedSlice::GetGridSize() const {
  if (dst_tensors_.empty() || dst_tensors_[0] == nullptr) return grid_size_;
  const GpuSpatialTensor& d = *dst_tensors_[0];
  // One work item per destination pixel, with batch folded into x, and per destination slice.
  return Vec3<int>(d.Width() * d.Batch(), d.Height(), d.Slices());
}

StridedSlice CreateStridedSlice(const OperationDef& definition,
                                const SliceAttributes& attr) {
  return StridedSlice(definition, attr);
}

}  // namespace sorvane
