#ifndef EFFECT_INTERNAL_MOTION_MANAGER_H_
#define EFFECT_INTERNAL_MOTION_MANAGER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"

namespace ombrix::effect::internal {

enum class MotionDataType : int32_t {
  kOrientationMatrix = 0,
};

// The process-wide source of motion data. Updates run while at least one
// callback is registered.
class MotionManager {
 public:
  struct Update {
    class MotionEvent {
     public:
      explicit MotionEvent(std::set<MotionDataType> data_types)
          : data_types_(std::move(data_types)) {}
      virtual ~MotionEvent() = default;

      const std::set<MotionDataType>& data_types() const {
        return data_types_;
      }
      // 3 by 3, row by row.
      virtual absl::StatusOr<std::unique_ptr<std::vector<float>>>
      GetOrientationMatrix() const = 0;

     private:
      const std::set<MotionDataType> data_types_;
    };

    // Borrowed; valid only during the callback.
    std::vector<const MotionEvent*> events;
  };
  using UpdateCallback = std::function<void(const Update&)>;

  // Which motion data the device can deliver.
  class SensorStatusReport {
   public:
    virtual ~SensorStatusReport() = default;
    virtual absl::Status GetStatusForMotionDataType(
        MotionDataType type) const = 0;
  };

  struct Registration {
    std::shared_ptr<SensorStatusReport> sensor_status_report;
    int32_t id;
  };

  // Backed by the simulator registered at kEnabledSimulatorKey, if any.
  static std::unique_ptr<MotionManager> Make();
  // Made on first use; never destroyed.
  static MotionManager* GetSharedInstance();

  virtual ~MotionManager() = default;

  virtual bool DeviceHasSensorsForType(MotionDataType type) = 0;

  // The first registration starts updates. A callback must not register or
  // unregister with the manager that calls it.
  Registration RegisterForMotionUpdates(const UpdateCallback& callback)
      ABSL_LOCKS_EXCLUDED(registration_mutex_, callbacks_mutex_);
  // The last unregistration stops updates; unknown ids are ignored.
  void UnregisterForMotionUpdates(int32_t id)
      ABSL_LOCKS_EXCLUDED(registration_mutex_, callbacks_mutex_);
  // Calls every callback in registration order; several invocations may run
  // at once.
  void InvokeCallbacksWithUpdate(const Update& update)
      ABSL_LOCKS_EXCLUDED(callbacks_mutex_);

 protected:
  virtual std::shared_ptr<SensorStatusReport> StartMotionUpdates() = 0;
  virtual void StopMotionUpdates() = 0;

 private:
  absl::Mutex registration_mutex_ ABSL_ACQUIRED_BEFORE(callbacks_mutex_);
  absl::Mutex callbacks_mutex_;
  int32_t last_id_ ABSL_GUARDED_BY(callbacks_mutex_) = 0;
  std::map<int32_t, UpdateCallback> callbacks_
      ABSL_GUARDED_BY(callbacks_mutex_);
  std::shared_ptr<SensorStatusReport> sensor_status_report_
      ABSL_GUARDED_BY(registration_mutex_);
};

}  // namespace ombrix::effect::internal

#endif  // EFFECT_INTERNAL_MOTION_MANAGER_H_
