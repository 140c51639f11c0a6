#ifndef SORVANE_GL_GL_OPERATION_H_
#define SORVANE_GL_GL_OPERATION_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/task/glsl_finishing.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/gl/gl_buffer.h"
#include "sorvane/gl/gl_program.h"
#include "sorvane/gl/gl_tensor.h"

namespace sorvane {
namespace gl {

// Compiled programs of one context (or share group) by shader text: equal
// texts share one program. Use it with its context current.
class ProgramCache {
 public:
  // The program of `text`, compiled and linked on first request.
  // `compiled` tells whether this call compiled it.
  absl::StatusOr<std::shared_ptr<const GlProgram>> GetOrCompile(
      const std::string &text, bool *compiled = nullptr);
  size_t size() const;

 private:
  mutable absl::Mutex mutex_;
  std::map<std::string, std::shared_ptr<const GlProgram>> programs_
      ABSL_GUARDED_BY(mutex_);
};

// The cache of the project GlContext current on this thread, made with it
// and destroyed with it; null when no project context is current.
ProgramCache *GetProgramCacheForCurrentContext();

// One kernel object of the engine as one OpenGL ES 3.1 compute dispatch: its
// text finished for GLES, its arguments bound from the finisher's layout.
// Every device limit is checked by name before GL sees the kernel. Built and
// dispatched with its context current, on one thread at a time.
class GlOperation {
 public:
  explicit GlOperation(std::unique_ptr<GPUOperation> operation);
  GlOperation(GlOperation &&) = default;
  GlOperation &operator=(GlOperation &&) = default;
  GlOperation(const GlOperation &) = delete;
  GlOperation &operator=(const GlOperation &) = delete;

  // Assembles the kernel for `gpu_info` (an OpenGL record filled by
  // RequestGpuInfo), refuses what the back end cannot bind and what exceeds
  // the device's binding limits, and makes the argument objects.
  absl::Status Init(const GpuInfo &gpu_info);
  absl::Status SetSrcTensor(GlSpatialTensor *tensor, int index);
  absl::Status SetDstTensor(GlSpatialTensor *tensor, int index);
  // With every tensor set: the grid, the first work group of the possible
  // dispatches, the work-group limits, the finished text and its program
  // (through `cache` when given).
  absl::Status Compile(ProgramCache *cache = nullptr);
  // The same with a work-group size of the caller's.
  absl::Status CompileWithWorkGroupSize(const Vec3<int> &work_group_size,
                                        ProgramCache *cache = nullptr);
  // Binds the arguments (storage ranges, uniform blocks, the scalar block,
  // samplers), dispatches, and issues the memory barrier that later
  // kernels, copies and read-backs wait on.
  absl::Status Dispatch();

  GPUOperation &operation() { return *operation_; }
  const std::string &text() const { return text_; }
  // Whether Compile compiled the program (not taken from the cache), and
  // how long that took.
  bool compiled_program() const { return compiled_program_; }
  double compile_ms() const { return compile_ms_; }

 private:
  absl::Status Refusal(absl::StatusCode code, absl::string_view message) const;
  absl::Status CheckBindingLimits(const GlslShader &shader,
                                  const Arguments &args) const;
  absl::Status SetResources(const std::string &name,
                            const GlResourcesWithValue &resources);
  absl::Status Bind();

  std::unique_ptr<GPUOperation> operation_;
  GpuInfo gpu_info_;
  std::vector<std::unique_ptr<GlArgumentObject>> objects_;
  // Clones of the reference descriptors, by reference name.
  std::map<std::string, std::unique_ptr<GPUObjectDescriptor>> object_refs_;
  // Bound resources by "object_field" name.
  std::map<std::string, GlBuffer> buffers_;
  std::map<std::string, GlTextureBinding> textures_;
  GlslShader shader_;
  std::string text_;
  std::shared_ptr<const GlProgram> program_;
  GlBuffer scalar_block_;
  bool compiled_program_ = false;
  double compile_ms_ = 0.0;
};

}  // namespace gl
}  // namespace sorvane

#endif  // SORVANE_GL_GL_OPERATION_H_
