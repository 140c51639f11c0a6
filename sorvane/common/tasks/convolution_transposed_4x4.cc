/*
 * Builds a 4x4 transposed convolution at stride 2 as generated kernel text. The constructor fixes
 * the weights layout from GpuInfo::IsDotPreferred, the weights type from the precision and the
 * upload type from the GPU, then generates the code. The two factories check the attributes and
 * then differ: the constant form trims the definition to one source and uploads the weights; the
 * run-time form adds a weights source instead and uploads nothing. In the kernel each work item
 * (X, Y, Z) reads a 2x2 source window per source slice, accumulates r0..r3 and writes a 2x2
 * destination block. BindArguments needs a bound source and GetGridSize a bound destination.
 */
#include "sorvane/common/tasks/convolution_transposed_4x4.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/tasks/weights_upload.h"
#include "util/task/status_macros.h"

namespace sorvane {

ConvolutionTransposed4x4::WeightsUploadType GetBestWeightsUploadType(
    const GpuInfo& gpu_info) {
  // PreferredUploadType gives the vendor's choice, and SupportedUploadType turns it into one the
  // current API can express, so the result may differ by API for the same GPU.
  return SupportedUploadType(gpu_info, PreferredUploadType(gpu_info));
}

ConvolutionTransposed4x4::ConvolutionTransposed4x4(
    const OperationDef& definition, const GpuInfo& gpu_info)
    : weights_layout_(gpu_info.IsDotPreferred()
                          ? WeightsLayout::kOICustomSpatialO4I4
                          : WeightsLayout::kOICustomSpatialI4O4),
      weights_data_type_(DeduceDataTypeFromPrecision(definition.precision)),
      upload_type_(GetBestWeightsUploadType(gpu_info)) {
  // Set before the code is generated because LocalCacheBarrier receives it;
  // GetPossibleKernelWorkGroups offers only this size, so the text and the launch always agree.
  work_group_size_ = Vec3<int>(8, 4, 1);
  // Must also precede generation: GridCoordinate and LocalCacheKernelStart read launch_order_
  // while building the text.
  if (gpu_info.IsApple()) launch_order_ = Vec3<int>(2, 0, 1);
  code_ = GenerateConvolutionTransposedCode(gpu_info, definition);
  if (definition.precision == CalculationsPrecision::F16 &&
      gpu_info.IsPowerVR()) {
    compiler_options_.push_back(CompilerOptions::kRelaxedFloatingPointMath);
  }
}

// Each tap fills four vectors, so spatial position p = 4k + j (source k, result j) starts at
// vector 16k + 4j, the offset the CONV lines use; e.g. position 0 holds tap 10 at vector 0 and
// position 6 (k = 1, j = 2) holds tap 12 at vector 24.
std::vector<int> ConvolutionTransposed4x4::GetSpatialWeightsRemap() {
  return {10, 11, 14, 15, 8, 9, 12, 13, 2, 3, 6, 7, 0, 1, 4, 5};
}

WeightsDescription ConvolutionTransposed4x4::GetWeightsDescription() const {
  // Upload (RelayWeights) and code generation (IsI4O4) both read this one description, so the
  // bytes and the kernel's reading order come from the same layout and remap.
  WeightsDescription desc;
  desc.type = weights_data_type_;
  desc.layout = weights_layout_;
  desc.spatial_remap = GetSpatialWeightsRemap();
  return desc;
}

absl::Status ConvolutionTransposed4x4::UploadWeights(
    const Tensor<OHWI, DataType::FLOAT32>& weights) {
  // RelayWeights reorders the OHWI float32 weights into the description's layout and type; any
  // error it reports is returned without adding a buffer.
  ASSIGN_OR_RETURN(std::vector<uint8_t> bytes,
                   RelayWeights(weights, GetWeightsDescription()));
  AddWeightsBuffer(std::move(bytes), weights_data_type_,
                   LocalCacheWeightsMemory(upload_type_), &args_);
  return absl::OkStatus();
}

std::string ConvolutionTransposed4x4::GenerateConvolutionTransposedCode(
    const GpuInfo& gpu_info, const OperationDef& op_def) {
  using T = WeightsUploadType;
  // Only the first source is read for the window; in the run-time form the weights arrive as extra
  // sources from DefinitionWithWeightsBuffer.
  const TensorDescriptor& src = op_def.src_tensors[0];
  AddLocalCacheObjects(op_def, upload_type_, this);
  // Both local-memory upload types need every work item of the group to reach each barrier, which
  // decides where the early exit goes.
  const bool local = upload_type_ == T::kLocalMemAsyncCopy ||
                     upload_type_ == T::kLocalMemByThreads;
  const std::string barrier = LocalCacheBarrier(gpu_info, work_group_size_);

  std::string c = LocalCacheKernelStart(
      gpu_info, op_def, GetWeightsDescription().IsI4O4(), launch_order_);
  absl::StrAppend(&c, "  int Y = ", GridCoordinate(1, launch_order_), ";\n",
                  "  int Z = ", GridCoordinate(2, launch_order_), ";\n");
  // Item X covers columns 2X - 1 and 2X; when 2X > Width both are outside. With Width 8, X = 4
  // still writes column 7 while X = 5 leaves.
  const std::string exit =
      "  if (X * 2 > args.dst_tensor.Width() || Y * 2 > "
      "args.dst_tensor.Height() || Z >= args.dst_tensor.Slices()) return;\n";
  // With a local cache the exit is emitted only after the slice loop, so items past the edge still
  // help fill the cache and reach every barrier.
  if (!local) c += exit;
  c += LocalCacheDeclarations(upload_type_, 64);
  // The window spans columns X - 1 and X and rows Y - 1 and Y; SourceWindowRead picks one of the
  // four combinations for each k.
  const std::string xs[2] = {"X - 1", "X"};
  const std::string ys[2] = {"Y - 1", "Y"};
  c += SourceWindowDeclarations(src, gpu_info, xs, ys);
  c += "  for (int s = 0; s < args.src_tensor.Slices(); ++s) {\n";
  c += LocalCacheSliceWeights(upload_type_, barrier, 64);
  for (int k = 0; k < 4; ++k) {
    absl::StrAppend(&c, "    Type src", k, " = ",
                    SourceWindowRead(src, gpu_info, xs, ys, k), "\n");
  }
  // Each source slice takes 64 weight vectors, matching the 64 * slices that BindArguments binds
  // as filter_offset.
  c += "    f_offset += 64;\n";
  if (local) absl::StrAppend(&c, "    ", barrier, ";\n");
  // Sixteen products: result j from source k uses the four vectors at 16k + 4j, e.g. k = 2, j = 1
  // reads from 36.
  for (int k = 0; k < 4; ++k) {
    for (int j = 0; j < 4; ++j) {
      absl::StrAppend(&c, "    CONV(r", j, ", src", k, ", ", 16 * k + 4 * j,
                      ");\n");
    }
  }
  c += "  }\n";
  if (local) c += exit;
  // X and Y become the block's top-left corner: item 0 starts at -1, so its first row and column
  // are dropped by the >= 0 guards. The exit already keeps 2X - 1 inside the width, so only the +1
  // writes check the far edge; with Width 5, item 2 writes columns 3 and 4.
  c += "  X = X * 2 - 1;\n"
       "  Y = Y * 2 - 1;\n"
       "  Type bias_val = args.biases.Read(Z);\n"
       "  if (X >= 0 && Y >= 0) {\n"
       "    Type result = ucl::Convert<Type>(r0) + bias_val;\n"
       "    args.dst_tensor.Write(result, X, Y, Z);\n"
       "  }\n"
       "  if (X + 1 < args.dst_tensor.Width() && Y >= 0) {\n"
       "    Type result = ucl::Convert<Type>(r1) + bias_val;\n"
       "    args.dst_tensor.Write(result, X + 1, Y, Z);\n"
       "  }\n"
       "  if (X >= 0 && Y + 1 < args.dst_tensor.Height()) {\n"
       "    Type result = ucl::Convert<Type>(r2) + bias_val;\n"
       "    args.dst_tensor.Write(result, X, Y + 1, Z);\n"
       "  }\n"
       "  if (X + 1 < args.dst_tensor.Width() && Y + 1 < "
       "args.dst_tensor.Height()) {\n"
       "    Type result = ucl::Convert<Type>(r3) + bias_val;\n"
       "    args.dst_tensor.Write(result, X + 1, Y + 1, Z);\n"
       "  }\n"
       "}\n";
  // The generated text uses generic type names; ReplaceTransposedTypes fills them in for the
  // definition's precision.
  return ReplaceTransposedTypes(c, op_def);
}

// Fails before any binding when no source is attached; 12 source channels make 3 slices and a
// filter_offset of 192.
absl::Status ConvolutionTransposed4x4::BindArguments(ArgumentsBinder* args) {
  if (src_tensors_.empty() || src_tensors_[0] == nullptr) {
    return absl::FailedPreconditionError("No source is bound");
  }
  return args->SetInt("filter_offset", 4 * 16 * src_tensors_[0]->Slices());
}

// Without a bound destination the grid is empty. Otherwise a width of 5 gives ceil(7 / 2) = 4
// items per batch element, covering blocks that start at -1, 1, 3 and 5, with the last one exiting
// early.
Vec3<int> ConvolutionTransposed4x4::GetGridSize() const {
  if (dst_tensors_.empty() || dst_tensors_[0] == nullptr) {
    return Vec3<int>(0, 0, 0);
  }
  const GpuSpatialTensor& dst = *dst_tensors_[0];
  return Vec3<int>(DivideRoundUp(dst.Width() + 2, 2) * dst.Batch(),
                   DivideRoundUp(dst.Height() + 2, 2), dst.Slices());
}

void ConvolutionTransposed4x4::GetPossibleKernelWorkGroups(
    TuningType, const GpuInfo&, const KernelInfo&,
    std::vector<Vec3<int>>* work_groups) const {
  // The kernel text was generated for work_group_size_, so tuning is offered nothing else.
  work_groups->push_back(work_group_size_);
}

bool IsConvolutionTransposed4x4Supported(
    const OperationDef&, const ConvolutionTransposedAttributes& attr) {
  // Only kernel size, stride and prepended padding are checked; appended padding and channel
  // counts pass through here.
  return attr.weights.shape.w == 4 && attr.weights.shape.h == 4 &&
         attr.stride.w == 2 && attr.stride.h == 2 &&
         attr.padding.prepended.w == 1 && attr.padding.prepended.h == 1;
}

namespace {

absl::Status Check4x4(const OperationDef& definition,
                      const ConvolutionTransposedAttributes& attr,
                      bool shape_only) {
  // shape_only is passed through to the common check: the run-time factory passes true so weight
  // data need not be present.
  RETURN_IF_ERROR(CheckConvolutionTransposed(definition, attr, shape_only));
  if (!IsConvolutionTransposed4x4Supported(definition, attr)) {
    return absl::InvalidArgumentError(
        "The 4x4 transposed convolution takes 4x4 weights, stride 2 and "
        "prepended padding 1");
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<ConvolutionTransposed4x4> CreateConvolutionTransposed4x4(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr) {
  RETURN_IF_ERROR(Check4x4(definition, attr, false));
  OperationDef def = definition;
  // Any extra sources in the given definition are dropped; the weights are uploaded into a buffer
  // before the bias is added.
  def.src_tensors.resize(1);
  ConvolutionTransposed4x4 op(def, gpu_info);
  RETURN_IF_ERROR(op.UploadWeights(attr.weights));
  AddTransposedBias(gpu_info, def, attr, &op.args_);
  return op;
}

absl::StatusOr<ConvolutionTransposed4x4>
CreateConvolutionTransposed4x4DynamicWeights(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr) {
  RETURN_IF_ERROR(Check4x4(definition, attr, true));
  // No UploadWeights call here: the weights arrive at run time through the source that
  // DefinitionWithWeightsBuffer adds.
  const OperationDef def = DefinitionWithWeightsBuffer(definition);
  ConvolutionTransposed4x4 op(def, gpu_info);
  AddTransposedBias(gpu_info, def, attr, &op.args_);
  return op;
}

}  // namespace sorvane
