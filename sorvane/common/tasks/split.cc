/*
 * Builds the kernel text that cuts one source tensor into several destinations along a single
 * axis. CreateSplit checks the definition, the channel counts and the extents, then the
 * constructor picks one of two generators. Along channels, the mapping of each source lane to a
 * destination lane is unrolled while the text is built. Along any other axis, a run-time loop per
 * destination advances a source counter shared by all of them. Both generators register the source
 * as src_tensor and the destinations as dst_tensor_0, dst_tensor_1 and so on, the names the
 * emitted text refers to.
 */
#include "sorvane/common/tasks/split.h"

#include <map>
#include <numeric>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "sorvane/common/tasks/movement_util.h"

namespace sorvane {
namespace {

// Destination i is registered and referenced under this name, so the registration loops and the
// emitted Write calls must use the same numbering.
std::string SplitDstName(size_t i) { return absl::StrCat("dst_tensor_", i); }

// Returns -1 for any axis outside these five, which CreateSplit reports as an axis it cannot split
// along.
int SplitExtent(const BHWDC& shape, Axis axis) {
  switch (axis) {
    case Axis::WIDTH:
      return shape.w;
    case Axis::HEIGHT:
      return shape.h;
    case Axis::DEPTH:
      return shape.d;
    case Axis::CHANNELS:
      return shape.c;
    case Axis::BATCH:
      return shape.b;
    default:
      return -1;
  }
}

// Per axis: the accessor that gives its extent in the emitted text, and the coordinate variable
// GetSplitCode declares for it.
struct SplitAxis {
  Axis axis;
  const char* size;
  const char* coord;
};

// The order matters: GetSplitCode builds its Read and Write coordinate lists in this order (width,
// height, depth, slices, batch), skipping any axis the tensor lacks.
constexpr SplitAxis kSplitAxes[] = {{Axis::WIDTH, "Width", "X"},
                                    {Axis::HEIGHT, "Height", "Y"},
                                    {Axis::DEPTH, "Depth", "D"},
                                    {Axis::CHANNELS, "Slices", "S"},
                                    {Axis::BATCH, "Batch", "B"}};

}  // namespace

Split::Split(const GpuInfo& gpu_info, const OperationDef& definition,
             const SplitAttributes& attr, const std::vector<int>& channels)
    : axis_(attr.axis) {
  work_group_size_ = Vec3<int>(8, 4, 1);
  // Channels need lane-level unrolling because a destination may begin in the middle of a
  // four-channel slice, while other axes move whole elements.
  code_ = axis_ == Axis::CHANNELS
              ? GetSplitChannelsCode(gpu_info, definition, channels)
              : GetSplitCode(definition);
}

std::string Split::GetSplitChannelsCode(const GpuInfo& gpu_info,
                                        const OperationDef& definition,
                                        const std::vector<int>& channels) {
  const TensorDescriptor& src = definition.src_tensors[0];
  AddSrcTensor("src_tensor", src);
  for (size_t i = 0; i < definition.dst_tensors.size(); ++i) {
    AddDstTensor(SplitDstName(i), definition.dst_tensors[i]);
  }
  // These are shared by every Read and Write below, so batch and depth appear only when the source
  // has them.
  const std::string batch = src.HasAxis(Axis::BATCH) ? ", B" : "";
  const std::string coords = src.HasAxis(Axis::DEPTH) ? "X, Y, Z" : "X, Y";
  std::string c = "MAIN_FUNCTION($0) {\n";
  if (src.HasAxis(Axis::BATCH)) {
    c += "  int linear_id = ucl::GetGlobalId<0>();\n";
    c += "  int X = linear_id / args.src_tensor.Batch();\n";
    c += "  int B = linear_id % args.src_tensor.Batch();\n";
  } else {
    c += "  int X = ucl::GetGlobalId<0>();\n";
  }
  c += "  if (X >= args.src_tensor.Width()) return;\n";
  if (src.HasAxis(Axis::DEPTH)) {
    c += "  int linear_id_1 = ucl::GetGlobalId<1>();\n";
    c += "  int Y = linear_id_1 % args.src_tensor.Height();\n";
    c += "  int Z = linear_id_1 / args.src_tensor.Height();\n";
    c += "  if (Z >= args.src_tensor.Depth()) return;\n";
  } else {
    c += "  int Y = ucl::GetGlobalId<1>();\n";
    c += "  if (Y >= args.src_tensor.Height()) return;\n";
  }
  // Cleared before each destination slice: the lanes past a destination's
  // channels stay zero.
  c += "  args.src_tensor::type dst_val = args.src_tensor::zero_value;\n";
  // The grid's third dimension is not read here: each work item walks every source slice itself.
  const char lanes[] = "xyzw";
  // The destinations are packed back to back; total source channels are consumed, and (total + 3)
  // / 4 source slices are visited.
  const int total = std::accumulate(channels.begin(), channels.end(), 0);
  // d is the current destination, filled the channels already placed in it, q its current slice,
  // and consumed the source channels taken so far.
  int d = 0, filled = 0, q = 0, consumed = 0;
  for (int s = 0; s < (total + 3) / 4; ++s) {
    absl::StrAppend(&c, "  if (", s, " < args.src_tensor.Slices()) {\n");
    absl::StrAppend(&c,
                    "    args.src_tensor::type src_val = "
                    "args.src_tensor.Read(",
                    coords, ", ", s, batch, ");\n");
    // Example with channels {3, 5}: in slice 0, lanes x, y and z fill dst_tensor_0 and write its
    // slice 0, and lane w becomes dst_val.x of dst_tensor_1; in slice 1, lanes x, y and z bring
    // filled to 4, which writes its slice 0, and lane w gives 5, which writes slice 1.
    for (int k = 0; k < 4 && consumed < total; ++k) {
      absl::StrAppend(&c, "    dst_val.", std::string(1, lanes[filled % 4]),
                      " = src_val.", std::string(1, lanes[k]), ";\n");
      ++consumed;
      ++filled;
      const auto write = [&] {
        absl::StrAppend(&c, "    args.", SplitDstName(d), ".Write(dst_val, ",
                        coords, ", ", q, batch, ");\n");
        c += "    dst_val = args.src_tensor::zero_value;\n";
      };
      // A finished destination is written even if its last slice is partial; reaching a multiple
      // of 4 before that writes a full slice and moves on to the next slice of the same
      // destination.
      if (filled == channels[d]) {
        write();
        ++d;
        filled = 0;
        q = 0;
      } else if (filled % 4 == 0) {
        write();
        ++q;
      }
    }
    // On Mali the work item returns once slice s lies past the source's slices; elsewhere only
    // that slice's block is skipped.
    c += gpu_info.IsMali() ? "  } else { return; }\n" : "  }\n";
  }
  c += "}\n";
  return c;
}

std::string Split::GetSplitCode(const OperationDef& definition) {
  const TensorDescriptor& src = definition.src_tensors[0];
  AddSrcTensor("src_tensor", src);
  for (size_t i = 0; i < definition.dst_tensors.size(); ++i) {
    AddDstTensor(SplitDstName(i), definition.dst_tensors[i]);
  }
  // size maps each axis to the text for the source's extent; the split axis's entry is kept in
  // split_size before it is replaced below.
  std::map<Axis, std::string> size = SourceSizeCode();
  std::string split_size;
  const char* split_selector = "Width";
  for (const SplitAxis& names : kSplitAxes) {
    if (names.axis == axis_) {
      split_selector = names.size;
      split_size = size[axis_];
    }
  }
  // With the split axis at 1, the bound checks below keep only coordinate 0 on it (for batch, B
  // becomes linear_id % 1, which is 0), and each remaining work item walks the whole axis in the
  // loops.
  size[axis_] = "1";
  std::string c = "MAIN_FUNCTION($0) {\n";
  if (src.HasAxis(Axis::BATCH)) {
    c += "  int linear_id = ucl::GetGlobalId<0>();\n";
    absl::StrAppend(&c, "  int X = linear_id / ", size[Axis::BATCH], ";\n");
    absl::StrAppend(&c, "  int B = linear_id % ", size[Axis::BATCH], ";\n");
  } else {
    c += "  int X = ucl::GetGlobalId<0>();\n";
  }
  absl::StrAppend(&c, "  if (X >= ", size[Axis::WIDTH], ") return;\n");
  if (src.HasAxis(Axis::DEPTH)) {
    c += "  int linear_id_1 = ucl::GetGlobalId<1>();\n";
    absl::StrAppend(&c, "  int Y = linear_id_1 % ", size[Axis::HEIGHT], ";\n");
    // The variable is named D to match the depth coordinate in kSplitAxes, which coords_of emits.
    absl::StrAppend(&c, "  int D = linear_id_1 / ", size[Axis::HEIGHT], ";\n");
    absl::StrAppend(&c, "  if (D >= ", size[Axis::DEPTH], ") return;\n");
  } else {
    c += "  int Y = ucl::GetGlobalId<1>();\n";
    absl::StrAppend(&c, "  if (Y >= ", size[Axis::HEIGHT], ") return;\n");
  }
  c += "  int S = ucl::GetGlobalId<2>();\n";
  absl::StrAppend(&c, "  if (S >= ", size[Axis::CHANNELS], ") return;\n");
  // src_counter is the source position along the split axis, carried across every destination's
  // loop; e.g. a width of 5 split into widths 2 and 3 reads positions 0 and 1 for dst_tensor_0,
  // then 2, 3 and 4 for dst_tensor_1.
  c += "  int src_counter = 0;\n";
  // Lists desc's coordinates in kSplitAxes order, with split_coord in place of the split axis's
  // own variable.
  const auto coords_of = [&](const TensorDescriptor& desc,
                             const std::string& split_coord) {
    std::vector<std::string> list;
    for (const SplitAxis& names : kSplitAxes) {
      if (!desc.HasAxis(names.axis)) continue;
      list.push_back(names.axis == axis_ ? split_coord : names.coord);
    }
    return absl::StrJoin(list, ", ");
  };
  const std::string src_coords = coords_of(src, "src_counter");
  for (size_t i = 0; i < definition.dst_tensors.size(); ++i) {
    const std::string name = SplitDstName(i);
    absl::StrAppend(&c, "  for (int i = 0; i < args.", name, ".",
                    split_selector, "(); ++i, src_counter++) {\n");
    // Guarded: a destination longer than what is left reads nothing.
    absl::StrAppend(&c, "    if (src_counter >= ", split_size, ") break;\n");
    absl::StrAppend(&c,
                    "    args.src_tensor::type result = "
                    "args.src_tensor.Read(",
                    src_coords, ");\n");
    absl::StrAppend(&c, "    args.", name, ".Write(result, ",
                    coords_of(definition.dst_tensors[i], "i"), ");\n");
    c += "  }\n";
  }
  c += "}\n";
  return c;
}

// Before a source is bound, the stored grid_size_ is returned; along channels the grid's third
// extent is 1, matching the channel kernel, which loops over slices itself.
Vec3<int> Split::GetGridSize() const {
  if (src_tensors_.empty() || src_tensors_[0] == nullptr) return grid_size_;
  return GridWithAxisOne(*src_tensors_[0], axis_);
}

// Checks run in order and the first failure is returned; e.g. a width-6 source split into widths 2
// and 4 passes, while widths 2 and 3 fail with a sum of 5.
absl::StatusOr<Split> CreateSplit(const GpuInfo& gpu_info,
                                  const OperationDef& definition,
                                  const SplitAttributes& attr,
                                  const std::vector<int>& channels) {
  if (definition.src_tensors.empty() || definition.dst_tensors.empty()) {
    return absl::InvalidArgumentError(
        "split: a source and a destination are needed");
  }
  const BHWDC& src = definition.src_tensors[0].GetBHWDCShape();
  if (SplitExtent(src, attr.axis) < 0) {
    return absl::InvalidArgumentError("split: no axis to split along");
  }
  if (channels.size() != definition.dst_tensors.size()) {
    return absl::InvalidArgumentError(
        absl::StrCat("split: ", channels.size(), " channel counts for ",
                     definition.dst_tensors.size(), " destinations"));
  }
  int sum = 0;
  for (size_t i = 0; i < channels.size(); ++i) {
    const BHWDC& dst = definition.dst_tensors[i].GetBHWDCShape();
    if (channels[i] < 1 || dst.c != channels[i]) {
      return absl::InvalidArgumentError(
          absl::StrCat("split: destination ", i, " has ", dst.c,
                       " channels, not ", channels[i]));
    }
    // The per-destination channel counts are checked on every axis, not only on channels.
    sum += SplitExtent(dst, attr.axis);
  }
  if (sum != SplitExtent(src, attr.axis)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "split: the destinations' extents add up to ", sum,
        " along the axis, the source's is ", SplitExtent(src, attr.axis)));
  }
  return Split(gpu_info, definition, attr, channels);
}

}  // namespace sorvane
