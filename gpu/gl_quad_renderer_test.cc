/*
 * Tests the rotation and scale-mode converters directly. It then draws a known 2x2 texture through
 * QuadRenderer in a test GL context and compares the read-back target pixel by pixel. Render
 * builds a fresh source texture, target, framebuffer and renderer for each call and deletes them
 * in the same context, so cases share no GL state. The last test walks one renderer through failed
 * and successful set-ups, checking that a failure leaves it unable to draw.
 */
#include "gpu/gl_quad_renderer.h"

#include <cstdint>
#include <vector>

#include "gmock/gmock.h"
#include "gpu/gl_simple_shaders.h"
#include "gpu/host_context_for_test.h"
#include "gtest/gtest.h"

namespace kavemi {
namespace {

using ::testing::HasSubstr;

using Pixel = uint32_t;  // RGBA bytes as read back, in memory order
// These are four distinct texel values for the source, plus the value a target cleared with
// glClearColor(0, 0, 0, 0) reads back as.
constexpr Pixel kA = 0xff0000ff, kB = 0xff00ff00, kC = 0xffff0000,
                kD = 0xff00ffff, kClear = 0x00000000;

TEST(FrameRotationTest, ConvertsMultiplesOf90) {
  struct Case {
    int degrees;
    FrameRotation rotation;
  };
  for (const Case& c : std::vector<Case>{{0, FrameRotation::kNone},
                                          {90, FrameRotation::k90},
                                          {180, FrameRotation::k180},
                                          {270, FrameRotation::k270},
                                          {360, FrameRotation::kNone},
                                          {450, FrameRotation::k90},
                                          {-90, FrameRotation::k270},
                                          {-180, FrameRotation::k180},
                                          {-270, FrameRotation::k90},
                                          {-720, FrameRotation::kNone}}) {
    SCOPED_TRACE(c.degrees);
    // The preset is not kNone, so the cases that expect kNone show that the result was actually
    // written.
    FrameRotation rotation = FrameRotation::k180;
    ASSERT_TRUE(FrameRotationFromInt(&rotation, c.degrees).ok());
    EXPECT_EQ(rotation, c.rotation);
  }
  FrameRotation rotation = FrameRotation::k90;
  // 45 fails the multiple-of-90 check, and the failed call leaves the k90 written beforehand in
  // place.
  const absl::Status status = FrameRotationFromInt(&rotation, 45);
  EXPECT_THAT(status.message(),
              HasSubstr("rotation must be a multiple of 90; 45 was provided"));
  EXPECT_EQ(rotation, FrameRotation::k90);
  // Only FrameRotationFromInt normalises; the degree converter maps -90, like any unlisted value,
  // to no rotation.
  EXPECT_EQ(FrameRotationFromDegrees(-90), FrameRotation::kNone);
}

TEST(FrameScaleModeTest, DefaultAndUnknownTakeTheGivenMode) {
  EXPECT_EQ(FrameScaleModeFromProto(ScaleMode::FIT, FrameScaleMode::kStretch),
            FrameScaleMode::kFit);
  EXPECT_EQ(FrameScaleModeFromProto(ScaleMode::FILL_AND_CROP,
                                    FrameScaleMode::kStretch),
            FrameScaleMode::kFillAndCrop);
  EXPECT_EQ(FrameScaleModeFromProto(ScaleMode::DEFAULT, FrameScaleMode::kFit),
            FrameScaleMode::kFit);
  // 9 is none of the listed modes, so it falls to the default case, just as ScaleMode::DEFAULT
  // does.
  EXPECT_EQ(FrameScaleModeFromProto(static_cast<ScaleMode::Mode>(9),
                                    FrameScaleMode::kFillAndCrop),
            FrameScaleMode::kFillAndCrop);
}

// Renders a 2x2 source (A B bottom row, C D top row, in GL's bottom-up
// order) into a target of the given size and reads the target back, rows
// bottom-up.
class QuadRendererTest : public orvanta::GlContextTestBase {
 protected:
  std::vector<Pixel> Render(int width, int height, FrameScaleMode mode,
                            FrameRotation rotation, bool flip_h, bool flip_v,
                            bool flip_texture = false) {
    // The fill value differs from every expected pixel, so a pixel that glReadPixels did not write
    // fails the comparison.
    std::vector<Pixel> out(width * height, 0x12345678);
    context_->Run([&] {
      const Pixel source[] = {kA, kB, kC, kD};
      GLuint textures[2];
      glGenTextures(2, textures);
      // The source goes on unit 1 because the renderer points its first texture uniform at unit 0
      // + 1.
      glActiveTexture(GL_TEXTURE1);
      glBindTexture(GL_TEXTURE_2D, textures[0]);
      // A row of 2 RGBA byte pixels is 8 bytes, a multiple of the default unpack alignment of 4,
      // so `source` needs no row padding.
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA,
                   GL_UNSIGNED_BYTE, source);
      // Nearest filtering makes each target pixel one exact texel rather than a blend, so results
      // compare as whole values.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      // The target is bound on unit 0, which leaves unit 1 holding the source.
      glActiveTexture(GL_TEXTURE0);
      glBindTexture(GL_TEXTURE_2D, textures[1]);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA,
                   GL_UNSIGNED_BYTE, nullptr);
      GLuint framebuffer = 0;
      glGenFramebuffers(1, &framebuffer);
      glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
      glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                             GL_TEXTURE_2D, textures[1], 0);
      // The renderer's quad spans the viewport, so the viewport must match the target's size.
      glViewport(0, 0, width, height);
      glClearColor(0, 0, 0, 0);
      glClear(GL_COLOR_BUFFER_BIT);

      QuadRenderer renderer;
      ASSERT_TRUE(renderer.GlSetup().ok());
      const absl::Status status =
          renderer.GlRender(2, 2, width, height, mode, rotation, flip_h,
                            flip_v, flip_texture);
      EXPECT_TRUE(status.ok()) << status;
      glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
      // Teardown runs here, inside the context, because the renderer's destructor makes no GL
      // call.
      renderer.GlTeardown();
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
      glDeleteFramebuffers(1, &framebuffer);
      glDeleteTextures(2, textures);
      EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    });
    return out;
  }
};

TEST_F(QuadRendererTest, RotatesAndFlipsOnTheGpu) {
  struct Case {
    const char* name;
    FrameRotation rotation;
    bool flip_h, flip_v, flip_texture;
    std::vector<Pixel> expected;  // bottom-left, bottom-right, top-left, top-right
  };
  // Rows are read bottom row first. In the case "flip texture at 90", the quarter turn turns the
  // texture flip into a horizontal mirror. So the 90 result B D A C, mirrored left to right,
  // becomes D B C A.
  for (const Case& c : std::vector<Case>{
           {"none", FrameRotation::kNone, false, false, false, {kA, kB, kC, kD}},
           {"90", FrameRotation::k90, false, false, false, {kB, kD, kA, kC}},
           {"180", FrameRotation::k180, false, false, false, {kD, kC, kB, kA}},
           {"270", FrameRotation::k270, false, false, false, {kC, kA, kD, kB}},
           {"flip h", FrameRotation::kNone, true, false, false, {kB, kA, kD, kC}},
           {"flip v", FrameRotation::kNone, false, true, false, {kC, kD, kA, kB}},
           {"flip texture", FrameRotation::kNone, false, false, true,
            {kC, kD, kA, kB}},
           {"flip texture at 90 mirrors horizontally", FrameRotation::k90,
            false, false, true, {kD, kB, kC, kA}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(2, 2, FrameScaleMode::kStretch, c.rotation, c.flip_h,
                     c.flip_v, c.flip_texture),
              c.expected);
  }
}

TEST_F(QuadRendererTest, FitLeavesTransparentBarsAndFillCrops) {
  // 2x2 into 2x4 (portrait): fit shows the square in the middle rows.
  EXPECT_EQ(Render(2, 4, FrameScaleMode::kFit, FrameRotation::kNone, false,
                   false),
            (std::vector<Pixel>{kClear, kClear, kA, kB, kC, kD, kClear,
                                kClear}));
  // Fill stretches the square to the height: each column is one source
  // column, the middle of the square.
  EXPECT_EQ(Render(4, 2, FrameScaleMode::kFillAndCrop, FrameRotation::kNone,
                   false, false),
            (std::vector<Pixel>{kA, kA, kB, kB, kC, kC, kD, kD}));
  // For a 2x2 frame filling a 2x4 target, the scale is (1, 0.5) divided by 0.5, giving (2, 1).
  // Each row then shows both source columns, and each source row covers two target rows.
  EXPECT_EQ(Render(2, 4, FrameScaleMode::kFillAndCrop, FrameRotation::kNone,
                   false, false),
            (std::vector<Pixel>{kA, kB, kA, kB, kC, kD, kC, kD}));
}

TEST_F(QuadRendererTest, FailedSetupLeavesNothingToRenderWith) {
  context_->Run([&] {
    QuadRenderer renderer;
    // The missing uniform fails set-up after the program is built, so GlSetup tears the program
    // down and the next GlRender finds none.
    absl::Status status = renderer.GlSetup(kBasicTexturedFragmentShader,
                                           {"video_frame", "missing"});
    EXPECT_THAT(status.message(), HasSubstr("could not find uniform 'missing'"));
    status = renderer.GlRender(2, 2, 2, 2, FrameScaleMode::kStretch,
                               FrameRotation::kNone, false, false, false);
    EXPECT_THAT(status.message(),
                HasSubstr("Must setup the program before rendering."));

    // A fragment source that does not compile leaves program_ at 0.
    status = renderer.GlSetup("not a shader", {"video_frame"});
    EXPECT_THAT(status.message(), HasSubstr("Problem initializing the program."));

    ASSERT_TRUE(renderer.GlSetup().ok());
    // A zero view width under kFit fails the size check before any division by the view size.
    status = renderer.GlRender(2, 2, 0, 2, FrameScaleMode::kFit,
                               FrameRotation::kNone, false, false, false);
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
    renderer.GlTeardown();
  });
}

}  // namespace
}  // namespace kavemi
