/*
 * Validates hang-detection settings and arms a watchdog around one delegated stage.
 * CheckHangDetectionSupport rejects what the detector cannot do. ScopedHangDetector then picks the
 * compilation or execution settings and builds a description such as "Execution of ns::id on GPU".
 * It hands the watchdog a callback that reports to the started event and logs, and with the crash
 * behaviour it may abort the process. The callback may run on the watchdog's thread, so it works
 * only from copied values and the event pointer.
 */
#include "mobile_acceleration/support_library/hang_detection.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "absl/random/distributions.h"
#include "absl/random/random.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "compat/log/log.h"

namespace acceleration {
namespace {

absl::Status CheckStage(const HangDetectionSettings& settings,
                        const char* stage) {
  if (settings.behaviour() == HANG_DETECTION_ABANDON_THREAD) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Requested HANG_DETECTION_ABANDON_THREAD for ", stage,
        ", which is not (yet) supported"));
  }
  return absl::OkStatus();
}

absl::Status CheckPercentage(const HangDetectionSettings& settings,
                             const char* stage) {
  // Compared unsigned, so that every negative value is out of range too.
  if (static_cast<uint32_t>(settings.crash_trigger_percentage()) > 100) {
    return absl::InvalidArgumentError(
        absl::StrFormat("Requested invalid %s crash_trigger_percentage %d",
                        stage, settings.crash_trigger_percentage()));
  }
  return absl::OkStatus();
}

std::string DelegateDescription(const TFLiteSettings& settings) {
  switch (settings.delegate()) {
    case HEXAGON:
      return "Hexagon";
    case GPU:
      return "GPU";
    case NNAPI:
      return absl::StrCat("NNAPI:",
                          settings.nnapi_settings().accelerator_name().empty()
                              ? "unspecified"
                              : settings.nnapi_settings().accelerator_name());
    default:
      // Every other delegate value is described as CPU.
      return "CPU";
  }
}

}  // namespace

absl::Status CheckHangDetectionSupport(const Acceleration& acceleration) {
  const TFLiteSettings& settings = acceleration.tflite_settings();
  // Both stages' behaviours are checked before either percentage, so an unsupported behaviour is
  // reported ahead of a bad percentage, and compilation ahead of execution.
  if (auto s = CheckStage(settings.compilation_hang_detection(), "compilation");
      !s.ok()) {
    return s;
  }
  if (auto s = CheckStage(settings.execution_hang_detection(), "execution");
      !s.ok()) {
    return s;
  }
  if (auto s = CheckPercentage(settings.compilation_hang_detection(),
                               "compilation");
      !s.ok()) {
    return s;
  }
  return CheckPercentage(settings.execution_hang_detection(), "execution");
}

ScopedHangDetector::ScopedHangDetector(WatchdogInterface* watchdog,
                                       const Acceleration& acceleration,
                                       Stage stage, StartedEvent* event) {
  const TFLiteSettings& settings = acceleration.tflite_settings();
  const HangDetectionSettings& detection =
      stage == Stage::kCompilation ? settings.compilation_hang_detection()
                                   : settings.execution_hang_detection();
  const HangDetectionBehaviour behaviour = detection.behaviour();
  // Only the stage's own settings count: execution detection configured alone leaves compilation
  // unwatched, and no watch is made without a delegate, even when crashing is asked for.
  if (behaviour == HANG_DETECTION_DEFAULT || behaviour == HANG_DETECTION_NONE ||
      settings.delegate() == DELEGATE_NONE) {
    return;
  }
  const InferenceToUseFor& id = acceleration.model_identifier_for_statistics();
  const std::string what = absl::StrCat(
      stage == Stage::kCompilation ? "Compilation" : "Execution", " of ",
      id.model_namespace(), "::", id.model().model_id(), " on ",
      DelegateDescription(settings));
  const int32_t timeout_ms = detection.hang_timeout_ms();
  const int32_t crash_trigger_percentage = detection.crash_trigger_percentage();

  // Captures copies of every value it needs except event, which must outlive the watch because the
  // callback may run after this constructor returns.
  auto on_hang = [=](WatchdogInterface::CallbackState state) {
    // A stage that overran but then finished is reported as a hang without a crash and never
    // aborts.
    if (state == WatchdogInterface::CallbackState::kLateCompletion) {
      event->Hang(false, timeout_ms);
      LOG_EVERY_N_SEC(ERROR, 30) << what << " took longer than " << timeout_ms
                                 << " ms, but completed";
      return;
    }
    bool crash = false;
    if (behaviour == HANG_DETECTION_CRASH_PROCESS) {
      // Above 99 always crashes. Otherwise one of the 99 values from 1 to 99 is drawn, so 0 never
      // crashes, 99 always does, and 50 crashes on 50 of the 99 draws.
      if (crash_trigger_percentage > 99) {
        crash = true;
      } else {
        absl::BitGen gen;
        crash = absl::Uniform(absl::IntervalClosed, gen, 1, 99) <=
                crash_trigger_percentage;
      }
    }
    // The event hears of the hang, with its crash decision, before the process may abort.
    event->Hang(crash, timeout_ms);
    if (crash) {
      // Asked for by the settings: a driver hang is not recoverable here.
      LOG(ERROR) << "Forcing crash because " << what << " timed out after "
                 << timeout_ms << " ms";
      std::abort();
    }
    LOG_EVERY_N_SEC(ERROR, 30) << what << " is taking longer than " << timeout_ms
                               << " ms, probably due to a driver hang";
  };
  watch_ = std::make_unique<ScopedWatchdog>(
      watchdog, absl::Milliseconds(timeout_ms), std::move(on_hang));
}

}  // namespace acceleration
