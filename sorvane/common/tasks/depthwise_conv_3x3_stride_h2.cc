/*
 * Builds the depthwise 3x3 kernel with stride 2 and dilation 1 in height as generated shader text.
 * CreateDepthWiseConv3x3StrideH2 checks the inputs and uploads the ten vectors per slice. It keeps
 * them in local memory only when the upload chose a buffer and the GPU asks for local memory, then
 * generates the code from those two choices and adds the tensors and the width and padding
 * arguments. GetGridSize launches one work item per output column and batch, per pair of output
 * rows and per slice. GetPossibleKernelWorkGroups keeps the (8, 4, 1) group that the local copy
 * relies on.
 */
#include "sorvane/common/tasks/depthwise_conv_3x3_stride_h2.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/task/weights_layout.h"
#include "sorvane/common/tasks/depthwise_conv.h"
#include "sorvane/common/tasks/depthwise_conv_3x3.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// Each work item accumulates output row Y in r0 and row Y + 1 in l0 from five source rows. How the
// taps are reached (a local array, a pointer, buffer reads or texture reads by (k, S)) follows the
// two flags and whether the GPU supports pointers.
std::string GetKernelDepthWiseConv3x3StrideH2(const GpuInfo& gpu_info,
                                              const OperationDef& definition,
                                              bool weights_in_buffer,
                                              bool weights_in_local_memory) {
  const TensorDescriptor& src = definition.src_tensors[0];
  std::string c = "MAIN_FUNCTION($0) {\n";
  // The batch is interleaved in x as linear_id = X * Batch + B. With batch 2, id 5 gives X 2 and B
  // 1.
  if (definition.dst_tensors[0].HasAxis(Axis::BATCH)) {
    c += "  int linear_id = ucl::GetGlobalId<0>();\n"
         "  int X = linear_id / args.dst_tensor.Batch();\n"
         "  int B = linear_id % args.dst_tensor.Batch();\n"
         "  args.dst_tensor.SetBatchRef(B);\n"
         "  args.src_tensor.SetBatchRef(B);\n";
  } else {
    c += "  int X = ucl::GetGlobalId<0>();\n";
  }
  // Y is the first of the item's two output rows, so global y 3 gives rows 6 and 7.
  c += "  int Y = ucl::GetGlobalId<1>() * 2;\n"
       "  int S = ucl::GetGlobalId<2>();\n"
       "  AccType r0 = ucl::Init<AccType>(0.0f);\n"
       "  AccType l0 = ucl::Init<AccType>(0.0f);\n";
  const bool pointers = weights_in_buffer && gpu_info.SupportsPointersInKernels();
  // Every item of a group shares S because the group's z size is 1. Items with local ids 0 to 9
  // copy the slice's ten vectors, and all items wait at the barrier. The local id is y * 8 + x,
  // which takes a group width of 8.
  if (weights_in_local_memory) {
    c += "  __local Type f[10];\n"
         "  int local_id = ucl::GetLocalId<1>() * 8 + ucl::GetLocalId<0>();\n"
         "  if (local_id < 10) {\n"
         "    f[local_id] = args.weights.Read(S * 10 + local_id);\n"
         "  }\n"
         "  ucl::SyncThreads<WorkGroup, Local>();\n";
  } else if (pointers) {
    c += "  __global Type* f = args.weights.GetPtr() + S * 10;\n";
  }
  // The out-of-range return comes after the barrier, so no item leaves the group before it.
  // padding_x holds the negated prepended padding: stride 2, padding 1, dilation 1 and X 3 give
  // columns 5, 6 and 7.
  c += "  if (X >= args.dst_tensor.Width() || Y >= args.dst_tensor.Height() || "
       "S >= args.dst_tensor.Slices()) return;\n"
       "  Type s0, s1, s2;\n"
       "  int x0 = X * args.stride_x + args.padding_x;\n"
       "  int x1 = X * args.stride_x + args.padding_x + args.dilation_x;\n"
       "  int x2 = X * args.stride_x + args.padding_x + 2 * args.dilation_x;\n";
  // Output row Y reads source rows Y * 2 + padding_y + 0 to 2, and row Y + 1 reads + 2 to 4, so
  // five rows cover both. With padding 1, Y 6 reads rows 11 to 15.
  for (int i = 0; i < 5; ++i) {
    absl::StrAppend(&c, "  int y", i, " = Y * 2 + args.padding_y + ", i, ";\n");
  }
  const bool texture = !weights_in_buffer && !weights_in_local_memory;
  // Texture weights are read once into f0 to f8 by (tap, slice); the bias is read after the taps.
  if (texture) {
    for (int k = 0; k < 9; ++k) {
      absl::StrAppend(&c, "  Type f", k, " = args.weights.Read(", k, ", S);\n");
    }
  }
  // Gives the expression for vector k of the slice, with k 9 being the bias. It is an index into
  // the local or pointer array, a buffer read at S * 10 + k, or one of the texture variables.
  const auto tap = [&](int k) {
    if (weights_in_local_memory || pointers) return absl::StrCat("f[", k, "]");
    if (weights_in_buffer) {
      return absl::StrCat("args.weights.Read(S * 10 + ", k, ")");
    }
    return k == 9 ? std::string("bias") : absl::StrCat("f", k);
  };
  // Where the source storage cannot return zero outside its bounds, each coordinate gets an
  // in-range flag and is clamped onto the edge so the read stays inside. The flag then replaces
  // the read value by zero.
  const bool check_x = !src.SupportsZeroClamp(Axis::WIDTH, gpu_info);
  const bool check_y = !src.SupportsZeroClamp(Axis::HEIGHT, gpu_info);
  if (check_x) {
    for (int i = 0; i < 3; ++i) {
      absl::StrAppend(&c, "  bool x", i, "_in = x", i, " >= 0 && x", i,
                      " < args.src_tensor.Width();\n");
      absl::StrAppend(&c, "  x", i, " = clamp(x", i,
                      ", 0, args.src_tensor.Width() - 1);\n");
    }
  }
  if (check_y) {
    for (int i = 0; i < 5; ++i) {
      absl::StrAppend(&c, "  bool y", i, "_in = y", i, " >= 0 && y", i,
                      " < args.src_tensor.Height();\n");
      absl::StrAppend(&c, "  y", i, " = clamp(y", i,
                      ", 0, args.src_tensor.Height() - 1);\n");
    }
  }
  // Each source row is read once and added to every accumulator that uses it. Row 2 feeds both:
  // filter row 2 for r0 and filter row 0 for l0.
  for (int row = 0; row < 5; ++row) {
    for (int col = 0; col < 3; ++col) {
      std::string check;
      if (check_x) check = absl::StrCat("x", col, "_in");
      if (check_y) {
        absl::StrAppend(&check, check.empty() ? "" : " && ", "y", row, "_in");
      }
      const std::string read =
          absl::StrCat("args.src_tensor.Read(x", col, ", y", row, ", S)");
      // A tap outside the source adds exactly zero.
      if (check.empty()) {
        absl::StrAppend(&c, "  s", col, " = ", read, ";\n");
      } else {
        absl::StrAppend(&c, "  s", col, " = (", check, ") ? ", read,
                        " : ucl::Init<Type>(0.0f);\n");
      }
    }
    // Row Y takes source rows 0 to 2, row Y + 1 rows 2 to 4.
    for (const auto& [acc, filter_row] :
         {std::pair<const char*, int>{"r0", row},
          std::pair<const char*, int>{"l0", row - 2}}) {
      if (filter_row < 0 || filter_row > 2) continue;
      for (int col = 0; col < 3; ++col) {
        absl::StrAppend(&c, "  ", acc, " += ucl::Convert<AccType>(",
                        tap(filter_row * 3 + col), " * s", col, ");\n");
      }
    }
  }
  if (texture) c += "  Type bias = args.weights.Read(9, S);\n";
  absl::StrAppend(&c, "  r0 += ucl::Convert<AccType>(", tap(9), ");\n",
                  "  l0 += ucl::Convert<AccType>(", tap(9), ");\n");
  // The first row is always inside because Y was checked. The second is written only if it exists:
  // height 5 gives three items in y, and the last one writes row 4 alone.
  c += "  Type result = ucl::Convert<Type>(r0);\n"
       "  args.dst_tensor.Write(result, X, Y, S);\n"
       "  if (Y + 1 < args.dst_tensor.Height()) {\n"
       "    result = ucl::Convert<Type>(l0);\n"
       "    args.dst_tensor.Write(result, X, Y + 1, S);\n"
       "  }\n"
       "}\n";
  return ReplaceDepthwiseTypes(c, definition);
}

}  // namespace

// Constrains the height only; the factory also requires a width stride and dilation of at least 1.
bool IsDepthWiseConv3x3StrideH2Supported(
    const DepthwiseConvolution2DAttributes& attr) {
  return attr.weights.shape.o == 1 && attr.weights.shape.h == 3 &&
         attr.weights.shape.w == 3 && attr.strides.h == 2 &&
         attr.dilations.h == 1;
}

Vec3<int> DepthWiseConv3x3StrideH2::GetGridSize() const {
  const GpuSpatialTensor& dst = *dst_tensors_[0];
  // Height 7 gives 4 items in y.
  return Vec3<int>(dst.Width() * dst.Batch(),
                   static_cast<int>(DivideRoundUp(dst.Height(), 2)),
                   dst.Slices());
}

void DepthWiseConv3x3StrideH2::GetPossibleKernelWorkGroups(
    TuningType tuning_type, const GpuInfo& gpu_info,
    const KernelInfo& kernel_info, std::vector<Vec3<int>>* work_groups) const {
  // The fixed group keeps what the local copy needs: a width of 8 and at least ten items sharing
  // S. Other cases use the base class's candidates.
  if (weights_in_local_memory_) {
    work_groups->push_back(work_group_size_);
    return;
  }
  GPUOperation::GetPossibleKernelWorkGroups(tuning_type, gpu_info, kernel_info,
                                            work_groups);
}

absl::StatusOr<DepthWiseConv3x3StrideH2> CreateDepthWiseConv3x3StrideH2(
    const OperationDef& definition,
    const DepthwiseConvolution2DAttributes& attr, const GpuInfo& gpu_info) {
  // The inputs are checked before anything is uploaded into args_.
  RETURN_IF_ERROR(CheckDepthwiseConv3x3Inputs(definition, attr));
  if (!IsDepthWiseConv3x3StrideH2Supported(attr) || attr.strides.w < 1 ||
      attr.dilations.w < 1) {
    return absl::InvalidArgumentError(
        "The 3x3 stride-2-in-height depthwise kernel takes stride 2 and "
        "dilation 1 in height");
  }
  // Weights are stored as floats only at F32 precision; every other precision stores halves.
  const DataType type = definition.precision == CalculationsPrecision::F32
                            ? DataType::FLOAT32
                            : DataType::FLOAT16;
  DepthWiseConv3x3StrideH2 op;
  ASSIGN_OR_RETURN(
      const bool in_buffer,
      UploadWeightsAndBiases(gpu_info, attr.weights, attr.bias, type,
                             DepthwiseConv3x3WeightsInBuffer(gpu_info),
                             &op.args_));
  // in_buffer is also true when a texture would pass the GPU's limits. Local memory therefore
  // needs both a buffer actually chosen and the GPU's preference for local memory.
  op.weights_in_local_memory_ =
      in_buffer && DepthwiseConv3x3WeightsInLocalMemory(gpu_info);
  // Set in every case, though GetPossibleKernelWorkGroups pins it only when local memory is used.
  op.work_group_size_ = Vec3<int>(8, 4, 1);
  op.code_ = GetKernelDepthWiseConv3x3StrideH2(gpu_info, definition, in_buffer,
                                               op.weights_in_local_memory_);
  op.AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op.AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  // Negated so the kernel adds it: prepended padding 1 becomes -1.
  op.args_.AddInt("padding_x", -attr.padding.prepended.w);
  op.args_.AddInt("padding_y", -attr.padding.prepended.h);
  op.args_.AddInt("stride_x", attr.strides.w);
  op.args_.AddInt("dilation_x", attr.dilations.w);
  return op;
}

}  // namespace sorvane
