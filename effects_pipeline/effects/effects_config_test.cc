/*
 * Checks the shared configuration struct from both languages and the helpers that turn it into
 * text and settings. A C translation unit fills a struct, and the C++ side reads it back field by
 * field and byte by byte, so both compilers must agree on every offset. The printing tests pin the
 * exact log line for the default configuration. They also check which optional parts appear for
 * each pair of delegates, and how the printer renders values a host may store outside the
 * enumerations, arrays without a NUL and bool bytes other than 0 or 1. The rest cover the name
 * tables, the blur table and the GPU API mapping.
 */
#include "effects_pipeline/effects/effects_config.h"

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "effects_pipeline/effects/effects_config_util.h"
#include "effects_pipeline/testing/default_config.h"
#include "effects_pipeline/testing/log_lines.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// Both functions are defined in the C test file; C linkage lets this C++ test call code compiled
// as C, passing the same struct whose layout both sides assert.
extern "C" size_t CEffectsConfigSize(void);
extern "C" void CFillEffectsConfig(quelvin::EffectsConfig* config);

namespace quelvin {
namespace {

using ::testing::HasSubstr;

// Each test starts from the shared default configuration and changes single fields of its own
// copy.
EffectsConfig DefaultConfig() { return DefaultEffectsConfig(); }

// A fresh stream per call, so one test's output never carries into another's.
std::string Print(const EffectsConfig& c) {
  std::ostringstream s;
  s << c;
  return s.str();
}

// The C side zeroes the whole struct before setting fields, so each field it leaves alone must
// read here as false or zero; a shifted offset would show up as a wrong value in some field.
TEST(EffectsConfigTest, CAndCxxAgreeOnTheLayout) {
  EXPECT_EQ(CEffectsConfigSize(), sizeof(EffectsConfig));
  EffectsConfig c;
  CFillEffectsConfig(&c);
  EXPECT_TRUE(c.relight_enabled);
  EXPECT_FALSE(c.blur_enabled);
  EXPECT_TRUE(c.replace_enabled);
  EXPECT_EQ(c.blur_level, kHeavy);
  EXPECT_EQ(c.segmentation_delegate, kStable);
  EXPECT_EQ(c.relighting_delegate, kGpu);
  EXPECT_EQ(c.segmentation_gpu_api, kAny);
  EXPECT_EQ(c.relighting_gpu_api, kOpenGL);
  EXPECT_STREQ(c.stable_delegate_settings_file, "/run/camera/stable.json");
  EXPECT_EQ(c.max_frames_in_flight, 3);
  EXPECT_FALSE(c.enable_profiling);
  EXPECT_TRUE(c.auto_light_pos);
  EXPECT_FALSE(c.relight_interleave);
  EXPECT_FALSE(c.relight_use_last_mask);
  EXPECT_TRUE(c.wait_on_render);
  EXPECT_EQ(c.segmentation_model_type, kEffnet384);
  EXPECT_STREQ(c.background_image_asset, "/run/camera/beach.png");
  EXPECT_EQ(c.light_intensity, 0.25f);
  // Little-endian fields at their documented offsets.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&c);
  // kHeavy is 3 and kStable is 1, so the low byte of each 32-bit value equals the whole value and
  // can be compared directly.
  EXPECT_EQ(bytes[4], 3);      // blur_level
  EXPECT_EQ(bytes[8], 1);      // segmentation_delegate
  EXPECT_EQ(bytes[536], 3);    // max_frames_in_flight
  EXPECT_EQ(bytes[544], 1);    // wait_on_render
  EXPECT_EQ(bytes[548], 4);    // segmentation_model_type
  EXPECT_EQ(bytes[552], '/');  // background_image_asset
  float intensity;
  // memcpy reads the four bytes at 1064 as a float without going through the byte pointer as a
  // float pointer; they must hold 0.25f.
  std::memcpy(&intensity, bytes + 1064, sizeof(intensity));
  EXPECT_EQ(intensity, 0.25f);
}

// Both delegates are Gpu by default, so both GPU API parts appear and the settings file does not;
// flags print as 0 or 1 and the intensity with the stream's default precision, as 1.7.
TEST(EffectsConfigTest, DefaultPrintsTheGoldenLine) {
  EXPECT_EQ(Print(DefaultConfig()),
            "Segmentation Delegate: Gpu, Relighting Delegate: Gpu, "
            "Segmentation GPU API: Vulkan, Relighting GPU API: OpenCL, "
            "Blur Level: Medium, Max Frames In Flight: 2, Profiling: 0, "
            "Auto Light Pos: 1, Blur Enabled: 0, Replace Enabled: 0, "
            "Relight Enabled: 0, Relight interleave: 0, "
            "Relight use last mask: 0, Segmentation model: HD, "
            "BG image: /tavorodata/bg.png, Light intensity: 1.7");
}

// The prefix up to "Blur Level: " shows the optional parts: one GPU API part for each delegate
// equal to kGpu, and the settings file once if either delegate is kStable.
TEST(EffectsConfigTest, PrintedPartsFollowTheDelegates) {
  struct Case {
    int seg_delegate;
    int relight_delegate;
    const char* head;  // text up to the blur level
  };
  for (const Case& c : std::vector<Case>{
           {1, 1,
            "Segmentation Delegate: Stable, Relighting Delegate: Stable, "
            "Stable delegate settings file: /s.json, Blur Level: "},
           {1, 0,
            "Segmentation Delegate: Stable, Relighting Delegate: Gpu, "
            "Relighting GPU API: OpenCL, Stable delegate settings file: "
            "/s.json, Blur Level: "},
           {0, 1,
            "Segmentation Delegate: Gpu, Relighting Delegate: Stable, "
            "Segmentation GPU API: Vulkan, Stable delegate settings file: "
            "/s.json, Blur Level: "},
           {5, -1,
            "Segmentation Delegate: unknown, Relighting Delegate: unknown, "
            "Blur Level: "},
       }) {
    // All cases share one loop, so failures are labelled with the delegate pair.
    SCOPED_TRACE(testing::Message() << c.seg_delegate << "," << c.relight_delegate);
    EffectsConfig config = DefaultConfig();
    config.segmentation_delegate = static_cast<Delegate>(c.seg_delegate);
    config.relighting_delegate = static_cast<Delegate>(c.relight_delegate);
    // Set for every case, so the last case shows the part is left out because of the delegates
    // rather than because the text is empty.
    std::strcpy(config.stable_delegate_settings_file, "/s.json");
    EXPECT_THAT(Print(config), testing::StartsWith(c.head));
  }
}

// GpuApi 9 and BlurLevel -3 lie outside their tables; model value 3 lies inside its table but its
// entry is "unknown". All three print as unknown.
TEST(EffectsConfigTest, HostValuesOutsideTheContractPrintSafely) {
  EffectsConfig config = DefaultConfig();
  config.segmentation_gpu_api = static_cast<GpuApi>(9);
  config.blur_level = static_cast<BlurLevel>(-3);
  config.segmentation_model_type = static_cast<SegmentationModelType>(3);
  // Arrays without a NUL: the printer stops at their end.
  std::memset(config.background_image_asset, 'x',
              sizeof(config.background_image_asset));
  std::memset(config.stable_delegate_settings_file, 'y',
              sizeof(config.stable_delegate_settings_file));
  // kStable here makes the printer add the settings-file part, so its unterminated array can be
  // checked as well.
  config.relighting_delegate = kStable;
  // A bool byte other than 0 or 1 prints as set.
  std::memset(&config.enable_profiling, 7, 1);
  const std::string text = Print(config);
  EXPECT_THAT(text, HasSubstr("Segmentation GPU API: unknown, "));
  EXPECT_THAT(text, HasSubstr("Blur Level: unknown, "));
  EXPECT_THAT(text, HasSubstr("Segmentation model: unknown, "));
  EXPECT_THAT(text, HasSubstr("Profiling: 1, "));
  // "Blur" right after the 512 bytes shows the printer stopped at the array's end and read nothing
  // of the next field.
  EXPECT_THAT(text, HasSubstr("file: " + std::string(512, 'y') + ", Blur"));
  EXPECT_THAT(text, HasSubstr("BG image: " + std::string(512, 'x') +
                                  ", Light intensity: 1.7"));
}

// boolalpha, fixed and precision 2 would otherwise turn "0" into "false" and 1.7 into "1.70"; the
// output must equal a print to a stream with default flags.
TEST(EffectsConfigTest, PrintIgnoresTheCallersStreamFlags) {
  std::ostringstream s;
  s << std::boolalpha << std::fixed;
  s.precision(2);
  s << DefaultConfig();
  EXPECT_EQ(s.str(), Print(DefaultConfig()));
}

// Values from -1 to 5 cover each named entry and both sides just past each table.
TEST(EffectsConfigTest, PrintedNames) {
  const std::vector<std::pair<int, std::string>> blur = {
      {0, "Lowest"}, {1, "Light"},    {2, "Medium"},  {3, "Heavy"},
      {4, "Maximum"}, {5, "unknown"}, {-1, "unknown"}};
  for (const auto& [value, name] : blur) {
    EXPECT_EQ(AbslUnparseFlag(static_cast<BlurLevel>(value)), name) << value;
  }
  const std::vector<std::pair<int, std::string>> model = {
      {0, "Auto"},      {1, "HD"},      {2, "Full"},     {3, "unknown"},
      {4, "Effnet384"}, {5, "unknown"}, {-1, "unknown"}};
  for (const auto& [value, name] : model) {
    EXPECT_EQ(AbslUnparseFlag(static_cast<SegmentationModelType>(value)), name)
        << value;
  }
}

// Every valid level gives 8 samples and a resolution that falls as the level rises, e.g. kMedium
// gives 300.
TEST(EffectsConfigTest, BlurLevelToConfig) {
  const std::vector<std::pair<BlurLevel, int>> table = {
      {kLowest, 600}, {kLight, 400}, {kMedium, 300}, {kHeavy, 200},
      {kMaximum, 100}};
  for (const auto& [level, resolution] : table) {
    absl::StatusOr<BlurSettings> s = BlurLevelToConfig(level);
    ASSERT_TRUE(s.ok()) << s.status();
    EXPECT_EQ(s->samples, 8);
    EXPECT_EQ(s->resolution, resolution);
  }
  // -1 and 5 lie just outside the table and 1 << 30 far outside; each must fail with
  // kInvalidArgument rather than index the table.
  for (int bad : {-1, 5, 1 << 30}) {
    absl::StatusOr<BlurSettings> s =
        BlurLevelToConfig(static_cast<BlurLevel>(bad));
    EXPECT_EQ(s.status().code(), absl::StatusCode::kInvalidArgument) << bad;
  }
}

// Following the header's numbering: OpenCL gives 2, OpenGL 1, Any and Vulkan 0. Values 7 and -1
// take the default branch, give 1 and log one error line with the raw number.
TEST(GpuApiToApiTest, MapsEveryApiAndTreatsOthersAsOpenGl) {
  struct Case {
    int api;
    int expected;
    const char* logged;  // null: nothing logged
  };
  for (const Case& c : std::vector<Case>{
           {0, 2, nullptr},
           {1, 1, nullptr},
           {2, 0, nullptr},
           {3, 0, nullptr},
           {7, 1, "Unexpected value for gpu_api: 7"},
           {-1, 1, "Unexpected value for gpu_api: -1"},
       }) {
    SCOPED_TRACE(c.api);
    // A valid API must add no line to `errors`; an invalid one exactly the expected line.
    LogLines errors(absl::LogSeverity::kError);
    EXPECT_EQ(quelvin_effect_utils::GpuApiToApi(static_cast<GpuApi>(c.api)),
              c.expected);
    if (c.logged == nullptr) {
      EXPECT_THAT(errors.lines(), testing::IsEmpty());
    } else {
      EXPECT_THAT(errors.lines(), testing::ElementsAre(c.logged));
    }
  }
}

}  // namespace
}  // namespace quelvin
