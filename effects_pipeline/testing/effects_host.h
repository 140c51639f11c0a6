#ifndef EFFECTS_PIPELINE_TESTING_EFFECTS_HOST_H_
#define EFFECTS_PIPELINE_TESTING_EFFECTS_HOST_H_

// What a test of the effects C interface needs to play the host: its own
// OpenGL ES context, camera textures made from images, and rendered textures
// read back. Uses EGL and GLES only, nothing of the library.

#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quelvin::testing {

// An RGBA image, rows top to bottom, 4 bytes a pixel.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;

  const uint8_t* at(int x, int y) const {
    return &pixels[(static_cast<size_t>(y) * width + x) * 4];
  }
};

// An uncompressed 24- or 32-bit BMP file; empty (width 0) when unreadable.
RgbaImage ReadBmp(const std::string& path);

// `image` centred in a `width` x `height` frame; the rest of the frame
// mirrors the image across its edges, so the background has detail that
// blurring visibly changes.
RgbaImage PlaceInFrame(const RgbaImage& image, int width, int height);

// The host's context: OpenGL ES 3 on Mesa's surfaceless EGL display with a
// 1x1 pbuffer. Current on the thread that made it until released.
class EglHost {
 public:
  EglHost();
  ~EglHost();
  EglHost(const EglHost&) = delete;
  EglHost& operator=(const EglHost&) = delete;

  bool ok() const { return context_ != EGL_NO_CONTEXT; }
  EGLContext context() const { return context_; }
  bool MakeCurrent() const;
  void Release() const;

 private:
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLSurface surface_ = EGL_NO_SURFACE;
  EGLContext context_ = EGL_NO_CONTEXT;
};

// A GL_TEXTURE_2D holding `image`, in the current context; 0 on failure.
// glFinish()es so that other contexts of the share group see the pixels.
GLuint MakeTexture(const RgbaImage& image);

// The pixels of `texture` (any context of the share group may be current).
RgbaImage ReadTexture(GLuint texture, int width, int height);

// Mean absolute difference per channel over the rectangle [x0, x1) x
// [y0, y1) of two images of the same size.
double MeanAbsDiff(const RgbaImage& a, const RgbaImage& b, int x0, int y0,
                   int x1, int y1);

}  // namespace quelvin::testing

#endif  // EFFECTS_PIPELINE_TESTING_EFFECTS_HOST_H_
