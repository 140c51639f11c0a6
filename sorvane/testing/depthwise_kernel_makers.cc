/*
 * Builds the GPU operation for a depthwise-convolution node, either from a selection rule over the
 * device and operation definition or from a kernel chosen up front. Both paths read the node's
 * attributes, then MakeKernel calls the matching factory. Every factory error becomes
 * Unimplemented, so a road counts the row as refused, while missing attributes stay
 * InvalidArgument. Two source tensors mean the weights arrive at run time, and only the generic
 * kernel is built for them.
 */
#include "sorvane/testing/depthwise_kernel_makers.h"

#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/tasks/depthwise_conv.h"
#include "sorvane/common/tasks/depthwise_conv_3x3.h"
#include "sorvane/common/tasks/depthwise_conv_3x3_stride_h2.h"
#include "sorvane/common/tasks/depthwise_conv_tiled.h"
#include "util/task/status_macros.h"

namespace sorvane::testing {
namespace {

// TryGetAttributes yields null when the node carries attributes of another type. That is reported
// as InvalidArgument rather than Unimplemented, so it is not counted as a refusal.
absl::StatusOr<const DepthwiseConvolution2DAttributes*> DepthwiseAttributes(
    const KernelRequest& request) {
  const auto* attr = request.node->operation
                         .TryGetAttributes<DepthwiseConvolution2DAttributes>();
  if (attr == nullptr) {
    return absl::InvalidArgumentError(
        "depthwise_convolution: the node carries no attributes");
  }
  return attr;
}

// A factory's refusal as the road's "no kernel for this row".
template <typename T>
absl::StatusOr<MadeKernel> Made(absl::StatusOr<T> op) {
  // Any factory status, whatever its code, becomes Unimplemented with the factory's message after
  // the prefix. The second member of MadeKernel is left empty.
  if (!op.ok()) {
    return absl::UnimplementedError(absl::StrCat(
        "depthwise_convolution: ", op.status().message()));
  }
  return MadeKernel{std::make_unique<T>(std::move(*op)), {}};
}

absl::StatusOr<MadeKernel> MadeTiled(
    absl::StatusOr<std::unique_ptr<GPUOperation>> op) {
  if (!op.ok()) {
    return absl::UnimplementedError(absl::StrCat(
        "depthwise_convolution: ", op.status().message()));
  }
  // The tiled factory already returns an owning pointer, so it is moved in rather than wrapped.
  return MadeKernel{std::move(*op), {}};
}

absl::StatusOr<MadeKernel> MakeKernel(DepthwiseKernel kernel,
                                      const KernelRequest& request) {
  ASSIGN_OR_RETURN(const DepthwiseConvolution2DAttributes* attr,
                   DepthwiseAttributes(request));
  const GpuInfo& gpu = *request.gpu_info;
  const OperationDef& def = request.definition;
  // A second source tensor carries the weights. The multiplier is weights.shape.o, so OHWI(2, 3,
  // 3, 4) has o = 2 and is refused before any factory runs.
  if (def.src_tensors.size() == 2) {
    if (kernel != DepthwiseKernel::kGeneric) {
      return absl::UnimplementedError(
          "depthwise_convolution: only the generic kernel reads run-time "
          "weights");
    }
    if (attr->weights.shape.o != 1) {
      return absl::UnimplementedError(
          "No support of depthwise runtime weights with channel multiplier "
          "!= 1");
    }
    return Made(CreateDepthwiseConvolution2DDynamicWeights(gpu, def, *attr));
  }
  switch (kernel) {
    case DepthwiseKernel::k3x3:
      return Made(CreateDepthwiseConv3x3(gpu, def, *attr));
    case DepthwiseKernel::k3x3StrideH2:
      return Made(CreateDepthWiseConv3x3StrideH2(def, *attr, gpu));
    case DepthwiseKernel::kTiled:
      return MadeTiled(CreateDepthwiseConvTiled(gpu, def, *attr));
    case DepthwiseKernel::kGeneric:
      break;
  }
  return Made(CreateDepthwiseConvolution2D(gpu, def, *attr));
}

DepthwiseKernel SelectDepthwiseKernel(const KernelRequest& request,
                                      const DepthwiseConvolution2DAttributes& attr) {
  const GpuInfo& gpu = *request.gpu_info;
  const OperationDef& def = request.definition;
  // The first match wins, in this order: run-time weights, a CPU device, WebGPU, the IsMali()
  // branch, the 3x3 predicate, then IsApple() with the stride-2-in-height predicate. On other
  // devices the 3x3 kernel therefore beats stride-2-in-height.
  if (def.src_tensors.size() == 2) return DepthwiseKernel::kGeneric;
  // The generic kernel has the CPU devices' form.
  if (gpu.IsCpuDevice()) return DepthwiseKernel::kGeneric;
  if (gpu.IsApiWebGpu()) {
    return IsDepthwiseConvTiledSupported(attr) ? DepthwiseKernel::kTiled
                                               : DepthwiseKernel::kGeneric;
  }
  const bool three = IsDepthwiseConv3x3Supported(gpu, attr);
  // Under IsMali(), k3x3 needs its predicate, IsBifrost() or IsValhallGen1(), a source that is
  // neither BUFFER nor IMAGE_BUFFER, and a precision other than F32. TEXTURE_2D at F16 gets k3x3;
  // the same at F32, or BUFFER at F16, gets kGeneric.
  if (gpu.IsMali()) {
    const TensorStorageType storage = def.src_tensors[0].GetStorageType();
    const bool linear = storage == TensorStorageType::BUFFER ||
                        storage == TensorStorageType::IMAGE_BUFFER;
    return three &&
                   (gpu.mali_info.IsBifrost() || gpu.mali_info.IsValhallGen1()) &&
                   !linear && def.precision != CalculationsPrecision::F32
               ? DepthwiseKernel::k3x3
               : DepthwiseKernel::kGeneric;
  }
  if (three) return DepthwiseKernel::k3x3;
  if (gpu.IsApple() && IsDepthWiseConv3x3StrideH2Supported(attr)) {
    return DepthwiseKernel::k3x3StrideH2;
  }
  return DepthwiseKernel::kGeneric;
}

}  // namespace

absl::StatusOr<MadeKernel> MakeDepthwiseConvolution(
    const KernelRequest& request) {
  // The attributes are read here for the selection and again inside MakeKernel. A node without
  // them fails before any kernel is chosen.
  ASSIGN_OR_RETURN(const DepthwiseConvolution2DAttributes* attr,
                   DepthwiseAttributes(request));
  return MakeKernel(SelectDepthwiseKernel(request, *attr), request);
}

KernelMaker ForcedDepthwiseMaker(DepthwiseKernel kernel) {
  // The kernel is captured by value. Rows its factory rejects come back Unimplemented through
  // Made; there is no fallback kernel.
  return [kernel](const KernelRequest& request) {
    return MakeKernel(kernel, request);
  };
}

}  // namespace sorvane::testing
