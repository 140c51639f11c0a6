#ifndef MOBILE_ACCELERATION_SUPPORT_LIBRARY_HANG_DETECTION_H_
#define MOBILE_ACCELERATION_SUPPORT_LIBRARY_HANG_DETECTION_H_

#include <memory>

#include "absl/status/status.h"
#include "mobile_acceleration/support_library/acceleration.pb.h"
#include "mobile_acceleration/support_library/analytics.h"
#include "mobile_acceleration/support_library/watchdog.h"

namespace acceleration {

// InvalidArgument for hang-detection settings we cannot honour.
absl::Status CheckHangDetectionSupport(const Acceleration& acceleration);

// Watches one delegated compilation or execution stage from construction to
// destruction; a stage that overruns is logged and reported to `event`, and
// with HANG_DETECTION_CRASH_PROCESS may end the process. Arms nothing for
// runs without a delegate or without hang detection.
class ScopedHangDetector {
 public:
  enum class Stage { kCompilation = 0, kExecution = 1 };

  // `watchdog` and `event` are not owned and must outlive this object.
  ScopedHangDetector(WatchdogInterface* watchdog,
                     const Acceleration& acceleration, Stage stage,
                     StartedEvent* event);
  ScopedHangDetector(const ScopedHangDetector&) = delete;
  ScopedHangDetector& operator=(const ScopedHangDetector&) = delete;

  bool armed() const { return watch_ != nullptr; }

 private:
  std::unique_ptr<ScopedWatchdog> watch_;
};

}  // namespace acceleration

#endif  // MOBILE_ACCELERATION_SUPPORT_LIBRARY_HANG_DETECTION_H_
