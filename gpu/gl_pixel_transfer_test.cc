/*
 * Checks GlPixelTransferBytes against hand-worked sizes. Every row but the last is padded up to
 * the alignment, and the last row is counted bare. An unknown type or an empty size gives 0.
 */
#include "gpu/gl_pixel_transfer.h"

#include <vector>

#include "gtest/gtest.h"

namespace orvanta {
namespace {

TEST(GlPixelTransferTest, BytesSpanPaddedRowsButNotTheLastRowsPadding) {
  struct Case {
    int width, height;
    GLenum format, type;
    int alignment;
    size_t bytes;
  };
  // Take 1x3 GL_LUMINANCE bytes at alignment 8: a row is 1 byte and each step is 8, so 8 * 2 + 1 =
  // 17. GL_UNSIGNED_INT_24_8 is not in the type table, so it gives 0.
  for (const Case& c : std::vector<Case>{
           {3, 2, GL_RGB, GL_UNSIGNED_BYTE, 4, 12 + 9},
           {3, 2, GL_RGB, GL_UNSIGNED_BYTE, 1, 18},
           {5, 3, GL_RGBA, GL_FLOAT, 4, 3 * 80},
           {2, 2, GL_RG, GL_HALF_FLOAT, 8, 8 + 8},
           {3, 1, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 4, 6},
           {1, 3, GL_LUMINANCE, GL_UNSIGNED_BYTE, 8, 17},
           {4, 4, GL_RGBA, GL_UNSIGNED_INT_24_8, 4, 0},
           {0, 4, GL_RGBA, GL_UNSIGNED_BYTE, 4, 0},
       }) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " "
                                    << c.format << " " << c.type << " "
                                    << c.alignment);
    EXPECT_EQ(GlPixelTransferBytes(c.width, c.height, c.format, c.type,
                                   c.alignment),
              c.bytes);
  }
}

}  // namespace
}  // namespace orvanta
