// The frame size chain a background image is scaled with: GPU frame to
// (width, height) to the scaler's dimensions.

#include <array>
#include <utility>

#include "absl/strings/str_cat.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gpu/gl_graph_for_test.h"
#include "gpu/gpu_buffer.h"
#include "gtest/gtest.h"

namespace kavemi::nubrix {
namespace {

using ::orvanta::Packet;
using ::orvanta::Timestamp;
using Dims = std::array<int, 2>;
using Size = std::pair<int, int>;

// Each test puts its own input part in front of this chain; "size" and "dims" are graph outputs so
// RunGraph can collect them.
constexpr char kChain[] = R"pb(
  output_stream: "size"
  output_stream: "dims"
  node {
    calculator: "GpuBufferSizeCalculator"
    input_stream: "FRAME:gpu"
    output_stream: "SIZE:size"
  }
  node {
    calculator: "kavemi.nubrix.SizeToDimsCalculator"
    input_stream: "SIZE:size"
    output_stream: "DIMS:dims"
  }
)pb";

class SizeCalculatorsTest : public orvanta::GlGraphTest {};

// A 1280x720 RGBA frame at timestamp 5 is turned into a GPU buffer. Both outputs arrive once at
// timestamp 5 with width first: (1280, 720) and {1280, 720}.
TEST_F(SizeCalculatorsTest, FrameSizeBecomesDimsAtTheFrameTimestamp) {
  auto result =
      RunGraph(absl::StrCat(R"pb(
                              input_stream: "in"
                              node {
                                calculator: "ImageFrameToGpuBufferCalculator"
                                input_stream: "in"
                                output_stream: "gpu"
                              })pb",
                            kChain),
               {{"in",
                 {orvanta::Adopt(
                      orvanta::MakeRgbaFrame(1280, 720,
                                             [](int, int) {
                                               // The pixel values do not matter; only the frame's
                                               // dimensions reach the outputs.
                                               return orvanta::Rgba{1, 2, 3, 4};
                                             })
                          .release())
                      .At(Timestamp(5))}}},
               {"size", "dims"});
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_EQ((*result)["size"].size(), 1u);
  ASSERT_EQ((*result)["dims"].size(), 1u);
  const Packet& size = (*result)["size"][0];
  const Packet& dims = (*result)["dims"][0];
  EXPECT_EQ(size.Timestamp(), Timestamp(5));
  EXPECT_EQ(dims.Timestamp(), Timestamp(5));
  EXPECT_EQ(size.Get<Size>(), Size(1280, 720));
  EXPECT_EQ(dims.Get<Dims>(), Dims({1280, 720}));
}

// A default-constructed GpuBuffer fed straight into "gpu" gives (0, 0) and {0, 0}, not an error.
TEST_F(SizeCalculatorsTest, BufferWithoutStorageIsZeroByZero) {
  auto result = RunGraph(
      absl::StrCat(R"pb(input_stream: "gpu")pb", kChain),
      {{"gpu", {orvanta::MakePacket<orvanta::GpuBuffer>().At(Timestamp(1))}}},
      {"size", "dims"});
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_EQ((*result)["dims"].size(), 1u);
  EXPECT_EQ((*result)["size"][0].Get<Size>(), Size(0, 0));
  EXPECT_EQ((*result)["dims"][0].Get<Dims>(), Dims({0, 0}));
}

}  // namespace
}  // namespace kavemi::nubrix
