/*
 * Checks that new tensor ids count down from -1, that a BHWC shape is stored with depth 1, and
 * that InitSingleOpSubgraph empties earlier tensors and leaves one empty operation slot. Also
 * checks that the flop counters give exact 64-bit results for convolution, Winograd, fully
 * connected, transposed and depthwise cases, including one count far beyond 32 bits.
 */
#include "sorvane/common/task/subgraph.h"

#include <cstdint>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/task/flops.h"

namespace sorvane {
namespace {

using ::testing::ElementsAre;

TEST(SubgraphTest, NewTensorIdsCountDownFromMinusOne) {
  GPUOperationsSubgraph subgraph;
  const TensorDescriptor desc(DataType::FLOAT32, TensorStorageType::BUFFER,
                              Layout::BHWC);
  EXPECT_EQ(subgraph.AddTensor(desc), -1);
  EXPECT_EQ(subgraph.AddTensor(desc), -2);
  EXPECT_EQ(subgraph.AddTensor(BHWC(2, 5, 7, 3), desc), -3);
  // The BHWC shape (2, 5, 7, 3) comes back as BHWDC with depth 1 inserted before channels.
  EXPECT_EQ(subgraph.new_tensors[2].GetBHWDCShape(), BHWDC(2, 5, 7, 1, 3));

  Value a, b, out;
  a.id = 4;
  b.id = 9;
  out.id = 12;
  std::unique_ptr<GPUOperation>* slot =
      InitSingleOpSubgraph({&a, &b}, {&out}, &subgraph);
  ASSERT_EQ(subgraph.operations.size(), 1u);
  EXPECT_TRUE(subgraph.new_tensors.empty());
  EXPECT_THAT(subgraph.operations[0].input_ids, ElementsAre(4, 9));
  EXPECT_THAT(subgraph.operations[0].output_ids, ElementsAre(12));
  // The slot is the operation member of the single entry and holds nothing yet; the cleared tensor
  // list makes the next id -1 again.
  EXPECT_EQ(slot, &subgraph.operations[0].operation);
  EXPECT_EQ(*slot, nullptr);
  EXPECT_EQ(subgraph.AddTensor(desc), -1);
}

TEST(FlopsTest, CountsIn64Bits) {
  const BHWC out(1, 64, 64, 32);
  const uint64_t conv1x1 = GetConvolutionFlops(out, OHWI(32, 1, 1, 16));
  EXPECT_EQ(conv1x1, 2ull * 64 * 64 * 32 * 16);
  const uint64_t conv3x3 = GetConvolutionFlops(out, OHWI(32, 3, 3, 16));
  // The expected Winograd count is the direct 3x3 count divided by 36/16 in double, then truncated
  // back to an integer.
  EXPECT_EQ(
      GetConvolutionWinograd3x3TileNxNFlops(out, OHWI(32, 3, 3, 16), 4),
      static_cast<uint64_t>(static_cast<double>(conv3x3) / (36.0 / 16.0)));
  EXPECT_EQ(GetFullyConnectedFlops(BHWC(1, 1, 1, 1000), OHWI(1000, 1, 1, 1280)),
            2ull * 1000 * 1280);
  // 2 * 2048 * 2048 * 256 * 256 * 9 is about 4.9e12, so this only matches if every factor is
  // multiplied in 64 bits.
  EXPECT_EQ(GetConvolutionFlops(BHWC(1, 2048, 2048, 256), OHWI(256, 3, 3, 256)),
            2ull * 2048 * 2048 * 256 * 256 * 9);
  // Only the output's 8 * 8 = 64 positions enter, times the weights' O = 4, I = 3 and H * W = 4;
  // the output's 999 channels play no part.
  EXPECT_EQ(GetConvolutionTransposedFlops(BHWC(1, 8, 8, 999), OHWI(4, 2, 2, 3)),
            2ull * 64 * 4 * 3 * 4);
  // Depthwise: 2 * 8 * 8 = 128 output positions, 16 channels and 3 * 3 = 9 taps, doubled.
  EXPECT_EQ(GetDepthwiseConvolutionFlops(BHWC(2, 8, 8, 16), OHWI(1, 3, 3, 16)),
            2ull * 128 * 16 * 9);
}

}  // namespace
}  // namespace sorvane
