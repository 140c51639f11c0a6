#include "effects_pipeline/effects_pipeline.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/call_once.h"
#include "absl/base/thread_annotations.h"
#include "absl/flags/flag.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/blocking_counter.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "compat/log/log.h"
#include "compat/log/log_sink.h"
#include "compat/log/log_sink_registry.h"
#include "effect/effect.h"
#include "effect/processor_types.h"
#include "effect/status_kinds.h"
#include "effect/video_processor.h"
#include "effects_pipeline/effects/effects_config_util.h"
#include "effects_pipeline/effects/effects_library.h"
#include "effects_pipeline/utils/resource_loader.h"
#include "framework/packet.h"
#include "framework/resource_util.h"
#include "framework/timestamp.h"
#include "gpu/gl_base.h"
#include "gpu/gl_context.h"
#include "gpu/gl_texture_buffer.h"
#include "gpu/gl_texture_view.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_buffer_format.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_service.h"
#include "sorvane/pelkar/orvanta/pelkar_model.h"
#include "thread/thread_flags.h"

namespace quelvin {
namespace {

using ombrix::effect::Effect;

// What this thread is calling back into: the pipelines whose callbacks are
// on its stack, and how many log observers.
struct ThreadCallbacks {
  std::vector<const EffectsPipeline*> pipelines;
  int log_observers = 0;
  // The pipelines whose set-effect requests this thread is applying.
  std::vector<const EffectsPipeline*> applying;
};
ThreadCallbacks& CurrentCallbacks() {
  thread_local ThreadCallbacks callbacks;
  return callbacks;
}

// Marks the calling thread as inside a callback of `pipeline`.
class CallbackScope {
 public:
  explicit CallbackScope(const EffectsPipeline* pipeline) {
    CurrentCallbacks().pipelines.push_back(pipeline);
  }
  ~CallbackScope() { CurrentCallbacks().pipelines.pop_back(); }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};

// Forwards every line of the process to the host's log observer. The
// registry calls sinks under its lock, so nothing that adds or removes a
// sink may run inside the callback (see InCallback).
class LogSink : public absl::LogSink {
 public:
  explicit LogSink(quelvin_ml_effects_LogObserverCallback callback)
      : callback_(callback) {
    absl::AddLogSink(this);
  }
  ~LogSink() override { absl::RemoveLogSink(this); }

  void Send(const absl::LogEntry& entry) override {
    // The text after the prefix; the newline follows it in the entry.
    const absl::string_view text = entry.text_message();
    ++CurrentCallbacks().log_observers;
    callback_(static_cast<quelvin_ml_effects_LogSeverity>(entry.log_severity()),
              text.data(), text.size());
    --CurrentCallbacks().log_observers;
  }
  void Flush() override {}

 private:
  const quelvin_ml_effects_LogObserverCallback callback_;
};

// Failed frames come in runs (a frames-in-flight limit, a graph that has
// failed): one line a second at most, with the number of frames that failed
// since the last line. Waits on a failed graph share the limit.
class FrameFailureLog {
 public:
  void Report(const absl::Status& status) { Note(status, 1); }
  void ReportWait(const absl::Status& status) { Note(status, 0); }

  // The failures not yet reported, now: no failed frame goes unreported.
  void Flush() {
    int64_t count = 0;
    std::string message;
    {
      absl::MutexLock lock(&mu_);
      if (count_ == 0) return;
      count = std::exchange(count_, 0);
      message = last_message_;
    }
    Write(message, count);
  }

 private:
  void Note(const absl::Status& status, int64_t frames) {
    int64_t count = 0;
    {
      absl::MutexLock lock(&mu_);
      count_ += frames;
      last_message_ = std::string(status.message());
      const absl::Time now = absl::Now();
      if (now - last_line_ < absl::Seconds(1)) return;
      last_line_ = now;
      count = std::exchange(count_, 0);
    }
    Write(status.message(), count);
  }

  static void Write(absl::string_view message, int64_t count) {
    if (count == 0) {
      LOG(ERROR) << "STATUS WAS NOT OK: " << message;
      return;
    }
    LOG(ERROR) << "STATUS WAS NOT OK: " << message << " (" << count
               << (count == 1 ? " frame" : " frames")
               << " failed since the last report)";
  }

  absl::Mutex mu_;
  absl::Time last_line_ ABSL_GUARDED_BY(mu_) = absl::InfinitePast();
  int64_t count_ ABSL_GUARDED_BY(mu_) = 0;
  std::string last_message_ ABSL_GUARDED_BY(mu_);
};

EffectsConfig DefaultConfig() {
  EffectsConfig config;
  std::memset(&config, 0, sizeof(config));
  config.blur_level = kMedium;
  config.segmentation_delegate = kGpu;
  config.relighting_delegate = kGpu;
  config.segmentation_gpu_api = kVulkan;
  config.relighting_gpu_api = kOpenCL;
  config.max_frames_in_flight = 2;
  config.auto_light_pos = true;
  config.segmentation_model_type = kHd;
  std::strcpy(config.background_image_asset, "/tavorodata/bg.png");
  config.light_intensity = 1.7f;
  return config;
}

class EffectsPipelineImpl : public EffectsPipeline {
 public:
  EffectsPipelineImpl(void* gl_context, std::string caching_dir)
      : host_gl_context_(gl_context), caching_dir_(std::move(caching_dir)) {}

  ~EffectsPipelineImpl() override {
    // Callbacks that the stop still delivers (set-effect completions, frames
    // passing through) may call back in: they are refused from here on.
    deleting_.store(true);
    if (processor_ != nullptr) {
      absl::BlockingCounter stopped(1);
      processor_->StopProcessing([&stopped] { stopped.DecrementCount(); });
      stopped.Wait();
      processor_.reset();
    }
    // Requests that waited in line for an applier that never came.
    std::deque<Request> unapplied;
    {
      absl::MutexLock lock(&pending_mu_);
      unapplied.swap(pending_);
    }
    for (Request& request : unapplied) {
      LOG(ERROR) << "SetEffect: the pipeline was deleted before the request "
                    "was applied.";
      if (request.completion) request.completion(false);
    }
    // Before the log sink goes: its observer hears of every failed frame.
    frame_failures_.Flush();
    vulkan_service_.reset();
    vulkan_context_.reset();
    std::unique_ptr<LogSink> sink;
    {
      absl::MutexLock lock(&log_sink_mu_);
      sink = std::move(log_sink_);
    }
    sink.reset();
    gl_context_.reset();
    library_.reset();
  }

  absl::Status Initialize() {
    auto gl_context = orvanta::GlContext::Create(
        static_cast<EGLContext>(host_gl_context_), /*create_thread=*/false);
    if (!gl_context.ok()) {
      return absl::InternalError(absl::StrCat("Failed to create GL context: ",
                                              gl_context.status().message()));
    }
    gl_context_ = *std::move(gl_context);
    gl_context_->Run([this] {
      GLint size = 0;
      glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
      max_texture_size_ = static_cast<uint32_t>(std::max(size, 0));
    });

    // No cache: each graph builds its own inference runners.
    ombrix::effect::ExternalGraphComponents components;
    components.gl_context = host_gl_context_;
    InitializeVulkan(components);

    auto processor = ombrix::effect::VideoProcessor::Make(
        ombrix::effect::kAsynchronous,
        [this](const orvanta::Packet& packet) { OnFinalImage(packet); },
        nullptr, nullptr, components);
    if (!processor.ok()) return processor.status();
    processor_ = *std::move(processor);
    library_ = EffectsLibrary::Create(caching_dir_, vulkan_service_.get());
    processor_->StartProcessing(
        ombrix::effect::InputFrameSource(3), {},
        [](const absl::Status& status) {
          // A pipeline deleted before its start ran cancels it: no error.
          if (!status.ok() &&
              status != ombrix::effect::StartProcessingWasCancelledStatus()) {
            LOG(ERROR) << "STATUS WAS NOT OK: " << status.message();
          }
        });
    return absl::OkStatus();
  }

  bool ProcessFrame(int64_t timestamp_us, const GlImageFrame& frame) override {
    if (RefusedWhileDeleting("ProcessFrame")) return false;
    if (!ready_.load(std::memory_order_acquire)) return false;
    if (frame.width == 0 || frame.height == 0) {
      LOG(ERROR) << "ProcessFrame: refused a frame of " << frame.width << "x"
                 << frame.height << ".";
      return false;
    }
    if (frame.width > max_texture_size_ || frame.height > max_texture_size_) {
      LOG(ERROR) << "ProcessFrame: refused a frame of " << frame.width << "x"
                 << frame.height << ", larger than GL_MAX_TEXTURE_SIZE "
                 << max_texture_size_ << ".";
      return false;
    }
    if (timestamp_us <= orvanta::Timestamp::Min().Value() ||
        timestamp_us >= orvanta::Timestamp::Max().Value()) {
      LOG(ERROR) << "ProcessFrame: refused the reserved timestamp "
                 << timestamp_us << ".";
      return false;
    }
    // Checked and posted as one, so that frames from several host threads
    // reach the graph in timestamp order; lines are logged after the lock
    // is released, as a log observer may send a frame.
    std::optional<int64_t> not_above;
    absl::Status failed;
    {
      absl::MutexLock lock(&frame_mu_);
      if (last_timestamp_.has_value() && timestamp_us <= *last_timestamp_) {
        not_above = last_timestamp_;
      } else if (failed = processor_->CurrentSessionError(); failed.ok()) {
        // A failed graph takes no frame until a set-effect request
        // replaces it; otherwise the frame goes.
        last_timestamp_ = timestamp_us;
        frame_received_.store(true, std::memory_order_release);
        // The host's texture, neither copied nor released by us.
        orvanta::Packet packet =
            orvanta::MakePacket<orvanta::GpuBuffer>(
                std::shared_ptr<orvanta::GlTextureBuffer>(
                    orvanta::GlTextureBuffer::Wrap(
                        GL_TEXTURE_2D, frame.texture,
                        static_cast<int>(frame.width),
                        static_cast<int>(frame.height),
                        orvanta::GpuBufferFormat::kBGRA32, nullptr)))
                .At(orvanta::Timestamp(timestamp_us));
        processor_->SendInputFramePacket(
            packet,
            [this](const absl::Status& status) { ProcessComplete(status); });
        return true;
      }
    }
    if (not_above.has_value()) {
      LOG(ERROR) << "ProcessFrame: refused the timestamp " << timestamp_us
                 << ", not above the last accepted " << *not_above << ".";
    } else {
      frame_failures_.Report(failed);
    }
    return false;
  }

  bool Wait() override {
    if (RefusedWhileDeleting("Wait")) return false;
    if (InCallback()) {
      LOG(ERROR) << "Wait called from inside a callback of the pipeline or a "
                    "log observer; it would wait for itself.";
      return false;
    }
    absl::BlockingCounter idle(1);
    processor_->WaitUntilIdleWithCompletion(
        [this, &idle](const absl::Status& status) {
          if (!status.ok()) frame_failures_.ReportWait(status);
          idle.DecrementCount();
        });
    idle.Wait();
    return true;
  }

  bool SetSegmentationMaskObserver(
      void* context,
      quelvin_ml_effects_FrameObserverCallback callback) override {
    if (RefusedWhileDeleting("SetSegmentationMaskObserver")) return false;
    if (frame_received_.load(std::memory_order_acquire)) {
      LOG(ERROR)
          << "Cannot SetSegmentationMaskObserver after ProcessFrame is called.";
      return false;
    }
    absl::MutexLock lock(&observers_mu_);
    segmentation_mask_observer_ = SegmentationMaskObserver(context, callback);
    return true;
  }

  bool SetRenderedImageObserver(
      void* context,
      quelvin_ml_effects_FrameObserverCallback callback) override {
    if (RefusedWhileDeleting("SetRenderedImageObserver")) return false;
    if (frame_received_.load(std::memory_order_acquire)) {
      LOG(ERROR)
          << "Cannot RenderedImageObserver after ProcessFrame is called.";
      return false;
    }
    absl::MutexLock lock(&observers_mu_);
    rendered_image_observer_ = RenderedImageObserver(context, callback);
    return true;
  }

  void SetEffect(const EffectsConfig& config,
                 SetEffectCompletion completion) override {
    if (RefusedWhileDeleting("SetEffect")) {
      if (completion) {
        CallbackScope scope(this);
        completion(false);
      }
      return;
    }
    ThreadCallbacks& callbacks = CurrentCallbacks();
    const bool reentrant =
        std::find(callbacks.applying.begin(), callbacks.applying.end(),
                  this) != callbacks.applying.end();
    if (reentrant || callbacks.log_observers > 0) {
      // The thread that applies requests may be this one, or may be waiting
      // to log through this very observer: wait in line instead of on it.
      {
        absl::MutexLock lock(&pending_mu_);
        pending_.push_back({config, std::move(completion)});
      }
      if (!reentrant && set_effect_mu_.TryLock()) ApplyPendingAndUnlock();
      return;
    }
    set_effect_mu_.Lock();
    std::optional<SetEffectCompletion> refused =
        Apply(config, std::move(completion));
    ApplyPendingAndUnlock(std::move(refused));
  }

  void SetLogObserver(
      quelvin_ml_effects_LogObserverCallback callback) override {
    if (RefusedWhileDeleting("SetLogObserver")) return;
    if (InCallback()) {
      LOG(ERROR) << "SetLogObserver called from inside a callback of the "
                    "pipeline or a log observer; ignored.";
      return;
    }
    std::unique_ptr<LogSink> sink =
        callback != nullptr ? std::make_unique<LogSink>(callback) : nullptr;
    {
      absl::MutexLock lock(&log_sink_mu_);
      std::swap(sink, log_sink_);
    }
    // Outside the lock: removal waits for the old sink's running calls.
    sink.reset();
  }

 protected:
  bool InCallback() const override {
    const ThreadCallbacks& callbacks = CurrentCallbacks();
    return callbacks.log_observers > 0 ||
           std::find(callbacks.pipelines.begin(), callbacks.pipelines.end(),
                     this) != callbacks.pipelines.end();
  }

  std::shared_ptr<Effect> RunningEffect() override {
    return processor_->GetEffect();
  }
  EffectsConfig RecordedConfig() override {
    absl::MutexLock lock(&set_effect_mu_);
    return current_config_;
  }

 private:
  struct TunedEffect {
    std::weak_ptr<Effect> effect;
    EffectsConfig config;
  };

  // A set-effect request waiting in line.
  struct Request {
    EffectsConfig config;
    SetEffectCompletion completion;
  };

  // An error line and true once deletion has begun.
  bool RefusedWhileDeleting(absl::string_view function) const {
    if (!deleting_.load()) return false;
    LOG(ERROR) << function
               << " called while the pipeline is being deleted; refused.";
    return true;
  }

  // Re-tunes or builds the effect for `config` and hands it to the
  // processor. Returns `completion` when the request is refused, for the
  // caller to complete with false once the lock is released.
  std::optional<SetEffectCompletion> Apply(const EffectsConfig& config,
                                           SetEffectCompletion completion)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(set_effect_mu_) {
    if (RefusedWhileDeleting("SetEffect")) return completion;
    const absl::Time start = absl::Now();
    ThreadCallbacks& callbacks = CurrentCallbacks();
    callbacks.applying.push_back(this);
    // The running effect re-tunes only if it can absorb the change from the
    // configuration it was built or re-tuned with: a request accepted later
    // may still be loading (or may have failed to). An effect whose graph
    // failed is no running effect: a new one is built.
    std::shared_ptr<Effect> current = processor_->GetEffect();
    const EffectsConfig* tuned_for =
        processor_->CurrentSessionError().ok() ? ConfigOf(current) : nullptr;
    if (tuned_for == nullptr) current = nullptr;
    const EffectsConfig previous =
        tuned_for != nullptr ? *tuned_for : current_config_;
    absl::StatusOr<std::shared_ptr<Effect>> effect =
        library_->ReconfigureOrReinitEffect(previous, config, current);
    if (!effect.ok()) {
      LOG(ERROR) << "Couldn't initialize or reconfigure ombrix effect: "
                 << effect.status();
      callbacks.applying.pop_back();
      return completion;
    }
    LOG(INFO) << "SetEffect: " << config;
    current_config_ = config;
    Remember(*effect, config);
    // Under the lock, so that the processor gets the requests in the order
    // their configurations were recorded; this only queues the load.
    processor_->SetEffect(*effect,
                          [this, start, completion = std::move(completion)](
                              const absl::Status& status) {
                            OnSetEffect(status, start, completion);
                          });
    callbacks.applying.pop_back();
    return std::nullopt;
  }

  // Applies the requests waiting in line, releases the set-effect lock, then
  // completes the refused ones (`refused` first). A request queued after the
  // last look, by a caller that could not take the lock, is taken too.
  void ApplyPendingAndUnlock(
      std::optional<SetEffectCompletion> refused = std::nullopt)
      ABSL_UNLOCK_FUNCTION(set_effect_mu_) {
    std::vector<SetEffectCompletion> to_refuse;
    if (refused.has_value()) to_refuse.push_back(*std::move(refused));
    while (true) {
      while (std::optional<Request> request = TakePending()) {
        std::optional<SetEffectCompletion> failed =
            Apply(request->config, std::move(request->completion));
        if (failed.has_value()) to_refuse.push_back(*std::move(failed));
      }
      set_effect_mu_.Unlock();
      for (SetEffectCompletion& completion : to_refuse) {
        if (!completion) continue;
        CallbackScope scope(this);
        completion(false);
      }
      to_refuse.clear();
      {
        absl::MutexLock lock(&pending_mu_);
        if (pending_.empty()) return;
      }
      if (!set_effect_mu_.TryLock()) return;  // its holder takes them
    }
  }

  std::optional<Request> TakePending() {
    absl::MutexLock lock(&pending_mu_);
    if (pending_.empty()) return std::nullopt;
    Request request = std::move(pending_.front());
    pending_.pop_front();
    return request;
  }

  // A Vulkan context and service for the graphs, when this machine has a
  // usable Vulkan device; without one the graphs run on GL alone.
  void InitializeVulkan(ombrix::effect::ExternalGraphComponents& components) {
    orvanta::VulkanContextBuilder builder;
    builder.queue_types[orvanta::VulkanTaskType::kAsyncCompute] =
        orvanta::VulkanContextBuilder::QueueType::kMostSpecificCompute;
    if (!sorvane::pelkar::PelkarModel::EnablePelkarSupportInBuilder(&builder)
             .ok()) {
      LOG(WARNING) << "EnablePelkarSupportInBuilder didn't work";
      return;
    }
    auto context = builder.Build();
    if (!context.ok()) return;
    auto service = orvanta::VulkanService::Create(**context);
    if (!service.ok()) return;
    vulkan_context_ = *std::move(context);
    vulkan_service_ = *std::move(service);
    components.service_packets[&orvanta::kVulkanService] =
        orvanta::MakePacket<std::shared_ptr<orvanta::VulkanService>>(
            vulkan_service_);
  }

  const EffectsConfig* ConfigOf(const std::shared_ptr<Effect>& effect) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(set_effect_mu_) {
    if (effect == nullptr) return nullptr;
    for (const TunedEffect& tuned : tuned_effects_) {
      if (tuned.effect.lock() == effect) return &tuned.config;
    }
    return nullptr;
  }

  void Remember(const std::shared_ptr<Effect>& effect,
                const EffectsConfig& config)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(set_effect_mu_) {
    tuned_effects_.erase(
        std::remove_if(tuned_effects_.begin(), tuned_effects_.end(),
                       [&](const TunedEffect& tuned) {
                         return tuned.effect.expired() ||
                                tuned.effect.lock() == effect;
                       }),
        tuned_effects_.end());
    tuned_effects_.push_back({effect, config});
  }

  // Graph thread of the output packet (or the process queue for a frame that
  // passes through without an effect).
  void OnFinalImage(const orvanta::Packet& packet) {
    if (!packet.ValidateAsType<orvanta::GpuBuffer>().ok()) {
      LOG(ERROR) << "The effect's output is not a GPU buffer.";
      return;
    }
    RenderedImageObserver observer;
    {
      absl::MutexLock lock(&observers_mu_);
      observer = rendered_image_observer_;
    }
    if (!observer.is_set()) return;
    const orvanta::GpuBuffer& buffer = packet.Get<orvanta::GpuBuffer>();
    const int64_t timestamp = packet.Timestamp().Value();
    // No thread of its own: runs here, with our context current.
    gl_context_
        ->Run([&]() -> absl::Status {
          auto view = buffer.GetReadViewOrError<orvanta::GlTextureView>(0);
          if (!view.ok()) {
            LOG(ERROR) << "The effect's output has no GL texture: "
                       << view.status();
            return view.status();
          }
          CallbackScope scope(this);
          observer.OnImageProcessed(
              timestamp,
              GlImageFrame{view->name(), static_cast<uint32_t>(view->width()),
                           static_cast<uint32_t>(view->height())});
          return absl::OkStatus();
        })
        .IgnoreError();
  }

  // Load-queue thread.
  void OnSetEffect(const absl::Status& status, absl::Time start,
                   const SetEffectCompletion& completion) {
    if (!status.ok()) LOG(ERROR) << status.message();
    LOG(INFO) << "SetEffect completed in " << absl::Now() - start;
    ready_.store(true, std::memory_order_release);
    if (completion) {
      CallbackScope scope(this);
      completion(status.ok());
    }
    malloc_trim(0);
  }

  // Process-queue thread: completion of every frame.
  void ProcessComplete(const absl::Status& status) {
    if (!status.ok()) frame_failures_.Report(status);
  }

  std::atomic<bool> deleting_{false};
  std::atomic<bool> frame_received_{false};
  std::atomic<bool> ready_{false};
  // Set at creation: frames larger in either dimension are refused.
  uint32_t max_texture_size_ = 0;
  absl::Mutex frame_mu_;
  std::optional<int64_t> last_timestamp_ ABSL_GUARDED_BY(frame_mu_);
  absl::Mutex observers_mu_;
  SegmentationMaskObserver segmentation_mask_observer_
      ABSL_GUARDED_BY(observers_mu_);
  RenderedImageObserver rendered_image_observer_ ABSL_GUARDED_BY(observers_mu_);
  std::unique_ptr<EffectsLibrary> library_;
  std::shared_ptr<orvanta::GlContext> gl_context_;
  std::unique_ptr<orvanta::VulkanContext> vulkan_context_;
  std::shared_ptr<orvanta::VulkanService> vulkan_service_;
  void* const host_gl_context_;
  const std::string caching_dir_;
  // Held while one set-effect request is applied; log lines written
  // meanwhile reach the host's log observer.
  absl::Mutex set_effect_mu_;
  // Requests made from log observers (and re-entrant ones), in order.
  absl::Mutex pending_mu_;
  std::deque<Request> pending_ ABSL_GUARDED_BY(pending_mu_);
  EffectsConfig current_config_ ABSL_GUARDED_BY(set_effect_mu_) =
      DefaultConfig();
  // The configuration each live effect was built or last re-tuned with.
  std::vector<TunedEffect> tuned_effects_ ABSL_GUARDED_BY(set_effect_mu_);
  FrameFailureLog frame_failures_;
  std::unique_ptr<ombrix::effect::VideoProcessor> processor_;
  absl::Mutex log_sink_mu_;
  std::unique_ptr<LogSink> log_sink_ ABSL_GUARDED_BY(log_sink_mu_);
};

}  // namespace

std::unique_ptr<EffectsPipeline> EffectsPipeline::Create(
    void* gl_context, const char* caching_dir) {
  if (gl_context == nullptr) {
    LOG(ERROR) << "CreateEffectsPipeline: the host GL context is null.";
    return nullptr;
  }
  // Process-wide, before any thread of ours starts.
  absl::SetFlag(&FLAGS_watch_pthread_manager, false);
  absl::SetFlag(&FLAGS_watch_thread_liveness, false);
  auto pipeline = std::make_unique<EffectsPipelineImpl>(
      gl_context, caching_dir != nullptr ? caching_dir : "");
  const absl::Status status = pipeline->Initialize();
  if (!status.ok()) {
    LOG(ERROR) << status.message();
    LOG(INFO) << "FAILED TO INITIALIZE";
    return nullptr;
  }
  // Installed once: the runtime reads the provider without a lock, so
  // replacing it (even by the same function) while another pipeline's
  // graphs run would race.
  static absl::once_flag provider_installed;
  absl::call_once(provider_installed, [] {
    orvanta::SetCustomGlobalResourceProvider(
        [](const std::string& path, std::string* output) {
          return LoadResourceData(path, output);
        });
  });
  LOG(INFO) << "INITIALIZED";
  return pipeline;
}

void EffectsPipeline::Destroy(EffectsPipeline* pipeline) {
  if (pipeline == nullptr) return;
  if (pipeline->InCallback()) {
    LOG(ERROR) << "DeleteEffectsPipeline called from inside a callback of the "
                  "pipeline or a log observer; it would wait for itself. "
                  "The pipeline is not deleted.";
    return;
  }
  delete pipeline;
  // What the pipeline's threads allocated is free now but stays in malloc's
  // arenas, some hundreds of MiB after a long run, until given back.
  malloc_trim(0);
}

}  // namespace quelvin
