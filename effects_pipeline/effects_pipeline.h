#ifndef EFFECTS_PIPELINE_EFFECTS_PIPELINE_H_
#define EFFECTS_PIPELINE_EFFECTS_PIPELINE_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "effects_pipeline/effects/effects_config.h"
#include "effects_pipeline/effects_pipeline_c.h"

namespace ombrix::effect {
class Effect;
}  // namespace ombrix::effect

namespace quelvin {

// The object behind one handle of the effects C interface: takes the host's
// camera textures, runs them through the effect graph of the last set effect
// and hands every rendered frame to the rendered-image observer. Made only by
// Create; deleted through Destroy.
//
// Thread-safe. Host callbacks are never made while a lock of the pipeline
// is held, except log lines written while a set-effect request is applied.
// Destroying, waiting and changing the log observer from inside one of the
// pipeline's callbacks (or from any log observer) would wait for the
// callback itself: those calls log an error and return instead; so does
// every call made while the pipeline is being destroyed.
class EffectsPipeline {
 public:
  using SetEffectCompletion = std::function<void(bool)>;

  // Null (logged) when `gl_context` is null or no GL context sharing it can
  // be made. A null `caching_dir` is the empty string.
  static std::unique_ptr<EffectsPipeline> Create(void* gl_context,
                                                 const char* caching_dir);

  // Deletes `pipeline` unless called from inside one of its callbacks or a
  // log observer, which is logged and leaves it alive. Null does nothing.
  static void Destroy(EffectsPipeline* pipeline);

  virtual ~EffectsPipeline() = default;

  // False before the first set-effect request completed in the processor;
  // false (logged) for a frame of no size or larger than the GL context
  // allows, a reserved timestamp, a timestamp not above the last accepted
  // one, and while the running effect's graph has failed (until the next
  // set-effect request loads a new one). Otherwise the texture is queued
  // without copy or ownership and true is returned.
  virtual bool ProcessFrame(int64_t timestamp_us,
                            const GlImageFrame& frame) = 0;
  // True once every frame queued before entered the graph and the graph is
  // idle; false (logged) from inside a callback.
  virtual bool Wait() = 0;
  virtual bool SetSegmentationMaskObserver(
      void* context, quelvin_ml_effects_FrameObserverCallback callback) = 0;
  virtual bool SetRenderedImageObserver(
      void* context, quelvin_ml_effects_FrameObserverCallback callback) = 0;
  // `completion` (may be empty) is called once: false on this thread when
  // the effect can be neither re-tuned nor built, otherwise later with the
  // outcome of loading it, on the load-queue thread. Requests are applied
  // one at a time, whole, in the order they are taken; one made from a log
  // observer while another is applied waits in line and is applied (and,
  // when refused, completed) by the thread applying the others.
  virtual void SetEffect(const EffectsConfig& config,
                         SetEffectCompletion completion) = 0;
  // Null removes this pipeline's log observer.
  virtual void SetLogObserver(
      quelvin_ml_effects_LogObserverCallback callback) = 0;

 protected:
  friend class EffectsPipelineTestPeer;

  // Whether this thread is inside one of this pipeline's callbacks or in a
  // log observer.
  virtual bool InCallback() const = 0;
  // The effect the processor runs (null when none) and the configuration
  // recorded for the last accepted request; for tests.
  virtual std::shared_ptr<ombrix::effect::Effect> RunningEffect() = 0;
  virtual EffectsConfig RecordedConfig() = 0;
};

}  // namespace quelvin

#endif  // EFFECTS_PIPELINE_EFFECTS_PIPELINE_H_
