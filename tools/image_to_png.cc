// Re-encodes an image file as PNG (used to embed photographs as the build's
// own PNG resources).
//   image_to_png <input> <output.png>
#include <cstdio>
#include <vector>

#include "opencv2/core.hpp"
#include "opencv2/imgcodecs.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <input> <output.png>\n", argv[0]);
    return 2;
  }
  const cv::Mat image = cv::imread(argv[1], cv::IMREAD_COLOR);
  if (image.empty()) {
    std::fprintf(stderr, "cannot decode %s\n", argv[1]);
    return 1;
  }
  // Fixed compression level so that every build embeds the same bytes.
  const std::vector<int> params = {cv::IMWRITE_PNG_COMPRESSION, 6};
  if (!cv::imwrite(argv[2], image, params)) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
