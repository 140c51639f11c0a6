#ifndef MOBILE_ACCELERATION_SUPPORT_LIBRARY_ANALYTICS_ADAPTOR_H_
#define MOBILE_ACCELERATION_SUPPORT_LIBRARY_ANALYTICS_ADAPTOR_H_

#include <cstdint>
#include <memory>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "mobile_acceleration/support_library/acceleration.pb.h"
#include "mobile_acceleration/support_library/analytics.h"

namespace acceleration {

// Runs one analytics event: started by StartEvent, filled while the
// operation runs, ended exactly once, usually by passing the operation's
// result through operator(). Belongs to one thread.
class AnalyticsAdaptor {
 public:
  static AnalyticsAdaptor StartEvent(const Acceleration& acceleration,
                                     const EventParams& params);

  AnalyticsAdaptor(AnalyticsAdaptor&& other) noexcept;
  AnalyticsAdaptor& operator=(AnalyticsAdaptor&&) = delete;
  // The event must have ended (a broken invariant of the caller otherwise).
  ~AnalyticsAdaptor();

  // For the hang detector, which reports hangs on it.
  StartedEvent* GetEvent() { return event_.get(); }

  void FallbackDidHappen(const absl::Status& status);
  void SetNnapiError(int32_t nnapi_errno) { results_.nnapi_errno = nnapi_errno; }
  void DisabledDueToCrashes() { results_.disabled_due_to_crashes = true; }
  const EventResults& results() const { return results_; }

  // Records a failure, ends the event and hands `status` back unchanged.
  absl::Status operator()(const absl::Status& status);
  void EndEvent(absl::string_view reason);

 private:
  explicit AnalyticsAdaptor(std::unique_ptr<StartedEvent> event);

  std::unique_ptr<StartedEvent> event_;
  EventResults results_;
  bool event_has_ended_ = false;
};

}  // namespace acceleration

#endif  // MOBILE_ACCELERATION_SUPPORT_LIBRARY_ANALYTICS_ADAPTOR_H_
