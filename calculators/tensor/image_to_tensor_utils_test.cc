/*
 * Unit tests for the image-to-tensor helpers. Each test builds small inputs and checks exact
 * results or results within a float tolerance. The tests cover ROI scaling and aspect padding,
 * value range maps, and the transform matrix, which is applied through a local multiply. They also
 * cover border mode and element type choice, the order in which options are validated,
 * option-to-parameter conversion, image wrapping that shares the packet's pixels, and the static
 * input ports. Apply is the only shared helper, and the tests share no state.
 */
#include "calculators/tensor/image_to_tensor_utils.h"

#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "calculators/tensor/image_to_tensor_calculator.pb.h"
#include "framework/api2/packet.h"
#include "framework/formats/rect.pb.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gpu/gpu_buffer_storage_image_frame.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::kavemi::ImageToTensorCalculatorOptions;
using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::FloatNear;
using ::testing::HasSubstr;

// Multiplies the row-major matrix by the column vector (u, v, 0, 1); entry 4*r + c is in row r and
// column c.
std::array<float, 4> Apply(const std::array<float, 16> &m, float u, float v) {
  // Zero-initialized because each output element is accumulated with +=.
  std::array<float, 4> out{};
  const float in[4] = {u, v, 0.0f, 1.0f};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) out[r] += m[4 * r + c] * in[c];
  }
  return out;
}

TEST(ImageToTensorUtilsTest, GetRoiCoversImageOrScalesRect) {
  // Without a rect, the ROI covers the whole 640x480 image centred at (320, 240).
  RotatedRect whole = GetRoi(640, 480, std::nullopt);
  EXPECT_EQ(whole.center_x, 320);
  EXPECT_EQ(whole.center_y, 240);
  EXPECT_EQ(whole.width, 640);
  EXPECT_EQ(whole.height, 480);
  EXPECT_EQ(whole.rotation, 0);

  NormalizedRect rect;
  rect.set_x_center(0.25f);
  rect.set_y_center(0.5f);
  rect.set_width(0.5f);
  rect.set_height(1.0f);
  rect.set_rotation(0.3f);
  // Expected values: 0.25*640 = 160, 0.5*480 = 240, 0.5*640 = 320 and 1.0*480 = 480; the rotation
  // is not scaled.
  RotatedRect roi = GetRoi(640, 480, rect);
  EXPECT_FLOAT_EQ(roi.center_x, 160);
  EXPECT_FLOAT_EQ(roi.center_y, 240);
  EXPECT_FLOAT_EQ(roi.width, 320);
  EXPECT_FLOAT_EQ(roi.height, 480);
  EXPECT_FLOAT_EQ(roi.rotation, 0.3f);
}

TEST(ImageToTensorUtilsTest, PadRoiGrowsToTensorAspect) {
  struct Case {
    float width, height;
    float out_width, out_height;
    std::array<float, 4> padding;
  };
  // 640x480 has ratio 0.75 < 1, so the height grows to 640 and pads (1 - 0.75)/2 on top and
  // bottom. 480x640 has ratio 1.333, so the width grows to 640 and pads (1 - 1/1.333)/2 = 0.125 on
  // each side. The square ROI takes the else branch with no change.
  for (const Case &c : std::vector<Case>{
           {640, 480, 640, 640, {0, 0.125f, 0, 0.125f}},
           {480, 640, 640, 640, {0.125f, 0, 0.125f, 0}},
           {300, 300, 300, 300, {0, 0, 0, 0}},
       }) {
    // The widths differ between cases, so the trace names the failing case.
    SCOPED_TRACE(c.width);
    // A nonzero centre and angle show that PadRoi leaves them alone.
    RotatedRect roi{10, 20, c.width, c.height, 0.5f};
    absl::StatusOr<std::array<float, 4>> padding =
        PadRoi(256, 256, /*keep_aspect_ratio=*/true, &roi);
    ASSERT_TRUE(padding.ok()) << padding.status();
    EXPECT_THAT(*padding,
                ElementsAre(FloatEq(c.padding[0]), FloatEq(c.padding[1]),
                            FloatEq(c.padding[2]), FloatEq(c.padding[3])));
    EXPECT_FLOAT_EQ(roi.width, c.out_width);
    EXPECT_FLOAT_EQ(roi.height, c.out_height);
    // The centre and the angle stay.
    EXPECT_EQ(roi.center_x, 10);
    EXPECT_EQ(roi.center_y, 20);
    EXPECT_EQ(roi.rotation, 0.5f);
  }
}

TEST(ImageToTensorUtilsTest, PadRoiChecksOnlyWhenKeepingAspect) {
  RotatedRect roi{0, 0, 640, 480, 0};
  // Passes because PadRoi returns zero padding before it checks the tensor size.
  EXPECT_TRUE(PadRoi(0, 256, false, &roi).ok());
  // The same zero-width tensor fails once the aspect ratio is kept.
  EXPECT_THAT(PadRoi(0, 256, true, &roi).status().message(),
              HasSubstr("Input tensor width and height must be > 0."));
  // The tensor size is valid here, so the ROI check is the one that fails.
  RotatedRect empty{0, 0, 0, 480, 0};
  EXPECT_THAT(PadRoi(256, 256, true, &empty).status().message(),
              HasSubstr("ROI width and height must be > 0."));
}

TEST(ImageToTensorUtilsTest, ValueRangeTransformation) {
  // 0..255 onto -1..1 gives scale 2/255, and offset -1 - 0*scale = -1.
  absl::StatusOr<ValueTransformation> t =
      GetValueRangeTransformation(0, 255, -1, 1);
  ASSERT_TRUE(t.ok());
  EXPECT_FLOAT_EQ(t->scale, 2.0f / 255.0f);
  EXPECT_FLOAT_EQ(t->offset, -1.0f);
  // 0..1 onto 0..255 gives scale 255 and offset 0.
  t = GetValueRangeTransformation(0, 1, 0, 255);
  ASSERT_TRUE(t.ok());
  EXPECT_FLOAT_EQ(t->scale, 255.0f);
  EXPECT_FLOAT_EQ(t->offset, 0.0f);
  EXPECT_THAT(GetValueRangeTransformation(0, 255, 1, 1).status().message(),
              HasSubstr("Invalid TO range: min >= max."));
  // The TO range is valid, so only the FROM check can fail.
  EXPECT_THAT(GetValueRangeTransformation(1, 1, 0, 1).status().message(),
              HasSubstr("Invalid FROM range: min >= max."));
}

TEST(ImageToTensorUtilsTest, WholeImageMatrixIsIdentityInXAndY) {
  std::array<float, 16> m;
  // The whole image without rotation gives a = 640, c = 1 and d = 0, so x = u and y = v. The
  // tolerance absorbs float rounding in the offset terms.
  GetRotatedSubRectToRectTransformMatrix(GetRoi(640, 480, std::nullopt), 640,
                                         480, false, &m);
  for (auto [u, v] : std::vector<std::pair<float, float>>{
           {0, 0}, {1, 0}, {0, 1}, {0.25f, 0.75f}}) {
    std::array<float, 4> p = Apply(m, u, v);
    EXPECT_THAT(p, ElementsAre(FloatNear(u, 1e-6), FloatNear(v, 1e-6),
                               FloatEq(0), FloatEq(1)));
  }
}

TEST(ImageToTensorUtilsTest, QuarterTurnMapsTopLeftCorner) {
  // Angle pi/2 makes cos close to 0 and sin 1, hence the near comparisons.
  const RotatedRect roi{300, 200, 100, 60, std::numbers::pi_v<float> / 2};
  std::array<float, 16> m;
  GetRotatedSubRectToRectTransformMatrix(roi, 640, 480, false, &m);
  // At (0, 0): x = (0.5*b*d + e)/640 = (30 + 300)/640 and y = (-0.5*a*d + f)/480 = (200 - 50)/480.
  std::array<float, 4> p = Apply(m, 0, 0);
  // (cx + b/2, cy - a/2), normalized.
  EXPECT_NEAR(p[0], (300 + 30) / 640.0f, 1e-6);
  EXPECT_NEAR(p[1], (200 - 50) / 480.0f, 1e-6);
}

TEST(ImageToTensorUtilsTest, BorderModeAndTensorType) {
  EXPECT_EQ(GetBorderMode(ImageToTensorCalculatorOptions::BORDER_ZERO),
            BorderMode::kZero);
  EXPECT_EQ(GetBorderMode(ImageToTensorCalculatorOptions::BORDER_REPLICATE),
            BorderMode::kReplicate);
  // An unspecified mode falls through to replicate.
  EXPECT_EQ(GetBorderMode(ImageToTensorCalculatorOptions::BORDER_UNSPECIFIED),
            BorderMode::kReplicate);

  OutputTensorParams params;
  params.range_min = -5;
  params.range_max = 5;
  // A negative minimum gives int8 on the CPU, while the GPU path forces float32.
  EXPECT_EQ(GetOutputTensorType(false, params), Tensor::ElementType::kInt8);
  EXPECT_EQ(GetOutputTensorType(true, params), Tensor::ElementType::kFloat32);
  params.range_min = 0;
  EXPECT_EQ(GetOutputTensorType(false, params), Tensor::ElementType::kUInt8);
  // is_float_output overrides a non-negative range.
  params.is_float_output = true;
  EXPECT_EQ(GetOutputTensorType(false, params), Tensor::ElementType::kFloat32);
}

TEST(ImageToTensorUtilsTest, OptionChecksInOrder) {
  struct Case {
    std::string options;
    std::string error;  // empty: valid
  };
  // The cases follow the order of ValidateOptionOutputDims. A missing range is reported even when
  // the width is also bad, and a bad float range is reported before the width. With both width and
  // height 0, the width is reported. The last case is valid because 0..255 is within the uint
  // bounds and both sizes are positive.
  for (const Case &c : std::vector<Case>{
           {"output_tensor_width: 0", "Output tensor range is required."},
           {"output_tensor_float_range { min: 1 max: 1 } "
            "output_tensor_width: 0",
            "Valid output float tensor range is required."},
           {"output_tensor_uint_range { min: 2 max: 1 }",
            "Valid output uint tensor range is required."},
           {"output_tensor_uint_range { min: 0 max: 256 }",
            "The maximum of the output uint tensor range must be less than or "
            "equal to 255."},
           {"output_tensor_int_range { min: 1 max: 1 }",
            "Valid output int tensor range is required."},
           {"output_tensor_int_range { min: -129 max: 1 }",
            "The minimum of the output int tensor range must be greater than "
            "or equal to -128."},
           {"output_tensor_int_range { min: 0 max: 128 }",
            "The maximum of the output int tensor range must be less than or "
            "equal to 127."},
           {"output_tensor_float_range { min: 0 max: 1 } "
            "output_tensor_width: 0 output_tensor_height: 0",
            "Valid output tensor width is required."},
           {"output_tensor_float_range { min: 0 max: 1 } "
            "output_tensor_height: -1",
            "Valid output tensor height is required."},
           {"output_tensor_uint_range { min: 0 max: 255 } "
            "output_tensor_width: 8 output_tensor_height: 4",
            ""},
       }) {
    SCOPED_TRACE(c.options);
    ImageToTensorCalculatorOptions options;
    ASSERT_TRUE(
        google::protobuf::TextFormat::ParseFromString(c.options, &options));
    absl::Status status = ValidateOptionOutputDims(options);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      // Each check failure is expected with the internal status code.
      EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
      EXPECT_THAT(status.message(), HasSubstr(c.error));
    }
  }
}

TEST(ImageToTensorUtilsTest, OutputTensorParamsFromOptions) {
  ImageToTensorCalculatorOptions options;
  // The int range is converted to float, the unset height stays empty, and is_float_output is
  // false because there is no float range.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "output_tensor_width: 8 output_tensor_int_range { min: -128 max: 127 }",
      &options));
  OutputTensorParams params = GetOutputTensorParams(options);
  EXPECT_EQ(params.output_width, 8);
  EXPECT_FALSE(params.output_height.has_value());
  EXPECT_EQ(params.output_batch, 1);
  EXPECT_FALSE(params.is_float_output);
  EXPECT_EQ(params.range_min, -128.0f);
  EXPECT_EQ(params.range_max, 127.0f);

  // With no range set, the defaults of 0 stay.
  params = GetOutputTensorParams(ImageToTensorCalculatorOptions());
  EXPECT_EQ(params.range_min, 0.0f);
  EXPECT_EQ(params.range_max, 0.0f);
}

TEST(ImageToTensorUtilsTest, InputImageSharesPayload) {
  // A 4x2 GRAY8 frame has one channel, so the expected channel count is 1.
  auto frame = std::make_unique<ImageFrame>(kavemi::ImageFormat::GRAY8, 4, 2);
  // The raw pointer is kept to show later that no copy was made.
  const ImageFrame *pixels = frame.get();
  api2::Packet<api2::OneOf<Image, ImageFrame>> packet =
      api2::FromOldPacket(Adopt(frame.release())).As<ImageFrame>();
  absl::StatusOr<std::shared_ptr<const Image>> image = GetInputImage(packet);
  ASSERT_TRUE(image.ok());
  // The caller's packet is dropped, so the image must keep the payload alive through the packet
  // held by its shared pointer.
  packet = {};
  EXPECT_FALSE((*image)->UsesGpu());
  EXPECT_EQ((*image)->width(), 4);
  EXPECT_EQ(GetNumOutputChannels(**image), 1);
  // The read view returns the same frame object that was put into the packet.
  EXPECT_EQ((*image)->GetGpuBuffer().GetReadView<ImageFrame>().get(), pixels);
}

TEST(ImageToTensorUtilsTest, ImageInputPorts) {
  using kavemi::nubrix::internal_image_to_tensor::ImageInput;
  // Image and ImageFrame share the "IMAGE" tag; only GpuBuffer uses "IMAGE_GPU".
  EXPECT_STREQ(ImageInput<GpuBuffer>().Tag(), "IMAGE_GPU");
  EXPECT_STREQ(ImageInput<ImageFrame>().Tag(), "IMAGE");
  EXPECT_STREQ(ImageInput<Image>().Tag(), "IMAGE");
  // The port is a function-static, so each call returns the same object.
  EXPECT_EQ(&ImageInput<Image>(), &ImageInput<Image>());
}

}  // namespace
}  // namespace orvanta
