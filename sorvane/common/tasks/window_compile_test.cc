// Every window kernel form compiles for real: at F32, F32_F16 and explicit
// and packed F16, on buffers, image buffers and textures, as GLSL 4.50 for
// Vulkan (shaderc and SPIR-V validation) and, outside explicit halves and
// image buffers, as GLSL ES 3.10 linked on llvmpipe.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/task/glsl_finishing.h"
#include "sorvane/common/tasks/pooling.h"
#include "sorvane/common/tasks/reduce.h"
#include "sorvane/common/tasks/resize.h"
#include "sorvane/common/tasks/softmax.h"
#include "sorvane/testing/glsl_probe.h"

namespace sorvane::window_compile {
namespace {

using ::sorvane::testing::GlslProbe;
using S = TensorStorageType;
using P = CalculationsPrecision;

struct Variant {
  P precision;
  bool explicit_fp16;
  const char* name;
};

constexpr Variant kVariants[] = {{P::F32, false, "F32"},
                                 {P::F32_F16, true, "F32_F16"},
                                 {P::F16, true, "explicit F16"},
                                 {P::F16, false, "packed F16"}};

GpuInfo CompileGpu(GpuApi api, bool explicit_fp16) {
  GpuInfo gpu;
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
  if (explicit_fp16) {
    gpu.vulkan_info.extensions = {"VK_KHR_16bit_storage",
                                  "VK_KHR_shader_float16_int8"};
  }
  return gpu;
}

using Factory = std::function<std::unique_ptr<GPUOperation>(
    const GpuInfo&, const OperationDef&)>;

struct Kernel {
  std::string name;
  std::vector<BHWC> sources;
  std::vector<BHWC> destinations;
  Factory make;
};

OperationDef KernelDef(const Kernel& k, P precision, S storage) {
  OperationDef def;
  def.precision = precision;
  const DataType type = DeduceDataTypeFromPrecision(precision);
  for (const BHWC& s : k.sources) {
    TensorDescriptor d(type, storage, Layout::BHWC);
    d.SetBHWCShape(s);
    def.src_tensors.push_back(d);
  }
  for (const BHWC& s : k.destinations) {
    TensorDescriptor d(type, storage, Layout::BHWC);
    d.SetBHWCShape(s);
    def.dst_tensors.push_back(d);
  }
  return def;
}

absl::StatusOr<std::string> Finish(const Kernel& k, const GpuInfo& gpu,
                                   P precision, S storage, GlslTarget target) {
  std::unique_ptr<GPUOperation> op =
      k.make(gpu, KernelDef(k, precision, storage));
  if (op == nullptr) return absl::InternalError("the factory refused");
  if (absl::Status s = op->AssembleCode(gpu); !s.ok()) return s;
  absl::StatusOr<GlslShader> shader = FinishGlslShader(
      gpu, target, op->args_, op->work_group_size_, op->code_);
  if (!shader.ok()) return shader.status();
  return shader->text;
}

template <typename T>
std::unique_ptr<GPUOperation> Own(absl::StatusOr<T> op) {
  EXPECT_TRUE(op.ok()) << op.status();
  return op.ok() ? std::make_unique<T>(std::move(*op)) : nullptr;
}

template <typename T>
std::unique_ptr<GPUOperation> Own(T op) {
  return std::make_unique<T>(std::move(op));
}

std::vector<Kernel> WindowKernels() {
  std::vector<Kernel> kernels;
  const BHWC image(2, 6, 5, 7);
  for (SamplingType type : {SamplingType::NEAREST, SamplingType::BILINEAR}) {
    for (const auto& [align, half] : {std::pair{false, false},
                                      std::pair{true, false},
                                      std::pair{false, true}}) {
      Resize2DAttributes attr;
      attr.type = type;
      attr.align_corners = align;
      attr.half_pixel_centers = half;
      kernels.push_back(
          {absl::StrCat("resize ", static_cast<int>(type), align ? " aligned" : "",
                        half ? " half" : ""),
           {image}, {BHWC(2, 9, 11, 7)},
           [attr](const GpuInfo&, const OperationDef& def) {
             return Own(CreateResize(def, attr));
           }});
    }
  }
  for (int mode = 0; mode < 3; ++mode) {
    Pooling2DAttributes attr;
    attr.type = mode == 0 ? PoolingType::AVERAGE : PoolingType::MAX;
    attr.output_indices = mode == 2;
    attr.kernel = HW(3, 3);
    attr.strides = HW(2, 2);
    attr.padding.prepended = HW(1, 1);
    attr.padding.appended = HW(1, 1);
    std::vector<BHWC> destinations = {BHWC(2, 3, 3, 7)};
    if (attr.output_indices) destinations.push_back(BHWC(2, 3, 3, 7));
    kernels.push_back({absl::StrCat("pooling ", mode), {image}, destinations,
                       [attr](const GpuInfo& gpu, const OperationDef& def) {
                         return Own(CreatePooling(def, gpu, attr));
                       }});
  }
  MaxUnpooling2DAttributes unpool;
  unpool.kernel = HW(2, 2);
  unpool.strides = HW(2, 2);
  kernels.push_back({"max unpooling", {BHWC(2, 3, 3, 7), BHWC(2, 3, 3, 7)},
                     {image},
                     [unpool](const GpuInfo& gpu, const OperationDef& def) {
                       return Own(CreateMaxUnpooling(gpu, def, unpool));
                     }});
  for (const BHWC& shape :
       {BHWC(2, 4, 8, 10), BHWC(1, 4, 8, 1024), BHWC(1, 1, 1, 1001)}) {
    for (bool runtime : {false, true}) {
      SoftmaxRuntimeCheckDesc check;
      check.check_runtime = runtime;
      check.index = runtime ? 1 : -1;
      kernels.push_back(
          {absl::StrCat("softmax C ", shape.c, runtime ? " run-time" : ""),
           {shape}, {shape},
           [shape, check](const GpuInfo& gpu, const OperationDef& def) {
             if (UseGeneralSoftmax(shape)) {
               return Own(CreateSoftmax(def, gpu, shape, check));
             }
             return Own(CreateSoftmax1x1(def, gpu, shape, check));
           }});
    }
  }
  const BHWC big(2, 48, 40, 6);
  for (const std::set<Axis>& axes :
       std::vector<std::set<Axis>>{{Axis::CHANNELS},
                                   {Axis::HEIGHT, Axis::WIDTH},
                                   {Axis::HEIGHT, Axis::WIDTH, Axis::CHANNELS},
                                   {Axis::BATCH, Axis::WIDTH}}) {
    BHWC out = big;
    if (axes.count(Axis::BATCH)) out.b = 1;
    if (axes.count(Axis::HEIGHT)) out.h = 1;
    if (axes.count(Axis::WIDTH)) out.w = 1;
    if (axes.count(Axis::CHANNELS)) out.c = 1;
    for (OperationType type :
         {OperationType::MEAN, OperationType::REDUCE_SUM,
          OperationType::REDUCE_PRODUCT, OperationType::REDUCE_MAXIMUM,
          OperationType::REDUCE_MINIMUM}) {
      for (bool two : {false, true}) {
        std::vector<BHWC> sources = {big};
        if (two) sources.push_back(big);
        kernels.push_back(
            {absl::StrCat(ToString(type), " over ", axes.size(), " axes",
                          two ? ", two inputs" : ""),
             sources, {out},
             [axes, big, type, two](const GpuInfo& gpu, const OperationDef& def) {
               return Own(two ? Create2InputReduce(axes, big, type, def, gpu)
                              : CreateReduce(axes, big, type, def, gpu));
             }});
      }
    }
  }
  return kernels;
}

class WindowCompileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<GlslProbe>> probe = GlslProbe::Create();
    ASSERT_TRUE(probe.ok()) << probe.status();
    probe_ = probe->release();
  }
  static void TearDownTestSuite() {
    delete probe_;
    probe_ = nullptr;
  }
  static GlslProbe* probe_;
};

GlslProbe* WindowCompileTest::probe_ = nullptr;

TEST_F(WindowCompileTest, EveryFormEveryPrecisionEveryStorage) {
  for (const Kernel& k : WindowKernels()) {
    for (S storage : {S::BUFFER, S::IMAGE_BUFFER, S::TEXTURE_2D}) {
      for (const Variant& v : kVariants) {
        SCOPED_TRACE(absl::StrCat(k.name, ", storage ",
                                  static_cast<int>(storage), ", ", v.name));
        absl::StatusOr<std::string> vulkan =
            Finish(k, CompileGpu(GpuApi::kVulkan, v.explicit_fp16), v.precision,
                   storage, GlslTarget::kVulkan);
        ASSERT_TRUE(vulkan.ok()) << vulkan.status();
        const absl::Status compiled = GlslProbe::CompileForVulkan(*vulkan);
        ASSERT_TRUE(compiled.ok()) << compiled << "\n" << *vulkan;
        if (v.explicit_fp16 || storage == S::IMAGE_BUFFER) continue;
        absl::StatusOr<std::string> gles =
            Finish(k, CompileGpu(GpuApi::kOpenGl, false), v.precision, storage,
                   GlslTarget::kGles31);
        ASSERT_TRUE(gles.ok()) << gles.status();
        const absl::Status linked = probe_->CompileAndLinkOnGles(*gles);
        ASSERT_TRUE(linked.ok()) << linked << "\n" << *gles;
      }
    }
  }
}

}  // namespace
}  // namespace sorvane::window_compile
