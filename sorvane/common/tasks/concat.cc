/*
 * Generates concatenation kernels as source text. CreateConcatZ validates the per-source channel
 * counts and emits a kernel that walks the sources in order. It copies whole slices when every
 * count is a multiple of 4 and otherwise repacks the channels lane by lane. CreateConcatXY emits a
 * kernel in which each destination element finds the source covering its coordinate on the joined
 * axis by subtracting the source extents in turn. Both register the sources under the names from
 * ConcatSourceName, which the generated code uses.
 */
#include "sorvane/common/tasks/concat.h"

#include <algorithm>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "sorvane/common/tasks/movement_util.h"

namespace sorvane {
namespace {

std::string ConcatSourceName(size_t i) {
  return absl::StrCat("src_tensor_", i);
}

void AddConcatTensors(const OperationDef& definition, GPUOperation* op) {
  for (size_t i = 0; i < definition.src_tensors.size(); ++i) {
    op->AddSrcTensor(ConcatSourceName(i), definition.src_tensors[i]);
  }
  op->AddDstTensor("dst_tensor", definition.dst_tensors[0]);
}

std::string GetConcatZCode(const OperationDef& definition,
                           const std::vector<int>& channels) {
  const TensorDescriptor& dst = definition.dst_tensors[0];
  std::string c = "MAIN_FUNCTION($0) {\n";
  // With a batch axis, grid X carries width and batch interleaved: linear_id 7 with batch 3 gives
  // X 2 and B 1. Every tensor is then pinned to batch B, so the reads and writes below leave batch
  // out.
  if (dst.HasAxis(Axis::BATCH)) {
    c += "  int linear_id = ucl::GetGlobalId<0>();\n";
    c += "  int X = linear_id / args.dst_tensor.Batch();\n";
    c += "  int B = linear_id % args.dst_tensor.Batch();\n";
    c += "  args.dst_tensor.SetBatchRef(B);\n";
    for (size_t i = 0; i < definition.src_tensors.size(); ++i) {
      absl::StrAppend(&c, "  args.", ConcatSourceName(i), ".SetBatchRef(B);\n");
    }
  } else {
    c += "  int X = ucl::GetGlobalId<0>();\n";
  }
  c += "  int Y = ucl::GetGlobalId<1>();\n";
  std::string coords = "X, Y";
  if (dst.HasAxis(Axis::DEPTH)) {
    c += "  int Z = ucl::GetGlobalId<2>();\n";
    c += "  if (Z >= args.dst_tensor.Depth()) return;\n";
    coords = "X, Y, Z";
  }
  c += "  if (X >= args.dst_tensor.Width() || Y >= args.dst_tensor.Height()) "
       "return; \n";
  const bool aligned = std::all_of(channels.begin(), channels.end(),
                                   [](int ch) { return ch % 4 == 0; });
  // Aligned sources fill whole destination slices, so slices are copied in source order with S as
  // the running destination slice.
  if (aligned) {
    c += "  int S = 0;\n";
    for (size_t i = 0; i < channels.size(); ++i) {
      const std::string prefix = "args." + ConcatSourceName(i);
      // An even slice count lets the loop copy two slices per step. An odd count uses one slice
      // per step, since reading at i + 1 would pass the last slice.
      if ((channels[i] / 4) % 2 == 0) {
        absl::StrAppend(&c, "  for (int i = 0; i < ", prefix,
                        ".Slices(); i += 2) {\n");
        absl::StrAppend(&c, "    ", prefix, "::type result0 = ", prefix,
                        ".Read(", coords, ", i);\n");
        absl::StrAppend(&c, "    ", prefix, "::type result1 = ", prefix,
                        ".Read(", coords, ", i + 1);\n");
        absl::StrAppend(&c, "    args.dst_tensor.Write(result0, ", coords,
                        ", S);\n");
        absl::StrAppend(&c, "    args.dst_tensor.Write(result1, ", coords,
                        ", S + 1);\n");
        c += "    S += 2;\n  }\n";
      } else {
        absl::StrAppend(&c, "  for (int i = 0; i < ", prefix,
                        ".Slices(); ++i) {\n");
        absl::StrAppend(&c, "    ", prefix, "::type result = ", prefix,
                        ".Read(", coords, ", i);\n");
        absl::StrAppend(&c, "    args.dst_tensor.Write(result, ", coords,
                        ", S);\n");
        c += "    S++;\n  }\n";
      }
    }
  } else {
    // Channels packed one by one; `result` is cleared after each write so
    // that the last slice's lanes past the destination's channels are zero.
    c += "  args.src_tensor_0::type result = args.src_tensor_0::zero_value;\n";
    // out_lane is the next lane of result to fill, read_index keeps each temporary's name unique,
    // and z is the destination slice for the next full result.
    int out_lane = 0, read_index = 0, z = 0;
    for (size_t i = 0; i < channels.size(); ++i) {
      const std::string prefix = "args." + ConcatSourceName(i);
      for (int d = 0; d < (channels[i] + 3) / 4; ++d) {
        const std::string temp = absl::StrCat("t", read_index);
        absl::StrAppend(&c, "  ", prefix, "::type ", temp, " = ", prefix,
                        ".Read(", coords, ", ", d, ");\n");
        // Only a source's real channels are copied from its last slice. Example: channels {3, 2}
        // put source 0's x, y and z into result x, y and z. Source 1's x then goes into w, which
        // fills slice 0 and resets result, and source 1's y goes into x of slice 1.
        for (int ch = 0; ch < std::min(4, channels[i] - 4 * d); ++ch) {
          absl::StrAppend(&c, "  result", LaneSuffix(out_lane), " = ", temp,
                          LaneSuffix(ch), ";\n");
          if (++out_lane == 4) {
            absl::StrAppend(&c, "  args.dst_tensor.Write(result, ", coords,
                            ", ", z, ");\n");
            c += "  result = args.src_tensor_0::zero_value;\n";
            ++z;
            out_lane = 0;
          }
        }
        ++read_index;
      }
    }
    // A partly filled result is still written; its unused lanes hold zero from the initial value
    // or the last reset.
    if (out_lane != 0) {
      absl::StrAppend(&c, "  args.dst_tensor.Write(result, ", coords, ", ", z,
                      ");\n");
    }
  }
  c += "}\n";
  return c;
}

// Pairs an axis with the tensor accessor that gives its extent and with the coordinate variable
// the XY kernel declares for it.
struct ConcatAxis {
  Axis axis;
  const char* size;
  const char* coord;
};

constexpr ConcatAxis kConcatAxes[] = {{Axis::WIDTH, "Width", "X"},
                                      {Axis::HEIGHT, "Height", "Y"},
                                      {Axis::DEPTH, "Depth", "D"},
                                      {Axis::CHANNELS, "Channels", "S"},
                                      {Axis::BATCH, "Batch", "B"}};

// An axis not in the table falls back to the width entry.
const ConcatAxis& ConcatAxisNames(Axis axis) {
  for (const ConcatAxis& names : kConcatAxes) {
    if (names.axis == axis) return names;
  }
  return kConcatAxes[0];
}

std::string GetConcatXYCode(const OperationDef& definition, Axis axis) {
  const TensorDescriptor& src0 = definition.src_tensors[0];
  const TensorDescriptor& dst = definition.dst_tensors[0];
  std::vector<std::string> src_coords, dst_coords;
  for (const ConcatAxis& names : kConcatAxes) {
    // Batch is left out of the source read because each source is pinned with SetBatchRef instead;
    // the joined axis is read at the source-local coordinate.
    if (src0.HasAxis(names.axis) && names.axis != Axis::BATCH) {
      src_coords.push_back(names.axis == axis ? "coord" : names.coord);
    }
    if (dst.HasAxis(names.axis)) dst_coords.push_back(names.coord);
  }
  const std::string src_list = absl::StrJoin(src_coords, ", ");
  const std::string dst_list = absl::StrJoin(dst_coords, ", ");

  std::string c = "MAIN_FUNCTION($0) {\n";
  if (dst.HasAxis(Axis::BATCH)) {
    c += "  int linear_id_0 = ucl::GetGlobalId<0>();\n";
    c += "  int X = linear_id_0 / args.dst_tensor.Batch();\n";
    c += "  int B = linear_id_0 % args.dst_tensor.Batch();\n";
  } else {
    c += "  int X = ucl::GetGlobalId<0>();\n";
  }
  if (dst.HasAxis(Axis::DEPTH)) {
    c += "  int linear_id_1 = ucl::GetGlobalId<1>();\n";
    c += "  int Y = linear_id_1 / args.dst_tensor.Depth();\n";
    c += "  int D = linear_id_1 % args.dst_tensor.Depth();\n";
  } else {
    c += "  int Y = ucl::GetGlobalId<1>();\n";
  }
  c += "  int S = ucl::GetGlobalId<2>();\n";
  c += "  if (X >= args.dst_tensor.Width() || Y >= args.dst_tensor.Height() || "
       "S >= args.dst_tensor.Slices()) { \n    return; \n  } \n";
  // Starting from zero means destination positions beyond the combined extent of the sources are
  // written as zero.
  c += "  args.src_tensor_0::type result = args.src_tensor_0::zero_value;\n";
  const ConcatAxis& joined = ConcatAxisNames(axis);
  absl::StrAppend(&c, "  int coord = ", joined.coord, ";\n");
  // coord becomes an offset local to each source in turn. Widths 3 and 5 with X 4 give coord 4,
  // outside source 0; subtracting 3 gives 1, so source 1 is read at 1. After that coord is
  // negative and no later source matches.
  for (size_t i = 0; i < definition.src_tensors.size(); ++i) {
    const std::string name = ConcatSourceName(i);
    const std::string size =
        absl::StrCat("args.", name, ".", joined.size, "()");
    absl::StrAppend(&c, "  if (coord >= 0 && coord < ", size, ") { \n");
    // When batch is the joined axis, the local coord is the batch to read; otherwise the
    // destination's B is used.
    if (definition.src_tensors[i].HasAxis(Axis::BATCH)) {
      absl::StrAppend(&c, "    args.", name, ".SetBatchRef(",
                      axis == Axis::BATCH ? "coord" : "B", ");\n");
    }
    absl::StrAppend(&c, "    result = args.", name, ".Read(", src_list,
                    ");\n  } \n");
    absl::StrAppend(&c, "  coord -= ", size, ";\n");
  }
  absl::StrAppend(&c, "  args.dst_tensor.Write(result, ", dst_list, ");\n");
  c += "}\n";
  return c;
}

}  // namespace

absl::StatusOr<GPUOperation> CreateConcatZ(const OperationDef& definition,
                                           const std::vector<int>& channels,
                                           const GpuInfo& gpu_info) {
  if (channels.size() != definition.src_tensors.size() ||
      definition.dst_tensors.empty()) {
    return absl::InvalidArgumentError(
        absl::StrCat("concatenation: ", channels.size(), " channel counts for ",
                     definition.src_tensors.size(), " sources"));
  }
  for (size_t i = 0; i < channels.size(); ++i) {
    const int declared = definition.src_tensors[i].GetBHWDCShape().c;
    // Each count must be positive and must agree with the descriptor's channel count whenever the
    // descriptor declares one above zero.
    if (channels[i] < 1 || (declared > 0 && declared != channels[i])) {
      return absl::InvalidArgumentError(
          absl::StrCat("concatenation: source ", i, " has ", declared,
                       " channels, not ", channels[i]));
    }
  }
  GPUOperation op;
  AddConcatTensors(definition, &op);
  op.code_ = GetConcatZCode(definition, channels);
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightY_DepthZ;
  const bool aligned = std::all_of(channels.begin(), channels.end(),
                                   [](int ch) { return ch % 4 == 0; });
  // Compiler optimizations are turned off for the lane-by-lane form on PowerVR at F32 precision;
  // aligned copies and other GPUs keep the default options.
  if (gpu_info.IsPowerVR() &&
      definition.precision == CalculationsPrecision::F32 && !aligned) {
    op.compiler_options_.push_back(CompilerOptions::kOptimizationsOff);
  }
  return op;
}

GPUOperation CreateConcatXY(const OperationDef& definition,
                            const ConcatAttributes& attr) {
  GPUOperation op;
  AddConcatTensors(definition, &op);
  op.code_ = GetConcatXYCode(definition, attr.axis);
  // The grid splits width with batch, height with depth, and destination slices, matching how the
  // XY kernel decodes its global ids.
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  return op;
}

}  // namespace sorvane
