/*
 * Builds a depthwise convolution for 3x3 filters with stride 1, dilation 1 and padding 1, in which
 * each work item computes a 2x2 block of outputs of one slice from a 4x4 window of source texels.
 * CreateDepthwiseConv3x3 checks the inputs and packs each slice's nine taps and bias into ten
 * 4-vectors, then uploads them. It then builds the operation, whose constructor generates the
 * kernel text. The weight form (2D texture, buffer read by index or pointer, or a copy in local
 * memory) depends on the GPU and on whether the upload ended up in a buffer. Both
 * GenerateDepthwiseConvCode and GetPossibleKernelWorkGroups depend on that form.
 */
#include "sorvane/common/tasks/depthwise_conv_3x3.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/task/weights_layout.h"
#include "sorvane/common/tasks/depthwise_conv.h"
#include "sorvane/common/tasks/weights_upload.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// Platform version text of one OpenCL driver build; IsDepthwiseConv3x3Supported turns this kernel
// off for it.
constexpr char kDepthwise3x3BrokenAdrenoDriver[] =
    "OpenCL 2.0 QUALCOMM build: commit #7daed58 changeid #I7ece6fe30d Date: "
    "10/19/16";

}  // namespace

// Writes slices x 10 4-vectors. For slice s, entry s*10 + k (k = ky*3 + kx) holds the taps of
// input channels 4s..4s+3, and entry s*10 + 9 holds their bias. Lanes past the input channels, or
// past the bias length, are not written and keep dst's value. dst needs at least slices*10
// entries.
template <typename T>
void RearrangeWeightsAndBiasesData(
    const Tensor<OHWI, DataType::FLOAT32>& weights,
    const Tensor<Linear, DataType::FLOAT32>& bias, absl::Span<Vec4<T>> dst) {
  const OHWI& s = weights.shape;
  const int slices = static_cast<int>(DivideRoundUp(s.i, 4));
  const int bias_size = static_cast<int>(bias.data.size());
  for (int slice = 0; slice < slices; ++slice) {
    for (int k = 0; k < 10; ++k) {
      Vec4<T>& out = dst[slice * 10 + k];
      for (int l = 0; l < 4; ++l) {
        const int c = 4 * slice + l;
        if (k < 9 && c < s.i) {
          // Example: slice 1, k = 5, lane 2 reads channel 6 at filter row 1, column 2.
          out[l] = T(weights.data[s.LinearIndex({0, k / 3, k % 3, c})]);
        } else if (k == 9 && c < bias_size) {
          out[l] = T(bias.data[c]);
        }
      }
    }
  }
}

// Explicit instantiations for the two element types UploadWeightsAndBiases packs.
template void RearrangeWeightsAndBiasesData<float>(
    const Tensor<OHWI, DataType::FLOAT32>&,
    const Tensor<Linear, DataType::FLOAT32>&, absl::Span<Vec4<float>>);
template void RearrangeWeightsAndBiasesData<half>(
    const Tensor<OHWI, DataType::FLOAT32>&,
    const Tensor<Linear, DataType::FLOAT32>&, absl::Span<Vec4<half>>);

// Packs weights and bias as float for FLOAT32 and half otherwise, and adds them as "weights" 10
// wide and slices high. Returns whether they ended in a buffer. That can happen with
// weights_in_buffer false when such a texture exceeds the GPU's limits.
absl::StatusOr<bool> UploadWeightsAndBiases(
    const GpuInfo& gpu_info, const Tensor<OHWI, DataType::FLOAT32>& weights,
    const Tensor<Linear, DataType::FLOAT32>& bias, DataType type,
    bool weights_in_buffer, Arguments* args) {
  const int slices = static_cast<int>(DivideRoundUp(weights.shape.i, 4));
  std::vector<uint8_t> bytes;
  // The argument only selects the vector type, so one body serves both precisions; the bytes are
  // the vectors' memory copied as-is.
  const auto fill = [&](auto zero) {
    using V = decltype(zero);
    std::vector<V> values(static_cast<size_t>(slices) * 10);
    RearrangeWeightsAndBiasesData(weights, bias, absl::MakeSpan(values));
    bytes.resize(values.size() * sizeof(V));
    std::memcpy(bytes.data(), values.data(), bytes.size());
  };
  if (type == DataType::FLOAT32) {
    fill(Vec4<float>());
  } else {
    fill(Vec4<half>());
  }
  return AddDepthwiseWeights(gpu_info, type, 10, slices, std::move(bytes),
                             weights_in_buffer, args);
}

// A buffer where images are unavailable and on PowerVR, Mali and Apple; elsewhere a 2D texture.
bool DepthwiseConv3x3WeightsInBuffer(const GpuInfo& gpu_info) {
  return !gpu_info.SupportsImages() || gpu_info.IsPowerVR() ||
         gpu_info.IsMali() || gpu_info.IsApple();
}

// Only meaningful with a buffer, since the local copy reads args.weights by index or pointer.
// Chosen on PowerVR and on Apple GPUs that prefer local over global memory.
bool DepthwiseConv3x3WeightsInLocalMemory(const GpuInfo& gpu_info) {
  return (DepthwiseConv3x3WeightsInBuffer(gpu_info) && gpu_info.IsPowerVR()) ||
         (gpu_info.IsApple() &&
          gpu_info.apple_info.IsLocalMemoryPreferredOverGlobal());
}

// Errors come in this order: a missing source or destination, a depth axis on either
// (Unimplemented), weights rejected by CheckWeightsTensor, then any shape other than 1x3x3xI.
absl::Status CheckDepthwiseConv3x3Inputs(
    const OperationDef& definition,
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
  RETURN_IF_ERROR(CheckWeightsTensor(attr.weights));
  const OHWI& w = attr.weights.shape;
  if (w.o != 1 || w.h != 3 || w.w != 3) {
    return absl::InvalidArgumentError(
        "The 3x3 depthwise kernels take 1x3x3xI weights");
  }
  return absl::OkStatus();
}

bool IsDepthwiseConv3x3Supported(const GpuInfo& gpu_info,
                                 const DepthwiseConvolution2DAttributes& attr) {
  // On OpenCL Adreno, the driver text above in the platform version rules the kernel out whatever
  // the attributes.
  if (gpu_info.IsApiOpenCl() && gpu_info.IsAdreno() &&
      absl::StrContains(gpu_info.opencl_info.platform_version,
                        kDepthwise3x3BrokenAdrenoDriver)) {
    return false;
  }
  // The kernel's window offsets of -1..+2 around each block assume exactly this stride, dilation
  // and one-texel padding on every side.
  return attr.weights.shape.o == 1 && attr.dilations.w == 1 &&
         attr.dilations.h == 1 && attr.weights.shape.w == 3 &&
         attr.weights.shape.h == 3 && attr.strides.w == 1 &&
         attr.strides.h == 1 && attr.padding.prepended.w == 1 &&
         attr.padding.prepended.h == 1 && attr.padding.appended.w == 1 &&
         attr.padding.appended.h == 1;
}

DepthwiseConv3x3::DepthwiseConv3x3(const OperationDef& definition,
                                   bool weights_in_buffer,
                                   bool weights_in_local_memory,
                                   const GpuInfo& gpu_info)
    : weights_in_local_memory_(weights_in_local_memory) {
  // The local-memory text assumes this 8x4 group. Its fill numbers work items as ly*8 + lx, and on
  // OpenCL the text requires this size.
  work_group_size_ = Vec3<int>(8, 4, 1);
  code_ = GenerateDepthwiseConvCode(gpu_info, definition, weights_in_buffer,
                                    weights_in_local_memory);
  if (definition.precision == CalculationsPrecision::F16 &&
      gpu_info.IsPowerVR()) {
    compiler_options_.push_back(CompilerOptions::kRelaxedFloatingPointMath);
  }
}

Vec3<int> DepthwiseConv3x3::GetGridSize() const {
  const GpuSpatialTensor& dst = *dst_tensors_[0];
  // Each work item writes a 2x2 block, so width and height are halved rounding up, and batches are
  // folded into x. Example: a 7x5 destination with 2 batches and 3 slices gives (8, 3, 3).
  return Vec3<int>(static_cast<int>(DivideRoundUp(dst.Width(), 2)) *
                       dst.Batch(),
                   static_cast<int>(DivideRoundUp(dst.Height(), 2)),
                   dst.Slices());
}

void DepthwiseConv3x3::GetPossibleKernelWorkGroups(
    TuningType tuning_type, const GpuInfo& gpu_info,
    const KernelInfo& kernel_info, std::vector<Vec3<int>>* work_groups) const {
  // The local-memory text is built for exactly the 8x4x1 group, so tuning must not choose another.
  if (weights_in_local_memory_) {
    work_groups->push_back(work_group_size_);
    return;
  }
  GPUOperation::GetPossibleKernelWorkGroups(tuning_type, gpu_info, kernel_info,
                                            work_groups);
}

std::string DepthwiseConv3x3::GenerateDepthwiseConvCode(
    const GpuInfo& gpu_info, const OperationDef& definition,
    bool weights_in_buffer, bool weights_in_local_memory) {
  const TensorDescriptor& src = definition.src_tensors[0];
  AddSrcTensor("src_tensor", src);
  AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  const std::string bounds =
      "  if (X >= args.dst_tensor.Width() || Y >= args.dst_tensor.Height() || "
      "S >= args.dst_tensor.Slices()) return;\n";
  std::string c;
  if (weights_in_local_memory && gpu_info.IsApiOpenCl()) {
    c += "__attribute__((reqd_work_group_size(8, 4, 1)))\n";
  }
  c += "MAIN_FUNCTION($0) {\n";
  if (definition.dst_tensors[0].HasAxis(Axis::BATCH)) {
    // Example: linear_id 5 with 2 batches gives B = 1 and X = 4.
    c += "  int linear_id = ucl::GetGlobalId<0>();\n"
         "  int X = (linear_id / args.dst_tensor.Batch()) * 2;\n"
         "  int B = linear_id % args.dst_tensor.Batch();\n"
         "  args.dst_tensor.SetBatchRef(B);\n"
         "  args.src_tensor.SetBatchRef(B);\n";
  } else {
    c += "  int X = ucl::GetGlobalId<0>() * 2;\n";
  }
  c += "  int Y = ucl::GetGlobalId<1>() * 2;\n"
       "  int S = ucl::GetGlobalId<2>();\n";
  for (int i = 0; i < 4; ++i) {
    absl::StrAppend(&c, "  AccType r", i, " = ucl::Init<AccType>(0.0f);\n");
  }
  c += "  Type s0, s1, s2, s3;\n";
  // A pointer to the slice's ten values replaces indexed buffer reads where the kernel may use
  // pointers.
  const bool pointers = weights_in_buffer && gpu_info.SupportsPointersInKernels();
  if (weights_in_local_memory) {
    // The group is 1 deep along z, so all its work items share S and one copy of ten values serves
    // them all.
    c += "  __local Type f[10];\n";
    if (gpu_info.IsApiOpenCl() && gpu_info.IsPowerVR()) {
      c += "  event_t e = async_work_group_copy(f, args.weights.GetPtr() + S "
           "* 10, 10, 0);\n"
           "  wait_group_events(1, &e);\n";
    } else {
      // Only local ids 0..9 of the 32 load a value. Every work item must still reach the barrier,
      // so this form emits the bounds return later.
      c += "  int local_id = ucl::GetLocalId<1>() * 8 + ucl::GetLocalId<0>();\n"
           "  if (local_id < 10) {\n"
           "    f[local_id] = args.weights.Read(S * 10 + local_id);\n"
           "  }\n"
           "  ucl::SyncThreads<WorkGroup, Local>();\n";
    }
  } else {
    // Without a shared copy no work item waits on others, so out-of-range ones can leave at once.
    c += bounds;
    if (pointers) {
      c += "  __global Type* f = args.weights.GetPtr() + S * 10;\n";
    }
  }
  // In the texture form, f0..f8 and bias are read from texel (k, S). The buffer forms use index
  // S*10 + k, the same row-major layout.
  const bool texture = !weights_in_buffer && !weights_in_local_memory;
  const auto tap = [&](int k) {
    if (weights_in_local_memory || pointers) return absl::StrCat("f[", k, "]");
    if (weights_in_buffer) {
      return absl::StrCat("args.weights.Read(S * 10 + ", k, ")");
    }
    return k == 9 ? std::string("bias") : absl::StrCat("f", k);
  };
  if (texture) {
    for (int k = 0; k < 9; ++k) {
      absl::StrAppend(&c, "  Type f", k, " = args.weights.Read(", k, ", S);\n");
    }
  }
  // Where the source cannot zero out-of-range reads itself, each coordinate gets an in-range flag
  // and is clamped so every read stays inside.
  const bool check_x = !src.SupportsZeroClamp(Axis::WIDTH, gpu_info);
  const bool check_y = !src.SupportsZeroClamp(Axis::HEIGHT, gpu_info);
  // Source columns X-1..X+2 and rows Y-1..Y+2 cover the 3x3 taps of two neighbouring outputs per
  // axis.
  const char* offsets[] = {" - 1", "", " + 1", " + 2"};
  std::string xs[4], ys[4];
  for (int i = 0; i < 4; ++i) {
    xs[i] = absl::StrCat("X", offsets[i]);
    ys[i] = absl::StrCat("Y", offsets[i]);
  }
  // The border flags compare with the source: it is the source's edge that
  // the taps must not read past.
  if (check_x) {
    for (int i = 0; i < 4; ++i) {
      absl::StrAppend(&c, "  int x", i, " = ", xs[i], ";\n");
      absl::StrAppend(&c, "  bool x", i, "_in = x", i, " >= 0 && x", i,
                      " < args.src_tensor.Width();\n");
      absl::StrAppend(&c, "  x", i, " = clamp(x", i,
                      ", 0, args.src_tensor.Width() - 1);\n");
      xs[i] = absl::StrCat("x", i);
    }
  }
  if (check_y) {
    for (int i = 0; i < 4; ++i) {
      absl::StrAppend(&c, "  int y", i, " = ", ys[i], ";\n");
      absl::StrAppend(&c, "  bool y", i, "_in = y", i, " >= 0 && y", i,
                      " < args.src_tensor.Height();\n");
      absl::StrAppend(&c, "  y", i, " = clamp(y", i,
                      ", 0, args.src_tensor.Height() - 1);\n");
      ys[i] = absl::StrCat("y", i);
    }
  }
  const auto mac = [&](int r, int k, int s) {
    return absl::StrCat("    r", r, " += ucl::Convert<AccType>(", tap(k),
                        " * s", s, ");\n");
  };
  // Each source row is read into s0..s3 once and fed to every output it touches. The 16 texels are
  // thus read once instead of 36 times.
  for (int row = 0; row < 4; ++row) {
    c += "  {\n";
    for (int col = 0; col < 4; ++col) {
      std::string check;
      if (check_x) check = absl::StrCat("x", col, "_in");
      if (check_y) {
        absl::StrAppend(&check, check.empty() ? "" : " && ", "y", row, "_in");
      }
      const std::string read = absl::StrCat("args.src_tensor.Read(", xs[col],
                                            ", ", ys[row], ", S)");
      // A tap outside the source adds exactly zero, even next to an
      // infinity at the clamped edge.
      if (check.empty()) {
        absl::StrAppend(&c, "    s", col, " = ", read, ";\n");
      } else {
        absl::StrAppend(&c, "    s", col, " = (", check, ") ? ", read,
                        " : ucl::Init<Type>(0.0f);\n");
      }
    }
    // Output row dy takes filter row (row - dy); column dx likewise.
    for (int col = 0; col < 4; ++col) {
      for (int out = 0; out < 4; ++out) {
        const int dx = out % 2, dy = out / 2;
        // Example: at row 2, column 1, output 3 (dx = 1, dy = 1) takes ky = 1, kx = 0, tap 3, and
        // output 0 takes ky = 2, kx = 1, tap 7.
        const int ky = row - dy, kx = col - dx;
        if (ky < 0 || ky > 2 || kx < 0 || kx > 2) continue;
        c += mac(out, ky * 3 + kx, col);
      }
    }
    c += "  }\n";
  }
  if (texture) c += "  Type bias = args.weights.Read(9, S);\n";
  // The bias, entry 9, is added once to each accumulator after all taps.
  for (int i = 0; i < 4; ++i) {
    absl::StrAppend(&c, "  r", i, " += ucl::Convert<AccType>(", tap(9), ");\n");
  }
  // Emitted after the barrier so no work item leaves before the shared copy completes.
  if (weights_in_local_memory) c += bounds;
  // X and Y are even, so with odd sizes X + 1 or Y + 1 can fall outside; each output gets its own
  // test.
  for (int out = 0; out < 4; ++out) {
    const int dx = out % 2, dy = out / 2;
    const std::string x = dx == 0 ? "X" : "X + 1";
    const std::string y = dy == 0 ? "Y" : "Y + 1";
    absl::StrAppend(&c, "  if (", x, " < args.dst_tensor.Width() && ", y,
                    " < args.dst_tensor.Height()) {\n",
                    "    Type result = ucl::Convert<Type>(r", out, ");\n",
                    "    args.dst_tensor.Write(result, ", x, ", ", y,
                    ", S);\n  }\n");
  }
  c += "}\n";
  // Until this call the text names Type and AccType; the replacement sets them from the precision.
  return ReplaceDepthwiseTypes(c, definition);
}

absl::StatusOr<DepthwiseConv3x3> CreateDepthwiseConv3x3(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const DepthwiseConvolution2DAttributes& attr) {
  RETURN_IF_ERROR(CheckDepthwiseConv3x3Inputs(definition, attr));
  if (!IsDepthwiseConv3x3Supported(gpu_info, attr)) {
    return absl::InvalidArgumentError(
        "The 3x3 depthwise kernel takes stride 1, dilation 1 and padding 1");
  }
  // F32 packs float weights; F32_F16 and F16 both pack half.
  const DataType type = definition.precision == CalculationsPrecision::F32
                            ? DataType::FLOAT32
                            : DataType::FLOAT16;
  // The form is settled before the text: a texture past the GPU's limits
  // becomes a buffer.
  Arguments weights;
  ASSIGN_OR_RETURN(
      const bool in_buffer,
      UploadWeightsAndBiases(gpu_info, attr.weights, attr.bias, type,
                             DepthwiseConv3x3WeightsInBuffer(gpu_info),
                             &weights));
  // Local memory is used only when the upload produced a buffer, because its text reads the
  // weights by index or pointer.
  const bool in_local_memory =
      in_buffer && DepthwiseConv3x3WeightsInLocalMemory(gpu_info);
  DepthwiseConv3x3 op(definition, in_buffer, in_local_memory, gpu_info);
  // Merging brings the uploaded weights into the operation's arguments, where the kernel text
  // refers to them as args.weights.
  RETURN_IF_ERROR(op.args_.Merge(std::move(weights), ""));
  return op;
}

}  // namespace sorvane
