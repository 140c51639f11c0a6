// The segmenter subgraphs on a photograph, with the adapted person model:
// GL pre- and post-processing and GL delegate inference on llvmpipe, checked
// against the model run directly, and the CPU road beside the GPU one.

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/captured_log.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/interpreter.h"
#include "compat/tflite/interpreter_builder.h"
#include "compat/tflite/model.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "opencv2/core.hpp"
#include "segmentation/gl_test_util.h"
#include "segmentation/segmenter_graph_for_test.h"
#include "testing/data_dir.h"

namespace kavemi::nubrix::segmenter_testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class SegmenterEndToEndTest : public SegmenterGraphTest {};

// The person probability of the adapted model on `input` (the graph's own
// input tensor): the two-class softmax of its output pair.
cv::Mat RunModelDirectly(const std::vector<float>& input) {
  const std::string bytes =
      orvanta::testdata::ReadFileOrEmpty(ORV_PERSON_SEGMENTER_MODEL);
  auto model =
      tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size());
  EXPECT_NE(model, nullptr);
  if (model == nullptr) return cv::Mat();
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
  EXPECT_EQ(tflite::InterpreterBuilder(*model, resolver)(&interpreter),
            kTfLiteOk);
  EXPECT_EQ(interpreter->AllocateTensors(), kTfLiteOk);
  EXPECT_EQ(interpreter->input_tensor(0)->bytes, input.size() * sizeof(float));
  std::copy(input.begin(), input.end(),
            interpreter->typed_input_tensor<float>(0));
  EXPECT_EQ(interpreter->Invoke(), kTfLiteOk);
  const float* pairs = interpreter->typed_output_tensor<float>(0);
  cv::Mat p(kSize, kSize, CV_32F);
  for (int i = 0; i < kSize * kSize; ++i) {
    p.at<float>(i / kSize, i % kSize) =
        1.0f / (1.0f + std::exp(pairs[2 * i] - pairs[2 * i + 1]));
  }
  return p;
}

TEST_F(SegmenterEndToEndTest, GpuMaskIsTheModelsPersonProbability) {
  base::CapturedLog log;
  cv::Mat mask;
  std::vector<float> input;
  ASSERT_NO_FATAL_FAILURE(Segment("Gpu", mask, &input));
  EXPECT_THAT(log.lines(),
              Not(Contains(HasSubstr("No GPU inference calculator"))));
  EXPECT_THAT(ExpandedCalculators(Config("Gpu", kGlDelegate)),
              Contains("InferenceCalculatorGlAdvanced"));

  ASSERT_EQ(mask.cols, kSize);
  ASSERT_EQ(mask.rows, kSize);
  const cv::Mat expected = RunModelDirectly(input);
  ASSERT_FALSE(expected.empty());
  double worst = 0;
  cv::minMaxLoc(cv::abs(mask - expected), nullptr, &worst);
  EXPECT_LE(worst, 2.0 / 255);
  ExpectPersonAndBackground(mask);
}

// Both roads infer on the CPU here, so that the masks differ by their
// pre- and post-processing alone.
TEST_F(SegmenterEndToEndTest, CpuMaskAgreesWithTheGpuMask) {
  cv::Mat gpu_mask, cpu_mask;
  ASSERT_NO_FATAL_FAILURE(Segment("Gpu", gpu_mask, nullptr, kCpuDelegate));
  ASSERT_NO_FATAL_FAILURE(Segment("Cpu", cpu_mask, nullptr, kCpuDelegate));
  ASSERT_EQ(cpu_mask.size(), gpu_mask.size());
  ExpectPersonAndBackground(cpu_mask);
  // The CPU road resamples differently: the masks differ along edges only.
  const cv::Mat difference = cv::abs(cpu_mask - gpu_mask);
  EXPECT_LT(cv::mean(difference)[0], 0.02);
  EXPECT_LT(cv::countNonZero(difference > 0.1), kSize * kSize / 20);
}

}  // namespace
}  // namespace kavemi::nubrix::segmenter_testing
