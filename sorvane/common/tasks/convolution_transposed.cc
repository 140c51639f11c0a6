/*
 * Builds a transposed-convolution GPU kernel as generated source text. The constructor picks a
 * block size, a weights layout and integer arguments, then writes the code; the layout must be set
 * before the code is written, because code generation asks GetWeightsDescription for it.
 * CreateConvolutionTransposed relays and uploads constant weights. The dynamic variant instead
 * reads weights from extra sources: one buffer or four textures, matching the same layout choice.
 * Each work item accumulates block.x by block.y positions, spaced by the stride, for block.w
 * output slices. BindArguments and GetGridSize both size the grid from the bound destination.
 */
#include "sorvane/common/tasks/convolution_transposed.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/task/work_group_picking.h"
#include "sorvane/common/tasks/convolution_transposed_util.h"
#include "sorvane/common/tasks/weights_upload.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// Rounds n up to a multiple of m for positive inputs. For example, RoundUp(10, 4) = 13 / 4 * 4 =
// 12.
int RoundUp(int n, int m) { return (n + m - 1) / m * m; }

// Block components are x (width), y (height), z (depth) and w (output slices per work item). With
// 1 or 3 destination slices, w drops to 1; outside Mali the y block absorbs the old w, so the
// default (2, 2, 1, 2) becomes (2, 4, 1, 1). For example, 10 output channels give 3 slices.
Vec4<int> ChooseBlockSize(const GpuInfo& gpu_info,
                          CalculationsPrecision precision, int dst_channels) {
  Vec4<int> block(2, 2, 1, 2);
  if (gpu_info.IsMali()) {
    block = Vec4<int>(2, gpu_info.mali_info.IsMidgard() ? 1 : 2, 1,
                      precision == CalculationsPrecision::F16 ? 2 : 1);
  }
  const int dst_slices = static_cast<int>(DivideRoundUp(dst_channels, 4));
  if (dst_slices == 1 || dst_slices == 3) {
    if (!gpu_info.IsMali()) block.y *= block.w;
    block.w = 1;
  }
  return block;
}

// Textures that would exceed the GPU's 2D limits fall back to the buffer.
WeightsLayout ChooseLayout(const GpuInfo& gpu_info, DataType type,
                           const OHWI& shape, int group) {
  // Dot-preferring GPUs get the O4I4 variants, whose weights the kernel consumes with dot(); the
  // others get I4O4.
  const bool dot = gpu_info.IsDotPreferred();
  const WeightsLayout buffer = dot ? WeightsLayout::kOSpatialIOGroupO4I4
                                   : WeightsLayout::kOSpatialIOGroupI4O4;
  // These vendors always read a buffer, so texture sizes are never checked for them.
  if (UseBufferForWeights(gpu_info)) return buffer;
  WeightsDescription textures;
  textures.type = type;
  textures.layout = dot ? WeightsLayout::k2DO4SpatialIOOGroupI4
                        : WeightsLayout::k2DI4SpatialIOOGroupO4;
  textures.output_group_size = group;
  // The textures are sized with the same group as the kernel uses, so the limit check matches what
  // would actually be allocated.
  const Resource2dSize size = Get2dResourceSize(textures, shape);
  if (!CheckTexture2dSize(gpu_info, size.width, size.height).ok()) {
    return buffer;
  }
  return textures.layout;
}

}  // namespace

bool UseBufferForWeights(const GpuInfo& gpu_info) {
  return gpu_info.IsMali() || gpu_info.IsApple() || gpu_info.IsAMD();
}

// The weights layout is chosen with block_size_.w as the output group size, so the relaid weights
// group exactly the slices one work item writes.
ConvolutionTransposed::ConvolutionTransposed(
    const OperationDef& definition, const ConvolutionTransposedAttributes& attr,
    const GpuInfo& gpu_info)
    : stride_(attr.stride.w, attr.stride.h, 1, 1),
      block_size_(ChooseBlockSize(gpu_info, definition.precision,
                                  attr.weights.shape.o)),
      weights_data_type_(DeduceDataTypeFromPrecision(definition.precision)) {
  weights_layout_ = ChooseLayout(gpu_info, weights_data_type_,
                                 attr.weights.shape, block_size_.w);
  if (gpu_info.IsMali()) {
    compiler_options_.push_back(CompilerOptions::kRelaxedFloatingPointMath);
  }
  args_.AddInt("stride_x", stride_.x);
  args_.AddInt("stride_y", stride_.y);
  args_.AddInt("padding_x", attr.padding.prepended.w);
  args_.AddInt("padding_y", attr.padding.prepended.h);
  args_.AddInt("kernel_size_x", attr.weights.shape.w);
  args_.AddInt("kernel_size_y", attr.weights.shape.h);
  // grid_size_y starts at 0 and gets its real value in BindArguments, once the destination's
  // height is known.
  args_.AddInt("grid_size_y", 0);
  code_ = GenerateConvolutionTransposedCode(definition, gpu_info, block_size_);
}

// Upload and code generation both read this description, so the layout and group size they use
// always agree.
WeightsDescription ConvolutionTransposed::GetWeightsDescription() const {
  WeightsDescription desc;
  desc.type = weights_data_type_;
  desc.layout = weights_layout_;
  desc.output_group_size = block_size_.w;
  return desc;
}

absl::Status ConvolutionTransposed::UploadWeights(
    const GpuInfo& gpu_info, const Tensor<OHWI, DataType::FLOAT32>& weights) {
  const WeightsDescription desc = GetWeightsDescription();
  ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, RelayWeights(weights, desc));
  return AddWeightsObjects(gpu_info, desc, weights.shape, std::move(bytes),
                           &args_);
}

std::string ConvolutionTransposed::GenerateConvolutionTransposedCode(
    const OperationDef& op_def, const GpuInfo& gpu_info,
    const Vec4<int>& block_size) {
  const TensorDescriptor& src = op_def.src_tensors[0];
  AddSrcTensor("src_tensor", src);
  AddDstTensor("dst_tensor", op_def.dst_tensors[0]);
  // More than one source means dynamic weights: either four textures taken from sources 1 to 4, or
  // one buffer of 16-byte elements taken from source 1. CreateConvolutionTransposed trims the
  // sources to one, so it adds none here.
  if (op_def.src_tensors.size() > 1) {
    if (!GetWeightsDescription().IsLinearLayout()) {
      for (int i = 0; i < 4; ++i) {
        AddSrcTensor(absl::StrCat("weights", i), op_def.src_tensors[1 + i]);
      }
    } else {
      BufferDescriptor desc;
      desc.element_type = op_def.src_tensors[1].GetDataType();
      desc.element_size = 16;
      desc.memory_type = MemoryType::GLOBAL;
      AddSrcBuffer("weights", desc);
    }
  }

  const bool buf = GetWeightsDescription().IsLinearLayout();
  const bool ptr = gpu_info.SupportsPointersInKernels();
  const bool fma = gpu_info.IsAMD() && gpu_info.IsApiOpenCl();
  const bool i4o4 = GetWeightsDescription().IsI4O4();
  const bool zc_x = src.SupportsZeroClamp(Axis::WIDTH, gpu_info);
  const bool zc_y = src.SupportsZeroClamp(Axis::HEIGHT, gpu_info);
  const bool oob_x = src.CanReadOutOfBorder(Axis::WIDTH, gpu_info);
  const bool oob_y = src.CanReadOutOfBorder(Axis::HEIGHT, gpu_info);
  const bool linear = src.IsLinear();
  const bool neg = src.ReturnsZeroForNegOneRead(gpu_info);
  const bool has_w = src.HasAxis(Axis::WIDTH);
  const bool has_h = src.HasAxis(Axis::HEIGHT);

  // Builds a name suffix only for the axes the source has. For example, (1, 0) with both axes
  // gives "_w1_h0".
  const auto id = [&](int x, int y) {
    std::string s;
    if (has_w) absl::StrAppend(&s, "_w", x);
    if (has_h) absl::StrAppend(&s, "_h", y);
    return s;
  };
  const auto full_id = [&](int x, int y, int j) {
    return absl::StrCat(id(x, y), "_s", j);
  };
  // Returns the in-bounds flags to AND together, only for axes without zero clamp whose block is
  // larger than 1. With a block of 1, the loop skips the position with continue instead, and the
  // result is empty.
  const auto check = [&](int x, int y) {
    std::string s;
    const auto add = [&s](const std::string& term) {
      if (!s.empty()) s += " && ";
      s += term;
    };
    if (has_w && !zc_x && block_size.x != 1) add(absl::StrCat("in_x", x));
    if (has_h && !zc_y && block_size.y != 1) add(absl::StrCat("in_y", y));
    return s;
  };

  std::string c;
  // Emits one CONVj macro per slice of the group. f[k] names the weights for the k-th input lane
  // or output channel: read through the pointer cache, from flt16val, or from the texture values
  // f(4j + k).
  for (int j = 0; j < block_size.w; ++j) {
    std::string f[4];
    static constexpr const char* kParts[] = {"FLT16_0123", "FLT16_4567",
                                             "FLT16_89ab", "FLT16_cdef"};
    for (int k = 0; k < 4; ++k) {
      if (buf && ptr) {
        f[k] = absl::StrCat(kParts[k], "(weights_cache[", j, "])");
      } else if (buf) {
        f[k] = absl::StrCat(kParts[k], "(flt16val)");
      } else {
        f[k] = absl::StrCat("f", 4 * j + k);
      }
    }
    absl::StrAppend(&c, "#define CONV", j, "(R, S)    \\\n");
    // O4I4 gives each f[k] one output channel's four input weights, which dot() consumes. I4O4
    // gives each f[k] input lane k's weights for four outputs, scaled by S.x to S.w. F32_F16 sums
    // the four products before converting them into the accumulator.
    if (!i4o4) {
      absl::StrAppend(&c, "R.x += dot(S, ", f[0], ");  \\\n", "R.y += dot(S, ",
                      f[1], ");  \\\n", "R.z += dot(S, ", f[2], ");  \\\n",
                      "R.w += dot(S, ", f[3], ");\n");
    } else if (op_def.precision == CalculationsPrecision::F32_F16) {
      absl::StrAppend(&c, "R += ucl::Convert<AccType>(S.x * ", f[0],
                      " + S.y * ", f[1], " + S.z * ", f[2], " + S.w * ", f[3],
                      ");\n");
    } else if (fma) {
      absl::StrAppend(&c, "R = fma(", f[0], ", S.x, R);  \\\n", "R = fma(",
                      f[1], ", S.y, R);  \\\n", "R = fma(", f[2],
                      ", S.z, R);  \\\n", "R = fma(", f[3], ", S.w, R);\n");
    } else {
      absl::StrAppend(&c, "R += S.x * ", f[0], ";  \\\n", "R += S.y * ", f[1],
                      ";  \\\n", "R += S.z * ", f[2], ";  \\\n", "R += S.w * ",
                      f[3], ";\n");
    }
  }
  // Only full F32 uses float16 weight vectors; F16 and F32_F16 use half16.
  c += op_def.precision == CalculationsPrecision::F32
           ? "#define FLT16 float16\n"
           : "#define FLT16 half16\n";
  c += "MAIN_FUNCTION($0) {\n";
  // The x id packs dst_x * Batch + B, which is why GetGridSize multiplies the x size by the batch
  // count.
  if (op_def.IsBatchSupported()) {
    c += "  int linear_id = ucl::GetGlobalId<0>();\n"
         "  int dst_x = (linear_id / args.dst_tensor.Batch());\n"
         "  int B = linear_id % args.dst_tensor.Batch();\n"
         "  args.dst_tensor.SetBatchRef(B);\n"
         "  args.src_tensor.SetBatchRef(B);\n";
  } else {
    c += "  int dst_x = ucl::GetGlobalId<0>();\n";
  }
  // One item covers block.x positions that share a phase modulo stride. For example, with stride
  // 2, block.x 2 and id 3: rem 1 and ceil 1 give dst_x = 1 * 2 * 2 + 1 = 5, and the item writes x
  // = 5 and 7.
  absl::StrAppend(&c,
                  "  int rem_x = dst_x % args.stride_x;\n"
                  "  int ceil_x = dst_x / args.stride_x;\n"
                  "  dst_x = ceil_x * args.stride_x * ",
                  block_size.x,
                  " + rem_x;\n"
                  "  int dst_y = ucl::GetGlobalId<1>();\n"
                  "  int rem_y = dst_y % args.stride_y;\n"
                  "  int ceil_y = dst_y / args.stride_y;\n"
                  "  dst_y = ceil_y * args.stride_y * ",
                  block_size.y,
                  " + rem_y;\n"
                  "  int dst_s = ucl::GetGlobalId<2>() * ",
                  block_size.w,
                  ";\n"
                  "  if (dst_x >= args.dst_tensor.Width() || dst_y >= "
                  "args.dst_tensor.Height() || dst_s >= "
                  "args.dst_tensor.Slices()) return;\n");
  // Each group's slab holds block.w * src_slices * kernel-area FLT16 elements. Because dst_s is
  // already group * block.w, dst_s * src_slices * area is that slab's start.
  if (buf) {
    c += "  int f_base = dst_s * args.src_tensor.Slices() * "
         "args.kernel_size_x * args.kernel_size_y;\n";
  }
  for (int j = 0; j < block_size.w; ++j) {
    for (int y = 0; y < block_size.y; ++y) {
      for (int x = 0; x < block_size.x; ++x) {
        absl::StrAppend(&c, "  AccType r", full_id(x, y, j),
                        " = ucl::Init<AccType>(0.0f);\n");
      }
    }
  }
  // src starts at floor(first / stride): adding offset * stride before dividing and subtracting
  // offset afterwards keeps the dividend non-negative. The loop then steps down while kernel_y
  // stays below the kernel size. For example, stride 2, kernel 3, padding 0 and dst_y 3 visit only
  // src_y 1, with kernel_y 1.
  c += "  int kernel_first_dst_x = dst_x + args.padding_x;\n"
       "  int kernel_first_dst_y = dst_y + args.padding_y;\n"
       "  int kernel_last_dst_x = kernel_first_dst_x - args.kernel_size_x;\n"
       "  int kernel_last_dst_y = kernel_first_dst_y - args.kernel_size_y;\n"
       "  int offset_x = abs(args.padding_x);\n"
       "  int offset_x_strided = offset_x * args.stride_x;\n"
       "  int src_x = (kernel_first_dst_x + offset_x_strided) / args.stride_x "
       "- offset_x;\n"
       "  int offset_y = abs(args.padding_y);\n"
       "  int offset_y_strided = offset_y * args.stride_y;\n"
       "  int src_y = (kernel_first_dst_y + offset_y_strided) / args.stride_y "
       "- offset_y;\n"
       "  int src_as_dst_y = src_y * args.stride_y;\n"
       "  for (;src_as_dst_y > kernel_last_dst_y; src_y -= 1, src_as_dst_y -= "
       "args.stride_y) {\n";
  // Without zero clamp, each row records whether it is inside the source. It is also clamped when
  // reading past the border is not allowed, so the read address stays valid even though the value
  // is discarded.
  for (int y = 0; y < block_size.y; ++y) {
    absl::StrAppend(&c, "    int sy", y, " = src_y + ", y, ";\n");
    if (!zc_y) {
      absl::StrAppend(&c, "    bool in_y", y, " = sy", y, " >= 0 && sy", y,
                      " < args.src_tensor.Height();\n");
      if (!oob_y) {
        absl::StrAppend(&c, "    sy", y, " = clamp(sy", y,
                        ", 0, args.src_tensor.Height() - 1);\n");
      }
    }
  }
  if (block_size.y == 1 && !zc_y) c += "    if (!in_y0) continue;\n";
  c += "    int kernel_y = kernel_first_dst_y - src_as_dst_y;\n"
       "    int src_as_dst_x = src_x * args.stride_x;\n"
       "    int src_x_copy = src_x;\n"
       "    for (;src_as_dst_x > kernel_last_dst_x; src_x_copy -= 1, "
       "src_as_dst_x -= args.stride_x) {\n";
  for (int x = 0; x < block_size.x; ++x) {
    absl::StrAppend(&c, "      int sx", x, " = src_x_copy + ", x, ";\n");
    if (!zc_x) {
      absl::StrAppend(&c, "      bool in_x", x, " = sx", x, " >= 0 && sx", x,
                      " < args.src_tensor.Width();\n");
      if (!oob_x) {
        absl::StrAppend(&c, "      sx", x, " = clamp(sx", x,
                        ", 0, args.src_tensor.Width() - 1);\n");
      }
    }
  }
  if (block_size.x == 1 && !zc_x) c += "      if (!in_x0) continue;\n";
  // Linear sources compute each address once per kernel tap and then step it by the slice stride
  // for each s. Where reading address -1 returns zero, out-of-bounds positions get address -1 and
  // a stride of 0, so every slice reads zero without a branch.
  if (linear) {
    for (int y = 0; y < block_size.y; ++y) {
      for (int x = 0; x < block_size.x; ++x) {
        const std::string i = id(x, y);
        absl::StrAppend(&c, "      int addr", i,
                        " = args.src_tensor.GetAddress(sx", x, ", sy", y,
                        ", 0);\n");
        if (neg) {
          absl::StrAppend(&c, "      addr", i, " = select(-1, addr", i, ", (",
                          check(x, y), "));\n", "      int ds", i,
                          " = select(0, args.src_tensor.SliceStride(), (",
                          check(x, y), "));\n");
        }
      }
    }
    if (!neg) c += "      int ds = args.src_tensor.SliceStride();\n";
  }
  c += "      int kernel_x = kernel_first_dst_x - src_as_dst_x;\n"
       "      int kernel_index = kernel_y * args.kernel_size_x + kernel_x;\n";
  // The buffer path indexes by f_offset. The texture path uses column x_c = kernel_index *
  // src_slices, which advances by one per source slice.
  if (buf) {
    absl::StrAppend(&c,
                    "      int f_offset = f_base + kernel_index * "
                    "args.src_tensor.Slices() * ",
                    block_size.w, ";\n");
  } else {
    c += "      int x_c = kernel_index * args.src_tensor.Slices();\n";
  }
  c += "      for (int s = 0; s < args.src_tensor.Slices(); ++s) {\n";
  for (int y = 0; y < block_size.y; ++y) {
    for (int x = 0; x < block_size.x; ++x) {
      const std::string i = id(x, y);
      const std::string address =
          linear ? absl::StrCat("addr", i)
                 : absl::StrCat("sx", x, ", sy", y, ", s");
      const std::string ch = check(x, y);
      if (neg) {
        absl::StrAppend(&c, "        Type src", i, " = args.src_tensor.Read(",
                        address, "); ", address, " += ds", i, ";\n");
      } else if (!ch.empty()) {
        // Selected, not multiplied by the flag: the clamped edge may hold an
        // Inf, and 0 * Inf is NaN.
        absl::StrAppend(&c, "        Type src", i, " = ", ch,
                        " ? args.src_tensor.Read(", address,
                        ") : ucl::Init<Type>(0.0f);\n");
      } else {
        absl::StrAppend(&c, "        Type src", i, " = args.src_tensor.Read(",
                        address, ");\n");
      }
      if (!neg && linear) absl::StrAppend(&c, "        ", address, " += ds;\n");
    }
  }
  // With pointers, weights_cache points at this slice's block.w FLT16 elements. Without them,
  // flt16val is re-read once per j below.
  if (buf && ptr) {
    c += "        __global FLT16* weights_cache = "
         "args.weights.GetPtr(f_offset);\n";
  } else if (buf) {
    c += "        FLT16 flt16val;\n";
  } else {
    // Texture k holds row dst_s + j and column x_c, giving f(4j + k) for CONVj.
    for (int j = 0; j < block_size.w; ++j) {
      for (int k = 0; k < 4; ++k) {
        absl::StrAppend(&c, "        Type f", 4 * j + k, " = args.weights", k,
                        ".Read(dst_s + ", j, ", x_c);\n");
      }
    }
    c += "        x_c++;\n";
  }
  for (int j = 0; j < block_size.w; ++j) {
    if (buf && !ptr) {
      absl::StrAppend(&c, "        flt16val = args.weights.Read(f_offset + ",
                      j, ");\n");
    }
    for (int y = 0; y < block_size.y; ++y) {
      for (int x = 0; x < block_size.x; ++x) {
        absl::StrAppend(&c, "        CONV", j, "(r", full_id(x, y, j), ", src",
                        id(x, y), ");\n");
      }
    }
  }
  // Each source slice consumes block.w FLT16 elements.
  if (buf) absl::StrAppend(&c, "        f_offset += ", block_size.w, ";\n");
  c += "      }\n"
       "    }\n"
       "  }\n";
  // The guard matters when the last group overruns the slices. For example, 5 slices with w = 2
  // make the third group cover slices 4 and 5, so slice 5 is skipped. Positions are written only
  // inside the destination, at dst_x + stride * x.
  for (int j = 0; j < block_size.w; ++j) {
    c += "  if (dst_s < args.dst_tensor.Slices()) {\n"
         "    Type bias_val = args.biases.Read(dst_s);\n";
    for (int y = 0; y < block_size.y; ++y) {
      for (int x = 0; x < block_size.x; ++x) {
        absl::StrAppend(
            &c, "    {\n      int xc = dst_x + args.stride_x * ", x,
            ";\n      int yc = dst_y + args.stride_y * ", y,
            ";\n      if (xc < args.dst_tensor.Width() && yc < "
            "args.dst_tensor.Height()) {\n        Type res = "
            "ucl::Convert<Type>(r",
            full_id(x, y, j),
            ") + bias_val;\n        args.dst_tensor.Write(res, xc, yc, "
            "dst_s);\n      }\n    }\n");
      }
    }
    c += "  }\n  dst_s++;\n";
  }
  c += "}\n";
  // The text uses Type, AccType and FLT16_* names; ReplaceTransposedTypes rewrites them for this
  // definition.
  return ReplaceTransposedTypes(c, op_def);
}

// Uses the same height alignment as GetGridSize. For example, height 9, stride 2 and block.y 2
// give RoundUp(9, 4) = 12 and grid_size_y = 6.
absl::Status ConvolutionTransposed::BindArguments(ArgumentsBinder* args) {
  if (dst_tensors_.empty() || dst_tensors_[0] == nullptr) {
    return absl::FailedPreconditionError("No destination is bound");
  }
  const int aligned_h =
      RoundUp(dst_tensors_[0]->Height(), stride_.y * block_size_.y);
  RETURN_IF_ERROR(args->SetInt(
      "grid_size_y", static_cast<int>(DivideRoundUp(aligned_h, block_size_.y))));
  return absl::OkStatus();
}

// With no destination bound, the grid is empty. For example, width 9, stride 2 and block.x 2 align
// to 12, giving 6 items per batch. The z size counts slice groups of block.w.
Vec3<int> ConvolutionTransposed::GetGridSize() const {
  if (dst_tensors_.empty() || dst_tensors_[0] == nullptr) {
    return Vec3<int>(0, 0, 0);
  }
  const GpuSpatialTensor& dst = *dst_tensors_[0];
  const int aligned_w = RoundUp(dst.Width(), stride_.x * block_size_.x);
  const int aligned_h = RoundUp(dst.Height(), stride_.y * block_size_.y);
  const int aligned_d = RoundUp(dst.Depth(), stride_.z * block_size_.z);
  return Vec3<int>(
      static_cast<int>(DivideRoundUp(aligned_w, block_size_.x)) * dst.Batch(),
      static_cast<int>(DivideRoundUp(aligned_h, block_size_.y) *
                       DivideRoundUp(aligned_d, block_size_.z)),
      static_cast<int>(DivideRoundUp(dst.Slices(), block_size_.w)));
}

void ConvolutionTransposed::GetPossibleKernelWorkGroups(
    TuningType tuning_type, const GpuInfo& gpu_info,
    const KernelInfo& kernel_info, std::vector<Vec3<int>>* work_groups) const {
  GetPossibleWorkGroupsConv(tuning_type, gpu_info, kernel_info, GetGridSize(),
                            work_groups);
}

// Trims the sources to one before construction, so code generation adds no weights sources and
// reads only the objects that UploadWeights adds.
absl::StatusOr<ConvolutionTransposed> CreateConvolutionTransposed(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr) {
  RETURN_IF_ERROR(CheckConvolutionTransposed(definition, attr, false));
  OperationDef def = definition;
  def.src_tensors.resize(1);
  ConvolutionTransposed op(def, attr, gpu_info);
  RETURN_IF_ERROR(op.UploadWeights(gpu_info, attr.weights));
  AddTransposedBias(gpu_info, def, attr, &op.args_);
  return op;
}

// Repeats the constructor's layout choice with the same data type and group, so the weight sources
// added here match what the generated code reads. Weights arrive through these sources at run time
// instead of being uploaded.
absl::StatusOr<ConvolutionTransposed> CreateConvolutionTransposedDynamicWeights(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr) {
  RETURN_IF_ERROR(CheckConvolutionTransposed(definition, attr, true));
  const DataType type = definition.GetDataType();
  WeightsDescription chosen;
  chosen.layout = ChooseLayout(
          gpu_info, DeduceDataTypeFromPrecision(definition.precision),
          attr.weights.shape,
          ChooseBlockSize(gpu_info, definition.precision, attr.weights.shape.o)
              .w);
  const bool buffer = chosen.IsLinearLayout();
  OperationDef def = DefinitionWithWeightsBuffer(definition);
  // A texture layout keeps source 0 and appends four HW textures, matching the weights0 to
  // weights3 that code generation reads from sources 1 to 4.
  if (!buffer) {
    def.src_tensors.resize(1);
    for (int i = 0; i < 4; ++i) {
      def.src_tensors.push_back(
          TensorDescriptor(type, TensorStorageType::TEXTURE_2D, Layout::HW));
    }
  }
  ConvolutionTransposed op(def, attr, gpu_info);
  AddTransposedBias(gpu_info, def, attr, &op.args_);
  return op;
}

}  // namespace sorvane
