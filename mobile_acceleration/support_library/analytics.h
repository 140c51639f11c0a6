#ifndef MOBILE_ACCELERATION_SUPPORT_LIBRARY_ANALYTICS_H_
#define MOBILE_ACCELERATION_SUPPORT_LIBRARY_ANALYTICS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "mobile_acceleration/support_library/acceleration.pb.h"

namespace acceleration {

// Kind of work an event reports; values are chosen by the callers.
enum class EventType : int32_t {};

struct EventParams {
  EventType event_type{};
  int32_t phase = 0;  // 1 initialization, 2 inference
  int32_t invocation_index = -1;
};

struct EventResults {
  int32_t status_code = 0;
  int32_t fallback_status_code = 0;
  bool fallback_happened = false;
  int32_t nnapi_errno = 0;
  bool disabled_due_to_crashes = false;
  std::string end_reason;
};

// One reported operation, from its start to its end. `Hang` may be called
// from a watchdog thread.
class StartedEvent {
 public:
  virtual void End(const EventResults& results) = 0;
  virtual void Hang(bool crash, int32_t timeout_ms) = 0;
  virtual ~StartedEvent() = default;
};

class EventHandler {
 public:
  virtual std::unique_ptr<StartedEvent> Start(const Acceleration& acceleration,
                                              const EventParams& params) = 0;
  virtual void NotifyProcessLifecycleState(bool foreground) = 0;
  virtual void MissingEnd(const Acceleration& acceleration,
                          const EventParams& params) = 0;
  virtual void WholeEvent(const Acceleration& acceleration,
                          const EventParams& params,
                          const EventResults& results, absl::Time start,
                          absl::Time end) = 0;
  virtual ~EventHandler() = default;
};

struct ValidationTestResult {
  Acceleration acceleration;
  bool passed = false;
};

// Receives the events of one model namespace and remembers past crashes.
class AnalyticsReceiver : public EventHandler {
 public:
  virtual bool ShouldDisableDueToCrashes(const Acceleration& acceleration) = 0;
  virtual int32_t GetStartCount(const Acceleration& acceleration,
                                EventType event_type) = 0;
  virtual std::vector<ValidationTestResult> GetValidationTestResults(
      const Acceleration& acceleration) = 0;

  // The receiver registered under `name`, else a process-wide receiver that
  // records nothing. Never null, never owned by the caller. Thread-safe.
  static AnalyticsReceiver* GetReceiver(absl::string_view name);
};

// Called before a delegate modifies a graph; records nothing here.
void LogModifyGraphWithDelegate(absl::string_view model_namespace,
                                absl::string_view model_id,
                                absl::string_view delegate_name);

}  // namespace acceleration

#endif  // MOBILE_ACCELERATION_SUPPORT_LIBRARY_ANALYTICS_H_
