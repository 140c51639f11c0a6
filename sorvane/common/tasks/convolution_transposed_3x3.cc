/*
 * Builds the stride-2 3x3 transposed convolution kernel. The constructor picks the weights layout
 * and cache kind for the GPU, then generates code in which each work item reads a 2x2 source
 * window per source slice and adds nine tap products into four accumulators for its 2x2
 * destination block. The parity of the padding picks both the weights remap used when relaying
 * weights and the accumulator/source pairing in the kernel, so those two tables must stay in step.
 * BindArguments supplies the weights stride and source offsets at run time.
 */
#include "sorvane/common/tasks/convolution_transposed_3x3.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/task/work_group_picking.h"
#include "sorvane/common/tasks/weights_upload.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// Index into the parity tables: odd/odd, even/odd, odd/even, even/even.
int Parity(const Vec2<int>& padding) {
  // std::abs is needed because in C++ -1 % 2 is -1, so a negative odd padding would otherwise
  // count as even.
  const bool odd_x = std::abs(padding.x) % 2 == 1;
  const bool odd_y = std::abs(padding.y) % 2 == 1;
  return odd_y ? (odd_x ? 0 : 1) : (odd_x ? 2 : 3);
}

// The first source column (row) of block 0 relative to X (Y).
int SourceOffset(int padding) {
  // Both branches give floor((padding - 1) / 2); the second subtracts one more because integer
  // division truncates toward zero. Padding 3 gives 1, padding 1 gives 0, and padding 0 and -1
  // both give -1.
  return padding >= 1 ? (padding - 1) / 2 : (padding - 2) / 2;
}

}  // namespace

ConvolutionTransposed3x3::ConvolutionTransposed3x3(
    const OperationDef& definition, const GpuInfo& gpu_info,
    const Vec2<int>& padding)
    : padding_(padding),
      weights_layout_(gpu_info.IsDotPreferred()
                          ? WeightsLayout::kOICustomSpatialO4I4
                          : WeightsLayout::kOICustomSpatialI4O4),
      weights_data_type_(DeduceDataTypeFromPrecision(definition.precision)),
      upload_type_(SupportedUploadType(gpu_info, PreferredUploadType(gpu_info))) {
  // Set before the code is generated, since the generator builds the local-memory barrier from the
  // group size and the grid coordinates from the launch order.
  work_group_size_ = Vec3<int>(8, 4, 1);
  launch_order_ = Vec3<int>(2, 0, 1);
  code_ = GenerateConvolutionTransposedCode(gpu_info, definition);
  if (definition.precision == CalculationsPrecision::F16 &&
      gpu_info.IsPowerVR()) {
    compiler_options_.push_back(CompilerOptions::kRelaxedFloatingPointMath);
  }
}

std::vector<int> ConvolutionTransposed3x3::GetSpatialWeightsRemap() const {
  static const std::vector<int> kRemaps[4] = {{4, 5, 3, 7, 1, 8, 6, 2, 0},
                                              {5, 3, 4, 8, 6, 2, 0, 7, 1},
                                              {7, 1, 8, 6, 2, 0, 4, 5, 3},
                                              {8, 6, 2, 0, 7, 1, 5, 3, 4}};
  // The row is picked by the same parity index that selects kPairs in the generated code, so the
  // upload order and the kernel's reads agree.
  return kRemaps[Parity(padding_)];
}

WeightsDescription ConvolutionTransposed3x3::GetWeightsDescription() const {
  WeightsDescription desc;
  desc.type = weights_data_type_;
  desc.layout = weights_layout_;
  desc.spatial_remap = GetSpatialWeightsRemap();
  return desc;
}

absl::Status ConvolutionTransposed3x3::UploadWeights(
    const Tensor<OHWI, DataType::FLOAT32>& weights) {
  // RelayWeights reorders the OHWI tensor into the layout and spatial remap of
  // GetWeightsDescription(); the buffer's memory kind follows the constructor's upload type.
  ASSIGN_OR_RETURN(std::vector<uint8_t> bytes,
                   RelayWeights(weights, GetWeightsDescription()));
  AddWeightsBuffer(std::move(bytes), weights_data_type_,
                   LocalCacheWeightsMemory(upload_type_), &args_);
  return absl::OkStatus();
}

std::string ConvolutionTransposed3x3::GenerateConvolutionTransposedCode(
    const GpuInfo& gpu_info, const OperationDef& op_def) {
  using T = WeightsUploadType;
  const TensorDescriptor& src = op_def.src_tensors[0];
  AddLocalCacheObjects(op_def, upload_type_, this);
  // Placeholders; BindArguments sets the real source offsets from the padding.
  args_.AddInt("padding_x", 0);
  args_.AddInt("padding_y", 0);
  // With a local-memory cache every work item must reach the barriers inside the slice loop, so
  // the out-of-range exit is moved after the loop; otherwise it comes first.
  const bool local = upload_type_ == T::kLocalMemAsyncCopy ||
                     upload_type_ == T::kLocalMemByThreads;
  const std::string barrier = LocalCacheBarrier(gpu_info, work_group_size_);

  std::string c = LocalCacheKernelStart(
      gpu_info, op_def, GetWeightsDescription().IsI4O4(), launch_order_);
  absl::StrAppend(&c,
                  "  int DST_X = X * 2;\n"
                  "  int SRC_X = X + args.padding_x;\n"
                  "  int Y = ",
                  GridCoordinate(1, launch_order_),
                  ";\n"
                  "  int DST_Y = Y * 2;\n"
                  "  int SRC_Y = Y + args.padding_y;\n"
                  "  int Z = ",
                  GridCoordinate(2, launch_order_), ";\n");
  const std::string exit =
      "  if (DST_X >= args.dst_tensor.Width() || DST_Y >= "
      "args.dst_tensor.Height() || Z >= args.dst_tensor.Slices()) return;\n";
  if (!local) c += exit;
  // 36 weight vectors per source slice: nine taps of four vectors each.
  c += LocalCacheDeclarations(upload_type_, 36);
  const std::string xs[2] = {"SRC_X", "SRC_X + 1"};
  const std::string ys[2] = {"SRC_Y", "SRC_Y + 1"};
  c += SourceWindowDeclarations(src, gpu_info, xs, ys);
  c += "  for (int s = 0; s < args.src_tensor.Slices(); ++s) {\n";
  c += LocalCacheSliceWeights(upload_type_, barrier, 36);
  for (int k = 0; k < 4; ++k) {
    absl::StrAppend(&c, "    Type src", k, " = ",
                    SourceWindowRead(src, gpu_info, xs, ys, k), "\n");
  }
  c += "    f_offset += 36;\n";
  if (local) absl::StrAppend(&c, "    ", barrier, ";\n");
  // (accumulator, source pixel) of each weights position, by parity.
  static constexpr int kPairs[4][9][2] = {
      {{0, 0}, {1, 0}, {1, 1}, {2, 0}, {2, 2}, {3, 0}, {3, 1}, {3, 2}, {3, 3}},
      {{0, 0}, {0, 1}, {1, 1}, {2, 0}, {2, 1}, {2, 2}, {2, 3}, {3, 1}, {3, 3}},
      {{0, 0}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {1, 3}, {2, 2}, {3, 2}, {3, 3}},
      {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 1}, {1, 3}, {2, 2}, {2, 3}, {3, 3}}};
  // Each kPairs row lists nine (accumulator, source) pairs in weights-position order; CONV for
  // position i reads four vectors from offset 4 * i, covering offsets 0 to 35 of the slice.
  // Accumulator r(y * 2 + x) is destination pixel (DST_X + x, DST_Y + y) below.
  const int parity = Parity(padding_);
  for (int i = 0; i < 9; ++i) {
    absl::StrAppend(&c, "    CONV(r", kPairs[parity][i][0], ", src",
                    kPairs[parity][i][1], ", ", 4 * i, ");\n");
  }
  c += "  }\n";
  if (local) c += exit;
  c += "  Type bias_val = args.biases.Read(Z);\n";
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) {
      // Each block pixel is guarded on its own, since a destination of odd width or height ends
      // inside the last block.
      absl::StrAppend(&c, "  if (DST_X + ", x,
                      " < args.dst_tensor.Width() && DST_Y + ", y,
                      " < args.dst_tensor.Height()) {\n",
                      "    Type res0 = ucl::Convert<Type>(r", y * 2 + x,
                      ") + bias_val;\n",
                      "    args.dst_tensor.Write(res0, DST_X + ", x,
                      ", DST_Y + ", y, ", Z);\n  }\n");
    }
  }
  c += "}\n";
  return ReplaceTransposedTypes(c, op_def);
}

absl::Status ConvolutionTransposed3x3::BindArguments(ArgumentsBinder* args) {
  if (src_tensors_.empty() || src_tensors_[0] == nullptr) {
    return absl::FailedPreconditionError("No source is bound");
  }
  // 36 weight vectors per source slice; 3 source slices give 108.
  RETURN_IF_ERROR(
      args->SetInt("filter_offset", 4 * 9 * src_tensors_[0]->Slices()));
  RETURN_IF_ERROR(args->SetInt("padding_x", SourceOffset(padding_.x)));
  return args->SetInt("padding_y", SourceOffset(padding_.y));
}

Vec3<int> ConvolutionTransposed3x3::GetGridSize() const {
  if (dst_tensors_.empty() || dst_tensors_[0] == nullptr) {
    return Vec3<int>(0, 0, 0);
  }
  const GpuSpatialTensor& dst = *dst_tensors_[0];
  // One work item per 2x2 destination block, batch folded into x: a 5x7 destination of batch 2 and
  // 3 slices gives (6, 4, 3).
  return Vec3<int>(DivideRoundUp(dst.Width(), 2) * dst.Batch(),
                   DivideRoundUp(dst.Height(), 2), dst.Slices());
}

void ConvolutionTransposed3x3::GetPossibleKernelWorkGroups(
    TuningType tuning_type, const GpuInfo& gpu_info,
    const KernelInfo& kernel_info, std::vector<Vec3<int>>* work_groups) const {
  // The local-memory code was generated for work_group_size_, its barrier built from it, so no
  // other group may be offered.
  if (upload_type_ == WeightsUploadType::kLocalMemAsyncCopy ||
      upload_type_ == WeightsUploadType::kLocalMemByThreads) {
    work_groups->push_back(work_group_size_);
    return;
  }
  GetPossibleWorkGroupsConv(tuning_type, gpu_info, kernel_info, GetGridSize(),
                            work_groups);
}

bool IsConvolutionTransposed3x3Supported(
    const OperationDef&, const ConvolutionTransposedAttributes& attr) {
  return attr.weights.shape.w == 3 && attr.weights.shape.h == 3 &&
         attr.stride.w == 2 && attr.stride.h == 2;
}

namespace {

absl::Status Check3x3(const OperationDef& definition,
                      const ConvolutionTransposedAttributes& attr,
                      bool shape_only) {
  // shape_only is passed through; the dynamic-weights path sets it.
  RETURN_IF_ERROR(CheckConvolutionTransposed(definition, attr, shape_only));
  if (!IsConvolutionTransposed3x3Supported(definition, attr)) {
    return absl::InvalidArgumentError(
        "The 3x3 transposed convolution takes 3x3 weights and stride 2");
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<ConvolutionTransposed3x3> CreateConvolutionTransposed3x3(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr) {
  RETURN_IF_ERROR(Check3x3(definition, attr, false));
  OperationDef def = definition;
  // Only the data source stays; the weights become an uploaded buffer.
  def.src_tensors.resize(1);
  ConvolutionTransposed3x3 op(
      def, gpu_info,
      Vec2<int>(attr.padding.prepended.w, attr.padding.prepended.h));
  // UploadWeights needs the layout and upload type the constructor fixed, so it runs afterwards.
  RETURN_IF_ERROR(op.UploadWeights(attr.weights));
  AddTransposedBias(gpu_info, def, attr, &op.args_);
  return op;
}

absl::StatusOr<ConvolutionTransposed3x3>
CreateConvolutionTransposed3x3DynamicWeights(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr) {
  RETURN_IF_ERROR(Check3x3(definition, attr, true));
  // No weights are uploaded; the kernel is built against DefinitionWithWeightsBuffer's definition,
  // while the bias still comes from attr.
  const OperationDef def = DefinitionWithWeightsBuffer(definition);
  ConvolutionTransposed3x3 op(
      def, gpu_info,
      Vec2<int>(attr.padding.prepended.w, attr.padding.prepended.h));
  AddTransposedBias(gpu_info, def, attr, &op.args_);
  return op;
}

}  // namespace sorvane
