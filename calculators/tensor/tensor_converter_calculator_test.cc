/*
 * Tests TensorConverterCalculator through one-node graphs fed from "in". For IMAGE_GPU, an upload
 * node goes in front. The fixture stamps the packets with timestamps 0, 1, 2 and so on, runs the
 * graph, and returns each output tensor's dims and float values. Frame builds images with a known
 * value pattern whose first and last row-0 values each case chooses, so the ends of the normalised
 * range can be checked exactly. CPU results serve as the reference that the GPU path must match.
 */
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "calculators/tensor/image_to_tensor_test_util.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/matrix.h"
#include "framework/formats/tensor.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Default normalisation maps 255 to this value, one step above 1, so the cases compare exactly
// against it.
const float kAboveOne = std::nextafter(1.0f, 2.0f);  // 1.0000001

// Dims and values of the single tensor in one output packet.
struct Result {
  std::vector<int> dims;
  std::vector<float> values;
};

class TensorConverterCalculatorTest : public TensorGlTest {
 protected:
  // Runs one node with `input_tag` fed from "in" (through the upload node
  // for "IMAGE_GPU"); the tensors of each output packet.
  absl::StatusOr<std::vector<Result>> Run(const std::string& input_tag,
                                          const std::string& options,
                                          std::vector<Packet> packets) {
    // Only "IMAGE_GPU" routes "in" through the upload node. Every other tag feeds the converter
    // directly.
    const bool gpu = input_tag == "IMAGE_GPU";
    const std::string config = absl::StrCat(
        "input_stream: \"in\" ",
        gpu ? "node { calculator: \"ImageFrameToGpuBufferCalculator\" "
              "input_stream: \"in\" output_stream: \"gpu\" } "
            : "",
        "node { calculator: \"TensorConverterCalculator\" input_stream: \"",
        input_tag, ":", gpu ? "gpu" : "in",
        "\" output_stream: \"TENSORS:tensors\" options { "
        "[kavemi.TensorConverterCalculatorOptions.ext] { ",
        options, " } } }");
    for (size_t i = 0; i < packets.size(); ++i) {
      // Timestamps follow packet order, 0, 1, 2 and so on, so successive packets have increasing
      // timestamps.
      packets[i] = packets[i].At(Timestamp(i));
    }
    absl::StatusOr<PacketsByStream> out =
        RunGraph(config, {{"in", packets}}, {"tensors"});
    if (!out.ok()) return out.status();
    std::vector<Result> results;
    for (const Packet& packet : (*out)["tensors"]) {
      const auto& tensors = packet.Get<std::vector<Tensor>>();
      // A packet without exactly one tensor turns into an error status instead of a Result.
      RET_CHECK_EQ(tensors.size(), 1u);
      results.push_back(
          {tensors[0].shape().dims, TensorValues<float>(tensors[0])});
    }
    return results;
  }
};

// A frame of `format` whose bytes (or floats) are 0, 1, 2, ... per row,
// with `first` and `last` in the first and last value of row 0.
Packet Frame(kavemi::ImageFormat::Format format, int width, int height,
             float first, float last) {
  auto frame = std::make_unique<ImageFrame>(format, width, height);
  const int values = width * frame->NumberOfChannels();
  for (int y = 0; y < height; ++y) {
    // WidthStep is used because rows may be padded past width times channels.
    uint8_t* row = frame->MutablePixelData() + y * frame->WidthStep();
    for (int i = 0; i < values; ++i) {
      // Row y holds y * 10 + i. For example, a 3-wide SRGB frame holds 10..18 in row 1. Four-byte
      // formats store floats. Other formats store the value cast to a byte, which truncates above
      // 255.
      float v = static_cast<float>(y * 10 + i);
      if (y == 0 && i == 0) v = first;
      if (y == 0 && i == values - 1) v = last;
      if (frame->ByteDepth() == 4) {
        reinterpret_cast<float*>(row)[i] = v;
      } else {
        row[i] = static_cast<uint8_t>(v);
      }
    }
  }
  return Adopt(frame.release());
}

TEST_F(TensorConverterCalculatorTest, NormalisesCpuImages) {
  struct Case {
    std::string options;
    kavemi::ImageFormat::Format format;
    std::vector<int> dims;
    float first_in, last_in;
    float first_out, last_out;
  };
  // The default maps 0 to -1 and 255 to kAboveOne, and zero_center: false maps them to 0 and 1.
  // Dividing by 127.5 and subtracting 1 gives the same result as the default. For VEC32F1, 1 /
  // 127.5 - 1 = -0.99215686. The range 0..255 keeps 7 and 200 as they are.
  for (const Case& c : std::vector<Case>{
           {"", kavemi::ImageFormat::SRGB, {1, 2, 3, 3}, 0, 255, -1, kAboveOne},
           {"zero_center: false",
            kavemi::ImageFormat::SRGB,
            {1, 2, 3, 3},
            0,
            255,
            0,
            1.0f},
           {"use_custom_normalization: true custom_div: 127.5 custom_sub: 1",
            kavemi::ImageFormat::SRGB,
            {1, 2, 3, 3},
            0,
            255,
            -1,
            kAboveOne},
           {"",
            kavemi::ImageFormat::VEC32F1,
            {1, 2, 3, 1},
            1.0f,
            255.0f,
            -0.99215686f,
            kAboveOne},
           {"",
            kavemi::ImageFormat::GRAY8,
            {1, 2, 3, 1},
            0,
            255,
            -1,
            kAboveOne},
           {"output_tensor_float_range { min: 0 max: 255 }",
            kavemi::ImageFormat::SRGB,
            {1, 2, 3, 3},
            7,
            200,
            7,
            200},
       }) {
    SCOPED_TRACE(c.options);
    absl::StatusOr<std::vector<Result>> out =
        Run("IMAGE", c.options, {Frame(c.format, 3, 2, c.first_in, c.last_in)});
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ(out->size(), 1u);
    const Result& r = (*out)[0];
    EXPECT_EQ(r.dims, c.dims);
    EXPECT_EQ(r.values[0], c.first_out);
    // 3 * dims[3] - 1 indexes the last value of row 0 in a 3-wide frame: 8 for three channels and
    // 2 for one.
    EXPECT_EQ(r.values[3 * c.dims[3] - 1], c.last_out);
  }
}

TEST_F(TensorConverterCalculatorTest, SkipsAlphaAndFlipsRows) {
  // In a 2 x 3 SRGBA frame, the last row holds 20..27. Flipping makes it row 0, and dropping alpha
  // at 23 and 27 gives 20, 21, 22, 24, each divided by 255.
  absl::StatusOr<std::vector<Result>> out =
      Run("IMAGE", "zero_center: false flip_vertically: true",
          {Frame(kavemi::ImageFormat::SRGBA, 2, 3, 0, 255)});
  ASSERT_TRUE(out.ok()) << out.status();
  const Result& r = (*out)[0];
  EXPECT_EQ(r.dims, (std::vector<int>{1, 3, 2, 3}));
  // Row 0 holds the image's last row (values 20..27), alpha (23) skipped.
  const float scale = 1.0f / 255.0f;
  EXPECT_THAT(std::vector<float>(r.values.begin(), r.values.begin() + 4),
              ElementsAre(20 * scale, 21 * scale, 22 * scale, 24 * scale));

  // gpu_origin means nothing for CPU frames: no flip.
  out = Run("IMAGE", "zero_center: false gpu_origin: DEFAULT",
            {Frame(kavemi::ImageFormat::SRGB, 2, 3, 5, 255)});
  ASSERT_TRUE(out.ok()) << out.status();
  // With no flip, the first value is still row 0's chosen 5, divided by 255.
  EXPECT_EQ((*out)[0].values[0], 5 * scale);
}

TEST_F(TensorConverterCalculatorTest, MatrixInRowOrColumnOrder) {
  Matrix matrix(2, 3);
  // The comma initializer fills row by row, so column order reads 1, 4, 2, 5, 3, 6.
  matrix << 1, 2, 3, 4, 5, 6;
  for (bool row_major : {true, false}) {
    absl::StatusOr<std::vector<Result>> out =
        Run("MATRIX", absl::StrCat("row_major_matrix: ", row_major),
            {MakePacket<Matrix>(matrix)});
    ASSERT_TRUE(out.ok()) << out.status();
    EXPECT_EQ((*out)[0].dims, (std::vector<int>{1, 2, 3, 1}));
    const std::vector<float> expected =
        row_major ? std::vector<float>{1, 2, 3, 4, 5, 6}
                  : std::vector<float>{1, 4, 2, 5, 3, 6};
    EXPECT_EQ((*out)[0].values, expected);
  }
}

TEST_F(TensorConverterCalculatorTest, RefusesBrokenConfigurations) {
  struct Case {
    std::string options;
    std::string error;
  };
  // Each message comes from a check in LoadOptions or its helpers when the graph starts. The
  // single SRGB frame is never converted.
  for (const Case& c : std::vector<Case>{
           {"flip_vertically: false gpu_origin: TOP_LEFT",
            "Cannot specify both flip_vertically and gpu_origin options"},
           {"max_num_channels: 2", "max_num_channels_ != 2"},
           {"max_num_channels: 5", "max_num_channels_ <= 4"},
           {"max_num_channels: 0", "max_num_channels_ >= 1"},
           {"output_tensor_float_range { min: 1 max: 1 }",
            "output_range_->second > output_range_->first"},
       }) {
    SCOPED_TRACE(c.options);
    absl::StatusOr<std::vector<Result>> out =
        Run("IMAGE", c.options, {Frame(kavemi::ImageFormat::SRGB, 2, 2, 0, 0)});
    EXPECT_THAT(out.status().message(), HasSubstr(c.error));
  }
  // No packets are needed, because the tag count fails in GetContract.
  absl::StatusOr<PacketsByStream> two_inputs = RunGraph(
      "input_stream: \"a\" input_stream: \"b\" node { calculator: "
      "\"TensorConverterCalculator\" input_stream: \"IMAGE:a\" input_stream: "
      "\"MATRIX:b\" output_stream: \"TENSORS:t\" }",
      {}, {});
  EXPECT_THAT(two_inputs.status().message(),
              HasSubstr("Only one input tag of {IMAGE, IMAGE_GPU, MATRIX} may "
                        "be specified"));
}

TEST_F(TensorConverterCalculatorTest, GpuRoadEqualsCpuRoad) {
  struct Case {
    std::string origin;
    bool flipped;
    int channels;
  };
  // Each gpu_origin is paired with the flip_vertically value that should match it on CPU frames.
  // The last case keeps alpha, with 4 channels.
  for (const Case& c : std::vector<Case>{
           {"TOP_LEFT", false, 3},
           {"DEFAULT", true, 3},
           {"CONVENTIONAL", true, 4},
       }) {
    SCOPED_TRACE(c.origin);
    const std::string options = absl::StrCat("max_num_channels: ", c.channels);
    absl::StatusOr<std::vector<Result>> gpu =
        Run("IMAGE_GPU", absl::StrCat(options, " gpu_origin: ", c.origin),
            {Frame(kavemi::ImageFormat::SRGBA, 5, 3, 0, 255)});
    absl::StatusOr<std::vector<Result>> cpu =
        Run("IMAGE", absl::StrCat(options, " flip_vertically: ", c.flipped),
            {Frame(kavemi::ImageFormat::SRGBA, 5, 3, 0, 255)});
    ASSERT_TRUE(gpu.ok()) << gpu.status();
    ASSERT_TRUE(cpu.ok()) << cpu.status();
    EXPECT_EQ((*gpu)[0].dims, (*cpu)[0].dims);
    ASSERT_EQ((*gpu)[0].values.size(), (*cpu)[0].values.size());
    for (size_t i = 0; i < (*cpu)[0].values.size(); ++i) {
      ASSERT_NEAR((*gpu)[0].values[i], (*cpu)[0].values[i], 1e-6) << i;
    }
  }
}

TEST_F(TensorConverterCalculatorTest, GpuFramesOfAnotherSizeGetTheirShape) {
  // A 5 x 3 frame and then a 2 x 4 frame. The second frame must rebuild the converter instead of
  // reusing the first frame's shape.
  absl::StatusOr<std::vector<Result>> out =
      Run("IMAGE_GPU", "gpu_origin: TOP_LEFT",
          {Frame(kavemi::ImageFormat::SRGBA, 5, 3, 0, 255),
           Frame(kavemi::ImageFormat::SRGBA, 2, 4, 255, 0)});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].dims, (std::vector<int>{1, 3, 5, 3}));
  EXPECT_EQ((*out)[1].dims, (std::vector<int>{1, 4, 2, 3}));
  // The second frame starts with 255, which the default range maps to kAboveOne, within 1e-6 of 1.
  EXPECT_NEAR((*out)[1].values[0], 1.0f, 1e-6);
}

}  // namespace
}  // namespace orvanta
