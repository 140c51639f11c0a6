/*
 * Builds the elementwise kernels used by the compile tests and compiles each one as real GLSL.
 * CompileKernels picks a group builder, which returns CompileKernel records: a name, the source
 * and destination shapes, and a factory lambda. Most builders size their tensors from the shared
 * kShape. CompileForEveryApi runs one record through Finish: CompileGpu makes the GPU description,
 * KernelDef turns the shapes into tensor descriptors, then the factory runs, then AssembleCode,
 * then FinishGlslShader. The Vulkan text goes to GlslProbe::CompileForVulkan. A second pass links
 * GLES text through the probe, except for explicit-F16 variants and image buffers.
 */
#include "sorvane/common/tasks/elementwise_compile_matrix.h"

#include <utility>
#include <variant>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/task/glsl_finishing.h"
#include "sorvane/common/tasks/add.h"
#include "sorvane/common/tasks/cast.h"
#include "sorvane/common/tasks/elementwise.h"
#include "sorvane/common/tasks/lstm.h"
#include "sorvane/common/tasks/prelu.h"
#include "sorvane/common/tasks/quantize_and_dequantize.h"
#include "sorvane/common/tasks/relu.h"
#include "sorvane/common/tasks/resampler.h"

namespace sorvane {
namespace {

using ::sorvane::testing::GlslProbe;
using S = TensorStorageType;
using P = CalculationsPrecision;
using Kernel = CompileKernel;

// Reads vendor details from the device description only when a name is given. Every call then gets
// the same generous limits for Vulkan, OpenGL and OpenCL, so the factories see the same caps
// whatever the device; 1 << 27 is 134217728 elements or bytes.
GpuInfo CompileGpu(GpuApi api, bool explicit_fp16, const std::string& device) {
  GpuInfo gpu;
  if (!device.empty()) GetGpuInfoFromDeviceDescription(device, api, &gpu);
  // The API is set after the description is parsed, so the empty-device path also carries the
  // requested API.
  gpu.gpu_api = api;
  gpu.vulkan_info.max_image_dimension_2d = 16384;
  gpu.vulkan_info.max_texel_buffer_elements = 1 << 27;
  gpu.vulkan_info.max_storage_buffer_range = 1 << 27;
  gpu.vulkan_info.max_uniform_buffer_range = 1 << 16;
  gpu.vulkan_info.max_compute_work_group_invocations = 1024;
  gpu.vulkan_info.max_compute_work_group_size[0] = 1024;
  gpu.vulkan_info.max_compute_work_group_size[1] = 1024;
  gpu.vulkan_info.max_compute_work_group_size[2] = 64;
  gpu.opengl_info.max_texture_size = 16384;
  gpu.opengl_info.max_ssbo_size = 1 << 27;
  gpu.opengl_info.max_compute_work_group_invocations = 1024;
  gpu.opengl_info.max_compute_work_group_size[0] = 1024;
  gpu.opengl_info.max_compute_work_group_size[1] = 1024;
  gpu.opengl_info.max_compute_work_group_size[2] = 64;
  gpu.opencl_info.image2d_max_width = 16384;
  gpu.opencl_info.image2d_max_height = 16384;
  gpu.opencl_info.max_allocation_size = 1 << 27;
  gpu.opencl_info.buffer_max_size = 1 << 27;
  GpuInfo& info = gpu;
  // Only the explicit-F16 variants list the 16-bit storage and float16 extensions; otherwise the
  // extension list stays as GpuInfo's default.
  if (explicit_fp16) {
    info.vulkan_info.extensions = {"VK_KHR_16bit_storage",
                                   "VK_KHR_shader_float16_int8"};
  }
  return gpu;
}

// Gives every source and destination the single data type deduced from the precision, all on one
// storage and layout. Descriptors follow the kernel's shape lists in order, so the factory sees
// src_tensors[i] shaped as sources[i].
OperationDef KernelDef(const Kernel& k, P precision, S storage, Layout layout) {
  OperationDef def;
  def.precision = precision;
  const DataType type = DeduceDataTypeFromPrecision(precision);
  for (const BHWC& s : k.sources) {
    TensorDescriptor d(type, storage, layout);
    d.SetBHWCShape(s);
    def.src_tensors.push_back(d);
  }
  for (const BHWC& s : k.destinations) {
    TensorDescriptor d(type, storage, layout);
    d.SetBHWCShape(s);
    def.dst_tensors.push_back(d);
  }
  return def;
}

// Steps run in a fixed order: factory, AssembleCode, then FinishGlslShader. The shader step reads
// the arguments, work group size and code the operation holds after assembly. The first failure is
// returned as a status and the later steps are skipped.
absl::StatusOr<std::string> Finish(const Kernel& k, const GpuInfo& gpu,
                                   P precision, S storage, Layout layout,
                                   GlslTarget target) {
  absl::StatusOr<GPUOperation> op =
      k.make(gpu, KernelDef(k, precision, storage, layout));
  if (!op.ok()) return op.status();
  if (absl::Status s = op->AssembleCode(gpu); !s.ok()) return s;
  absl::StatusOr<GlslShader> shader =
      FinishGlslShader(gpu, target, op->args_, op->work_group_size_, op->code_);
  if (!shader.ok()) return shader.status();
  return shader->text;
}

// Batch 2, height 3, width 4, channels 6: six channels fill one four-lane slice and half of a
// second, so the partly filled slice is exercised.
const BHWC kShape(2, 3, 4, 6);

std::vector<OperationType> OneInputTypes() {
  return {OperationType::ABS,     OperationType::COPY,  OperationType::COS,
          OperationType::ELU,     OperationType::EXP,   OperationType::GELU,
          OperationType::HARD_SWISH, OperationType::LOG, OperationType::MISH,
          OperationType::NEG,     OperationType::RSQRT, OperationType::SIGMOID,
          OperationType::SIGN,    OperationType::SIN,   OperationType::SQRT,
          OperationType::SQUARE,  OperationType::TANH};
}

std::vector<OperationType> TwoOperandTypes() {
  return {OperationType::ADD,          OperationType::DIV,
          OperationType::EQUAL,        OperationType::GREATER,
          OperationType::GREATER_EQUAL, OperationType::LESS,
          OperationType::LESS_EQUAL,   OperationType::MAXIMUM,
          OperationType::MINIMUM,      OperationType::MUL,
          OperationType::NOT_EQUAL,    OperationType::POW,
          OperationType::SQUARED_DIFF, OperationType::SUBTRACT};
}

// Even forms keep the runtime tensor first and odd forms put it second. form / 2 picks the value:
// 0 a float 2.5, 1 an int -2, 2 a uint 3, 3 a linear constant of kShape.c values, and 4 or more an
// HWC constant of 3x4x6. For example, form 7 gives 7 % 2 = 1, so the tensor is second, and 7 / 2 =
// 3, a linear constant.
ElementwiseAttributes ConstantOf(int form) {
  ElementwiseAttributes attr;
  attr.runtime_tensor_is_second = form % 2 == 1;
  switch (form / 2) {
    case 0:
      attr.param = std::variant<float, int32_t, uint32_t>(2.5f);
      break;
    case 1:
      attr.param = std::variant<float, int32_t, uint32_t>(int32_t{-2});
      break;
    case 2:
      attr.param = std::variant<float, int32_t, uint32_t>(uint32_t{3});
      break;
    case 3: {
      Tensor<Linear, DataType::FLOAT32> t;
      t.shape = Linear(kShape.c);
      // Six values, one per output channel, so the linear constant matches the destination's
      // channels.
      t.data.assign(kShape.c, 0.5f);
      attr.param = t;
      break;
    }
    default: {
      Tensor<HWC, DataType::FLOAT32> t;
      t.shape = HWC(kShape.h, kShape.w, kShape.c);
      t.data.assign(t.shape.DimensionsProduct(), 0.5f);
      attr.param = t;
      break;
    }
  }
  return attr;
}

// Two kernels per one-input type. The plain one maps kShape to kShape. The broadcast one reads a
// 1x3x4x1 source into the 2x3x4x6 destination, spreading batch and channels; with 17 types that is
// 34 kernels.
std::vector<Kernel> OneInputKernels() {
  std::vector<Kernel> kernels;
  for (OperationType type : OneInputTypes()) {
    kernels.push_back({ToString(type), {kShape}, {kShape},
                       [type](const GpuInfo& gpu, const OperationDef& def) {
                         return CreateElementwiseOneInput(gpu, def, type);
                       }});
    const BHWC small(1, 3, 4, 1);
    kernels.push_back({ToString(type) + " broadcast", {small}, {kShape},
                       [type, small](const GpuInfo& gpu,
                                     const OperationDef& def) {
                         return CreateElementwiseOneInputWithBroadcast(
                             gpu, def, type, small, kShape);
                       }});
  }
  return kernels;
}

// Scalars (forms 0 to 5: float, int and uint on either side) or tensors
// (6 to 9: linear and HWC on either side, and a broadcast HWC).
std::vector<Kernel> ConstantOperandKernels(bool scalars) {
  std::vector<Kernel> kernels;
  for (OperationType type : TwoOperandTypes()) {
    // Scalar forms run 0 to 5 and tensor forms 6 to 9, so each two-operand type gets six or four
    // constant kernels.
    for (int form = scalars ? 0 : 6; form < (scalars ? 6 : 10); ++form) {
      kernels.push_back({absl::StrCat(ToString(type), " constant ", form),
                         {kShape},
                         {kShape},
                         [type, form](const GpuInfo& gpu,
                                      const OperationDef& def) {
                           return CreateElementwise(gpu, def, type,
                                                    ConstantOf(form));
                         }});
    }
    // Only the tensor-constant group adds the broadcast kernel.
    if (scalars) continue;
    // The 1x1x4x6 source has height 1 and batch 1 against the 2x3x4x6 output. Form 8 is the HWC
    // constant with the runtime tensor first.
    const BHWC small(1, 1, 4, kShape.c);
    kernels.push_back({ToString(type) + " constant broadcast",
                       {small},
                       {kShape},
                       [type, small](const GpuInfo& gpu,
                                     const OperationDef& def) {
                         return CreateElementwiseWithBroadcast(
                             gpu, def, type, ConstantOf(8), small, kShape);
                       }});
  }
  return kernels;
}

// The second tensor is always per channel (1x1x1x6). The broadcast kernel also shrinks the first
// source to one 1x3x4x1 plane. These factories ignore the GpuInfo.
std::vector<Kernel> TwoTensorKernels() {
  std::vector<Kernel> kernels;
  for (OperationType type : TwoOperandTypes()) {
    const BHWC channel(1, 1, 1, kShape.c);
    kernels.push_back({ToString(type) + " two tensors",
                       {kShape, channel},
                       {kShape},
                       [type, channel](const GpuInfo&, const OperationDef& def) {
                         return CreateElementwiseTwoInput(def, type, channel,
                                                          kShape);
                       }});
    const BHWC plane(1, 3, 4, 1);
    kernels.push_back({ToString(type) + " broadcast",
                       {plane, channel},
                       {kShape},
                       [type, plane, channel](const GpuInfo&,
                                              const OperationDef& def) {
                         return CreateElementwiseTwoInputWithBroadcast(
                             def, type, plane, channel, kShape);
                       }});
  }
  return kernels;
}

// The two add kernels differ in which source is narrow (3 channels): the first source keeps the
// output's 6 channels in "add fragment" but has 3 in "add kernel". The channel lists passed to
// CreateAdd repeat the source shapes' channels. The resampler's warp has two channels and takes
// the output's batch, height and width. The LSTM gates carry four times the state's channels: 32
// for C 8 and 24 for C 6.
std::vector<Kernel> OtherKernels() {
  const BHWC narrow(2, 3, 4, 3);
  return {
      {"relu6", {kShape}, {kShape},
       [](const GpuInfo&, const OperationDef& def) {
         return absl::StatusOr<GPUOperation>(
             CreateReLU(def, ReLUAttributes{0, 6, 0}));
       }},
      {"leaky relu", {kShape}, {kShape},
       [](const GpuInfo&, const OperationDef& def) {
         return absl::StatusOr<GPUOperation>(
             CreateReLU(def, ReLUAttributes{0, 0, 0.2f}));
       }},
      {"prelu hwc", {kShape}, {kShape},
       [](const GpuInfo& gpu, const OperationDef& def) {
         PReLUAttributes attr;
         Tensor<HWC, DataType::FLOAT32> t;
         t.shape = HWC(kShape.h, kShape.w, 1);
         t.data.assign(t.shape.DimensionsProduct(), 0.5f);
         attr.alpha = t;
         return CreatePReLU(gpu, def, attr);
       }},
      {"prelu linear", {kShape}, {kShape},
       [](const GpuInfo& gpu, const OperationDef& def) {
         PReLUAttributes attr;
         Tensor<Linear, DataType::FLOAT32> t;
         t.shape = Linear(kShape.c);
         t.data.assign(kShape.c, 0.5f);
         attr.alpha = t;
         return CreatePReLU(gpu, def, attr);
       }},
      {"add fragment", {kShape, narrow, kShape}, {kShape},
       [](const GpuInfo&, const OperationDef& def) {
         return CreateAdd(def, {6, 3, 6}, 6);
       }},
      {"add kernel", {narrow, kShape}, {kShape},
       [](const GpuInfo&, const OperationDef& def) {
         return CreateAdd(def, {3, 6}, 6);
       }},
      {"cast to the calculation type", {kShape}, {kShape},
       [](const GpuInfo& gpu, const OperationDef& def) {
         return CreateCast(def, gpu);
       }},
      {"quantize", {kShape}, {kShape},
       [](const GpuInfo&, const OperationDef& def) {
         return CreateQuantizeAndDequantize(
             def, QuantizeAndDequantizeAttributes{-1, 1, 0.1f});
       }},
      {"resampler", {kShape, BHWC(2, 2, 2, 2)}, {BHWC(2, 2, 2, 6)},
       [](const GpuInfo& gpu, const OperationDef& def) {
         return CreateResampler(gpu, def);
       }},
      {"lstm C 8", {BHWC(2, 1, 1, 32), BHWC(2, 1, 1, 8)},
       {BHWC(2, 1, 1, 8), BHWC(2, 1, 1, 8)},
       [](const GpuInfo& gpu, const OperationDef& def) {
         return CreateLSTM(def, gpu);
       }},
      {"lstm C 6", {BHWC(2, 1, 1, 24), BHWC(2, 1, 1, 6)},
       {BHWC(2, 1, 1, 6), BHWC(2, 1, 1, 6)},
       [](const GpuInfo& gpu, const OperationDef& def) {
         return CreateLSTM(def, gpu);
       }},
  };
}

}  // namespace

// Allocated once and never freed, so the reference stays valid through static destruction. The two
// F16 entries differ only in explicit_fp16. The order F32, F32_F16, explicit F16, packed F16 is
// the index order the long test's case names assume.
const std::vector<CompileVariant>& CompileVariants() {
  static const auto* variants = new std::vector<CompileVariant>{
      {P::F32, false, "F32"},
      {P::F32_F16, true, "F32_F16"},
      {P::F16, true, "explicit F16"},
      {P::F16, false, "packed F16"}};
  return *variants;
}

std::vector<CompileKernel> CompileKernels(KernelGroup group) {
  switch (group) {
    case KernelGroup::kOneInput: return OneInputKernels();
    case KernelGroup::kScalarConstants: return ConstantOperandKernels(true);
    case KernelGroup::kTensorConstants: return ConstantOperandKernels(false);
    case KernelGroup::kTwoTensors: return TwoTensorKernels();
    // kOthers and any value outside the enum both reach the remaining kernels.
    default: return OtherKernels();
  }
}

// The trace labels every failure with the kernel, the storage as an integer, the variant and, when
// they apply, the missing batch axis and the device.
void CompileForEveryApi(const CompileKernel& k, TensorStorageType storage,
                        const CompileVariant& v, GlslProbe* probe,
                        Layout layout, const std::string& device) {
  SCOPED_TRACE(absl::StrCat(k.name, ", storage ", static_cast<int>(storage),
                            ", ", v.name,
                            layout == Layout::BHWC ? "" : ", no batch axis",
                            device.empty() ? "" : ", on ", device));
  absl::StatusOr<std::string> vulkan =
      Finish(k, CompileGpu(GpuApi::kVulkan, v.explicit_fp16, device),
             v.precision, storage, layout, GlslTarget::kVulkan);
  // A failed assertion here returns only from this helper, so the caller goes on to its next
  // kernel or variant. A failed compile below is only an expectation, and its shader text is
  // printed.
  ASSERT_TRUE(vulkan.ok()) << vulkan.status();
  const absl::Status compiled = GlslProbe::CompileForVulkan(*vulkan);
  EXPECT_TRUE(compiled.ok()) << compiled << "\n" << *vulkan;
  // GLES is skipped for explicit-F16 variants and for image buffers; the packed-F16 variant still
  // reaches it.
  if (v.explicit_fp16 || storage == S::IMAGE_BUFFER) return;
  absl::StatusOr<std::string> gles =
      Finish(k, CompileGpu(GpuApi::kOpenGl, false, device), v.precision,
             storage, layout, GlslTarget::kGles31);
  ASSERT_TRUE(gles.ok()) << gles.status();
  const absl::Status linked = probe->CompileAndLinkOnGles(*gles);
  EXPECT_TRUE(linked.ok()) << linked << "\n" << *gles;
}

}  // namespace sorvane
