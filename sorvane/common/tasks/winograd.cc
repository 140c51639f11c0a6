/*
 * Builds the parts of a Winograd 3x3 convolution with 4x4 output tiles: transform matrices derived
 * from a set of interpolation points ending at infinity, the weight transform, and two GPU
 * kernels. The input kernel reads a 6x6 source patch per tile, forms Bt·d·Btᵀ and writes the 36
 * values into one destination column. The output kernel reads those 36 values per tile, forms
 * At·m·Atᵀ plus bias and writes up to 16 pixels. Matrices and weights both derive from FillPoints,
 * so they share points for a given n. Each Create function checks the definition, generates the
 * code in the constructor, then registers tensors, padding, matrix buffers and tile arguments;
 * tile counts and grids come from the tensors bound later.
 */
#include "sorvane/common/tasks/winograd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/task/work_group_picking.h"
#include "sorvane/common/tasks/weights_upload.h"
#include "sorvane/common/types.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// A point in homogeneous form: a finite a is (a, 1), infinity (1, 0).
struct Point2d {
  float x;
  float y;
};

// Returns n points for an even n: 0, then n - 2 finite values in ± pairs, then infinity last.
// Sizes 8 and 10 use fixed lists. Any other n uses multiples of one constant, so n = 6 gives 0,
// ±0.70710677, ±1.41421354 and infinity.
std::vector<Point2d> FillPoints(int n) {
  constexpr float kInf[] = {1.0f, 0.0f};
  std::vector<float> values;
  if (n == 8) {
    values = {0.0f, 0.6f, 1.1f, 1.6f, -0.6f, -1.1f, -1.6f};
  } else if (n == 10) {
    values = {0.0f,  0.5f,  0.9f,          10.0f / 9.0f, 2.0f,
              -0.5f, -0.9f, -10.0f / 9.0f, -2.0f};
  } else {
    values.push_back(0.0f);
    // (n - 1) / 2 pairs: for n = 6 that is two pairs, which together with 0 and infinity make 6
    // points.
    for (int i = 1; i <= (n - 1) / 2; ++i) {
      const float a = static_cast<float>(i) * 0.70710677f;
      values.push_back(a);
      values.push_back(-a);
    }
  }
  std::vector<Point2d> points;
  for (float v : values) points.push_back({v, 1.0f});
  points.push_back({kInf[0], kInf[1]});
  return points;
}

// 0^0 = 1, as std::pow gives.
std::vector<float> Vandermonde(const std::vector<Point2d>& points, int h) {
  const int n = static_cast<int>(points.size());
  std::vector<float> v(static_cast<size_t>(h) * n);
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < n; ++i) {
      const double value =
          std::pow(static_cast<double>(points[i].x), j) *
          std::pow(static_cast<double>(points[i].y), h - 1 - j);
      v[j * n + i] = static_cast<float>(value);
    }
  }
  return v;
}

// Gauss-Jordan without pivot search: rows 0 and n - 1 are unit vectors
// already (points 0 and infinity) and the point sets keep the other pivots
// non-zero.
std::vector<float> InverseByElimination(std::vector<float> v, int n) {
  std::vector<float> r(static_cast<size_t>(n) * n, 0.0f);
  for (int i = 0; i < n; ++i) r[i * n + i] = 1.0f;
  for (int p = 1; p < n - 1; ++p) {
    const float e = 1.0f / v[p * n + p];
    // The pivot row is scaled from column p on, because its earlier columns are already zero by
    // this step. r is scaled in full, since its entries fill in densely.
    for (int c = p; c < n; ++c) v[p * n + c] *= e;
    for (int c = 0; c < n; ++c) r[p * n + c] *= e;
    for (int row = 0; row < n; ++row) {
      if (row == p) continue;
      // Every other row, rows 0 and n - 1 included, subtracts f times the pivot row. std::fma
      // rounds each update once.
      const float f = -v[row * n + p];
      for (int c = p; c < n; ++c) {
        v[row * n + c] = std::fma(f, v[p * n + c], v[row * n + c]);
      }
      for (int c = 0; c < n; ++c) {
        r[row * n + c] = std::fma(f, r[p * n + c], r[row * n + c]);
      }
    }
  }
  return r;
}

// `read`, or zero outside the axes the source does not clamp to zero
// itself: selected, not multiplied by the flag, since the clamped edge may
// hold an Inf and 0 * Inf is NaN.
std::string WinogradGuardedRead(const std::string& read, bool mask_x,
                                bool mask_y) {
  const char* check = mask_x && mask_y ? "in_y && in_x"
                      : mask_x         ? "in_x"
                      : mask_y         ? "in_y"
                                       : nullptr;
  if (check == nullptr) return read;
  return absl::StrCat(check, " ? ", read, " : ucl::Init<Type>(0.0f)");
}

// Each occurrence of "Type" in the generated code becomes the 4-wide type of the given data type,
// replaced in one pass.
void ReplaceWinogradTypes(DataType type, std::string* code) {
  *code = ReplaceAllInOnePass(*code, {{"Type", ToUclDataType(type, 4)}});
}

}  // namespace

// Both kernels index source 0 and destination 0 without checks, so their Create functions call
// this before constructing them.
absl::Status CheckTransformDefinition(const OperationDef& definition) {
  if (definition.src_tensors.empty() || definition.dst_tensors.empty()) {
    return absl::InvalidArgumentError(
        "A Winograd transform takes a source and a destination");
  }
  return absl::OkStatus();
}

// Emits the kernel opening and the first index. With a batch axis, global id 0 runs over tiles
// times batch: the batch is linear_id % Batch() and the index is linear_id / Batch(), with the
// suffix appended. For example, name X with suffix " * 4" gives "(linear_id /
// args.dst_tensor.Batch()) * 4". Without a batch axis the suffix follows the global id directly.
std::string WinogradKernelHead(const OperationDef& definition,
                               const std::string& name,
                               const std::string& suffix) {
  std::string c = "MAIN_FUNCTION($0) {\n";
  if (definition.dst_tensors[0].HasAxis(Axis::BATCH)) {
    const std::string id = "linear_id / args.dst_tensor.Batch()";
    c += "  int linear_id = ucl::GetGlobalId<0>();\n";
    absl::StrAppend(&c, "  int ", name, " = ",
                    suffix.empty() ? id : absl::StrCat("(", id, ")"), suffix,
                    ";\n");
    c += "  int B = linear_id % args.dst_tensor.Batch();\n";
    c += "  args.src_tensor.SetBatchRef(B);\n";
    c += "  args.dst_tensor.SetBatchRef(B);\n";
  } else {
    absl::StrAppend(&c, "  int ", name, " = ucl::GetGlobalId<0>()", suffix,
                    ";\n");
  }
  return c;
}

absl::Status CheckWinogradTileSize(int n) {
  if (n < 4 || n % 2 != 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("A Winograd tile size is even and at least 4; it is ", n));
  }
  return absl::OkStatus();
}

// An h x n matrix over the points of FillPoints(n).
absl::StatusOr<std::vector<float>> GetTransposedMatrixForWinograd(int n,
                                                                  int h) {
  RETURN_IF_ERROR(CheckWinogradTileSize(n));
  if (h < 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("A Winograd matrix of ", h, " rows"));
  }
  return Vandermonde(FillPoints(n), h);
}

// For n = 6 this is 4 rows of 6, and the output kernel reads element (r, y) at index y + 6r.
absl::StatusOr<std::vector<float>> AtMatrixForWinograd3x3TileNxN(int n) {
  return GetTransposedMatrixForWinograd(n, n - 2);
}

// The inverse of the square n x n matrix; for n = 6 that is 36 values.
absl::StatusOr<std::vector<float>> BtMatrixForWinograd3x3TileNxN(int n) {
  ASSIGN_OR_RETURN(std::vector<float> v, GetTransposedMatrixForWinograd(n, n));
  return InverseByElimination(std::move(v), n);
}

// Qualifies only a 3x3 kernel with unit stride and dilation and a single group.
bool IsSuitableForWinograd3x3(const Convolution2DAttributes& attr) {
  return attr.weights.shape.w == 3 && attr.weights.shape.h == 3 &&
         attr.dilations == HW(1, 1) && attr.strides == HW(1, 1) &&
         attr.groups == 1;
}

bool IsRecommendedForWinograd3x3TileNxN(const Convolution2DAttributes& attr,
                                        const GpuInfo& gpu_info,
                                        const BHWC& dst_shape, int n) {
  if (!CheckWinogradTileSize(n).ok()) return false;
  // A CPU-type device runs the direct CPU-device convolution faster than the
  // three Winograd kernels: the transforms' texel traffic costs more there
  // than the multiply-adds they save.
  if (gpu_info.IsCpuDevice()) return false;
  // Each tile yields inner x inner output pixels. With n = 6 that is 4x4, so a 1x32x32 destination
  // has 8 x 8 = 64 tiles.
  const int64_t inner = n - 2;
  const int64_t src_slices = DivideRoundUp(attr.weights.shape.i, 4);
  const int64_t dst_slices = DivideRoundUp(attr.weights.shape.o, 4);
  const int64_t total_tiles = static_cast<int64_t>(dst_shape.b) *
                              DivideRoundUp(dst_shape.h, inner) *
                              DivideRoundUp(dst_shape.w, inner);
  // By default the check needs 16 source and 16 destination slices (64 channels each) and 32
  // tiles. Adreno raises both slice minimums to 32 and sets the tile minimum by generation to 32,
  // 64 or 128; AMD lowers the destination minimum to 8. So 64 channels in and out with 64 tiles
  // passes by default but fails on Adreno.
  int64_t min_src = 16, min_dst = 16, min_tiles = 32;
  if (gpu_info.IsAdreno()) {
    min_src = min_dst = 32;
    if (gpu_info.adreno_info.IsAdreno3xx()) {
      min_tiles = 32;
    } else if (gpu_info.adreno_info.IsAdreno4xx() ||
               gpu_info.adreno_info.IsAdreno5xx()) {
      min_tiles = 64;
    } else {
      min_tiles = 128;
    }
  } else if (gpu_info.IsAMD()) {
    min_dst = 8;
  }
  return src_slices >= min_src && dst_slices >= min_dst &&
         total_tiles >= min_tiles;
}

// Computes G·w·Gᵀ for every output channel o and input channel c, where G is n x 3. The result has
// shape (o, n, n, i) and keeps the source id. The tile, weights and 3x3 checks all run before the
// destination is touched.
absl::Status RearrangeWeightsToWinograd3x3TileNxN(
    const Tensor<OHWI, DataType::FLOAT32>& weights,
    Tensor<OHWI, DataType::FLOAT32>* transformed, int n) {
  RETURN_IF_ERROR(CheckWinogradTileSize(n));
  RETURN_IF_ERROR(CheckWeightsTensor(weights));
  const OHWI& s = weights.shape;
  if (s.h != 3 || s.w != 3) {
    return absl::InvalidArgumentError(
        absl::StrCat("The Winograd weights transform takes a 3x3 kernel, not ",
                     s.h, "x", s.w));
  }
  const std::vector<Point2d> points = FillPoints(n);
  // G: n rows of (y^2, x*y, x^2), in single precision.
  std::vector<float> g(static_cast<size_t>(n) * 3);
  for (int i = 0; i < n; ++i) {
    g[i * 3 + 0] = points[i].y * points[i].y;
    g[i * 3 + 1] = points[i].x * points[i].y;
    g[i * 3 + 2] = points[i].x * points[i].x;
  }
  transformed->id = weights.id;
  transformed->shape = OHWI(s.o, n, n, s.i);
  // The zero fill sizes the buffer; the loops then overwrite every element.
  transformed->data.assign(static_cast<size_t>(s.o) * n * n * s.i, 0.0f);
  for (int o = 0; o < s.o; ++o) {
    for (int j = 0; j < n; ++j) {
      for (int k = 0; k < n; ++k) {
        for (int c = 0; c < s.i; ++c) {
          float sum = 0.0f;
          for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
              sum += g[j * 3 + a] * g[k * 3 + b] *
                     weights.data[s.LinearIndex({o, a, b, c})];
            }
          }
          transformed->data[transformed->shape.LinearIndex({o, j, k, c})] = sum;
        }
      }
    }
  }
  return absl::OkStatus();
}

// Stores the values in a constant buffer of single elements. For float32 the bytes are copied
// directly; for any other type each value is first converted to half.
void VectorToKernelBufferDesc(const std::vector<float>& values,
                              DataType data_type, BufferDescriptor* desc) {
  desc->element_type = data_type;
  desc->element_size = 1;
  desc->memory_type = MemoryType::CONSTANT;
  desc->attributes.push_back("kernel_global_space");
  const size_t count = values.size();
  if (data_type == DataType::FLOAT32) {
    desc->size = static_cast<int>(count * sizeof(float));
    desc->data.resize(count * sizeof(float));
    std::memcpy(desc->data.data(), values.data(), desc->data.size());
    return;
  }
  // Any other type is carried as float16.
  desc->size = static_cast<int>(count * SizeOf(data_type));
  std::vector<half> halves(values.begin(), values.end());
  desc->data.resize(count * sizeof(half));
  std::memcpy(desc->data.data(), halves.data(), desc->data.size());
}

Winograd4x4To36::Winograd4x4To36(const OperationDef& definition,
                                 const Padding2D& padding,
                                 const GpuInfo& gpu_info)
    : padding_(padding) {
  // Each work item handles one 4x4 tile of one slice. The group is fixed, and it is the only group
  // offered for tuning.
  work_group_size_ = Vec3<int>(8, 4, 1);
  code_ = GetCode(definition, gpu_info);
}

std::string Winograd4x4To36::GetCode(const OperationDef& definition,
                                     const GpuInfo& gpu_info) {
  const TensorDescriptor& src = definition.src_tensors[0];
  // A mask is emitted only on an axis where the source storage cannot itself return zero for
  // out-of-range coordinates.
  const bool mask_x = !src.SupportsZeroClamp(Axis::WIDTH, gpu_info);
  const bool mask_y = !src.SupportsZeroClamp(Axis::HEIGHT, gpu_info);
  std::string c = WinogradKernelHead(definition, "X", " * 4");
  c += "  int Y = ucl::GetGlobalId<1>() * 4;\n";
  c += "  int S = ucl::GetGlobalId<2>();\n";
  // Items beyond the tile counts leave here without writing.
  c += "  if (X / 4 >= args.tiles_x || Y / 4 >= args.tiles_y) return;\n";
  c += "  Type I[6][6];\n";
  c += "  for (int y = 0; y < 6; ++y) {\n";
  c += "    for (int x = 0; x < 6; ++x) {\n";
  c += "      I[y][x] = ucl::Init<Type>(0.0f);\n";
  c += "    }\n";
  c += "  }\n";
  for (int y = 0; y < 6; ++y) {
    c += "  {\n";
    absl::StrAppend(&c, "    int coord_y = Y + ", y, " + args.padding_y;\n");
    if (mask_y) {
      c += "    bool in_y = coord_y >= 0 && coord_y < "
           "args.src_tensor.Height();\n";
      c += "    coord_y = clamp(coord_y, 0, args.src_tensor.Height() - 1);\n";
    }
    for (int x = 0; x < 6; ++x) {
      c += "    {\n";
      absl::StrAppend(&c, "      int coord_x = X + ", x,
                      " + args.padding_x;\n");
      if (mask_x) {
        c += "      bool in_x = coord_x >= 0 && coord_x < "
             "args.src_tensor.Width();\n";
        c += "      coord_x = clamp(coord_x, 0, args.src_tensor.Width()-1);\n";
      }
      absl::StrAppend(
          &c, "      Type src = ",
          WinogradGuardedRead("args.src_tensor.Read(coord_x, coord_y, S)",
                              mask_x, mask_y),
          ";\n");
      for (int k = 0; k < 6; ++k) {
        absl::StrAppend(&c, "      I[", k, "][", x, "] += args.Bt.Read(",
                        y + 6 * k, ") * src;\n");
      }
      c += "    }\n";
    }
    c += "  }\n";
  }
  // The tile index runs row-major over tiles_x and serves as destination x. Each of the 36 values
  // goes to destination y = 6·row + column.
  c += "  int dst_x = Y / 4 * args.tiles_x + X / 4;\n";
  c += "  for (int y = 0; y < 6; ++y) {\n";
  c += "    Type value;\n";
  // Second stage: value (y, x) is the sum of Bt(x, i)·I(y, i), giving Bt·d·Btᵀ.
  for (int x = 0; x < 6; ++x) {
    c += "    value = ucl::Init<Type>(0.0f);\n";
    for (int i = 0; i < 6; ++i) {
      absl::StrAppend(&c, "    value += args.Bt.Read(", 6 * x + i, ") * I[y][",
                      i, "];\n");
    }
    absl::StrAppend(&c, "    args.dst_tensor.Write(value, dst_x, y * 6 + ", x,
                    ", S);\n");
  }
  c += "  }\n";
  c += "}\n";
  ReplaceWinogradTypes(definition.GetDataType(), &c);
  return c;
}

// tiles = ceil((size + both paddings - 2) / 4). A width of 10 with padding 1 on each side gives a
// 10-wide output and 3 tiles. Fails if no source is bound.
absl::Status Winograd4x4To36::BindArguments(ArgumentsBinder* args) {
  if (src_tensors_.empty() || src_tensors_[0] == nullptr) {
    return absl::FailedPreconditionError("The transform has no source bound");
  }
  const GpuSpatialTensor& src = *src_tensors_[0];
  const int tiles_x = static_cast<int>(DivideRoundUp(
      src.Width() + padding_.prepended.w + padding_.appended.w - 2, 4));
  const int tiles_y = static_cast<int>(DivideRoundUp(
      src.Height() + padding_.prepended.h + padding_.appended.h - 2, 4));
  RETURN_IF_ERROR(args->SetInt("tiles_x", tiles_x));
  RETURN_IF_ERROR(args->SetInt("tiles_y", tiles_y));
  return absl::OkStatus();
}

// x covers the tiles across times batch, matching the head's linear_id split, and z covers the
// source slices. Returns zeros while either tensor is unbound.
Vec3<int> Winograd4x4To36::GetGridSize() const {
  if (src_tensors_.empty() || src_tensors_[0] == nullptr ||
      dst_tensors_.empty() || dst_tensors_[0] == nullptr) {
    return Vec3<int>(0, 0, 0);
  }
  const GpuSpatialTensor& src = *src_tensors_[0];
  const int64_t tiles_x = DivideRoundUp(
      src.Width() + padding_.prepended.w + padding_.appended.w - 2, 4);
  const int64_t tiles_y = DivideRoundUp(
      src.Height() + padding_.prepended.h + padding_.appended.h - 2, 4);
  return Vec3<int>(static_cast<int>(tiles_x * dst_tensors_[0]->Batch()),
                   static_cast<int>(tiles_y), src.Slices());
}

// Offers only the fixed group, whatever the tuning type.
void Winograd4x4To36::GetPossibleKernelWorkGroups(
    TuningType, const GpuInfo&, const KernelInfo&,
    std::vector<Vec3<int>>* work_groups) const {
  work_groups->push_back(work_group_size_);
}

absl::StatusOr<Winograd4x4To36> CreateWinograd4x4To36(
    const OperationDef& definition, const Padding2D& padding,
    const GpuInfo& gpu_info) {
  RETURN_IF_ERROR(CheckTransformDefinition(definition));
  Winograd4x4To36 op(definition, padding, gpu_info);
  op.AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op.AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  // The offsets are the negated prepended padding. tiles_x and tiles_y are declared without a
  // value and set by BindArguments.
  op.args_.AddInt("padding_x", -padding.prepended.w);
  op.args_.AddInt("padding_y", -padding.prepended.h);
  op.args_.AddInt("tiles_x");
  op.args_.AddInt("tiles_y");
  // Bt is built for n = 6 and stored in the operation's data type.
  ASSIGN_OR_RETURN(std::vector<float> bt, BtMatrixForWinograd3x3TileNxN(6));
  auto bt_desc = std::make_unique<BufferDescriptor>();
  VectorToKernelBufferDesc(bt, definition.GetDataType(), bt_desc.get());
  op.args_.AddObject("Bt", std::move(bt_desc));
  return op;
}

Winograd36To4x4::Winograd36To4x4(const OperationDef& definition) {
  // The group is fixed, and it is the only one offered for tuning.
  work_group_size_ = Vec3<int>(32, 1, 1);
  code_ = GetCode(definition);
}

std::string Winograd36To4x4::GetCode(const OperationDef& definition) {
  std::string c = WinogradKernelHead(definition, "tile_id", "");
  c += "  int Z = ucl::GetGlobalId<2>();\n";
  // The tile count across comes from the destination width, rounded up. Width 10 gives 3, so tile
  // 5 starts at x 8, y 4.
  c += "  int tiles_count_x = (args.dst_tensor.Width() + 3) / 4;\n";
  c += "  int tile_x = (tile_id % tiles_count_x) * 4;\n";
  c += "  int tile_y = (tile_id / tiles_count_x) * 4;\n";
  c += "  if (tile_x >= args.dst_tensor.Width() || tile_y >= "
       "args.dst_tensor.Height()) return;\n";
  c += "  Type I[4][6];\n";
  c += "  for (int y = 0; y < 4; ++y) {\n";
  c += "    for (int x = 0; x < 6; ++x) {\n";
  c += "      I[y][x] = ucl::Init<Type>(0.0f);\n";
  c += "    }\n";
  c += "  }\n";
  // First stage: At.Read(y + 6r) is element (r, y) of the row-major 4x6 matrix, so I = At·m.
  c += "  for (int y = 0; y < 6; ++y) {\n";
  c += "    for (int x = 0; x < 6; ++x) {\n";
  c += "      Type src = args.src_tensor.Read(tile_id, y * 6 + x, Z);\n";
  c += "      I[0][x] += src * args.At.Read(y);\n";
  c += "      I[1][x] += src * args.At.Read(y + 6);\n";
  c += "      I[2][x] += src * args.At.Read(y + 12);\n";
  c += "      I[3][x] += src * args.At.Read(y + 18);\n";
  c += "    }\n";
  c += "  }\n";
  c += "  Type bias_val = args.biases.Read(Z);\n";
  c += "  for (int y = 0; y < 4; ++y) {\n";
  // Second stage: value (y, x) is the bias plus the sum of At(x, i)·I(y, i). Each of the 16 pixels
  // is written only inside the destination, so an edge tile of a width-10 output writes columns 8
  // and 9 only.
  for (int x = 0; x < 4; ++x) {
    absl::StrAppend(&c, "    if (tile_x + ", x,
                    " < args.dst_tensor.Width() && tile_y + y < "
                    "args.dst_tensor.Height()) {\n");
    c += "      Type value = bias_val;\n";
    for (int i = 0; i < 6; ++i) {
      absl::StrAppend(&c, "      value += args.At.Read(", 6 * x + i,
                      ") * I[y][", i, "];\n");
    }
    absl::StrAppend(&c, "      args.dst_tensor.Write(value, tile_x + ", x,
                    ", tile_y + y, Z);\n");
    c += "    }\n";
  }
  c += "  }\n";
  c += "}\n";
  ReplaceWinogradTypes(definition.GetDataType(), &c);
  return c;
}

Vec3<int> Winograd36To4x4::GetGridSize() const {
  if (src_tensors_.empty() || src_tensors_[0] == nullptr ||
      dst_tensors_.empty() || dst_tensors_[0] == nullptr) {
    return Vec3<int>(0, 0, 0);
  }
  const GpuSpatialTensor& src = *src_tensors_[0];
  // The source width holds one column per tile, and it is multiplied by batch to match the head's
  // split.
  return Vec3<int>(src.Width() * dst_tensors_[0]->Batch(), 1, src.Slices());
}

void Winograd36To4x4::GetPossibleKernelWorkGroups(
    TuningType, const GpuInfo&, const KernelInfo&,
    std::vector<Vec3<int>>* work_groups) const {
  work_groups->push_back(work_group_size_);
}

absl::StatusOr<Winograd36To4x4> CreateWinograd36To4x4(
    const OperationDef& definition,
    const Tensor<Linear, DataType::FLOAT32>& biases) {
  RETURN_IF_ERROR(CheckTransformDefinition(definition));
  Winograd36To4x4 op(definition);
  op.AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op.AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  const TensorDescriptor& src = definition.src_tensors[0];
  // The bias buffer is padded to the larger of the destination channel count and the bias count.
  const int channels = std::max(definition.dst_tensors[0].GetBHWDCShape().c,
                                static_cast<int>(biases.data.size()));
  op.args_.AddObject("biases", std::make_unique<TensorDescriptor>(
                                   CreateConstantLinearTensorDescriptor(
                                       src.GetDataType(), src.GetStorageType(),
                                       PaddedBias(biases, channels))));
  ASSIGN_OR_RETURN(std::vector<float> at, AtMatrixForWinograd3x3TileNxN(6));
  auto at_desc = std::make_unique<BufferDescriptor>();
  VectorToKernelBufferDesc(at, definition.GetDataType(), at_desc.get());
  op.args_.AddObject("At", std::move(at_desc));
  return op;
}

}  // namespace sorvane
