#ifndef SORVANE_GL_REQUEST_GPU_INFO_H_
#define SORVANE_GL_REQUEST_GPU_INFO_H_

#include "absl/status/status.h"
#include "sorvane/common/gpu_info.h"

namespace sorvane {
namespace gl {

// Describes the GPU of the current GL context: the vendor and model from
// GL_RENDERER under the OpenGL interface, and the OpenGL record (version,
// renderer and vendor strings, extensions, compute limits).
// FailedPrecondition without a current context.
absl::Status RequestGpuInfo(GpuInfo *gpu_info);

}  // namespace gl
}  // namespace sorvane

#endif  // SORVANE_GL_REQUEST_GPU_INFO_H_
