// This binary registers a motion simulator at the enabled key, as another
// component of a product may.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "effect/internal/motion_graph_input.h"
#include "effect/internal/motion_manager.h"
#include "effect/motion_simulator.h"
#include "gtest/gtest.h"

namespace ombrix::effect::internal {
namespace {

using orvanta::Timestamp;

// Keeps the manager's callback under its own lock, so Send never runs a callback while the manager
// is clearing or replacing it.
class TestSimulator : public MotionSimulator {
 public:
  void SetEventCallback(EventCallback callback) override {
    absl::MutexLock lock(&mutex_);
    callback_ = std::move(callback);
  }
  void Send(const SimulatedEvent& event) {
    absl::MutexLock lock(&mutex_);
    // The callback runs synchronously, so when Send returns every registered input has already
    // seen the event.
    if (callback_) callback_(event);
  }

 private:
  absl::Mutex mutex_;
  EventCallback callback_;
};

TestSimulator& Simulator() {
  // Never deleted, so it outlives the shared manager, which keeps a raw pointer to it for the life
  // of the process.
  static TestSimulator* const simulator = new TestSimulator;
  return *simulator;
}

// Registered during static initialization, before any test builds the shared manager, whose
// constructor reads the registry only once.
const MotionSimulatorRegistry::Registrar kRegistered(
    MotionSimulatorRegistry::kEnabledSimulatorKey, &Simulator());

// Requires exactly one packet, named imu and stamped at t, and returns its matrix.
std::vector<float> Tick(GraphInput& input, int64_t t) {
  GraphInputPackets packets;
  const absl::Status status =
      input.GetPackets(Timestamp(t), std::optional<Timestamp>(), &packets);
  EXPECT_TRUE(status.ok()) << status;
  EXPECT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets["imu"].Timestamp(), Timestamp(t));
  return packets["imu"].Get<std::vector<float>>();
}

TEST(MotionWithSimulatorTest, IdentityUntilASampleThenTheLatestMatrix) {
  // True here only because the simulator was registered before the shared manager was first made.
  EXPECT_TRUE(MotionManager::GetSharedInstance()->DeviceHasSensorsForType(
      MotionDataType::kOrientationMatrix));
  auto input = MakeMotionGraphInput(std::map<std::string, MotionDataType>{
      {"imu", MotionDataType::kOrientationMatrix}});
  ASSERT_TRUE(input.ok()) << input.status();
  const std::vector<float> identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(Tick(**input, 1), identity);
  EXPECT_EQ(Tick(**input, 2), identity);

  const std::vector<float> m = {0, 1, 0, -1, 0, 0, 0, 0, 1};
  // Passes through simulator, manager and OnUpdate before Send returns, so the next tick already
  // sees it.
  Simulator().Send({m});
  EXPECT_EQ(Tick(**input, 3), m);
  // A sample without a matrix changes nothing.
  Simulator().Send({std::nullopt});
  // Ticks keep repeating the held matrix; reading it does not consume it.
  EXPECT_EQ(Tick(**input, 4), m);
  EXPECT_EQ(Tick(**input, 5), m);
}

TEST(MotionWithSimulatorTest, TheLastMatrixOfAnUpdateWins) {
  auto input = MakeMotionGraphInput(std::map<std::string, MotionDataType>{
      {"imu", MotionDataType::kOrientationMatrix}});
  ASSERT_TRUE(input.ok()) << input.status();

  class Event : public MotionManager::Update::MotionEvent {
   public:
    explicit Event(std::vector<float> matrix)
        : MotionEvent({MotionDataType::kOrientationMatrix}),
          matrix_(std::move(matrix)) {}
    absl::StatusOr<std::unique_ptr<std::vector<float>>> GetOrientationMatrix()
        const override {
      if (matrix_.empty()) return absl::NotFoundError("no matrix");
      return std::make_unique<std::vector<float>>(matrix_);
    }

   private:
    std::vector<float> matrix_;
  };
  const Event first({2, 0, 0, 0, 2, 0, 0, 0, 2});
  const Event second({3, 0, 0, 0, 3, 0, 0, 0, 3});
  const Event failing({});
  // Calls the shared manager directly, bypassing the simulator; the failing event is logged and
  // skipped, so the second matrix stays.
  MotionManager::GetSharedInstance()->InvokeCallbacksWithUpdate(
      MotionManager::Update{{&first, &second, &failing}});
  EXPECT_EQ(Tick(**input, 1), (std::vector<float>{3, 0, 0, 0, 3, 0, 0, 0, 3}));
}

TEST(MotionWithSimulatorTest, OtherDataTypesAreNotImplemented) {
  // 7 names no enumerator; creation still succeeds because the report ignores the type, and the
  // failure only shows at GetPackets.
  auto input = MakeMotionGraphInput(std::map<std::string, MotionDataType>{
      {"imu", static_cast<MotionDataType>(7)}});
  ASSERT_TRUE(input.ok()) << input.status();
  GraphInputPackets packets;
  EXPECT_EQ((*input)->GetPackets(Timestamp(1), std::optional<Timestamp>(),
                                 &packets),
            absl::UnimplementedError("No impl for data type"));
}

}  // namespace
}  // namespace ombrix::effect::internal
