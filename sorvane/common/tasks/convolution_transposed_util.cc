/*
 * Shared helpers for transposed convolution kernels: checks on definitions and attributes, choices
 * of memory for constant and runtime weights, and text fragments that kernel generators join
 * together. The local-cache fragments build one kernel in order. LocalCacheKernelStart opens the
 * function, LocalCacheDeclarations declares accumulators, the cache and local_id, and
 * LocalCacheSliceWeights refills the cache for each source slice using the barrier text from
 * LocalCacheBarrier. The loader indexes an 8-wide group of 32 items. SourceWindowDeclarations and
 * SourceWindowRead also work as a pair: the second uses the names the first declares (in_x, xc,
 * addr_, dz) for a 2 by 2 window of taps.
 */
#include "sorvane/common/tasks/convolution_transposed_util.h"

#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/tasks/weights_upload.h"

namespace sorvane {

// Missing tensors and non-positive strides give InvalidArgument, and a depth axis gives
// Unimplemented. shape_only requires only positive weight dimensions; otherwise CheckWeightsTensor
// decides.
absl::Status CheckConvolutionTransposed(
    const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr, bool shape_only) {
  if (definition.src_tensors.empty() || definition.dst_tensors.empty()) {
    return absl::InvalidArgumentError(
        "A transposed convolution takes a source and a destination");
  }
  if (definition.src_tensors[0].HasAxis(Axis::DEPTH) ||
      definition.dst_tensors[0].HasAxis(Axis::DEPTH)) {
    return absl::UnimplementedError(
        "No transposed convolution over tensors with a depth axis");
  }
  if (attr.stride.h < 1 || attr.stride.w < 1) {
    return absl::InvalidArgumentError(
        "The strides of a transposed convolution must be positive");
  }
  const OHWI& s = attr.weights.shape;
  if (shape_only) {
    if (s.o < 1 || s.h < 1 || s.w < 1 || s.i < 1) {
      return absl::InvalidArgumentError(
          "The weights need positive dimensions");
    }
  } else if (absl::Status status = CheckWeightsTensor(attr.weights);
             !status.ok()) {
    return status;
  }
  return absl::OkStatus();
}

// Keeps only the first source and appends, as the second source, a buffer-backed HWC tensor of the
// same data type. Weights arrive through it at run time.
OperationDef DefinitionWithWeightsBuffer(const OperationDef& definition) {
  OperationDef def = definition;
  def.src_tensors.resize(1);
  def.src_tensors.push_back(TensorDescriptor(
      definition.GetDataType(), TensorStorageType::BUFFER, Layout::HWC));
  return def;
}

void AddTransposedBias(const GpuInfo& gpu_info, const OperationDef& definition,
                       const ConvolutionTransposedAttributes& attr,
                       Arguments* args) {
  // Registered as "biases" with the first source's data type, built from the bias and the output
  // count O.
  args->AddObject("biases",
                  std::make_unique<TensorDescriptor>(
                      CreateConstantLinearTensorDescriptor(
                          gpu_info, definition.src_tensors[0].GetDataType(),
                          PaddedBias(attr.bias, attr.weights.shape.o))));
}

MemoryType ConstantWeightsMemoryType(const GpuInfo& gpu_info, int64_t bytes) {
  // WebGPU always gets global memory. Under GLSL, constant memory is used only if the bytes fit
  // the reported uniform buffer range, or 16384 when the device reports 0; for example, 20000
  // bytes with a reported 0 go to global memory. Other APIs get constant memory at any size.
  if (gpu_info.IsApiWebGpu()) return MemoryType::GLOBAL;
  if (gpu_info.IsGlsl()) {
    const uint64_t range = gpu_info.vulkan_info.max_uniform_buffer_range != 0
                               ? gpu_info.vulkan_info.max_uniform_buffer_range
                               : 16384;
    if (bytes < 0 || static_cast<uint64_t>(bytes) > range) {
      return MemoryType::GLOBAL;
    }
  }
  return MemoryType::CONSTANT;
}

LocalWeightsUploadType PreferredUploadType(const GpuInfo& gpu_info) {
  using T = LocalWeightsUploadType;
  // This is a per-vendor preference; SupportedUploadType may still downgrade it for the API in
  // use.
  if (gpu_info.IsApple()) {
    return gpu_info.apple_info.IsBionic() ? T::kGlobalMem
                                          : T::kLocalMemByThreads;
  }
  if (gpu_info.IsPowerVR()) return T::kLocalMemAsyncCopy;
  if (gpu_info.IsNvidia() || gpu_info.IsIntel()) return T::kLocalMemByThreads;
  if (gpu_info.IsAMD()) return T::kConstantMem;
  return T::kGlobalMem;
}

void AddWeightsBuffer(std::vector<uint8_t> bytes, DataType type,
                      MemoryType memory_type, Arguments* args) {
  auto buffer = std::make_unique<BufferDescriptor>();
  buffer->element_type = type;
  // Elements are 4-lane vectors. size is in bytes and is taken before bytes is moved out.
  buffer->element_size = 4;
  buffer->memory_type = memory_type;
  buffer->size = static_cast<int>(bytes.size());
  buffer->data = std::move(bytes);
  args->AddObject("weights", std::move(buffer));
}

std::string ReplaceTransposedTypes(const std::string& code,
                                   const OperationDef& definition) {
  const DataType type = definition.GetDataType();
  // The accumulator is half only under F16; F32 and F32_F16 accumulate in float.
  const DataType acc = definition.precision == CalculationsPrecision::F16
                           ? DataType::FLOAT16
                           : DataType::FLOAT32;
  return ReplaceAllInOnePass(code, {{"ScalarType", ToUclDataType(type, 1)},
                                    {"AccType", ToUclDataType(acc, 4)},
                                    {"Type", ToUclDataType(type, 4)}});
}

LocalWeightsUploadType SupportedUploadType(const GpuInfo& gpu_info,
                                           LocalWeightsUploadType wanted) {
  using T = LocalWeightsUploadType;
  // Global and constant pointers need pointer support in kernels, and async copy needs OpenCL.
  // Each falls back to loading by threads.
  if ((wanted == T::kGlobalMem || wanted == T::kConstantMem) &&
      !gpu_info.SupportsPointersInKernels()) {
    return T::kLocalMemByThreads;
  }
  if (wanted == T::kLocalMemAsyncCopy && !gpu_info.IsApiOpenCl()) {
    return T::kLocalMemByThreads;
  }
  return wanted;
}

std::string LocalCacheConvMacro(CalculationsPrecision precision, bool i4o4) {
  std::string c = "#define CONV(R, SRC, F) \\\n";
  // Without i4o4 each weight vector holds the four inputs of one output, so lane j of R takes a
  // dot product with vector F + j. With i4o4, vector F + c holds input c's weights for four
  // outputs and is scaled by lane c of SRC.
  if (!i4o4) {
    return c + "  R.x += dot(SRC, weights_cache[F]); \\\n"
               "  R.y += dot(SRC, weights_cache[F + 1]); \\\n"
               "  R.z += dot(SRC, weights_cache[F + 2]); \\\n"
               "  R.w += dot(SRC, weights_cache[F + 3]);\n";
  }
  // Under F32_F16 the four products are summed in the value type and converted once into the wider
  // accumulator.
  if (precision == CalculationsPrecision::F32_F16) {
    return c + "  R += ucl::Convert<AccType>(SRC.x * weights_cache[F] + "
               "SRC.y * weights_cache[F + 1] + SRC.z * weights_cache[F + 2] + "
               "SRC.w * weights_cache[F + 3]);\n";
  }
  return c + "  R += SRC.x * weights_cache[F]; \\\n"
             "  R += SRC.y * weights_cache[F + 1]; \\\n"
             "  R += SRC.z * weights_cache[F + 2]; \\\n"
             "  R += SRC.w * weights_cache[F + 3];\n";
}

std::string LocalCacheBarrier(const GpuInfo& gpu_info,
                              const Vec3<int>& work_group_size) {
  // GLSL's sub-group barrier needs an extension the finished text does not
  // enable: the work-group barrier is always right.
  const bool sub_group =
      work_group_size.x * work_group_size.y * work_group_size.z == 32 &&
      gpu_info.IsWaveSizeEqualTo32() && !gpu_info.IsApiWebGpu() &&
      !gpu_info.IsGlsl();
  return absl::StrCat("ucl::SyncThreads<", sub_group ? "SubGroup" : "WorkGroup",
                      ", Local>()");
}

MemoryType LocalCacheWeightsMemory(LocalWeightsUploadType type) {
  // Only kConstantMem maps to constant memory; the local-memory types read their source buffer
  // from global memory.
  return type == LocalWeightsUploadType::kConstantMem ? MemoryType::CONSTANT
                                                      : MemoryType::GLOBAL;
}

void AddLocalCacheObjects(const OperationDef& definition,
                          LocalWeightsUploadType type, GPUOperation* op) {
  op->AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op->AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  // A second source means runtime weights; with one source no weights buffer is declared here.
  if (definition.src_tensors.size() == 2) {
    BufferDescriptor desc;
    desc.element_type = definition.src_tensors[1].GetDataType();
    desc.element_size = 4;
    desc.memory_type = LocalCacheWeightsMemory(type);
    op->AddSrcBuffer("weights", desc);
  }
  // filter_offset starts at 0, and the kernel multiplies it by Z to find each output slice's
  // weights.
  op->args_.AddInt("filter_offset", 0);
}

std::string LocalCacheKernelStart(const GpuInfo& gpu_info,
                                  const OperationDef& definition, bool i4o4,
                                  const Vec3<int>& launch_order) {
  std::string c = LocalCacheConvMacro(definition.precision, i4o4);
  if (gpu_info.IsApiOpenCl()) {
    // Fixes the OpenCL group at 8 by 4 by 1, the 32 items the cache loader indexes.
    c += "__attribute__((reqd_work_group_size(8, 4, 1)))\n";
  }
  c += "MAIN_FUNCTION($0) {\n";
  if (definition.IsBatchSupported()) {
    // GridCoordinate honours a permuted launch order. With batch, the x coordinate is split into X
    // and B.
    absl::StrAppend(&c, "  int linear_id = ", GridCoordinate(0, launch_order),
                    ";\n",
                    "  int X = linear_id / args.dst_tensor.Batch();\n"
                    "  int B = linear_id % args.dst_tensor.Batch();\n"
                    "  args.src_tensor.SetBatchRef(B);\n"
                    "  args.dst_tensor.SetBatchRef(B);\n");
  } else {
    absl::StrAppend(&c, "  int X = ", GridCoordinate(0, launch_order), ";\n");
  }
  return c;
}

std::string LocalCacheDeclarations(LocalWeightsUploadType type, int vectors) {
  std::string c;
  for (int j = 0; j < 4; ++j) {
    absl::StrAppend(&c, "  AccType r", j, " = ucl::Init<AccType>(0.0f);\n");
  }
  // The weights for each Z begin Z * filter_offset vectors into the buffer.
  c += "  int f_offset = Z * args.filter_offset;\n";
  if (type == LocalWeightsUploadType::kLocalMemAsyncCopy ||
      type == LocalWeightsUploadType::kLocalMemByThreads) {
    absl::StrAppend(&c, "  __local Type weights_cache[", vectors, "];\n");
  }
  if (type == LocalWeightsUploadType::kLocalMemByThreads) {
    // Flattens the position in the 8-wide group to 0..31, one cache slot per item.
    c += "  int local_id = ucl::GetLocalId<1>() * 8 + ucl::GetLocalId<0>();\n";
  }
  return c;
}

std::string LocalCacheSliceWeights(LocalWeightsUploadType type,
                                   const std::string& barrier, int vectors) {
  using T = LocalWeightsUploadType;
  // Pointer types read weights directly at f_offset, with no copy into the cache.
  if (type == T::kGlobalMem || type == T::kConstantMem) {
    return absl::StrCat("    ",
                        type == T::kConstantMem ? "__constant" : "__global",
                        " Type* weights_cache = args.weights.GetPtr(f_offset);\n");
  }
  // The barrier comes first so that no work item still reading the previous slice's cache sees it
  // overwritten.
  std::string c = absl::StrCat("    ", barrier, ";\n");
  if (type == T::kLocalMemAsyncCopy) {
    // The copy must have landed before the barrier releases the readers.
    absl::StrAppend(&c,
                    "    event_t e = async_work_group_copy(weights_cache, "
                    "args.weights.GetPtr(f_offset), ",
                    vectors, ", 0);\n    wait_group_events(1, &e);\n");
    return c;
  }
  // The 32 items load slots local_id and local_id + 32, covering up to 64 vectors. For example,
  // vectors = 48 lets items 0..15 load slots 32..47.
  c += "    weights_cache[local_id] = args.weights.Read(f_offset + local_id);\n";
  if (vectors == 64) {
    c += "    weights_cache[local_id + 32] = args.weights.Read(f_offset + "
         "local_id + 32);\n";
  } else {
    absl::StrAppend(&c, "    if (local_id < ", vectors - 32,
                    ") {\n      weights_cache[local_id + 32] = "
                    "args.weights.Read(f_offset + local_id + 32);\n    };\n");
  }
  return c;
}

std::string GridCoordinate(int axis, const Vec3<int>& launch_order) {
  // With the identity order the global id is used unchanged.
  if (launch_order[axis] == axis) {
    return absl::StrCat("ucl::GetGlobalId<", axis, ">()");
  }
  // remap inverts launch_order. Launch order (1, 0, 2) gives remap (1, 0, 2), so axis 0 becomes
  // GetGroupId<1>() * GetGroupSize<0>() + GetLocalId<0>(), taking its group index from dispatch
  // dimension 1.
  Vec3<int> remap;
  remap[launch_order.x] = 0;
  remap[launch_order.y] = 1;
  remap[launch_order.z] = 2;
  return absl::StrCat("(ucl::GetGroupId<", remap[axis],
                      ">() * ucl::GetGroupSize<", axis,
                      ">() + ucl::GetLocalId<", axis, ">())");
}

namespace {

// Whether the window reads through clamped coordinates.
bool ClampsWindow(const TensorDescriptor& src, const GpuInfo& gpu_info) {
  // Linear sources clamp unless reading address -1 yields zero. Other sources clamp if either axis
  // cannot be read past its border.
  if (src.IsLinear()) return !src.ReturnsZeroForNegOneRead(gpu_info);
  return !src.CanReadOutOfBorder(Axis::WIDTH, gpu_info) ||
         !src.CanReadOutOfBorder(Axis::HEIGHT, gpu_info);
}

}  // namespace

std::string SourceWindowDeclarations(const TensorDescriptor& src,
                                     const GpuInfo& gpu_info,
                                     const std::string x[2],
                                     const std::string y[2]) {
  std::string c;
  // Taps are k = 0..3, at column x[k % 2] and row y[k / 2]. Range flags are declared only for an
  // axis without zero clamp.
  if (!src.SupportsZeroClamp(Axis::WIDTH, gpu_info)) {
    for (int i = 0; i < 2; ++i) {
      absl::StrAppend(&c, "  bool in_x", i, " = ", x[i], " >= 0 && ", x[i],
                      " < args.src_tensor.Width();\n");
    }
  }
  if (!src.SupportsZeroClamp(Axis::HEIGHT, gpu_info)) {
    for (int i = 0; i < 2; ++i) {
      absl::StrAppend(&c, "  bool in_y", i, " = ", y[i], " >= 0 && ", y[i],
                      " < args.src_tensor.Height();\n");
    }
  }
  // When address -1 reads zero, a tap outside the source gets address -1 and slice step 0. It then
  // stays at -1 for every slice and reads zero with no clamp.
  if (src.IsLinear() && src.ReturnsZeroForNegOneRead(gpu_info)) {
    for (int k = 0; k < 4; ++k) {
      absl::StrAppend(&c, "  int addr_", k, " = args.src_tensor.GetAddress(",
                      x[k % 2], ", ", y[k / 2], ", 0);\n");
    }
    for (int k = 0; k < 4; ++k) {
      absl::StrAppend(&c, "  addr_", k, " = select(-1, addr_", k, ", (in_x",
                      k % 2, " && in_y", k / 2, "));\n");
    }
    for (int k = 0; k < 4; ++k) {
      absl::StrAppend(&c, "  int dz_", k,
                      " = select(0, args.src_tensor.SliceStride(), (in_x",
                      k % 2, " && in_y", k / 2, "));\n");
    }
    return c;
  }
  // With no clamping needed, reads use the raw coordinates and no more names are declared.
  if (!ClampsWindow(src, gpu_info)) return c;
  for (int i = 0; i < 2; ++i) {
    absl::StrAppend(&c, "  int xc", i, " = clamp(", x[i],
                    ", 0, args.src_tensor.Width() - 1);\n");
  }
  for (int i = 0; i < 2; ++i) {
    absl::StrAppend(&c, "  int yc", i, " = clamp(", y[i],
                    ", 0, args.src_tensor.Height() - 1);\n");
  }
  // Clamped addresses are always valid, so linear taps share one slice step, dz.
  if (src.IsLinear()) {
    for (int k = 0; k < 4; ++k) {
      absl::StrAppend(&c, "  int addr_", k, " = args.src_tensor.GetAddress(xc",
                      k % 2, ", yc", k / 2, ", 0);\n");
    }
    c += "  int dz = args.src_tensor.SliceStride();\n";
  }
  return c;
}

std::string SourceWindowRead(const TensorDescriptor& src,
                             const GpuInfo& gpu_info, const std::string x[2],
                             const std::string y[2], int k) {
  const int kx = k % 2, ky = k / 2;
  // Each read also advances its tap's address by one slice, so calls must follow slice order.
  if (src.IsLinear() && src.ReturnsZeroForNegOneRead(gpu_info)) {
    return absl::StrCat("args.src_tensor.Read(addr_", k, "); addr_", k,
                        " += dz_", k, ";");
  }
  const bool zc_x = src.SupportsZeroClamp(Axis::WIDTH, gpu_info);
  const bool zc_y = src.SupportsZeroClamp(Axis::HEIGHT, gpu_info);
  std::string check;
  // The check uses only the flags that SourceWindowDeclarations declares: axes that are present
  // and lack zero clamp. With only width flagged, tap k = 3 reads as "in_x1 ? read : zero".
  if (src.HasAxis(Axis::WIDTH) && !zc_x) check = absl::StrCat("in_x", kx);
  if (src.HasAxis(Axis::HEIGHT) && !zc_y) {
    absl::StrAppend(&check, check.empty() ? "" : " && ", "in_y", ky);
  }
  // A tap outside the source is selected away, not multiplied by its flag:
  // the clamped edge may hold an Inf, and 0 * Inf is NaN.
  const auto guarded = [&](const std::string& read) {
    return check.empty() ? read
                         : absl::StrCat(check, " ? ", read,
                                        " : ucl::Init<Type>(0.0f)");
  };
  // Linear reads advance by the shared dz after the guarded read.
  if (src.IsLinear()) {
    return absl::StrCat(guarded(absl::StrCat("args.src_tensor.Read(addr_", k,
                                             ")")),
                        "; addr_", k, " += dz;");
  }
  // Other sources read at slice s of the caller's loop, using the clamped coordinates when
  // ClampsWindow holds and the raw ones otherwise.
  const bool clamp = ClampsWindow(src, gpu_info);
  return guarded(absl::StrCat(
             "args.src_tensor.Read(", clamp ? absl::StrCat("xc", kx) : x[kx],
             ", ", clamp ? absl::StrCat("yc", ky) : y[ky], ", s)")) +
         ";";
}

}  // namespace sorvane
