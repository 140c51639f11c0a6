/*
 * Builds a transposed convolution kernel for 3x3 weights, stride 2, padding 1 and at most two
 * destination slices. One work item per source pixel reads its 2x2 source window for every source
 * slice, accumulates a 2x2 block per destination slice, then writes the destination block at twice
 * its coordinates. Slice counts are unrolled into the generated code. The constructor picks the
 * weights layout and memory type before generating code, because the code declares the weights
 * buffer itself when it arrives as a second source; otherwise UploadWeights adds it after
 * construction.
 */
#include "sorvane/common/tasks/convolution_transposed_3x3_thin.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/tasks/convolution_transposed_util.h"
#include "sorvane/common/tasks/weights_upload.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// One multiply-accumulate of the 4 channels of `source` into `accumulator`
// with the four weight vectors from `offset` on.
std::string ConvInstr(CalculationsPrecision precision, bool is_i4o4,
                      const std::string& accumulator,
                      const std::string& source, int offset) {
  const auto w = [offset](int k) {
    return absl::StrCat("args.weights.Read(", offset + k, ")");
  };
  // O4I4 layout: weight vector k belongs to output channel k, so output component k is the dot
  // product of the source with vector k.
  if (!is_i4o4) {
    return absl::StrCat(accumulator, ".x += dot(", source, ", ", w(0), "); ",
                        accumulator, ".y += dot(", source, ", ", w(1), "); ",
                        accumulator, ".z += dot(", source, ", ", w(2), "); ",
                        accumulator, ".w += dot(", source, ", ", w(3), "); ");
  }
  // I4O4 layout: vector k carries all four outputs for input channel k. Under F32_F16 the sum is
  // formed in Type and converted to AccType once; otherwise each product is added separately.
  if (precision == CalculationsPrecision::F32_F16) {
    return absl::StrCat(accumulator, " += ucl::Convert<AccType>(", source,
                        ".x * ", w(0), " + ", source, ".y * ", w(1), " + ",
                        source, ".z * ", w(2), " + ", source, ".w * ", w(3),
                        "); ");
  }
  return absl::StrCat(accumulator, " += ", source, ".x * ", w(0), "; ",
                      accumulator, " += ", source, ".y * ", w(1), "; ",
                      accumulator, " += ", source, ".z * ", w(2), "; ",
                      accumulator, " += ", source, ".w * ", w(3), "; ");
}

}  // namespace

ConvolutionTransposed3x3Thin::ConvolutionTransposed3x3Thin(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr)
    : weights_layout_(gpu_info.IsDotPreferred()
                          ? WeightsLayout::kOICustomSpatialO4I4
                          : WeightsLayout::kOICustomSpatialI4O4),
      weights_data_type_(DeduceDataTypeFromPrecision(definition.precision)) {
  const OHWI& w = attr.weights.shape;
  const WeightsDescription desc = GetWeightsDescription();
  // Computed before code generation, which uses it for a weights buffer fed as a source. With a
  // second source no byte count is known here, so -1 is passed; otherwise it is the layout's
  // element count times the weight type's size.
  weights_memory_type_ = ConstantWeightsMemoryType(
      gpu_info, definition.src_tensors.size() > 1
                    ? -1
                    : GetTotalElementsCountForLayout(desc, w) *
                          static_cast<int64_t>(SizeOf(weights_data_type_)));
  // Slice counts are fixed in the code: i = 10 and o = 6 unroll 3 source slices and 2 destination
  // slices.
  code_ = GenerateConvolutionTransposedCode(
      definition, gpu_info, static_cast<int>(DivideRoundUp(w.i, 4)),
      static_cast<int>(DivideRoundUp(w.o, 4)));
}

std::vector<int> ConvolutionTransposed3x3Thin::GetSpatialWeightsRemap() {
  // A single order, identical to the odd/odd row of the 3x3 operation's table, matching the
  // padding of 1 this operation requires.
  return {4, 5, 3, 7, 1, 8, 6, 2, 0};
}

WeightsDescription ConvolutionTransposed3x3Thin::GetWeightsDescription() const {
  WeightsDescription desc;
  desc.type = weights_data_type_;
  desc.layout = weights_layout_;
  desc.spatial_remap = GetSpatialWeightsRemap();
  return desc;
}

absl::Status ConvolutionTransposed3x3Thin::UploadWeights(
    const GpuInfo&, const Tensor<OHWI, DataType::FLOAT32>& weights) {
  ASSIGN_OR_RETURN(std::vector<uint8_t> bytes,
                   RelayWeights(weights, GetWeightsDescription()));
  AddWeightsBuffer(std::move(bytes), weights_data_type_, weights_memory_type_,
                   &args_);
  return absl::OkStatus();
}

std::string ConvolutionTransposed3x3Thin::GenerateConvolutionTransposedCode(
    const OperationDef& op_def, const GpuInfo& gpu_info, int src_depth,
    int dst_depth) {
  const TensorDescriptor& src = op_def.src_tensors[0];
  AddSrcTensor("src_tensor", src);
  AddDstTensor("dst_tensor", op_def.dst_tensors[0]);
  // Dynamic weights arrive as the second source, read as 4-wide elements of that source's type in
  // the constructor's memory type.
  if (op_def.src_tensors.size() == 2) {
    BufferDescriptor desc;
    desc.element_type = op_def.src_tensors[1].GetDataType();
    desc.element_size = 4;
    desc.memory_type = weights_memory_type_;
    AddSrcBuffer("weights", desc);
  }
  std::string c = "MAIN_FUNCTION($0) {\n";
  if (op_def.IsBatchSupported()) {
    c += "  int linear_id = ucl::GetGlobalId<0>();\n"
         "  int X = linear_id / args.dst_tensor.Batch();\n"
         "  int B = linear_id % args.dst_tensor.Batch();\n"
         "  args.dst_tensor.SetBatchRef(B);\n"
         "  args.src_tensor.SetBatchRef(B);\n";
  } else {
    c += "  int X = ucl::GetGlobalId<0>();\n";
  }
  // Bounds are checked against the source, since the grid covers source pixels.
  c += "  int Y = ucl::GetGlobalId<1>();\n"
       "  if (X >= args.src_tensor.Width() || Y >= args.src_tensor.Height()) "
       "return;\n";
  for (int d = 0; d < dst_depth; ++d) {
    const std::string r = absl::StrCat("r", d);
    // r<d>[y][x] accumulates destination pixel (2X + x, 2Y + y) of slice d.
    absl::StrAppend(&c, "  AccType ", r, "[2][2];\n");
    for (const char* e : {"[0][0]", "[0][1]", "[1][0]", "[1][1]"}) {
      absl::StrAppend(&c, "  ", r, e, " = ucl::Init<AccType>(0.0f);\n");
    }
  }
  const bool i4o4 = GetWeightsDescription().IsI4O4();
  for (int s = 0; s < src_depth; ++s) {
    c += "  {\n";
    // Three ways to read the window with zeros past the right and bottom edges: the tensor's zero
    // clamp, redirecting out-of-range linear addresses to -1 which reads zero, or branching around
    // the reads.
    if (src.SupportsZeroClamp(Axis::WIDTH, gpu_info) &&
        src.SupportsZeroClamp(Axis::HEIGHT, gpu_info)) {
      absl::StrAppend(&c, "    Type src0 = args.src_tensor.Read(X, Y, ", s,
                      ");\n", "    Type src1 = args.src_tensor.Read(X + 1, Y, ",
                      s, ");\n",
                      "    Type src2 = args.src_tensor.Read(X, Y + 1, ", s,
                      ");\n",
                      "    Type src3 = args.src_tensor.Read(X + 1, Y + 1, ", s,
                      ");\n");
    } else if (src.IsLinear() && src.ReturnsZeroForNegOneRead(gpu_info)) {
      absl::StrAppend(
          &c, "    int c0 = args.src_tensor.GetAddress(X, Y, ", s, ");\n",
          "    int c1 = args.src_tensor.GetAddress(X + 1, Y, ", s, ");\n",
          "    int c2 = args.src_tensor.GetAddress(X, Y + 1, ", s, ");\n",
          "    int c3 = args.src_tensor.GetAddress(X + 1, Y + 1, ", s, ");\n");
      // select(-1, c, cond) keeps c when cond holds and gives -1 otherwise.
      c += "    bool x_in = X + 1 < args.src_tensor.Width();\n"
           "    bool y_in = Y + 1 < args.src_tensor.Height();\n"
           "    c1 = select(-1, c1, x_in);\n"
           "    c2 = select(-1, c2, y_in);\n"
           "    c3 = select(-1, c3, x_in && y_in);\n"
           "    Type src0 = args.src_tensor.Read(c0);\n"
           "    Type src1 = args.src_tensor.Read(c1);\n"
           "    Type src2 = args.src_tensor.Read(c2);\n"
           "    Type src3 = args.src_tensor.Read(c3);\n";
    } else {
      absl::StrAppend(
          &c,
          "    bool x_in = X + 1 < args.src_tensor.Width();\n"
          "    bool y_in = Y + 1 < args.src_tensor.Height();\n"
          "    Type src0 = args.src_tensor.Read(X, Y, ",
          s,
          ");\n"
          "    Type src1 = ucl::Init<Type>(0.0);\n"
          "    Type src2 = ucl::Init<Type>(0.0);\n"
          "    Type src3 = ucl::Init<Type>(0.0);\n"
          "    if (x_in) {\n"
          "      src1 = args.src_tensor.Read(X + 1, Y, ",
          s,
          ");\n"
          "    }\n"
          "    if (y_in) {\n"
          "      src2 = args.src_tensor.Read(X, Y + 1, ",
          s,
          ");\n"
          "    }\n"
          "    if (x_in && y_in) {\n"
          "      src3 = args.src_tensor.Read(X + 1, Y + 1, ",
          s, ");\n    }\n");
    }
    for (int d = 0; d < dst_depth; ++d) {
      const std::string r = absl::StrCat("r", d);
      // Weights are ordered by destination slice, then source slice, 36 vectors each: with
      // src_depth 3, d = 1 and s = 2 the block starts at 180 and tap p reads vectors 180 + 4p to
      // 180 + 4p + 3.
      const int b = (d * src_depth + s) * 36;
      // Nine (accumulator, source) pairs, one per tap in weights order: pixel [0][0] gets one tap,
      // [0][1] and [1][0] two each, and [1][1] four.
      const std::pair<const char*, const char*> triples[] = {
          {"[0][0]", "src0"}, {"[0][1]", "src0"}, {"[0][1]", "src1"},
          {"[1][0]", "src0"}, {"[1][0]", "src2"}, {"[1][1]", "src0"},
          {"[1][1]", "src1"}, {"[1][1]", "src2"}, {"[1][1]", "src3"}};
      for (int p = 0; p < 9; ++p) {
        absl::StrAppend(&c, "    ",
                        ConvInstr(op_def.precision, i4o4,
                                  r + triples[p].first, triples[p].second,
                                  b + 4 * p),
                        "\n");
      }
    }
    c += "  }\n";
  }
  // From here X and Y address the destination block's top-left pixel.
  c += "  X *= 2;\n"
       "  Y *= 2;\n";
  for (int d = 0; d < dst_depth; ++d) {
    // One bias vector per destination slice, shared by the block's four pixels.
    absl::StrAppend(&c, "  {\n    Type bias_val = args.biases.Read(", d,
                    ");\n");
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 2; ++x) {
        // A destination of 2n - 1 columns or rows ends inside the block.
        absl::StrAppend(&c, "    if (X + ", x,
                        " < args.dst_tensor.Width() && Y + ", y,
                        " < args.dst_tensor.Height()) {\n",
                        "      Type result = ucl::Convert<Type>(r", d, "[", y,
                        "][", x, "]) + bias_val;\n",
                        "      args.dst_tensor.Write(result, X + ", x, ", Y + ",
                        y, ", ", d, ");\n    }\n");
      }
    }
    c += "  }\n";
  }
  c += "}\n";
  return ReplaceTransposedTypes(c, op_def);
}

Vec3<int> ConvolutionTransposed3x3Thin::GetGridSize() const {
  if (src_tensors_.empty() || src_tensors_[0] == nullptr ||
      dst_tensors_.empty() || dst_tensors_[0] == nullptr) {
    return Vec3<int>(0, 0, 0);
  }
  // One work item per source pixel, batch folded into x: a 4x3 source with destination batch 2
  // gives (8, 3, 1), each item covering every destination slice.
  return Vec3<int>(src_tensors_[0]->Width() * dst_tensors_[0]->Batch(),
                   src_tensors_[0]->Height(), 1);
}

bool IsConvolutionTransposed3x3ThinSupported(
    const ConvolutionTransposedAttributes& attr) {
  return attr.weights.shape.o <= 8 && attr.weights.shape.w == 3 &&
         attr.weights.shape.h == 3 && attr.stride.w == 2 &&
         attr.stride.h == 2 && attr.padding.prepended.w == 1 &&
         attr.padding.prepended.h == 1 && attr.padding.appended.w == 1 &&
         attr.padding.appended.h == 1;
}

namespace {

absl::Status Check3x3Thin(const OperationDef& definition,
                          const ConvolutionTransposedAttributes& attr,
                          bool shape_only) {
  RETURN_IF_ERROR(CheckConvolutionTransposed(definition, attr, shape_only));
  if (!IsConvolutionTransposed3x3ThinSupported(attr)) {
    return absl::InvalidArgumentError(
        "The 3x3 thin transposed convolution takes 3x3 weights of at most 8 "
        "outputs, stride 2 and padding 1 on every side");
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<ConvolutionTransposed3x3Thin> CreateConvolutionTransposed3x3Thin(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr) {
  RETURN_IF_ERROR(Check3x3Thin(definition, attr, false));
  OperationDef def = definition;
  // Only the data source stays, so the code declares no weights buffer and UploadWeights adds it
  // instead.
  def.src_tensors.resize(1);
  ConvolutionTransposed3x3Thin op(gpu_info, def, attr);
  RETURN_IF_ERROR(op.UploadWeights(gpu_info, attr.weights));
  AddTransposedBias(gpu_info, def, attr, &op.args_);
  return op;
}

absl::StatusOr<ConvolutionTransposed3x3Thin>
CreateConvolutionTransposed3x3ThinDynamicWeights(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr) {
  RETURN_IF_ERROR(Check3x3Thin(definition, attr, true));
  // No weights are uploaded; if the returned definition has a second source, the generated code
  // reads the weights from it.
  const OperationDef def = DefinitionWithWeightsBuffer(definition);
  ConvolutionTransposed3x3Thin op(gpu_info, def, attr);
  AddTransposedBias(gpu_info, def, attr, &op.args_);
  return op;
}

}  // namespace sorvane
