#ifndef GPU_GPU_BUFFER_FORMAT_H_
#define GPU_GPU_BUFFER_FORMAT_H_

#include <cstdint>

#include "framework/formats/image_format.pb.h"
#include "gpu/gl_base.h"

namespace orvanta {

constexpr uint32_t FourCC(char a, char b, char c, char d) {
  return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) |
         (static_cast<uint32_t>(c) << 8) | static_cast<uint32_t>(d);
}

// Pixel layout of a GpuBuffer; mostly four-character codes.
enum class GpuBufferFormat : uint32_t {
  kUnknown = 0,
  kBGRA32 = FourCC('B', 'G', 'R', 'A'),
  kRGBA32 = FourCC('R', 'G', 'B', 'A'),
  kOneComponent8 = FourCC('L', '0', '0', '8'),
  kAlpha8 = FourCC('A', '0', '0', '8'),
  kRed8 = FourCC('R', '0', '0', '8'),
  kRG8 = FourCC('2', 'C', '0', '8'),
  kRGHalf16 = FourCC('2', 'C', '0', 'h'),
  kRGFloat32 = FourCC('2', 'C', '0', 'f'),
  kGrayHalf16 = FourCC('L', '0', '0', 'h'),
  kGrayFloat32 = FourCC('L', '0', '0', 'f'),
  kRGB24 = 0x00000018,
  kRGBAHalf64 = FourCC('R', 'G', 'h', 'A'),
  kRGBAFloat128 = FourCC('R', 'G', 'f', 'A'),
  kRGBAFloat128Immutable = FourCC('4', 'C', 'I', 'f'),
  kRGBA32Immutable = FourCC('4', 'C', 'I', '8'),
  kYCbCr420BiPlanarVideo = FourCC('4', '2', '0', 'v'),
  kYCbCr420BiPlanarFull = FourCC('4', '2', '0', 'f'),
  kNV21 = FourCC('N', 'V', '2', '1'),
  kI420 = FourCC('I', '4', '2', '0'),
};

// How one plane of a format is held in a GL texture.
struct GlTextureInfo {
  GLint gl_internal_format;
  GLenum gl_format;
  GLenum gl_type;
  // How many times smaller than the image this plane is.
  int downscale;
  // Must be made with glTexStorage2D.
  bool immutable;
};

// The texture table entry; valid for the life of the process. A format
// outside the table or a plane other than 0 is a programming error (fatal):
// check HasGlTextureInfo first where the format comes from data.
const GlTextureInfo& GlTextureInfoForGpuBufferFormat(GpuBufferFormat format,
                                                     int plane,
                                                     GlVersion gl_version);
bool HasGlTextureInfo(GpuBufferFormat format);

kavemi::ImageFormat::Format ImageFormatForGpuBufferFormat(
    GpuBufferFormat format);
GpuBufferFormat GpuBufferFormatForImageFormat(
    kavemi::ImageFormat::Format format);

}  // namespace orvanta

#endif  // GPU_GPU_BUFFER_FORMAT_H_
