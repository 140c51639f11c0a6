// Constants, dynamic values and live-data requests of value inputs.

#include "effect/internal/value_input_provider.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "effect/event_manager.h"
#include "effect/user_interaction_manager.h"
#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace ombrix::effect::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Key;

class ValuesInputProviderTest : public ::testing::Test {
 protected:
  std::unique_ptr<GraphInputProvider> Make(const std::string& text) {
    CHECK(google::protobuf::TextFormat::ParseFromString(text, &config_));
    std::vector<const GraphInputConfigProto::Input*> inputs;
    for (const auto& input : config_.input()) inputs.push_back(&input);
    registry_.RegisterAsset("bg", "/data/bg.png");
    return MakeValuesInputProvider(inputs, registry_);
  }

  absl::StatusOr<std::unique_ptr<GraphInput>> GraphInputOf(
      GraphInputProvider& provider,
      const absl::flat_hash_set<std::string>& streams,
      const RuntimeSuppliedValues& values = {},
      std::optional<InputFrameSource> source = std::nullopt) {
    return provider.GetGraphInput(streams, values, source, interaction_,
                                  nullptr, events_);
  }

  GraphInputConfigProto config_;
  AssetRegistry registry_;
  std::shared_ptr<UserInteractionManager> interaction_ =
      UserInteractionManager::Make();
  std::shared_ptr<EventManager> events_ = EventManager::Make();
};

constexpr char kConstants[] = R"pb(
  input { name: "i" int_value: 7 }
  input { name: "l" int64_value: 8000000000 }
  input { name: "f" float_value: 0.5 }
  input { name: "b" bool_value: true }
  input { name: "s" string_value: "text" }
  input { name: "d" double_value: 2.5 }
  input { name: "a" asset_registry_value { asset_id: "bg" } }
  input { name: "o" options_value { merge_fields: true } }
  input {
    name: "any"
    any_value {
      [type.googleapis.com/ombrix.effect.ColorProto] { red: 0.5 }
    }
  }
)pb";

TEST_F(ValuesInputProviderTest, ConstantsAreSidePacketsOrPacketsAtEveryTick) {
  auto provider = Make(kConstants);
  std::map<std::string, orvanta::Packet> side_packets;
  ASSERT_TRUE(provider
                  ->GetSidePackets({"i", "a", "unknown"}, {}, std::nullopt,
                                   &side_packets)
                  .ok());
  EXPECT_THAT(side_packets, ElementsAre(Key("a"), Key("i")));
  EXPECT_EQ(side_packets.at("a").Get<std::string>(), "/data/bg.png");
  EXPECT_EQ(side_packets.at("i").Timestamp(), orvanta::Timestamp::Unset());

  auto input = GraphInputOf(*provider,
                            {"i", "l", "f", "b", "s", "d", "o", "any"});
  ASSERT_TRUE(input.ok()) << input.status();
  GraphInputPackets first, second;
  ASSERT_TRUE((*input)->GetPackets(orvanta::Timestamp(5), {}, &first).ok());
  ASSERT_TRUE((*input)->GetPackets(orvanta::Timestamp(6), {}, &second).ok());
  ASSERT_EQ(first.size(), 8u);  // "a" is not a stream of the graph
  EXPECT_EQ(first.at("i").Get<int32_t>(), 7);
  EXPECT_EQ(first.at("l").Get<int64_t>(), 8000000000);
  EXPECT_EQ(first.at("f").Get<float>(), 0.5f);
  EXPECT_TRUE(first.at("b").Get<bool>());
  EXPECT_EQ(first.at("s").Get<std::string>(), "text");
  EXPECT_EQ(first.at("d").Get<double>(), 2.5);
  EXPECT_EQ(first.at("o").Get<std::string>(),
            config_.input(7).options_value().SerializeAsString());
  google::protobuf::Any any;
  ASSERT_TRUE(any.ParseFromString(first.at("any").Get<std::string>()));
  EXPECT_EQ(any.type_url(), "type.googleapis.com/ombrix.effect.ColorProto");
  for (const auto& [name, packet] : second) {
    EXPECT_EQ(packet.Timestamp(), orvanta::Timestamp(6)) << name;
    EXPECT_EQ(first.at(name).Timestamp(), orvanta::Timestamp(5)) << name;
  }
  EXPECT_EQ(&first.at("s").Get<std::string>(),
            &second.at("s").Get<std::string>());

  GraphInputPackets taken = {{"i", orvanta::Packet()}};
  EXPECT_THAT((*input)->GetPackets(orvanta::Timestamp(7), {}, &taken).message(),
              HasSubstr("Duplicate name identifier in inputsi"));
}

TEST_F(ValuesInputProviderTest, DynamicValuesComeFromTheSessionOrFail) {
  auto provider = Make(R"pb(
    input { name: "size" dynamic_input_value { frame_size {} } }
    input { name: "source" dynamic_input_value { frame_source {} } }
    input {
      name: "pre"
      dynamic_input_value { preprocessing_packet { packet_name: "x" } }
    }
    input { name: "empty" dynamic_input_value {} }
  )pb");
  RuntimeSuppliedValues values;
  values.frame_size = std::make_pair(640, 480);
  const auto source = static_cast<InputFrameSource>(2);

  auto input = GraphInputOf(*provider, {"size", "source"}, values, source);
  ASSERT_TRUE(input.ok()) << input.status();
  GraphInputPackets packets;
  ASSERT_TRUE((*input)->GetPackets(orvanta::Timestamp(1), {}, &packets).ok());
  using Size = std::pair<int32_t, int32_t>;
  EXPECT_EQ(packets.at("size").Get<Size>(), Size(640, 480));
  EXPECT_EQ(packets.at("source").Get<InputFrameSource>(), source);

  struct Case {
    const char* stream;
    bool with_size;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {"size", false, "Frame size requested by effect but not passed to the processor"},
           {"source", true, "Frame source requested by effect but not passed to the "
            "processor"},
           {"pre", true, "Preprocessing packets are not currently supported"},
           {"empty", true, "Unsupported/unknown dynamic input type"}}) {
    SCOPED_TRACE(c.stream);
    absl::Status status =
        GraphInputOf(*provider, {c.stream},
                     c.with_size ? values : RuntimeSuppliedValues{})
            .status();
    // Every failure is wrapped by the session-start check.
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
    EXPECT_THAT(status.message(), HasSubstr(c.text));
    std::map<std::string, orvanta::Packet> side_packets;
    status = provider->GetSidePackets(
        {c.stream}, c.with_size ? values : RuntimeSuppliedValues{},
        std::nullopt, &side_packets);
    EXPECT_THAT(status.message(), HasSubstr(c.text));
    EXPECT_THAT(status.message(),
                HasSubstr("GetPacketSubset(side_packets_names, "
                          "runtime_supplied_values, source, output)"));
  }
}

TEST_F(ValuesInputProviderTest, LiveDataInputsAreMergedAfterConstants) {
  auto provider = Make(R"pb(
    input { name: "touch" user_interaction_value { touches {} } }
    input { name: "events" events_value {} }
    input { name: "k" int_value: 1 }
  )pb");
  auto input = GraphInputOf(*provider, {"k"});
  ASSERT_TRUE(input.ok()) << input.status();
  input::TouchInputProto_Touch touch;
  touch.set_id(9);
  interaction_->SendEvent(touch);
  events_->SendEvent(google::protobuf::Any());
  GraphInputPackets packets;
  ASSERT_TRUE((*input)->GetPackets(orvanta::Timestamp(1), {}, &packets).ok());
  EXPECT_THAT(packets, ElementsAre(Key("events"), Key("k"), Key("touch")));
  EXPECT_EQ(packets.at("touch").Get<input::TouchInputProto>().touches(0).id(),
            9);
  EXPECT_EQ(packets.at("events").Get<EventListProto>().event_size(), 1);

  // Nothing declared for the graph: one empty packets input.
  auto nothing = Make(R"pb(input { name: "k" int_value: 1 })pb");
  auto empty = GraphInputOf(*nothing, {"other"});
  ASSERT_TRUE(empty.ok());
  GraphInputPackets none;
  ASSERT_TRUE((*empty)->GetPackets(orvanta::Timestamp(1), {}, &none).ok());
  EXPECT_THAT(none, IsEmpty());
}

}  // namespace
}  // namespace ombrix::effect::internal
