/*
 * Decides whether a request for OpenCL must run on OpenGL because OpenCL is unavailable, and warns
 * each time it does.
 */
#include "util/tflite/opencl_on_opengl.h"

#include "compat/log/log.h"
#include "sorvane/cl/api.h"

namespace tflite {
namespace gpu {

bool OpenClRequestRunsOnOpenGl(bool opencl_requested, absl::string_view what) {
  if (!opencl_requested || ::sorvane::cl::IsOpenClAvailable()) return false;
  LOG(WARNING) << "OpenCL is not available; running " << what
               << " on OpenGL (requested api OPENCL)";
  return true;
}

}  // namespace gpu
}  // namespace tflite
