/*
 * Expands a checked sparse encoding into zero-filled row-major data, and dequantises per-channel
 * constants. CheckLevels validates the encoding against the dense shape and turns it into a Levels
 * record: each dense dimension, plus one inner dimension per block, each with its size.
 * DensifySparseTensor relies on that record and walks the levels recursively, mapping each stored
 * value to a dense offset. Both templates are explicitly instantiated for a fixed set of element
 * types.
 */
#include "compat/tflite/sparsity.h"

#include <algorithm>
#include <functional>

#include "absl/strings/str_cat.h"

namespace tflite {
namespace {

std::vector<int> ToVector(const TfLiteIntArray* a) {
  if (a == nullptr) return {};
  return std::vector<int>(a->data, a->data + a->size);
}

// The checked form of a sparse encoding.
struct Levels {
  int rank = 0;                    // dense dims
  std::vector<int> traversal;      // level -> expanded dim
  std::vector<int> block_map;      // block b -> dense dim
  // Expanded dims 0..rank-1 count the blocks along each dense dim, or hold its full size when
  // unblocked; dim rank+b is block b's inner extent.
  std::vector<int> expanded_size;  // expanded dim -> size
  std::vector<int> block_of_dim;   // dense dim -> block or -1
};

absl::Status Invalid(const std::string& what) {
  return absl::InvalidArgumentError(absl::StrCat("Bad sparsity: ", what));
}

absl::Status CheckLevels(const TfLiteSparsity& sparsity,
                         const std::vector<int>& shape, int64_t num_values,
                         Levels* levels) {
  levels->rank = static_cast<int>(shape.size());
  levels->traversal = ToVector(sparsity.traversal_order);
  levels->block_map = ToVector(sparsity.block_map);
  const int n = static_cast<int>(levels->traversal.size());
  const int blocks = static_cast<int>(levels->block_map.size());
  // Each block adds one level, so a rank-2 tensor with one block needs three traversal entries and
  // three metadata entries.
  if (n != levels->rank + blocks || sparsity.dim_metadata_size != n ||
      sparsity.dim_metadata == nullptr || n == 0) {
    return Invalid("level counts do not match the tensor's rank");
  }
  std::vector<int> seen(n, 0);
  for (int d : levels->traversal) {
    // The traversal must be a permutation of 0..n-1; seen catches repeats and gaps.
    if (d < 0 || d >= n || seen[d]++) return Invalid("traversal order");
  }
  levels->block_of_dim.assign(levels->rank, -1);
  for (int b = 0; b < blocks; ++b) {
    const int d = levels->block_map[b];
    // A dense dim may be split by at most one block.
    if (d < 0 || d >= levels->rank || levels->block_of_dim[d] != -1) {
      return Invalid("block map");
    }
    levels->block_of_dim[d] = b;
  }
  for (int d : shape) {
    if (d < 0) return Invalid("negative dimension");
  }
  // Block sizes are the dense sizes of the block levels.
  levels->expanded_size.assign(n, 0);
  std::vector<int> level_of_dim(n);
  // Inverts the traversal so the metadata of block b's inner dim can be found by its level.
  for (int l = 0; l < n; ++l) level_of_dim[levels->traversal[l]] = l;
  for (int b = 0; b < blocks; ++b) {
    const TfLiteDimensionMetadata& m =
        sparsity.dim_metadata[level_of_dim[levels->rank + b]];
    const int d = levels->block_map[b];
    if (m.format != kTfLiteDimDense || m.dense_size <= 0 ||
        shape[d] % m.dense_size != 0) {
      return Invalid("block size");
    }
    levels->expanded_size[levels->rank + b] = m.dense_size;
  }
  // With shape [4, 6], block_map [1] and block size 3, expanded_size ends as [4, 2, 3].
  for (int d = 0; d < levels->rank; ++d) {
    const int b = levels->block_of_dim[d];
    levels->expanded_size[d] =
        b < 0 ? shape[d] : shape[d] / levels->expanded_size[levels->rank + b];
  }
  // Walk the segment arrays level by level: each must cover the positions
  // of the level above, rise monotonically and stay inside its indices.
  int64_t positions = 1;
  for (int l = 0; l < n; ++l) {
    const TfLiteDimensionMetadata& m = sparsity.dim_metadata[l];
    const int size = levels->expanded_size[levels->traversal[l]];
    if (m.format == kTfLiteDimDense) {
      if (m.dense_size != size) return Invalid("dense level size");
      // positions counts the slots reached at this level; a dense level multiplies them, so 4 rows
      // of 2 give 8.
      positions *= size;
      continue;
    }
    if (m.format != kTfLiteDimSparseCSR || m.array_segments == nullptr ||
        m.array_indices == nullptr || m.array_segments->size < positions + 1) {
      return Invalid("sparse level arrays");
    }
    const int* seg = m.array_segments->data;
    if (seg[0] != 0) return Invalid("segments must start at 0");
    for (int64_t p = 0; p < positions; ++p) {
      if (seg[p + 1] < seg[p]) return Invalid("segments must not fall");
    }
    if (seg[positions] > m.array_indices->size) {
      return Invalid("segments beyond the indices");
    }
    for (int i = 0; i < seg[positions]; ++i) {
      const int index = m.array_indices->data[i];
      if (index < 0 || index >= size) return Invalid("index out of range");
    }
    // After a CSR level the slots are its stored entries, seg[positions] of them; the last level's
    // slots index values, hence the check below.
    positions = seg[positions];
  }
  if (positions > num_values) return Invalid("fewer values than positions");
  return absl::OkStatus();
}

}  // namespace

template <typename T>
absl::Status DensifySparseTensor(const TfLiteSparsity& sparsity,
                                 const std::vector<int>& dense_shape,
                                 const T* values, int64_t num_values,
                                 std::vector<T>* dense) {
  Levels levels;
  if (absl::Status s = CheckLevels(sparsity, dense_shape, num_values, &levels);
      !s.ok()) {
    return s;
  }
  int64_t elements = 1;
  for (int d : dense_shape) elements *= d;
  dense->assign(elements, T(0));
  const int n = static_cast<int>(levels.traversal.size());
  std::vector<int> coord(n, 0);  // by expanded dim
  // walk(level, position) visits every stored slot; at the last level the position is the index
  // into values.
  std::function<void(int, int64_t)> walk = [&](int level, int64_t position) {
    if (level == n) {
      int64_t offset = 0;
      for (int d = 0; d < levels.rank; ++d) {
        const int b = levels.block_of_dim[d];
        // A blocked coordinate joins the block number and the offset inside the block: block 1 of
        // size 3 with inner coordinate 2 gives 5 along that dense dim.
        const int64_t c = b < 0
                              ? coord[d]
                              : static_cast<int64_t>(coord[d]) *
                                        levels.expanded_size[levels.rank + b] +
                                    coord[levels.rank + b];
        // Row-major accumulation over the dense dims, outermost first.
        offset = offset * dense_shape[d] + c;
      }
      (*dense)[offset] = values[position];
      return;
    }
    const TfLiteDimensionMetadata& m = sparsity.dim_metadata[level];
    const int dim = levels.traversal[level];
    if (m.format == kTfLiteDimDense) {
      for (int i = 0; i < m.dense_size; ++i) {
        coord[dim] = i;
        // Dense child slots are numbered as in CheckLevels' positions product, so the next level's
        // segments line up.
        walk(level + 1, position * m.dense_size + i);
      }
      return;
    }
    for (int i = m.array_segments->data[position];
         i < m.array_segments->data[position + 1]; ++i) {
      coord[dim] = m.array_indices->data[i];
      // A CSR child slot is the entry's index in array_indices, which is what the next level's
      // segments are read by.
      walk(level + 1, i);
    }
  };
  walk(0, 0);
  return absl::OkStatus();
}

// Only float and uint16_t are instantiated here; other element types have no definition to link
// against.
template absl::Status DensifySparseTensor<float>(const TfLiteSparsity&,
                                                 const std::vector<int>&,
                                                 const float*, int64_t,
                                                 std::vector<float>*);
template absl::Status DensifySparseTensor<uint16_t>(const TfLiteSparsity&,
                                                    const std::vector<int>&,
                                                    const uint16_t*, int64_t,
                                                    std::vector<uint16_t>*);

template <typename Q>
absl::Status PerChannelDequantize(const TfLiteAffineQuantization& params,
                                  const std::vector<int>& dims, const Q* q,
                                  float* out) {
  const int axis = params.quantized_dimension;
  if (axis < 0 || axis >= static_cast<int>(dims.size()) ||
      params.scale == nullptr || params.scale->size != dims[axis]) {
    return absl::InvalidArgumentError(
        absl::StrCat("Bad per-channel quantization axis: ", axis));
  }
  const int channels = dims[axis];
  const TfLiteIntArray* zp = params.zero_point;
  // Either one zero point serves every channel, or there is one per channel.
  if (zp == nullptr || (zp->size != 1 && zp->size != channels)) {
    return absl::InvalidArgumentError(
        "Per-channel zero points do not match the channels");
  }
  // Row-major order runs outer, then channel, then inner. For dims [2, 3, 4] and axis 1, outer is
  // 2 and inner is 4, so element 6 lies in channel 1.
  int64_t inner = 1, outer = 1;
  for (size_t d = axis + 1; d < dims.size(); ++d) inner *= dims[d];
  for (int d = 0; d < axis; ++d) outer *= dims[d];
  int64_t i = 0;
  for (int64_t o = 0; o < outer; ++o) {
    for (int c = 0; c < channels; ++c) {
      const float scale = params.scale->data[c];
      const int zero_point = zp->data[zp->size == 1 ? 0 : c];
      for (int64_t k = 0; k < inner; ++k, ++i) {
        // Widening to int32_t keeps the subtraction signed for every Q: a uint8_t 3 with zero
        // point 128 gives -125 before scaling.
        out[i] = scale * (static_cast<int32_t>(q[i]) - zero_point);
      }
    }
  }
  return absl::OkStatus();
}

// Only int8_t, uint8_t and int32_t inputs are instantiated.
template absl::Status PerChannelDequantize<int8_t>(
    const TfLiteAffineQuantization&, const std::vector<int>&, const int8_t*,
    float*);
template absl::Status PerChannelDequantize<uint8_t>(
    const TfLiteAffineQuantization&, const std::vector<int>&, const uint8_t*,
    float*);
template absl::Status PerChannelDequantize<int32_t>(
    const TfLiteAffineQuantization&, const std::vector<int>&, const int32_t*,
    float*);

}  // namespace tflite
