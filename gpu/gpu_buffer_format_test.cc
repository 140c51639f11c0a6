/*
 * Tests the texture table's entries per GL version, the two image-format mappings (which do not
 * undo each other), and that a format outside the table or a plane other than 0 ends the process.
 * Each expectation calls the public functions declared in the format header directly.
 */
#include "gpu/gpu_buffer_format.h"

#include <vector>

#include "gtest/gtest.h"

namespace orvanta {
namespace {

using kavemi::ImageFormat;

// Each case gives the expected plane-0 entry for one format and GL version. For example,
// kGrayFloat32 is a luminance texture on GLES2 but a one-channel R32F texture read as GL_RED on
// GLES3.
TEST(GpuBufferFormatTest, TablesDependOnGlVersion) {
  struct Case {
    GpuBufferFormat format;
    GlVersion version;
    GLint internal_format;
    GLenum format_gl;
    GLenum type;
    bool immutable;
  };
  for (const Case& c : std::vector<Case>{
           {GpuBufferFormat::kGrayFloat32, GlVersion::kGLES2, GL_LUMINANCE,
            GL_LUMINANCE, GL_FLOAT, false},
           {GpuBufferFormat::kGrayFloat32, GlVersion::kGLES3, GL_R32F, GL_RED,
            GL_FLOAT, false},
           {GpuBufferFormat::kRed8, GlVersion::kGLES2, GL_RED, GL_RED,
            GL_UNSIGNED_BYTE, false},
           {GpuBufferFormat::kRGHalf16, GlVersion::kGLES2, GL_LUMINANCE_ALPHA,
            GL_LUMINANCE_ALPHA, GL_HALF_FLOAT, false},
           {GpuBufferFormat::kRGBA32Immutable, GlVersion::kGLES2, GL_RGBA8,
            GL_RGBA, GL_UNSIGNED_BYTE, true},
           {GpuBufferFormat::kRGBA32Immutable, GlVersion::kGLES3, GL_RGBA8,
            GL_RGBA, GL_UNSIGNED_BYTE, true},
           {GpuBufferFormat::kRGBAHalf64, GlVersion::kGLES3, GL_RGBA16F,
            GL_RGBA, GL_HALF_FLOAT, false},
           {GpuBufferFormat::kBGRA32, GlVersion::kGLES3, GL_RGBA, GL_RGBA,
            GL_UNSIGNED_BYTE, false},
       }) {
    // The trace prints the format as its integer code, so a failing case can be told apart.
    SCOPED_TRACE(static_cast<uint32_t>(c.format));
    const GlTextureInfo& info =
        GlTextureInfoForGpuBufferFormat(c.format, 0, c.version);
    EXPECT_EQ(info.gl_internal_format, c.internal_format);
    EXPECT_EQ(info.gl_format, c.format_gl);
    EXPECT_EQ(info.gl_type, c.type);
    EXPECT_EQ(info.immutable, c.immutable);
    // Every format listed is a single full-size plane, so none is scaled down.
    EXPECT_EQ(info.downscale, 1);
  }
}

// kRGBA32 maps to SRGBA, but SRGBA maps back to kBGRA32, so a round trip can change the format.
// kGrayHalf16 has no image format at all.
TEST(GpuBufferFormatTest, ImageFormatMappingsAreNotInverses) {
  // FourCC puts the first character in the top byte, so 'B' ends up as the leading 0x42.
  EXPECT_EQ(static_cast<uint32_t>(GpuBufferFormat::kBGRA32), 0x42475241u);
  EXPECT_EQ(ImageFormatForGpuBufferFormat(GpuBufferFormat::kGrayHalf16),
            ImageFormat::UNKNOWN);
  EXPECT_EQ(ImageFormatForGpuBufferFormat(GpuBufferFormat::kRGFloat32),
            ImageFormat::VEC32F2);
  EXPECT_EQ(ImageFormatForGpuBufferFormat(GpuBufferFormat::kRGBA32),
            ImageFormat::SRGBA);
  EXPECT_EQ(GpuBufferFormatForImageFormat(ImageFormat::SRGBA),
            GpuBufferFormat::kBGRA32);
  EXPECT_EQ(GpuBufferFormatForImageFormat(ImageFormat::SBGRA),
            GpuBufferFormat::kUnknown);
  // A value that names no image format falls through to kUnknown instead of failing.
  EXPECT_EQ(GpuBufferFormatForImageFormat(
                static_cast<ImageFormat::Format>(99)),
            GpuBufferFormat::kUnknown);
}

// HasGlTextureInfo is the check that keeps the lookup below from ending the process. The death
// message carries the format's integer value.
TEST(GpuBufferFormatDeathTest, FormatsOutsideTheTableStop) {
  EXPECT_FALSE(HasGlTextureInfo(GpuBufferFormat::kYCbCr420BiPlanarFull));
  EXPECT_DEATH(GlTextureInfoForGpuBufferFormat(
                   GpuBufferFormat::kYCbCr420BiPlanarFull, 0,
                   GlVersion::kGLES3),
               "unsupported format: 875704422");
  // kRGBA32 is in the table, yet asking for plane 1 of it is still fatal.
  EXPECT_DEATH(GlTextureInfoForGpuBufferFormat(GpuBufferFormat::kRGBA32, 1,
                                               GlVersion::kGLES3),
               "invalid plane number");
}

}  // namespace
}  // namespace orvanta
