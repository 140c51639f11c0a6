/*
 * Tests the combined effect's choice between re-tuning and rebuilding, and the library's request
 * path end to end without Vulkan. The first test changes one field at a time from the default and
 * pins the verdict and the verbose reason logged for it. The fixture tests build a first effect,
 * send a second request, and check whether the same effect comes back, whether a build happened,
 * and what the controls hold afterwards. The last tests drive the control setters directly with
 * hand-made effects, covering controls of the wrong kind, range limits and the directory from
 * which user images are accepted.
 */
#include "effects_pipeline/effects/effects_library.h"

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "compat/log/globals.h"
#include "effect/calculators/png_for_test.h"
#include "effect/effect.h"
#include "effect/effect.pb.h"
#include "effects_pipeline/effects/combined_gpu_effect.h"
#include "effects_pipeline/effects/effects_config.h"
#include "effects_pipeline/testing/default_config.h"
#include "effects_pipeline/testing/log_lines.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quelvin {
namespace {

using ::ombrix::effect::ControlSetting;
using ::ombrix::effect::Effect;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The tests treat this info line as the sign that an effect was built from its template.
constexpr char kExpanding[] = "Expanding effect template.";

// Finds the control by name and takes the ControlSetting<T> out of the variant; a missing control
// or another kind records a non-fatal failure and returns T(), so the remaining checks still run.
template <typename T>
T ControlValue(const Effect& effect, const std::string& name) {
  const auto& controls = effect.GetControls();
  auto it = controls.find(name);
  if (it == controls.end()) {
    ADD_FAILURE() << "no control " << name;
    return T();
  }
  const auto* setting = std::get_if<ControlSetting<T>>(it->second.get());
  if (setting == nullptr) {
    ADD_FAILURE() << name << " is of another kind";
    return T();
  }
  return setting->GetCurrentValue();
}

// A configuration whose control values all differ from the controls'
// defaults.
EffectsConfig TunedConfig() {
  EffectsConfig config = DefaultEffectsConfig();
  config.blur_enabled = true;
  config.replace_enabled = true;
  config.relight_enabled = true;
  config.wait_on_render = true;
  config.blur_level = kLowest;
  config.light_intensity = 2.5f;
  return config;
}

// The blur resolution is passed in because it comes from the blur table, e.g. 600 for kLowest and
// 300 for the default kMedium.
void ExpectControlsHold(const Effect& effect, const EffectsConfig& config,
                        int blur_resolution) {
  EXPECT_EQ(ControlValue<int32_t>(effect, "enable_blur_control"),
            config.blur_enabled ? 1 : 0);
  EXPECT_EQ(ControlValue<int32_t>(effect, "enable_replace_control"),
            config.replace_enabled ? 1 : 0);
  EXPECT_EQ(ControlValue<int32_t>(effect, "enable_relight_control"),
            config.relight_enabled ? 1 : 0);
  EXPECT_EQ(ControlValue<int32_t>(effect, "wait_on_render_control"),
            config.wait_on_render ? 1 : 0);
  // Every blur level uses 8 samples, so this value never depends on the configuration.
  EXPECT_EQ(ControlValue<int32_t>(effect, "blur_samples_control"), 8);
  EXPECT_EQ(ControlValue<int32_t>(effect, "blur_resolution_control"),
            blur_resolution);
  EXPECT_EQ(ControlValue<std::string>(effect, "background_image_asset"),
            config.background_image_asset);
  EXPECT_EQ(ControlValue<float>(effect, "light_intensity_control"),
            config.light_intensity);
}

// Fields feeding only controls must re-tune silently; delegate, GPU API, interleave and last-mask
// changes report a delegate change; the model reports its own reason; the rest report a graph
// setting change.
TEST(CombinedGpuEffectRetuneTest, RetunesOnlyWhenTheGraphStaysTheSame) {
  // The reasons are verbose logs, so verbosity 1 makes them appear as info lines; it is set back
  // to 0 at the end.
  ASSERT_GE(absl::SetVLogLevel("combined_gpu_effect", 1), 0);
  // The second argument takes the place of the Vulkan availability result that Create passes; an
  // error here means no Vulkan.
  const CombinedGpuEffect effect("/cache", absl::UnavailableError("no Vulkan"));
  const std::string delegate =
      "On the fly change unsupported due to delegate change";
  const std::string model =
      "On the fly change unsupported due to segmentation model change";
  const std::string graph =
      "On the fly change unsupported due to graph setting change";
  struct Case {
    const char* name;
    std::function<void(EffectsConfig&)> change;
    std::string verbose;  // empty: re-tunes
  };
  for (const Case& c : std::vector<Case>{
           {"nothing", [](EffectsConfig&) {}, ""},
           {"relight_enabled", [](EffectsConfig& e) { e.relight_enabled = 1; },
            ""},
           {"blur_enabled", [](EffectsConfig& e) { e.blur_enabled = 1; }, ""},
           {"replace_enabled", [](EffectsConfig& e) { e.replace_enabled = 1; },
            ""},
           {"blur_level", [](EffectsConfig& e) { e.blur_level = kMaximum; },
            ""},
           {"wait_on_render", [](EffectsConfig& e) { e.wait_on_render = 1; },
            ""},
           {"background_image_asset",
            [](EffectsConfig& e) {
              std::strcpy(e.background_image_asset, "/run/camera/a.png");
            },
            ""},
           {"light_intensity", [](EffectsConfig& e) { e.light_intensity = 3; },
            ""},
           {"segmentation_delegate",
            [](EffectsConfig& e) { e.segmentation_delegate = kStable; },
            delegate},
           {"relighting_delegate",
            [](EffectsConfig& e) { e.relighting_delegate = kStable; },
            delegate},
           {"segmentation_gpu_api",
            [](EffectsConfig& e) { e.segmentation_gpu_api = kOpenGL; },
            delegate},
           {"relighting_gpu_api",
            [](EffectsConfig& e) { e.relighting_gpu_api = kOpenGL; }, delegate},
           {"relight_interleave",
            [](EffectsConfig& e) { e.relight_interleave = 1; }, delegate},
           {"relight_use_last_mask",
            [](EffectsConfig& e) { e.relight_use_last_mask = 1; }, delegate},
           {"segmentation_model_type",
            [](EffectsConfig& e) { e.segmentation_model_type = kFull; }, model},
           {"enable_profiling",
            [](EffectsConfig& e) { e.enable_profiling = 1; }, graph},
           {"auto_light_pos", [](EffectsConfig& e) { e.auto_light_pos = 0; },
            graph},
           {"max_frames_in_flight",
            [](EffectsConfig& e) { e.max_frames_in_flight = 3; }, graph},
           {"stable_delegate_settings_file",
            [](EffectsConfig& e) {
              std::strcpy(e.stable_delegate_settings_file, "/s.json");
            },
            graph},
           // A flag byte other than 1 still means "set".
           {"auto_light_pos byte 7",
            [](EffectsConfig& e) { std::memset(&e.auto_light_pos, 7, 1); }, ""},
           // Bytes after the NUL are not part of the text.
           {"bytes after the settings file's NUL",
            [](EffectsConfig& e) {
              e.stable_delegate_settings_file[100] = 'x';
            },
            ""},
           // A settings file without a NUL cannot be re-tuned to; the rebuild
           // reports it.
           {"settings file without NUL",
            [](EffectsConfig& e) {
              std::memset(e.stable_delegate_settings_file, 'x', 512);
            },
            graph},
       }) {
    SCOPED_TRACE(c.name);
    // Each case starts from the default, so every case differs from `previous` in exactly one
    // field.
    const EffectsConfig previous = DefaultEffectsConfig();
    EffectsConfig next = previous;
    c.change(next);
    // Captured fresh in each iteration, so a case sees only its own log lines.
    LogLines info(absl::LogSeverity::kInfo);
    EXPECT_EQ(effect.SupportsOnTheFlyConfigChange(previous, next),
              c.verbose.empty());
    if (c.verbose.empty()) {
      EXPECT_THAT(info.lines(), testing::IsEmpty());
    } else {
      EXPECT_THAT(info.lines(), testing::ElementsAre(c.verbose));
    }
  }
  absl::SetVLogLevel("combined_gpu_effect", 0);
}

// A library as a pipeline without Vulkan makes it.
class EffectsLibraryTest : public testing::Test {
 protected:
  // The first effect of a pipeline, or null after a test failure.
  std::shared_ptr<Effect> Build(const EffectsConfig& config) {
    // Passing the same configuration twice with no current effect forces a build.
    absl::StatusOr<std::shared_ptr<Effect>> effect =
        library_->ReconfigureOrReinitEffect(config, config, nullptr);
    EXPECT_TRUE(effect.ok()) << effect.status();
    return effect.ok() ? *effect : nullptr;
  }

  // An empty caching directory and a null Vulkan service, as a pipeline without Vulkan passes
  // them.
  const std::unique_ptr<EffectsLibrary> library_ =
      EffectsLibrary::Create("", /*vulkan_service=*/nullptr);
};

// TunedConfig uses kLowest, hence resolution 600; the default frame limit of 2 reaches the built
// effect.
TEST_F(EffectsLibraryTest, FirstRequestBuildsAndAppliesTheConfiguration) {
  const EffectsConfig config = TunedConfig();
  // No current effect: even the previous configuration builds.
  absl::StatusOr<std::shared_ptr<Effect>> effect =
      library_->ReconfigureOrReinitEffect(config, config, nullptr);
  ASSERT_TRUE(effect.ok()) << effect.status();
  ASSERT_NE(*effect, nullptr);
  EXPECT_EQ((*effect)->GetMaxFramesInFlight(), 2);
  EXPECT_EQ((*effect)->GetInputFrameStreamName(), "input_image");
  EXPECT_EQ((*effect)->GetOutputFrameStreamName(), "output_image");
  ExpectControlsHold(**effect, config, 600);
}

TEST_F(EffectsLibraryTest, RetuneReturnsTheSameEffectAndBuildsNothing) {
  const EffectsConfig previous = DefaultEffectsConfig();
  const std::shared_ptr<Effect> first = Build(previous);
  ASSERT_NE(first, nullptr);

  const EffectsConfig next = TunedConfig();
  LogLines info(absl::LogSeverity::kInfo);
  absl::StatusOr<std::shared_ptr<Effect>> second =
      library_->ReconfigureOrReinitEffect(previous, next, first);
  ASSERT_TRUE(second.ok()) << second.status();
  // Pointer equality shows the running effect was re-tuned in place.
  EXPECT_EQ(*second, first);
  EXPECT_THAT(info.lines(), Not(Contains(kExpanding)));
  ExpectControlsHold(**second, next, 600);
}

// relight_use_last_mask alone already forces a rebuild per the first test; the new limit of 4
// shows the build used `next`.
TEST_F(EffectsLibraryTest, GraphChangesBuildANewEffect) {
  const EffectsConfig previous = DefaultEffectsConfig();
  const std::shared_ptr<Effect> first = Build(previous);
  ASSERT_NE(first, nullptr);

  EffectsConfig next = TunedConfig();
  next.relight_use_last_mask = true;
  next.max_frames_in_flight = 4;
  LogLines info(absl::LogSeverity::kInfo);
  absl::StatusOr<std::shared_ptr<Effect>> second =
      library_->ReconfigureOrReinitEffect(previous, next, first);
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_NE(*second, first);
  EXPECT_THAT(info.lines(), Contains(kExpanding));
  EXPECT_EQ((*second)->GetMaxFramesInFlight(), 4);
  // The new effect's controls already hold the request, before any load.
  ExpectControlsHold(**second, next, 600);
}

// A zero limit fails inside the build with the message of a check on the effect proto.
TEST_F(EffectsLibraryTest, NoFramesInFlightFailsTheRebuild) {
  EffectsConfig zero = DefaultEffectsConfig();
  zero.max_frames_in_flight = 0;
  absl::StatusOr<std::shared_ptr<Effect>> effect =
      library_->ReconfigureOrReinitEffect(zero, zero, nullptr);
  EXPECT_THAT(effect.status().message(),
              HasSubstr("effect_proto.max_frames_in_flight() > 0"));

  // Lowering the limit of a running effect rebuilds, so it fails too,
  // instead of reporting success while the old limit stays.
  const EffectsConfig previous = DefaultEffectsConfig();
  const std::shared_ptr<Effect> running = Build(previous);
  ASSERT_NE(running, nullptr);
  // 0 differs from the running effect's 2, which is a graph change, so the rebuild path runs and
  // its error is returned.
  effect = library_->ReconfigureOrReinitEffect(previous, zero, running);
  EXPECT_THAT(effect.status().message(),
              HasSubstr("effect_proto.max_frames_in_flight() > 0"));
  // The running effect keeps its limit of 2.
  EXPECT_EQ(running->GetMaxFramesInFlight(), 2);
}

// Every case changes only control-level fields, so the re-tune path is taken, and it must reject
// the request with InvalidArgument.
TEST_F(EffectsLibraryTest, RefusedRetuneLeavesTheEffectAndBuildsNothing) {
  const EffectsConfig previous = DefaultEffectsConfig();
  const std::shared_ptr<Effect> running = Build(previous);
  ASSERT_NE(running, nullptr);

  struct Case {
    const char* name;
    std::function<void(EffectsConfig&)> change;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"path outside",
            [](EffectsConfig& e) {
              // A path outside the allowed /run/camera/ directory.
              std::strcpy(e.background_image_asset, "/etc/passwd");
            },
            "Invald user supplied path /etc/passwd. Currently image assets "
            "must reside in /run/camera/"},
           {"missing embedded entry",
            [](EffectsConfig& e) {
              // The default background lies under /tavorodata/; a name there that has no entry is
              // reported as not found.
              std::strcpy(e.background_image_asset, "/tavorodata/none.png");
            },
            "Could not find file /tavorodata/none.png"},
           {"blur level outside the table",
            [](EffectsConfig& e) { e.blur_level = static_cast<BlurLevel>(5); },
            "Unexpected value for blur_level: 5"},
           {"light intensity not a number",
            [](EffectsConfig& e) { e.light_intensity = std::nanf(""); },
            "light_intensity is not finite: nan"},
           {"background without NUL",
            [](EffectsConfig& e) {
              std::memset(e.background_image_asset, 'x', 512);
            },
            "background_image_asset is not NUL-terminated within 512 bytes"},
       }) {
    SCOPED_TRACE(c.name);
    EffectsConfig next = TunedConfig();
    c.change(next);
    LogLines info(absl::LogSeverity::kInfo);
    absl::StatusOr<std::shared_ptr<Effect>> effect =
        library_->ReconfigureOrReinitEffect(previous, next, running);
    EXPECT_EQ(effect.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(effect.status().message(), c.error);
    EXPECT_THAT(info.lines(), Not(Contains(kExpanding)));
    // Checked before any control is touched.
    ExpectControlsHold(*running, previous, 300);
  }
}

// An effect whose controls are of other kinds than the combined effect's.
std::shared_ptr<Effect> EffectWithControls(const std::string& text) {
  // The graph only declares one stream as both input and output; the effect carries two float
  // controls and nothing else.
  ombrix::effect::EffectProto proto;
  proto.mutable_graph()->add_input_stream("input_image");
  proto.mutable_graph()->add_output_stream("input_image");
  proto.set_input_frame_stream_name("input_image");
  proto.set_output_frame_stream_name("input_image");
  auto* control = proto.mutable_inputs()->add_control_input();
  control->set_name(text);
  control->mutable_float_setting()->set_default_value(0);
  // Light intensity is limited to 0..2 with default 1, so the default 1.7 fits and 5 does not.
  auto* ranged = proto.mutable_inputs()->add_control_input();
  ranged->set_name("light_intensity_control");
  ranged->mutable_float_setting()->set_default_value(1);
  ranged->mutable_float_setting()->set_min_value(0);
  ranged->mutable_float_setting()->set_max_value(2);
  absl::StatusOr<std::shared_ptr<Effect>> effect =
      Effect::LoadLocalEffect(proto);
  EXPECT_TRUE(effect.ok()) << effect.status();
  return effect.ok() ? *effect : nullptr;
}

// A float control under an integer or string control's name makes the update fail with
// InvalidArgument naming that control.
TEST(CombinedGpuEffectRetuneTest, SettersNameTheControlOfTheWrongKind) {
  const CombinedGpuEffect combined("", absl::UnavailableError("no Vulkan"));
  for (const auto& [control, error] :
       std::vector<std::pair<std::string, std::string>>{
           {"enable_blur_control",
            "Control enable_blur_control is not an integer control."},
           {"background_image_asset",
            "Control background_image_asset is not a string control."},
       }) {
    SCOPED_TRACE(control);
    std::shared_ptr<Effect> effect = EffectWithControls(control);
    ASSERT_NE(effect, nullptr);
    const absl::Status status =
        combined.UpdateOmbrixEffect(DefaultEffectsConfig(), effect.get());
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(), error);
  }

  // The other controls are absent and skipped; the range of the one present
  // still applies.
  std::shared_ptr<Effect> effect = EffectWithControls("unrelated");
  ASSERT_NE(effect, nullptr);
  EffectsConfig config = DefaultEffectsConfig();
  EXPECT_TRUE(combined.UpdateOmbrixEffect(config, effect.get()).ok());
  // The default intensity 1.7 lies inside 0..2, so it is stored.
  EXPECT_EQ(ControlValue<float>(*effect, "light_intensity_control"), 1.7f);
  // 5 exceeds the maximum of 2, so the setter reports it out of range.
  config.light_intensity = 5;
  EXPECT_THAT(combined.UpdateOmbrixEffect(config, effect.get()).message(),
              HasSubstr("Out of range control setting value: 5"));
}

// The third constructor argument sets the directory from which user images are accepted, here a
// fresh temporary one.
TEST(CombinedGpuEffectRetuneTest, UserImagesComeFromTheAllowedDirectory) {
  std::string dir = testing::TempDir() + "/user_images_XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so `dir` then names the created directory.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string image = dir + "/bg.png";
  // The PNG is written elsewhere and moved into the allowed directory under the name the
  // configuration uses.
  std::filesystem::rename(
      kavemi::WritePngForTest("user_bg.png", 1, 1, PNG_COLOR_TYPE_RGB,
                              {1, 2, 3}),
      image);
  const CombinedGpuEffect combined("", absl::UnavailableError("no Vulkan"),
                                   dir + "/");
  const std::shared_ptr<Effect> effect = EffectWithControls("unrelated");
  ASSERT_NE(effect, nullptr);
  // Only "background_image_asset" of another kind would fail; it is absent,
  // so success shows the path check passed.
  EffectsConfig config = DefaultEffectsConfig();
  std::strcpy(config.background_image_asset, image.c_str());
  EXPECT_TRUE(combined.UpdateOmbrixEffect(config, effect.get()).ok());
  std::strcpy(config.background_image_asset, "/run/camera/bg.png");
  // The default directory /run/camera/ is no longer accepted once another one is set.
  EXPECT_THAT(combined.UpdateOmbrixEffect(config, effect.get()).message(),
              HasSubstr("Invald user supplied path /run/camera/bg.png"));
  // The file goes before the directory, since rmdir only removes an empty directory.
  unlink(image.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace quelvin
