#ifndef UTIL_TFLITE_OPENCL_ON_OPENGL_H_
#define UTIL_TFLITE_OPENCL_ON_OPENGL_H_

// A request for the GPU inference API's OpenCL back end where no OpenCL
// environment exists runs on its OpenGL back end instead, as every caller
// that builds a TFLite GPU runner (or expands a node into one) does.

#include "absl/strings/string_view.h"

namespace tflite {
namespace gpu {

// True when `opencl_requested` and this system cannot give OpenCL: the
// caller then asks for OpenGL and drops what serves OpenCL only (its disk
// caches). Logs the one warning "OpenCL is not available; running <what>
// on OpenGL (requested api OPENCL)"; callers call it once per node.
bool OpenClRequestRunsOnOpenGl(bool opencl_requested, absl::string_view what);

}  // namespace gpu
}  // namespace tflite

#endif  // UTIL_TFLITE_OPENCL_ON_OPENGL_H_
