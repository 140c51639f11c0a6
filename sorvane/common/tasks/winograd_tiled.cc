/*
 * Builds and sets up the two GPU kernels of a tiled Winograd 3x3 convolution with tile size n. The
 * forward kernel turns each n x n input tile d into Bt·d·Bt^T. The backward kernel turns each n x
 * n product tile m into At·m·At^T plus bias, which is an (n-2) x (n-2) output block. A work item
 * handles one row of one tile: it unpacks its row of the transform matrix from a padded constant
 * tensor, sums n vectors over the tile's rows, then applies the whole matrix, read from a flat
 * buffer, to those sums. The Create functions check n and the definition, generate the code,
 * declare the arguments and attach both forms of the matrix; BindArguments later fills tile counts
 * and padding from the bound tensors.
 */
#include "sorvane/common/tasks/winograd_tiled.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/task/weights_layout.h"
#include "sorvane/common/task/work_group_picking.h"
#include "sorvane/common/tasks/weights_upload.h"
#include "sorvane/common/tasks/winograd.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// Lane suffixes used to pick scalar k of a vector as lane k % 4.
constexpr char kTiledLanes[] = "xyzw";

// Rows of `rows` x n values, each padded with zeros to 4 * ceil(n / 4), so
// a work item reads its row as whole vectors.
Tensor<Linear, DataType::FLOAT32> PaddedMatrixRows(const std::vector<float>& m,
                                                   int rows, int n) {
  // Vectors per padded row. For n = 6, q = 2, so each row takes 8 floats and a 6 x 6 matrix
  // becomes 48.
  const int q = static_cast<int>(DivideRoundUp(n, 4));
  Tensor<Linear, DataType::FLOAT32> t;
  t.shape = Linear(rows * 4 * q);
  // Zero-filling first leaves the pad lanes (6 and 7 for n = 6) at zero.
  t.data.assign(t.shape.v, 0.0f);
  for (int r = 0; r < rows; ++r) {
    for (int k = 0; k < n; ++k) t.data[r * 4 * q + k] = m[r * n + k];
  }
  return t;
}

std::string FinishTiledCode(std::string code, DataType type, int n) {
  // TILE_SIZE_INNER is the output block edge n - 2, and TILE_SIZE_OUTER is the input tile edge n.
  // Type is the 4-wide vector and ScalarType its element.
  return ReplaceAllInOnePass(code, {{"TILE_SIZE_INNER", std::to_string(n - 2)},
                                    {"TILE_SIZE_OUTER", std::to_string(n)},
                                    {"ScalarType", ToUclDataType(type, 1)},
                                    {"Type", ToUclDataType(type, 4)}});
}

// The tensor of the padded matrix rows, and the matrix inlined for the
// final sums.
void AddTiledMatrix(const std::string& rows_name, const std::string& name,
                    const std::vector<float>& m, int rows, int n,
                    const OperationDef& definition, Arguments* args) {
  // The padded rows take the source's data and storage type, so the kernel reads them like source
  // vectors. The flat buffer takes the definition's data type.
  const TensorDescriptor& src = definition.src_tensors[0];
  args->AddObject(rows_name, std::make_unique<TensorDescriptor>(
                                 CreateConstantLinearTensorDescriptor(
                                     src.GetDataType(), src.GetStorageType(),
                                     PaddedMatrixRows(m, rows, n))));
  auto desc = std::make_unique<BufferDescriptor>();
  VectorToKernelBufferDesc(m, definition.GetDataType(), desc.get());
  args->AddObject(name, std::move(desc));
}

int TiledTiles(int width, int n) {
  // Tiles needed to cover width with steps of n - 2. For width 10 and n = 6 this is ceil(10 / 4) =
  // 3.
  return static_cast<int>(DivideRoundUp(width, n - 2));
}

}  // namespace

std::string Winograd3x3TiledXForward::GetCode(const OperationDef& definition,
                                              const GpuInfo& gpu_info, int n) {
  const TensorDescriptor& src = definition.src_tensors[0];
  // Without hardware zero clamping, every coordinate gets an explicit in-bounds flag and is
  // clamped before the read.
  const bool mask_x = !src.SupportsZeroClamp(Axis::WIDTH, gpu_info);
  const bool mask_y = !src.SupportsZeroClamp(Axis::HEIGHT, gpu_info);
  const int q = static_cast<int>(DivideRoundUp(n, 4));
  std::string c = WinogradKernelHead(definition, "DST_X", "");
  c += "  int DST_Y = ucl::GetGlobalId<1>();\n";
  c += "  int DST_Z = ucl::GetGlobalId<2>();\n";
  // DST_X numbers tiles row-major, tiles_x per row. Tiles overlap by 2, because they step by the
  // inner size but read n columns.
  c += "  int tile_x = (DST_X % args.tiles_x) * TILE_SIZE_INNER;\n";
  c += "  int tile_y = (DST_X / args.tiles_x) * TILE_SIZE_INNER;\n";
  // DST_Y is the row of Bt this item computes, so it must lie in [0, n).
  c += "  if (DST_X >= args.tiles_total || DST_Y >= TILE_SIZE_OUTER || DST_Z "
       ">= args.dst_tensor.Slices()) {\n";
  c += "    return; \n";
  c += "  }\n";
  c += "  Type I0";
  for (int k = 1; k < n; ++k) absl::StrAppend(&c, ", I", k);
  c += ";\n";
  c += "  ScalarType bt_ar[TILE_SIZE_OUTER];\n";
  // Loads row DST_Y of Bt as q vectors. For n = 6 and DST_Y = 3 these are vectors 6 and 7, which
  // hold row 3 plus two zero lanes.
  for (int j = 0; j < q; ++j) {
    absl::StrAppend(&c, "  Type t", j, " = args.bt_non_uniform.Read(DST_Y * ",
                    q, " + ", j, ");\n");
  }
  // From here on DST_Y is the first output row, DST_Y * n. This must come after the Bt row read,
  // which needs the unscaled index.
  c += "  DST_Y *= TILE_SIZE_OUTER;\n";
  for (int k = 0; k < n; ++k) {
    // bt_ar[k] is lane k % 4 of vector k / 4. For example, k = 5 gives t1.y.
    absl::StrAppend(&c, "  bt_ar[", k, "] = t", k / 4, ".",
                    std::string(1, kTiledLanes[k % 4]), std::string(";\n"));
  }
  for (int k = 0; k < n; ++k) {
    // padding_x holds the negated leading padding, so xc0 starts at tile_x minus the left pad.
    absl::StrAppend(&c, "  int xc", k, " = tile_x + args.padding_x + ", k,
                    ";\n");
    if (mask_x) {
      absl::StrAppend(&c, "  bool inx", k, " = (xc", k, " >= 0 && xc", k,
                      " < args.src_tensor.Width());\n");
      absl::StrAppend(&c, "  xc", k, " = clamp(xc", k,
                      ", 0, args.src_tensor.Width() - 1);\n");
    }
  }
  // A tap outside the source is selected away, not multiplied by its flag:
  // the clamped edge may hold an Inf, and 0 * Inf is NaN.
  const auto read = [&](int k) {
    std::string check;
    if (mask_x) check = absl::StrCat("inx", k);
    if (mask_y) absl::StrAppend(&check, check.empty() ? "" : " && ", "iny");
    const std::string value =
        absl::StrCat("args.src_tensor.Read(xc", k, ", yc, DST_Z)");
    return absl::StrCat("    Type src", k, " = ",
                        check.empty()
                            ? value
                            : absl::StrCat(check, " ? ", value,
                                           " : ucl::Init<Type>(0.0f)"),
                        ";\n");
  };
  // Emits the per-row y flag and clamp, then the row's Bt weight. It is placed inside each row
  // block, so iny is scoped to that row.
  const auto row_weight = [&](const std::string& index) {
    std::string w;
    if (mask_y) {
      w += "    bool iny = (yc >= 0 && yc < args.src_tensor.Height());\n";
      w += "    yc = clamp(yc, 0, args.src_tensor.Height() - 1);\n";
    }
    absl::StrAppend(&w, "    ScalarType bt = bt_ar[", index, "];\n");
    return w;
  };
  // F32 on Mali emits a runtime loop over rows with zeroed accumulators. Every other case unrolls
  // n row blocks, where the first block assigns instead of adding.
  const bool loop =
      definition.precision == CalculationsPrecision::F32 && gpu_info.IsMali();
  if (loop) {
    for (int k = 0; k < n; ++k) {
      absl::StrAppend(&c, "  I", k, " = ucl::Init<Type>(0.0f);\n");
    }
    c += "  for (int y = 0; y < TILE_SIZE_OUTER; ++y) {\n";
    c += "    int yc = tile_y + args.padding_y + y;\n";
    c += row_weight("y");
    for (int k = 0; k < n; ++k) {
      c += read(k);
      absl::StrAppend(&c, "    I", k, " += bt * src", k, ";\n");
    }
    c += "  }\n";
  } else {
    // After this, I_k holds sum over y of Bt[DST_Y][y] * d[y][k], which is row DST_Y of Bt·d, one
    // entry per column k.
    for (int y = 0; y < n; ++y) {
      c += "  {\n";
      if (y == 0) {
        c += "    int yc = tile_y + args.padding_y;\n";
      } else {
        absl::StrAppend(&c, "    int yc = tile_y + args.padding_y + (", y,
                        ");\n");
      }
      c += row_weight(std::to_string(y));
      for (int k = 0; k < n; ++k) {
        c += read(k);
        absl::StrAppend(&c, "    I", k, y == 0 ? " = " : " += ", "bt * src", k,
                        ";\n");
      }
      c += "  }\n";
    }
  }
  // Output i is sum over j of Bt[i][j] * I_j, that is (Bt·d·Bt^T)[DST_Y][i]. It is written to row
  // DST_Y * n + i of the tile's column DST_X, giving the n * n layout.
  for (int i = 0; i < n; ++i) {
    c += "  {\n";
    c += "    Type r0 = ucl::Init<Type>(0.0f);\n";
    for (int j = 0; j < n; ++j) {
      absl::StrAppend(&c, "    r0 += args.Bt.Read(", i * n + j, ") * I", j,
                      ";\n");
    }
    c += "    args.dst_tensor.Write(r0, DST_X, DST_Y, DST_Z);\n";
    c += "    DST_Y++;\n";
    c += "  }\n";
  }
  c += "}\n";
  return FinishTiledCode(std::move(c), definition.GetDataType(), n);
}

absl::Status Winograd3x3TiledXForward::BindArguments(ArgumentsBinder* args) {
  if (src_tensors_.empty() || src_tensors_[0] == nullptr) {
    return absl::FailedPreconditionError("The transform has no source bound");
  }
  const GpuSpatialTensor& src = *src_tensors_[0];
  // Tiles span the 3x3 output extent, padded width minus 2. Width 10 with pads 1 and 1 gives 10,
  // which makes 3 tiles for n = 6.
  const int tiles_x =
      TiledTiles(src.Width() + padding_.prepended.w + padding_.appended.w - 2,
                 tile_size_outer_);
  const int tiles_y =
      TiledTiles(src.Height() + padding_.prepended.h + padding_.appended.h - 2,
                 tile_size_outer_);
  // The kernel adds these values, so they are stored negated.
  RETURN_IF_ERROR(args->SetInt("padding_x", -padding_.prepended.w));
  RETURN_IF_ERROR(args->SetInt("padding_y", -padding_.prepended.h));
  // tiles_total has no batch factor, and the kernel returns for DST_X at or past it.
  RETURN_IF_ERROR(args->SetInt("tiles_total", tiles_x * tiles_y));
  RETURN_IF_ERROR(args->SetInt("tiles_x", tiles_x));
  return absl::OkStatus();
}

Vec3<int> Winograd3x3TiledXForward::GetGridSize() const {
  if (dst_tensors_.empty() || dst_tensors_[0] == nullptr) {
    // An unbound destination gives an empty grid rather than a failure.
    return Vec3<int>(0, 0, 0);
  }
  const GpuSpatialTensor& dst = *dst_tensors_[0];
  // The y extent is n, so y covers every row of Bt once per tile.
  return Vec3<int>(dst.Width() * dst.Batch(), tile_size_outer_, dst.Slices());
}

Vec3<int> Winograd3x3TiledXForward::SelectBestWorkGroup(
    const KernelInfo& kernel_info) const {
  const int n = tile_size_outer_;
  // Candidates run from largest to smallest with y equal to n, so a group holds whole tiles. {1,
  // 1, 1} is the final fallback.
  return GetFirstSuitableWorkGroup({{8, n, 4},
                                    {8, n, 2},
                                    {4, n, 2},
                                    {2, n, 2},
                                    {2, n, 1},
                                    {1, n, 1},
                                    {1, 1, 1}},
                                   kernel_info.max_work_group_size);
}

void Winograd3x3TiledXForward::GetPossibleKernelWorkGroups(
    TuningType tuning_type, const GpuInfo& gpu_info,
    const KernelInfo& kernel_info, std::vector<Vec3<int>>* work_groups) const {
  if (gpu_info.IsIntel()) {
    work_groups->push_back(Vec3<int>(4, 6, 1));
  } else if (tuning_type == TuningType::kExhaustive) {
    GetPossibleWorkGroups(tuning_type, gpu_info, kernel_info, grid_size_,
                          work_groups);
  } else {
    work_groups->push_back(SelectBestWorkGroup(kernel_info));
  }
}

absl::StatusOr<Winograd3x3TiledXForward> CreateWinograd3x3TiledXForward(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const Padding2D& padding, int n) {
  RETURN_IF_ERROR(CheckWinogradTileSize(n));
  RETURN_IF_ERROR(CheckTransformDefinition(definition));
  Winograd3x3TiledXForward op;
  op.work_group_size_ = Vec3<int>(32, 1, 1);
  op.tile_size_inner_ = n - 2;
  op.tile_size_outer_ = n;
  op.padding_ = padding;
  // The code is built here with n, and BindArguments only fills the four ints declared below.
  op.code_ = Winograd3x3TiledXForward::GetCode(definition, gpu_info, n);
  op.AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op.AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  op.args_.AddInt("padding_x");
  op.args_.AddInt("padding_y");
  op.args_.AddInt("tiles_total");
  op.args_.AddInt("tiles_x");
  ASSIGN_OR_RETURN(std::vector<float> bt, BtMatrixForWinograd3x3TileNxN(n));
  // Bt is n x n, so all n rows are padded for the per-row reads.
  AddTiledMatrix("bt_non_uniform", "Bt", bt, n, n, definition, &op.args_);
  return op;
}

std::string Winograd3x3TiledXBackward::GetCode(const OperationDef& definition,
                                               const GpuInfo& gpu_info, int n) {
  const int q = static_cast<int>(DivideRoundUp(n, 4));
  std::string c = WinogradKernelHead(definition, "tile_id", "");
  c += "  int DST_Y = ucl::GetGlobalId<1>();\n";
  c += "  int DST_Z = ucl::GetGlobalId<2>();\n";
  // tile_id numbers output tiles row-major. DST_Y, in [0, n - 2), selects both the row of At and
  // the output row within the tile.
  c += "  int tile_x = (tile_id % args.tiles_x) * TILE_SIZE_INNER;\n";
  c += "  int tile_y = (tile_id / args.tiles_x) * TILE_SIZE_INNER + DST_Y;\n";
  // Tiles whose row falls past the height exit early. Columns past the width are filtered per
  // write further down.
  c += "  if (tile_x >= args.dst_tensor.Width() || tile_y >= "
       "args.dst_tensor.Height() || DST_Z >= args.dst_tensor.Slices()) {\n";
  c += "    return; \n";
  c += "  }\n";
  c += "  Type I0";
  for (int k = 1; k < n; ++k) absl::StrAppend(&c, ", I", k);
  c += ";\n";
  c += "  ScalarType at_ar[TILE_SIZE_OUTER];\n";
  // Loads row DST_Y of At. Its rows are padded to q vectors just like Bt's, so the index pattern
  // is the same.
  for (int j = 0; j < q; ++j) {
    absl::StrAppend(&c, "  Type t0", j, " = args.at_non_uniform.Read(DST_Y * ",
                    q, " + ", j, ");\n");
  }
  for (int k = 0; k < n; ++k) {
    absl::StrAppend(&c, "  at_ar[", k, "] = t0", k / 4, ".",
                    std::string(1, kTiledLanes[k % 4]), std::string(";\n"));
  }
  const bool loop =
      definition.precision == CalculationsPrecision::F32 && gpu_info.IsMali();
  if (loop) {
    for (int k = 0; k < n; ++k) {
      absl::StrAppend(&c, "  I", k, " = ucl::Init<Type>(0.0f);\n");
    }
    c += "  for (int y = 0; y < TILE_SIZE_OUTER; ++y) {\n";
    c += "    ScalarType at = at_ar[y];\n";
    for (int k = 0; k < n; ++k) {
      // Source height index y * n + k is element (y, k) of the tile's n x n product, stored in the
      // forward layout.
      absl::StrAppend(&c, "    Type src", k,
                      " = args.src_tensor.Read(tile_id, y * TILE_SIZE_OUTER + ",
                      k, ", DST_Z);\n");
      absl::StrAppend(&c, "    I", k, " += at * src", k, ";\n");
    }
    c += "  }\n";
  } else {
    for (int l = 0; l < n; ++l) {
      c += "  {\n";
      absl::StrAppend(&c, "    ScalarType at = at_ar[", l, "];\n");
      for (int k = 0; k < n; ++k) {
        absl::StrAppend(&c, "    Type src", k,
                        " = args.src_tensor.Read(tile_id, ", l * n + k,
                        ", DST_Z);\n");
        absl::StrAppend(&c, "    I", k, l == 0 ? " = " : " += ", "at * src", k,
                        ";\n");
      }
      c += "  }\n";
    }
  }
  // The bias of slice DST_Z starts every output sum.
  c += "  Type bias_val = args.biases.Read(DST_Z);\n";
  // Output i is the bias plus (At·m·At^T)[DST_Y][i]. It is written at column tile_x + i, and
  // columns past the width are skipped on the last tile.
  for (int i = 0; i < n - 2; ++i) {
    c += "  if (tile_x < args.dst_tensor.Width()) {\n";
    c += "    Type r0 = bias_val;\n";
    for (int j = 0; j < n; ++j) {
      absl::StrAppend(&c, "    r0 += args.At.Read(", i * n + j, ") * I", j,
                      ";\n");
    }
    c += "    args.dst_tensor.Write(r0, tile_x, tile_y, DST_Z);\n";
    c += "    tile_x++;\n";
    c += "  }\n";
  }
  c += "}\n";
  return FinishTiledCode(std::move(c), definition.GetDataType(), n);
}

absl::Status Winograd3x3TiledXBackward::BindArguments(ArgumentsBinder* args) {
  if (dst_tensors_.empty() || dst_tensors_[0] == nullptr) {
    return absl::FailedPreconditionError(
        "The transform has no destination bound");
  }
  // The tile count must match the forward transform's count along x, since both come from the same
  // division by n - 2.
  return args->SetInt("tiles_x",
                      TiledTiles(dst_tensors_[0]->Width(), tile_size_outer_));
}

Vec3<int> Winograd3x3TiledXBackward::GetGridSize() const {
  if (dst_tensors_.empty() || dst_tensors_[0] == nullptr) {
    return Vec3<int>(0, 0, 0);
  }
  const GpuSpatialTensor& dst = *dst_tensors_[0];
  // Computed in 64 bits before the narrowing cast. For a 10 x 10 destination with n = 6, this is 3
  // * 3 = 9 tiles per batch.
  const int64_t tiles = DivideRoundUp(dst.Width(), tile_size_inner_) *
                        DivideRoundUp(dst.Height(), tile_size_inner_) *
                        dst.Batch();
  return Vec3<int>(static_cast<int>(tiles), tile_size_inner_, dst.Slices());
}

Vec3<int> Winograd3x3TiledXBackward::SelectBestWorkGroup(
    const KernelInfo& kernel_info) const {
  // Candidates keep y at 4, down to 2 and then 1, trading x before y. The first one
  // GetFirstSuitableWorkGroup accepts under the kernel's limit is returned.
  return GetFirstSuitableWorkGroup({{32, 4, 2},
                                    {16, 4, 2},
                                    {16, 4, 1},
                                    {8, 4, 1},
                                    {4, 4, 1},
                                    {2, 4, 1},
                                    {1, 4, 1},
                                    {1, 2, 1},
                                    {1, 1, 1}},
                                   kernel_info.max_work_group_size);
}

void Winograd3x3TiledXBackward::GetPossibleKernelWorkGroups(
    TuningType tuning_type, const GpuInfo& gpu_info,
    const KernelInfo& kernel_info, std::vector<Vec3<int>>* work_groups) const {
  if (gpu_info.IsIntel()) {
    work_groups->push_back(Vec3<int>(8, 4, 1));
  } else if (tuning_type == TuningType::kExhaustive) {
    GetPossibleWorkGroups(tuning_type, gpu_info, kernel_info, grid_size_,
                          work_groups);
  } else {
    work_groups->push_back(SelectBestWorkGroup(kernel_info));
  }
}

absl::StatusOr<Winograd3x3TiledXBackward> CreateWinograd3x3TiledXBackward(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const Tensor<Linear, DataType::FLOAT32>& biases, int n) {
  RETURN_IF_ERROR(CheckWinogradTileSize(n));
  RETURN_IF_ERROR(CheckTransformDefinition(definition));
  Winograd3x3TiledXBackward op;
  op.work_group_size_ = Vec3<int>(32, 1, 1);
  op.tile_size_inner_ = n - 2;
  op.tile_size_outer_ = n;
  op.code_ = Winograd3x3TiledXBackward::GetCode(definition, gpu_info, n);
  op.AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op.AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  op.args_.AddInt("tiles_x");
  // The count passed to PaddedBias is the larger of the destination's channels and the bias
  // length. So with a channel count of 0 and 8 biases, it is 8.
  const int channels = std::max(definition.dst_tensors[0].GetBHWDCShape().c,
                                static_cast<int>(biases.data.size()));
  op.args_.AddObject(
      "biases",
      std::make_unique<TensorDescriptor>(CreateConstantLinearTensorDescriptor(
          gpu_info, definition.src_tensors[0].GetDataType(),
          PaddedBias(biases, channels))));
  ASSIGN_OR_RETURN(std::vector<float> at, AtMatrixForWinograd3x3TileNxN(n));
  // At has n - 2 rows of n values each.
  AddTiledMatrix("at_non_uniform", "At", at, n - 2, n, definition, &op.args_);
  return op;
}

}  // namespace sorvane
