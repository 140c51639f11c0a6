/*
 * Wraps one TF Lite interpreter together with the acceleration that runs it.
 * InitializeWithFallback fixes the settings once, optionally replacing them with mini-benchmark
 * results, and fills in defaults. It then hands off to InitializeWithFallbackInner, which creates
 * a delegate through a named plug-in, has the caller's initializer build the interpreter with it,
 * and rebuilds on the CPU when a delegated build yields no interpreter and fallback is allowed.
 * InvokeWithFallback fills inputs through a callback and runs the model, optionally letting the
 * runtime redo a failed delegated run on the CPU. Both phases report analytics events and run
 * under a hang detector.
 */
#include "mobile_acceleration/support_library/tflite_interpreter_wrapper.h"

#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "compat/log/log.h"
#include "compat/tflite/interpreter_utils.h"
#include "mobile_acceleration/support_library/analytics_adaptor.h"
#include "mobile_acceleration/support_library/hang_detection.h"
#include "mobile_acceleration/support_library/proto_to_flatbuffer.h"
#include "util/task/status_builder.h"
#include "util/task/status_macros.h"

namespace acceleration {
namespace regular {
namespace {

// Phase numbers placed in each analytics event key: 1 for building the interpreter, 2 for running
// it.
constexpr int32_t kInitializationPhase = 1;
constexpr int32_t kInferencePhase = 2;

// True for the seven delegate kinds that InitializeDelegate maps to a plug-in; any other value,
// such as DELEGATE_NONE, means a plain CPU build.
bool IsDelegate(Delegate delegate) {
  switch (delegate) {
    case NNAPI:
    case GPU:
    case HEXAGON:
    case NIMBALT:
    case NIMBALT_SIBRETH:
    case XNNPACK:
    case CORE_ML:
      return true;
    default:
      return false;
  }
}

}  // namespace

TfLiteInterpreterWrapper::TfLiteInterpreterWrapper(EventType event_type)
    : TfLiteInterpreterWrapper("unknown_namespace", event_type) {}

TfLiteInterpreterWrapper::TfLiteInterpreterWrapper(
    const std::string& model_namespace, EventType event_type)
    : TfLiteInterpreterWrapper(model_namespace, event_type,
                               util::Clock::RealClock()) {}

// The watchdog is built from the clock, and the hang detectors of both phases report through it.
TfLiteInterpreterWrapper::TfLiteInterpreterWrapper(
    const std::string& model_namespace, EventType event_type,
    util::Clock* clock)
    : event_type_(event_type),
      model_namespace_(model_namespace),
      watchdog_(CreateWatchdog(clock)) {}

TfLiteInterpreterWrapper::~TfLiteInterpreterWrapper() = default;

// The settings win over the constructor value: an empty namespace in acceleration_, as before
// initialization, yields the constructor's, which is "unknown_namespace" by default.
std::string TfLiteInterpreterWrapper::ModelNamespace() const {
  const std::string& name =
      acceleration_.model_identifier_for_statistics().model_namespace();
  return name.empty() ? model_namespace_ : name;
}

// Same precedence as ModelNamespace, falling back to model_id_ when the settings leave the id
// empty.
std::string TfLiteInterpreterWrapper::ModelID() const {
  const std::string& id =
      acceleration_.model_identifier_for_statistics().model().model_id();
  return id.empty() ? model_id_ : id;
}

// Gives the enum name of the chosen delegate; for NNAPI the accelerator name follows a colon, so
// an unset one gives "NNAPI:".
std::string TfLiteInterpreterWrapper::DelegateName() const {
  const TFLiteSettings& settings = acceleration_.tflite_settings();
  std::string name = Delegate_Name(settings.delegate());
  if (settings.delegate() == NNAPI) {
    absl::StrAppend(&name, ":", settings.nnapi_settings().accelerator_name());
  }
  return name;
}

// Makes implicit choices explicit so that hang detectors and events see concrete values. DEFAULT
// behaviours become NONE, and unset timeouts become 15000 ms for compilation and 1000 ms per
// execution. The resolved namespace and id are then written back, so settings that left them empty
// now hold the constructor's fallbacks.
void TfLiteInterpreterWrapper::WriteDefaultsToAccelerationMember() {
  TFLiteSettings* settings = acceleration_.mutable_tflite_settings();
  HangDetectionSettings* compilation =
      settings->mutable_compilation_hang_detection();
  HangDetectionSettings* execution = settings->mutable_execution_hang_detection();
  if (compilation->behaviour() == HANG_DETECTION_DEFAULT) {
    compilation->set_behaviour(HANG_DETECTION_NONE);
  }
  if (execution->behaviour() == HANG_DETECTION_DEFAULT) {
    execution->set_behaviour(HANG_DETECTION_NONE);
  }
  if (!compilation->has_hang_timeout_ms()) compilation->set_hang_timeout_ms(15000);
  if (!execution->has_hang_timeout_ms()) execution->set_hang_timeout_ms(1000);
  const std::string model_namespace = ModelNamespace();
  const std::string model_id = ModelID();
  InferenceToUseFor* id = acceleration_.mutable_model_identifier_for_statistics();
  id->set_model_namespace(model_namespace);
  id->mutable_model()->set_model_id(model_id);
}

// Only one call can get past this guard. The guard is the stored initializer, which is set only
// after the hang-detection check passes, so a call refused there can be repeated. A call that
// fails later, in the build, still blocks any retry.
absl::Status TfLiteInterpreterWrapper::InitializeWithFallback(
    InterpreterInitializer initializer, const Acceleration& acceleration) {
  if (interpreter_initializer_) {
    return absl::FailedPreconditionError("InitializeWithFallback already called");
  }
  acceleration_ = acceleration;
  // The mini benchmark's best acceleration replaces the caller's but keeps the caller's statistics
  // identifier, so events stay attributed to the same model. The benchmark is triggered and its
  // events are logged whether or not a result was used.
  if (acceleration_.has_settings_to_test_locally()) {
    mini_benchmark_ = CreateMiniBenchmark(acceleration_.settings_to_test_locally(),
                                          ModelNamespace(), ModelID());
    Acceleration best = mini_benchmark_->GetBestAcceleration();
    if (best.has_tflite_settings()) {
      LOG(INFO) << "Using mini benchmark results";
      acceleration_ = std::move(best);
      *acceleration_.mutable_model_identifier_for_statistics() =
          acceleration.model_identifier_for_statistics();
    }
    mini_benchmark_->TriggerMiniBenchmark();
    mini_benchmark_->LogEvents(AnalyticsReceiver::GetReceiver(ModelNamespace()));
  }
  // An unsupported hang-detection behaviour fails here, before the initializer is stored or any
  // build runs.
  RET_CHECK_OK(CheckHangDetectionSupport(acceleration_));
  WriteDefaultsToAccelerationMember();
  interpreter_initializer_ = std::move(initializer);
  // These are the same settings without the TF Lite part; analytics events use them whenever the
  // CPU path is taken.
  cpu_acceleration_ = acceleration_;
  cpu_acceleration_.clear_tflite_settings();

  // Instance counts and fallback permissions come from the caller's settings.
  const TFLiteSettings& given = acceleration.tflite_settings();
  // The delegate kind comes from the possibly benchmark-chosen settings, but the count comes from
  // the caller's. An unset count reads as 0, and storage is reserved only for two or more.
  num_interpreters_to_cache_ = 1;
  if (acceleration_.tflite_settings().delegate() == HEXAGON) {
    num_interpreters_to_cache_ =
        given.hexagon_settings().no_of_hexagon_instances_to_cache();
  } else if (acceleration_.tflite_settings().delegate() == NNAPI) {
    num_interpreters_to_cache_ =
        given.nnapi_settings().no_of_nnapi_instances_to_cache();
  }
  if (num_interpreters_to_cache_ >= 2) {
    interpreter_cache_.reserve(num_interpreters_to_cache_);
  }
  fallback_happened_ = false;
  invocation_count_ = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const FallbackSettings& nnapi_fallback =
      given.nnapi_settings().fallback_settings();
#pragma GCC diagnostic pop
  // Either the top-level or the NNAPI-level fallback settings can grant each permission.
  allow_compilation_fallback_ =
      given.fallback_settings().allow_automatic_fallback_on_compilation_error() ||
      nnapi_fallback.allow_automatic_fallback_on_compilation_error();
  allow_execution_fallback_ =
      given.fallback_settings().allow_automatic_fallback_on_execution_error() ||
      nnapi_fallback.allow_automatic_fallback_on_execution_error();
  return InitializeWithFallbackInner();
}

// use_delegate is false once a fallback has happened or when the kind is not a delegate; it
// decides which settings describe the event.
absl::Status TfLiteInterpreterWrapper::InitializeWithFallbackInner() {
  const bool use_delegate =
      !fallback_happened_ && IsDelegate(acceleration_.tflite_settings().delegate());
  AnalyticsAdaptor event = AnalyticsAdaptor::StartEvent(
      use_delegate ? acceleration_ : cpu_acceleration_,
      {event_type_, kInitializationPhase, -1});
  // When analytics reports earlier crashes under these settings, no delegate is created and the
  // build runs on the CPU, though the event still carries the delegate settings.
  const bool disabled = AnalyticsReceiver::GetReceiver(ModelNamespace())
                            ->ShouldDisableDueToCrashes(acceleration_);
  if (!disabled) {
    if (absl::Status status = InitializeDelegate(); !status.ok()) {
      return event(status);
    }
  }
  const int32_t num_threads =
      acceleration_.tflite_settings().cpu_settings().num_threads();
  // Only values below -1 are refused; 0 is passed to the builder unchanged.
  if (num_threads < -1) {
    return event(absl::InvalidArgumentError("Invalid number of threads"));
  }

  // Held in an optional so that the compilation watch can end right after the build, before
  // tensors are allocated; early returns end it at scope exit.
  std::optional<ScopedHangDetector> detector(
      std::in_place, watchdog_.get(), acceleration_,
      ScopedHangDetector::Stage::kCompilation, event.GetEvent());
  InterpreterCreationResources resources;
  resources.num_threads = num_threads;
  if (use_delegate && !disabled) {
    LogModifyGraphWithDelegate(ModelNamespace(), ModelID(), DelegateName());
    resources.optional_delegate = delegate_.get();
  }
  absl::Status status = interpreter_initializer_(resources, &interpreter_);
  // Failure is judged by a null interpreter, not by the status. The delegate's errno is recorded
  // while delegate_ still exists, because DelegateErrno returns 0 once it is gone. The delegate is
  // then released, and if fallback is allowed one CPU rebuild runs and its status replaces the
  // first. Otherwise the delegated build's error is returned.
  if (resources.optional_delegate != nullptr && interpreter_ == nullptr &&
      delegate_ != nullptr) {
    fallback_happened_ = true;
    event.SetNnapiError(DelegateErrno());
    delegate_.reset();
    if (allow_compilation_fallback_) {
      InterpreterCreationResources cpu;
      cpu.num_threads = num_threads;
      absl::Status cpu_status = interpreter_initializer_(cpu, &interpreter_);
      if (cpu_status.ok()) event.FallbackDidHappen(status);
      status = std::move(cpu_status);
    }
  }
  // A crash-disabled delegate still counts as a fallback when fallback is allowed, reported with
  // an empty internal error as its cause.
  if (allow_compilation_fallback_ && disabled) {
    event.FallbackDidHappen(absl::InternalError(""));
  }
  if (!status.ok()) return event(status);
  // An initializer that returns OK without producing an interpreter still fails here, as an
  // internal error.
  RET_CHECK(interpreter_ != nullptr).With(event);
  detector.reset();

  // Lets the runtime poll CheckCancelled with this wrapper while Invoke runs.
  interpreter_->SetCancellationFunction(this, CheckCancelled);
  if (use_delegate) {
    const NNAPIDelegateSettings& nnapi = acceleration_.tflite_settings().nnapi_settings();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!nnapi.cache_directory().empty() || !nnapi.model_token().empty()) {
      LOG(INFO) << "Compilation caching: directory '" << nnapi.cache_directory()
                << "', token '" << nnapi.model_token() << "'";
    }
#pragma GCC diagnostic pop
    if (disabled) {
      LOG(WARNING) << "Disabling acceleration because of possible previous crashes";
      event.DisabledDueToCrashes();
    }
  } else {
    delegate_.reset();
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  interpreter_->SetAllowFp16PrecisionForFp32(
      acceleration_.tflite_settings().allow_fp16_precision_for_fp32());
#pragma GCC diagnostic pop
  if (interpreter_->AllocateTensors() != kTfLiteOk) {
    return event(absl::UnknownError("AllocateTensors() failed"));
  }
  return event(absl::OkStatus());
}

// An existing delegate is reused. The settings are converted into flatbuffer_builder_, which lives
// as long as the wrapper. Kinds without a plug-in create nothing and succeed, so the build stays
// on the CPU. The NNAPI flag is raised only after that plug-in loads, so DelegateErrno queries
// only NNAPI.
absl::Status TfLiteInterpreterWrapper::InitializeDelegate() {
  if (delegate_ != nullptr) return absl::OkStatus();
  nnapi_delegate_in_use_ = false;
  const tflite::ComputeSettings* compute_settings =
      AccelerationProtoToTfliteFlatbuffer(flatbuffer_builder_, acceleration_);
  const tflite::TFLiteSettings& settings = *compute_settings->tflite_settings();
  switch (acceleration_.tflite_settings().delegate()) {
    case NNAPI:
      RETURN_IF_ERROR(LoadDelegatePlugin("Nnapi", settings));
      nnapi_delegate_in_use_ = true;
      return absl::OkStatus();
    case GPU:
      return LoadDelegatePlugin("Gpu", settings);
    case HEXAGON:
      return LoadDelegatePlugin("Hexagon", settings);
    case NIMBALT:
      return LoadDelegatePlugin("Nimbalt", settings);
    case NIMBALT_SIBRETH:
      return LoadDelegatePlugin("NimbaltSibreth", settings);
    case XNNPACK:
      return LoadDelegatePlugin("XNNPack", settings);
    case CORE_ML:
      return LoadDelegatePlugin("CoreML", settings);
    default:
      return absl::OkStatus();
  }
}

// Looks up "<name>Plugin" in the delegate registry, e.g. "Gpu" becomes "GpuPlugin". An
// unregistered name, or a plug-in that returns no delegate, fails as an internal error before
// anything is built.
absl::Status TfLiteInterpreterWrapper::LoadDelegatePlugin(
    const std::string& name, const tflite::TFLiteSettings& settings) {
  delegate_plugin_ = tflite::delegates::DelegatePluginRegistry::CreateByName(
      absl::StrCat(name, "Plugin"), settings);
  RET_CHECK(delegate_plugin_) << "Could not create " << name
                              << " plugin. Have you linked in the " << name
                              << "_plugin target?";
  delegate_ = delegate_plugin_->Create();
  RET_CHECK(delegate_) << "Plugin did not create " << name << " delegate.";
  return absl::OkStatus();
}

// Returns 0 unless an NNAPI delegate is live, so callers must query before releasing the delegate.
int TfLiteInterpreterWrapper::DelegateErrno() {
  if (!nnapi_delegate_in_use_ || delegate_ == nullptr) return 0;
  return delegate_plugin_->GetDelegateErrno(delegate_.get());
}

// Static so that it can be handed to the runtime as a plain function, with the wrapper passed as
// the opaque pointer; it locks the mutex because it runs inside Invoke.
bool TfLiteInterpreterWrapper::CheckCancelled(void* wrapper) {
  auto* self = static_cast<TfLiteInterpreterWrapper*>(wrapper);
  absl::MutexLock lock(&self->cancellation_mutex_);
  return self->cancelled_;
}

absl::Status TfLiteInterpreterWrapper::InvokeWithFallback(
    const std::function<absl::Status(tflite::Interpreter*)>& set_inputs) {
  // Sampled before running; it picks which settings the event reports.
  const bool had_delegate = delegate_ != nullptr;
  AnalyticsAdaptor event = AnalyticsAdaptor::StartEvent(
      had_delegate ? acceleration_ : cpu_acceleration_,
      {event_type_, kInferencePhase, invocation_count_});
  // The event index is the count before the increment, so the first run reports 0; the count grows
  // even when the checks below fail.
  ++invocation_count_;
  RET_CHECK(interpreter_.get() != nullptr).With(event);
  // Input errors are returned unchanged, before any run.
  if (absl::Status status = set_inputs(interpreter_.get()); !status.ok()) {
    return event(status);
  }
  TfLiteStatus status;
  {
    ScopedHangDetector detector(watchdog_.get(), acceleration_,
                                ScopedHangDetector::Stage::kExecution,
                                event.GetEvent());
    {
      absl::MutexLock lock(&cancellation_mutex_);
      // Cleared before each run so that a flag left from an earlier run cannot turn this run's
      // error into a cancellation.
      cancelled_ = false;
    }
    // The runtime's CPU-fallback invoke signals a failed delegated run that it redid on the CPU
    // with kTfLiteDelegateError, which is handled below.
    status = allow_execution_fallback_
                 ? tflite::delegates::InterpreterUtils::InvokeWithCPUFallback(
                       interpreter_.get())
                 : interpreter_->Invoke();
    event.SetNnapiError(DelegateErrno());
    bool cancelled;
    {
      absl::MutexLock lock(&cancellation_mutex_);
      cancelled = cancelled_;
    }
    // Only an error combined with the flag becomes a cancelled status; a run that returns OK
    // despite the flag counts as success.
    if (status == kTfLiteError && cancelled) {
      return event(util::CancelledErrorBuilder(ABSL_LOC));
    }
  }
  // Any non-OK result from a run that had a delegate sets fallback_happened_.
  if (had_delegate && status != kTfLiteOk) {
    fallback_happened_ = true;
    if (status == kTfLiteDelegateError) {
      // The delegate failed and the CPU re-run succeeded.
      event.FallbackDidHappen(absl::InternalError(""));
      status = kTfLiteOk;
    }
  }
  // Any other failure, such as kTfLiteError without execution fallback, becomes an internal error
  // naming this check.
  RET_CHECK_EQ(status, kTfLiteOk).With(event);
  return event(absl::OkStatus());
}

}  // namespace regular
}  // namespace acceleration
