// The option readers the CPU kernels share: what model bytes they accept.

#include "sorvane/common/tavoro/flex_options.h"

#include <cstdint>
#include <random>
#include <vector>

#include "flatbuffers/flexbuffers.h"
#include "gtest/gtest.h"
#include "sorvane/common/tavoro/alignment_points_to_transform_matrix.h"
#include "sorvane/common/tavoro/keep_if_max_2d.h"
#include "sorvane/common/tavoro/landmarks_to_transform_matrix.h"
#include "sorvane/common/tavoro/roi_to_transform_matrix.h"
#include "sorvane/common/tavoro/transform_landmarks.h"
#include "sorvane/common/tavoro/transform_tensor_bilinear.h"

namespace sorvane {
namespace {

// Missing options succeed for the lenient reader and fail for the strict check, and a negative
// size counts as empty.
TEST(FlexOptionsTest, EmptyReadsAsAnEmptyMapOnlyWhereAllowed) {
  auto map = CustomOptionsMap(nullptr, 0);
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->size(), 0);
  // Any key looked up in the empty map reads 0.
  EXPECT_EQ(ReadInt32(*map, "anything"), 0);
  EXPECT_EQ(CheckCustomOptionsPresent(nullptr, 0).message(),
            "Custom options are empty.");
  const uint8_t byte = 0;
  // A non-null pointer still fails when the size is -1, because the size <= 0 test comes first.
  EXPECT_EQ(CheckCustomOptionsPresent(&byte, -1).message(),
            "Custom options are empty.");
  // Past the verifier's limit: refused, not asserted on.
  EXPECT_FALSE(CustomOptionsMap(&byte, size_t{1} << 40).ok());
}

TEST(FlexOptionsTest, ARootThatIsNotAMapReadsAsEmpty) {
  flexbuffers::Builder fbb;
  fbb.Int(7);
  fbb.Finish();
  // A root that is the integer 7 passes verification; AsMap then yields the empty map.
  auto map = CustomOptionsMap(fbb.GetBuffer().data(), fbb.GetSize());
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->size(), 0);
}

// Accepted by the FlexBuffers verifier, yet its only key ("output_size",
// its zero byte overwritten) has no zero byte before the buffer ends: the
// key lookup read past the options.
TEST(FlexOptionsTest, KeysMustEndInsideTheBuffer) {
  const std::vector<uint8_t> bytes = {0x6f, 0x75, 0x74, 0xf7, 0x75, 0x74, 0x5f,
                                      0x73, 0x69, 0x7a, 0x65, 0xcf, 0x02, 0x02,
                                      0x02, 0x01, 0x10, 0x01, 0x01, 0x01, 0x07,
                                      0x2c, 0x02, 0x24, 0x01};
  // The library verifier accepts these bytes, so the refusal below can only come from the
  // terminator walk in CustomOptionsMap.
  ASSERT_TRUE(flexbuffers::VerifyBuffer(bytes.data(), bytes.size()));
  EXPECT_EQ(CustomOptionsMap(bytes.data(), bytes.size()).status().message(),
            "Custom options are not a valid FlexBuffers buffer.");
  // The refusal also surfaces through a kernel's attribute parser, not only through
  // CustomOptionsMap itself.
  RoIToTransformMatrixAttributes attr;
  BHWC shape;
  EXPECT_FALSE(ParseRoiToTransformMatrixV1Attributes(bytes.data(), bytes.size(),
                                                     &attr, &shape)
                   .ok());
}

// Every shared reader on random and mutated bytes: an error or a record,
// never a read outside the buffer (run under ASan).
TEST(FlexOptionsTest, ReadersSurviveArbitraryBytes) {
  // A valid record holding each kind of value the parsers read (integer vectors, a string, an
  // integer and a double) to serve as the base for mutation.
  flexbuffers::Builder fbb;
  fbb.Map([&] {
    fbb.TypedVector("output_size", [&] {
      fbb.Int(4);
      fbb.Int(4);
    });
    fbb.TypedVector("subset", [&] {
      fbb.Int(0);
      fbb.Int(1);
      fbb.Int(2);
    });
    fbb.String("mode", "bilinear");
    fbb.Int("dimensions", 3);
    fbb.Double("scale", 2);
  });
  fbb.Finish();
  const std::vector<uint8_t> valid = fbb.GetBuffer();
  // A fixed seed makes the 3000 cases the same on every run, so a failure can be reproduced.
  std::mt19937 random(20131);
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> bytes;
    // Even iterations change three random bytes of the valid record, keeping most of its layout;
    // odd iterations are pure noise.
    if (i % 2 == 0) {
      bytes = valid;
      for (int k = 0; k < 3; ++k) {
        bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
      }
    } else {
      // Lengths run from 0 to 63, so empty input is covered too.
      bytes.resize(random() % 64);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    }
    // The parsers take their size as uint32_t.
    const auto size = static_cast<uint32_t>(bytes.size());
    const uint8_t* data = bytes.data();
    // One shape is reused as the out-parameter for every parser; statuses are discarded, since the
    // test only looks for reads outside the buffer.
    BHWC shape(1, 1, 1, 3);
    RoIToTransformMatrixAttributes roi;
    (void)ParseRoiToTransformMatrixV1Attributes(data, size, &roi, &shape);
    (void)ParseRoiToTransformMatrixV2Attributes(data, size, &roi, &shape);
    TransformTensorBilinearAttributes ttb;
    (void)ParseTransformTensorBilinearV1Attributes(data, size, &ttb, &shape);
    (void)ParseTransformTensorBilinearV2Attributes(data, size, &ttb, &shape);
    TransformLandmarksAttributes tl;
    (void)ParseTransformLandmarksV1Attributes(data, size, &tl, &shape);
    LandmarksToTransformMatrixV1Attributes l1;
    (void)ParseLandmarksToTransformMatrixV1Attributes(data, size, &l1, &shape);
    LandmarksToTransformMatrixV2Attributes l2;
    (void)ParseLandmarksToTransformMatrixV2Attributes(data, size, &l2, &shape);
    KeepIfMax2dPt2Attributes keep;
    (void)ParseKeepIfMax2dOptions(data, size, &keep);
    AlignmentPointsToTransformMatrixAttributes ap;
    (void)ParseAlignmentPointsToTransformMatrixAttributes(data, size, &ap,
                                                          &shape);
  }
}

}  // namespace
}  // namespace sorvane
