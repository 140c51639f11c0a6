/*
 * Helpers for a test host: a scratch directory that removes what it made, a BMP reader, framing of
 * an image with mirrored borders, a surfaceless EGL context, texture upload and readback, and a
 * per-region image difference. Every RgbaImage here holds 4 bytes per pixel, row after row. The GL
 * helpers need an EglHost context current on the calling thread.
 */
#include "effects_pipeline/testing/effects_host.h"

#include <EGL/eglext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

namespace quelvin::testing {
namespace {

// Little-endian read of `bytes` bytes at `at`, last byte shifted in first: {0x34, 0x12} gives
// 0x1234. ReadBmp's size check keeps each of its header reads inside `b`.
uint32_t Le(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

// Reflects `i` into [0, n): ... 2 1 0 | 0 1 2 ... n-1 | n-1 n-2 ...
int Mirror(int i, int n) {
  // C++ `%` keeps the sign of `i`, hence the correction below. With n = 3: -1 becomes 5, then 6 -
  // 1 - 5 = 0; 3 becomes 6 - 1 - 3 = 2. `n` must be positive.
  const int period = 2 * n;
  i %= period;
  if (i < 0) i += period;
  return i < n ? i : period - 1 - i;
}

}  // namespace

ImageDirectory::ImageDirectory(const std::string& parent,
                               const std::string& prefix)
    : parent_(parent) {
  // True only when this object created the parent, so only then does the destructor remove it; an
  // existing parent makes mkdir fail and leaves it alone.
  made_parent_ = mkdir(parent.c_str(), 0755) == 0;
  std::string path = parent + "/" + prefix + "_XXXXXX";
  // mkdtemp fills in the X's in place. On failure path_ stays empty, and Write then returns "".
  if (mkdtemp(path.data()) != nullptr) {
    path_ = std::move(path);
  } else if (made_parent_) {
    rmdir(parent.c_str());
    made_parent_ = false;
  }
}

ImageDirectory::~ImageDirectory() {
  // Only files recorded by Write are unlinked; anything else left inside makes the rmdir calls
  // below fail.
  for (const std::string& file : files_) unlink(file.c_str());
  if (!path_.empty()) rmdir(path_.c_str());
  // Fails, leaving it, when others put something there meanwhile.
  if (made_parent_) rmdir(parent_.c_str());
}

std::string ImageDirectory::Write(const std::string& name,
                                  const std::string& bytes) {
  if (path_.empty()) return "";
  const std::string file = path_ + "/" + name;
  // Writing the same name twice records it once, so the destructor unlinks it once.
  if (std::find(files_.begin(), files_.end(), file) == files_.end()) {
    files_.push_back(file);
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  // The stream state is checked after close, so a failed flush also yields "".
  return out ? file : "";
}

RgbaImage ReadBmp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
  RgbaImage image;
  // Any rejected file returns the default-constructed image.
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return image;
  const uint32_t offset = Le(b, 10, 4);
  const int32_t width = static_cast<int32_t>(Le(b, 18, 4));
  const int32_t signed_height = static_cast<int32_t>(Le(b, 22, 4));
  const int bits = static_cast<int>(Le(b, 28, 2));
  const uint32_t compression = Le(b, 30, 4);
  const int height = std::abs(signed_height);
  // BI_RGB, or BI_BITFIELDS with the usual masks for 32 bits.
  if (width <= 0 || height == 0 || (bits != 24 && bits != 32) ||
      (compression != 0 && compression != 3)) {
    return image;
  }
  // Rows are padded to 4 bytes: width 3 at 24 bits is 9 bytes, stored as 12.
  const size_t stride = (static_cast<size_t>(width) * bits / 8 + 3) & ~3u;
  // Ensures every row lies inside the file before any pixel is read.
  if (offset + stride * height > b.size()) return image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    // Bottom-up unless the height is negative.
    const int row = signed_height > 0 ? height - 1 - y : y;
    const uint8_t* src = &b[offset + stride * row];
    uint8_t* dst = &image.pixels[static_cast<size_t>(y) * width * 4];
    for (int x = 0; x < width; ++x, src += bits / 8, dst += 4) {
      // The file stores blue, green, red. With 32 bits, the fourth byte is skipped and alpha is
      // set opaque.
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst[3] = 255;
    }
  }
  return image;
}

RgbaImage PlaceInFrame(const RgbaImage& image, int width, int height) {
  RgbaImage frame;
  frame.width = width;
  frame.height = height;
  frame.pixels.resize(static_cast<size_t>(width) * height * 4);
  // Centers the image; when it is larger than the frame, `left` or `top` is negative and it is
  // cropped.
  const int left = (width - image.width) / 2;
  const int top = (height - image.height) / 2;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Border pixels reflect the image. Frame width 320 with image width 200 gives left = 60, so
      // x = 0 reads image column Mirror(-60, 200) = 59.
      std::memcpy(&frame.pixels[(static_cast<size_t>(y) * width + x) * 4],
                  image.at(Mirror(x - left, image.width),
                           Mirror(y - top, image.height)),
                  4);
    }
  }
  return frame;
}

EglHost::EglHost() {
  auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  // Each failed step returns early, before the later handles are made.
  if (get_platform_display == nullptr) return;
  display_ = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA,
                                  EGL_DEFAULT_DISPLAY, nullptr);
  EGLint major = 0, minor = 0;
  if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, &major, &minor)) {
    return;
  }
  const EGLint config_attributes[] = {EGL_RENDERABLE_TYPE,
                                      EGL_OPENGL_ES3_BIT_KHR,
                                      EGL_SURFACE_TYPE,
                                      EGL_PBUFFER_BIT,
                                      EGL_RED_SIZE,
                                      8,
                                      EGL_GREEN_SIZE,
                                      8,
                                      EGL_BLUE_SIZE,
                                      8,
                                      EGL_ALPHA_SIZE,
                                      8,
                                      EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  if (!eglChooseConfig(display_, config_attributes, &config, 1, &count) ||
      count == 0) {
    return;
  }
  // The bound API decides the kind of context eglCreateContext makes, so it must come first.
  eglBindAPI(EGL_OPENGL_ES_API);
  // The 1x1 pbuffer exists only so the context can be made current without a window.
  const EGLint surface_attributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  surface_ = eglCreatePbufferSurface(display_, config, surface_attributes);
  const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
  context_ =
      eglCreateContext(display_, config, EGL_NO_CONTEXT, context_attributes);
}

EglHost::~EglHost() {
  // A context current on this thread is released before it is destroyed.
  if (eglGetCurrentContext() == context_) Release();
  if (surface_ != EGL_NO_SURFACE) eglDestroySurface(display_, surface_);
  if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
}

bool EglHost::MakeCurrent() const {
  return eglMakeCurrent(display_, surface_, surface_, context_);
}

void EglHost::Release() const {
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

GLuint MakeTexture(const RgbaImage& image) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width, image.height, 0,
               GL_RGBA, GL_UNSIGNED_BYTE, image.pixels.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  // Any error leaves no texture and returns 0.
  if (glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &texture);
    return 0;
  }
  // Completes the upload before the texture is handed on, so another context reading it sees its
  // pixels.
  glFinish();
  return texture;
}

// Reads through a temporary framebuffer and then restores the caller's binding. An incomplete
// framebuffer gives the default image. `width` and `height` must match the texture.
RgbaImage ReadTexture(GLuint texture, int width, int height) {
  RgbaImage image;
  GLint previous = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
  GLuint framebuffer = 0;
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                         texture, 0);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<size_t>(width) * height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.pixels.data());
  }
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
  glDeleteFramebuffers(1, &framebuffer);
  return image;
}

double MeanAbsDiff(const RgbaImage& a, const RgbaImage& b, int x0, int y0,
                   int x1, int y1) {
  if (a.width != b.width || a.height != b.height || x1 <= x0 || y1 <= y0) {
    // -1 marks mismatched sizes or an empty region.
    return -1;
  }
  double sum = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      for (int c = 0; c < 3; ++c) {
        sum += std::abs(static_cast<int>(a.at(x, y)[c]) - b.at(x, y)[c]);
      }
    }
  }
  // Averages over RGB only, ignoring alpha: one pixel off by 30 in red within a 2x1 region gives
  // 30 / (3 * 2 * 1) = 5.
  return sum / (3.0 * (x1 - x0) * (y1 - y0));
}

}  // namespace quelvin::testing
