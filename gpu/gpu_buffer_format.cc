/*
 * Maps each GpuBufferFormat to GL texture parameters and converts between GpuBufferFormat and
 * kavemi ImageFormat. The GLES 3 table is the main one. The GLES 2 table copies it and replaces
 * sized one- and two-channel formats with unsized ones. Each table is built on first use
 * (function-local statics initialize once, even across threads) and is never freed, so lookups
 * stay valid during program exit.
 */
#include "gpu/gpu_buffer_format.h"

#include <vector>

#include "absl/container/flat_hash_map.h"
#include "compat/log/check.h"

namespace orvanta {
namespace {

using FormatTable =
    absl::flat_hash_map<GpuBufferFormat, std::vector<GlTextureInfo>>;

const FormatTable& Gles3Table() {
  // Each plane lists the internal format, the pixel format and the type. The final flag is true
  // only for the two Immutable formats. kRGBA32 and kBGRA32 share identical GL parameters.
  static const FormatTable* table = new FormatTable{
      {GpuBufferFormat::kRGBA32,
       {{GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, 1, false}}},
      {GpuBufferFormat::kBGRA32,
       {{GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, 1, false}}},
      {GpuBufferFormat::kOneComponent8,
       {{GL_LUMINANCE, GL_LUMINANCE, GL_UNSIGNED_BYTE, 1, false}}},
      {GpuBufferFormat::kAlpha8,
       {{GL_ALPHA, GL_ALPHA, GL_UNSIGNED_BYTE, 1, false}}},
      {GpuBufferFormat::kRed8, {{GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1, false}}},
      {GpuBufferFormat::kRG8, {{GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 1, false}}},
      {GpuBufferFormat::kRGHalf16,
       {{GL_RG16F, GL_RG, GL_HALF_FLOAT, 1, false}}},
      {GpuBufferFormat::kRGFloat32, {{GL_RG32F, GL_RG, GL_FLOAT, 1, false}}},
      {GpuBufferFormat::kGrayHalf16,
       {{GL_R16F, GL_RED, GL_HALF_FLOAT, 1, false}}},
      {GpuBufferFormat::kGrayFloat32,
       {{GL_R32F, GL_RED, GL_FLOAT, 1, false}}},
      {GpuBufferFormat::kRGB24, {{GL_RGB, GL_RGB, GL_UNSIGNED_BYTE, 1, false}}},
      {GpuBufferFormat::kRGBAHalf64,
       {{GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 1, false}}},
      {GpuBufferFormat::kRGBAFloat128,
       {{GL_RGBA32F, GL_RGBA, GL_FLOAT, 1, false}}},
      {GpuBufferFormat::kRGBAFloat128Immutable,
       {{GL_RGBA32F, GL_RGBA, GL_FLOAT, 1, true}}},
      {GpuBufferFormat::kRGBA32Immutable,
       {{GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 1, true}}},
  };
  return *table;
}

const FormatTable& Gles2Table() {
  static const FormatTable* table = [] {
    // Starts from a copy, so both tables always have the same keys and only the parameters differ.
    auto* t = new FormatTable(Gles3Table());
    for (auto& [format, planes] : *t) {
      for (GlTextureInfo& info : planes) {
        GLenum replacement = 0;
        // For example, kRGHalf16's GL_RG16F becomes GL_LUMINANCE_ALPHA for both fields and keeps
        // GL_HALF_FLOAT as its type. GL_R8 becomes GL_RED.
        switch (info.gl_internal_format) {
          case GL_R8: replacement = GL_RED; break;
          case GL_RG8: replacement = GL_RG; break;
          case GL_R16F:
          case GL_R32F: replacement = GL_LUMINANCE; break;
          case GL_RG16F:
          case GL_RG32F: replacement = GL_LUMINANCE_ALPHA; break;
          default: break;
        }
        if (replacement != 0) {
          // GLES 2 needs the internal format equal to the pixel format, so both are set to the
          // unsized format.
          info.gl_internal_format = static_cast<GLint>(replacement);
          info.gl_format = replacement;
        }
      }
    }
    return t;
  }();
  return *table;
}

}  // namespace

bool HasGlTextureInfo(GpuBufferFormat format) {
  // Checking the GLES 3 table is enough, because the GLES 2 table has the same keys.
  return Gles3Table().contains(format);
}

const GlTextureInfo& GlTextureInfoForGpuBufferFormat(GpuBufferFormat format,
                                                     int plane,
                                                     GlVersion gl_version) {
  const FormatTable& gles3 = Gles3Table();
  // Every version other than kGLES2 uses the GLES 3 table.
  const FormatTable* format_info =
      gl_version == GlVersion::kGLES2 ? &Gles2Table() : &gles3;
  auto iter = format_info->find(format);
  // An unknown format stops the process; use HasGlTextureInfo first if the format comes from
  // outside.
  CHECK(iter != format_info->end())
      << "unsupported format: " << static_cast<uint32_t>(format);
  const auto& planes = iter->second;
  // Every entry has exactly one plane, so only plane 0 passes the checks below.
  CHECK(planes.size() == 1)
      << "multiplanar formats are not supported on this platform";
  CHECK(plane >= 0) << "invalid plane number";
  CHECK(static_cast<size_t>(plane) < planes.size()) << "invalid plane number";
  return planes[plane];
}

// Not the inverse of GpuBufferFormatForImageFormat. kRGBA32 maps to SRGBA, which maps back to
// kBGRA32, and formats such as kRGBAHalf64 or kRed8 return UNKNOWN.
kavemi::ImageFormat::Format ImageFormatForGpuBufferFormat(
    GpuBufferFormat format) {
  switch (format) {
    case GpuBufferFormat::kBGRA32:
    case GpuBufferFormat::kRGBA32:
    case GpuBufferFormat::kRGBA32Immutable:
      return kavemi::ImageFormat::SRGBA;
    case GpuBufferFormat::kOneComponent8:
      return kavemi::ImageFormat::GRAY8;
    case GpuBufferFormat::kRGFloat32:
      return kavemi::ImageFormat::VEC32F2;
    case GpuBufferFormat::kGrayFloat32:
      return kavemi::ImageFormat::VEC32F1;
    case GpuBufferFormat::kRGB24:
      return kavemi::ImageFormat::SRGB;
    case GpuBufferFormat::kRGBAFloat128:
    case GpuBufferFormat::kRGBAFloat128Immutable:
      return kavemi::ImageFormat::VEC32F4;
    // Both YCbCr formats give YCBCR420P, which maps back only to the Full variant.
    case GpuBufferFormat::kYCbCr420BiPlanarVideo:
    case GpuBufferFormat::kYCbCr420BiPlanarFull:
      return kavemi::ImageFormat::YCBCR420P;
    default:
      return kavemi::ImageFormat::UNKNOWN;
  }
}

GpuBufferFormat GpuBufferFormatForImageFormat(
    kavemi::ImageFormat::Format format) {
  switch (format) {
    case kavemi::ImageFormat::SRGB:
      return GpuBufferFormat::kRGB24;
    case kavemi::ImageFormat::SRGBA:
      return GpuBufferFormat::kBGRA32;
    case kavemi::ImageFormat::GRAY8:
      return GpuBufferFormat::kOneComponent8;
    case kavemi::ImageFormat::YCBCR420P:
      return GpuBufferFormat::kYCbCr420BiPlanarFull;
    case kavemi::ImageFormat::VEC32F1:
      return GpuBufferFormat::kGrayFloat32;
    case kavemi::ImageFormat::VEC32F2:
      return GpuBufferFormat::kRGFloat32;
    case kavemi::ImageFormat::VEC32F4:
      return GpuBufferFormat::kRGBAFloat128;
    // Formats without a case, such as SBGRA, give kUnknown.
    default:
      return GpuBufferFormat::kUnknown;
  }
}

}  // namespace orvanta
