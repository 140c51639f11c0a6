/*
 * Picks and builds the 2D convolution kernel for a device. SelectConvolution first separates
 * OpenGL, Vulkan and WebGPU, where only a CPU-device kernel, an AMD constant-memory kernel or the
 * generic one are tried, and then routes by vendor; the Adreno chain also serves vendors matched
 * by no test. The Winograd and external-weights selectors follow a shorter Adreno, SIMD, generic
 * order, and the external-weights one also reports the weights layout that the chosen kernel
 * reads. Where a kernel is only tried, the launch check in IfLaunchable decides whether to fall
 * through to the next candidate.
 */
#include "sorvane/common/selectors/convolution_selector.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sorvane/common/selectors/owned_operation.h"
#include "sorvane/common/tasks/conv_constants.h"
#include "sorvane/common/tasks/conv_cpu_device.h"
#include "sorvane/common/tasks/conv_generic.h"
#include "sorvane/common/tasks/conv_metal_simd.h"
#include "sorvane/common/tasks/tavoro/conv_update_const.h"

namespace sorvane {
namespace {

// The APIs whose convolutions are chosen by vendor alone (AMD) or not at
// all: the constant-memory and SIMD-group kernels exist only elsewhere.
bool IsGlslOrWebGpu(const GpuInfo& gpu_info) {
  return gpu_info.IsApiOpenGl() || gpu_info.IsApiVulkan() ||
         gpu_info.IsApiWebGpu();
}

// The fallback at the end of SelectConvolution's chains. It receives the output shape, which the
// constant-memory kernel does not.
absl::StatusOr<std::unique_ptr<GPUOperation>> Generic(
    const Convolution2DAttributes& attr, const BHWC& dst_shape,
    const GpuInfo& gpu_info, const OperationDef& op_def) {
  return Own(CreateConvGeneric(gpu_info, op_def, attr, &dst_shape));
}

absl::StatusOr<std::unique_ptr<GPUOperation>> SelectConvolutionAdreno(
    const Convolution2DAttributes& attr, const BHWC& dst_shape,
    const GpuInfo& gpu_info, const OperationDef& op_def,
    const ModelHints& hints) {
  // With the generic-convolution hint, the update-const kernel is built without an output shape
  // and ahead of the constant-memory kernel, which is then never tried.
  if (hints.Check(ModelHints::kPreferGenericConvolutions) &&
      IsConvUpdateConstSupported(gpu_info)) {
    return Own(CreateConvUpdateConst(gpu_info, op_def, attr));
  }
  if (IsConvConstantsSupported(gpu_info, op_def, attr)) {
    return Own(CreateConvConstants(gpu_info, op_def, attr));
  }
  // Without the hint, update-const comes after the constant-memory kernel and is given the output
  // shape.
  if (IsConvUpdateConstSupported(gpu_info)) {
    return Own(CreateConvUpdateConst(gpu_info, op_def, attr, &dst_shape));
  }
  return Generic(attr, dst_shape, gpu_info, op_def);
}

// Nvidia gets the constant-memory kernel when it is supported, otherwise the generic one.
absl::StatusOr<std::unique_ptr<GPUOperation>> SelectConvolutionNVidia(
    const Convolution2DAttributes& attr, const BHWC& dst_shape,
    const GpuInfo& gpu_info, const OperationDef& op_def) {
  if (IsConvConstantsSupported(gpu_info, op_def, attr)) {
    return Own(CreateConvConstants(gpu_info, op_def, attr));
  }
  return Generic(attr, dst_shape, gpu_info, op_def);
}

// Whether the device launches `op` over the definition's sources and a
// destination of `dst_shape`; where it does not, the next kernel is taken.
bool Launchable(const GpuInfo& gpu_info, const OperationDef& op_def,
                const BHWC& dst_shape, GPUOperation* op) {
  // Shapes are taken from the source descriptors, and the 4D destination gets depth 1 for the 5D
  // check.
  std::vector<BHWDC> sources;
  for (const TensorDescriptor& desc : op_def.src_tensors) {
    sources.push_back(desc.GetBHWDCShape());
  }
  const BHWDC dst(dst_shape.b, dst_shape.h, dst_shape.w, 1, dst_shape.c);
  return CheckGridLaunchable(gpu_info, sources, {dst}, op).ok();
}

// `op` where it failed or the device launches it, else nothing.
template <typename K>
std::optional<absl::StatusOr<std::unique_ptr<GPUOperation>>> IfLaunchable(
    absl::StatusOr<K> op, const GpuInfo& gpu_info, const OperationDef& op_def,
    const BHWC& dst_shape) {
  // Only a successfully built kernel is checked. A factory error is returned as it is rather than
  // moving to the next candidate, and nullopt means only "not launchable".
  if (op.ok() && !Launchable(gpu_info, op_def, dst_shape, &*op)) {
    return std::nullopt;
  }
  return Own(std::move(op));
}

// The SIMD-group kernel needs both support and a task size that the device check accepts for this
// output, these weights and this precision.
bool MetalSimdFits(const Convolution2DAttributes& attr, const BHWC& dst_shape,
                   const GpuInfo& gpu_info, const OperationDef& op_def) {
  return IsConvolutionMetalSimdSupported(gpu_info, op_def, attr) &&
         IsGoodTaskSizeForAppleConvSimd(dst_shape, attr.weights.shape,
                                        op_def.precision, gpu_info);
}

}  // namespace

absl::StatusOr<std::unique_ptr<GPUOperation>> SelectConvolution(
    const Convolution2DAttributes& attr, const BHWC& dst_shape,
    const GpuInfo& gpu_info, const OperationDef& op_def,
    const ModelHints& hints) {
  // On these APIs, the vendor routing below is never reached.
  if (IsGlslOrWebGpu(gpu_info)) {
    // The CPU-device kernel puts every destination position on one grid
    // axis: a large frame can need more work groups along it than the
    // device launches.
    if (gpu_info.IsCpuDevice() &&
        IsConvCpuDeviceSupported(gpu_info, op_def, attr, dst_shape)) {
      if (auto op = IfLaunchable(
              CreateConvCpuDevice(gpu_info, op_def, attr, dst_shape),
              gpu_info, op_def, dst_shape)) {
        return std::move(*op);
      }
    }
    if (gpu_info.IsAMD() && IsConvConstantsSupported(gpu_info, op_def, attr)) {
      // Positions are multiplied in 64 bits, since batch times height times width can exceed the
      // int range.
      const int64_t positions =
          static_cast<int64_t>(dst_shape.b) * dst_shape.h * dst_shape.w;
      // A GPU reporting no compute units counts as one.
      const int64_t per_unit =
          positions / std::max(1, gpu_info.GetComputeUnitsCount());
      // The constant-memory kernel is tried when each compute unit gets at least 512 positions
      // (per_unit/64 >= 8) or the output has at most 4 channels. For example, 4096 positions on 8
      // units give 512 and qualify, while 4096 on 16 units give 256 and qualify only with 4 or
      // fewer channels.
      if (static_cast<float>(per_unit) * 0.015625f >= 8.0f ||
          dst_shape.c <= 4) {
        if (auto op = IfLaunchable(CreateConvConstants(gpu_info, op_def, attr),
                                   gpu_info, op_def, dst_shape)) {
          return std::move(*op);
        }
      }
    }
    // Any kernel not chosen above, or not launchable, ends here.
    return Generic(attr, dst_shape, gpu_info, op_def);
  }
  if (gpu_info.IsApple()) {
    if (MetalSimdFits(attr, dst_shape, gpu_info, op_def)) {
      return Own(CreateConvolutionMetalSimd(op_def, dst_shape, attr, gpu_info));
    }
    return Generic(attr, dst_shape, gpu_info, op_def);
  }
  if (gpu_info.IsAdreno()) {
    return SelectConvolutionAdreno(attr, dst_shape, gpu_info, op_def, hints);
  }
  // These vendors, including AMD outside the APIs above, always get the generic kernel.
  if (gpu_info.IsPowerVR() || gpu_info.IsAMD() || gpu_info.IsIntel() ||
      gpu_info.IsMali()) {
    return Generic(attr, dst_shape, gpu_info, op_def);
  }
  if (gpu_info.IsNvidia()) {
    return SelectConvolutionNVidia(attr, dst_shape, gpu_info, op_def);
  }
  // A vendor matched by none of the checks takes the Adreno chain.
  return SelectConvolutionAdreno(attr, dst_shape, gpu_info, op_def, hints);
}

absl::StatusOr<std::unique_ptr<GPUOperation>> SelectConvolutionForWinograd(
    const Convolution2DAttributes& attr, const BHWC& dst_shape,
    const GpuInfo& gpu_info, const OperationDef& op_def, int tile,
    const ModelHints& /*hints*/) {
  // On OpenGL, Vulkan and WebGPU every Winograd request gets the generic kernel, and so does an
  // Adreno without update-const support. MetalSimdFits is checked for every other non-Adreno
  // device, not just Apple ones.
  if (!IsGlslOrWebGpu(gpu_info)) {
    if (gpu_info.IsAdreno()) {
      if (IsConvUpdateConstSupported(gpu_info)) {
        return Own(CreateConvUpdateConstWinograd3x3(gpu_info, op_def, attr,
                                                    tile, &dst_shape));
      }
    } else if (MetalSimdFits(attr, dst_shape, gpu_info, op_def)) {
      return Own(CreateConvMetalSimdWinograd3x3(op_def, dst_shape, attr,
                                                gpu_info, tile));
    }
  }
  return Own(
      CreateConvGenericWinograd3x3(gpu_info, op_def, attr, tile, &dst_shape));
}

absl::StatusOr<std::unique_ptr<GPUOperation>>
SelectConvolutionWithExternalWeights(
    const Convolution2DAttributes& attr, const TensorDescriptor* bias,
    const BHWC& dst_shape, const GpuInfo& gpu_info, const OperationDef& op_def,
    const ModelHints& /*hints*/, WeightsDescription* weights_desc,
    const TensorDescriptor* src_exp, bool flag,
    const ConvRuntimeCheckDesc& check) {
  if (!IsGlslOrWebGpu(gpu_info)) {
    if (gpu_info.IsAdreno()) {
      if (IsConvUpdateConstSupported(gpu_info)) {
        absl::StatusOr<ConvUpdateConst> op =
            CreateConvUpdateConstExternalWeights(gpu_info, op_def, attr, bias,
                                                 &dst_shape, src_exp, flag,
                                                 check);
        // On failure, weights_desc is left untouched.
        if (!op.ok()) return op.status();
        WeightsDescription desc;
        desc.type = op->conv_params().weights_data_type;
        // int8 weights use the O4I4 grouping and all other types use I4O4; the output group size
        // is the kernel's destination block size.
        desc.layout = desc.type == DataType::INT8
                          ? WeightsLayout::kOSpatialIOGroupO4I4
                          : WeightsLayout::kOSpatialIOGroupI4O4;
        desc.output_group_size = op->kernel_params().dst_block_size;
        *weights_desc = desc;
        return Own(std::move(op));
      }
    } else if (MetalSimdFits(attr, dst_shape, gpu_info, op_def)) {
      absl::StatusOr<ConvolutionMetalSimd> op =
          CreateConvMetalSimdExternalWeights(op_def, dst_shape, attr, gpu_info,
                                             bias, src_exp, flag, check);
      if (!op.ok()) return op.status();
      WeightsDescription desc;
      desc.type = op->conv_params().weights_data_type;
      desc.layout = WeightsLayout::kOSpatialIOGroupI8O8;
      // The group size is half the destination slices per SIMD group; for example, 8 slices give a
      // group size of 4.
      desc.output_group_size = op->kernel_params().dst_slices_per_simdgroup / 2;
      *weights_desc = desc;
      return Own(std::move(op));
    }
  }
  absl::StatusOr<ConvGeneric> op = CreateConvGenericExternalWeights(
      gpu_info, op_def, attr, bias, &dst_shape, src_exp, flag, check);
  if (!op.ok()) return op.status();
  *weights_desc = op->GetWeightsDescription();
  // The generic kernel's own description is copied whole, and then its spatial remap is emptied.
  weights_desc->spatial_remap.clear();
  return Own(std::move(op));
}

}  // namespace sorvane
