/*
 * Runs the tensor-to-image calculator, alone and next to the size calculator, in small graphs run
 * through VulkanGraphTest's RunGraph. It reads the images back and compares every byte with values
 * computed on the host. Tensors are uploaded with buffers exactly as large as their floats,
 * packets carry fixed timestamps, and results are read per output stream name. The cases cover
 * both channel counts with partial work groups, the blit path with a missing size, and each way a
 * tensor is refused.
 */
#include "research/kavemi/app/nubrix/utils/vulkan_tensor_to_vulkan_image_calculator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gpu/vulkan/vulkan_image_test_util.h"
#include "gtest/gtest.h"
#include "research/kavemi/app/nubrix/utils/vulkan_graph_for_test.h"

namespace kavemi::nubrix {
namespace {

using ::orvanta::MakePacket;
using ::orvanta::Packet;
using ::orvanta::Timestamp;
using ::orvanta::VulkanImage;
using ::testing::HasSubstr;
using BHWC = ::tflite::gpu::BHWC;

// Both calculators on one tensor stream.
constexpr char kConvertGraph[] = R"pb(
  input_stream: "tensors"
  node {
    calculator: "VulkanTensorToVulkanImageCalculator"
    input_stream: "VULKAN_TENSORS:tensors"
    output_stream: "VULKAN_IMAGE:image"
  }
  node {
    calculator: "kavemi.nubrix.VulkanTensorSizeCalculator"
    input_stream: "VULKAN_TENSORS:tensors"
    output_stream: "OUTPUT_SIZE:size"
  }
)pb";

// OUTPUT_SIZE comes from a graph input, so a test chooses which timestamps get a size.
constexpr char kResizeGraph[] = R"pb(
  input_stream: "tensors"
  input_stream: "output_size"
  node {
    calculator: "VulkanTensorToVulkanImageCalculator"
    input_stream: "VULKAN_TENSORS:tensors"
    input_stream: "OUTPUT_SIZE:output_size"
    output_stream: "VULKAN_IMAGE:image"
  }
)pb";

uint8_t ToUnorm8(float value) {
  return static_cast<uint8_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255));
}

// Values spread over [-0.25, 1.25), so that the store's clamping shows.
std::vector<float> Pattern(int count) {
  std::vector<float> values(count);
  // Values run from -0.25 (i = 0) up to 299 / 200 - 0.25 = 1.245. For example, i = 7 gives 259 /
  // 200 - 0.25 = 1.045, which must clamp to 255.
  for (int i = 0; i < count; ++i) values[i] = (i * 37 % 300) / 200.0f - 0.25f;
  return values;
}

class VulkanTensorToVulkanImageTest : public VulkanGraphTest {
 protected:
  // A tensor of `shape` whose buffer holds exactly `values`.
  VulkanTensor MakeTensor(BHWC shape, const std::vector<float>& values) {
    absl::StatusOr<std::shared_ptr<orvanta::VulkanBuffer>> buffer =
        UploadFloats(values, values.size() * sizeof(float));
    EXPECT_TRUE(buffer.ok()) << buffer.status();
    // A failed upload leaves a null buffer, which the calculator refuses.
    return VulkanTensor{buffer.ok() ? *buffer : nullptr, shape};
  }

  static Packet TensorsAt(std::vector<VulkanTensor> tensors, int64_t time) {
    return MakePacket<std::vector<VulkanTensor>>(std::move(tensors))
        .At(Timestamp(time));
  }

  std::vector<uint8_t> ReadBack(const Packet& image_packet) {
    absl::StatusOr<std::vector<uint8_t>> bytes = orvanta::ReadImageForTest(
        *service_, image_packet.Get<std::shared_ptr<VulkanImage>>());
    EXPECT_TRUE(bytes.ok()) << bytes.status();
    // Empty on failure, so the size assertions that follow fail instead of reading out of range.
    return bytes.ok() ? *std::move(bytes) : std::vector<uint8_t>();
  }
};

TEST_F(VulkanTensorToVulkanImageTest, ConvertsEachPixelOfOneAndThreeChannels) {
  struct Case {
    int width;
    int height;
    int channels;
  };
  // 256x144 runs 32x18 groups exactly; 257 adds a column of groups whose
  // invocations beyond the width must write nothing.
  for (const Case& c :
       std::vector<Case>{{256, 144, 3}, {257, 3, 3}, {19, 5, 1}, {1, 1, 1}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                 "x" + std::to_string(c.channels));
    // 19x5 runs 3x1 groups, and 1x1 runs a single group in which all but one invocation lie
    // outside the image.
    const std::vector<float> values = Pattern(c.width * c.height * c.channels);
    // A second tensor is ignored by both calculators.
    absl::StatusOr<PacketsByStream> out = RunGraph(
        kConvertGraph,
        {{"tensors",
          {TensorsAt(
              {MakeTensor(BHWC(1, c.height, c.width, c.channels), values),
               MakeTensor(BHWC(1, 1, 2, 1), {0.0f, 1.0f})},
              7)}}},
        {"image", "size"});
    ASSERT_TRUE(out.ok()) << out.status();
    // The size comes from the first tensor, not from the 2x1 second one.
    ASSERT_EQ((*out)["size"].size(), 1u);
    EXPECT_EQ(((*out)["size"][0].Get<std::pair<int, int>>()),
              std::make_pair(c.width, c.height));
    ASSERT_EQ((*out)["image"].size(), 1u);
    const Packet& packet = (*out)["image"][0];
    // The image keeps the input packet's timestamp.
    EXPECT_EQ(packet.Timestamp(), Timestamp(7));
    const VulkanImage& image = *packet.Get<std::shared_ptr<VulkanImage>>();
    EXPECT_EQ(image.format(), vk::Format::eR8G8B8A8Unorm);
    EXPECT_EQ(image.extent(), vk::Extent3D(c.width, c.height, 1));
    const std::vector<uint8_t> pixels = ReadBack(packet);
    ASSERT_EQ(pixels.size(), static_cast<size_t>(c.width * c.height * 4));
    for (int i = 0; i < c.width * c.height; ++i) {
      const float* v = &values[i * c.channels];
      // One-channel tensors fill red only, green and blue stay 0, and alpha is always 255. A
      // tolerance of 1 allows for rounding differences in the GPU's conversion.
      const uint8_t expected[4] = {
          ToUnorm8(v[0]), c.channels == 3 ? ToUnorm8(v[1]) : uint8_t{0},
          c.channels == 3 ? ToUnorm8(v[2]) : uint8_t{0}, 255};
      for (int k = 0; k < 4; ++k) {
        ASSERT_NEAR(pixels[i * 4 + k], expected[k], 1)
            << "pixel " << i << " channel " << k;
      }
    }
  }
}

TEST_F(VulkanTensorToVulkanImageTest, BlitsToTheRequestedSize) {
  // Two pixels, black and white, stretched to four: linear filtering with
  // clamped edges gives 0, 1/4, 3/4, 1.
  absl::StatusOr<PacketsByStream> out =
      RunGraph(kResizeGraph,
               {{"tensors",
                 {TensorsAt({MakeTensor(BHWC(1, 1, 2, 1), {0.0f, 1.0f})}, 1),
                  TensorsAt({MakeTensor(BHWC(1, 1, 2, 1), {0.0f, 1.0f})}, 2)}},
                {"output_size",
                 {MakePacket<std::pair<int, int>>(4, 3).At(Timestamp(1))}}},
               {"image"});
  ASSERT_TRUE(out.ok()) << out.status();
  // Without a size at timestamp 2 there is no image for it.
  ASSERT_EQ((*out)["image"].size(), 1u);
  const Packet& packet = (*out)["image"][0];
  EXPECT_EQ(packet.Timestamp(), Timestamp(1));
  EXPECT_EQ(packet.Get<std::shared_ptr<VulkanImage>>()->extent(),
            vk::Extent3D(4, 3, 1));
  const std::vector<uint8_t> pixels = ReadBack(packet);
  ASSERT_EQ(pixels.size(), 4u * 3 * 4);
  // 255 / 4 = 63.75 and 3 * 255 / 4 = 191.25 round to 64 and 191. Every row is the same because
  // the source has one row.
  const int expected_red[4] = {0, 64, 191, 255};
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      const uint8_t* pixel = &pixels[(y * 4 + x) * 4];
      EXPECT_NEAR(pixel[0], expected_red[x], 2) << x << "," << y;
      EXPECT_EQ(pixel[1], 0);
      EXPECT_EQ(pixel[2], 0);
      EXPECT_EQ(pixel[3], 255);
    }
  }
}

TEST_F(VulkanTensorToVulkanImageTest, RefusesTensorsItCannotConvert) {
  struct Case {
    std::string label;
    std::vector<VulkanTensor> tensors;
    absl::StatusCode code;
    std::string message;
  };
  // A two- or four-channel tensor fails a RET_CHECK (internal) and buffer problems come from
  // CheckTensor (invalid argument). An empty vector fails the RET_CHECK whose condition text
  // appears in the message.
  for (const Case& c : std::vector<Case>{
           {"two channels",
            {MakeTensor(BHWC(1, 2, 2, 2), Pattern(8))},
            absl::StatusCode::kInternal,
            "Only tensors with 1 or 3 channels are supported."},
           {"four channels",
            {MakeTensor(BHWC(1, 2, 2, 4), Pattern(16))},
            absl::StatusCode::kInternal,
            "Only tensors with 1 or 3 channels are supported."},
           {"small buffer",
            {MakeTensor(BHWC(1, 2, 2, 3), Pattern(11))},
            absl::StatusCode::kInvalidArgument,
            "A 2x2x3 tensor needs 48 bytes but its buffer holds 44"},
           {"no buffer",
            {VulkanTensor{nullptr, BHWC(1, 2, 2, 3)}},
            absl::StatusCode::kInvalidArgument,
            "The Vulkan tensor has no buffer"},
           {"no tensor", {}, absl::StatusCode::kInternal, "!tensors.empty()"},
       }) {
    SCOPED_TRACE(c.label);
    absl::StatusOr<PacketsByStream> out =
        RunGraph(kConvertGraph, {{"tensors", {TensorsAt(c.tensors, 1)}}},
                 {"image", "size"});
    EXPECT_EQ(out.status().code(), c.code) << out.status();
    EXPECT_THAT(out.status().message(), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace kavemi::nubrix
