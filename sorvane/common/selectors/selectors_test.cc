/*
 * Tests the selectors that turn a graph node, or a pattern of nodes, into GPU kernels: which
 * kernel class each API, vendor, precision, storage and shape gets, how GPUOperationFromNode wires
 * operations to value ids and to new tensors with negative ids, and which inputs are refused with
 * which status code. FakeGpu parses a device description and then fixes the limits the factories
 * read, and Def builds plain operation definitions. NodeFixture owns one node's values, so
 * GPUOperationFromNode can be called repeatedly into the same subgraph, and Kind compares kernels
 * by dynamic class. PatternGraph builds small graphs for GPUSubgraphFromGraph, which either
 * consumes a matched run of nodes or returns NotFound.
 */
#include <any>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/selectors/convolution_selector.h"
#include "sorvane/common/selectors/convolution_transposed_selector.h"
#include "sorvane/common/selectors/dw_convolution_selector.h"
#include "sorvane/common/selectors/fully_connected_selector.h"
#include "sorvane/common/selectors/operation_selector.h"
#include "sorvane/common/selectors/simple_selectors.h"
#include "sorvane/common/selectors/special_selector.h"
#include "sorvane/common/task/bound_for_test.h"
#include "sorvane/common/tasks/add.h"
#include "sorvane/common/tasks/conv_cpu_device.h"
#include "sorvane/common/tasks/conv_generic.h"
#include "sorvane/common/tasks/conv_metal_simd.h"
#include "sorvane/common/tasks/convolution_transposed.h"
#include "sorvane/common/tasks/convolution_transposed_3x3.h"
#include "sorvane/common/tasks/convolution_transposed_4x4.h"
#include "sorvane/common/tasks/convolution_transposed_thin.h"
#include "sorvane/common/tasks/depthwise_conv.h"
#include "sorvane/common/tasks/depthwise_conv_3x3.h"
#include "sorvane/common/tasks/fully_connected.h"
#include "sorvane/common/tasks/reshape.h"
#include "sorvane/common/tasks/softmax.h"
#include "sorvane/common/tasks/strided_slice.h"
#include "sorvane/common/tasks/tavoro/conv_update_const.h"
#include "sorvane/common/tasks/winograd.h"
#include "sorvane/common/tasks/winograd_tiled.h"

namespace sorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A GPU of the named kind with the limits a real device of its interface
// reports, enough for every factory here.
GpuInfo FakeGpu(GpuApi api, const std::string& description) {
  GpuInfo gpu;
  // The parser sets the vendor and model from the description text. Each limit below is then
  // assigned, so the tests do not depend on what the parser leaves in those fields.
  GetGpuInfoFromDeviceDescription(description, api, &gpu);
  gpu.vulkan_info.max_image_dimension_1d = 16384;
  gpu.vulkan_info.max_image_dimension_2d = 16384;
  gpu.vulkan_info.max_image_dimension_3d = 2048;
  gpu.vulkan_info.max_image_array_layers = 2048;
  // 1 << 27 is 134217728 texel elements, and 1u << 30 bytes is 1 GiB of storage buffer range.
  gpu.vulkan_info.max_texel_buffer_elements = 1 << 27;
  gpu.vulkan_info.max_storage_buffer_range = 1u << 30;
  gpu.vulkan_info.max_compute_work_group_invocations = 1024;
  gpu.vulkan_info.max_compute_work_group_size[0] = 1024;
  gpu.vulkan_info.max_compute_work_group_size[1] = 1024;
  gpu.vulkan_info.max_compute_work_group_size[2] = 64;
  gpu.vulkan_info.max_per_stage_descriptor_sampled_images = 128;
  // The concatenation chain test relies on these 32 storage buffers and 128 push-constant bytes to
  // bound how many sources one kernel of the chain may read.
  gpu.vulkan_info.max_per_stage_descriptor_storage_buffers = 32;
  gpu.vulkan_info.max_push_constants_size = 128;
  gpu.opencl_info.image2d_max_width = 16384;
  gpu.opencl_info.image2d_max_height = 16384;
  gpu.opencl_info.supports_images = true;
  // Adreno descriptions take their model's compute unit count and every other device gets 8, so
  // the value is set even where the parser filled nothing.
  gpu.opencl_info.compute_units_count =
      gpu.IsAdreno() ? gpu.adreno_info.GetComputeUnitsCount() : 8;
  // Assigned after parsing, so every Adreno case sees the same compiler version whatever the
  // description says.
  gpu.adreno_info.compiler_version = 40;
  return gpu;
}

// Builds a definition with `sources` identical source descriptors and one destination. All of them
// use HWC layout, the given storage and the data type DeduceDataTypeFromPrecision derives from
// `precision`.
OperationDef Def(CalculationsPrecision precision = CalculationsPrecision::F32,
                 TensorStorageType storage = TensorStorageType::TEXTURE_2D,
                 int sources = 1) {
  OperationDef def;
  def.precision = precision;
  const DataType type = DeduceDataTypeFromPrecision(precision);
  for (int i = 0; i < sources; ++i) {
    def.src_tensors.push_back(TensorDescriptor(type, storage, Layout::HWC));
  }
  def.dst_tensors = {TensorDescriptor(type, storage, Layout::HWC)};
  return def;
}

template <typename T>
void Fill(T* tensor) {
  // One value per element: OHWI(8, 1, 1, 8) gets 64 values and Linear(8) gets 8.
  tensor->data.resize(tensor->shape.DimensionsProduct());
  for (size_t i = 0; i < tensor->data.size(); ++i) {
    // Deterministic data in eighths, repeating every 7 elements: i = 0 gives -3/8, i = 3 gives 0,
    // i = 6 gives 3/8, and i = 7 starts again at -3/8. Both signs appear and the values stay
    // small.
    tensor->data[i] = static_cast<float>(static_cast<int>(i % 7) - 3) / 8.0f;
  }
}

// A square k x k window mapping i input channels to o outputs, with filled weights and bias. It
// uses k / 2 padding on every side, so k = 3 pads 1 and k = 1 pads 0; at stride 1 an odd k keeps
// the spatial size.
Convolution2DAttributes Conv(int o, int k, int i, int stride = 1) {
  Convolution2DAttributes attr;
  attr.weights.shape = OHWI(o, k, k, i);
  Fill(&attr.weights);
  attr.bias.shape = Linear(o);
  Fill(&attr.bias);
  attr.strides = HW(stride, stride);
  attr.padding.prepended = HW(k / 2, k / 2);
  attr.padding.appended = HW(k / 2, k / 2);
  return attr;
}

std::type_index Kind(const std::unique_ptr<GPUOperation>& op) {
  // Binding to a reference makes typeid report the object's dynamic class. Applied to the pointer,
  // it would report the pointer's type.
  const GPUOperation& ref = *op;
  return std::type_index(typeid(ref));
}

TEST(ConvolutionSelectorTest, ChoosesTheKernelByApiVendorAndShape) {
  const std::type_index generic(typeid(ConvGeneric));
  // A kernel built directly as a GPUOperation, with no subclass, has exactly this index. The rows
  // named "amd 512", "opencl unknown" and "adreno 640 constants" expect it.
  const std::type_index constants(typeid(GPUOperation));
  const std::type_index update_const(typeid(ConvUpdateConst));
  const std::type_index cpu(typeid(ConvCpuDevice));
  struct Case {
    const char* name;
    GpuApi api;
    const char* device;
    // A raw hint bitmask, wrapped in ModelHints when the selector is called; 0 means no hints.
    ModelHints::ModelHint hints;
    Convolution2DAttributes attr;
    BHWC dst;
    std::type_index kind;
    // Defaults to false, so only the CPU-device rows at the end set it.
    bool cpu_device = false;
  };
  const Convolution2DAttributes small = Conv(8, 1, 8);
  const Convolution2DAttributes large = Conv(64, 3, 64);
  // The AMD rows sit on a boundary. 64 * 128 = 8192 output positions spread over 16 units is 512
  // each and gives the plain GPUOperation, while 16 * 511 = 8176 is 511 each and gives
  // ConvGeneric. "amd-named cpu device" reuses the 512 shape, so its ConvCpuDevice result shows
  // the CPU rule winning over the AMD one.
  for (const Case& c : std::vector<Case>{
           {"vulkan nvidia", GpuApi::kVulkan, "NVIDIA GeForce RTX 3070", 0,
            small, BHWC(1, 8, 8, 8), generic},
           {"vulkan mali", GpuApi::kVulkan, "Mali-G78", 0, small,
            BHWC(1, 8, 8, 8), generic},
           {"vulkan unknown", GpuApi::kVulkan, "llvmpipe", 0, small,
            BHWC(1, 8, 8, 8), generic},
           // 16 compute units: 512 positions each, then 511.
           {"amd 512", GpuApi::kVulkan, "AMD Radeon", 0, small,
            BHWC(1, 64, 128, 8), constants},
           {"amd 511", GpuApi::kVulkan, "AMD Radeon", 0, small,
            BHWC(1, 16, 511, 8), generic},
           {"amd 4 channels", GpuApi::kVulkan, "AMD Radeon", 0, Conv(4, 1, 8),
            BHWC(1, 2, 2, 4), constants},
           {"amd large weights", GpuApi::kVulkan, "AMD Radeon", 0, large,
            BHWC(1, 64, 128, 64), generic},
           {"opencl unknown", GpuApi::kOpenCl, "some gpu", 0, small,
            BHWC(1, 8, 8, 8), constants},
           {"opencl unknown large", GpuApi::kOpenCl, "some gpu", 0, large,
            BHWC(1, 8, 8, 64), generic},
           {"opencl nvidia", GpuApi::kOpenCl, "NVIDIA GeForce", 0, small,
            BHWC(1, 8, 8, 8), constants},
           {"opencl mali", GpuApi::kOpenCl, "Mali-G78", 0, small,
            BHWC(1, 8, 8, 8), generic},
           {"adreno 640 constants", GpuApi::kOpenCl, "Adreno (TM) 640", 0,
            small, BHWC(1, 8, 8, 8), constants},
           {"adreno 640 hint 1", GpuApi::kOpenCl, "Adreno (TM) 640", 1, small,
            BHWC(1, 8, 8, 8), update_const},
           {"adreno 640 large", GpuApi::kOpenCl, "Adreno (TM) 640", 0, large,
            BHWC(1, 8, 8, 64), update_const},
           {"adreno 540 hint 1", GpuApi::kOpenCl, "Adreno (TM) 540", 1,
            large, BHWC(1, 8, 8, 64), generic},
           // A CPU-type device takes its own kernel on the GLSL interfaces
           // before any vendor rule, for one batch only.
           {"vulkan cpu device", GpuApi::kVulkan, "llvmpipe", 0, large,
            BHWC(1, 8, 8, 64), cpu, true},
           {"gl cpu device", GpuApi::kOpenGl, "llvmpipe", 0, small,
            BHWC(1, 8, 8, 8), cpu, true},
           {"amd-named cpu device", GpuApi::kVulkan, "AMD Radeon", 0, small,
            BHWC(1, 64, 128, 8), cpu, true},
           {"cpu device, two batches", GpuApi::kVulkan, "llvmpipe", 0, small,
            BHWC(2, 8, 8, 8), generic, true},
           {"opencl cpu device", GpuApi::kOpenCl, "some gpu", 0, small,
            BHWC(1, 8, 8, 8), constants, true},
       }) {
    // Each row's name is printed with any failure inside this iteration.
    SCOPED_TRACE(c.name);
    GpuInfo gpu = FakeGpu(c.api, c.device);
    // The flag is assigned after FakeGpu, so "llvmpipe" rows without it are judged as an ordinary
    // unknown GPU. The last row shows the flag has no effect on OpenCL.
    gpu.cpu_device = c.cpu_device;
    absl::StatusOr<std::unique_ptr<GPUOperation>> op =
        SelectConvolution(c.attr, c.dst, gpu, Def(), ModelHints(c.hints));
    ASSERT_TRUE(op.ok()) << op.status();
    // On a mismatch, both implementation-specific type names are printed.
    EXPECT_EQ(Kind(*op), c.kind) << Kind(*op).name() << " " << c.kind.name();
  }
}

// A blocking the CPU-device text cannot be written for is a status, never a
// division by zero or a loop past the source's last slice.
TEST(ConvolutionSelectorTest, CpuDeviceConvolutionRefusesBlockingsItCannotWrite) {
  GpuInfo gpu = FakeGpu(GpuApi::kVulkan, "llvmpipe");
  gpu.cpu_device = true;
  // 8 source slices.
  const Convolution2DAttributes attr = Conv(16, 3, 32);
  const BHWC dst(1, 8, 8, 16);
  struct Case {
    ConvCpuDevice::Params params;
    bool ok;
  };
  // Fields are pixels, slices, loop_slices and work_group, in the order the trace prints them. The
  // refused rows probe edges: 0 and 9 for pixels and slices, 0 and 65 for the work group, and loop
  // counts 0 and 3. Of the loop counts tried, 3 is the only nonzero one that does not divide the 8
  // source slices; 1, 4 and 8 are accepted.
  for (const Case& c : std::vector<Case>{{{1, 1, 1, 1}, true},
                                         {{8, 8, 8, 64}, true},
                                         {{3, 5, 4, 8}, true},
                                         {{0, 4, 1, 8}, false},
                                         {{4, 0, 1, 8}, false},
                                         {{9, 4, 1, 8}, false},
                                         {{4, 9, 1, 8}, false},
                                         {{4, 4, 3, 8}, false},
                                         {{4, 4, 0, 8}, false},
                                         {{4, 4, 1, 0}, false},
                                         {{4, 4, 1, 65}, false}}) {
    const ConvCpuDevice::Params& p = c.params;
    SCOPED_TRACE(absl::StrCat(p.pixels, " ", p.slices, " ", p.loop_slices,
                              " ", p.work_group));
    absl::StatusOr<ConvCpuDevice> op =
        CreateConvCpuDevice(gpu, Def(), attr, dst, p);
    if (c.ok) {
      ASSERT_TRUE(op.ok()) << op.status();
      // An accepted blocking is kept as given rather than adjusted toward a valid one.
      EXPECT_EQ(op->params().pixels, p.pixels);
      EXPECT_EQ(op->params().work_group, p.work_group);
    } else {
      // Every refusal must be InvalidArgument, not a crash or a different code.
      EXPECT_EQ(op.status().code(), absl::StatusCode::kInvalidArgument);
    }
  }
}

TEST(ConvolutionSelectorTest, ComputeUnitsBelowOneCountAsOne) {
  GpuInfo gpu = FakeGpu(GpuApi::kOpenCl, "AMD Radeon");
  // The device is parsed as OpenCL AMD and then switched to Vulkan, the API on which the "amd 512"
  // row picks the plain GPUOperation.
  gpu.gpu_api = GpuApi::kVulkan;
  gpu.amd_info.shader_engines = 1;
  // One shader engine times -1 units per array gives a negative product, which the selector has to
  // treat as one unit.
  gpu.amd_info.compute_units_per_shader_array = -1;
  absl::StatusOr<std::unique_ptr<GPUOperation>> op = SelectConvolution(
      Conv(8, 1, 8), BHWC(1, 1, 512, 8), gpu, Def(), ModelHints());
  ASSERT_TRUE(op.ok()) << op.status();
  EXPECT_EQ(Kind(*op), std::type_index(typeid(GPUOperation)));
}

TEST(ConvolutionSelectorTest, ExternalWeightsReportTheKernelsLayout) {
  Convolution2DAttributes attr = Conv(16, 3, 8);
  const BHWC dst(1, 8, 8, 16);
  ConvRuntimeCheckDesc check;
  for (const char* device : {"llvmpipe", "Mali-G78", "NVIDIA GeForce"}) {
    SCOPED_TRACE(device);
    const GpuInfo gpu = FakeGpu(GpuApi::kVulkan, device);
    // Two BUFFER sources: the input and the weights tensor.
    OperationDef def = Def(CalculationsPrecision::F32,
                           TensorStorageType::BUFFER, 2);
    WeightsDescription desc;
    // Seeded with a nonempty remap so the test can see the selector replace the whole description,
    // not merge into it.
    desc.spatial_remap = {1, 2};
    absl::StatusOr<std::unique_ptr<GPUOperation>> op =
        SelectConvolutionWithExternalWeights(attr, nullptr, dst, gpu, def,
                                             ModelHints(), &desc, nullptr,
                                             false, check);
    ASSERT_TRUE(op.ok()) << op.status();
    ASSERT_EQ(Kind(*op), std::type_index(typeid(ConvGeneric)));
    const WeightsDescription own =
        static_cast<ConvGeneric&>(**op).GetWeightsDescription();
    // The caller's description must equal the chosen kernel's own description, so the converter
    // writes weights in the layout this kernel reads.
    EXPECT_EQ(desc, own);
    EXPECT_TRUE(desc.spatial_remap.empty());
  }
  // Adreno 6xx on OpenCL: the constant-memory kernel, layout 1 with its
  // block as the group.
  const GpuInfo adreno = FakeGpu(GpuApi::kOpenCl, "Adreno (TM) 640");
  WeightsDescription desc;
  absl::StatusOr<std::unique_ptr<GPUOperation>> op =
      SelectConvolutionWithExternalWeights(
          attr, nullptr, dst, adreno,
          Def(CalculationsPrecision::F16, TensorStorageType::BUFFER, 2),
          ModelHints(), &desc, nullptr, false, check);
  ASSERT_TRUE(op.ok()) << op.status();
  ASSERT_EQ(Kind(*op), std::type_index(typeid(ConvUpdateConst)));
  EXPECT_EQ(desc.layout, WeightsLayout::kOSpatialIOGroupI4O4);
  // The reported output group must equal the kernel's destination block size, or converted weights
  // would be grouped differently from how they are read.
  EXPECT_EQ(desc.output_group_size,
            static_cast<ConvUpdateConst&>(**op).kernel_params().dst_block_size);
}

ConvolutionTransposedAttributes Transposed(int o, int k, int i, int stride) {
  ConvolutionTransposedAttributes attr;
  attr.weights.shape = OHWI(o, k, k, i);
  Fill(&attr.weights);
  attr.bias.shape = Linear(o);
  Fill(&attr.bias);
  attr.stride = HW(stride, stride);
  // The 4x4 kernel's shape: two-fold upsampling that drops one border row.
  const int pad = k == 4 ? 1 : 0;
  attr.padding.prepended = HW(pad, pad);
  attr.padding.appended = HW(pad, pad);
  return attr;
}

TEST(ConvolutionTransposedSelectorTest, ChoosesTheKernelByApiAndVendor) {
  const std::type_index generic(typeid(ConvolutionTransposed));
  struct Case {
    const char* name;
    GpuApi api;
    const char* device;
    ConvolutionTransposedAttributes attr;
    std::type_index kind;
  };
  const ConvolutionTransposedAttributes k4s2 = Transposed(16, 4, 16, 2);
  // 8 input channels to 4 outputs with a 2x2 window at stride 2, the shape the Intel row expects
  // to give the thin kernel.
  const ConvolutionTransposedAttributes k2s2 = Transposed(4, 2, 8, 2);
  for (const Case& c : std::vector<Case>{
           {"vulkan nvidia", GpuApi::kVulkan, "NVIDIA GeForce", k4s2,
            std::type_index(typeid(ConvolutionTransposed4x4))},
           {"vulkan amd", GpuApi::kVulkan, "AMD Radeon", k4s2, generic},
           {"vulkan mali", GpuApi::kVulkan, "Mali-G78", k4s2, generic},
           {"vulkan intel thin", GpuApi::kVulkan, "Intel UHD", k2s2,
            std::type_index(typeid(ConvolutionTransposedThin))},
           {"webgpu nvidia", GpuApi::kWebGpu, "NVIDIA GeForce", k4s2, generic},
           {"vulkan unknown", GpuApi::kVulkan, "llvmpipe", Transposed(
                                                               16, 5, 16, 2),
            generic},
       }) {
    SCOPED_TRACE(c.name);
    const GpuInfo gpu = FakeGpu(c.api, c.device);
    absl::StatusOr<std::unique_ptr<GPUOperation>> op =
        SelectConvolutionTransposed(c.attr, gpu, Def());
    ASSERT_TRUE(op.ok()) << op.status();
    EXPECT_EQ(Kind(*op), c.kind) << Kind(*op).name() << " " << c.kind.name();
  }
}

TEST(ConvolutionTransposedSelectorTest, DynamicWeightsOnAppleStayGeneric) {
  const ConvolutionTransposedAttributes attr = Transposed(16, 4, 16, 2);
  const OperationDef def =
      Def(CalculationsPrecision::F32, TensorStorageType::BUFFER, 2);
  WeightsDescription desc;
  absl::StatusOr<std::unique_ptr<GPUOperation>> apple =
      SelectConvolutionTransposedWithDynamicWeights(
          attr, FakeGpu(GpuApi::kMetal, "Apple M1"), def, &desc);
  // With weights arriving at run time, Apple gets the generic kernel. Its description must then
  // match that kernel, not the 4x4 one.
  ASSERT_TRUE(apple.ok()) << apple.status();
  EXPECT_EQ(Kind(*apple), std::type_index(typeid(ConvolutionTransposed)));
  EXPECT_EQ(desc,
            static_cast<ConvolutionTransposed&>(**apple).GetWeightsDescription());
  // The constant-weights selector takes the 4x4 kernel there.
  absl::StatusOr<std::unique_ptr<GPUOperation>> constant =
      SelectConvolutionTransposed(attr, FakeGpu(GpuApi::kMetal, "Apple M1"),
                                  Def());
  ASSERT_TRUE(constant.ok()) << constant.status();
  EXPECT_EQ(Kind(*constant), std::type_index(typeid(ConvolutionTransposed4x4)));
  // NVIDIA: the 4x4 kernel with its remap.
  WeightsDescription special;
  absl::StatusOr<std::unique_ptr<GPUOperation>> nvidia =
      SelectConvolutionTransposedWithDynamicWeights(
          attr, FakeGpu(GpuApi::kOpenCl, "NVIDIA GeForce"), def, &special);
  ASSERT_TRUE(nvidia.ok()) << nvidia.status();
  ASSERT_EQ(Kind(*nvidia), std::type_index(typeid(ConvolutionTransposed4x4)));
  // The dynamic selector must copy the 4x4 kernel's spatial remap into the caller's description,
  // or the converter would lay weights out in plain order.
  EXPECT_EQ(special.spatial_remap,
            ConvolutionTransposed4x4::GetSpatialWeightsRemap());
}

DepthwiseConvolution2DAttributes Depthwise(int k, int c) {
  DepthwiseConvolution2DAttributes attr;
  // One filter per channel, i.e. a channel multiplier of 1.
  attr.weights.shape = OHWI(1, k, k, c);
  Fill(&attr.weights);
  attr.bias.shape = Linear(c);
  Fill(&attr.bias);
  attr.padding.prepended = HW(k / 2, k / 2);
  attr.padding.appended = HW(k / 2, k / 2);
  return attr;
}

TEST(DwConvolutionSelectorTest, FollowsTheVendorOnEveryApi) {
  const std::type_index generic(typeid(DepthwiseConv));
  const std::type_index three(typeid(DepthwiseConv3x3));
  struct Case {
    const char* name;
    GpuApi api;
    const char* device;
    CalculationsPrecision precision;
    TensorStorageType storage;
    std::type_index kind;
    bool cpu_device = false;
  };
  const CalculationsPrecision f16 = CalculationsPrecision::F16;
  const CalculationsPrecision f32 = CalculationsPrecision::F32;
  const TensorStorageType texture = TensorStorageType::TEXTURE_2D;
  const TensorStorageType buffer = TensorStorageType::BUFFER;
  // Mali-G76 takes the 3x3 kernel only with F16 and textures; F32 or a buffer falls back to the
  // generic one, and Mali-G710 always does.
  for (const Case& c : std::vector<Case>{
           {"adreno vulkan", GpuApi::kVulkan, "Adreno (TM) 640", f16, texture,
            three},
           {"mali bifrost f16", GpuApi::kVulkan, "Mali-G76", f16, texture,
            three},
           {"mali f32", GpuApi::kVulkan, "Mali-G76", f32, texture, generic},
           {"mali buffer", GpuApi::kVulkan, "Mali-G76", f16, buffer, generic},
           {"mali valhall gen 2", GpuApi::kVulkan, "Mali-G710", f16, texture,
            generic},
           // The generic kernel in its CPU form, whatever the name says.
           {"adreno-named cpu device", GpuApi::kVulkan, "Adreno (TM) 640", f16,
            texture, generic, true},
       }) {
    SCOPED_TRACE(c.name);
    GpuInfo gpu = FakeGpu(c.api, c.device);
    gpu.cpu_device = c.cpu_device;
    absl::StatusOr<std::unique_ptr<GPUOperation>> op =
        SelectDWConvolution(Depthwise(3, 8), gpu, Def(c.precision, c.storage));
    ASSERT_TRUE(op.ok()) << op.status();
    EXPECT_EQ(Kind(*op), c.kind) << Kind(*op).name() << " " << c.kind.name();
    if (c.kind == generic) {
      // cpu_block.x above zero marks the CPU form of the generic kernel. On a GPU it has to stay
      // zero.
      EXPECT_EQ(static_cast<const DepthwiseConv&>(**op).params().cpu_block.x >
                    0,
                c.cpu_device);
    }
  }
  // A window past 5x5 would write out too many taps: the generic loops.
  GpuInfo cpu = FakeGpu(GpuApi::kVulkan, "llvmpipe");
  cpu.cpu_device = true;
  absl::StatusOr<std::unique_ptr<GPUOperation>> large =
      SelectDWConvolution(Depthwise(7, 8), cpu, Def());
  ASSERT_TRUE(large.ok()) << large.status();
  // Zero here means the 7x7 window kept the generic loops even on a CPU-type device.
  EXPECT_EQ(static_cast<const DepthwiseConv&>(**large).params().cpu_block.x, 0);
}

TEST(FullyConnectedSelectorTest, PositionsDecideBetweenMatrixAndConvolution) {
  FullyConnectedAttributes attr;
  // 32 inputs to 16 outputs as a 1x1 window.
  attr.weights.shape = OHWI(16, 1, 1, 32);
  Fill(&attr.weights);
  attr.bias.shape = Linear(16);
  Fill(&attr.bias);
  struct Case {
    const char* name;
    GpuApi api;
    const char* device;
    CalculationsPrecision precision;
    BHWC dst;
    std::type_index kind;
  };
  const std::type_index fc(typeid(FullyConnected));
  const std::type_index conv(typeid(ConvGeneric));
  // One output position always gives the matrix kernel. At 4 * 4 = 16 positions, Mali at F32
  // switches to the convolution, while Adreno 7xx at F16 keeps the matrix kernel.
  for (const Case& c : std::vector<Case>{
           {"one position", GpuApi::kVulkan, "Mali-G78",
            CalculationsPrecision::F32, BHWC(1, 1, 1, 16), fc},
           {"mali 16 at f32", GpuApi::kVulkan, "Mali-G78",
            CalculationsPrecision::F32, BHWC(1, 4, 4, 16), conv},
           {"adreno 7xx 16 at f16", GpuApi::kOpenCl, "Adreno (TM) 740",
            CalculationsPrecision::F16, BHWC(1, 4, 4, 16), fc},
       }) {
    SCOPED_TRACE(c.name);
    const GpuInfo gpu = FakeGpu(c.api, c.device);
    absl::StatusOr<std::unique_ptr<GPUOperation>> op =
        SelectFullyConnected(attr, gpu, Def(c.precision), c.dst);
    ASSERT_TRUE(op.ok()) << op.status();
    EXPECT_EQ(Kind(*op), c.kind) << Kind(*op).name() << " " << c.kind.name();
  }
}

// The values of one node and the descriptors the model builder gives them.
struct NodeFixture {
  NodeFixture(std::string type, std::vector<BHWC> in, std::vector<BHWC> out,
              TensorStorageType storage = TensorStorageType::BUFFER) {
    // The fixed node id is why every expected operation name ends in " 5".
    node.id = 5;
    node.operation.type = std::move(type);
    def.precision = CalculationsPrecision::F32;
    // Ids run across inputs, then outputs. Two inputs and one output give the output id 2, and the
    // 20-input concatenation's output is 20.
    ValueId id = 0;
    for (const BHWC& shape : in) {
      values.push_back(std::make_unique<Value>());
      values.back()->id = id++;
      values.back()->tensor.shape = shape;
      inputs.push_back(values.back().get());
      def.src_tensors.push_back(
          TensorDescriptor(DataType::FLOAT32, storage, Layout::BHWC));
      // Each descriptor carries its value's shape, since some selectors read shapes from the
      // definition.
      def.src_tensors.back().SetBHWCShape(shape);
    }
    for (const BHWC& shape : out) {
      values.push_back(std::make_unique<Value>());
      values.back()->id = id++;
      values.back()->tensor.shape = shape;
      outputs.push_back(values.back().get());
      def.dst_tensors.push_back(
          TensorDescriptor(DataType::FLOAT32, storage, Layout::BHWC));
      def.dst_tensors.back().SetBHWCShape(shape);
    }
  }

  // Every call writes into the same `subgraph`. The Winograd test shows that a later call leaves
  // only its own operations and new tensors.
  absl::Status Select(const GpuInfo& gpu, ModelHints hints = ModelHints(),
                      std::vector<SharedWeightsConvDesc>* shared = nullptr) {
    return GPUOperationFromNode(gpu, def, hints, inputs, outputs, node, shared,
                                &subgraph);
  }

  Node node;
  OperationDef def;
  std::vector<std::unique_ptr<Value>> values;
  std::vector<Value*> inputs;
  std::vector<Value*> outputs;
  GPUOperationsSubgraph subgraph;
};

// The same dynamic-class comparison as above, applied to an operation inside a selected subgraph.
std::type_index Kind(const GPUOperationWithRefs& op) {
  const GPUOperation& ref = *op.operation;
  return std::type_index(typeid(ref));
}

Convolution2DAttributes Conv3x3(int o, int i, int groups = 1) {
  Convolution2DAttributes attr;
  // Each filter sees i / groups channels: Conv3x3(8, 8, 2) has weights OHWI(8, 3, 3, 4). The
  // 1-pixel padding keeps the spatial size.
  attr.weights.shape = OHWI(o, 3, 3, i / groups);
  Fill(&attr.weights);
  attr.bias.shape = Linear(o);
  Fill(&attr.bias);
  attr.padding.prepended = HW(1, 1);
  attr.padding.appended = HW(1, 1);
  attr.groups = groups;
  return attr;
}

TEST(OperationSelectorTest, AddTakesTheAddKernelOnlyForAlignedUnequalChannels) {
  const GpuInfo gpu = FakeGpu(GpuApi::kVulkan, "llvmpipe");
  struct Case {
    std::vector<BHWC> in;
    BHWC out;
    bool add_kernel;
  };
  // Cases: equal 8-channel sources, 8 plus 16 channels, equal 3-channel sources, and three
  // 3-channel sources. Only the second and fourth expect the add kernel.
  for (const Case& c : std::vector<Case>{
           {{BHWC(1, 2, 2, 8), BHWC(1, 2, 2, 8)}, BHWC(1, 2, 2, 8), false},
           {{BHWC(1, 2, 2, 8), BHWC(1, 2, 2, 16)}, BHWC(1, 2, 2, 16), true},
           {{BHWC(1, 2, 2, 3), BHWC(1, 2, 2, 3)}, BHWC(1, 2, 2, 3), false},
           {{BHWC(1, 2, 2, 3), BHWC(1, 2, 2, 3), BHWC(1, 2, 2, 3)},
            BHWC(1, 2, 2, 3), true},
       }) {
    // The trace encodes the case: source count times 100 plus the last source's channels, e.g. 216
    // for 8 + 16 and 303 for three 3-channel sources.
    SCOPED_TRACE(c.in.size() * 100 + c.in.back().c);
    NodeFixture f("add", c.in, {c.out});
    ASSERT_TRUE(f.Select(gpu).ok());
    ASSERT_EQ(f.subgraph.operations.size(), 1u);
    // Only the add kernel masks each source's lanes into "add_value_i".
    const GPUOperation& op = *f.subgraph.operations[0].operation;
    const std::string code = op.code_ + op.elementwise_code_;
    EXPECT_EQ(code.find("add_value_") != std::string::npos, c.add_kernel)
        << code;
    EXPECT_EQ(f.subgraph.operations[0].name, "add 5");
    // Every source must be wired into the one operation.
    EXPECT_THAT(f.subgraph.operations[0].input_ids.size(), c.in.size());
  }
}

TEST(OperationSelectorTest, OneInputMulBroadcastsToTheOutput) {
  const GpuInfo gpu = FakeGpu(GpuApi::kVulkan, "llvmpipe");
  NodeFixture f("mul", {BHWC(1, 1, 1, 8)}, {BHWC(1, 4, 4, 8)});
  ElementwiseAttributes attr;
  // The scalar is the second operand, so one input suffices and the 1x1x1x8 source is broadcast to
  // the 4x4x8 output.
  attr.param = 2.0f;
  f.node.operation.attributes = attr;
  ASSERT_TRUE(f.Select(gpu).ok());
  ASSERT_EQ(f.subgraph.operations.size(), 1u);
  EXPECT_EQ(f.subgraph.operations[0].name, "mul 5");
  // Without attributes there is no second operand.
  NodeFixture bare("mul", {BHWC(1, 1, 1, 8)}, {BHWC(1, 4, 4, 8)});
  const absl::Status status = bare.Select(gpu);
  // Without attributes there is nothing to multiply by, and the refusal keeps Unimplemented as its
  // code.
  EXPECT_EQ(status.code(), absl::StatusCode::kUnimplemented);
  EXPECT_THAT(status.message(),
              HasSubstr("No support of mul with this parameters"));
}

TEST(OperationSelectorTest, GeluAndMishWithoutConstantTakeTheOneInputRoad) {
  const GpuInfo gpu = FakeGpu(GpuApi::kVulkan, "llvmpipe");
  for (const char* type : {"gelu", "mish"}) {
    SCOPED_TRACE(type);
    NodeFixture f(type, {BHWC(1, 2, 2, 4)}, {BHWC(1, 2, 2, 4)});
    ASSERT_TRUE(f.Select(gpu).ok());
    // Without a constant, both take the one-input path as a single operation.
    EXPECT_EQ(f.subgraph.operations.size(), 1u);
  }
}

TEST(OperationSelectorTest, GroupedConvolutionIsNamedByItsKind) {
  const GpuInfo gpu = FakeGpu(GpuApi::kVulkan, "llvmpipe");
  NodeFixture f("convolution_2d", {BHWC(1, 8, 8, 8)}, {BHWC(1, 8, 8, 8)});
  f.node.operation.attributes = Conv3x3(8, 8, 2);
  ASSERT_TRUE(f.Select(gpu).ok()) << f.Select(gpu);
  ASSERT_EQ(f.subgraph.operations.size(), 1u);
  // The kind of convolution, not the node type, names the operation.
  EXPECT_EQ(f.subgraph.operations[0].name, "convolution_2d_grouped 5");
  // The grouped kernel must report a nonzero cost.
  EXPECT_GT(f.subgraph.operations[0].operation->flops_, 0u);
}

TEST(OperationSelectorTest, WinogradAt32x32AndNotAt16x16OrWithHint8) {
  const GpuInfo gpu = FakeGpu(GpuApi::kVulkan, "AMD Radeon");
  NodeFixture f("convolution_2d", {BHWC(1, 32, 32, 64)},
                {BHWC(1, 32, 32, 64)});
  f.node.operation.attributes = Conv3x3(64, 64);
  ASSERT_TRUE(f.Select(gpu).ok());
  // Forward transform, matrix step and backward transform, chained through new tensors -1 and -2,
  // with the backward step writing the node's output value 1.
  ASSERT_EQ(f.subgraph.operations.size(), 3u);
  EXPECT_EQ(f.subgraph.operations[0].name, "winograd_3x3_forward 5");
  EXPECT_EQ(f.subgraph.operations[1].name, "convolution_winograd_3x3 5");
  EXPECT_EQ(f.subgraph.operations[2].name, "winograd_3x3_backward 5");
  EXPECT_THAT(f.subgraph.operations[0].output_ids, ElementsAre(-1));
  EXPECT_THAT(f.subgraph.operations[1].input_ids, ElementsAre(-1));
  EXPECT_THAT(f.subgraph.operations[1].output_ids, ElementsAre(-2));
  EXPECT_THAT(f.subgraph.operations[2].output_ids, ElementsAre(1));
  ASSERT_EQ(f.subgraph.new_tensors.size(), 2u);
  // 32x32 outputs in 4x4 tiles is 8 * 8 = 64 tiles, and each tile's 3x3 window reads a 6x6 = 36
  // input patch. That gives height 36, width 64 tiles and the 64 channels.
  EXPECT_EQ(f.subgraph.new_tensors[0].GetBHWDCShape(), BHWDC(1, 36, 64, 1, 64));
  EXPECT_EQ(f.subgraph.new_tensors[1].GetBHWDCShape(), BHWDC(1, 36, 64, 1, 64));
  // AMD: the 4x4-to-36 transforms.
  EXPECT_EQ(Kind(f.subgraph.operations[0]),
            std::type_index(typeid(Winograd4x4To36)));

  // The same node with the hint that forbids this path: the direct convolution alone, and since
  // new_tensors is empty, the earlier call's tensors are gone too.
  ASSERT_TRUE(f.Select(gpu, ModelHints(ModelHints::kNoWinogradConvolutions))
                  .ok());
  EXPECT_EQ(f.subgraph.operations.size(), 1u);
  EXPECT_TRUE(f.subgraph.new_tensors.empty());

  // A CPU-type device takes the direct convolution at any size.
  GpuInfo cpu = FakeGpu(GpuApi::kVulkan, "llvmpipe");
  cpu.cpu_device = true;
  // The CPU-type device takes ConvCpuDevice even at 32x32, where AMD chose the transforms.
  ASSERT_TRUE(f.Select(cpu).ok());
  ASSERT_EQ(f.subgraph.operations.size(), 1u);
  EXPECT_EQ(Kind(f.subgraph.operations[0]),
            std::type_index(typeid(ConvCpuDevice)));

  NodeFixture small("convolution_2d", {BHWC(1, 16, 16, 64)},
                    {BHWC(1, 16, 16, 64)});
  small.node.operation.attributes = Conv3x3(64, 64);
  for (const char* device : {"AMD Radeon", "NVIDIA GeForce", "Mali-G78",
                             "llvmpipe"}) {
    // At 16x16 there are only 4 * 4 = 16 tiles, and no vendor tried takes the transforms.
    ASSERT_TRUE(small.Select(FakeGpu(GpuApi::kVulkan, device)).ok());
    EXPECT_EQ(small.subgraph.operations.size(), 1u) << device;
  }
}

TEST(OperationSelectorTest, WinogradTransformsFollowTheVendor) {
  const Padding2D padding;
  OperationDef def;
  def.src_tensors = {TensorDescriptor(DataType::FLOAT32,
                                      TensorStorageType::BUFFER, Layout::HWC)};
  def.dst_tensors = def.src_tensors;
  Tensor<Linear, DataType::FLOAT32> bias;
  bias.shape = Linear(4);
  bias.data.assign(4, 0.5f);
  struct Case {
    GpuApi api;
    const char* device;
    int tile;
    bool tiled;
  };
  // Apple with tile 6 and AMD with tile 6 take the 4x4-to-36 pair; AMD with tile 4 and Mali with
  // tile 6 take the tiled pair. The vendor and the tile value decide together.
  for (const Case& c : std::vector<Case>{{GpuApi::kMetal, "Apple M1", 6, false},
                                         {GpuApi::kVulkan, "AMD Radeon", 6,
                                          false},
                                         {GpuApi::kVulkan, "AMD Radeon", 4,
                                          true},
                                         {GpuApi::kVulkan, "Mali-G78", 6,
                                          true}}) {
    SCOPED_TRACE(c.device);
    const GpuInfo gpu = FakeGpu(c.api, c.device);
    SelectedOperation forward =
        SelectWinograd3x3Forward(gpu, padding, def, c.tile);
    SelectedOperation backward =
        SelectWinograd3x3Backward(gpu, def, c.tile, bias);
    ASSERT_TRUE(forward.ok()) << forward.status();
    ASSERT_TRUE(backward.ok()) << backward.status();
    const GPUOperation& f = **forward;
    const GPUOperation& b = **backward;
    EXPECT_EQ(std::type_index(typeid(f)),
              c.tiled ? std::type_index(typeid(Winograd3x3TiledXForward))
                      : std::type_index(typeid(Winograd4x4To36)));
    EXPECT_EQ(std::type_index(typeid(b)),
              c.tiled ? std::type_index(typeid(Winograd3x3TiledXBackward))
                      : std::type_index(typeid(Winograd36To4x4)));
  }
}

TEST(OperationSelectorTest, WideConcatenationBecomesAChain) {
  // Mali on OpenCL: m = 8.
  const GpuInfo mali = FakeGpu(GpuApi::kOpenCl, "Mali-G78");
  ConcatAttributes attr;
  attr.axis = Axis::CHANNELS;
  std::vector<BHWC> in(20, BHWC(1, 2, 2, 4));
  // 20 sources of 4 channels make 80.
  NodeFixture f("concat", in, {BHWC(1, 2, 2, 80)});
  f.node.operation.attributes = attr;
  ASSERT_TRUE(f.Select(mali).ok()) << f.Select(mali);
  ASSERT_EQ(f.subgraph.operations.size(), 3u);
  // With m = 8 the chain is 8 sources into -1 (32 channels), then -1 plus 8 more into -2 (64
  // channels), then -2 plus the last 4 into output 20: 8 + 8 + 4 = 20 sources.
  EXPECT_EQ(f.subgraph.operations[0].input_ids.size(), 8u);
  EXPECT_EQ(f.subgraph.operations[1].input_ids.size(), 9u);
  EXPECT_EQ(f.subgraph.operations[2].input_ids.size(), 5u);
  EXPECT_THAT(f.subgraph.operations[0].output_ids, ElementsAre(-1));
  EXPECT_THAT(f.subgraph.operations[1].output_ids, ElementsAre(-2));
  EXPECT_EQ(f.subgraph.operations[1].input_ids[0], -1);
  EXPECT_EQ(f.subgraph.operations[2].input_ids[0], -2);
  EXPECT_THAT(f.subgraph.operations[2].output_ids, ElementsAre(20));
  EXPECT_EQ(f.subgraph.new_tensors[0].GetBHWDCShape(), BHWDC(1, 2, 2, 1, 32));
  EXPECT_EQ(f.subgraph.new_tensors[1].GetBHWDCShape(), BHWDC(1, 2, 2, 1, 64));
  // Only the last link is checked by name; it writes the node's output.
  EXPECT_EQ(f.subgraph.operations[2].name, "concat 5");

  NodeFixture eight("concat", std::vector<BHWC>(8, BHWC(1, 2, 2, 4)),
                    {BHWC(1, 2, 2, 32)});
  eight.node.operation.attributes = attr;
  ASSERT_TRUE(eight.Select(mali).ok());
  // Exactly m sources still fit one kernel.
  EXPECT_EQ(eight.subgraph.operations.size(), 1u);

  // lavapipe's limits: 32 storage buffers and 128 bytes of push constants
  // bound every kernel of the chain.
  GpuInfo lavapipe = FakeGpu(GpuApi::kVulkan, "llvmpipe");
  const int m = ConcatSourceLimitForSelection(lavapipe, f.def.src_tensors[0]);
  EXPECT_GE(m, 1);
  // A middle link reads the previous result plus m sources and writes one tensor, so m + 2 buffers
  // must fit in the 32 allowed.
  EXPECT_LE(m + 2, 32);
  ASSERT_TRUE(f.Select(lavapipe).ok());
  // Each link takes m new sources, so the chain has ceil(20 / m) links; for m = 8 that is 3.
  EXPECT_EQ(f.subgraph.operations.size(), static_cast<size_t>((20 + m - 1) / m));
}

TEST(OperationSelectorTest, MaliSplitsIntoSlices) {
  SplitAttributes attr;
  attr.axis = Axis::CHANNELS;
  NodeFixture f("split", {BHWC(1, 2, 2, 16)},
                {BHWC(1, 2, 2, 4), BHWC(1, 2, 2, 8), BHWC(1, 2, 2, 4)});
  f.node.operation.attributes = attr;
  ASSERT_TRUE(f.Select(FakeGpu(GpuApi::kVulkan, "Mali-G78")).ok());
  ASSERT_EQ(f.subgraph.operations.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const GPUOperationWithRefs& op = f.subgraph.operations[i];
    ASSERT_EQ(Kind(op), std::type_index(typeid(StridedSlice)));
    // Each slice reads source 0 and writes its own output, ids 1 to 3.
    EXPECT_THAT(op.input_ids, ElementsAre(0));
    EXPECT_THAT(op.output_ids, ElementsAre(1 + i));
  }
  // Elsewhere one split kernel.
  ASSERT_TRUE(f.Select(FakeGpu(GpuApi::kVulkan, "llvmpipe")).ok())
      << f.Select(FakeGpu(GpuApi::kVulkan, "llvmpipe"));
  EXPECT_EQ(f.subgraph.operations.size(), 1u);
  // An axis without an extent is refused, naming the node.
  attr.axis = Axis::VALUE;
  f.node.operation.attributes = attr;
  const absl::Status status = f.Select(FakeGpu(GpuApi::kVulkan, "Mali-G78"));
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  // The refusal carries the node's name, as GPUOperationFromNode prefixes it.
  EXPECT_THAT(status.message(), HasSubstr("split 5"));
}

// The slices of a Mali split, bound to tensors of the node's shapes, read
// consecutive windows that cover the source along the axis once, in order.
TEST(OperationSelectorTest, MaliSplitSlicesCoverTheSourceOnceInOrder) {
  struct Row {
    Axis axis;
    BHWC src;
    std::vector<BHWC> parts;
    const char* offset;
    const char* stride;
  };
  for (const Row& row : std::vector<Row>{
           {Axis::CHANNELS, BHWC(1, 2, 2, 16),
            {BHWC(1, 2, 2, 3), BHWC(1, 2, 2, 8), BHWC(1, 2, 2, 5)},
            "offset_z", "stride_z"},
           {Axis::WIDTH, BHWC(1, 2, 9, 4),
            {BHWC(1, 2, 2, 4), BHWC(1, 2, 3, 4), BHWC(1, 2, 4, 4)},
            "offset_x", "stride_x"},
           {Axis::HEIGHT, BHWC(1, 7, 2, 6),
            {BHWC(1, 1, 2, 6), BHWC(1, 6, 2, 6)}, "offset_y", "stride_y"}}) {
    SCOPED_TRACE(ToString(row.axis));
    SplitAttributes attr;
    attr.axis = row.axis;
    NodeFixture f("split", {row.src}, row.parts);
    f.node.operation.attributes = attr;
    ASSERT_TRUE(f.Select(FakeGpu(GpuApi::kVulkan, "Mali-G78")).ok());
    ASSERT_EQ(f.subgraph.operations.size(), row.parts.size());
    BoundShapeForTest src(row.src);
    // The size of a shape along the row's split axis.
    const auto extent = [&](const BHWC& shape) {
      return row.axis == Axis::CHANNELS ? shape.c
             : row.axis == Axis::WIDTH  ? shape.w
                                        : shape.h;
    };
    int covered = 0;
    for (size_t i = 0; i < row.parts.size(); ++i) {
      SCOPED_TRACE(i);
      BoundShapeForTest dst(row.parts[i]);
      // Each slice is bound to tensors of the node's shapes, so the offsets are those the kernel
      // computes at bind time, not constants fixed at selection.
      GPUOperation& op = *f.subgraph.operations[i].operation;
      op.SetSrc(&src);
      op.SetDst(&dst);
      BoundIntsForTest bound;
      ASSERT_TRUE(op.BindArguments(&bound).ok());
      // Offsets must accumulate the earlier parts: channels 3, 8, 5 give 0, 3, 11; widths 2, 3, 4
      // give 0, 2, 5; heights 1, 6 give 0, 1.
      EXPECT_EQ(bound.ints[row.offset], covered);
      EXPECT_EQ(bound.ints[row.stride], 1);
      for (const char* other : {"offset_x", "offset_y", "offset_z",
                                "offset_b"}) {
        if (std::string(other) != row.offset) {
          EXPECT_EQ(bound.ints[other], 0) << other;
        }
      }
      covered += extent(row.parts[i]);
    }
    // The parts add up to the source: 16 channels, width 9, height 7.
    EXPECT_EQ(covered, extent(row.src));
  }
}

TEST(OperationSelectorTest, BatchedMatMulAddsReshapesForBatches) {
  const GpuInfo gpu = FakeGpu(GpuApi::kVulkan, "llvmpipe");
  NodeFixture one("batched_matmul", {BHWC(1, 1, 4, 8), BHWC(1, 1, 8, 12)},
                  {BHWC(1, 1, 4, 12)});
  ASSERT_TRUE(one.Select(gpu).ok()) << one.Select(gpu);
  ASSERT_EQ(one.subgraph.operations.size(), 2u);
  EXPECT_EQ(one.subgraph.operations[0].name, "bhwc_tensor_to_conv_weights 5");
  EXPECT_EQ(one.subgraph.operations[1].name, "mat_mul_as_convolution 5");
  // The converter reads the second input, value 1, and the matrix step reads input 0 with the
  // converted weights in new tensor -1.
  EXPECT_THAT(one.subgraph.operations[0].input_ids, ElementsAre(1));
  EXPECT_THAT(one.subgraph.operations[1].input_ids, ElementsAre(0, -1));

  NodeFixture two("batched_matmul", {BHWC(2, 1, 4, 8), BHWC(1, 1, 8, 12)},
                  {BHWC(2, 1, 4, 12)});
  ASSERT_TRUE(two.Select(gpu).ok()) << two.Select(gpu);
  ASSERT_EQ(two.subgraph.operations.size(), 4u);
  EXPECT_EQ(two.subgraph.operations[0].name, "mat_mul_reshape_input 5");
  EXPECT_EQ(two.subgraph.operations[3].name, "mat_mul_reshape_output 5");
  // Batches fold into height: source BHWC(2, 1, 4, 8) becomes 1x2x4x8, and the 2x1x4x12 result is
  // produced as 1x2x4x12 before reshaping back.
  EXPECT_EQ(two.subgraph.new_tensors[0].GetBHWDCShape(), BHWDC(1, 2, 4, 1, 8));
  EXPECT_EQ(two.subgraph.new_tensors[1].GetBHWDCShape(), BHWDC(1, 2, 4, 1, 12));
}

TEST(OperationSelectorTest, RuntimeWeightsInTexturesTakeFourTensors) {
  // Adreno on OpenCL without constant-memory updates: the generic kernel,
  // which keeps its weights in textures there.
  GpuInfo gpu = FakeGpu(GpuApi::kOpenCl, "Adreno (TM) 540");
  NodeFixture f("convolution_2d", {BHWC(1, 8, 8, 16), BHWC(16, 1, 1, 16)},
                {BHWC(1, 8, 8, 16)}, TensorStorageType::TEXTURE_2D);
  Convolution2DAttributes attr;
  // Only a weights shape is set; the weights themselves arrive as the second input.
  attr.weights.shape = OHWI(16, 1, 1, 16);
  f.node.operation.attributes = attr;
  ASSERT_TRUE(f.Select(gpu).ok()) << f.Select(gpu);
  ASSERT_EQ(f.subgraph.operations.size(), 2u);
  const GPUOperationWithRefs& converter = f.subgraph.operations[0];
  const GPUOperationWithRefs& conv = f.subgraph.operations[1];
  EXPECT_EQ(conv.name, "convolution_dynamic 5");
  const size_t weights = converter.output_ids.size();
  // The converter writes either one weights tensor or four.
  ASSERT_TRUE(weights == 1 || weights == 4);
  // Bias first (-1), then the weights; the convolution reads the input, the
  // weights and the bias.
  ASSERT_EQ(conv.input_ids.size(), weights + 2);
  EXPECT_EQ(conv.input_ids.front(), 0);
  EXPECT_EQ(conv.input_ids.back(), -1);
  if (weights == 4) {
    for (size_t k = 0; k < 4; ++k) {
      // Index 0 is the bias, so the weights tensors are new tensors 1 to 4, each a 4-channel
      // texture.
      const TensorDescriptor& t = f.subgraph.new_tensors[1 + k];
      EXPECT_EQ(t.GetStorageType(), TensorStorageType::TEXTURE_2D);
      EXPECT_EQ(t.GetBHWDCShape().c, 4);
    }
  }
}

TEST(OperationSelectorTest, SharedWeightsAreMadeOnce) {
  const GpuInfo gpu = FakeGpu(GpuApi::kVulkan, "llvmpipe");
  Convolution2DAttributes attr;
  attr.weights.shape = OHWI(8, 1, 1, 8);
  Fill(&attr.weights);
  // The weights' id in the imported model, which the shared entry records.
  attr.weights.id = 42;
  attr.bias.shape = Linear(8);
  Fill(&attr.bias);
  std::vector<SharedWeightsConvDesc> shared;
  NodeFixture first("convolution_2d", {BHWC(1, 4, 4, 8)}, {BHWC(1, 4, 4, 8)});
  first.node.operation.attributes = attr;
  ASSERT_TRUE(first.Select(gpu, ModelHints(), &shared).ok());
  ASSERT_EQ(shared.size(), 1u);
  // Copied before the remap, since RemapIds rewrites the entry in place.
  const std::vector<int> ids = shared[0].global_const_ids;
  ASSERT_FALSE(ids.empty());
  // Input, weights, bias (new tensor -1 is the bias).
  EXPECT_EQ(first.subgraph.operations[0].input_ids.front(), 0);
  EXPECT_EQ(first.subgraph.operations[0].input_ids.back(), -1);
  // New tensor 1 carries the re-laid weights as data.
  EXPECT_FALSE(first.subgraph.new_tensors[1].GetData().empty());

  absl::flat_hash_map<int, ValueId> mapping;
  for (size_t k = 0; k < first.subgraph.new_tensors.size(); ++k) {
    // Index k stands for new tensor -(k + 1). RemapIds turns x = -2 into ~x = 1 and takes
    // mapping[1] = 101, so every negative id becomes 100 or more.
    mapping[static_cast<int>(k)] = 100 + static_cast<ValueId>(k);
  }
  shared[0].RemapIds(mapping);
  for (int id : shared[0].global_const_ids) EXPECT_GE(id, 100);

  NodeFixture second("convolution_2d", {BHWC(1, 4, 4, 8)}, {BHWC(1, 4, 4, 8)});
  second.node.id = 6;
  second.node.operation.attributes = attr;
  // Same weights id and description, so the existing entry is reused and the list still holds one
  // entry.
  ASSERT_TRUE(second.Select(gpu, ModelHints(), &shared).ok());
  EXPECT_EQ(shared.size(), 1u);
  // Only the bias is new; the weights are the first one's model ids.
  EXPECT_EQ(second.subgraph.new_tensors.size(), 1u);
  std::vector<int> expected = {0};
  expected.insert(expected.end(), shared[0].global_const_ids.begin(),
                  shared[0].global_const_ids.end());
  expected.push_back(-1);
  // The second node reads input 0, the first node's weights by their model ids, then its own bias
  // as -1.
  EXPECT_EQ(second.subgraph.operations[0].input_ids, expected);
}

TEST(OperationSelectorTest, RefusalsNameTheNode) {
  const GpuInfo gpu = FakeGpu(GpuApi::kVulkan, "llvmpipe");
  NodeFixture grouped("convolution_2d",
                      {BHWC(1, 4, 4, 8), BHWC(8, 1, 1, 4)}, {BHWC(1, 4, 4, 8)});
  grouped.node.operation.attributes = Convolution2DAttributes();
  absl::Status status = grouped.Select(gpu);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnimplemented);
  EXPECT_THAT(status.message(),
              HasSubstr("No support of grouped convolution with runtime "
                        "weights"));
  EXPECT_THAT(status.message(), HasSubstr("convolution_2d 5"));

  NodeFixture depthwise("depthwise_convolution",
                        {BHWC(1, 4, 4, 8), BHWC(2, 3, 3, 8)},
                        {BHWC(1, 4, 4, 16)});
  depthwise.node.operation.attributes = DepthwiseConvolution2DAttributes();
  status = depthwise.Select(gpu);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnimplemented);
  EXPECT_THAT(status.message(),
              HasSubstr("No support of depthwise runtime weights with channel "
                        "multiplier != 1"));

  OperationDef def;
  GPUOperationsSubgraph subgraph;
  status = AddDynamicConv(ModelHints(), gpu, def, OperationType::ADD,
                          BHWC(1, 1, 1, 1), OHWI(1, 1, 1, 1), BHWC(1, 1, 1, 1),
                          0, 1, 2, &subgraph, nullptr);
  // With no source descriptors the call fails; no particular code is checked.
  EXPECT_FALSE(status.ok());

  def.src_tensors.resize(2);
  status = AddDynamicConv(ModelHints(), gpu, def, OperationType::ADD,
                          BHWC(1, 1, 1, 1), OHWI(1, 1, 1, 1), BHWC(1, 1, 1, 1),
                          0, 1, 2, &subgraph, nullptr);
  // With two sources, ADD gets the Internal refusal the header gives for types other than the
  // three it lists.
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(status.message(), "No support of this operation type.");

  NodeFixture floor("floor", {BHWC(1, 1, 1, 4)}, {BHWC(1, 1, 1, 4)});
  status = floor.Select(gpu);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnimplemented);
  // An unknown type is Unimplemented and names the type.
  EXPECT_THAT(status.message(), HasSubstr("No selector for floor"));

  // A payload of another type is refused, not cast.
  NodeFixture wrong("relu", {BHWC(1, 1, 1, 4)}, {BHWC(1, 1, 1, 4)});
  // A relu node carrying a concatenation payload is rejected as InvalidArgument rather than read
  // as the wrong type.
  wrong.node.operation.attributes = ConcatAttributes();
  status = wrong.Select(gpu);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(status.message(), HasSubstr("relu 5"));
}

TEST(SimpleSelectorsTest, ReshapeSoftmaxAndConcatVariants) {
  const GpuInfo gpu = FakeGpu(GpuApi::kVulkan, "llvmpipe");
  OperationDef def;
  def.src_tensors = {TensorDescriptor(DataType::FLOAT32,
                                      TensorStorageType::BUFFER, Layout::HWC)};
  def.dst_tensors = def.src_tensors;
  const auto kind = [](const SelectedOperation& op) {
    const GPUOperation& ref = **op;
    return std::type_index(typeid(ref));
  };
  // 8 and 12 are both multiples of 4 and take Reshapex4; 6 is not and takes the plain
  // GPUOperation.
  EXPECT_EQ(kind(SelectReshape(8, 12, def)), std::type_index(typeid(Reshapex4)));
  EXPECT_EQ(kind(SelectReshape(8, 6, def)),
            std::type_index(typeid(GPUOperation)));

  struct SoftmaxCase {
    BHWC shape;
    bool general;
  };
  // One position always takes Softmax1x1. At 2x4 positions, 8192 channels take Softmax and 8191
  // take Softmax1x1, while 4x8 positions take Softmax even with 10 channels.
  for (const SoftmaxCase& c : std::vector<SoftmaxCase>{
           {BHWC(1, 1, 1, 1000), false},
           {BHWC(1, 2, 4, 8192), true},
           {BHWC(1, 4, 8, 10), true},
           {BHWC(1, 2, 4, 8191), false},
       }) {
    SCOPED_TRACE(c.shape.c);
    const SelectedOperation op =
        SelectSoftmax(gpu, c.shape, def, SoftmaxRuntimeCheckDesc());
    ASSERT_TRUE(op.ok());
    EXPECT_EQ(kind(op), c.general ? std::type_index(typeid(Softmax))
                                  : std::type_index(typeid(Softmax1x1)));
  }

  OperationDef two = def;
  two.src_tensors.push_back(def.src_tensors[0]);
  ConcatAttributes depth;
  depth.axis = Axis::DEPTH;
  // Concatenation along DEPTH is accepted.
  EXPECT_TRUE(SelectConcat(depth, {4, 4}, two, gpu).ok());
  ConcatAttributes value;
  value.axis = Axis::VALUE;
  const SelectedOperation refused = SelectConcat(value, {4, 4}, two, gpu);
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kUnimplemented);
  // VALUE has no extent in BHWC, so no concatenation kernel exists for it.
  EXPECT_EQ(refused.status().message(), "No concat for this axis.");
}

// Graphs for the pattern tests: values of one shape, nodes by name.
class PatternGraph {
 public:
  // A value with no producer, used as a graph input.
  Value* Input(const BHWC& shape) {
    Value* value = graph_.NewValue();
    value->tensor.shape = shape;
    value->tensor.type = DataType::FLOAT32;
    return value;
  }
  Value* Op(const std::string& type, const std::vector<Value*>& inputs,
            std::any attributes = {}) {
    // The output copies the first input's shape, so `inputs` must not be empty and a chain keeps
    // one shape throughout.
    Value* out = Input(inputs[0]->tensor.shape);
    Node* node = graph_.NewNode();
    node->operation.type = type;
    node->operation.attributes = std::move(attributes);
    for (Value* in : inputs) EXPECT_TRUE(graph_.AddConsumer(node->id, in->id).ok());
    EXPECT_TRUE(graph_.SetProducer(node->id, out->id).ok());
    // Creation order, so node(k) is the k-th node Op made.
    nodes_.push_back(node->id);
    return out;
  }
  std::map<ValueId, TensorDescriptor> Descriptors() const {
    std::map<ValueId, TensorDescriptor> descriptors;
    for (const Value* value : graph_.values()) {
      TensorDescriptor desc(DataType::FLOAT32, TensorStorageType::BUFFER,
                            Layout::BHWC);
      desc.SetBHWCShape(value->tensor.shape);
      descriptors[value->id] = desc;
    }
    return descriptors;
  }
  GraphFloat32& graph() { return graph_; }
  NodeId node(int k) const { return nodes_[k]; }

 private:
  GraphFloat32 graph_;
  std::vector<NodeId> nodes_;
};

TEST(SpecialSelectorTest, MishIsNamedAndOtherNodesAreLeftAlone) {
  PatternGraph g;
  Value* x = g.Input(BHWC(1, 4, 4, 8));
  ElementwiseAttributes one;
  one.param = 1.0f;
  // The innermost call runs first, so the nodes are exp 0, add 1, log 2, tanh 3 and mul 4.
  // Together they compute x * tanh(log(exp(x) + 1)), the Mish function.
  Value* t = g.Op("tanh", {g.Op("log", {g.Op("add", {g.Op("exp", {x})}, one)})});
  g.Op("mul", {t, x});
  const GpuInfo gpu = FakeGpu(GpuApi::kVulkan, "llvmpipe");
  // Seeded with an id not in the graph, to show a failed match leaves the set untouched.
  std::set<NodeId> consumed = {99};
  GPUOperationsSubgraph subgraph;
  absl::Status status = GPUSubgraphFromGraph(
      ModelHints(), gpu, CalculationsPrecision::F32, g.graph(), g.node(2),
      g.Descriptors(), &consumed, &subgraph);
  EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(status.message(), "No special combination.");
  EXPECT_EQ(consumed, std::set<NodeId>{99});
  EXPECT_TRUE(subgraph.operations.empty());

  ASSERT_TRUE(GPUSubgraphFromGraph(ModelHints(), gpu,
                                   CalculationsPrecision::F32, g.graph(),
                                   g.node(0), g.Descriptors(), &consumed,
                                   &subgraph)
                  .ok());
  ASSERT_EQ(subgraph.operations.size(), 1u);
  EXPECT_EQ(subgraph.operations[0].name, "mish");
  // The five matched nodes join the seed 99, making 6.
  EXPECT_EQ(consumed.size(), 6u);
}

TEST(SpecialSelectorTest, SpecialKernelsOnlyWithHint4) {
  // Two one-position fully connected layers summed: the fused pair on
  // NVIDIA, but only where hint 4 allows the special kernels.
  PatternGraph g;
  FullyConnectedAttributes fc;
  fc.weights.shape = OHWI(8, 1, 1, 8);
  Fill(&fc.weights);
  fc.bias.shape = Linear(8);
  Fill(&fc.bias);
  // Nodes 0 and 1; the add that sums them is node 2.
  Value* a = g.Op("fully_connected", {g.Input(BHWC(1, 1, 1, 8))}, fc);
  Value* b = g.Op("fully_connected", {g.Input(BHWC(1, 1, 1, 8))}, fc);
  g.Op("add", {a, b});
  const GpuInfo gpu = FakeGpu(GpuApi::kVulkan, "NVIDIA GeForce");
  std::set<NodeId> consumed;
  GPUOperationsSubgraph subgraph;
  EXPECT_EQ(GPUSubgraphFromGraph(ModelHints(), gpu, CalculationsPrecision::F32,
                                 g.graph(), g.node(0), g.Descriptors(),
                                 &consumed, &subgraph)
                .code(),
            absl::StatusCode::kNotFound);
  // Without the hint, nothing is consumed.
  EXPECT_TRUE(consumed.empty());
  const absl::Status status = GPUSubgraphFromGraph(
      ModelHints(ModelHints::kAllowSpecialKernels), gpu,
      CalculationsPrecision::F32, g.graph(), g.node(0), g.Descriptors(),
      &consumed, &subgraph);
  ASSERT_TRUE(status.ok()) << status;
  // Both fully connected nodes and the add are consumed into one operation.
  EXPECT_EQ(consumed.size(), 3u);
  EXPECT_EQ(subgraph.operations.size(), 1u);
}

}  // namespace
}  // namespace sorvane
