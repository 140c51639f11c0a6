// The main of every test program. CTest runs the cases of one program side
// by side, each in its own process: a fixed file name under a shared /tmp
// would let one case read another's half-written file. Each process gets its
// own directory as TEST_TMPDIR (what ::testing::TempDir() returns) and as
// TMPDIR (what std::filesystem::temp_directory_path() and the C library's
// temporary files use), removed when the tests end.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

#ifdef ORV_OPENCV_ON_CALLING_THREAD
#include <opencv2/core/utility.hpp>
#endif

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
#ifdef ORV_OPENCV_ON_CALLING_THREAD
  cv::setNumThreads(1);
#endif
  const char* base = getenv("TEST_TMPDIR");
  std::string dir = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                    "/orv_test.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  setenv("TEST_TMPDIR", dir.c_str(), 1);
  setenv("TMPDIR", dir.c_str(), 1);
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return result;
}
