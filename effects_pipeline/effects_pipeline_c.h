/* C interface of the camera effects pipeline.
 *
 * The host hands the library its OpenGL ES context once, then camera frames
 * as GL textures; the selected effects (background blur, background
 * replacement, portrait relighting) are rendered on the GPU and every
 * rendered frame comes back through the rendered-image observer.
 *
 * A typical host:
 *
 *   void* p = quelvin_ml_effects_CreateEffectsPipeline(egl_context, dir);
 *   quelvin_ml_effects_SetRenderedImageObserver(p, host, OnFrame);
 *   quelvin_ml_effects_SetEffect(p, &config, OnEffectSet);
 *   ... after OnEffectSet was called:
 *   quelvin_ml_effects_ProcessFrame(p, timestamp_us, texture, w, h);
 *   ...
 *   quelvin_ml_effects_DeleteEffectsPipeline(p);
 *
 * Failures are reported as a null handle, a false result, a false
 * completion or an error line through the log observer; the library keeps
 * no error state to query. No function ends the host's process or lets an
 * exception out.
 *
 * Threads: every function may be called from any host thread; a handle
 * must not be used once its delete call has started. Callbacks arrive on the
 * library's threads, as noted per callback, and no lock of the pipeline is
 * held while one runs. A callback may call back into the library, except
 * that deleting the pipeline, waiting on it or changing its log observer from
 * inside one of its own callbacks (or from any log observer) is refused with
 * an error line, since those calls would wait for the callback itself.
 *
 * Compiles as C and as C++. */
#ifndef EFFECTS_PIPELINE_EFFECTS_PIPELINE_C_H_
#define EFFECTS_PIPELINE_EFFECTS_PIPELINE_C_H_

#include "effects_pipeline/effects/effects_config.h"

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Severity of a log line; the values are fixed. */
#ifdef __cplusplus
typedef enum quelvin_ml_effects_LogSeverity : int {
#else
typedef enum quelvin_ml_effects_LogSeverity {
#endif
  QUELVIN_ML_EFFECTS_LOG_INFO = 0,
  QUELVIN_ML_EFFECTS_LOG_WARNING = 1,
  QUELVIN_ML_EFFECTS_LOG_ERROR = 2,
  QUELVIN_ML_EFFECTS_LOG_FATAL = 3,
} quelvin_ml_effects_LogSeverity;

/* Receives a rendered frame: the timestamp (microseconds) of the input frame
 * that produced it and a GL_TEXTURE_2D texture of the pipeline. The texture
 * is valid only during the call, which runs on a graph thread with the
 * pipeline's own GL context (shared with the host's) current. */
typedef void (*quelvin_ml_effects_FrameObserverCallback)(void* context,
                                                         int64_t timestamp_us,
                                                         uint32_t texture,
                                                         uint32_t width,
                                                         uint32_t height);

/* Outcome of one set-effect call. */
typedef void (*quelvin_ml_effects_SetEffectCallback)(bool success);

/* One log line of the library: `message` points at the text after the
 * prefix (severity, time, thread, source location) and holds `length`
 * characters; it is followed by a newline, not by a NUL, and is valid only
 * during the call. Called on whichever thread logs. */
typedef void (*quelvin_ml_effects_LogObserverCallback)(
    quelvin_ml_effects_LogSeverity severity, const char* message,
    size_t length);

#ifdef __cplusplus
typedef quelvin::EffectsConfig quelvin_ml_effects_EffectsConfig;
#else
typedef EffectsConfig quelvin_ml_effects_EffectsConfig;
#endif

/* Creates a pipeline whose own GL context shares `gl_context`, the host's
 * EGLContext, which must stay alive until the pipeline is deleted.
 * `caching_dir` is where GPU programs are cached between runs; null is the
 * empty string. Returns the handle, owned by the host until passed to
 * quelvin_ml_effects_DeleteEffectsPipeline, or null when `gl_context` is null
 * or no context sharing it can be made. The pipeline accepts observers at
 * once, frames only after its first set-effect call has completed. */
void* quelvin_ml_effects_CreateEffectsPipeline(void* gl_context,
                                               const char* caching_dir);

/* Stops processing (frames still queued may or may not reach the observer
 * before this returns; none does after), waits for the library's threads
 * and releases everything; the handle is invalid afterwards. Null does
 * nothing. It then gives the free memory of malloc's arenas back to the
 * system (malloc_trim). That acts on the whole process: the host's own
 * freed memory goes too, and each arena is locked while it is trimmed, so
 * the host's threads that allocate meanwhile wait. A set-effect call not
 * refused at once does the same, on the library thread that completes it. */
void quelvin_ml_effects_DeleteEffectsPipeline(void* pipeline);

/* Queues the host's `texture` (an RGBA8 GL_TEXTURE_2D of `width` x `height`)
 * taken at `timestamp_us`. The texture is neither copied nor owned: the host
 * keeps it unchanged until the frame's rendered image arrived or
 * quelvin_ml_effects_Wait returned. True means queued; a frame that fails
 * later only produces an error line. False, with nothing queued, before the
 * first set-effect call completed and for a null handle, a zero size or a
 * timestamp outside the graph's range. */
bool quelvin_ml_effects_ProcessFrame(void* pipeline, int64_t timestamp_us,
                                     uint32_t texture, uint32_t width,
                                     uint32_t height);

/* Blocks until every frame queued before the call has entered the graph and
 * the graph is idle. False only for a null handle or when called from inside
 * one of the pipeline's callbacks. */
bool quelvin_ml_effects_Wait(void* pipeline);

/* Stored only: no segmentation mask is ever delivered. Same rules as
 * quelvin_ml_effects_SetRenderedImageObserver. */
bool quelvin_ml_effects_SetSegmentationMaskObserver(
    void* pipeline, void* context,
    quelvin_ml_effects_FrameObserverCallback callback);

/* Sets the observer of rendered frames; `context` is passed back unchanged
 * and a null `context` sets no observer. Replaces an earlier one. Refused
 * (false, error line, earlier observer kept) once a frame was accepted. */
bool quelvin_ml_effects_SetRenderedImageObserver(
    void* pipeline, void* context,
    quelvin_ml_effects_FrameObserverCallback callback);

/* Selects the effects. `config` is read during the call only. `completion`
 * (may be null) is called exactly once: with false before this returns when
 * the effect can be neither re-tuned nor built (or for a null handle or
 * configuration), otherwise later, on a library thread, with the outcome of
 * loading it. A newer call supersedes one still loading, whose completion
 * then receives false. */
void quelvin_ml_effects_SetEffect(
    void* pipeline, const quelvin_ml_effects_EffectsConfig* config,
    quelvin_ml_effects_SetEffectCallback completion);

/* Forwards every line the library logs, from every thread and every
 * pipeline, to `callback` until it is replaced, removed with null, or the
 * pipeline is deleted. */
void quelvin_ml_effects_SetLogObserver(
    void* pipeline, quelvin_ml_effects_LogObserverCallback callback);

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef __cplusplus
namespace quelvin {
#endif

/* A GL_TEXTURE_2D texture and its size. */
typedef struct GlImageFrame {
  uint32_t texture;
  uint32_t width;
  uint32_t height;
} GlImageFrame;

#ifdef __cplusplus

// A host's frame observer: its context and callback. Set exactly when the
// context is non-null.
class RenderedImageObserver {
 public:
  RenderedImageObserver() = default;
  RenderedImageObserver(void* context,
                        quelvin_ml_effects_FrameObserverCallback callback)
      : context_(context), callback_(callback) {}

  bool is_set() const { return context_ != nullptr; }

  // Calls the callback on this thread; does nothing when not set.
  void OnImageProcessed(int64_t timestamp_us, const GlImageFrame& frame) const {
    if (context_ == nullptr || callback_ == nullptr) return;
    callback_(context_, timestamp_us, frame.texture, frame.width, frame.height);
  }

 private:
  void* context_ = nullptr;
  quelvin_ml_effects_FrameObserverCallback callback_ = nullptr;
};

// Stored, never called: no mask reaches the host.
class SegmentationMaskObserver {
 public:
  SegmentationMaskObserver() = default;
  SegmentationMaskObserver(void* context,
                           quelvin_ml_effects_FrameObserverCallback callback)
      : context_(context), callback_(callback) {}

  bool is_set() const { return context_ != nullptr; }

 private:
  void* context_ = nullptr;
  [[maybe_unused]] quelvin_ml_effects_FrameObserverCallback callback_ = nullptr;
};

}  // namespace quelvin
#endif

#endif /* EFFECTS_PIPELINE_EFFECTS_PIPELINE_C_H_ */
