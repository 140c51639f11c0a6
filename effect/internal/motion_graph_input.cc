/*
 * Turns the process-wide motion manager into a graph input that reports the device orientation.
 * Register attaches a callback whose OnUpdate runs on the manager's thread and replaces the held
 * matrix, while GetPackets, on the graph's thread, copies that matrix into one packet per stream
 * at the requested timestamp; mutex_ guards the matrix between the two threads.
 * MakeMotionGraphInput must call Register before ValidateSensorReport, because the sensor report
 * only arrives with the registration, and the destructor removes the registration again.
 */
#include "effect/internal/motion_graph_input.h"

#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/log.h"
#include "util/task/status_macros.h"

namespace ombrix::effect::internal {
namespace {

class MotionGraphInput : public GraphInput {
 public:
  // Starts from the 3 by 3 identity, row by row, so ticks before any sample still emit a usable
  // matrix.
  explicit MotionGraphInput(std::map<std::string, MotionDataType>&& streams)
      : streams_(std::move(streams)),
        current_matrix_(std::make_unique<std::vector<float>>(
            std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1})) {}

  // The registered callback captures this, so it must be removed before the object goes away; an
  // object that never registered has nothing to remove.
  ~MotionGraphInput() override {
    if (registered_) {
      MotionManager::GetSharedInstance()->UnregisterForMotionUpdates(
          registration_id_);
    }
  }

  void Register() {
    MotionManager::Registration registration =
        MotionManager::GetSharedInstance()->RegisterForMotionUpdates(
            [this](const MotionManager::Update& update) { OnUpdate(update); });
    sensor_status_report_ = std::move(registration.sensor_status_report);
    registration_id_ = registration.id;
    registered_ = true;
  }

  // Needs Register to have run, since the report comes from the registration; the first stream
  // whose data type the report refuses ends the check with that status.
  absl::Status ValidateSensorReport() const {
    const MotionManager::SensorStatusReport* sensor_status_report =
        sensor_status_report_.get();
    for (const auto& [stream_name, motion_data_type] : streams_) {
      RET_CHECK_OK(
          sensor_status_report->GetStatusForMotionDataType(motion_data_type));
    }
    return absl::OkStatus();
  }

  void PrepareInputToStartRecording() override {}

  // Streams are visited in name order, so streams sorting before an unsupported one already have
  // packets in output when Unimplemented is returned.
  absl::Status GetPackets(const orvanta::Timestamp& timestamp,
                          const PresentationTimestamps&,
                          GraphInputPackets* output) override {
    absl::MutexLock lock(&mutex_);
    for (const auto& [stream_name, motion_data_type] : streams_) {
      if (motion_data_type != MotionDataType::kOrientationMatrix) {
        return absl::UnimplementedError("No impl for data type");
      }
      (*output)[stream_name] =
          orvanta::MakePacket<std::vector<float>>(*current_matrix_)
              .At(timestamp);
    }
    return absl::OkStatus();
  }

 private:
  // Runs on the thread that invokes the manager's callbacks.
  void OnUpdate(const MotionManager::Update& update) {
    // Collected without the lock; when several events carry a matrix, the last successful one
    // wins, e.g. events giving 2I, 3I and a failure leave 3I.
    std::unique_ptr<std::vector<float>> candidate;
    for (const MotionManager::Update::MotionEvent* event : update.events) {
      for (MotionDataType type : event->data_types()) {
        if (type != MotionDataType::kOrientationMatrix) continue;
        auto matrix = event->GetOrientationMatrix();
        if (matrix.ok()) {
          candidate = std::move(matrix).value();
        } else {
          LOG(WARNING) << "Got orientation matrix update but failed to get "
                       << "matrix. " << matrix.status().message();
        }
      }
    }
    // The lock covers only the swap; an update with no usable matrix leaves the previous matrix in
    // place.
    absl::MutexLock lock(&mutex_);
    if (candidate != nullptr) current_matrix_ = std::move(candidate);
  }

  const std::map<std::string, MotionDataType> streams_;
  std::shared_ptr<MotionManager::SensorStatusReport> sensor_status_report_;
  // registered_ tells the destructor whether registration_id_ holds a real id.
  int32_t registration_id_ = 0;
  bool registered_ = false;
  absl::Mutex mutex_;
  std::unique_ptr<std::vector<float>> current_matrix_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace

absl::StatusOr<std::unique_ptr<GraphInput>> MakeMotionGraphInput(
    std::map<std::string, MotionDataType>&& streams) {
  auto motion_graph_input =
      std::make_unique<MotionGraphInput>(std::move(streams));
  motion_graph_input->Register();
  // On failure the input is destroyed here, which unregisters it.
  RET_CHECK_OK(motion_graph_input->ValidateSensorReport());
  return motion_graph_input;
}

}  // namespace ombrix::effect::internal
