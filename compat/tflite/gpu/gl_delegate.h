#ifndef COMPAT_TFLITE_GPU_GL_DELEGATE_H_
#define COMPAT_TFLITE_GPU_GL_DELEGATE_H_

// The OpenGL ES delegate of TensorFlow Lite over the engine's GLES compute
// back end. The largest part of a model that the engine takes runs as one
// GL program; the rest stays on the runtime's CPU kernels, and the nodes
// left out are reported through the interpreter's error reporter.
//
// Threads and contexts: create the delegate with a GL context current (the
// project's GlContext, whose share group it keeps); every later call needs
// that context, or one of its share group, current, except Delete, which
// goes through the kept context when none is.
//
// Tensors bound with TfLiteGpuDelegateBindBufferToTensor are read and
// written in place in the caller's GL buffers (float32; DHWC4 at 4 channels
// and batch 1, dense BHWC otherwise), never in their CPU memory, so a
// binding of a tensor that nodes left on the CPU read or write is refused;
// the other tensors of the delegated part are copied from and into their
// CPU memory on every run.
//
// A run that fails returns kTfLiteError with the reason reported. The
// interpreter's CPU fallback then re-runs the model on the CPU and drops the
// delegate for good: bound outputs are never written again, so callers treat
// such an interpreter as broken.
//
// Internal to the library: not part of its public C interface.

#include <stdint.h>

#include "compat/tflite/c_api.h"
#include "gpu/gl_base.h"

#ifdef __cplusplus
extern "C" {
#endif

enum TfLiteGlObjectType {
  TFLITE_GL_OBJECT_TYPE_FASTEST = 0,
  TFLITE_GL_OBJECT_TYPE_TEXTURE = 1,
  TFLITE_GL_OBJECT_TYPE_BUFFER = 2,
};

typedef struct {
  // Nonzero: float16 arithmetic where the device has it explicitly.
  int32_t precision_loss_allowed;
  // A TfLiteGlObjectType; only buffers exist here, so TEXTURE is refused.
  int32_t preferred_gl_object_type;
  // Must be 0: the batch is fixed when the program is built.
  int32_t dynamic_batch_enabled;
  // A hint; weights are always part of the built program.
  int32_t inline_parameters;
} TfLiteGlCompileOptions;

typedef struct {
  // Unused; may be null.
  const uint8_t* metadata;
  TfLiteGlCompileOptions compile_options;
} TfLiteGpuDelegateOptions;

// Precision kept, fastest objects, no dynamic batch, no inlining.
TfLiteGpuDelegateOptions TfLiteGpuDelegateOptionsDefault(void);

// Null, with a log line naming the refused field or the missing context,
// when the options or the current context do not allow a delegate. Null
// options mean the defaults.
TfLiteDelegate* TfLiteGpuDelegateCreate(
    const TfLiteGpuDelegateOptions* options);

// Binds the caller's GL shader-storage buffer to the tensor. Taken until the
// delegate is applied to an interpreter, refused after; applying refuses
// bindings that do not fit the delegated part.
TfLiteStatus TfLiteGpuDelegateBindBufferToTensor(TfLiteDelegate* delegate,
                                                 GLuint buffer,
                                                 int tensor_index);

// Releases the delegate and its GL objects, after the interpreters using it.
void TfLiteGpuDelegateDelete(TfLiteDelegate* delegate);

#ifdef __cplusplus
}  // extern "C"

#include "sorvane/common/gpu_api.h"

namespace tflite::gpu::gl {

// The engine's inference options the delegate builds with.
::sorvane::InferenceOptions GlDelegateInferenceOptions(
    const TfLiteGpuDelegateOptions& options);

// What the delegate copied between CPU memory and the GPU, for tests.
struct GlDelegateCopies {
  int64_t host_inputs = 0;
  int64_t host_outputs = 0;
};
GlDelegateCopies GetGlDelegateCopies(const TfLiteDelegate* delegate);

// Test seams, process-wide: the options of the delegate created last, and
// the next `runs` runs of any delegate failing as a lost GPU would make them.
TfLiteGpuDelegateOptions LastGlDelegateOptionsForTest();
void FailGlDelegateRunsForTest(int runs);

}  // namespace tflite::gpu::gl
#endif

#endif  // COMPAT_TFLITE_GPU_GL_DELEGATE_H_
