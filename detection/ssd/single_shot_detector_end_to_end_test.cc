// The single-shot detector subgraphs with the adapted public face detector
// on photographs: the decoder's rows against the public model decoded by
// its README, then the faces after suppression and projection, on the CPU
// and with GL pre-processing and GL delegate inference on llvmpipe.

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "detection/ssd/single_shot_detector_graph_for_test.h"
#include "framework/formats/detection.pb.h"
#include "gtest/gtest.h"

namespace kavemi::nubrix::ssd_testing {
namespace {

class SingleShotDetectorEndToEndTest : public SingleShotDetectorGraphTest {};

// Faces found with a score of at least 0.6, centred where the photograph
// shows one (by eye, relative), and at least 8 % of it wide.
void ExpectFacesAt(const Detections& faces,
                   const std::vector<std::pair<double, double>>& centres) {
  ASSERT_EQ(faces.size(), centres.size());
  for (const auto& [x, y] : centres) {
    int found = 0;
    for (const kavemi::Detection& face : faces) {
      const Box box = BoxOf(face);
      if (std::abs(box.xmin + box.width / 2 - x) < 0.05 &&
          std::abs(box.ymin + box.height / 2 - y) < 0.05) {
        ++found;
        EXPECT_GE(face.score(0), 0.6f);
        EXPECT_GT(box.width, 0.08);
      }
    }
    EXPECT_EQ(found, 1) << "at " << x << ", " << y;
  }
}

// face.jpg shows two men in front and two people behind them.
const std::vector<std::pair<double, double>> kFaceJpgCentres = {
    {0.06, 0.37}, {0.35, 0.41}, {0.59, 0.31}, {0.90, 0.43}};

TEST_F(SingleShotDetectorEndToEndTest, FacesOnThePortraits) {
  Detections faces;
  ASSERT_NO_FATAL_FAILURE(DetectOnCpu("grace_hopper.bmp", false, faces));
  ExpectFacesAt(faces, {{0.51, 0.38}});
  ASSERT_NO_FATAL_FAILURE(DetectOnCpu("face.jpg", false, faces));
  ExpectFacesAt(faces, kFaceJpgCentres);
}

TEST_F(SingleShotDetectorEndToEndTest, MirroredPhotoMirrorsTheBoxes) {
  Detections faces, mirrored;
  ASSERT_NO_FATAL_FAILURE(DetectOnCpu("face.jpg", false, faces));
  ASSERT_NO_FATAL_FAILURE(DetectOnCpu("face.jpg", true, mirrored));
  ASSERT_EQ(mirrored.size(), faces.size());
  for (const kavemi::Detection& face : faces) {
    const Box a = BoxOf(face);
    const Box flipped = {1.0 - (a.xmin + a.width), a.ymin, a.width, a.height};
    EXPECT_EQ(Matches(mirrored, flipped, 0.02), 1) << face.ShortDebugString();
  }
}

TEST_F(SingleShotDetectorEndToEndTest, NoFaceOnAHotDog) {
  Detections faces;
  ASSERT_NO_FATAL_FAILURE(DetectOnCpu("hot_dog.jpg", false, faces));
  EXPECT_TRUE(faces.empty());
}

// The GL image-to-tensor conversion samples the photograph a little
// differently from the CPU one; suppression averages what it finds, so the
// boxes move by up to about 2 % of the image.
TEST_F(SingleShotDetectorEndToEndTest, GpuVariantFindsTheSameFaces) {
  for (const char* photo : {"face.jpg", "grace_hopper.bmp", "hot_dog.jpg"}) {
    SCOPED_TRACE(photo);
    Detections cpu, gpu;
    ASSERT_NO_FATAL_FAILURE(DetectOnCpu(photo, false, cpu));
    ASSERT_NO_FATAL_FAILURE(DetectOnGpu(photo, gpu));
    ASSERT_EQ(gpu.size(), cpu.size());
    for (const kavemi::Detection& face : cpu) {
      EXPECT_EQ(Matches(gpu, BoxOf(face), kGpuTolerance), 1)
          << face.ShortDebugString();
    }
  }
}

}  // namespace
}  // namespace kavemi::nubrix::ssd_testing
