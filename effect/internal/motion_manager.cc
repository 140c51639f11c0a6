/*
 * Supplies the default motion manager, fed by whatever simulator the registry holds at the enabled
 * key, and the registration bookkeeping every manager shares. Each simulator event is wrapped as a
 * one-event Update and handed to every registered callback. Callbacks are kept by increasing id;
 * updates start when the first callback arrives and stop when the last one leaves. Without a
 * simulator the manager reports every data type as unavailable and delivers nothing.
 */
#include "effect/internal/motion_manager.h"

#include <optional>
#include <utility>

#include "effect/motion_simulator.h"

namespace ombrix::effect::internal {
namespace {

class SensorStatusReportImpl : public MotionManager::SensorStatusReport {
 public:
  explicit SensorStatusReportImpl(MotionSimulator* simulator)
      : simulator_(simulator) {}

  // The type is ignored: every type is available exactly when a simulator exists.
  absl::Status GetStatusForMotionDataType(MotionDataType) const override {
    if (simulator_ == nullptr) {
      return absl::UnavailableError("Motion sensor is not supported");
    }
    return absl::OkStatus();
  }

 private:
  MotionSimulator* const simulator_;  // not owned
};

class SimulatedMotionEventImpl : public MotionManager::Update::MotionEvent {
 public:
  // A sample without a matrix declares no data types, so consumers that filter on data_types skip
  // it.
  explicit SimulatedMotionEventImpl(
      const std::optional<std::vector<float>>& matrix)
      : MotionEvent(matrix.has_value()
                        ? std::set<MotionDataType>{MotionDataType::
                                                       kOrientationMatrix}
                        : std::set<MotionDataType>{}),
        matrix_(matrix) {}

  absl::StatusOr<std::unique_ptr<std::vector<float>>> GetOrientationMatrix()
      const override {
    // Guards the dereference below: a matrix is present exactly when the type was declared.
    if (!data_types().contains(MotionDataType::kOrientationMatrix)) {
      return absl::NotFoundError(
          "Event does not manage orientation matrix data");
    }
    return std::make_unique<std::vector<float>>(*matrix_);
  }

 private:
  const std::optional<std::vector<float>> matrix_;
};

class MotionManagerDefaultImpl : public MotionManager {
 public:
  MotionManagerDefaultImpl() {
    // The registry is read once, here, so a simulator registered after this manager is built is
    // never used by it.
    MotionSimulator* const* entry =
        MotionSimulatorRegistry::GetSingleton()->GetValue(
            MotionSimulatorRegistry::kEnabledSimulatorKey);
    if (entry != nullptr) simulator_ = *entry;
    if (simulator_ != nullptr) {
      simulator_->SetEventCallback(
          [this](const MotionSimulator::SimulatedEvent& event) {
            // The event lives on this stack frame, which fits the rule that an Update's events are
            // valid only during the callbacks.
            SimulatedMotionEventImpl motion_event(event.orientation_matrix);
            InvokeCallbacksWithUpdate(Update{{&motion_event}});
          });
    }
  }

  ~MotionManagerDefaultImpl() override {
    // The simulator outlives managers; it must not call into a dead one.
    if (simulator_ != nullptr) simulator_->SetEventCallback(nullptr);
  }

  bool DeviceHasSensorsForType(MotionDataType) override {
    return simulator_ != nullptr;
  }

 protected:
  std::shared_ptr<SensorStatusReport> StartMotionUpdates() override {
    // A fresh report for each start; it holds the same unowned simulator pointer.
    return std::make_shared<SensorStatusReportImpl>(simulator_);
  }
  void StopMotionUpdates() override {}

 private:
  MotionSimulator* simulator_ = nullptr;  // not owned
};

}  // namespace

std::unique_ptr<MotionManager> MotionManager::Make() {
  return std::make_unique<MotionManagerDefaultImpl>();
}

MotionManager* MotionManager::GetSharedInstance() {
  // Static local initialization runs once even under concurrent first calls; releasing the pointer
  // keeps the instance alive for the whole process.
  static MotionManager* const instance = Make().release();
  return instance;
}

MotionManager::Registration MotionManager::RegisterForMotionUpdates(
    const UpdateCallback& callback) {
  absl::MutexLock registration_lock(&registration_mutex_);
  int32_t id;
  size_t callback_count;
  {
    // Held only for the map edit, so StartMotionUpdates runs without it while registration_mutex_
    // still keeps starts and stops in step with the count.
    absl::MutexLock callbacks_lock(&callbacks_mutex_);
    // Ids start at 1 and are never reused: after 1 and 2 are both removed, the next id is 3.
    id = ++last_id_;
    callbacks_[id] = callback;
    callback_count = callbacks_.size();
  }
  // Only the step from zero to one callback starts updates; later registrations share the stored
  // report.
  if (callback_count == 1) sensor_status_report_ = StartMotionUpdates();
  return Registration{sensor_status_report_, id};
}

void MotionManager::UnregisterForMotionUpdates(int32_t id) {
  absl::MutexLock registration_lock(&registration_mutex_);
  size_t count_before;
  size_t count_after;
  {
    absl::MutexLock callbacks_lock(&callbacks_mutex_);
    count_before = callbacks_.size();
    callbacks_.erase(id);
    count_after = callbacks_.size();
  }
  // Checking the count before the erase means an unknown or repeated id on an empty map never
  // stops updates a second time.
  if (count_before > 0 && count_after == 0) StopMotionUpdates();
}

void MotionManager::InvokeCallbacksWithUpdate(const Update& update) {
  // A reader lock, so invocations can overlap; a callback that registered or unregistered here
  // would wait on the writer lock forever. Callbacks run in ascending id order.
  absl::ReaderMutexLock lock(&callbacks_mutex_);
  for (const auto& [id, callback] : callbacks_) callback(update);
}

}  // namespace ombrix::effect::internal
