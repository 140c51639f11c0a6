/*
 * Implements the video and image processor. Host calls return at once: loading, starting and
 * stopping run on the load queue, while frame, audio, idle and recording calls run on the process
 * queue. The load queue swaps the current session under the session mutex, and process-queue work
 * uses the session under that same mutex. An atomic copy of the session pointer lets graph-thread
 * output callbacks drop output from sessions that are no longer current. Request counters let a
 * newer SetEffect supersede an older one and a stop cancel earlier starts. A SetEffect made while
 * stopped is parked until the next start loads it or a later request settles it.
 */
#include "effect/video_processor.h"

#include <atomic>
#include <map>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "effect/internal/output_packet_callback_adapter.h"
#include "effect/internal/processor_resources.h"
#include "effect/preprocessing_session.h"
#include "effect/processing_session.h"
#include "effect/shared/operation_queue.h"
#include "effect/status_kinds.h"
#include "gpu/gl_texture_buffer.h"
#include "gpu/gpu_buffer.h"
#include "research/kavemi/app/nubrix/cache.h"
#include "util/task/status_macros.h"

namespace ombrix::effect {
namespace {

using ::orvanta::Packet;
using ::orvanta::Timestamp;

constexpr int32_t kMaxOutputAudioQueueSize = 500;

// One implementation serves both interfaces; Tick and Invalidate each satisfy both bases'
// declarations.
class ProcessorImpl : public VideoProcessor, public ImageProcessor {
 public:
  ProcessorImpl(ProcessingMode mode, const FrameCallback& output_frame_callback,
                const FrameCallback& output_audio_callback,
                const AuxOutputCallback& aux_output_callback,
                Packet still_image,
                std::shared_ptr<PreprocessingGraph> preprocessing_graph,
                const ExternalGraphComponents& components,
                std::unique_ptr<shared::OperationQueue> load_queue,
                std::unique_ptr<shared::OperationQueue> process_queue)
      : mode_(mode),
        output_adapter_(internal::OutputPacketCallbackAdapter::Make(
            kMaxOutputAudioQueueSize, output_audio_callback, nullptr)),
        output_frame_callback_(output_frame_callback),
        aux_output_callback_(aux_output_callback),
        still_image_(std::move(still_image)),
        preprocessing_graph_(std::move(preprocessing_graph)),
        components_(components),
        user_interaction_manager_(UserInteractionManager::Make()),
        event_manager_(EventManager::Make()),
        load_queue_(std::move(load_queue)),
        process_queue_(std::move(process_queue)),
        graph_service_packets_(ServicePacketsOf(components)) {
    // Both pass-through frames and current-session output call this callback without checking it,
    // so an empty one is fatal here.
    CHECK(output_frame_callback_ != nullptr);
  }

  ~ProcessorImpl() override {
    // Queued work runs to its end first; it may still swap sessions and
    // deliver held audio.
    process_queue_.reset();
    load_queue_.reset();
    output_adapter_->FlushAndReset();
    std::unique_ptr<ProcessingSession> session;
    {
      absl::MutexLock lock(&session_mutex_);
      // Taking the session out and clearing the atomic pointer makes any output callback still
      // firing during close see a mismatch and drop its frames. The close itself then happens
      // after the lock is released.
      session = std::move(current_session_);
      current_session_pointer_.store(nullptr);
    }
    session.reset();
  }

  // The load queue writes current_effect_, so reads from any thread take the effect mutex.
  std::shared_ptr<Effect> GetEffect() override {
    absl::MutexLock lock(&effect_mutex_);
    return current_effect_;
  }
  std::shared_ptr<UserInteractionManager> GetUserInteractionManager() override {
    return user_interaction_manager_;
  }
  std::shared_ptr<EventManager> GetEventManager() override {
    return event_manager_;
  }
  bool IsProcessing() const override { return processing_.load(); }

  void SetEffect(std::shared_ptr<Effect> effect,
                 const StatusCallback& callback) override {
    // The counter is bumped on the caller's thread before queuing, so an older queued request
    // already sees a newer one. For example, with calls 1 and 2 made back to back while
    // processing, request 1 runs with the counter at 2 and gets the reconfigured status without
    // loading.
    const int32_t request = ++set_effect_request_counter_;
    load_queue_->Schedule([this, request, effect, callback] {
      // done refers to the callback copy held by this task and does nothing when it is empty.
      const StatusCallback done = [&callback](const absl::Status& status) {
        if (callback) callback(status);
      };
      // A null effect clears the effect and closes the session at once, whether or not processing
      // runs, and settles any parked request as reconfigured.
      if (effect == nullptr) {
        {
          absl::MutexLock lock(&effect_mutex_);
          current_effect_ = nullptr;
        }
        SafeSetCurrentSession(nullptr);
        SettlePendingRequest(EffectWasReconfiguredStatus());
        done(absl::OkStatus());
        return;
      }
      // A session whose graph failed is no running effect: the same effect
      // loads again.
      if (effect == GetEffect() && !CurrentSessionFailed()) {
        // The host went back to the running effect: an effect it replaced
        // while stopped must not start later.
        SettlePendingRequest(EffectWasReconfiguredStatus());
        done(absl::OkStatus());
        return;
      }
      // While stopped, nothing loads: an earlier parked request is settled as reconfigured, so at
      // most one waits. Its callback is held until StartProcessing loads it or a later request
      // settles it.
      if (!IsProcessing()) {
        SettlePendingRequest(EffectWasReconfiguredStatus());
        pending_effect_ = effect;
        pending_callback_ = callback;
        return;
      }
      // While processing, the callback gets the load's status, or reconfigured if a newer
      // SetEffect has been made.
      done(HandleNewSetEffectRequest(effect, request));
    });
  }

  void StartProcessing(InputFrameSource source, RuntimeSuppliedValues values,
                       const StatusCallback& callback) override {
    // Both counters are read on the caller's thread. start_request numbers this start for
    // cancellation. set_effect_request records the newest SetEffect at call time, so any SetEffect
    // made after this call supersedes the load done inside the task.
    const int32_t start_request = ++start_request_counter_;
    const int32_t set_effect_request = set_effect_request_counter_.load();
    load_queue_->Schedule([this, start_request, set_effect_request, source,
                           values, callback] {
      const StatusCallback done = [&callback](const absl::Status& status) {
        if (callback) callback(status);
      };
      // A second start before a stop fails and changes no state.
      if (IsProcessing()) {
        done(absl::FailedPreconditionError("Processing has already started."));
        return;
      }
      // Preprocessing runs on every start, before any effect loads. Its packets, or its error, are
      // kept for HandleNewSetEffectRequest; on failure the start also ends here.
      if (preprocessing_graph_ != nullptr) {
        auto gpu_resources = internal::CreateGpuResources(components_);
        if (!gpu_resources.ok()) {
          done(gpu_resources.status());
          return;
        }
        auto result = RunPreprocessingSession(
            still_image_, *preprocessing_graph_, source,
            user_interaction_manager_, event_manager_, values,
            *std::move(gpu_resources), graph_service_packets_);
        if (result.ok()) {
          preproc_packets_ = std::optional(*std::move(result));
        } else {
          preproc_packets_ = result.status();
          done(result.status());
          return;
        }
      }
      // Stored for every later load, including those of SetEffect calls made while processing.
      input_frame_source_ = source;
      runtime_supplied_values_ = values;
      // StopProcessing sets cancel_below_ to one above the start count it saw, so every start
      // numbered below it was requested before that stop. For example, with starts 1 and 2 and
      // then a stop called back to back, cancel_below_ becomes 3 and both starts report cancelled.
      if (start_request < cancel_below_.load()) {
        done(StartProcessingWasCancelledStatus());
        return;
      }
      // A parked SetEffect takes precedence over the current effect. With neither, processing
      // starts without a session, and frames pass through unchanged.
      std::shared_ptr<Effect> effect =
          pending_effect_ != nullptr ? pending_effect_ : GetEffect();
      if (effect == nullptr) {
        processing_.store(true);
        done(absl::OkStatus());
        return;
      }
      const absl::Status status =
          HandleNewSetEffectRequest(effect, set_effect_request);
      // The parked request is answered with this load's status and cleared, whatever that status
      // is.
      if (pending_effect_ != nullptr) {
        if (pending_callback_) pending_callback_(status);
        pending_effect_ = nullptr;
        pending_callback_ = nullptr;
      }
      absl::Status result;
      if (status == EffectWasReconfiguredStatus()) {
        // The superseding SetEffect runs next on this queue and must load
        // its effect even when it is this same object.
        absl::MutexLock lock(&effect_mutex_);
        current_effect_ = nullptr;
      } else if (effect == GetEffect()) {
        // The load's status reaches this start only while the loaded effect is still current. A
        // failed session load clears the current effect, so the start then reports OK and runs
        // with no session. An error returned before the load, such as failed GPU resources, leaves
        // the current effect unchanged. That error therefore reaches this callback when the effect
        // was not parked.
        result = status;
      }
      // Checked again because a stop may have come in while the load ran; the loaded session stays
      // until the stop's queued task closes it.
      if (start_request < cancel_below_.load()) {
        done(StartProcessingWasCancelledStatus());
        return;
      }
      // Processing turns on only when result is OK.
      processing_.store(result.ok());
      done(result);
    });
  }

  void StopProcessing(const std::function<void()>& callback) override {
    // Set on the caller's thread before queuing, so starts already queued see it when they run and
    // every start numbered up to the current count is cancelled.
    cancel_below_.exchange(start_request_counter_.load() + 1);
    load_queue_->Schedule([this, callback] {
      // Only the session closes; current_effect_ and any parked request stay, so a later start
      // loads the same effect again.
      SafeSetCurrentSession(nullptr);
      processing_.store(false);
      if (callback) callback();
    });
  }
  // Invalidate does exactly what StopProcessing does.
  void Invalidate(const std::function<void()>& callback) override {
    StopProcessing(callback);
  }

  void SendInputFramePacket(const Packet& packet,
                            const StatusCallback& callback) override {
    SendInputFramePacket(packet, std::nullopt, callback);
  }
  void SendInputFramePacket(const Packet& packet,
                            std::optional<Timestamp> presentation_timestamp,
                            const StatusCallback& callback) override {
    // With a session and processing on, the frame goes to the graph. Otherwise it is handed
    // straight to the output callback on this queue thread and reported OK.
    process_queue_->Schedule([this, packet, presentation_timestamp, callback] {
      std::optional<absl::Status> status =
          WithCurrentSession([&](ProcessingSession& session) {
            return NoteFailure(session, session.SendSourceInputFramePacket(
                                            packet, presentation_timestamp));
          });
      if (!status.has_value()) {
        output_frame_callback_(packet);
        status = absl::OkStatus();
      }
      if (callback) callback(*status);
    });
  }

  void SendInputAudioPacket(const Packet& packet,
                            const StatusCallback& callback) override {
    SendInputAudioPacket(packet, std::nullopt, callback);
  }
  void SendInputAudioPacket(const Packet& packet,
                            std::optional<Timestamp> presentation_timestamp,
                            const StatusCallback& callback) override {
    process_queue_->Schedule([this, packet, presentation_timestamp, callback] {
      std::optional<absl::Status> status =
          WithCurrentSession([&](ProcessingSession& session) {
            return NoteFailure(session, session.SendSourceInputAudioPacket(
                                            packet, presentation_timestamp));
          });
      if (!status.has_value()) {
        // With no session, audio still goes to the same adapter that session audio uses, and the
        // callback gets the adapter's status.
        status = output_adapter_->EnqueueOutputPacket(packet);
      }
      if (callback) callback(*status);
    });
  }

  void WaitUntilIdleWithCompletion(const StatusCallback& callback) override {
    process_queue_->Schedule([this, callback] {
      const absl::Status status =
          WithCurrentSession([this](ProcessingSession& session) {
            return NoteFailure(session, session.WaitUntilIdle());
          }).value_or(absl::OkStatus());
      if (callback) callback(status);
    });
  }

  void PrepareCurrentEffectToStartRecording() override {
    process_queue_->Schedule([this] {
      // The OK return only fits WithCurrentSession's type; with no session the preparation is
      // skipped without notice.
      WithCurrentSession([](ProcessingSession& session) {
        session.PrepareEffectInputToStartRecording();
        return absl::OkStatus();
      });
    });
  }
  void PrepareCurrentEffectToStopRecording() override {
    process_queue_->Schedule([this] {
      WithCurrentSession([](ProcessingSession& session) {
        session.PrepareEffectInputToStopRecording();
        return absl::OkStatus();
      });
    });
  }

  void Tick(Timestamp timestamp, const StatusCallback& callback) override {
    Packet packet;
    // A GPU-buffer still image is rewrapped on each tick. Any other packet, including the empty
    // one Make passes, is resent restamped at `timestamp`.
    if (still_image_.ValidateAsType<orvanta::GpuBuffer>().ok()) {
      const auto storage = still_image_.Get<orvanta::GpuBuffer>()
                               .internal_storage<orvanta::GlTextureBuffer>();
      // Without GL texture storage the tick fails before anything is queued.
      if (storage == nullptr) {
        if (callback) {
          callback(absl::FailedPreconditionError(
              "The still image has no GL texture to send."));
        }
        return;
      }
      // A fresh buffer over the same texture: a new frame to the graph, no
      // pixels copied; the still image keeps owning the texture.
      packet = orvanta::MakePacket<orvanta::GpuBuffer>(
                   std::shared_ptr<orvanta::GlTextureBuffer>(
                       orvanta::GlTextureBuffer::Wrap(
                           storage->target(), storage->name(), storage->width(),
                           storage->height(), storage->format(),
                           storage->GetProducerContext(), nullptr)))
                   .At(timestamp);
    } else {
      packet = still_image_.At(timestamp);
    }
    // A tick then follows the ordinary frame path, including pass-through when no session runs.
    SendInputFramePacket(packet, callback);
  }

  absl::Status CurrentSessionError() override {
    absl::MutexLock lock(&failure_mutex_);
    return session_error_;
  }

  // The session mutex is held by process-queue work while it calls into the session, so this can
  // wait for that call to finish.
  bool HasFramesInFlight() override {
    absl::MutexLock lock(&session_mutex_);
    return current_session_ != nullptr &&
           current_session_->GetFramesInFlight() > 0;
  }

  absl::StatusOr<std::vector<kavemi::CalculatorProfile>> GetCalculatorProfiles()
      override {
    absl::MutexLock lock(&session_mutex_);
    if (current_session_ == nullptr) {
      return absl::InternalError("No active session");
    }
    return current_session_->GetCalculatorProfiles();
  }

 private:
  // Runs `fn` on the current session under the session mutex; empty when
  // processing is off or there is no session.
  template <typename Fn>
  std::optional<absl::Status> WithCurrentSession(Fn fn) {
    // Processing is checked before the session. During a start, the loaded session is already
    // current while processing_ is still false, so frames pass through until the start completes.
    if (!IsProcessing()) return std::nullopt;
    absl::MutexLock lock(&session_mutex_);
    if (current_session_ == nullptr) return std::nullopt;
    // The lock is held for the whole call, so the load queue cannot swap or close the session part
    // way through it.
    return fn(*current_session_);
  }

  // `status` of a call into `session`, under the session mutex. A failed
  // graph takes nothing more: remembered until the next session swap.
  absl::Status NoteFailure(const ProcessingSession& session,
                           absl::Status status) {
    // Errors from a session whose graph has not failed are returned but not recorded. Only the
    // first failure since the last swap is kept.
    if (status.ok() || !session.HasFailed()) return status;
    absl::MutexLock lock(&failure_mutex_);
    if (session_error_.ok()) session_error_ = status;
    return status;
  }

  // Load-queue thread (where sessions are swapped) only.
  bool CurrentSessionFailed() const {
    // Reads the atomic pointer instead of current_session_, so it takes no mutex. Sessions change
    // only on the load queue, or in the destructor after both queues are gone, so the session
    // pointed to outlives this call.
    const ProcessingSession* session = current_session_pointer_.load();
    return session != nullptr && session->HasFailed();
  }

  // The components' service packets, with the cache as a service.
  static absl::flat_hash_map<const orvanta::GraphServiceBase*, Packet>
  ServicePacketsOf(const ExternalGraphComponents& components) {
    // Starts from a copy of the components' map; a cache entry replaces any packet already stored
    // under the cache service key.
    absl::flat_hash_map<const orvanta::GraphServiceBase*, Packet> packets =
        components.service_packets;
    if (components.cache != nullptr) {
      components.cache->set_defer_when_borrowed(true);
      packets[&kavemi::nubrix::kCacheService] =
          orvanta::MakePacket<std::shared_ptr<kavemi::nubrix::Cache>>(
              components.cache);
    }
    return packets;
  }

  // Completes a request accepted while stopped; load-queue thread only.
  void SettlePendingRequest(const absl::Status& status) {
    // Does nothing when nothing is parked. Both fields are cleared before the callback runs, so
    // they are empty whatever the callback does.
    if (pending_effect_ == nullptr && pending_callback_ == nullptr) return;
    StatusCallback callback = std::move(pending_callback_);
    pending_effect_ = nullptr;
    pending_callback_ = nullptr;
    if (callback) callback(status);
  }

  absl::Status HandleNewSetEffectRequest(std::shared_ptr<Effect> effect,
                                         int32_t request) {
    // Checked before the load and again after it, because a SetEffect can come in from another
    // thread at any time; in either case the loaded session is not installed.
    if (set_effect_request_counter_.load() != request) {
      return EffectWasReconfiguredStatus();
    }
    if (preprocessing_graph_ != nullptr) {
      RET_CHECK_OK(preproc_packets_) << "Image preprocessing failed";
    }
    auto status_or_gpu_resources = internal::CreateGpuResources(components_);
    RET_CHECK_OK(status_or_gpu_resources);
    // The frame and aux callbacks run on graph threads and forward only while their session is
    // current, so output from a session being replaced or closed is dropped. Audio output always
    // goes to the adapter, and a failure there is only logged.
    auto session = ProcessingSession::Load(
        mode_, effect, user_interaction_manager_, event_manager_,
        input_frame_source_,
        preproc_packets_.ok() ? *preproc_packets_ : std::nullopt,
        runtime_supplied_values_,
        [this](const Packet& packet, const ProcessingSession* session) {
          if (session == current_session_pointer_.load()) {
            output_frame_callback_(packet);
          }
        },
        [this](const Packet& packet, const ProcessingSession*) {
          const absl::Status status =
              output_adapter_->EnqueueOutputPacket(packet);
          if (!status.ok()) LOG(ERROR) << status;
        },
        [this](const Packet& packet, const std::string& stream_name,
               const ProcessingSession* session) {
          if (!aux_output_callback_ ||
              session != current_session_pointer_.load()) {
            return;
          }
          // An aux stream is renamed to its effect-scoped name when the session's effect resolves
          // one; otherwise it keeps its name and goes out with the session's own effect.
          auto scoped =
              session->GetEffect()->GetScopedAuxOutputStreamName(stream_name);
          if (scoped.has_value()) {
            aux_output_callback_(packet, scoped->stream_name, scoped->effect);
          } else {
            aux_output_callback_(packet, stream_name, session->GetEffect());
          }
        },
        *std::move(status_or_gpu_resources), graph_service_packets_);
    if (set_effect_request_counter_.load() != request) {
      return EffectWasReconfiguredStatus();  // the discarded session closes
    }
    // A load that itself reports reconfigured is returned without touching the current effect or
    // session.
    if (session.status() == EffectWasReconfiguredStatus()) {
      return session.status();
    }
    {
      absl::MutexLock lock(&effect_mutex_);
      // A failed load clears the current effect and closes the old session as well, leaving no
      // effect rather than the previous one.
      current_effect_ = session.ok() ? effect : nullptr;
    }
    SafeSetCurrentSession(session.ok() ? *std::move(session) : nullptr);
    return session.status();
  }

  // Swaps in `session`, with null meaning close. The outgoing session's audio bound is added as an
  // adapter barrier before the swap and removed only after that session has closed outside the
  // locks. The failure record is reset for the new session. The failure mutex is taken inside the
  // session mutex, the same order NoteFailure uses.
  void SafeSetCurrentSession(std::unique_ptr<ProcessingSession> session) {
    std::unique_ptr<ProcessingSession> old_session;
    {
      absl::MutexLock lock(&session_mutex_);
      if (current_session_ != nullptr) {
        const absl::Status status = output_adapter_->AddBarrierTimestampBound(
            current_session_->GetAudioTimestampBound());
        if (!status.ok()) LOG(ERROR) << status;
        old_session = std::move(current_session_);
      }
      current_session_ = std::move(session);
      current_session_pointer_.store(current_session_.get());
      absl::MutexLock failure_lock(&failure_mutex_);
      session_error_ = absl::OkStatus();
    }
    if (old_session == nullptr) return;
    const Timestamp bound = old_session->GetAudioTimestampBound();
    old_session.reset();  // closes the old graph outside every lock
    const absl::Status status =
        output_adapter_->RemoveBarrierTimestampBound(bound);
    if (!status.ok()) LOG(ERROR) << status;
  }

  const ProcessingMode mode_;
  std::unique_ptr<internal::OutputPacketCallbackAdapter> output_adapter_;
  const FrameCallback output_frame_callback_;
  const AuxOutputCallback aux_output_callback_;
  const Packet still_image_;
  const std::shared_ptr<PreprocessingGraph> preprocessing_graph_;
  const ExternalGraphComponents components_;
  const std::shared_ptr<UserInteractionManager> user_interaction_manager_;
  const std::shared_ptr<EventManager> event_manager_;
  // Load-queue thread only: input_frame_source_, pending_effect_,
  // pending_callback_, runtime_supplied_values_, preproc_packets_.
  InputFrameSource input_frame_source_{};
  absl::Mutex effect_mutex_;
  std::shared_ptr<Effect> current_effect_ ABSL_GUARDED_BY(effect_mutex_);
  std::shared_ptr<Effect> pending_effect_;
  StatusCallback pending_callback_;
  // Set only by a completing start and cleared by a stop's task; read from any thread.
  std::atomic<bool> processing_{false};
  // Bumped once per SetEffect on the caller's thread; only a request whose number still equals it
  // may install its session.
  std::atomic<int32_t> set_effect_request_counter_{0};
  std::atomic<int32_t> start_request_counter_{0};
  // Starts numbered below this report cancelled; only StopProcessing raises it.
  std::atomic<int32_t> cancel_below_{0};
  absl::Mutex session_mutex_;
  std::unique_ptr<ProcessingSession> current_session_
      ABSL_GUARDED_BY(session_mutex_);
  // Written under the session mutex; read without it by output callbacks on
  // graph threads, which must not take it (the process queue holds it while
  // the graph runs).
  std::atomic<const ProcessingSession*> current_session_pointer_{nullptr};
  // The error that ended the current session's graph; OK while it runs.
  // Taken inside the session mutex.
  absl::Mutex failure_mutex_;
  absl::Status session_error_ ABSL_GUARDED_BY(failure_mutex_);
  std::unique_ptr<shared::OperationQueue> load_queue_;
  std::unique_ptr<shared::OperationQueue> process_queue_;
  const absl::flat_hash_map<const orvanta::GraphServiceBase*, Packet>
      graph_service_packets_;
  RuntimeSuppliedValues runtime_supplied_values_;
  // Starts as OK with no packets, so loads without a preprocessing graph pass an empty optional.
  absl::StatusOr<std::optional<std::map<std::string, Packet>>>
      preproc_packets_ = std::optional<std::map<std::string, Packet>>();
};

}  // namespace

// Builds the processor with an empty still image and no preprocessing graph, so StartProcessing
// skips preprocessing. Both queues are made for `mode`, and a failure to make either one is
// returned.
absl::StatusOr<std::unique_ptr<VideoProcessor>> VideoProcessor::Make(
    ProcessingMode mode, const FrameCallback& output_frame_callback,
    const FrameCallback& output_audio_callback,
    const AuxOutputCallback& aux_output_callback,
    const ExternalGraphComponents& components) {
  ASSIGN_OR_RETURN(
      std::unique_ptr<shared::OperationQueue> load_queue,
      MakeOperationQueue("ombrix_processor_load_session_queue", mode));
  ASSIGN_OR_RETURN(std::unique_ptr<shared::OperationQueue> process_queue,
                   MakeOperationQueue("ombrix_processor_process_queue", mode));
  return std::make_unique<ProcessorImpl>(
      mode, output_frame_callback, output_audio_callback, aux_output_callback,
      Packet(), nullptr, components, std::move(load_queue),
      std::move(process_queue));
}

}  // namespace ombrix::effect
