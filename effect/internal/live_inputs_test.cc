// Events, touches and gestures reach the graph inputs of running effects.

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "effect/effect.h"
#include "effect/event_manager.h"
#include "effect/internal/event_graph_input.h"
#include "effect/internal/user_interaction_graph_input.h"
#include "effect/system_events.pb.h"
#include "effect/user_interaction_manager.h"
#include "google/protobuf/util/message_differencer.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace ombrix::effect::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Filter = GraphInputConfigProto_EventsValue_Filter;

// Stands in for a loaded effect: the event input only compares addresses.
class IdentityEffect : public EffectBase {
 public:
  // An empty config is enough, since these tests never build a graph.
  const kavemi::CalculatorGraphConfig& GetGraphConfig() const override {
    return config_;
  }
  absl::Span<const std::string> GetAuxiliaryOutputStreamNames()
      const override {
    return {};
  }
  // The inputs tested here never ask an effect for assets.
  std::shared_ptr<AssetRegistry> GetAssetRegistry() const override {
    return nullptr;
  }
  const absl::flat_hash_map<std::string,
                            std::shared_ptr<ControlSettingVariant>>&
  GetControls() const override {
    return controls_;
  }

 private:
  kavemi::CalculatorGraphConfig config_;
  absl::flat_hash_map<std::string, std::shared_ptr<ControlSettingVariant>>
      controls_;
};

// Wraps a message so its type URL is what filters and stream contents are compared by.
google::protobuf::Any Pack(const google::protobuf::Message& message) {
  google::protobuf::Any any;
  any.PackFrom(message);
  return any;
}

// Default-constructed messages serve only to carry their type URLs into the filter.
Filter FilterOf(const std::vector<const google::protobuf::Message*>& types) {
  Filter filter;
  for (const auto* type : types) {
    *filter.mutable_filtered_event_type()->add_event() = Pack(*type);
  }
  return filter;
}

// Runs one tick with no presentation timestamp and checks that every emitted packet sits at the
// tick timestamp.
GraphInputPackets TickInputs(GraphInput& input, int64_t timestamp) {
  GraphInputPackets packets;
  EXPECT_TRUE(input
                  .GetPackets(orvanta::Timestamp(timestamp),
                              std::optional<orvanta::Timestamp>(), &packets)
                  .ok());
  for (const auto& [name, packet] : packets) {
    EXPECT_EQ(packet.Timestamp(), orvanta::Timestamp(timestamp)) << name;
  }
  return packets;
}

// The type URLs of the events in a stream's packet.
std::vector<std::string> Types(const GraphInputPackets& packets,
                               const std::string& stream) {
  std::vector<std::string> types;
  // `at` throws if the stream is missing, which fails the test.
  for (const auto& event : packets.at(stream).Get<EventListProto>().event()) {
    types.push_back(event.type_url());
  }
  return types;
}

// Ids start at 1 and grow by one. Unregistering 2 leaves a gap that is not reused, and
// unregistering the unknown 99 changes nothing. Dispatch follows id order.
TEST(EventDemuxerTest, IdsAreNeverReusedAndCallbacksRunInIdOrder) {
  std::unique_ptr<EventManager> manager = EventManager::Make();
  std::vector<int> calls;
  auto callback = [&](int n) {
    return [&calls, n](const EventUpdate&) { calls.push_back(n); };
  };
  EXPECT_EQ(manager->RegisterForUpdates(callback(1)), 1);
  EXPECT_EQ(manager->RegisterForUpdates(callback(2)), 2);
  EXPECT_EQ(manager->RegisterForUpdates(callback(3)), 3);
  manager->UnregisterForUpdates(2);
  manager->UnregisterForUpdates(99);
  EXPECT_EQ(manager->RegisterForUpdates(callback(4)), 4);
  // A broadcast empty Any reaches callbacks 1, 3 and 4 only.
  manager->SendEvent(google::protobuf::Any());
  EXPECT_THAT(calls, ElementsAre(1, 3, 4));
}

class EventGraphInputTest : public ::testing::Test {
 protected:
  // The factory's unique pointer converts here because the inputs under test take shared pointers.
  std::shared_ptr<EventManager> manager_ = EventManager::Make();
  std::shared_ptr<EffectBase> effect_ = std::make_shared<IdentityEffect>();
  // Each expected type URL is computed from a default message, the same way `Pack` builds the
  // events sent below.
  const std::string kSave = Pack(SaveStateRequestEventProto()).type_url();
  const std::string kLoad = Pack(LoadStateRequestEventProto()).type_url();
  const std::string kView = Pack(CameraViewTransformEventProto()).type_url();
  const std::string kRecording =
      Pack(RecordingStateChangedEventProto()).type_url();
};

// Four filter shapes: unset, explicitly empty, two types, and one type.
TEST_F(EventGraphInputTest, FiltersSelectEventsPerStreamInSendOrder) {
  SaveStateRequestEventProto save;
  LoadStateRequestEventProto load;
  CameraViewTransformEventProto view;
  std::map<std::string, Filter> filters;
  // A default filter with no event-type list accepts every event.
  filters["all"];
  // An event-type list that is present but empty also accepts every event.
  filters["empty_list"].mutable_filtered_event_type();
  filters["save_load"] = FilterOf({&save, &load});
  filters["view"] = FilterOf({&view});
  auto input = MakeEventGraphInput(std::move(filters), effect_, manager_);
  ASSERT_TRUE(input.ok());

  // Even with no events, each of the four streams gets an empty list.
  GraphInputPackets quiet = TickInputs(**input, 1);
  ASSERT_EQ(quiet.size(), 4u);
  for (const auto& [name, packet] : quiet) {
    EXPECT_THAT(Types(quiet, name), IsEmpty()) << name;
  }

  // Save is sent twice so the results show that duplicates are kept and send order is preserved.
  manager_->SendEvent(Pack(save));
  manager_->SendEvent(Pack(view));
  manager_->SendEvent(Pack(load));
  manager_->SendEvent(Pack(save));
  GraphInputPackets busy = TickInputs(**input, 2);
  EXPECT_THAT(Types(busy, "all"), ElementsAre(kSave, kView, kLoad, kSave));
  EXPECT_THAT(Types(busy, "empty_list"),
              ElementsAre(kSave, kView, kLoad, kSave));
  // Save_load skips the view event but keeps the relative order of the rest.
  EXPECT_THAT(Types(busy, "save_load"), ElementsAre(kSave, kLoad, kSave));
  EXPECT_THAT(Types(busy, "view"), ElementsAre(kView));

  // The previous tick drained every list.
  GraphInputPackets after = TickInputs(**input, 3);
  EXPECT_THAT(Types(after, "all"), IsEmpty());
}

TEST_F(EventGraphInputTest, TargetedEventsReachOnlyTheirEffect) {
  std::map<std::string, Filter> filters;
  filters["events"];
  auto input = MakeEventGraphInput(std::move(filters), effect_, manager_);
  ASSERT_TRUE(input.ok());
  IdentityEffect other;
  // Targeted at a different effect, so it is dropped.
  manager_->SendEvent(Pack(SaveStateRequestEventProto()), other);
  // Targeted at this input's effect by address, so it is kept.
  manager_->SendEvent(Pack(LoadStateRequestEventProto()), *effect_);
  // Untargeted, so it is kept.
  manager_->SendEvent(Pack(CameraViewTransformEventProto()));
  EXPECT_THAT(Types(TickInputs(**input, 1), "events"),
              ElementsAre(kLoad, kView));
}

TEST_F(EventGraphInputTest, RecordingEventsReachOnlyThisInputThroughFilters) {
  std::map<std::string, Filter> filters;
  filters["all"];
  SaveStateRequestEventProto save;
  filters["save_only"] = FilterOf({&save});
  auto input = MakeEventGraphInput(std::move(filters), effect_, manager_);
  std::map<std::string, Filter> other_filters;
  other_filters["all"];
  auto other_session =
      MakeEventGraphInput(std::move(other_filters), effect_, manager_);
  ASSERT_TRUE(input.ok() && other_session.ok());

  (*input)->PrepareInputToStartRecording();
  // The start event is already pending in this input's streams before the tick.
  GraphInputPackets started = TickInputs(**input, 1);
  ASSERT_THAT(Types(started, "all"), ElementsAre(kRecording));
  // The recording type is not among save_only's filtered types.
  EXPECT_THAT(Types(started, "save_only"), IsEmpty());
  RecordingStateChangedEventProto state;
  ASSERT_TRUE(
      started.at("all").Get<EventListProto>().event(0).UnpackTo(&state));
  EXPECT_EQ(state.state(), RecordingStateChangedEventProto::RECORDING_STATE_STARTED);
  // The other session on the same manager receives nothing, because recording events never pass
  // through the manager.
  EXPECT_THAT(Types(TickInputs(**other_session, 1), "all"), IsEmpty());

  (*input)->PrepareInputToStopRecording();
  GraphInputPackets stopped = TickInputs(**input, 2);
  ASSERT_TRUE(
      stopped.at("all").Get<EventListProto>().event(0).UnpackTo(&state));
  EXPECT_EQ(state.state(), RecordingStateChangedEventProto::RECORDING_STATE_STOPPED);
}

TEST_F(EventGraphInputTest, DestroyedInputUnregisters) {
  std::map<std::string, Filter> filters;
  filters["events"];
  auto input = MakeEventGraphInput(std::move(filters), effect_, manager_);
  ASSERT_TRUE(input.ok());
  // Destroying the input unregisters its callback, id 1.
  input->reset();
  manager_->SendEvent(Pack(SaveStateRequestEventProto()));  // reaches no one
  // The next id is 2, not the freed 1, consistent with ids never being reused.
  EXPECT_EQ(manager_->RegisterForUpdates([](const EventUpdate&) {}), 2);
}

class UserInteractionGraphInputTest : public ::testing::Test {
 protected:
  std::shared_ptr<UserInteractionManager> manager_ =
      UserInteractionManager::Make();
};

// Location x is id × 0.25, so each touch differs, and quarter steps are exact in binary for
// equality checks.
input::TouchInputProto_Touch MakeTouch(
    int id, input::TouchInputProto::Phase phase) {
  input::TouchInputProto_Touch touch;
  touch.set_id(id);
  touch.set_phase(phase);
  touch.mutable_location()->set_x(id * 0.25);
  return touch;
}

// Two touch streams and one gesture stream in one input, plus a second session on the same
// manager.
TEST_F(UserInteractionGraphInputTest, TouchesReachEveryTouchStreamOnce) {
  auto input = MakeUserInteractionGraphInput(
      {{"t1", UserInteractionDataType::kTouches},
       {"t2", UserInteractionDataType::kTouches},
       {"g", UserInteractionDataType::kGestures}},
      manager_);
  auto other_session = MakeUserInteractionGraphInput(
      {{"t", UserInteractionDataType::kTouches}}, manager_);
  ASSERT_TRUE(input.ok() && other_session.ok());

  GraphInputPackets quiet = TickInputs(**input, 1);
  // A quiet tick still emits empty touch and gesture messages.
  EXPECT_EQ(quiet.at("t1").Get<input::TouchInputProto>().touches_size(), 0);
  EXPECT_EQ(quiet.at("g").Get<input::GestureInputProto>().gestures_size(), 0);

  manager_->SendEvent(MakeTouch(1, input::TouchInputProto::TOUCH_BEGAN));
  manager_->SendEvent(MakeTouch(2, input::TouchInputProto::TOUCH_MOVED));
  manager_->SendEvent(MakeTouch(3, input::TouchInputProto::TOUCH_ENDED));
  GraphInputPackets busy = TickInputs(**input, 2);
  const auto& t1 = busy.at("t1").Get<input::TouchInputProto>();
  ASSERT_EQ(t1.touches_size(), 3);
  // The expected phase `i + 1` assumes BEGAN, MOVED and ENDED have enum values 1, 2 and 3.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
        t1.touches(i),
        MakeTouch(i + 1, static_cast<input::TouchInputProto::Phase>(i + 1))));
  }
  // Both touch streams receive identical copies of the same three touches.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
      t1, busy.at("t2").Get<input::TouchInputProto>()));
  // Touches never reach a gesture stream.
  EXPECT_EQ(busy.at("g").Get<input::GestureInputProto>().gestures_size(), 0);
  // The other session also gets all three, so each input keeps its own queue.
  EXPECT_EQ(TickInputs(**other_session, 2)
                .at("t")
                .Get<input::TouchInputProto>()
                .touches_size(),
            3);

  // The tick at 2 drained the queue.
  EXPECT_EQ(TickInputs(**input, 3)
                .at("t1")
                .Get<input::TouchInputProto>()
                .touches_size(),
            0);
}

// Reports from another thread racing with ticks each arrive exactly once, in
// order. Run under ThreadSanitizer as well.
TEST_F(UserInteractionGraphInputTest, ConcurrentReportsAreNeitherLostNorRepeated) {
  auto input = MakeUserInteractionGraphInput(
      {{"t", UserInteractionDataType::kTouches}}, manager_);
  ASSERT_TRUE(input.ok());
  constexpr int kTouches = 100;
  // The sender thread races with the 50 ticks below, so touches may split across ticks in any
  // pattern.
  std::thread host([this] {
    for (int id = 0; id < kTouches; ++id) {
      manager_->SendEvent(MakeTouch(id, input::TouchInputProto::TOUCH_MOVED));
    }
  });
  std::vector<int> ids;
  auto drain = [&](int64_t tick) {
    GraphInputPackets packets = TickInputs(**input, tick);
    for (const auto& touch :
         packets.at("t").Get<input::TouchInputProto>().touches()) {
      ids.push_back(touch.id());
    }
  };
  // Ticks taken while sending is still going on may each drain only part of the queue.
  for (int tick = 0; tick < 50; ++tick) drain(tick);
  host.join();
  // After the join, one final tick collects whatever is left.
  drain(50);
  // Exactly 100 ids in sequence means no touch was lost, repeated or reordered.
  ASSERT_EQ(ids.size(), static_cast<size_t>(kTouches));
  for (int id = 0; id < kTouches; ++id) EXPECT_EQ(ids[id], id);
}

TEST_F(UserInteractionGraphInputTest, PinchIsCopiedWhole) {
  auto input = MakeUserInteractionGraphInput(
      {{"g1", UserInteractionDataType::kGestures},
       {"g2", UserInteractionDataType::kGestures},
       {"t", UserInteractionDataType::kTouches}},
      manager_);
  ASSERT_TRUE(input.ok());
  input::GestureInputProto_Gesture gesture;
  auto* pinch = gesture.mutable_pinch();
  pinch->set_scale(1.5);
  pinch->set_velocity(-0.25);
  pinch->mutable_location()->set_x(3);
  pinch->mutable_location()->set_y(4);
  pinch->set_phase(input::GestureInputProto::GESTURE_CHANGED);
  // The value exceeds 32 bits, so a narrowing copy would show up in the comparison below.
  pinch->set_timestamp_us(123456789012);
  manager_->SendEvent(gesture);
  GraphInputPackets packets = TickInputs(**input, 1);
  for (const char* stream : {"g1", "g2"}) {
    const auto& gestures = packets.at(stream).Get<input::GestureInputProto>();
    ASSERT_EQ(gestures.gestures_size(), 1) << stream;
    EXPECT_EQ(gestures.gestures(0).gesture_case(),
              input::GestureInputProto_Gesture::kPinch);
    // Compares the whole gesture, so every pinch field must arrive intact in both gesture streams.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
        gestures.gestures(0), gesture));
  }
  // The gesture did not leak into the touch stream.
  EXPECT_EQ(packets.at("t").Get<input::TouchInputProto>().touches_size(), 0);
}

}  // namespace
}  // namespace ombrix::effect::internal
