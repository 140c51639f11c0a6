/*
 * Ties one analytics event to the receiver chosen by the model namespace, collects status codes
 * while the operation runs, and reports them through the event's End. The destructor aborts the
 * process if that end never came.
 */
#include "mobile_acceleration/support_library/analytics_adaptor.h"

#include <string>
#include <utility>

#include "compat/log/check.h"
#include "compat/log/log.h"

namespace acceleration {

AnalyticsAdaptor AnalyticsAdaptor::StartEvent(const Acceleration& acceleration,
                                              const EventParams& params) {
  AnalyticsReceiver* receiver = AnalyticsReceiver::GetReceiver(
      acceleration.model_identifier_for_statistics().model_namespace());
  return AnalyticsAdaptor(receiver->Start(acceleration, params));
}

AnalyticsAdaptor::AnalyticsAdaptor(std::unique_ptr<StartedEvent> event)
    : event_(std::move(event)) {}

AnalyticsAdaptor::AnalyticsAdaptor(AnalyticsAdaptor&& other) noexcept
    : event_(std::move(other.event_)),
      results_(std::move(other.results_)),
      event_has_ended_(other.event_has_ended_) {}

AnalyticsAdaptor::~AnalyticsAdaptor() {
  if (event_ == nullptr) return;  // moved from
  CHECK(event_has_ended_) << "The started analytics event has not ended yet.";
}

void AnalyticsAdaptor::FallbackDidHappen(const absl::Status& status) {
  const int32_t code = static_cast<int32_t>(status.code());
  // The first fallback's code goes to status_code and any later one to fallback_status_code:
  // UnavailableError then UnknownError leaves 14 and 2.
  if (results_.fallback_happened) {
    results_.fallback_status_code = code;
  } else {
    results_.status_code = code;
  }
  results_.fallback_happened = true;
}

absl::Status AnalyticsAdaptor::operator()(const absl::Status& status) {
  // An OK status leaves the codes as they are, so a run that fell back and then succeeded keeps
  // only the fallback's code.
  if (!status.ok()) {
    const int32_t code = static_cast<int32_t>(status.code());
    if (results_.fallback_happened) {
      results_.fallback_status_code = code;
    } else {
      results_.status_code = code;
    }
  }
  EndEvent("");
  return status;
}

void AnalyticsAdaptor::EndEvent(absl::string_view reason) {
  // A second end is logged at most once every 30 seconds, and the event's End is still called
  // again with the new reason.
  if (event_has_ended_) {
    LOG_EVERY_N_SEC(ERROR, 30) << "The event has already ended.";
  }
  results_.end_reason = std::string(reason);
  if (event_ != nullptr) event_->End(results_);
  event_has_ended_ = true;
}

}  // namespace acceleration
