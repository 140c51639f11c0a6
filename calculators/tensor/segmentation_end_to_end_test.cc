// The GL segmentation road on llvmpipe with CPU inference between: a
// photograph as a GPU buffer, to a model input tensor on the GPU, through
// DeepLab v3 (cut to background and person) on the CPU, to a mask.

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/substitute.h"
#include "calculators/tensor/image_to_tensor_test_util.h"
#include "framework/formats/image.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "gtest/gtest.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "testing/data_dir.h"

namespace orvanta {
namespace {

// An SRGBA frame of the image file.
std::unique_ptr<ImageFrame> ReadRgba(const std::string& path) {
  // IMREAD_COLOR yields 3-channel BGR. An unreadable file gives an empty Mat, which turns into
  // nullptr here.
  const cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
  if (bgr.empty()) return nullptr;
  // The frame is allocated with the GL default alignment, so the upload node can take it as it is.
  auto frame = std::make_unique<ImageFrame>(
      kavemi::ImageFormat::SRGBA, bgr.cols, bgr.rows,
      ImageFrame::kGlDefaultAlignmentBoundary);
  cv::Mat rgba = formats::MatView(frame.get());
  // rgba already views the frame's pixels at the right size and type, so cvtColor writes the RGBA
  // bytes straight into the frame.
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  return frame;
}

class SegmentationEndToEndTest : public TensorGlTest {};

TEST_F(SegmentationEndToEndTest, PortraitCentreIsPerson) {
  std::unique_ptr<ImageFrame> frame =
      ReadRgba(testdata::DataPath("images/grace_hopper.bmp"));
  ASSERT_NE(frame, nullptr);
  // The graph uploads the frame and resamples it to 257 x 257 in [-1, 1] with a top-left origin.
  // It then runs the model on the CPU and turns layer 1, after softmax, into a 257 x 257 float
  // mask.
  const std::string config = absl::Substitute(
      R"pb(
        input_stream: "image"
        node {
          calculator: "ImageFrameToGpuBufferCalculator"
          input_stream: "image"
          output_stream: "gpu_image"
        }
        node {
          calculator: "ImageToTensorCalculator"
          input_stream: "IMAGE_GPU:gpu_image"
          output_stream: "TENSORS:input_tensors"
          options {
            [kavemi.ImageToTensorCalculatorOptions.ext] {
              output_tensor_width: 257
              output_tensor_height: 257
              output_tensor_float_range { min: -1 max: 1 }
              gpu_origin: TOP_LEFT
            }
          }
        }
        node {
          calculator: "InferenceCalculatorCpu"
          input_stream: "TENSORS:input_tensors"
          output_stream: "TENSORS:output_tensors"
          options {
            [kavemi.InferenceCalculatorOptions.ext] { model_path: "$0" }
          }
        }
        node {
          calculator: "TensorsToSegmentationCalculator"
          input_stream: "TENSORS:output_tensors"
          output_stream: "MASK:mask"
          options {
            [kavemi.TensorsToSegmentationCalculatorOptions.ext] {
              activation: SOFTMAX
              output_layer_index: 1
            }
          }
        })pb",
      ORV_DEEPLAB_PERSON_MODEL);
  // One packet at timestamp 0. Only the "mask" stream is collected.
  absl::StatusOr<PacketsByStream> out = RunGraph(
      config, {{"image", {Adopt(frame.release()).At(Timestamp(0))}}}, {"mask"});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ((*out)["mask"].size(), 1u);
  const Image& mask = (*out)["mask"][0].Get<Image>();
  std::shared_ptr<cv::Mat> values = formats::MatView(&mask);
  ASSERT_NE(values, nullptr);
  ASSERT_EQ(values->cols, 257);
  ASSERT_EQ(values->rows, 257);
  // Position 128 is the middle of the 257-wide grid, where the portrait's subject sits.
  EXPECT_GT(values->at<float>(128, 128), 0.5f);
  // The top corners are the photograph's background.
  EXPECT_LT(values->at<float>(5, 5), 0.5f);
}

}  // namespace
}  // namespace orvanta
