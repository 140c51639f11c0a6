// The background blur's generated shaders, and the calculator on llvmpipe
// against a CPU reference of its three draws.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "framework/formats/image_frame.h"
#include "framework/packet.h"
#include "gmock/gmock.h"
#include "gpu/gl_base.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_graph_for_test.h"
#include "gpu/gpu_buffer.h"
#include "gtest/gtest.h"
#include "opencv2/core.hpp"
#include "segmentation/background_blurrer.h"
#include "segmentation/gl_test_util.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {
namespace {

using ::orvanta::Packet;
using ::orvanta::Timestamp;
using ::testing::HasSubstr;
using DebugMode = BackgroundBlurCalculatorOptions::DebugMode;

// BlurWeights(8) gives nine weights, k0 to k8. Each one, printed with %g, must appear as its own
// unrolled `w = ...;` statement, and the shader must hold no loop. The blend constant is k0
// squared: 0.103153 squared is about 0.0106405.
TEST(BlurShaderTest, WeightsAndBlendConstantAsLiterals) {
  const std::vector<float> weights = BlurWeights(8);
  std::vector<std::string> literals;
  for (float weight : weights) {
    literals.push_back(absl::StrFormat("%g", weight));
  }
  EXPECT_THAT(literals,
              ::testing::ElementsAre("0.103153", "0.0999789", "0.0910319",
                                     "0.0778637", "0.0625652", "0.0472267",
                                     "0.0334888", "0.0223083", "0.0139602"));
  const std::string blur = BlurFragmentShader(weights);
  for (const std::string& literal : literals) {
    EXPECT_THAT(blur, HasSubstr(absl::StrCat("w = ", literal, ";")));
  }
  EXPECT_THAT(blur, ::testing::Not(HasSubstr("for (")));
  EXPECT_THAT(BlendFragmentShader(weights[0],
                                  BackgroundBlurCalculatorOptions::RENDER_BLUR),
              HasSubstr("b += (0.0106405 * m) * c;"));
  // RENDER_MASK paints the background blue and keeps the person's pixels.
  EXPECT_THAT(BlendFragmentShader(weights[0],
                                  BackgroundBlurCalculatorOptions::RENDER_MASK),
              HasSubstr("mix(vec4(0.0, 0.0, 1.0, 1.0), c, m)"));
  // Any other mode, here the unspecified one, mixes the blur and the frame by the mask.
  EXPECT_THAT(
      BlendFragmentShader(
          weights[0], BackgroundBlurCalculatorOptions::DEBUG_MODE_UNSPECIFIED),
      HasSubstr("fragColor = mix(b, c, m);"));
}

using Vec = cv::Vec4f;

// Rounds to one of 256 levels, as an 8-bit texture write does: 0.5 becomes 128 / 255, about
// 0.50196. Values outside 0..1 are clamped first.
float Quantize(float v) {
  return std::round(std::clamp(v, 0.0f, 1.0f) * 255) / 255;
}

// One blur pass for a 0/1 mask at the image's size: every tap is a texel
// centre. The result is stored in 8 bits as in the GL texture.
cv::Mat BlurPass(const cv::Mat& source, const cv::Mat& mask,
                 const std::vector<float>& k, int dx, int dy, bool first) {
  // Reads outside the matrix take the nearest edge texel.
  auto clamp_at = [](const cv::Mat& mat, int x, int y) {
    return mat.at<Vec>(std::clamp(y, 0, mat.rows - 1),
                       std::clamp(x, 0, mat.cols - 1));
  };
  cv::Mat output(source.size(), CV_32FC4);
  for (int y = 0; y < source.rows; ++y) {
    for (int x = 0; x < source.cols; ++x) {
      // 1 on the background and 0 on the person for a 0/1 mask.
      const float alpha = 1 - clamp_at(mask, x, y)[0];
      // Truncating gives a whole step of one texel on the background and none on the person, where
      // every tap then reads the centre, as the shader's `delta * alpha` does at texel centres.
      const int sx = static_cast<int>(alpha) * dx;
      const int sy = static_cast<int>(alpha) * dy;
      // The first pass weighs the centre by its own background amount and the second by k0 alone,
      // as the shader's `pass` uniform selects.
      Vec color = clamp_at(source, x, y) * (first ? k[0] * alpha : k[0]);
      for (size_t i = 1; i < k.size(); ++i) {
        for (int sign : {1, -1}) {
          const int u = x + sign * static_cast<int>(i) * sx;
          const int v = y + sign * static_cast<int>(i) * sy;
          // In the first pass, each tap counts only as much as it is background, so person pixels
          // drop out of the sum.
          const float w = first ? k[i] * (1 - clamp_at(mask, u, v)[0]) : k[i];
          color += w * clamp_at(source, u, v);
        }
      }
      // Alpha is rounded too, since it carries the sum of weights that the blend later divides by.
      for (int c = 0; c < 4; ++c) color[c] = Quantize(color[c]);
      output.at<Vec>(y, x) = color;
    }
  }
  return output;
}

// The expected output, and in `weight` the blur's total weight before its
// division: where it is small, one 8-bit step of the blur textures is
// magnified in the output.
cv::Mat BlurReference(const cv::Mat& image, const cv::Mat& mask, int radius,
                      DebugMode mode, cv::Mat* weight = nullptr) {
  const std::vector<float> k = BlurWeights(radius);
  // Rows come first with a unit x step, then columns over the rounded row result, matching the
  // order of the GL passes.
  const cv::Mat blur =
      BlurPass(BlurPass(image, mask, k, 1, 0, true), mask, k, 0, 1, false);
  cv::Mat output(image.size(), CV_32FC4);
  if (weight != nullptr) weight->create(image.size(), CV_32FC1);
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      const float m = mask.at<Vec>(y, x)[0];
      const Vec c = image.at<Vec>(y, x);
      // Adds the person's own pixel at k0 * k0. Because the photo is opaque, b[3] becomes the
      // total weight, which the division turns back into 1.
      Vec b = blur.at<Vec>(y, x) + (k[0] * k[0] * m) * c;
      if (weight != nullptr) weight->at<float>(y, x) = b[3];
      b /= b[3];
      Vec out = b;
      // RENDER_BLUR keeps b unchanged, on the person too.
      if (mode == BackgroundBlurCalculatorOptions::DEBUG_MODE_UNSPECIFIED) {
        out = b * (1 - m) + c * m;
      } else if (mode == BackgroundBlurCalculatorOptions::RENDER_MASK) {
        out = Vec(0, 0, 1, 1) * (1 - m) + c * m;
      }
      output.at<Vec>(y, x) = out;
    }
  }
  return output;
}

// Random opaque colours.
cv::Mat Photo(int width, int height, int seed) {
  cv::Mat photo(height, width, CV_8UC4);
  // A fixed seed makes each photo the same on every run. The upper bound of randu is exclusive, so
  // channels run 0..255, and alpha is then forced to 255.
  cv::theRNG().state = seed;
  cv::randu(photo, cv::Scalar::all(0), cv::Scalar::all(256));
  std::vector<cv::Mat> channels;
  cv::split(photo, channels);
  channels[3].setTo(255);
  cv::merge(channels, photo);
  return photo;
}

// A person: a 0/1 rectangle.
cv::Mat PersonMask(int width, int height) {
  cv::Mat mask(height, width, CV_8UC4, cv::Scalar(0, 0, 0, 255));
  // For 30 x 24, the person covers x 10..19 and y 6..17; background pixels hold 0 in colour and
  // 255 in alpha.
  mask(cv::Rect(width / 3, height / 4, width / 3, height / 2))
      .setTo(cv::Scalar::all(255));
  return mask;
}

cv::Mat Float(const cv::Mat& mat) {
  cv::Mat result;
  // Maps 8-bit channels onto 0..1.
  mat.convertTo(result, CV_32FC4, 1.0 / 255);
  return result;
}

// Within 2/255 of the reference where the blur's weight is near 1. Below,
// the blur's division magnifies a one-step rounding difference of its 8-bit
// textures (in colour and in weight) by 1 / weight.
void ExpectNearReference(const Packet& packet, const cv::Mat& image,
                         const cv::Mat& mask, int radius, DebugMode mode) {
  cv::Mat weight;
  const cv::Mat expected =
      BlurReference(Float(image), Float(mask), radius, mode, &weight);
  const cv::Mat output = ToFloat(packet.Get<orvanta::ImageFrame>());
  ASSERT_EQ(output.size(), expected.size());
  cv::Mat diff;
  cv::absdiff(output, expected, diff);
  for (int y = 0; y < diff.rows; ++y) {
    for (int x = 0; x < diff.cols; ++x) {
      const Vec d = diff.at<Vec>(y, x);
      const float worst = std::max({d[0], d[1], d[2], d[3]});
      const float w = weight.at<float>(y, x);
      // The bound grows as the weight falls: at w = 0.25 it is (1 + 8) / 255 = 9/255, and from w =
      // 0.9 upward it stays at 2/255.
      EXPECT_LE(worst, (w >= 0.9f ? 2.0f : 1.0f + 2.0f / w) / 255)
          << "at " << x << ", " << y << " weight " << weight.at<float>(y, x);
    }
  }
}

// Runs the blur node in a GL test graph and reads its outputs back as packets.
class BackgroundBlurCalculatorTest : public orvanta::GlGraphTest {
 protected:
  // Runs the calculator on the frames and masks (an empty matrix sends no
  // packet) with the RADIUS values (0: none) and reads the outputs back.
  absl::StatusOr<std::vector<Packet>> Run(const std::string& fields,
                                          const std::vector<cv::Mat>& images,
                                          const std::vector<cv::Mat>& masks,
                                          const std::vector<int>& radii = {}) {
    PacketsByStream inputs;
    // Index t is the timestamp for the image, mask and radius sent in that step; masks must have
    // at least as many entries as images.
    for (size_t t = 0; t < images.size(); ++t) {
      if (!images[t].empty()) {
        inputs["image"].push_back(FramePacket(images[t], t));
      }
      if (!masks[t].empty()) inputs["mask"].push_back(FramePacket(masks[t], t));
      // Zero stands for no radius packet, so a radius of 0 can never be sent this way.
      if (t < radii.size() && radii[t] != 0) {
        inputs["radius"].push_back(
            orvanta::MakePacket<int>(radii[t]).At(Timestamp(t)));
      }
    }
    // The node gets the extra RADIUS input and the given option fields, and the outer graph
    // declares the matching radius stream ahead of it.
    std::string graph = GlNodeGraph(
        "BackgroundBlurCalculator", {"IMAGE:image", "MASK:mask"}, "OUTPUT",
        absl::StrCat(
            "input_stream: \"RADIUS:radius\" "
            "options { [kavemi.nubrix.BackgroundBlurCalculatorOptions.ext] { ",
            fields, " } }"));
    auto result = RunGraph(absl::StrCat("input_stream: \"radius\" ", graph),
                           inputs, {"out"});
    if (!result.ok()) return result.status();
    // Only the packets seen on the out stream are returned.
    return (*result)["out"];
  }
};

TEST_F(BackgroundBlurCalculatorTest, MatchesTheReferenceInEveryMode) {
  const cv::Mat image = Photo(30, 24, 1);
  const cv::Mat mask = PersonMask(30, 24);
  for (DebugMode mode :
       {BackgroundBlurCalculatorOptions::DEBUG_MODE_UNSPECIFIED,
        BackgroundBlurCalculatorOptions::RENDER_MASK,
        BackgroundBlurCalculatorOptions::RENDER_BLUR}) {
    // Each debug mode with num_samples 3 must match the reference of radius 3.
    SCOPED_TRACE(mode);
    auto outputs =
        Run(absl::StrCat("num_samples: 3 debug_mode: ", mode), {image}, {mask});
    ASSERT_TRUE(outputs.ok()) << outputs.status();
    ASSERT_EQ(outputs->size(), 1u);
    ExpectNearReference((*outputs)[0], image, mask, 3, mode);
  }
}

TEST_F(BackgroundBlurCalculatorTest, RadiusStreamRecompilesForNewValues) {
  const cv::Mat image = Photo(30, 24, 2);
  const cv::Mat mask = PersonMask(30, 24);
  auto outputs = Run("num_samples: 3", {image, image, image, image},
                     {mask, mask, mask, mask}, {0, 5, 0, 2});
  ASSERT_TRUE(outputs.ok()) << outputs.status();
  ASSERT_EQ(outputs->size(), 4u);
  // Timestamps without a radius packet keep the last radius, so {0, 5, 0, 2} means 3 from
  // num_samples, then 5, 5 and 2.
  const int radii[] = {3, 5, 5, 2};
  for (int t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    ExpectNearReference(
        (*outputs)[t], image, mask, radii[t],
        BackgroundBlurCalculatorOptions::DEBUG_MODE_UNSPECIFIED);
  }
}

TEST_F(BackgroundBlurCalculatorTest, ReducedRenderSizeKeepsThePersonAndSize) {
  const cv::Mat image = Photo(64, 36, 3);
  const cv::Mat mask = PersonMask(64, 36);
  // A blur render of 12 still yields an output of the frame's 64 x 36 size.
  auto outputs = Run("num_samples: 8 blur_resolution: 12", {image}, {mask});
  ASSERT_TRUE(outputs.ok()) << outputs.status();
  const cv::Mat output = ToFloat((*outputs)[0].Get<orvanta::ImageFrame>());
  ASSERT_EQ(output.size(), image.size());
  // The person spans x 21..41 and y 9..26. The checked rectangle is one pixel inside on every
  // side, x 22..40 and y 10..25, and there the output must stay within one step of the frame.
  const cv::Rect person(64 / 3 + 1, 36 / 4 + 1, 64 / 3 - 2, 36 / 2 - 2);
  EXPECT_LE(MaxDifference(output(person), Float(image)(person)), 1.0 / 255);
}

TEST_F(BackgroundBlurCalculatorTest, MissingPacketsAndEmptyMasks) {
  // t = 0: no mask, the frame goes out as it came; t = 1: no frame, no
  // output.
  const cv::Mat image = Photo(8, 8, 4);
  // Empty option fields must pass Open. With no mask at t = 0 and no frame at t = 1, the blurrer
  // is never called.
  auto outputs = Run("", {image, cv::Mat()}, {cv::Mat(), PersonMask(8, 8)});
  ASSERT_TRUE(outputs.ok()) << outputs.status();
  ASSERT_EQ(outputs->size(), 1u);
  EXPECT_EQ((*outputs)[0].Timestamp(), Timestamp(0));
  // A difference of zero means the frame passes through unchanged.
  EXPECT_EQ(MaxDifference(ToFloat((*outputs)[0].Get<orvanta::ImageFrame>()),
                          Float(image)),
            0);
}

TEST_F(BackgroundBlurCalculatorTest, RejectsBadOptionsAndRadii) {
  const cv::Mat image = Photo(8, 8, 5);
  const cv::Mat mask = PersonMask(8, 8);
  struct Case {
    std::string fields;
    int radius;
    std::string message;
    // Options are refused as bad arguments, as on the Vulkan road.
    bool bad_option;
  };
  // The first five cases fail in Open. Radius 1 and radius 11 fail the per-frame bounds 2..10
  // inside Blur. A resolution of 100000 fails against the GL maximum texture size.
  for (const Case& c : std::vector<Case>{
           {"num_samples: 0", 0, "num_samples must be at least 1, it is 0",
            true},
           {"num_samples: 65", 0, "num_samples must be at most 64, it is 65",
            true},
           {"blur_scale: 0.05", 0,
            "blur_scale must be greater than 0.05, it is 0.05", true},
           {"blur_scale: nan", 0,
            "blur_scale must be greater than 0.05, it is nan", true},
           {"blur_resolution: 0", 0,
            "blur_resolution must be greater than 0, it is 0", true},
           {"num_samples: 1", 1, "radius.value() >= kMinBlurRadius", false},
           {"", 11, "radius.value() <= kMaxBlurRadius", false},
           {"blur_resolution: 100000", 0, "maximum texture size", false}}) {
    SCOPED_TRACE(c.fields);
    const absl::Status status =
        Run(c.fields, {image}, {mask}, {c.radius}).status();
    EXPECT_THAT(status.message(), HasSubstr(c.message));
    // Only option failures have a fixed status code; the other cases are checked by message alone.
    if (c.bad_option) {
      EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    }
  }
  // 80 x 0.0501 = 4 pixels; at 8 pixels the render size would be empty.
  auto outputs = Run("num_samples: 1 blur_scale: 0.0501", {Photo(80, 80, 6)},
                     {PersonMask(80, 80)});
  EXPECT_TRUE(outputs.ok()) << outputs.status();
  EXPECT_THAT(Run("num_samples: 1 blur_scale: 0.0501", {image}, {mask})
                  .status()
                  .message(),
              HasSubstr("empty"));
}

class BackgroundBlurrerGlTest : public SegmentationGlTest {};

TEST_F(BackgroundBlurrerGlTest, RadiusRebuildsProgramsOnlyWhenItChanges) {
  // Red grows along x and green along y in steps of 16; the mask marks the left half, x < 8, as
  // the person.
  const auto image_frame = orvanta::MakeRgbaFrame(16, 16, [](int x, int y) {
    return orvanta::Rgba{static_cast<uint8_t>(16 * x),
                         static_cast<uint8_t>(16 * y), 9, 255};
  });
  const auto mask_frame = orvanta::MakeRgbaFrame(16, 16, [](int x, int) {
    const uint8_t m = x < 8 ? 255 : 0;
    return orvanta::Rgba{m, m, m, 255};
  });
  // The program in use after each frame: the blend program. Mesa does not
  // hand out a deleted program's name again at once, so a rebuild shows as
  // a new name.
  std::vector<GLint> programs;
  // Drives the blurrer directly in a node context, without the calculator, so the radius sequence
  // goes straight to Blur.
  const absl::Status status = RunInNodeWithOptions(
      "", [&](orvanta::CalculatorContext* cc) -> absl::Status {
        ASSIGN_OR_RETURN(
            auto blurrer,
            CreateBackgroundBlurrerGl(
                cc, 3, std::nullopt, std::nullopt,
                BackgroundBlurCalculatorOptions::DEBUG_MODE_UNSPECIFIED));
        orvanta::GlCalculatorHelper helper;
        RETURN_IF_ERROR(helper.Open(cc));
        orvanta::GpuBuffer image, mask;
        // Both buffers are made from the frames inside the GL context.
        RETURN_IF_ERROR(helper.RunInGlContext([&]() -> absl::Status {
          image = helper.GpuBufferCopyingImageFrame(*image_frame);
          mask = helper.GpuBufferCopyingImageFrame(*mask_frame);
          return absl::OkStatus();
        }));
        for (std::optional<int> radius :
             std::vector<std::optional<int>>{std::nullopt, 3, 5, 5, 3}) {
          RETURN_IF_ERROR(
              blurrer->Blur(image, mask, std::nullopt, radius).status());
          RETURN_IF_ERROR(helper.RunInGlContext([&]() -> absl::Status {
            GLint program = 0;
            glGetIntegerv(GL_CURRENT_PROGRAM, &program);
            programs.push_back(program);
            return absl::OkStatus();
          }));
        }
        return absl::OkStatus();
      });
  ASSERT_TRUE(status.ok()) << status;
  ASSERT_EQ(programs.size(), 5u);
  // A value of zero would mean no program was current after the blur.
  EXPECT_NE(programs[0], 0);
  EXPECT_EQ(programs[1], programs[0]);  // 3 is the compiled radius
  EXPECT_NE(programs[2], programs[1]);
  EXPECT_EQ(programs[3], programs[2]);
  EXPECT_NE(programs[4], programs[3]);
}

}  // namespace
}  // namespace kavemi::nubrix
