/*
 * Drives one ZipReadOnlyMemFile over a ten-byte string through its function table, calling it the
 * way minizip would. It checks reads, tells and every seek origin, including a read clamped at the
 * end, refused out-of-range seeks and the no-op write, error and close.
 */
#include "image_search/task/metadata/zip_readonly_mem_file.h"

#include <string>

#include "gtest/gtest.h"

namespace tflite::metadata {
namespace {

TEST(ZipReadOnlyMemFileTest, ReadsAndSeeksWithinTheBuffer) {
  const std::string bytes = "0123456789";
  ZipReadOnlyMemFile file(bytes.data(), bytes.size());
  zlib_filefunc64_def* f = file.GetFileFunc64Def();
  // Open must return the object itself as the stream handle.
  void* stream = f->zopen64_file(f->opaque, nullptr, 0);
  ASSERT_EQ(stream, static_cast<void*>(&file));
  char buffer[16] = {};

  ASSERT_EQ(f->zseek64_file(f->opaque, stream, 6, ZLIB_FILEFUNC_SEEK_SET), 0);
  // Starting at offset 6 of 10 bytes, a 10-byte request yields only 4.
  EXPECT_EQ(f->zread_file(f->opaque, stream, buffer, 10), 4u);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(f->ztell64_file(f->opaque, stream), 10u);
  EXPECT_EQ(f->zread_file(f->opaque, stream, buffer, 10), 0u);

  EXPECT_EQ(f->zseek64_file(f->opaque, stream, 2, ZLIB_FILEFUNC_SEEK_SET), 0);
  // 2 + 8 lands exactly on the end, which is allowed.
  EXPECT_EQ(f->zseek64_file(f->opaque, stream, 8, ZLIB_FILEFUNC_SEEK_CUR), 0);
  EXPECT_EQ(f->ztell64_file(f->opaque, stream), 10u);
  // One byte more would pass the end and is refused.
  EXPECT_EQ(f->zseek64_file(f->opaque, stream, 1, ZLIB_FILEFUNC_SEEK_CUR), -1);
  EXPECT_EQ(f->zseek64_file(f->opaque, stream, 0, ZLIB_FILEFUNC_SEEK_END), 0);
  EXPECT_EQ(f->ztell64_file(f->opaque, stream), 10u);
  // 11 exceeds the 10-byte size.
  EXPECT_EQ(f->zseek64_file(f->opaque, stream, 11, ZLIB_FILEFUNC_SEEK_END), -1);
  // Origin 7 matches no case and falls to the default.
  EXPECT_EQ(f->zseek64_file(f->opaque, stream, 0, 7), -1);

  // Beyond the end: accepted from the start, reads nothing, and a relative
  // seek from there is refused rather than wrapping around.
  EXPECT_EQ(f->zseek64_file(f->opaque, stream, 50, ZLIB_FILEFUNC_SEEK_SET), 0);
  EXPECT_EQ(f->zread_file(f->opaque, stream, buffer, 10), 0u);
  EXPECT_EQ(f->zseek64_file(f->opaque, stream, 0, ZLIB_FILEFUNC_SEEK_CUR), -1);

  // Writes report zero bytes and change nothing.
  EXPECT_EQ(f->zwrite_file(f->opaque, stream, "x", 1), 0u);
  EXPECT_EQ(f->zerror_file(f->opaque, stream), 0);
  EXPECT_EQ(f->zclose_file(f->opaque, stream), 0);
}

}  // namespace
}  // namespace tflite::metadata
