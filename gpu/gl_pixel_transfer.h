#ifndef GPU_GL_PIXEL_TRANSFER_H_
#define GPU_GL_PIXEL_TRANSFER_H_

// The GL driver copies an upload's pixels out of our memory, and a
// read-back's into it, inside the call, with code ThreadSanitizer does not
// see (a format conversion is a loop of its own, not a memcpy). These declare
// that copy on the calling thread, just before the call, so that another
// thread still writing the source, or already reading the target, is
// reported against it.

#include <cstddef>

#include "base/race_detection.h"
#include "gpu/gl_base.h"

namespace orvanta {

// Bytes of client memory that a transfer of `width` x `height` pixels of
// `format` and `type` spans, rows starting at multiples of `alignment`
// (GL_UNPACK_ALIGNMENT or GL_PACK_ALIGNMENT); 0 for a format or type it does
// not know.
constexpr size_t GlPixelTransferBytes(int width, int height, GLenum format,
                                      GLenum type, int alignment) {
  size_t components = 0;
  switch (format) {
    case GL_RED:
    case GL_RED_INTEGER:
    case GL_ALPHA:
    case GL_LUMINANCE:
      components = 1;
      break;
    case GL_RG:
    case GL_RG_INTEGER:
    case GL_LUMINANCE_ALPHA:
      components = 2;
      break;
    case GL_RGB:
    case GL_RGB_INTEGER:
      components = 3;
      break;
    case GL_RGBA:
    case GL_RGBA_INTEGER:
      components = 4;
      break;
  }
  size_t pixel = 0;
  switch (type) {
    case GL_UNSIGNED_BYTE:
    case GL_BYTE:
      pixel = components;
      break;
    case GL_UNSIGNED_SHORT:
    case GL_SHORT:
    case GL_HALF_FLOAT:
      pixel = 2 * components;
      break;
    case GL_UNSIGNED_INT:
    case GL_INT:
    case GL_FLOAT:
      pixel = 4 * components;
      break;
    // Packed types hold a whole pixel.
    case GL_UNSIGNED_SHORT_5_6_5:
    case GL_UNSIGNED_SHORT_4_4_4_4:
    case GL_UNSIGNED_SHORT_5_5_5_1:
      pixel = components == 0 ? 0 : 2;
      break;
    case GL_UNSIGNED_INT_2_10_10_10_REV:
    case GL_UNSIGNED_INT_10F_11F_11F_REV:
    case GL_UNSIGNED_INT_5_9_9_9_REV:
      pixel = components == 0 ? 0 : 4;
      break;
  }
  if (pixel == 0 || width <= 0 || height <= 0 || alignment <= 0) return 0;
  const size_t row = static_cast<size_t>(width) * pixel;
  const size_t step = (row + alignment - 1) / alignment * alignment;
  return step * static_cast<size_t>(height - 1) + row;
}

// `pixels` is about to be read by an upload (glTexImage2D, glTexSubImage2D)
// of that shape. Does nothing outside ThreadSanitizer.
inline void DeclareGlUpload(const void* pixels, int width, int height,
                            GLenum format, GLenum type, int alignment) {
  base::DeclareRead(
      pixels, GlPixelTransferBytes(width, height, format, type, alignment));
}

// `pixels` is about to be written by a read-back (glReadPixels) of that shape.
inline void DeclareGlReadBack(void* pixels, int width, int height,
                              GLenum format, GLenum type, int alignment) {
  base::DeclareWrite(
      pixels, GlPixelTransferBytes(width, height, format, type, alignment));
}

}  // namespace orvanta

#endif  // GPU_GL_PIXEL_TRANSFER_H_
