#ifndef EFFECTS_PIPELINE_TESTING_EFFECTS_HOST_H_
#define EFFECTS_PIPELINE_TESTING_EFFECTS_HOST_H_

// What a test of the effects C interface needs to play the host: its own
// OpenGL ES context, camera textures made from images, rendered textures
// read back, and a directory of background images. Uses EGL and GLES only,
// nothing of the library.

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

// The host's directory of background images: the library reads no
// background from anywhere else.
inline constexpr char kHostImageDirectory[] = "/run/camera";

// A directory of one run's background images, under `parent` (normally
// kHostImageDirectory), which it makes when missing. Destruction removes
// only what this made: the files written through Write, the directory, and
// `parent` when this made it and nothing else is left in it. path() is
// empty when no directory could be made. One thread at a time.
class ImageDirectory {
 public:
  ImageDirectory(const std::string& parent, const std::string& prefix);
  ~ImageDirectory();
  ImageDirectory(const ImageDirectory&) = delete;
  ImageDirectory& operator=(const ImageDirectory&) = delete;

  const std::string& path() const { return path_; }
  // Writes `bytes` into the file `name` of the directory; its path, empty
  // when it could not be written.
  std::string Write(const std::string& name, const std::string& bytes);

 private:
  const std::string parent_;
  bool made_parent_ = false;
  std::string path_;
  std::vector<std::string> files_;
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
