// The single-shot detector's GL road against the same GPU graph inferring
// on the CPU, so that only inference differs: whole models on a software
// GPU, four runs per photograph.

#include <string>
#include <utility>

#include "absl/strings/substitute.h"
#include "detection/ssd/single_shot_detector_graph_for_test.h"
#include "framework/calculator.pb.h"
#include "gtest/gtest.h"
#include "segmentation/gl_test_util.h"

namespace kavemi::nubrix::ssd_testing {
namespace {

class SingleShotDetectorGlInferenceTest : public SingleShotDetectorGraphTest {};

// The same GPU graph with inference on the CPU: only inference differs, so
// the decoder's rows agree closely and suppression keeps the same faces.
TEST_F(SingleShotDetectorGlInferenceTest, GlInferenceAgreesWithCpuInference) {
  for (const auto& [delegate, calculator] :
       {std::pair{kGlDelegate, "InferenceCalculatorGlAdvanced"},
        std::pair{kCpuDelegate, "InferenceCalculatorCpu"}}) {
    const kavemi::CalculatorGraphConfig expanded =
        kavemi::nubrix::ExpandedGraph(
            absl::Substitute(kGpuGraph, ORV_FACE_DETECTOR_MODEL, delegate));
    int found = 0;
    for (const auto& node : expanded.node()) {
      found += node.calculator() == calculator;
    }
    EXPECT_EQ(found, 1) << calculator;
  }
  for (const char* photo : {"face.jpg", "grace_hopper.bmp"}) {
    SCOPED_TRACE(photo);
    Detections gl_faces, gl_rows, cpu_faces, cpu_rows;
    ASSERT_NO_FATAL_FAILURE(
        DetectOnGpu(photo, gl_faces, kGlDelegate, &gl_rows));
    ASSERT_NO_FATAL_FAILURE(
        DetectOnGpu(photo, cpu_faces, kCpuDelegate, &cpu_rows));
    ASSERT_FALSE(cpu_rows.empty());
    ASSERT_EQ(gl_rows.size(), cpu_rows.size());
    for (size_t i = 0; i < cpu_rows.size(); ++i) {
      const Box gl = BoxOf(gl_rows[i]);
      const Box cpu = BoxOf(cpu_rows[i]);
      EXPECT_NEAR(gl.xmin, cpu.xmin, 1e-3) << i;
      EXPECT_NEAR(gl.ymin, cpu.ymin, 1e-3) << i;
      EXPECT_NEAR(gl.width, cpu.width, 1e-3) << i;
      EXPECT_NEAR(gl.height, cpu.height, 1e-3) << i;
      EXPECT_NEAR(gl_rows[i].score(0), cpu_rows[i].score(0), 1e-3) << i;
    }
    ASSERT_FALSE(cpu_faces.empty());
    ASSERT_EQ(gl_faces.size(), cpu_faces.size());
    for (const kavemi::Detection& face : cpu_faces) {
      EXPECT_EQ(Matches(gl_faces, BoxOf(face), 0.005), 1)
          << face.ShortDebugString();
    }
  }
}

}  // namespace
}  // namespace kavemi::nubrix::ssd_testing
