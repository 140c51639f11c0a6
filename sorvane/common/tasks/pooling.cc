/*
 * Generates 2D pooling and max-unpooling kernels. CreatePooling checks the pooling type, depth
 * axes and tensor counts, binds kernel, stride and negated leading padding as arguments, and emits
 * either average or max text. In that text each work item reduces one destination slice over its
 * window. CreateMaxUnpooling runs the other way: each destination position finds the one source
 * window that covers it, reads the pooled value and the stored index, and keeps the value in lanes
 * whose index names that position. All kernels use the same width-batch, height-depth, slices
 * grid.
 */
#include "sorvane/common/tasks/pooling.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"

namespace sorvane {
namespace {

// Scans every source and destination descriptor; one depth axis anywhere is enough to return true.
bool AnyDepth(const OperationDef& definition) {
  for (const auto* list : {&definition.src_tensors, &definition.dst_tensors}) {
    for (const TensorDescriptor& desc : *list) {
      if (desc.HasAxis(Axis::DEPTH)) return true;
    }
  }
  return false;
}

// The lowest finite value of the source's type: a window of values all
// below any smaller start must still give its own maximum.
std::string LowestFinite(DataType type) {
  return type == DataType::FLOAT16 ? "-65504.0f" : "-3.402823466e+38f";
}

std::string AveragePoolingCode(const GpuInfo& gpu_info,
                               const OperationDef& definition) {
  const TensorDescriptor& src = definition.src_tensors[0];
  std::string c = KernelHead(definition.dst_tensors[0], "Z", {"src_tensor"});
  c += "  float4 r = ucl::Init<float4>(0.0f);\n";
  c += "  float window_size = 0.0f;\n";
  // padding_x holds the negated leading padding, so the window starts at X * stride - pad.
  // Example: stride 2, pad 1, X = 3 gives xs = 5.
  c += "  int xs = X * args.stride_x + args.padding_x;\n";
  c += "  int ys = Y * args.stride_y + args.padding_y;\n";
  c += "  for (int ky = 0; ky < args.kernel_size_y; ++ky) {\n";
  c += "    int y_c = ys + ky;\n";
  c += "    bool outside_y = y_c < 0 || y_c >= args.src_tensor.Height();\n";
  c += "    for (int kx = 0; kx < args.kernel_size_x; ++kx) {\n";
  c += "      int x_c = xs + kx;\n";
  c += "      bool outside = outside_y || x_c < 0 || x_c >= "
       "args.src_tensor.Width();\n";
  // The read is left unguarded only when the source reports zero clamping on both axes. Otherwise
  // the text selects a zero for positions outside.
  if (src.SupportsZeroClamp(Axis::WIDTH, gpu_info) &&
      src.SupportsZeroClamp(Axis::HEIGHT, gpu_info)) {
    c += "      r += args.src_tensor.Read<float>(x_c, y_c, Z);\n";
  } else {
    c += "      r += !outside ? args.src_tensor.Read<float>(x_c, y_c, Z) : "
         "ucl::Init<float4>(0.0f);\n";
  }
  // Only positions inside the source are counted. A 3x3 window with pad 1 at a corner divides by
  // 4, not 9.
  c += "      window_size += !outside ? 1.0f : 0.0f;\n";
  c += "    }\n";
  c += "  }\n";
  // r is zero where no position lies inside, and so is the result.
  c += "  args.dst_tensor::type result = ucl::Convert<args.dst_tensor::type>("
       "r / max(window_size, 1.0f));\n";
  c += "  args.dst_tensor.Write(result, X, Y, Z);\n";
  c += "}\n";
  return c;
}

std::string MaxPoolingCode(const OperationDef& definition,
                           bool output_indices) {
  // The indices destination is also passed to KernelHead when it is written, alongside the source.
  std::vector<std::string> batch_sources = {"src_tensor"};
  if (output_indices) batch_sources.push_back("dst_indices");
  std::string c = KernelHead(definition.dst_tensors[0], "Z", batch_sources);
  // The maximum starts at the lowest finite value in the source's own type, so that it fits that
  // type.
  c += absl::StrCat(
      "  args.src_tensor::type maximum = ucl::Init<args.src_tensor::type>(",
      LowestFinite(definition.src_tensors[0].GetDataType()), ");\n");
  if (output_indices) c += "  int4 indexes = ucl::Init<int4>(0, 0, 0, 0);\n";
  c += "  int xs = X * args.stride_x + args.padding_x;\n";
  c += "  int ys = Y * args.stride_y + args.padding_y;\n";
  c += "  for (int ky = 0; ky < args.kernel_size_y; ++ky) {\n";
  c += "    int y_c = ys + ky;\n";
  // Rows and columns outside the source are skipped entirely, so they never compete for the
  // maximum.
  c += "    if (y_c < 0 || y_c >= args.src_tensor.Height()) continue;\n";
  c += "    for (int kx = 0; kx < args.kernel_size_x; ++kx) {\n";
  c += "      int x_c = xs + kx;\n";
  c += "      if (x_c < 0 || x_c >= args.src_tensor.Width()) continue;\n";
  c += "      args.src_tensor::type src = args.src_tensor.Read(x_c, y_c, Z);\n";
  if (output_indices) {
    // The index is row-major within the window; for example, kx = 1, ky = 2 with a kernel width of
    // 3 gives 7.
    c += "      int index_counter = ky * args.kernel_size_x + kx;\n";
  }
  // Lane by lane with ">": a NaN never replaces the maximum.
  for (const char* lane : {"x", "y", "z", "w"}) {
    // The strict ">" keeps the first position in scan order when values tie.
    absl::StrAppend(&c, "      if (src.", lane, " > maximum.", lane, ") {\n");
    if (output_indices) {
      absl::StrAppend(&c, "        indexes.", lane, " = index_counter;\n");
    }
    absl::StrAppend(&c, "        maximum.", lane, " = src.", lane, ";\n",
                    "      }\n");
  }
  c += "    }\n";
  c += "  }\n";
  c += "  args.dst_tensor.Write(maximum, X, Y, Z);\n";
  if (output_indices) {
    // dst_tensors[1] is read only when indices are requested, and the size check in CreatePooling
    // guarantees that it exists then.
    const DataType type = definition.dst_tensors[1].GetDataType();
    if (type == DataType::FLOAT32 || type == DataType::FLOAT16) {
      c += "  args.dst_indices::type indexes_final_type = "
           "ucl::Convert<args.dst_indices::type>(ucl::Convert<float4>(indexes) "
           "+ ucl::Init<float4>(0.1f));\n";
    } else {
      c += "  args.dst_indices::type indexes_final_type = "
           "ucl::Convert<args.dst_indices::type>(indexes);\n";
    }
    c += "  args.dst_indices.Write(indexes_final_type, X, Y, Z);\n";
  }
  c += "}\n";
  return c;
}

}  // namespace

absl::StatusOr<GPUOperation> CreatePooling(const OperationDef& definition,
                                           const GpuInfo& gpu_info,
                                           const Pooling2DAttributes& attr) {
  if (attr.type != PoolingType::AVERAGE && attr.type != PoolingType::MAX) {
    return absl::InvalidArgumentError(
        absl::StrCat("pooling_2d: pooling type ", static_cast<int>(attr.type),
                     " is neither average (1) nor max (2)"));
  }
  if (AnyDepth(definition)) {
    return absl::UnimplementedError(
        "pooling_2d: tensors with a depth axis are not supported");
  }
  // output_indices is ignored for average pooling, so only one destination is then required.
  const bool indices = attr.type == PoolingType::MAX && attr.output_indices;
  if (definition.src_tensors.empty() ||
      definition.dst_tensors.size() < (indices ? 2u : 1u)) {
    return absl::InvalidArgumentError(
        indices ? "pooling_2d: a source, a destination and an indices "
                  "destination are needed"
                : "pooling_2d: a source and a destination are needed");
  }
  GPUOperation op;
  op.args_.AddInt("kernel_size_x", attr.kernel.w);
  // The padding is stored negated because the kernel adds it to X * stride.
  op.args_.AddInt("padding_x", -attr.padding.prepended.w);
  op.args_.AddInt("stride_x", attr.strides.w);
  op.args_.AddInt("kernel_size_y", attr.kernel.h);
  op.args_.AddInt("padding_y", -attr.padding.prepended.h);
  op.args_.AddInt("stride_y", attr.strides.h);
  op.AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op.AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  if (attr.type == PoolingType::AVERAGE) {
    op.code_ = AveragePoolingCode(gpu_info, definition);
  } else {
    // The indices destination is registered only for max pooling with indices, matching the name
    // the max text writes to.
    if (indices) op.AddDstTensor("dst_indices", definition.dst_tensors[1]);
    op.code_ = MaxPoolingCode(definition, indices);
  }
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  return op;
}

absl::StatusOr<GPUOperation> CreateMaxUnpooling(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const MaxUnpooling2DAttributes& attr) {
  if (AnyDepth(definition)) {
    return absl::UnimplementedError(
        "max_unpooling: tensors with a depth axis are not supported");
  }
  // The overlap test comes first. Example: kernel 3 with stride 2 is Unimplemented even though
  // both values are positive.
  if (attr.kernel.w > attr.strides.w || attr.kernel.h > attr.strides.h) {
    // Overlapping windows scatter several maxima to one position; a gather
    // can not reproduce which one wins.
    return absl::UnimplementedError(absl::StrCat(
        "max_unpooling: a kernel of ", attr.kernel.h, "x", attr.kernel.w,
        " overlaps its windows at strides ", attr.strides.h, "x",
        attr.strides.w));
  }
  // A positive stride keeps the kernel's divisions by args.stride_x and args.stride_y away from
  // zero.
  if (attr.strides.w < 1 || attr.strides.h < 1 || attr.kernel.w < 1 ||
      attr.kernel.h < 1) {
    return absl::InvalidArgumentError(
        "max_unpooling: kernel and strides must be positive");
  }
  if (definition.src_tensors.size() < 2 || definition.dst_tensors.empty()) {
    return absl::InvalidArgumentError(
        "max_unpooling: a source, its indices and a destination are needed");
  }
  GPUOperation op;
  op.args_.AddInt("kernel_size_x", attr.kernel.w);
  // Unlike pooling, the leading padding is stored as is, because the kernel adds it to X before
  // dividing.
  op.args_.AddInt("padding_x", attr.padding.prepended.w);
  op.args_.AddInt("stride_x", attr.strides.w);
  op.args_.AddInt("kernel_size_y", attr.kernel.h);
  op.args_.AddInt("padding_y", attr.padding.prepended.h);
  op.args_.AddInt("stride_y", attr.strides.h);
  op.AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op.AddSrcTensor("src_indices", definition.src_tensors[1]);
  op.AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  std::string c = KernelHead(definition.dst_tensors[0], "S",
                             {"src_tensor", "src_indices"});
  // Example: stride 2 with pad 0 and X = 5 gives src_x = 2 and t_x = 1. With pad 1 and X = 0, it
  // gives src_x = 0 and t_x = 1.
  c += "  int src_x = (X + args.padding_x) / args.stride_x;\n";
  c += "  int t_x = X - (src_x * args.stride_x - args.padding_x);\n";
  c += "  int src_y = (Y + args.padding_y) / args.stride_y;\n";
  c += "  int t_y = Y - (src_y * args.stride_y - args.padding_y);\n";
  // t_index is row-major within the window, the same numbering max pooling wrote with
  // index_counter.
  c += "  int t_index = t_y * args.kernel_size_x + t_x;\n";
  // Past the kernel (stride > kernel) no window covers the position; its
  // t_index would alias a covered one.
  std::string condition =
      "t_x < args.kernel_size_x && t_y < args.kernel_size_y";
  const TensorDescriptor& src = definition.src_tensors[0];
  const TensorDescriptor& ind = definition.src_tensors[1];
  // For each axis where both the values and the indices report zero clamping, no bounds test is
  // emitted. Otherwise an inside flag is recorded before the coordinate is clamped, and that flag
  // joins the condition.
  for (const auto& [axis, letter, size] :
       {std::tuple{Axis::WIDTH, "x", "Width"},
        std::tuple{Axis::HEIGHT, "y", "Height"}}) {
    if (src.SupportsZeroClamp(axis, gpu_info) &&
        ind.SupportsZeroClamp(axis, gpu_info)) {
      continue;
    }
    absl::StrAppend(&c, "  bool inside_", letter, " = src_", letter,
                    " >= 0 && src_", letter, " < args.src_tensor.", size,
                    "();\n", "  src_", letter, " = clamp(src_", letter,
                    ", 0, args.src_tensor.", size, "() - 1);\n");
    absl::StrAppend(&condition, " && inside_", letter);
  }
  c += "  args.dst_tensor::type result = "
       "ucl::Init<args.dst_tensor::type>(0.0f);\n";
  absl::StrAppend(&c, "  if (", condition, ") {\n");
  c += "    args.src_tensor::type src = args.src_tensor.Read(src_x, src_y, "
       "S);\n";
  // The indices are read as int whatever their stored type, so they compare directly with t_index.
  c += "    int4 ind = args.src_indices.Read<int>(src_x, src_y, S);\n";
  for (const char* lane : {"x", "y", "z", "w"}) {
    // Each lane compares separately, so the four channels of a slice can keep different positions.
    absl::StrAppend(&c, "    if (t_index == ind.", lane, ") { result.", lane,
                    " = src.", lane, "; }\n");
  }
  c += "  }\n";
  c += "  args.dst_tensor.Write(result, X, Y, S);\n";
  c += "}\n";
  op.code_ = std::move(c);
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  return op;
}

}  // namespace sorvane
