// No motion simulator is registered in this binary: the device has no
// motion sensor.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "effect/internal/motion_graph_input.h"
#include "effect/internal/motion_manager.h"
#include "effect/internal/validation.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace ombrix::effect::internal {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Validation asks the shared manager whether the device has an orientation sensor; with no
// simulator it does not, and the RET_CHECK status carries the checked expression word for word, so
// changing that expression in validation changes this message.
TEST(MotionWithoutSimulatorTest, ValidationRefusesOrientationInputs) {
  EffectProto effect;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(R"pb(
    graph {}
    input_frame_stream_name: "in"
    output_frame_stream_name: "out"
    inputs { input { name: "imu" imu_value { current_orientation_matrix {} } } }
  )pb", &effect));
  const absl::Status status = ValidateEffectProto(effect);
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(
      std::string(status.message()),
      ::testing::AllOf(
          HasSubstr(") internal::MotionManager::GetSharedInstance()->"
                    "DeviceHasSensorsForType( "
                    "internal::MotionDataType::kOrientationMatrix) "
                    "Device does not have sensor for measuring orientation "
                    "matrix"),
          EndsWith("  ")));
}

// Creation fails in ValidateSensorReport, whose report says Unavailable; the two nested RET_CHECKs
// each add their own expression to the message.
TEST(MotionWithoutSimulatorTest, TheGraphInputCannotBeMadeAndLeavesNoRegistration) {
  auto input = MakeMotionGraphInput(
      std::map<std::string, MotionDataType>{
          {"imu", MotionDataType::kOrientationMatrix}});
  EXPECT_EQ(input.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(
      std::string(input.status().message()),
      ::testing::AllOf(
          HasSubstr(") motion_graph_input->ValidateSensorReport() returned "),
          HasSubstr(") sensor_status_report->GetStatusForMotionDataType("
                    "motion_data_type) returned generic::unavailable: Motion "
                    "sensor is not supported")));

  // A registration left behind would call into the destroyed input.
  int calls = 0;
  // The failed input must already be unregistered: if its callback were still in the map, the
  // invocations below would run it on a destroyed object.
  MotionManager* manager = MotionManager::GetSharedInstance();
  // As the only callback, this registration restarts updates on the shared manager, and the new
  // report still says unavailable.
  const MotionManager::Registration registration =
      manager->RegisterForMotionUpdates(
          [&calls](const MotionManager::Update&) { ++calls; });
  EXPECT_EQ(registration.sensor_status_report
                ->GetStatusForMotionDataType(MotionDataType::kOrientationMatrix)
                .code(),
            absl::StatusCode::kUnavailable);
  // An update with no events is enough to count calls.
  manager->InvokeCallbacksWithUpdate(MotionManager::Update{});
  EXPECT_EQ(calls, 1);
  manager->UnregisterForMotionUpdates(registration.id);
  // After unregistering, invoking reaches no callback, so the count stays at one.
  manager->InvokeCallbacksWithUpdate(MotionManager::Update{});
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(
      manager->DeviceHasSensorsForType(MotionDataType::kOrientationMatrix));
}

// Counts starts and stops of updates.
class CountingMotionManager : public MotionManager {
 public:
  // Claims sensors so the shared bookkeeping can be checked without a simulator.
  bool DeviceHasSensorsForType(MotionDataType) override { return true; }
  int starts = 0;
  int stops = 0;

 protected:
  std::shared_ptr<SensorStatusReport> StartMotionUpdates() override {
    ++starts;
    // A null report: registrations on this manager carry none, and nothing here reads one.
    return nullptr;
  }
  void StopMotionUpdates() override { ++stops; }
};

// Two registrations give ids 1 and 2 and one start; removing the first, then the unknown 42, still
// leaves a callback, so no stop; removing the second stops once, removing it again does nothing,
// and a new registration restarts updates with id 3.
TEST(MotionManagerTest, FirstRegistrationStartsAndLastUnregistrationStops) {
  CountingMotionManager manager;
  std::vector<int> calls;
  auto first = manager.RegisterForMotionUpdates(
      [&](const MotionManager::Update&) { calls.push_back(1); });
  auto second = manager.RegisterForMotionUpdates(
      [&](const MotionManager::Update&) { calls.push_back(2); });
  EXPECT_EQ(first.id, 1);
  EXPECT_EQ(second.id, 2);
  EXPECT_EQ(manager.starts, 1);
  manager.InvokeCallbacksWithUpdate(MotionManager::Update{});
  // Callbacks run in ascending id order.
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));

  manager.UnregisterForMotionUpdates(first.id);
  manager.UnregisterForMotionUpdates(42);  // unknown: ignored
  EXPECT_EQ(manager.stops, 0);
  manager.UnregisterForMotionUpdates(second.id);
  EXPECT_EQ(manager.stops, 1);
  manager.UnregisterForMotionUpdates(second.id);
  EXPECT_EQ(manager.stops, 1);

  auto third = manager.RegisterForMotionUpdates(
      [](const MotionManager::Update&) {});
  EXPECT_EQ(third.id, 3);
  EXPECT_EQ(manager.starts, 2);
  manager.UnregisterForMotionUpdates(third.id);
}

}  // namespace
}  // namespace ombrix::effect::internal
