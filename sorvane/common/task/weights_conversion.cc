/*
 * Converts weights held densely in OHWI order (output channel, kernel row, kernel column, input
 * channel, as the indexing shows) into blocked layouts where channels are grouped in lanes of 4 or
 * 8 and missing channels are filled with a pad value. RearrangeWeights and
 * RearrangeWeightsInt8AsUint8 pick the element type; RearrangeTyped checks the shape and
 * description, builds the whole result in a vector of that type and only then copies it into the
 * byte destination. Layouts that are a permutation of six axes go through Reshape, which pads to
 * aligned sizes and calls TransposeSixAxes; the others use the loops of RearrangeGrouped and
 * RearrangeCustomSpatial. Each path validates its inputs before writing.
 */
#include "sorvane/common/task/weights_conversion.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "absl/strings/str_cat.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// Negative dimensions are refused first, so the product compared below comes from non-negative
// dimensions; a data vector longer than the product passes and only its first product values are
// read.
absl::Status CheckShape(const OHWI& shape, size_t values) {
  if (shape.o < 0 || shape.h < 0 || shape.w < 0 || shape.i < 0) {
    return absl::InvalidArgumentError("Weights have a negative dimension");
  }
  // Imported tensors may carry a spare tail; fewer values than the shape
  // would be read past.
  if (static_cast<uint64_t>(shape.DimensionsProduct()) > values) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Weights of shape ", ToString(shape.ToShape()), " hold ", values,
        " values, fewer than ", shape.DimensionsProduct()));
  }
  return absl::OkStatus();
}

// Group sizes divide counts and bound loops below, so zero and negatives are refused up front.
absl::Status CheckGroupSize(int out_group_size) {
  if (out_group_size < 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("Output group size ", out_group_size, " is below 1"));
  }
  return absl::OkStatus();
}

// A negative need is refused before the unsigned comparison; a destination larger than needed
// passes.
absl::Status CheckRoom(int64_t needed, size_t available) {
  if (needed < 0 || static_cast<uint64_t>(needed) > available) {
    return absl::InvalidArgumentError(
        absl::StrCat("The destination holds ", available,
                     " elements; the weights need ", needed));
  }
  return absl::OkStatus();
}

// Entry y * w + x names the kernel position read for that destination position. The check asks for
// one entry per position, each in range, but not for distinct entries; with a zero-sized kernel
// the remap must be empty.
absl::Status CheckRemap(const std::vector<int>& remap, const OHWI& shape) {
  const int64_t positions = static_cast<int64_t>(shape.h) * shape.w;
  if (static_cast<int64_t>(remap.size()) != positions) {
    return absl::InvalidArgumentError(
        absl::StrCat("The spatial remap has ", remap.size(),
                     " entries for ", positions, " kernel positions"));
  }
  for (int r : remap) {
    if (r < 0 || r >= positions) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Spatial remap entry ", r, " is outside [0, ", positions, ")"));
    }
  }
  return absl::OkStatus();
}

// The checks of a whole re-layout, before anything is written.
absl::Status CheckDescription(const WeightsDescription& desc,
                              const OHWI& shape) {
  // Custom spatial layouts need a valid remap; k2DSpatialIOOGroupI4O4 needs at most one kernel
  // position and a group size dividing the output slices: 40 outputs are 10 slices, so 5 passes
  // and 4 fails.
  switch (desc.layout) {
    case WeightsLayout::kOICustomSpatialI4O4:
    case WeightsLayout::kOICustomSpatialO4I4:
      return CheckRemap(desc.spatial_remap, shape);
    case WeightsLayout::k2DSpatialIOOGroupI4O4: {
      RETURN_IF_ERROR(CheckGroupSize(desc.output_group_size));
      if (static_cast<int64_t>(shape.h) * shape.w > 1) {
        return absl::InvalidArgumentError(
            "Layout k2DSpatialIOOGroupI4O4 holds 1x1 weights only");
      }
      const int64_t slices = DivideRoundUp(shape.o, 4);
      if (slices % desc.output_group_size != 0) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Layout k2DSpatialIOOGroupI4O4 needs an output group size that "
            "divides the ",
            slices, " output slices; it is ", desc.output_group_size));
      }
      return absl::OkStatus();
    }
    // The range test relies on enum order: values after kUnknown up to k2DSpatialIOOGroupI4O4
    // count as known layouts.
    default:
      // Every other known layout groups output slices.
      if (desc.layout <= WeightsLayout::kUnknown ||
          desc.layout > WeightsLayout::k2DSpatialIOOGroupI4O4) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Unknown weights layout ", static_cast<int>(desc.layout)));
      }
      return CheckGroupSize(desc.output_group_size);
  }
}

// Six-axis transposition of a dense source: output axis k is source axis
// perm[k]. The two innermost output axes form the block copied per step.
template <typename T>
void TransposeSixAxes(const T* source, const std::array<int64_t, 6>& dims,
                      const std::array<int, 6>& perm, T* destination) {
  // Source strides are row-major over dims; n and s then give each output axis its extent and
  // source stride, and output is written strictly in order, so destination must hold the product
  // of dims. Example: dims {2, 1, 4, 9, 3, 4} give strides {432, 432, 108, 12, 4, 1}; with perm
  // {0, 3, 4, 1, 5, 2} the innermost output axis is source axis 2, stride 108.
  std::array<int64_t, 6> stride;
  stride[5] = 1;
  for (int k = 4; k >= 0; --k) stride[k] = stride[k + 1] * dims[k + 1];
  std::array<int64_t, 6> n, s;
  for (int k = 0; k < 6; ++k) {
    n[k] = dims[perm[k]];
    s[k] = stride[perm[k]];
  }
  T* out = destination;
  for (int64_t a0 = 0; a0 < n[0]; ++a0) {
    for (int64_t a1 = 0; a1 < n[1]; ++a1) {
      for (int64_t a2 = 0; a2 < n[2]; ++a2) {
        for (int64_t a3 = 0; a3 < n[3]; ++a3) {
          const T* base = source + a0 * s[0] + a1 * s[1] + a2 * s[2] + a3 * s[3];
          for (int64_t a4 = 0; a4 < n[4]; ++a4) {
            const T* row = base + a4 * s[4];
            // When the innermost output axis is the source's innermost one the row is contiguous
            // in both and one memcpy moves it; otherwise elements are gathered at stride s[5].
            if (s[5] == 1) {
              std::memcpy(out, row, n[5] * sizeof(T));
              out += n[5];
            } else {
              for (int64_t a5 = 0; a5 < n[5]; ++a5) *out++ = row[a5 * s[5]];
            }
          }
        }
      }
    }
  }
}

// Reshape over the tensor's own elements, converting float32 to half first
// when the destination holds halves.
template <DataType S, typename T>
absl::Status ReshapeWeights(const Tensor<OHWI, S>& weights, int out_group_size,
                            const std::array<int, 6>& permutation, T pad,
                            absl::Span<T> destination) {
  using Source = typename Tensor<OHWI, S>::ElementType;
  if constexpr (std::is_same_v<Source, T>) {
    // Matching element types are read in place.
    return Reshape<T>(weights.data, weights.shape, out_group_size, permutation,
                      pad, destination);
  } else {
    // Only float to half conversion compiles on this branch.
    static_assert(std::is_same_v<T, half> && std::is_same_v<Source, float>);
    const std::vector<half> halves = ConvertF32F16(weights.data);
    // ConvertF32F16 returns 8 elements past the input; the span is cut to the data size so they
    // are not taken for weights.
    return Reshape<half>(
        absl::MakeConstSpan(halves.data(), weights.data.size()), weights.shape,
        out_group_size, permutation, pad, destination);
  }
}

// Reshape's source axes are {output group, slice in group, output lane, kernel position, input
// slice, input lane}. This order writes group, position, input slice, slice in group, input lane,
// output lane: the order RearrangeGrouped<4> writes, which lets the two layouts below use either
// path.
constexpr std::array<int, 6> kPermutation1And10 = {0, 3, 4, 1, 5, 2};

template <DataType S, typename T>
absl::Status RearrangeTyped(const Tensor<OHWI, S>& weights,
                            const WeightsDescription& desc, T pad,
                            absl::Span<uint8_t> destination) {
  RETURN_IF_ERROR(CheckShape(weights.shape, weights.data.size()));
  RETURN_IF_ERROR(CheckDescription(desc, weights.shape));
  const int64_t count = GetTotalElementsCountForLayout(desc, weights.shape);
  // The destination is measured in elements of T: 100 bytes hold 50 halves or 25 floats.
  if (count < 0 || static_cast<uint64_t>(count) >
                       destination.size() / sizeof(T)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "The destination holds ", destination.size(), " bytes; the layout needs ",
        count, " elements of ", sizeof(T), " bytes"));
  }
  // Built apart and copied: the byte span need not be aligned for T.
  std::vector<T> out(count, pad);
  absl::Span<T> span = absl::MakeSpan(out);
  const OHWI& shape = weights.shape;
  const int g = desc.GetOutputGroupSize();
  switch (desc.layout) {
    case WeightsLayout::kOSpatialIOGroupI4O4:
    case WeightsLayout::k2DSpatialIOOGroupI4O4: {
      // Layout 10 treats all output slices as one group.
      const int group = desc.layout == WeightsLayout::k2DSpatialIOOGroupI4O4
                            ? static_cast<int>(DivideRoundUp(shape.o, 4))
                            : g;
      // Reshape is used only when outputs fill whole groups of 4 * group and inputs whole slices
      // of 4; e.g. 6 outputs as a group of 2 slices, or 6 inputs, take the element-wise loop.
      // std::max turns the group of 0 that zero outputs give into 1, which CheckGroupSize accepts.
      if (group < 1 || shape.o % (4 * group) != 0 || shape.i % 4 != 0) {
        RETURN_IF_ERROR(RearrangeWeightsToOHWIOGroupI4O4(weights,
                                                         std::max(group, 1),
                                                         span, pad));
      } else {
        RETURN_IF_ERROR(
            ReshapeWeights(weights, group, kPermutation1And10, pad, span));
      }
      break;
    }
    case WeightsLayout::kOSpatialIOGroupO4I4:
      // Permutations index Reshape's source axes; this one ends with output lane then input lane,
      // so rows go by memcpy.
      RETURN_IF_ERROR(ReshapeWeights(weights, g, {0, 3, 4, 1, 2, 5}, pad, span));
      break;
    case WeightsLayout::kSpatialOIOGroupI4O4:
      // Kernel position outermost, then group, input slice, slice in group, input lane, output
      // lane.
      RETURN_IF_ERROR(ReshapeWeights(weights, g, {3, 0, 4, 1, 5, 2}, pad, span));
      break;
    case WeightsLayout::kSpatialOIOGroupO4I4:
      RETURN_IF_ERROR(ReshapeWeights(weights, g, {3, 0, 4, 1, 2, 5}, pad, span));
      break;
    case WeightsLayout::k2DI4SpatialIOOGroupO4:
      // Input lane outermost, then position, input slice, group, slice in group, output lane.
      RETURN_IF_ERROR(ReshapeWeights(weights, g, {5, 3, 4, 0, 1, 2}, pad, span));
      break;
    case WeightsLayout::k2DO4SpatialIOOGroupI4:
      // Output lane outermost and input lane innermost, with position, input slice, group and
      // slice in group between.
      RETURN_IF_ERROR(ReshapeWeights(weights, g, {2, 3, 4, 0, 1, 5}, pad, span));
      break;
    case WeightsLayout::kOSpatialIOGroupI8O8:
      RETURN_IF_ERROR(
          RearrangeWeightsToOSpatialIOGroupI8O8(weights, g, span, pad));
      break;
    case WeightsLayout::kOICustomSpatialI4O4:
      RETURN_IF_ERROR(RearrangeWeightsToOICustomSpatialI4O4(
          weights, desc.spatial_remap, span, pad));
      break;
    case WeightsLayout::kOICustomSpatialO4I4:
      RETURN_IF_ERROR(RearrangeWeightsToOICustomSpatialO4I4(
          weights, desc.spatial_remap, span, pad));
      break;
    default:
      return absl::InvalidArgumentError("Unknown weights layout");
  }
  // An empty vector may have a null data pointer, which memcpy must not receive even with size 0.
  if (!out.empty()) {
    std::memcpy(destination.data(), out.data(), out.size() * sizeof(T));
  }
  return absl::OkStatus();
}

// Checks the shape against its data, then room for needed elements counted in T.
template <DataType S, typename T>
absl::Status CheckBlockArguments(const Tensor<OHWI, S>& weights,
                                 int64_t needed, absl::Span<T> destination) {
  RETURN_IF_ERROR(CheckShape(weights.shape, weights.data.size()));
  return CheckRoom(needed, destination.size());
}

// Destination order: output slice, input slice, destination position, then a 4x4 block whose outer
// index is the input lane for kI4O4 and the output lane otherwise. Position y * w + x reads kernel
// position r from the remap: with w = 3, r = 5 gives row 1, column 2.
template <DataType S, typename T, bool kI4O4>
absl::Status RearrangeCustomSpatial(const Tensor<OHWI, S>& weights,
                                    const std::vector<int>& spatial_remap,
                                    absl::Span<T> destination, T pad) {
  const OHWI& shape = weights.shape;
  RETURN_IF_ERROR(CheckShape(shape, weights.data.size()));
  RETURN_IF_ERROR(CheckRemap(spatial_remap, shape));
  const int64_t os = DivideRoundUp(shape.o, 4);
  const int64_t is = DivideRoundUp(shape.i, 4);
  // The room is counted with aligned channels: 6 outputs and 5 inputs with a 3x3 kernel need 16 *
  // 2 * 2 * 9 = 576 elements.
  RETURN_IF_ERROR(CheckRoom(16 * os * is * shape.h * shape.w,
                            destination.size()));
  int64_t counter = 0;
  for (int64_t d = 0; d < os; ++d) {
    for (int64_t s = 0; s < is; ++s) {
      for (int y = 0; y < shape.h; ++y) {
        for (int x = 0; x < shape.w; ++x) {
          const int r = spatial_remap[y * shape.w + x];
          // shape.w is at least 1 here: with w = 0 the remap is empty and these loops do not run.
          const int ky = r / shape.w;
          const int kx = r % shape.w;
          for (int a = 0; a < 4; ++a) {
            for (int b = 0; b < 4; ++b) {
              const int64_t o = 4 * d + (kI4O4 ? b : a);
              const int64_t i = 4 * s + (kI4O4 ? a : b);
              destination[counter++] =
                  o < shape.o && i < shape.i
                      ? T(weights.data[((o * shape.h + ky) * shape.w + kx) *
                                           shape.i +
                                       i])
                      : pad;
            }
          }
        }
      }
    }
  }
  return absl::OkStatus();
}

// Output group over ceil(ceil(O / B) / g), y, x, input slice of B
// channels, output slice in group, input lane, output lane.
template <int B, DataType S, typename T>
absl::Status RearrangeGrouped(const Tensor<OHWI, S>& weights,
                              int out_group_size, absl::Span<T> destination,
                              T pad) {
  // Checked before g is used as a divisor below.
  RETURN_IF_ERROR(CheckGroupSize(out_group_size));
  const OHWI& shape = weights.shape;
  const int64_t g = out_group_size;
  // Example: 20 outputs with B = 4 and g = 2 are 5 slices in 3 groups, so 24 output channels are
  // written and the last 4 are pad.
  const int64_t groups = DivideRoundUp(DivideRoundUp(shape.o, B), g);
  const int64_t is = DivideRoundUp(shape.i, B);
  RETURN_IF_ERROR(CheckBlockArguments(
      weights, groups * g * B * B * is * shape.h * shape.w, destination));
  int64_t counter = 0;
  for (int64_t group = 0; group < groups; ++group) {
    for (int y = 0; y < shape.h; ++y) {
      for (int x = 0; x < shape.w; ++x) {
        for (int64_t s = 0; s < is; ++s) {
          for (int64_t q = 0; q < g; ++q) {
            for (int j = 0; j < B; ++j) {
              for (int k = 0; k < B; ++k) {
                // Output lane k of slice q in this group; i is input lane j of slice s.
                const int64_t o = B * (group * g + q) + k;
                const int64_t i = B * s + j;
                destination[counter++] =
                    o < shape.o && i < shape.i
                        ? T(weights.data[((o * shape.h + y) * shape.w + x) *
                                             shape.i +
                                         i])
                        : pad;
              }
            }
          }
        }
      }
    }
  }
  return absl::OkStatus();
}

}  // namespace

// The 8 elements past values.size() are not converted from the input; callers wanting only the
// weights cut the result to the input size.
std::vector<half> ConvertF32F16(absl::Span<const float> values) {
  std::vector<half> halves(values.size() + 8);
  for (size_t i = 0; i < values.size(); ++i) halves[i] = half(values[i]);
  return halves;
}

template <DataType S, typename T>
absl::Status RearrangeWeightsToOHWIOGroupI4O4(const Tensor<OHWI, S>& weights,
                                              int out_group_size,
                                              absl::Span<T> destination,
                                              T pad) {
  // The grouped order with lanes of 4; RearrangeWeightsToOSpatialIOGroupI8O8 below is the same
  // order with lanes of 8.
  return RearrangeGrouped<4>(weights, out_group_size, destination, pad);
}

template <DataType S, typename T>
absl::Status RearrangeWeightsToOSpatialIOGroupI8O8(
    const Tensor<OHWI, S>& weights, int out_group_size,
    absl::Span<T> destination, T pad) {
  return RearrangeGrouped<8>(weights, out_group_size, destination, pad);
}

template <DataType S, typename T>
absl::Status RearrangeWeightsToOICustomSpatialI4O4(
    const Tensor<OHWI, S>& weights, const std::vector<int>& spatial_remap,
    absl::Span<T> destination, T pad) {
  return RearrangeCustomSpatial<S, T, true>(weights, spatial_remap,
                                            destination, pad);
}

template <DataType S, typename T>
absl::Status RearrangeWeightsToOICustomSpatialO4I4(
    const Tensor<OHWI, S>& weights, const std::vector<int>& spatial_remap,
    absl::Span<T> destination, T pad) {
  return RearrangeCustomSpatial<S, T, false>(weights, spatial_remap,
                                             destination, pad);
}

template <typename T>
absl::Status Reshape(absl::Span<const T> source, const OHWI& shape,
                     int out_group_size, const std::array<int, 6>& permutation,
                     T pad, absl::Span<T> destination) {
  RETURN_IF_ERROR(CheckGroupSize(out_group_size));
  RETURN_IF_ERROR(CheckShape(shape, source.size()));
  // Sorting a copy and comparing with 0 to 5 refuses any repeated or out-of-range axis, e.g. {0,
  // 0, 1, 2, 3, 4} fails at k = 1.
  std::array<int, 6> sorted = permutation;
  std::sort(sorted.begin(), sorted.end());
  for (int k = 0; k < 6; ++k) {
    if (sorted[k] != k) {
      return absl::InvalidArgumentError(
          "The permutation must hold each axis 0 to 5 once");
    }
  }
  const int64_t g = out_group_size;
  // Outputs round up to whole groups of 4 * g and inputs to whole slices: 6 outputs with g = 2
  // give 8, and 5 inputs give 8.
  const int64_t o_aligned = 4 * g * DivideRoundUp(shape.o, 4 * g);
  const int64_t i_aligned = 4 * DivideRoundUp(shape.i, 4);
  const int64_t positions = static_cast<int64_t>(shape.h) * shape.w;
  const int64_t total = o_aligned * positions * i_aligned;
  RETURN_IF_ERROR(CheckRoom(total, destination.size()));
  if (total == 0) return absl::OkStatus();
  const T* dense = source.data();
  std::vector<T> padded;
  // Unaligned sizes are first copied into a pad-filled buffer: each (output, position) row of
  // shape.i values lands at the start of a row of i_aligned, and rows past shape.o * positions
  // stay pad.
  if (o_aligned != shape.o || i_aligned != shape.i) {
    padded.assign(total, pad);
    for (int64_t row = 0; row < shape.o * positions; ++row) {
      std::copy_n(source.data() + row * shape.i, shape.i,
                  padded.data() + row * i_aligned);
    }
    dense = padded.data();
  }
  // With the O-major source, output channel o splits as (group, slice in group, lane) = (o / (4g),
  // o / 4 % g, o % 4).
  TransposeSixAxes(dense,
                   {o_aligned / (4 * g), g, 4, positions, i_aligned / 4, 4},
                   permutation, destination.data());
  return absl::OkStatus();
}

absl::Status RearrangeWeights(const Tensor<OHWI, DataType::FLOAT32>& weights,
                              const WeightsDescription& desc,
                              absl::Span<uint8_t> destination) {
  // Float weights may be stored as float or half, padded with zero; other storage types are
  // refused.
  switch (desc.type) {
    case DataType::FLOAT32:
      return RearrangeTyped(weights, desc, 0.0f, destination);
    case DataType::FLOAT16:
      return RearrangeTyped(weights, desc, half(0.0f), destination);
    default:
      return absl::InvalidArgumentError(
          absl::StrCat("Float weights cannot be stored as ",
                       ToString(desc.type)));
  }
}

absl::Status RearrangeWeights(const Tensor<OHWI, DataType::UINT8>& weights,
                              const WeightsDescription& desc,
                              absl::Span<uint8_t> destination, uint8_t pad) {
  // Bytes are copied unchanged whether the layout is tagged UINT8 or INT8; pad comes from the
  // caller.
  if (desc.type != DataType::UINT8 && desc.type != DataType::INT8) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Byte weights cannot be stored as ", ToString(desc.type)));
  }
  return RearrangeTyped(weights, desc, pad, destination);
}

absl::Status RearrangeWeightsInt8AsUint8(
    const Tensor<OHWI, DataType::INT8>& weights,
    const WeightsDescription& desc, absl::Span<uint8_t> destination,
    int offset, int pad) {
  Tensor<OHWI, DataType::UINT8> bytes;
  bytes.id = weights.id;
  bytes.shape = weights.shape;
  bytes.data.resize(weights.data.size());
  // Value plus offset is taken in int and cut to its low byte: with offset 128, -128 becomes 0 and
  // 127 becomes 255; with offset 0, -1 becomes 255.
  for (size_t i = 0; i < weights.data.size(); ++i) {
    bytes.data[i] = static_cast<uint8_t>((weights.data[i] + offset) & 0xFF);
  }
  // pad is cut to a byte the same way, and desc.type must still be UINT8 or INT8.
  return RearrangeWeights(bytes, desc, destination,
                          static_cast<uint8_t>(pad & 0xFF));
}

// The block functions are templates defined in this file, so other files can link only the pairs
// instantiated here: float to float, float to half and byte to byte.
#define SORVANE_WEIGHTS_BLOCKS(S, T)                                        \
  template absl::Status RearrangeWeightsToOHWIOGroupI4O4<S, T>(             \
      const Tensor<OHWI, S>&, int, absl::Span<T>, T);                       \
  template absl::Status RearrangeWeightsToOSpatialIOGroupI8O8<S, T>(        \
      const Tensor<OHWI, S>&, int, absl::Span<T>, T);                       \
  template absl::Status RearrangeWeightsToOICustomSpatialI4O4<S, T>(        \
      const Tensor<OHWI, S>&, const std::vector<int>&, absl::Span<T>, T);   \
  template absl::Status RearrangeWeightsToOICustomSpatialO4I4<S, T>(        \
      const Tensor<OHWI, S>&, const std::vector<int>&, absl::Span<T>, T);

SORVANE_WEIGHTS_BLOCKS(DataType::FLOAT32, float)
SORVANE_WEIGHTS_BLOCKS(DataType::FLOAT32, half)
SORVANE_WEIGHTS_BLOCKS(DataType::UINT8, uint8_t)
#undef SORVANE_WEIGHTS_BLOCKS

template absl::Status Reshape<float>(absl::Span<const float>, const OHWI&, int,
                                     const std::array<int, 6>&, float,
                                     absl::Span<float>);
template absl::Status Reshape<half>(absl::Span<const half>, const OHWI&, int,
                                    const std::array<int, 6>&, half,
                                    absl::Span<half>);
template absl::Status Reshape<uint8_t>(absl::Span<const uint8_t>, const OHWI&,
                                       int, const std::array<int, 6>&, uint8_t,
                                       absl::Span<uint8_t>);

}  // namespace sorvane
