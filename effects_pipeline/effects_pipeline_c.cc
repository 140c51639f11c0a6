/*
 * Implements the extern "C" entry points of the effects interface. Each one casts the host's
 * opaque handle back to an EffectsPipeline and forwards the call. Every body runs inside NoThrow,
 * so a C++ exception becomes an error line and a null or false result instead of reaching the
 * host. A null handle is reported by Pipeline under the C function's name and makes the forwarding
 * calls return false. SetEffect itself completes its callback with false for a null handle or
 * configuration.
 */
#include "effects_pipeline/effects_pipeline_c.h"

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include "compat/log/log.h"
#include "effects_pipeline/effects_pipeline.h"

namespace quelvin {
namespace {

// Only logs. The cast pointer is returned even when null, so each caller tests it itself.
EffectsPipeline* Pipeline(void* handle, const char* function) {
  if (handle == nullptr) LOG(ERROR) << function << ": the pipeline is null.";
  return static_cast<EffectsPipeline*>(handle);
}

// No exception may reach the host (bad_alloc, for one): `f`'s result, or
// after an error line a value-initialized one (null, false).
template <typename F, typename R = std::invoke_result_t<F>>
R NoThrow(const char* function, F f) {
  try {
    return f();
  } catch (const std::exception& e) {
    LOG(ERROR) << function << ": " << e.what();
  } catch (...) {
    LOG(ERROR) << function << ": unknown exception.";
  }
  // For a void body R is void and this returns nothing; for bool it is false, for void* null.
  return R();
}

}  // namespace
}  // namespace quelvin

using quelvin::EffectsPipeline;
using quelvin::NoThrow;
using quelvin::Pipeline;

extern "C" {

void* quelvin_ml_effects_CreateEffectsPipeline(void* gl_context,
                                               const char* caching_dir) {
  // Taken outside the lambda because __func__ inside it would name the lambda's operator(), not
  // the C function.
  const char* function = __func__;
  return NoThrow(function, [&]() -> void* {
    // The host owns the released pointer until it passes it back to DeleteEffectsPipeline, which
    // hands it to Destroy.
    return EffectsPipeline::Create(gl_context, caching_dir).release();
  });
}

void quelvin_ml_effects_DeleteEffectsPipeline(void* pipeline) {
  const char* function = __func__;
  NoThrow(function, [&] {
    // No Pipeline check here, since Destroy ignores null, so a null handle logs no line.
    EffectsPipeline::Destroy(static_cast<EffectsPipeline*>(pipeline));
  });
}

bool quelvin_ml_effects_ProcessFrame(void* pipeline, int64_t timestamp_us,
                                     uint32_t texture, uint32_t width,
                                     uint32_t height) {
  const char* function = __func__;
  return NoThrow(function, [&] {
    EffectsPipeline* p = Pipeline(pipeline, function);
    // Short-circuits, so a null handle returns false without building a frame.
    return p != nullptr &&
           p->ProcessFrame(timestamp_us,
                           quelvin::GlImageFrame{texture, width, height});
  });
}

bool quelvin_ml_effects_Wait(void* pipeline) {
  const char* function = __func__;
  return NoThrow(function, [&] {
    EffectsPipeline* p = Pipeline(pipeline, function);
    return p != nullptr && p->Wait();
  });
}

bool quelvin_ml_effects_SetSegmentationMaskObserver(
    void* pipeline, void* context,
    quelvin_ml_effects_FrameObserverCallback callback) {
  const char* function = __func__;
  return NoThrow(function, [&] {
    EffectsPipeline* p = Pipeline(pipeline, function);
    return p != nullptr && p->SetSegmentationMaskObserver(context, callback);
  });
}

bool quelvin_ml_effects_SetRenderedImageObserver(
    void* pipeline, void* context,
    quelvin_ml_effects_FrameObserverCallback callback) {
  const char* function = __func__;
  return NoThrow(function, [&] {
    EffectsPipeline* p = Pipeline(pipeline, function);
    return p != nullptr && p->SetRenderedImageObserver(context, callback);
  });
}

void quelvin_ml_effects_SetEffect(
    void* pipeline, const quelvin_ml_effects_EffectsConfig* config,
    quelvin_ml_effects_SetEffectCallback completion) {
  const char* function = __func__;
  NoThrow(function, [&] {
    // Wrapped only when non-null, so a null C completion stays an empty std::function and is never
    // called.
    EffectsPipeline::SetEffectCompletion done;
    if (completion != nullptr) {
      done = [completion](bool success) { completion(success); };
    }
    EffectsPipeline* p = Pipeline(pipeline, function);
    // Logged only for a valid handle: a null handle and a null configuration together yield just
    // the pipeline-null line.
    if (p != nullptr && config == nullptr) {
      LOG(ERROR) << "SetEffect: the configuration is null.";
    }
    if (p == nullptr || config == nullptr) {
      // Refused requests complete with false before returning, which keeps the
      // one-call-per-request rule.
      if (done) done(false);
      return;
    }
    p->SetEffect(*config, std::move(done));
  });
}

void quelvin_ml_effects_SetLogObserver(
    void* pipeline, quelvin_ml_effects_LogObserverCallback callback) {
  const char* function = __func__;
  NoThrow(function, [&] {
    EffectsPipeline* p = Pipeline(pipeline, function);
    if (p != nullptr) p->SetLogObserver(callback);
  });
}

}  // extern "C"
