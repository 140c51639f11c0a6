// Time to shrink a 1920x1080 RGB frame to 256x256, as the light estimator's
// scale step does, beside OpenCV's area resize (no gamma) and the
// linear-light OpenCV rescale of the enlarging road as baselines.
//
//   affine_gamma_resizer_benchmark [--iterations=N]

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "image/processing/affine_gamma_resizer_flt.h"
#include "opencv2/core.hpp"
#include "opencv2/imgproc.hpp"
#include "util/image_frame_util.h"

namespace {

// 256 < 1920 / 4, so the resizer takes its precomputed column spans, and both directions use
// fractional weights (7.5 and about 4.2 source pixels per output).
constexpr int kSrcWidth = 1920;
constexpr int kSrcHeight = 1080;
constexpr int kDstSize = 256;

// One untimed call first, so first-use work such as filling the gamma tables stays out of the
// average; steady_clock is not affected by wall-clock changes.
double MillisecondsPerRun(int iterations, const std::function<void()>& run) {
  run();  // warm-up: tables, allocations
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) run();
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - start;
  return elapsed.count() / iterations;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = 50;
  for (int i = 1; i < argc; ++i) {
    // 13 is the length of the prefix. A value atoi cannot parse gives 0, which is raised to 1
    // below.
    if (std::strncmp(argv[i], "--iterations=", 13) == 0) {
      iterations = std::atoi(argv[i] + 13);
    }
  }
  // At least one run keeps the division in MillisecondsPerRun finite.
  if (iterations < 1) iterations = 1;

  cv::Mat src(kSrcHeight, kSrcWidth, CV_8UC3);
  cv::randu(src, cv::Scalar::all(0), cv::Scalar::all(255));
  cv::Mat dst(kDstSize, kDstSize, CV_8UC3);

  // The only instantiated variant; Init(0.0) turns sharpening off.
  image_processing::AffineGammaResizerFltImpl<false> resizer;
  resizer.Init(0.0);
  // Collected with &= over every run and checked only after all timings, so a failing resize is
  // still timed.
  bool ok = true;
  const double affine_gamma = MillisecondsPerRun(iterations, [&] {
    ok &= resizer.Resize(src.data, kSrcWidth, kSrcHeight,
                         static_cast<int>(src.step[0]), dst.data, kDstSize,
                         kDstSize, static_cast<int>(dst.step[0]), false);
  });
  image_processing::AffineGammaResizerFltImpl<false> sharpening;
  // 0.5 gives a centre weight of 1.5 and neighbour weights of 0.125, which enables the three-row
  // ring in EmitRow.
  sharpening.Init(0.5);
  const double affine_gamma_sharpened = MillisecondsPerRun(iterations, [&] {
    ok &= sharpening.Resize(src.data, kSrcWidth, kSrcHeight,
                            static_cast<int>(src.step[0]), dst.data, kDstSize,
                            kDstSize, static_cast<int>(dst.step[0]), false);
  });
  const double cv_area = MillisecondsPerRun(iterations, [&] {
    // Averages the 8-bit values directly, with no gamma tables.
    cv::resize(src, dst, cv::Size(kDstSize, kDstSize), 0, 0, cv::INTER_AREA);
  });
  const double linear_lanczos = MillisecondsPerRun(iterations, [&] {
    orvanta::image_frame_util::RescaleSrgbImage(src, kDstSize, kDstSize,
                                                cv::INTER_LANCZOS4, &dst);
  });
  // Exits non-zero without printing the table when any affine-gamma run failed.
  if (!ok) {
    std::fprintf(stderr, "resize failed\n");
    return 1;
  }
  std::printf("1920x1080 -> 256x256 RGB, %d iterations, ms per frame:\n",
              iterations);
  std::printf("  affine-gamma resizer            %8.3f\n", affine_gamma);
  std::printf("  affine-gamma resizer, sharpened %8.3f\n",
              affine_gamma_sharpened);
  std::printf("  baseline cv::resize INTER_AREA  %8.3f\n", cv_area);
  std::printf("  linear-light LANCZOS rescale    %8.3f\n", linear_lanczos);
  return 0;
}
