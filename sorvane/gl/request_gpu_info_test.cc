/*
 * Tests RequestGpuInfo against a real llvmpipe context, and tests GpuInfo's classification and
 * image-buffer helpers without a context. The first test creates a context with no share context
 * and no thread, runs the query through Run, and checks exact version and storage-block values,
 * lower bounds for the limits, and that the GpuInfo accessors echo the queried fields. The other
 * tests cover the FailedPrecondition without a context, the mapping of renderer strings to vendor
 * and model, and the rule for image buffers.
 */
#include "sorvane/gl/request_gpu_info.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gpu/gl_context.h"
#include "gtest/gtest.h"
#include "sorvane/common/gpu_info.h"

namespace sorvane {
namespace gl {
namespace {

TEST(RequestGpuInfoTest, DescribesLlvmpipe) {
  absl::StatusOr<std::shared_ptr<orvanta::GlContext>> context =
      orvanta::GlContext::Create(EGL_NO_CONTEXT, /*create_thread=*/false);
  ASSERT_TRUE(context.ok()) << context.status();
  GpuInfo info;
  // The query runs through the context's Run, so the context is current for it.
  const absl::Status status =
      (*context)->Run([&info] { return RequestGpuInfo(&info); });
  ASSERT_TRUE(status.ok()) << status;
  const OpenGlInfo &gl = info.opengl_info;
  EXPECT_EQ(info.gpu_api, GpuApi::kOpenGl);
  EXPECT_NE(gl.renderer_name.find("llvmpipe"), std::string::npos)
      << gl.renderer_name;
  EXPECT_FALSE(gl.vendor_name.empty());
  // These three are exact checks. A renderer reporting another version or block count fails here
  // even if its limits pass.
  EXPECT_EQ(gl.major_version, 3);
  EXPECT_EQ(gl.minor_version, 2);
  EXPECT_EQ(gl.max_compute_shader_storage_blocks, 16);
  for (int axis = 0; axis < 3; ++axis) {
    SCOPED_TRACE(axis);
    EXPECT_GE(gl.max_compute_work_group_size[axis], axis < 2 ? 128 : 64);
    EXPECT_GE(gl.max_compute_work_group_count[axis], 65535);
  }
  EXPECT_GE(gl.max_compute_work_group_invocations, 128);
  // The accessors must return the raw GL fields. The X size is the smaller of axis 0's size and
  // the total invocations.
  EXPECT_EQ(info.GetMaxWorkGroupTotalSize(),
            gl.max_compute_work_group_invocations);
  EXPECT_EQ(info.GetMaxWorkGroupSizeForX(),
            std::min(gl.max_compute_work_group_size[0],
                     gl.max_compute_work_group_invocations));
  EXPECT_GE(gl.max_compute_uniform_blocks, 12);
  EXPECT_GE(gl.max_uniform_block_size, 16384);
  EXPECT_GE(gl.max_ssbo_size, int64_t{1} << 27);
  EXPECT_EQ(info.GetMaxBufferSize(), gl.max_ssbo_size);
  EXPECT_GT(gl.ssbo_offset_alignment, 0);
  EXPECT_GT(gl.ubo_offset_alignment, 0);
  EXPECT_GE(gl.max_compute_shared_memory_size, 16384);
  EXPECT_GE(gl.max_compute_texture_image_units, 16);
  EXPECT_GT(gl.extensions.size(), 10u);
  EXPECT_TRUE(info.SupportsExtension("GL_EXT_texture_buffer") ||
              info.SupportsExtension("GL_OES_texture_buffer"));
  // Holds here through either the extensions checked above or the 3.2 version.
  EXPECT_TRUE(info.SupportsImageBuffer());
  EXPECT_FALSE(info.IsGlslSupportsExplicitFp16());
}

TEST(RequestGpuInfoTest, NeedsACurrentContext) {
  // No context is made in this test, so it relies on none being current on this thread.
  GpuInfo info;
  EXPECT_EQ(RequestGpuInfo(&info).code(),
            absl::StatusCode::kFailedPrecondition);
}

// Renderer strings of devices we do not have, classified under OpenGL.
TEST(RequestGpuInfoTest, FakedRenderersGiveVendorAndModel) {
  struct Case {
    const char *renderer;
    GpuVendor vendor;
  };
  // Only the first three vendors also have their model checked. The others check the vendor alone.
  for (const Case &c : std::vector<Case>{
           {"Adreno (TM) 640", GpuVendor::kQualcomm},
           {"Mali-G78", GpuVendor::kMali},
           {"PowerVR Rogue GE8320", GpuVendor::kPowerVR},
           {"NVIDIA GeForce RTX 3080/PCIe/SSE2", GpuVendor::kNvidia},
           {"AMD Radeon RX 6800 (navi21, LLVM 15.0.6, DRM 3.49)",
            GpuVendor::kAMD},
           {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", GpuVendor::kIntel},
       }) {
    SCOPED_TRACE(c.renderer);
    GpuInfo info;
    GetGpuInfoFromDeviceDescription(c.renderer, GpuApi::kOpenGl, &info);
    EXPECT_EQ(info.gpu_api, GpuApi::kOpenGl);
    EXPECT_EQ(info.vendor, c.vendor);
    // Vendors outside the three listed cases fall to default and check nothing more.
    switch (c.vendor) {
      case GpuVendor::kQualcomm:
        EXPECT_EQ(info.adreno_info.adreno_gpu, AdrenoGpu::kAdreno640);
        break;
      case GpuVendor::kMali:
        EXPECT_EQ(info.mali_info.mali_gpu, MaliGpu::kG78);
        break;
      case GpuVendor::kPowerVR:
        EXPECT_EQ(info.powervr_info.powervr_gpu, PowerVRGpu::kRogue);
        break;
      default:
        break;
    }
  }
}

// Texel buffers on OpenGL come with ES 3.2 or an extension.
TEST(RequestGpuInfoTest, ImageBuffersNeedEs32OrAnExtension) {
  GpuInfo info;
  info.gpu_api = GpuApi::kOpenGl;
  info.opengl_info.major_version = 3;
  info.opengl_info.minor_version = 1;
  // With ES 3.1 and no extensions the answer is false. Adding the extension makes it true, and so
  // does 3.2 with no extensions, so either condition is enough.
  EXPECT_FALSE(info.SupportsImageBuffer());
  info.opengl_info.extensions = {"GL_OES_texture_buffer"};
  EXPECT_TRUE(info.SupportsImageBuffer());
  info.opengl_info.extensions.clear();
  info.opengl_info.minor_version = 2;
  EXPECT_TRUE(info.SupportsImageBuffer());
}

}  // namespace
}  // namespace gl
}  // namespace sorvane
