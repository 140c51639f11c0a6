// Control settings and the graph inputs that emit them at every tick.

#include "effect/control.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "effect/internal/control_input_provider.h"
#include "effect/status_kinds.h"
#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace ombrix::effect {
namespace {

using internal::ControlMap;
using internal::GraphInput;
using internal::GraphInputPackets;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using ::testing::Key;

// Parses the text proto, and CHECK aborts on malformed text. The collected pointers point into the
// local config, which lives until MakeControls returns. The asset registry is empty unless a test
// passes one.
ControlMap Make(const std::string& text, const AssetRegistry& registry = {}) {
  GraphInputConfigProto config;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &config));
  std::vector<const GraphInputConfigProto::ControlInput*> controls;
  for (const auto& control : config.control_input()) controls.push_back(&control);
  return internal::MakeControls(controls, registry);
}

template <size_t kIndex>
auto& Setting(ControlMap& map, const std::string& name) {
  // The variant index is checked before std::get, so a wrong kind shows up as a failed expectation
  // naming the control rather than only as a bad_variant_access throw.
  EXPECT_EQ(map.at(name).first->index(), kIndex) << name;
  return std::get<kIndex>(*map.at(name).first);
}

absl::StatusOr<std::unique_ptr<GraphInput>> InputFor(
    ControlMap& map, const std::string& name,
    const absl::flat_hash_set<std::string>& streams) {
  // Only the set of expected stream names varies between tests. The other arguments are left empty
  // or null.
  return map.at(name).second->GetGraphInput(streams, {}, std::nullopt,
                                            nullptr, nullptr, nullptr);
}

absl::Status Tick(GraphInput& input, int64_t timestamp,
                  GraphInputPackets* packets) {
  // No presentation timestamp is passed, so each tick carries only its own timestamp.
  return input.GetPackets(orvanta::Timestamp(timestamp),
                          std::optional<orvanta::Timestamp>(), packets);
}

TEST(ControlSettingTest, IntegerRangeIsInclusive) {
  ControlMap map =
      Make(R"pb(control_input {
                  name: "c"
                  int_setting { default_value: 5 min_value: 0 max_value: 10 }
                })pb");
  auto& setting = Setting<0>(map, "c");
  struct Case { int value; bool ok; int after; };
  for (const Case& c : std::vector<Case>{
           {0, true, 0}, {10, true, 10}, {-1, false, 10}, {11, false, 10}}) {
    SCOPED_TRACE(c.value);
    absl::Status status = setting.SetCurrentValue(c.value);
    EXPECT_EQ(status.ok(), c.ok);
    if (!c.ok) {
      // Range failures carry the Internal code because they are built through the RET_CHECK slow
      // path.
      EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
      EXPECT_THAT(status.message(),
                  HasSubstr("Out of range control setting value: " +
                            std::to_string(c.value)));
    }
    // After a refused store the value from the last accepted store remains.
    EXPECT_EQ(setting.GetCurrentValue(), c.after);
  }
  // Stores never change the default value.
  EXPECT_EQ(setting.GetDefaultValue(), 5);
}

TEST(ControlSettingTest, FloatAndDoubleRefuseNanAndInfinityWithOrWithoutRange) {
  ControlMap map = Make(R"pb(
    control_input { name: "free" float_setting { default_value: 1 } }
    control_input {
      name: "ranged"
      float_setting { default_value: 0.5 min_value: 0 max_value: 1 }
    }
    control_input { name: "wide" double_setting { default_value: 2 } }
  )pb");
  const float kNan = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  // The unranged and the ranged float controls behave alike. NaN and both infinities are refused,
  // and 0.75, stored before, survives each refusal.
  for (const char* name : {"free", "ranged"}) {
    SCOPED_TRACE(name);
    auto& setting = Setting<1>(map, name);
    ASSERT_TRUE(setting.SetCurrentValue(0.75f).ok());
    for (float bad : {kNan, kInf, -kInf}) {
      absl::Status status = setting.SetCurrentValue(bad);
      EXPECT_THAT(status.message(),
                  HasSubstr("Out of range control setting value: "));
      EXPECT_EQ(setting.GetCurrentValue(), 0.75f);
    }
  }
  // 1e30 is finite, so it passes with no range. 1.01 and -0.01 lie just outside the inclusive
  // range [0, 1].
  EXPECT_TRUE(Setting<1>(map, "free").SetCurrentValue(1e30f).ok());
  EXPECT_FALSE(Setting<1>(map, "ranged").SetCurrentValue(1.01f).ok());
  EXPECT_FALSE(Setting<1>(map, "ranged").SetCurrentValue(-0.01f).ok());

  // Double controls sit at variant index 8, and they refuse NaN and infinity the same way.
  auto& wide = Setting<8>(map, "wide");
  EXPECT_FALSE(wide.SetCurrentValue(std::nan("")).ok());
  EXPECT_FALSE(wide.SetCurrentValue(-HUGE_VAL).ok());
  EXPECT_EQ(wide.GetCurrentValue(), 2.0);
}

TEST(ControlSettingTest, StringPossibleValuesAreExactAndCaseSensitive) {
  ControlMap map = Make(R"pb(
    control_input { name: "any" string_setting { default_value: "x" } }
    control_input {
      name: "picked"
      string_setting {
        default_value: "Blur"
        possible_value: "Blur"
        possible_value: "Replace"
      }
    }
  )pb");
  auto& any = Setting<3>(map, "any");
  // With no possible values, even the empty string is accepted.
  EXPECT_TRUE(any.SetCurrentValue("").ok());
  EXPECT_EQ(any.GetCurrentValue(), "");

  auto& picked = Setting<3>(map, "picked");
  // A wrong case, a trailing space, the empty string and a prefix of a valid value are each
  // refused, and the value stays at the default.
  for (const char* bad : {"blur", "Blur ", "", "Rep"}) {
    SCOPED_TRACE(bad);
    absl::Status status = picked.SetCurrentValue(bad);
    EXPECT_THAT(status.message(),
                HasSubstr(std::string("Invalid string control value: ") + bad));
    // The message also holds the checked expression text, because SetCurrentValue passes the
    // failure through RET_CHECK_OK.
    EXPECT_THAT(status.message(), HasSubstr("IsValidValue(value)"));
    EXPECT_EQ(picked.GetCurrentValue(), "Blur");
  }
  EXPECT_TRUE(picked.SetCurrentValue("Replace").ok());
  EXPECT_EQ(picked.GetCurrentValue(), "Replace");
}

// One control of each kind, listed in the order of the variant indices 0 to 8.
constexpr char kEveryKind[] = R"pb(
  control_input { name: "i" int_setting { default_value: 3 } }
  control_input { name: "f" float_setting { default_value: 0.5 } }
  control_input { name: "b" bool_setting { default_value: true } }
  control_input { name: "s" string_setting { default_value: "hi" } }
  control_input { name: "r" runtime_options_setting {} }
  control_input { name: "g" gpu_buffer_setting {} }
  control_input { name: "m" image_frame_setting {} }
  control_input { name: "c" color_setting { default_value { red: 0.25 } } }
  control_input { name: "d" double_setting { default_value: 1.5 } }
)pb";

TEST(ControlInputTest, EveryKindIsEmittedAtTheTickTimestampWithItsIndex) {
  ControlMap map = Make(kEveryKind);
  // Every control name is listed as an expected stream, so no input is refused for an unexpected
  // name.
  const absl::flat_hash_set<std::string> streams = {"i", "f", "b", "s", "r",
                                                    "g", "m", "c", "d"};
  const std::vector<std::pair<std::string, size_t>> kinds = {
      {"i", 0}, {"f", 1}, {"b", 2}, {"s", 3}, {"r", 4},
      {"g", 5}, {"m", 6}, {"c", 7}, {"d", 8}};
  GraphInputPackets packets;
  for (const auto& [name, index] : kinds) {
    EXPECT_EQ(map.at(name).first->index(), index) << name;
    auto input = InputFor(map, name, streams);
    ASSERT_TRUE(input.ok()) << input.status();
    // All nine ticks write into the same packet map, which ends up with one packet per control.
    ASSERT_TRUE(Tick(**input, 7, &packets).ok()) << name;
  }
  ASSERT_EQ(packets.size(), 9u);
  for (const auto& [name, packet] : packets) {
    // Every packet carries the tick's timestamp, 7.
    EXPECT_EQ(packet.Timestamp(), orvanta::Timestamp(7)) << name;
  }
  EXPECT_EQ(packets.at("i").Get<int32_t>(), 3);
  EXPECT_EQ(packets.at("f").Get<float>(), 0.5f);
  EXPECT_TRUE(packets.at("b").Get<bool>());
  EXPECT_EQ(packets.at("s").Get<std::string>(), "hi");
  EXPECT_TRUE(packets.at("r").ValidateAsType<RuntimeOptionsProto>().ok());
  // The GPU buffer default is an empty buffer, which converts to false.
  EXPECT_FALSE(packets.at("g").Get<orvanta::GpuBuffer>());
  // An image control with nothing stored emits an empty frame.
  EXPECT_TRUE(packets.at("m").Get<orvanta::ImageFrame>().IsEmpty());
  EXPECT_EQ(packets.at("c").Get<ColorProto>().red(), 0.25);
  EXPECT_EQ(packets.at("d").Get<double>(), 1.5);

  // Controls never become side packets.
  std::map<std::string, orvanta::Packet> side_packets;
  // Asking a control for side packets succeeds but adds nothing.
  EXPECT_TRUE(map.at("i")
                  .second->GetSidePackets({"i"}, {}, std::nullopt, &side_packets)
                  .ok());
  EXPECT_TRUE(side_packets.empty());
}

TEST(ControlInputTest, ImageControlsEmitAStoredCopyOrFailWhenRequired) {
  ControlMap map = Make(R"pb(
    control_input { name: "img" image_frame_setting { is_required: true } }
    control_input { name: "buf" gpu_buffer_setting { is_required: true } }
  )pb");
  auto img = InputFor(map, "img", {"img", "buf"});
  auto buf = InputFor(map, "buf", {"img", "buf"});
  ASSERT_TRUE(img.ok() && buf.ok());
  GraphInputPackets packets;
  // A required GPU buffer control and a required image control fail with the same status while
  // unset, and nothing is emitted.
  EXPECT_EQ(Tick(**img, 1, &packets), RequiredImageControlInputWasUnsetStatus());
  EXPECT_EQ(Tick(**buf, 1, &packets), RequiredImageControlInputWasUnsetStatus());
  EXPECT_TRUE(packets.empty());

  auto& setting = Setting<6>(map, "img");
  orvanta::ImageFrame image(kavemi::ImageFormat::GRAY8, 3, 2, 1);
  // Both rows are filled with the byte index, so each position holds a distinct value for the
  // later comparison.
  for (int i = 0; i < 2 * image.WidthStep(); ++i) {
    image.MutablePixelData()[i] = static_cast<uint8_t>(i);
  }
  ASSERT_TRUE(setting.CopyOrMoveFromImageFrame(image).ok());
  ASSERT_TRUE(Tick(**img, 2, &packets).ok());
  const auto& emitted = packets.at("img").Get<orvanta::ImageFrame>();
  ASSERT_EQ(emitted.Width(), 3);
  // The emitted copy has rows aligned to 16 bytes, whatever stride the source had.
  EXPECT_EQ(emitted.WidthStep() % 16, 0);
  // Compares row 1, column 2 through each frame's own stride, since the two strides may differ.
  EXPECT_EQ(emitted.PixelData()[emitted.WidthStep() + 2],
            image.PixelData()[image.WidthStep() + 2]);
}

TEST(ControlInputTest, ModeControlEmitsItsModePacketsSharedAcrossTicks) {
  AssetRegistry registry;
  // Asset values in a mode resolve to the registered path, so the mode's "image" stream emits
  // "/data/bg.png".
  registry.RegisterAsset("bg", "/data/bg.png");
  ControlMap map = Make(R"pb(
    control_input {
      name: "look"
      mode_setting {
        default_mode_name: "soft"
        mode {
          mode_name: "soft"
          stream_name_to_value_map { stream_name: "strength" float_value: 0.2 }
          stream_name_to_value_map {
            stream_name: "image"
            asset_registry_value { asset_id: "bg" }
          }
        }
        mode {
          mode_name: "hard"
          stream_name_to_value_map { stream_name: "strength" float_value: 0.9 }
          stream_name_to_value_map { stream_name: "image" string_value: "none" }
        }
      }
    }
  )pb",
                        registry);
  auto& mode = Setting<3>(map, "look");
  // Mode names are case-sensitive, and the control's own name is not a mode name. Both stores are
  // refused, and the default mode stays.
  EXPECT_FALSE(mode.SetCurrentValue("Hard").ok());
  EXPECT_FALSE(mode.SetCurrentValue("look").ok());
  EXPECT_EQ(mode.GetCurrentValue(), "soft");

  // Every stream that a mode sets must be in the expected set. "image" is missing here, so making
  // the input fails and names it.
  EXPECT_THAT(InputFor(map, "look", {"look", "strength"}).status().message(),
              HasSubstr("Control maps to unexpected stream name: image"));
  auto input = InputFor(map, "look", {"strength", "image"});
  ASSERT_TRUE(input.ok()) << input.status();

  GraphInputPackets first, second;
  ASSERT_TRUE(Tick(**input, 1, &first).ok());
  ASSERT_TRUE(Tick(**input, 2, &second).ok());
  EXPECT_THAT(first, UnorderedElementsAre(Key("strength"), Key("image")));
  EXPECT_EQ(first.at("image").Get<std::string>(), "/data/bg.png");
  EXPECT_EQ(second.at("strength").Timestamp(), orvanta::Timestamp(2));
  // Both ticks hand out the same float object. Only the timestamp differs between the packets, and
  // the mode's data is shared.
  EXPECT_EQ(&first.at("strength").Get<float>(),
            &second.at("strength").Get<float>());

  // After the mode switch, the next tick emits the hard mode's values.
  ASSERT_TRUE(mode.SetCurrentValue("hard").ok());
  GraphInputPackets third;
  ASSERT_TRUE(Tick(**input, 3, &third).ok());
  EXPECT_EQ(third.at("strength").Get<float>(), 0.9f);
  EXPECT_EQ(third.at("image").Get<std::string>(), "none");

  // A packet already present for a stream that the mode manages makes the tick fail as a
  // duplicate.
  GraphInputPackets taken = {{"image", orvanta::Packet()}};
  EXPECT_THAT(Tick(**input, 4, &taken).message(),
              HasSubstr("Mode control input manages duplicate input stream: "
                        "image"));
}

TEST(ControlInputTest, ValueControlErrorsNameTheStream) {
  ControlMap map = Make(kEveryKind);
  // A value control's own name must be among the expected streams.
  EXPECT_THAT(InputFor(map, "i", {"f"}).status().message(),
              HasSubstr("Control maps to unexpected stream name: i"));
  auto input = InputFor(map, "i", {"i"});
  ASSERT_TRUE(input.ok());
  GraphInputPackets taken = {{"i", orvanta::Packet()}};
  absl::Status status = Tick(**input, 1, &taken);
  EXPECT_THAT(status.message(),
              HasSubstr("Basic control input manages duplicate input stream: i"));
  // On the duplicate failure the packet that was already there is not replaced.
  EXPECT_TRUE(taken.at("i").IsEmpty());
}

// A value stored on another thread between two ticks is emitted by the
// second one. Run under ThreadSanitizer as well.
TEST(ControlInputTest, ValueStoredFromAnotherThreadReachesTheNextTick) {
  ControlMap map = Make(kEveryKind);
  auto input = InputFor(map, "i", {"i"});
  ASSERT_TRUE(input.ok());
  GraphInputPackets first, second;
  ASSERT_TRUE(Tick(**input, 1, &first).ok());
  // join makes the store on the other thread visible before the second tick runs.
  std::thread host([&map] {
    ASSERT_TRUE(Setting<0>(map, "i").SetCurrentValue(42).ok());
  });
  host.join();
  ASSERT_TRUE(Tick(**input, 2, &second).ok());
  EXPECT_EQ(first.at("i").Get<int32_t>(), 3);
  EXPECT_EQ(second.at("i").Get<int32_t>(), 42);
  EXPECT_EQ(second.at("i").Timestamp(), orvanta::Timestamp(2));

  // Stores racing with ticks: each tick sees some whole value.
  std::thread writer([&map] {
    // This writer stores 0 to 199 while the ticks below run at the same time.
    for (int v = 0; v < 200; ++v) {
      ASSERT_TRUE(Setting<0>(map, "i").SetCurrentValue(v).ok());
    }
  });
  // Each concurrent tick reads a whole stored value. Every value stored here is 0 to 199, and the
  // value before them is 42, so none can be negative.
  for (int t = 3; t < 203; ++t) {
    GraphInputPackets packets;
    ASSERT_TRUE(Tick(**input, t, &packets).ok());
    EXPECT_GE(packets.at("i").Get<int32_t>(), 0);
  }
  writer.join();
}

}  // namespace
}  // namespace ombrix::effect
