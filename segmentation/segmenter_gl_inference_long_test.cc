// The segmenter's GL road against the same GPU graph inferring on the CPU,
// so that only inference differs: whole models twice on a software GPU.

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "opencv2/core.hpp"
#include "segmentation/gl_test_util.h"
#include "segmentation/segmenter_graph_for_test.h"

namespace kavemi::nubrix::segmenter_testing {
namespace {

using ::testing::Contains;

class SegmenterGlInferenceTest : public SegmenterGraphTest {};

// The same GPU graph with inference on the CPU: only inference differs.
TEST_F(SegmenterGlInferenceTest, GlInferenceAgreesWithCpuInference) {
  EXPECT_THAT(ExpandedCalculators(Config("Gpu", kCpuDelegate)),
              Contains("InferenceCalculatorCpu"));
  cv::Mat gl_mask, cpu_mask;
  ASSERT_NO_FATAL_FAILURE(Segment("Gpu", gl_mask));
  ASSERT_NO_FATAL_FAILURE(Segment("Gpu", cpu_mask, nullptr, kCpuDelegate));
  ASSERT_EQ(gl_mask.size(), cpu_mask.size());
  ExpectPersonAndBackground(gl_mask);
  ExpectPersonAndBackground(cpu_mask);
  const cv::Mat difference = cv::abs(gl_mask - cpu_mask);
  EXPECT_LE(cv::mean(difference)[0], 2.0 / 255);
  double worst = 0;
  cv::minMaxLoc(difference, nullptr, &worst);
  EXPECT_LE(worst, 8.0 / 255);
}

}  // namespace
}  // namespace kavemi::nubrix::segmenter_testing
