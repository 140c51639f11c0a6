#ifndef MOBILE_ACCELERATION_SUPPORT_LIBRARY_MINI_BENCHMARK_H_
#define MOBILE_ACCELERATION_SUPPORT_LIBRARY_MINI_BENCHMARK_H_

#include <cstdint>
#include <memory>
#include <string>

#include "mobile_acceleration/support_library/acceleration.pb.h"
#include "mobile_acceleration/support_library/analytics.h"

namespace acceleration {

// Tests acceleration settings on the device and proposes the best.
class MiniBenchmark {
 public:
  // Empty (no field set) until a result is known.
  virtual Acceleration GetBestAcceleration() = 0;
  virtual void TriggerMiniBenchmark() = 0;
  virtual void LogEvents(EventHandler* handler) = 0;
  virtual ~MiniBenchmark() = default;
  virtual void SetEventTimeoutForTesting(int64_t timeout_ms) = 0;
  virtual int32_t NumRemainingAccelerationTests() = 0;
};

// The implementation registered as "MiniBenchmarkImpl" when a build links
// one, else one that never proposes settings.
std::unique_ptr<MiniBenchmark> CreateMiniBenchmark(
    const MinibenchmarkSettings& settings, const std::string& model_namespace,
    const std::string& model_id);

}  // namespace acceleration

#endif  // MOBILE_ACCELERATION_SUPPORT_LIBRARY_MINI_BENCHMARK_H_
