/*
 * Builds a transposed convolution whose kernel equals its stride and that has no padding. The
 * generated kernel gives each work item one source pixel. The item reads every slice of that
 * pixel, keeps one accumulator per kernel tap and writes the kernel-sized block of output pixels
 * that only this pixel produces. The weights, in RearrangeWeightsData order, are followed by one
 * bias vector in a single buffer. The generated code reads that buffer by a running index in the
 * same order, so the two must change together. CreateConvolutionTransposedThin validates the
 * attributes, then constructs the operation, then uploads the data.
 */
#include "sorvane/common/tasks/convolution_transposed_thin.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/task/weights_layout.h"
#include "sorvane/common/tasks/convolution_transposed_util.h"
#include "sorvane/common/tasks/weights_upload.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// Counts vec4 elements: one for each input slice, kernel row, kernel column and output channel,
// plus one trailing bias vector. For I = 6, kh = kw = 2 and O = 3 this is 2 * 2 * 2 * 3 + 1 = 25.
int64_t ThinVectorCount(const OHWI& s) {
  return DivideRoundUp(s.i, 4) * s.h * s.w * s.o + 1;
}

// The weight vectors, then the bias vector (zeros past O and past the
// model's own bias).
template <typename T>
std::vector<uint8_t> ThinData(const Tensor<OHWI, DataType::FLOAT32>& weights,
                              const Tensor<Linear, DataType::FLOAT32>& biases) {
  const OHWI& s = weights.shape;
  std::vector<Vec4<T>> vectors(ThinVectorCount(s),
                               Vec4<T>(T(0.0f), T(0.0f), T(0.0f), T(0.0f)));
  // The span leaves out the last element, so the weight rearrangement never touches the bias slot.
  RearrangeWeightsData(weights,
                       absl::MakeSpan(vectors.data(), vectors.size() - 1));
  Vec4<T>& bias = vectors.back();
  // The bias vector has only four lanes. The O <= 4 rule, checked before creation, keeps j inside
  // them.
  for (int j = 0; j < s.o && j < static_cast<int>(biases.data.size()); ++j) {
    bias[j] = T(biases.data[j]);
  }
  // Packs lane by lane with no gaps, 4 * sizeof(T) bytes per vector: 16 bytes for float and 8 for
  // half.
  std::vector<uint8_t> bytes(vectors.size() * 4 * sizeof(T));
  for (size_t v = 0; v < vectors.size(); ++v) {
    for (int c = 0; c < 4; ++c) {
      const T value = vectors[v][c];
      std::memcpy(bytes.data() + (v * 4 + c) * sizeof(T), &value, sizeof(T));
    }
  }
  return bytes;
}

}  // namespace

ConvolutionTransposedThin::ConvolutionTransposedThin(
    const OperationDef& definition, const ConvolutionTransposedAttributes& attr,
    const GpuInfo& gpu_info) {
  const OHWI& w = attr.weights.shape;
  // src_depth is the number of 4-channel source slices, ceil(I / 4). The kernel size is given as
  // (width, height).
  code_ = GenerateConvolutionTransposedCode(
      definition, static_cast<int>(DivideRoundUp(w.i, 4)), w.o,
      Vec2<int>(w.w, w.h));
  // Only F16 kernels on Adreno 3xx get the fp16 acceleration compiler option.
  if (definition.precision == CalculationsPrecision::F16 &&
      gpu_info.IsAdreno() && gpu_info.adreno_info.IsAdreno3xx()) {
    compiler_options_.push_back(CompilerOptions::kAdrenoFp16Acceleration);
  }
}

std::string ConvolutionTransposedThin::GenerateConvolutionTransposedCode(
    const OperationDef& op_def, int src_depth, int dst_channels,
    const Vec2<int>& kernel_size) {
  AddSrcTensor("src_tensor", op_def.src_tensors[0]);
  AddDstTensor("dst_tensor", op_def.dst_tensors[0]);
  // With one output channel the accumulators are scalars, so lane 0 takes no swizzle. postfix
  // picks an accumulator lane and channel picks a result lane.
  const std::string channel_x = dst_channels == 1 ? "" : ".x";
  const std::string postfix[] = {channel_x, ".y", ".z", ".w"};
  const std::string channel[] = {".x", ".y", ".z", ".w"};
  // For example, dst_channels = 3 gives float3 or half3, and 1 gives plain float or half.
  const std::string type_postfix =
      dst_channels == 1 ? "" : std::to_string(dst_channels);
  std::string accum_type;
  switch (op_def.precision) {
    case CalculationsPrecision::F32:
    case CalculationsPrecision::F32_F16:
      accum_type = "float" + type_postfix;
      break;
    case CalculationsPrecision::F16:
      accum_type = "half" + type_postfix;
      break;
  }
  // Accumulators wider than the values: each lane is narrowed on its way
  // into the result, as GLSL adds no float to a half implicitly.
  const bool narrow = op_def.precision == CalculationsPrecision::F32_F16;

  std::string c = "MAIN_FUNCTION($0) {\n";
  // With batch, the grid's x axis runs over width * batch to match GetGridSize, and it is split
  // back into X and B here.
  if (op_def.IsBatchSupported()) {
    c += "  int linear_id = ucl::GetGlobalId<0>();\n"
         "  int X = linear_id / args.dst_tensor.Batch();\n"
         "  int B = linear_id % args.dst_tensor.Batch();\n"
         "  args.dst_tensor.SetBatchRef(B);\n"
         "  args.src_tensor.SetBatchRef(B);\n";
  } else {
    c += "  int X = ucl::GetGlobalId<0>();\n";
  }
  // The grid covers the source, not the destination: each work item handles one source pixel.
  c += "  int Y = ucl::GetGlobalId<1>();\n"
       "  if (X >= args.src_tensor.Width() || Y >= args.src_tensor.Height()) "
       "return;\n";
  // One accumulator per kernel tap, indexed r[row][column].
  absl::StrAppend(&c, "  ", accum_type, " r[", kernel_size.y, "][",
                  kernel_size.x, "];\n");
  int index = 0;
  // index counts weight vectors in slice, row, column, output-channel order, the same order
  // RearrangeWeightsData writes.
  for (int s = 0; s < src_depth; ++s) {
    if (s == 0) {
      c += "  {\n";
    } else {
      absl::StrAppend(&c, "  if (X > ", -s,
                      ") {  // always true, to reduce registers usage\n");
    }
    absl::StrAppend(&c, "  Type src = args.src_tensor.Read(X, Y, ", s,
                    ");\n");
    // Slice 0 sets the accumulators and later slices add to them.
    const char* op = s == 0 ? " = dot(src, args.weights.Read("
                            : " += dot(src, args.weights.Read(";
    for (int y = 0; y < kernel_size.y; ++y) {
      for (int x = 0; x < kernel_size.x; ++x) {
        for (int d = 0; d < dst_channels; ++d) {
          absl::StrAppend(&c, "    r[", y, "][", x, "]", postfix[d], op,
                          index++, "));\n");
        }
      }
    }
    c += "  }\n";
  }
  // After the loops, index equals ceil(I / 4) * kh * kw * O, which is the bias vector's position.
  // Source pixel (X, Y) maps to the block origin (X * kw, Y * kh); for example, kw = kh = 2 sends
  // (3, 1) to (6, 2).
  absl::StrAppend(&c, "  X *= ", kernel_size.x, ";\n  Y *= ", kernel_size.y,
                  ";\n");
  for (int y = 0; y < kernel_size.y; ++y) {
    for (int x = 0; x < kernel_size.x; ++x) {
      // Taps past the destination edge are skipped. Each output starts from the bias vector, and
      // lane d gains accumulator lane d; lanes past O keep the bias's zeros.
      absl::StrAppend(&c, "  if (X + ", x, " < args.dst_tensor.Width() && Y + ",
                      y, " < args.dst_tensor.Height()) {\n",
                      "    Type result = args.weights.Read(", index, ");\n");
      for (int d = 0; d < dst_channels; ++d) {
        const std::string r =
            absl::StrCat("r[", y, "][", x, "]", postfix[d]);
        absl::StrAppend(&c, "    result", channel[d], " += ",
                        narrow ? absl::StrCat("ucl::Convert<half>(", r, ")") : r,
                        ";\n");
      }
      // Only slice 0 is written, and it holds all O <= 4 channels.
      absl::StrAppend(&c, "    args.dst_tensor.Write(result, X + ", x,
                      ", Y + ", y, ", 0);\n  }\n");
    }
  }
  c += "}\n";
  // Type becomes the 4-wide vector of the tensor data type.
  return ReplaceAllInOnePass(c,
                             {{"Type", ToUclDataType(op_def.GetDataType(), 4)}});
}

absl::Status ConvolutionTransposedThin::UploadData(
    const GpuInfo& gpu_info, const Tensor<OHWI, DataType::FLOAT32>& weights,
    const Tensor<Linear, DataType::FLOAT32>& biases, DataType type) {
  // Only FLOAT32 yields float data; any other type is packed as half.
  std::vector<uint8_t> bytes = type == DataType::FLOAT32
                                   ? ThinData<float>(weights, biases)
                                   : ThinData<half>(weights, biases);
  RETURN_IF_ERROR(CheckBufferBytes(static_cast<int64_t>(bytes.size())));
  // The buffer size decides between constant and global memory.
  const MemoryType memory_type =
      ConstantWeightsMemoryType(gpu_info, static_cast<int64_t>(bytes.size()));
  AddWeightsBuffer(std::move(bytes), type, memory_type, &args_);
  return absl::OkStatus();
}

Vec3<int> ConvolutionTransposedThin::GetGridSize() const {
  // Returns an empty grid until the source and destination tensors are bound.
  if (src_tensors_.empty() || src_tensors_[0] == nullptr ||
      dst_tensors_.empty() || dst_tensors_[0] == nullptr) {
    return Vec3<int>(0, 0, 0);
  }
  return Vec3<int>(src_tensors_[0]->Width() * dst_tensors_[0]->Batch(),
                   src_tensors_[0]->Height(), 1);
}

bool IsConvolutionTransposedThinSupported(
    const ConvolutionTransposedAttributes& attr) {
  // When the kernel equals the stride and there is no padding, the output blocks of neighbouring
  // source pixels are disjoint and tile the output, so no work item needs another's data. O <= 4
  // fits in one slice.
  return attr.weights.shape.o <= 4 && attr.weights.shape.w == attr.stride.w &&
         attr.weights.shape.h == attr.stride.h &&
         attr.padding.prepended.w == 0 && attr.padding.prepended.h == 0 &&
         attr.padding.appended.w == 0 && attr.padding.appended.h == 0;
}

absl::StatusOr<ConvolutionTransposedThin> CreateConvolutionTransposedThin(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr) {
  // false checks the full weights tensor, not only its shape.
  RETURN_IF_ERROR(CheckConvolutionTransposed(definition, attr, false));
  if (!IsConvolutionTransposedThinSupported(attr)) {
    return absl::InvalidArgumentError(
        "The thin transposed convolution takes at most 4 outputs, a kernel "
        "equal to the stride and no padding");
  }
  OperationDef def = definition;
  // Only the first source is kept, because the weights come from attr and are uploaded rather than
  // bound as a second tensor.
  def.src_tensors.resize(1);
  ConvolutionTransposedThin op(def, attr, gpu_info);
  // Weights are float only under F32 precision; F32_F16 and F16 both upload half.
  RETURN_IF_ERROR(op.UploadData(gpu_info, attr.weights, attr.bias,
                                def.precision == CalculationsPrecision::F32
                                    ? DataType::FLOAT32
                                    : DataType::FLOAT16));
  return op;
}

}  // namespace sorvane
