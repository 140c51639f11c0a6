/*
 * Builds a 2D convolution with fully unrolled filter loops, whose weights are uploaded as a buffer
 * of 4-vectors placed in constant memory on OpenCL and Metal. CheckSupport decides whether the
 * filter fits: one group, at most 8 destination slices, and weight bytes within a per-GPU budget.
 * RelayForConvConstants lays the weights out in exactly the order the generator reads them through
 * a running index. The layout takes one of two forms, dot products per destination channel or
 * multiply-adds per source channel. ConvConstantsUsesDotForm picks the form, and the upload and
 * the generator must receive the same choice.
 */
#include "sorvane/common/tasks/conv_constants.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/task/weights_layout.h"
#include "sorvane/common/tasks/weights_upload.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// Platform version text of one Adreno OpenCL driver; CheckSupport refuses when the platform
// version contains it.
constexpr char kBrokenAdrenoDriver[] =
    "OpenCL 2.0 QUALCOMM build: commit #7ff4f54 changeid #I4460aa6217 Date: "
    "12/30/18";

// Counts the 4-vectors in the relayed weights. The dot form uses one per destination channel, per
// source slice and per tap. The mad form uses one per source channel, per destination slice and
// per tap. A 3x3 filter from 8 to 8 channels in mad form gives 8 * 2 * 9 = 144.
int64_t VectorCount(const OHWI& s, bool dot) {
  const int64_t spatial = static_cast<int64_t>(s.h) * s.w;
  return dot ? s.o * DivideRoundUp(s.i, 4) * spatial
             : s.i * DivideRoundUp(s.o, 4) * spatial;
}

// Weight budget in bytes per GPU family; vendors other than Adreno and AMD get 1024.
int ConstantMemoryBudget(const GpuInfo& gpu_info) {
  if (gpu_info.IsAdreno()) {
    const AdrenoInfo& adreno = gpu_info.adreno_info;
    return adreno.IsAdreno3xx() || adreno.IsAdreno4xx() || adreno.IsAdreno5xx()
               ? 2560
               : 3584;
  }
  return gpu_info.IsAMD() ? 4096 : 1024;
}

absl::Status CheckSupport(const GpuInfo& gpu_info,
                          const OperationDef& definition,
                          const Convolution2DAttributes& attr) {
  if (gpu_info.IsApiOpenCl() && gpu_info.IsAdreno() &&
      absl::StrContains(gpu_info.opencl_info.platform_version,
                        kBrokenAdrenoDriver)) {
    return absl::UnimplementedError(
        "No constant-memory convolution on this Adreno OpenCL driver");
  }
  if (attr.groups != 1) {
    return absl::UnimplementedError(absl::StrCat(
        "The constant-memory convolution takes one group, not ", attr.groups));
  }
  const OHWI& s = attr.weights.shape;
  if (DivideRoundUp(s.o, 4) > 8) {
    return absl::UnimplementedError(absl::StrCat(
        "The constant-memory convolution writes at most 32 channels, not ",
        s.o));
  }
  // Four lanes per vector, at 4 bytes each in F32 or 2 otherwise. The 144 vectors above take 2304
  // bytes in F32, which fits the older Adreno series' 2560 but exceeds the 1024 default; at half
  // precision they take 1152.
  const int64_t bytes =
      VectorCount(s, ConvConstantsUsesDotForm(s.i, s.o)) * 4 *
      (definition.precision == CalculationsPrecision::F32 ? 4 : 2);
  const int budget = ConstantMemoryBudget(gpu_info);
  if (bytes > budget) {
    return absl::ResourceExhaustedError(absl::StrCat(
        "The constant-memory convolution's weights take ", bytes,
        " bytes; this GPU allows ", budget));
  }
  return absl::OkStatus();
}

// The filter as 4-vectors: source slice, kernel row, kernel column,
// destination slice, then one vector per source channel of the slice (mad)
// or per destination channel of the slice (dot).
template <typename T>
std::vector<T> RelayForConvConstants(
    const Tensor<OHWI, DataType::FLOAT32>& weights, bool dot) {
  const OHWI& s = weights.shape;
  std::vector<T> out;
  out.reserve(VectorCount(s, dot) * 4);
  // Indices past the real output or input channels read as zero, which pads the last slice on
  // either side to 4 lanes.
  const auto at = [&](int o, int y, int x, int i) -> T {
    return o < s.o && i < s.i ? T(weights.data[s.LinearIndex({o, y, x, i})])
                              : T(0.0f);
  };
  for (int src = 0; src < DivideRoundUp(s.i, 4); ++src) {
    for (int y = 0; y < s.h; ++y) {
      for (int x = 0; x < s.w; ++x) {
        for (int dst = 0; dst < DivideRoundUp(s.o, 4); ++dst) {
          // Each group holds count vectors. In dot form, vector c holds destination channel
          // 4*dst+c across the 4 source lanes. In mad form, vector c holds source channel 4*src+c
          // across the 4 destination lanes.
          const int count = dot ? std::min(4, s.o - 4 * dst)
                                : std::min(4, s.i - 4 * src);
          for (int c = 0; c < count; ++c) {
            for (int k = 0; k < 4; ++k) {
              out.push_back(dot ? at(4 * dst + c, y, x, 4 * src + k)
                                : at(4 * dst + k, y, x, 4 * src + c));
            }
          }
        }
      }
    }
  }
  return out;
}

std::unique_ptr<BufferDescriptor> UploadWeightsForConvConstants(
    const Tensor<OHWI, DataType::FLOAT32>& weights, const GpuInfo& gpu_info,
    CalculationsPrecision precision, bool dot) {
  auto buffer = std::make_unique<BufferDescriptor>();
  const bool f32 = precision == CalculationsPrecision::F32;
  buffer->element_type = f32 ? DataType::FLOAT32 : DataType::FLOAT16;
  buffer->element_size = 4;
  // Constant memory is requested only on OpenCL and Metal; other APIs read the same data from
  // global memory.
  buffer->memory_type = gpu_info.IsApiOpenCl() || gpu_info.IsApiMetal()
                            ? MemoryType::CONSTANT
                            : MemoryType::GLOBAL;
  // Copies the relayed values byte for byte, so the buffer's element type must match the template
  // type chosen below.
  const auto store = [&](const auto& values) {
    buffer->data.resize(values.size() * sizeof(values[0]));
    std::memcpy(buffer->data.data(), values.data(), buffer->data.size());
  };
  if (f32) {
    store(RelayForConvConstants<float>(weights, dot));
  } else {
    store(RelayForConvConstants<half>(weights, dot));
  }
  buffer->size = static_cast<int>(buffer->data.size());
  return buffer;
}

// Swizzle that narrows a 4-vector to its first 1 to 3 lanes; a full slice of 4, or any other
// count, keeps the whole vector.
const char* Mask(int channels) {
  switch (channels) {
    case 1: return ".x";
    case 2: return ".xy";
    case 3: return ".xyz";
    default: return "";
  }
}

// Vector width suffix for a type name; one channel gives no suffix, so the type stays scalar.
std::string Width(int channels) {
  return channels >= 2 ? absl::StrCat(channels) : "";
}

void AppendConditionally(const std::string& value,
                         const std::string& delimiter, std::string* result) {
  if (!result->empty()) *result += delimiter;
  *result += value;
}

std::string GenerateConvConstantsCode(const GpuInfo& gpu_info,
                                      const OperationDef& definition,
                                      const Convolution2DAttributes& attr,
                                      bool dot) {
  const OHWI& w = attr.weights.shape;
  const TensorDescriptor& src_desc = definition.src_tensors[0];
  const int src_slices = static_cast<int>(DivideRoundUp(w.i, 4));
  const int dst_slices = static_cast<int>(DivideRoundUp(w.o, 4));
  std::string c = "MAIN_FUNCTION($0) {\n";
  if (src_desc.HasAxis(Axis::BATCH)) {
    c += "  int linear_id = ucl::GetGlobalId<0>();\n"
         "  int X = linear_id / args.dst_tensor.Batch();\n"
         "  int B = linear_id % args.dst_tensor.Batch();\n"
         "  args.src_tensor.SetBatchRef(B);\n"
         "  args.dst_tensor.SetBatchRef(B);\n";
  } else {
    c += "  int X = ucl::GetGlobalId<0>();\n";
  }
  c += "  int Y = ucl::GetGlobalId<1>();\n"
       "  if (X >= args.dst_tensor.Width() || Y >= args.dst_tensor.Height()) "
       "return;\n"
       "  int start_x = X * args.stride_x + args.padding_x;\n"
       "  int start_y = Y * args.stride_y + args.padding_y;\n";
  for (int d = 0; d < dst_slices; ++d) {
    absl::StrAppend(&c, "  AccType r", d, " = ucl::Init<AccType>(0.0f);\n");
  }
  // The kernel checks bounds on an axis only when the filter pads that axis and the source cannot
  // clamp reads to zero by itself.
  const bool check_y =
      (attr.padding.prepended.h != 0 || attr.padding.appended.h != 0) &&
      !src_desc.SupportsZeroClamp(Axis::HEIGHT, gpu_info);
  const bool check_x =
      (attr.padding.prepended.w != 0 || attr.padding.appended.w != 0) &&
      !src_desc.SupportsZeroClamp(Axis::WIDTH, gpu_info);
  std::string check;
  if (check_y) AppendConditionally("inside_y", " && ", &check);
  if (check_x) AppendConditionally("inside_x", " && ", &check);
  const bool f32_f16 = definition.precision == CalculationsPrecision::F32_F16;
  // index walks the weights buffer in the order RelayForConvConstants wrote it: source slice, row,
  // column, destination slice. It advances by m vectors in dot form and n in mad form, the same
  // counts the relay used.
  int index = 0;
  for (int s = 0; s < src_slices; ++s) {
    const int n = std::min(4, w.i - 4 * s);
    for (int ky = 0; ky < w.h; ++ky) {
      absl::StrAppend(&c, "  {\n    int y_c = start_y + ", ky,
                      " * args.dilation_y;\n");
      // The coordinate is clamped so the read stays inside the source, while inside_y records
      // whether the tap was really in range.
      if (check_y) {
        c += "    bool inside_y = y_c >= 0 && y_c < args.src_tensor.Height();\n"
             "    y_c = clamp(y_c, 0, args.src_tensor.Height() - 1);\n";
      }
      for (int kx = 0; kx < w.w; ++kx) {
        absl::StrAppend(&c, "    {\n      int x_c = start_x + ", kx,
                        " * args.dilation_x;\n");
        if (check_x) {
          c += "      bool inside_x = x_c >= 0 && x_c < "
               "args.src_tensor.Width();\n"
               "      x_c = clamp(x_c, 0, args.src_tensor.Width() - 1);\n";
        }
        const std::string read = absl::StrCat(
            "args.src_tensor.Read(x_c, y_c, ", s, ")", Mask(n));
        // A tap outside the source is selected away, not multiplied by
        // zero: the clamped edge may hold an Inf, and 0 * Inf is NaN.
        absl::StrAppend(&c, "      ScalarType", Width(n), " src = ",
                        check.empty()
                            ? read
                            : absl::StrCat(check, " ? ", read,
                                           " : ucl::Init<ScalarType", Width(n),
                                           ">(0.0f)"),
                        ";\n");
        for (int d = 0; d < dst_slices; ++d) {
          const int m = std::min(4, w.o - 4 * d);
          const auto term = [&](int l) {
            return n == 1 ? std::string("src")
                          : absl::StrCat("src", std::string(".") + "xyzw"[l]);
          };
          // Dot form: each destination lane gets the dot product of the n source lanes with one
          // weight vector narrowed to n lanes.
          if (dot) {
            for (int j = 0; j < m; ++j) {
              absl::StrAppend(&c, "      r", d, ".", std::string(1, "xyzw"[j]),
                              " += dot(src, args.weights.Read(", index + j,
                              ")", Mask(n), ");\n");
            }
            index += m;
          } else if (f32_f16) {
            std::string sum;
            for (int l = 0; l < n; ++l) {
              AppendConditionally(
                  absl::StrCat(term(l), " * args.weights.Read(", index + l,
                               ")", Mask(m)),
                  " + ", &sum);
            }
            absl::StrAppend(&c, "      r", d, Mask(m),
                            " += ucl::Convert<AccScalarType", Width(m), ">(",
                            sum, ");\n");
            index += n;
          } else {
            for (int l = 0; l < n; ++l) {
              absl::StrAppend(&c, "      r", d, Mask(m), " += ", term(l),
                              " * args.weights.Read(", index + l, ")", Mask(m),
                              ";\n");
            }
            index += n;
          }
        }
        c += "    }\n";
      }
      c += "  }\n";
    }
  }
  // The accumulator is converted back to the storage type, then the bias for slice d is added and
  // the slice is written.
  for (int d = 0; d < dst_slices; ++d) {
    absl::StrAppend(&c, "  {\n    Type res = ucl::Convert<Type>(r", d,
                    ") + args.biases.Read(", d, ");\n",
                    "    args.dst_tensor.Write(res, X, Y, ", d, ");\n  }\n");
  }
  c += "}\n";
  const DataType type = definition.GetDataType();
  // Only F16 precision accumulates in half; F32 and F32_F16 accumulate in float.
  const DataType acc = definition.precision == CalculationsPrecision::F16
                           ? DataType::FLOAT16
                           : DataType::FLOAT32;
  // The placeholder names contain one another (Type inside ScalarType and AccType), so all four
  // are substituted together in one pass.
  return ReplaceAllInOnePass(c, {{"ScalarType", ToUclDataType(type, 1)},
                                 {"AccScalarType", ToUclDataType(acc, 1)},
                                 {"AccType", ToUclDataType(acc, 4)},
                                 {"Type", ToUclDataType(type, 4)}});
}

}  // namespace

// Chooses the dot form when it needs fewer weight vectors. It never does so when destination
// channels are a multiple of 4, and always does when only source channels are. Otherwise it
// compares o * ceil(i/4) with i * ceil(o/4); 3 source and 5 destination channels give 5 < 6, so
// the dot form is used.
bool ConvConstantsUsesDotForm(int src_channels, int dst_channels) {
  if (dst_channels % 4 == 0) return false;
  if (src_channels % 4 == 0) return true;
  return int64_t{dst_channels} * (src_channels / 4 + 1) <
         int64_t{src_channels} * (dst_channels / 4 + 1);
}

// Checks only the driver, group, slice and budget limits; CreateConvConstants also validates the
// weights, the tensor lists, and the strides and dilations.
bool IsConvConstantsSupported(const GpuInfo& gpu_info,
                              const OperationDef& definition,
                              const Convolution2DAttributes& attr) {
  return CheckSupport(gpu_info, definition, attr).ok();
}

absl::StatusOr<GPUOperation> CreateConvConstants(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const Convolution2DAttributes& attr) {
  RETURN_IF_ERROR(CheckWeightsTensor(attr.weights));
  if (definition.src_tensors.empty() || definition.dst_tensors.empty()) {
    return absl::InvalidArgumentError(
        "A convolution takes a source and a destination");
  }
  if (attr.strides.h < 1 || attr.strides.w < 1 || attr.dilations.h < 1 ||
      attr.dilations.w < 1) {
    return absl::InvalidArgumentError(
        "Strides and dilations of a convolution must be positive");
  }
  RETURN_IF_ERROR(CheckSupport(gpu_info, definition, attr));
  const OHWI& w = attr.weights.shape;
  const bool dot = ConvConstantsUsesDotForm(w.i, w.o);
  GPUOperation op;
  op.args_.AddObject("weights",
                     UploadWeightsForConvConstants(attr.weights, gpu_info,
                                                   definition.precision, dot));
  op.args_.AddInt("stride_x", attr.strides.w);
  op.args_.AddInt("stride_y", attr.strides.h);
  // Prepended padding is stored negated, so the kernel computes start_x = X * stride_x +
  // padding_x; with stride 1 and padding 1, X 0 starts at -1.
  op.args_.AddInt("padding_x", -attr.padding.prepended.w);
  op.args_.AddInt("padding_y", -attr.padding.prepended.h);
  op.args_.AddInt("dilation_x", attr.dilations.w);
  op.args_.AddInt("dilation_y", attr.dilations.h);
  op.AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op.AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  // Biases use the source's data type and are read once per destination slice d when the kernel
  // writes that slice.
  op.args_.AddObject(
      "biases", std::make_unique<TensorDescriptor>(
                    CreateConstantLinearTensorDescriptor(
                        gpu_info, definition.src_tensors[0].GetDataType(),
                        PaddedBias(attr.bias, w.o))));
  // Each work item computes every destination slice of its position, so the grid's Z dimension is
  // one.
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_OneZ;
  op.code_ = GenerateConvConstantsCode(gpu_info, definition, attr, dot);
  return op;
}

}  // namespace sorvane
