/*
 * Builds a depthwise convolution in which each thread computes several consecutive output rows for
 * one column and one slice, so neighbouring rows share the source rows they read.
 * CreateDepthwiseConvTiled validates the attributes, registers the tensors, scalar arguments,
 * weights and bias, picks the row count and then generates the code. The code sets dst_y to global
 * id 1 times rows, and GetGridSize divides the height by rows_per_thread, so the two must agree.
 * Whether AddDepthwiseWeights put the weights in a buffer or a texture decides how the generated
 * code reads them.
 */
#include "sorvane/common/tasks/depthwise_conv_tiled.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/task/weights_layout.h"
#include "sorvane/common/tasks/depthwise_conv.h"
#include "sorvane/common/tasks/weights_upload.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

int TiledRowsPerThread(const DepthwiseConvolution2DAttributes& attr) {
  // Stride 2 takes 2 rows; otherwise a 5-tall filter takes 3 rows and a 3-tall one takes 4.
  if (attr.strides.h == 2) return 2;
  return attr.weights.shape.h == 5 ? 3 : 4;
}

std::string GenerateTiledCode(const GpuInfo& gpu_info,
                              const OperationDef& definition,
                              const DepthwiseConvolution2DAttributes& attr,
                              int rows, bool weights_in_buffer) {
  const TensorDescriptor& src = definition.src_tensors[0];
  const int kh = attr.weights.shape.h;
  const int dh = attr.dilations.h;
  const int sh = attr.strides.h;
  std::string c = "MAIN_FUNCTION($0) {\n";
  // With a batch axis, global id 0 walks width times batch, matching GetGridSize, and the batch is
  // split off from it.
  if (src.HasAxis(Axis::BATCH)) {
    c += "  int linear_id = ucl::GetGlobalId<0>();\n"
         "  int dst_x = linear_id / args.dst_tensor.Batch();\n"
         "  int dst_b = linear_id % args.dst_tensor.Batch();\n"
         "  args.src_tensor.SetBatchRef(dst_b);\n"
         "  args.dst_tensor.SetBatchRef(dst_b);\n";
  } else {
    c += "  int dst_x = ucl::GetGlobalId<0>();\n";
  }
  absl::StrAppend(&c, "  int dst_y = ucl::GetGlobalId<1>() * ", rows, ";\n");
  // Returns only when the first of the thread's rows is outside; the later rows are checked one by
  // one at the write.
  c += "  int dst_s = ucl::GetGlobalId<2>();\n"
       "  if (dst_x >= args.dst_tensor.Width() || dst_y >= "
       "args.dst_tensor.Height() || dst_s >= args.dst_tensor.Slices()) "
       "return;\n";
  if (weights_in_buffer) {
    // With buffer weights, each slice holds kernel_w * kernel_h consecutive values starting at
    // this offset.
    c += "  int weights_offset = dst_s * args.kernel_w * args.kernel_h;\n";
  }
  // padding_w holds the negated prepended padding, so adding it shifts the window left.
  c += "  int x_src = dst_x * args.stride_w + args.padding_w;\n";
  for (int i = 0; i < rows; ++i) {
    absl::StrAppend(&c, "  AccType r", i, " = ucl::Init<AccType>(0.0f);\n");
  }
  // Source rows the thread's window spans: with kh 3, dilation 1, stride 1 and 4 rows, (3 - 1) + 3
  // + 1 = 6 rows serve 12 taps; kh 5 with 3 rows needs 7, stride 2 with 2 rows needs 5, and
  // dilation 2 with 4 rows needs 8.
  const int n = (kh - 1) * dh + (rows - 1) * sh + 1;
  // When the storage cannot return zero for out-of-range reads, coordinates are clamped and a flag
  // records whether the original coordinate lay inside.
  const bool check_y = !src.SupportsZeroClamp(Axis::HEIGHT, gpu_info);
  const bool check_x = !src.SupportsZeroClamp(Axis::WIDTH, gpu_info);
  for (int k = 0; k < n; ++k) {
    absl::StrAppend(&c, "  int y", k, " = dst_y * args.stride_h + args.padding_h + ",
                    k, ";\n");
    if (check_y) {
      absl::StrAppend(&c, "  bool y", k, "_in = y", k, " >= 0 && y", k,
                      " < args.src_tensor.Height();\n", "  y", k, " = clamp(y",
                      k, ", 0, args.src_tensor.Height() - 1);\n");
    }
  }
  c += "  for (int kx = 0; kx < args.kernel_w; kx += 1) {\n"
       "    int x = x_src + kx * args.dilation_w;\n";
  if (check_x) {
    c += "    bool x_in = x >= 0 && x < args.src_tensor.Width();\n"
         "    x = clamp(x, 0, args.src_tensor.Width() - 1);\n";
  }
  // Filter rows are unrolled from the attributes' height; only the width loop uses the kernel_w
  // argument at run time.
  for (int ky = 0; ky < kh; ++ky) {
    if (weights_in_buffer) {
      absl::StrAppend(&c, "    Type f", ky,
                      " = args.weights.Read(weights_offset + kx + "
                      "args.kernel_w * ",
                      ky, ");\n");
    } else {
      absl::StrAppend(&c, "    Type f", ky,
                      " = args.weights.Read(kx + args.kernel_w * ", ky,
                      ", dst_s);\n");
    }
  }
  for (int k = 0; k < n; ++k) {
    std::string check;
    if (check_x) check = "x_in";
    if (check_y) absl::StrAppend(&check, check.empty() ? "" : " && ", "y", k, "_in");
    const std::string read =
        absl::StrCat("args.src_tensor.Read(x, y", k, ", dst_s)");
    // A tap outside the source adds exactly zero.
    if (check.empty()) {
      absl::StrAppend(&c, "    Type s", k, " = ", read, ";\n");
    } else {
      absl::StrAppend(&c, "    Type s", k, " = (", check, ") ? ", read,
                      " : ucl::Init<Type>(0.0f);\n");
    }
  }
  for (int i = 0; i < rows; ++i) {
    for (int ky = 0; ky < kh; ++ky) {
      // Output row i with filter row ky reads source row i * sh + ky * dh; with stride 1 and
      // dilation 1, row 2 and filter row 1 read s3.
      absl::StrAppend(&c, "    r", i, " += ucl::Convert<AccType>(s",
                      i * sh + ky * dh, " * f", ky, ");\n");
    }
  }
  c += "  }\n"
       "  Type bias_val = args.biases.Read(dst_s);\n";
  for (int i = 0; i < rows; ++i) {
    // Rows past the destination height are skipped: a height of 7 with 4 rows gives thread rows 0
    // and 1, and the second writes only rows 4 to 6.
    absl::StrAppend(&c, "  if (dst_y + ", i, " < args.dst_tensor.Height()) {\n",
                    "    Type result = ucl::Convert<Type>(r", i, ");\n",
                    "    result += bias_val;\n",
                    "    args.dst_tensor.Write(result, dst_x, dst_y + ", i,
                    ", dst_s);\n  }\n");
  }
  c += "}\n";
  return ReplaceDepthwiseTypes(c, definition);
}

}  // namespace

bool IsDepthwiseConvTiledSupported(
    const DepthwiseConvolution2DAttributes& attr) {
  // Allowed in height: dilation 2 with stride 1, or dilation 1 with stride 1 or 2; o == 1 requires
  // multiplier 1.
  const bool rows = (attr.dilations.h == 2 && attr.strides.h == 1) ||
                    (attr.dilations.h == 1 &&
                     (attr.strides.h == 1 || attr.strides.h == 2));
  return attr.weights.shape.o == 1 && rows &&
         (attr.weights.shape.h == 3 || attr.weights.shape.h == 5);
}

Vec3<int> DepthwiseConvTiled::GetGridSize() const {
  const GpuSpatialTensor& dst = *dst_tensors_[0];
  // Height is divided by rows_per_thread, rounding up, so rows_per_thread must be set before the
  // grid is asked for.
  return Vec3<int>(dst.Width() * dst.Batch(),
                   static_cast<int>(DivideRoundUp(dst.Height(), rows_per_thread)),
                   dst.Slices());
}

void DepthwiseConvTiled::GetPossibleKernelWorkGroups(
    TuningType /*tuning_type*/, const GpuInfo& /*gpu_info*/,
    const KernelInfo& /*kernel_info*/,
    std::vector<Vec3<int>>* work_groups) const {
  // The only candidate is the fixed size set at creation, so tuning cannot change it.
  work_groups->push_back(work_group_size_);
}

absl::StatusOr<std::unique_ptr<GPUOperation>> CreateDepthwiseConvTiled(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const DepthwiseConvolution2DAttributes& attr) {
  if (definition.src_tensors.empty() || definition.dst_tensors.empty()) {
    return absl::InvalidArgumentError(
        "A depthwise convolution takes a source and a destination");
  }
  if (definition.src_tensors[0].HasAxis(Axis::DEPTH) ||
      definition.dst_tensors[0].HasAxis(Axis::DEPTH)) {
    return absl::UnimplementedError(
        "No depthwise convolution over tensors with a depth axis");
  }
  // The weights tensor is checked before the shape limits, so a malformed tensor reports its own
  // error.
  RETURN_IF_ERROR(CheckWeightsTensor(attr.weights));
  // Width stride and dilation must be positive; the support check limits the height values.
  if (!IsDepthwiseConvTiledSupported(attr) || attr.strides.w < 1 ||
      attr.dilations.w < 1) {
    return absl::InvalidArgumentError(
        "The tiled depthwise kernel takes multiplier 1, filter height 3 or 5, "
        "and stride 1 or 2 (dilation 1) or dilation 2 (stride 1) in height");
  }
  const OHWI& w = attr.weights.shape;
  // Four channels per slice, rounded up: 5 channels give 2 slices.
  const int slices = static_cast<int>(DivideRoundUp(w.i, 4));
  auto op = std::make_unique<DepthwiseConvTiled>();
  // Two slices per work group only when the slices pair up, so that the
  // grid's z is a whole number of groups.
  op->work_group_size_ = Vec3<int>(16, 1, slices % 2 == 0 ? 2 : 1);
  op->AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op->AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  op->args_.AddInt("stride_w", attr.strides.w);
  op->args_.AddInt("stride_h", attr.strides.h);
  op->args_.AddInt("padding_w", -attr.padding.prepended.w);
  op->args_.AddInt("padding_h", -attr.padding.prepended.h);
  op->args_.AddInt("dilation_w", attr.dilations.w);
  op->args_.AddInt("kernel_w", w.w);
  op->args_.AddInt("kernel_h", w.h);
  const DataType type = definition.GetDataType();
  // Reports whether the weights went to a buffer, and the generated code reads them accordingly.
  ASSIGN_OR_RETURN(
      const bool in_buffer,
      AddDepthwiseWeights(gpu_info, type, w.h * w.w, slices,
                          RearrangeWeightsForDWConv2DBytes(attr.weights, type),
                          DepthwiseConv::UseBuffersForWeights(gpu_info),
                          &op->args_));
  op->args_.AddObject("biases", std::make_unique<TensorDescriptor>(
                                    CreateConstantLinearTensorDescriptor(
                                        gpu_info, type,
                                        PaddedBias(attr.bias, w.i))));
  // Set before generating the code, which unrolls exactly this many accumulators.
  op->rows_per_thread = TiledRowsPerThread(attr);
  op->code_ = GenerateTiledCode(gpu_info, definition, attr, op->rows_per_thread,
                                in_buffer);
  return std::unique_ptr<GPUOperation>(std::move(op));
}

}  // namespace sorvane
