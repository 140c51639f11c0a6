#ifndef SORVANE_COMMON_TASKS_CONVOLUTION_TRANSPOSED_UTIL_H_
#define SORVANE_COMMON_TASKS_CONVOLUTION_TRANSPOSED_UTIL_H_

// What the transposed convolution kernels share: the checks of their
// factories, the definition of their run-time-weights forms and their bias.

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/arguments.h"
#include "sorvane/common/task/gpu_object_desc.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/tensor_desc.h"

namespace sorvane {

// InvalidArgument for a definition without a source or a destination,
// strides below 1 and, unless only the
// shape counts (`shape_only`), weights that do not fill their shape;
// Unimplemented for a source or destination with a depth axis.
absl::Status CheckConvolutionTransposed(
    const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr, bool shape_only);

// The definition's first source, then one BUFFER source of layout HWC of the
// definition's data type: what run-time weights in one buffer come in.
OperationDef DefinitionWithWeightsBuffer(const OperationDef& definition);

// Adds "biases": the attributes' bias, zeros past its end up to O, as a
// constant linear tensor of the first source's data type.
void AddTransposedBias(const GpuInfo& gpu_info, const OperationDef& definition,
                       const ConvolutionTransposedAttributes& attr,
                       Arguments* args);

// Where weights meant for constant memory go: global memory on WebGPU, and
// on GLSL past the device's uniform buffer range (16 KiB when unknown) or
// when they arrive at run time (`bytes` < 0), where a storage buffer feeds
// them.
MemoryType ConstantWeightsMemoryType(const GpuInfo& gpu_info, int64_t bytes);

// How the 3x3 and 4x4 kernels bring in the weights of one pair of slices.
enum class LocalWeightsUploadType : int32_t {
  // Copied into local memory by one asynchronous group copy (OpenCL).
  kLocalMemAsyncCopy = 0,
  // Copied into local memory by the work items of the group.
  kLocalMemByThreads = 1,
  // Read in place through a pointer into global or constant memory.
  kGlobalMem = 2,
  kConstantMem = 3,
};

// The vendor's preferred way, before SupportedUploadType: Apple reads in
// place on Bionic GPUs and copies by threads otherwise, PowerVR copies
// asynchronously, NVIDIA and Intel by threads, AMD reads constant memory and
// every other GPU global memory.
LocalWeightsUploadType PreferredUploadType(const GpuInfo& gpu_info);

// `wanted` where the API can express it: without pointers in kernels the
// pointer forms become the copy by the work items, and so does the
// asynchronous copy off OpenCL.
LocalWeightsUploadType SupportedUploadType(const GpuInfo& gpu_info,
                                           LocalWeightsUploadType wanted);

// "#define CONV(R, SRC, F)": the 4 channels of SRC times the four weight
// vectors of weights_cache from F on, into R.
std::string LocalCacheConvMacro(CalculationsPrecision precision, bool i4o4);

// The barrier of a group of `work_group_size`: the sub-group form where the
// group is one wave of 32 (on OpenCL and Metal).
std::string LocalCacheBarrier(const GpuInfo& gpu_info,
                              const Vec3<int>& work_group_size);

// Adds `bytes` as the owned buffer "weights" of 4-vectors of `type`.
void AddWeightsBuffer(std::vector<uint8_t> bytes, DataType type,
                      MemoryType memory_type, Arguments* args);

// Replaces "ScalarType" by the operation's scalar, "AccType" by a 4-vector
// of half at F16 and of float otherwise, and "Type" by the operation's
// 4-vector, in one pass.
std::string ReplaceTransposedTypes(const std::string& code,
                                   const OperationDef& definition);

// The memory a local-cache kernel's weights buffer lives in.
MemoryType LocalCacheWeightsMemory(LocalWeightsUploadType type);

// What the 3x3 and 4x4 kernels register first: "src_tensor", "dst_tensor",
// with two sources the run-time "weights" buffer, and "filter_offset".
void AddLocalCacheObjects(const OperationDef& definition,
                          LocalWeightsUploadType type, GPUOperation* op);

// The start of their text up to "int X = ...;": the CONV macro, the
// work-group attribute on OpenCL, the main function and, with a batch, the
// batch split of grid coordinate 0.
std::string LocalCacheKernelStart(const GpuInfo& gpu_info,
                                  const OperationDef& definition, bool i4o4,
                                  const Vec3<int>& launch_order);

// Their four accumulators, the weights offset and, for the local-memory
// types, the cache of `vectors` 4-vectors and the work item's index.
std::string LocalCacheDeclarations(LocalWeightsUploadType type, int vectors);

// The weights of one source slice: a pointer for the in-place types, else
// the barrier and the copy into the cache (by 32 work items, or one
// asynchronous copy waited for).
std::string LocalCacheSliceWeights(LocalWeightsUploadType type,
                                   const std::string& barrier, int vectors);

// The expression of grid coordinate `axis` under `launch_order`.
std::string GridCoordinate(int axis, const Vec3<int>& launch_order);

// The 2x2 source window of the 3x3 and 4x4 kernels at columns x[0], x[1]
// and rows y[0], y[1] (expressions): border flags in_x0, in_x1, in_y0, in_y1
// where the source has no zero clamp, and addresses or clamped coordinates
// where reading past the border is not allowed.
std::string SourceWindowDeclarations(const TensorDescriptor& src,
                                     const GpuInfo& gpu_info,
                                     const std::string x[2],
                                     const std::string y[2]);
// The value of window pixel k = y * 2 + x of slice "s", zero outside the
// source, as the right side of a declaration (with the address step of
// linear sources after it).
std::string SourceWindowRead(const TensorDescriptor& src,
                             const GpuInfo& gpu_info, const std::string x[2],
                             const std::string y[2], int k);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_CONVOLUTION_TRANSPOSED_UTIL_H_
