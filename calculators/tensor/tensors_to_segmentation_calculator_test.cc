/*
 * Tests the segmentation node on both roads. CPU cases run a one-node graph through RunCpu, which
 * returns a float copy of the single mask. GPU cases call the GL converter directly inside a node
 * context via ConvertOnGpu, after pushing each tensor's data into a GL buffer, and read back the
 * red channel as bytes. The checks cover output size, activation values, row order, clamping,
 * texture reuse across size changes, and the error text for bad shapes, types, options and missing
 * sizes.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "calculators/core/run_graph_for_test.h"
#include "calculators/tensor/image_to_tensor_test_util.h"
#include "calculators/tensor/tensors_to_segmentation_calculator.pb.h"
#include "calculators/tensor/tensors_to_segmentation_converter_gl_buffer.h"
#include "framework/formats/image.h"
#include "framework/formats/image_opencv.h"
#include "framework/formats/tensor.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gpu/gl_context.h"
#include "gtest/gtest.h"
#include "opencv2/core.hpp"

namespace orvanta {
namespace {

using ::kavemi::TensorsToSegmentationCalculatorOptions;
using ::testing::HasSubstr;

// A float tensor of `dims` whose element i is `value(i)`.
Tensor MakeTensor(const std::vector<int> &dims,
                  const std::function<float(int)> &value,
                  Tensor::ElementType type = Tensor::ElementType::kFloat32) {
  // Only float tensors get values from `value`. Other types are zero-filled so that the
  // element-type check, not unset data, decides the outcome.
  Tensor tensor(type, Tensor::Shape(dims));
  auto view = tensor.GetCpuWriteView();
  if (type == Tensor::ElementType::kFloat32) {
    for (int i = 0; i < tensor.shape().num_elements(); ++i) {
      view.buffer<float>()[i] = value(i);
    }
  } else {
    std::memset(view.buffer<uint8_t>(), 0, tensor.bytes());
  }
  return tensor;
}

Packet TensorsPacket(Tensor tensor) {
  auto tensors = std::make_unique<std::vector<Tensor>>();
  tensors->push_back(std::move(tensor));
  // Timestamp 0 matches the OUTPUT_SIZE packet that RunCpu adds, so both inputs meet at the same
  // timestamp.
  return Adopt(tensors.release()).At(Timestamp(0));
}

// The graph always declares a "size" input stream, but connects it to OUTPUT_SIZE only when
// `with_size` is true.
std::string MaskGraph(const std::string &options, bool with_size = false) {
  return absl::StrCat(
      "input_stream: \"tensors\" input_stream: \"size\" node { calculator: "
      "\"TensorsToSegmentationCalculator\" input_stream: \"TENSORS:tensors\" ",
      with_size ? "input_stream: \"OUTPUT_SIZE:size\" " : "",
      "output_stream: \"MASK:mask\" options { "
      "[kavemi.TensorsToSegmentationCalculatorOptions.ext] { ",
      options, " } } }");
}

absl::StatusOr<cv::Mat> RunCpu(const std::string &options, Tensor tensor,
                               const std::pair<int, int> *size = nullptr) {
  PacketsByStream inputs{{"tensors", {TensorsPacket(std::move(tensor))}}};
  if (size != nullptr) {
    inputs["size"].push_back(
        MakePacket<std::pair<int, int>>(*size).At(Timestamp(0)));
  }
  absl::StatusOr<PacketsByStream> out = RunGraphForTest(
      MaskGraph(options, size != nullptr), inputs, {"mask"});
  if (!out.ok()) return out.status();
  // Exactly one mask is expected for the single input timestamp.
  if ((*out)["mask"].size() != 1) return absl::InternalError("no mask");
  const Image &mask = (*out)["mask"][0].Get<Image>();
  std::shared_ptr<cv::Mat> mat = formats::MatView(&mask);
  // The CPU road always yields a VEC32F1 frame, which the OpenCV view exposes as CV_32FC1.
  if (mat == nullptr || mat->type() != CV_32FC1) {
    return absl::InternalError("not a VEC32F1 mask");
  }
  // The clone makes a deep copy, so the returned Mat does not point into the graph's output image.
  return mat->clone();
}

TEST(TensorsToSegmentationCalculatorTest, SigmoidOfZeroAtTensorOrOutputSize) {
  absl::StatusOr<cv::Mat> mask =
      RunCpu("activation: SIGMOID",
             MakeTensor({1, 144, 256, 1}, [](int) { return 0; }));
  ASSERT_TRUE(mask.ok()) << mask.status();
  EXPECT_EQ(mask->cols, 256);
  EXPECT_EQ(mask->rows, 144);
  // sigmoid(0) = 1 / (1 + 1) = 0.5, and the input is uniform, so any pixel would do.
  EXPECT_FLOAT_EQ(mask->at<float>(70, 100), 0.5f);

  const std::pair<int, int> size(1280, 720);
  // Left half 0, right half 1 after NONE: the enlarged edge blends them.
  mask = RunCpu("activation: NONE",
                MakeTensor({1, 144, 256, 1},
                           [](int i) { return i % 256 < 128 ? 0.0f : 1.0f; }),
                &size);
  ASSERT_TRUE(mask.ok()) << mask.status();
  EXPECT_EQ(mask->cols, 1280);
  EXPECT_EQ(mask->rows, 720);
  // Bilinear resize maps column x to source (x + 0.5) * 256/1280 - 0.5. Column 100 maps to 19.6,
  // inside the zero half. Column 1200 maps to 239.6, inside the ones half. Column 640 maps to
  // 127.6, which straddles columns 127 and 128 and so falls strictly between 0 and 1.
  EXPECT_EQ(mask->at<float>(360, 100), 0.0f);
  EXPECT_EQ(mask->at<float>(360, 1200), 1.0f);
  EXPECT_GT(mask->at<float>(360, 640), 0.0f);
  EXPECT_LT(mask->at<float>(360, 640), 1.0f);
}

TEST(TensorsToSegmentationCalculatorTest, SoftmaxPicksLayer) {
  // With s0 = 0 and s1 = ln 3, softmax gives channel 1 the value 3 / (1 + 3) = 0.75 and channel 0
  // the value 0.25. When s1 = 0, both channels get 0.5.
  const float ln3 = std::log(3.0f);
  struct Case {
    int index;
    float s1;
    float expected;
  };
  for (const Case &c :
       std::vector<Case>{{1, 0.0f, 0.5f}, {1, ln3, 0.75f}, {0, ln3, 0.25f}}) {
    SCOPED_TRACE(c.index);
    absl::StatusOr<cv::Mat> mask = RunCpu(
        absl::StrCat("activation: SOFTMAX output_layer_index: ", c.index),
        MakeTensor({144, 256, 2},
                   [&](int i) { return i % 2 == 0 ? 0.0f : c.s1; }));
    ASSERT_TRUE(mask.ok()) << mask.status();
    EXPECT_NEAR(mask->at<float>(10, 20), c.expected, 1e-6);
  }
}

TEST(TensorsToSegmentationCalculatorTest, CpuRoadKeepsValuesAndRowOrder) {
  // NONE keeps values outside [0, 1]; row 0 is the tensor's first row
  // whatever gpu_origin says.
  absl::StatusOr<cv::Mat> mask = RunCpu(
      "activation: NONE gpu_origin: DEFAULT",
      MakeTensor({1, 4, 2, 1}, [](int i) { return i < 2 ? -3.0f : 5.0f; }));
  ASSERT_TRUE(mask.ok()) << mask.status();
  // Elements 0 and 1 form row 0 of the 4x2 tensor, which holds -3; every later row holds 5.
  // Because the output size equals the tensor size, the resize leaves the values unchanged.
  EXPECT_EQ(mask->at<float>(0, 0), -3.0f);
  EXPECT_EQ(mask->at<float>(3, 1), 5.0f);
}

TEST(TensorsToSegmentationCalculatorTest, RefusesBadShapesAndOptions) {
  auto zero = [](int) { return 0.0f; };
  struct Case {
    std::string options;
    std::vector<int> dims;
    Tensor::ElementType type;
    std::string error;
  };
  // Each error string is the text the failing check prints. The last case has a valid shape, so it
  // reaches the output_layer_index check in Open.
  for (const Case &c : std::vector<Case>{
           {"activation: SIGMOID",
            {1, 144, 256, 2},
            Tensor::ElementType::kFloat32,
            "tensor_channels == 1"},
           {"activation: SOFTMAX",
            {1, 144, 256, 1},
            Tensor::ElementType::kFloat32,
            "tensor_channels == 2"},
           {"activation: SIGMOID",
            {2, 144, 256, 1},
            Tensor::ElementType::kFloat32,
            "Expected batch to be 1 for BHWC heatmap"},
           {"activation: SIGMOID",
            {144, 256},
            Tensor::ElementType::kFloat32,
            "Invalid shape for segmentation tensor 2"},
           {"activation: SIGMOID",
            {1, 4, 4, 1},
            Tensor::ElementType::kUInt8,
            "input_tensors[0].element_type() == Tensor::ElementType::kFloat32"},
           {"activation: SOFTMAX output_layer_index: 2",
            {4, 4, 2},
            Tensor::ElementType::kFloat32,
            "SOFTMAX keeps channel 0 or 1"},
       }) {
    SCOPED_TRACE(c.error);
    absl::StatusOr<cv::Mat> mask =
        RunCpu(c.options, MakeTensor(c.dims, zero, c.type));
    EXPECT_THAT(mask.status().message(), HasSubstr(c.error));
  }
}

TEST(TensorsToSegmentationCalculatorTest, MissingOutputSizeFailsTimestamp) {
  // OUTPUT_SIZE is connected, but only a tensors packet is sent, so the size stream is empty at
  // timestamp 0.
  absl::StatusOr<PacketsByStream> out = RunGraphForTest(
      MaskGraph("activation: NONE", /*with_size=*/true),
      {{"tensors",
        {TensorsPacket(MakeTensor({4, 4, 1}, [](int) { return 0.0f; }))}}},
      {"mask"});
  EXPECT_THAT(out.status().message(),
              HasSubstr("No OUTPUT_SIZE packet at the tensors' timestamp."));
}

class TensorsToSegmentationGpuTest : public TensorGlTest {
 protected:
  // Red channel of the GPU masks of each tensor (bytes, row 0 first in
  // memory), converted one after another by one GL converter.
  absl::StatusOr<std::vector<cv::Mat>> ConvertOnGpu(
      const std::string &options_text, std::vector<Tensor> tensors,
      int output_width, int output_height) {
    TensorsToSegmentationCalculatorOptions options;
    RET_CHECK(
        google::protobuf::TextFormat::ParseFromString(options_text, &options));
    std::vector<cv::Mat> masks;
    RETURN_IF_ERROR(RunInNode([&](CalculatorContext *cc) -> absl::Status {
      // A single converter handles every tensor, so texture reuse and re-creation across different
      // tensor sizes are exercised.
      ASSIGN_OR_RETURN(auto converter, CreateGlBufferConverter(cc, options));
      for (Tensor &tensor : tensors) {
        std::vector<Tensor> input;
        input.push_back(std::move(tensor));
        // Put the data in the GL buffer, as a GPU model leaves it.
        RETURN_IF_ERROR(resources_->gl_context(cc)->Run([&] {
          input[0].GetOpenGlBufferReadView();
          return absl::OkStatus();
        }));
        // This makes the converter read a tensor that already has a valid GL buffer.
        RET_CHECK(input[0].valid() & Tensor::kGlBufferValid);
        ASSIGN_OR_RETURN(
            std::unique_ptr<Image> mask,
            converter->Convert(input, output_width, output_height));
        RET_CHECK(mask->UsesGpu());
        RET_CHECK(mask->format() == GpuBufferFormat::kBGRA32);
        RET_CHECK(mask->ConvertToCpu());
        std::shared_ptr<cv::Mat> mat = formats::MatView(mask.get());
        RET_CHECK(mat != nullptr);
        cv::Mat red;
        cv::extractChannel(*mat, red, 0);
        cv::Mat alpha;
        cv::extractChannel(*mat, alpha, 3);
        // The shader writes the same value into red and alpha, so the two channels must match at
        // every pixel.
        RET_CHECK(cv::countNonZero(red != alpha) == 0);
        masks.push_back(red);
      }
      return absl::OkStatus();
    }));
    return masks;
  }
};

std::vector<Tensor> OneTensor(Tensor tensor) {
  std::vector<Tensor> tensors;
  tensors.push_back(std::move(tensor));
  return tensors;
}

TEST_F(TensorsToSegmentationGpuTest, RowOrderByGpuOrigin) {
  // Row 0 holds 0.25, the last row 1.
  for (const std::string origin : {"DEFAULT", "TOP_LEFT"}) {
    SCOPED_TRACE(origin);
    absl::StatusOr<std::vector<cv::Mat>> masks = ConvertOnGpu(
        absl::StrCat("activation: NONE gpu_origin: ", origin),
        OneTensor(MakeTensor({1, 2, 3, 1},
                             [](int i) { return i < 3 ? 0.25f : 1.0f; })),
        3, 2);
    ASSERT_TRUE(masks.ok()) << masks.status();
    const cv::Mat &mask = (*masks)[0];
    // With TOP_LEFT, row 0 shows 0.25 * 255, about 64. DEFAULT flips the rows, so row 0 shows 255.
    // The other row holds the remaining value, 319 - first.
    const int first = origin == "TOP_LEFT" ? 64 : 255;
    EXPECT_NEAR(mask.at<uint8_t>(0, 1), first, 1);
    EXPECT_NEAR(mask.at<uint8_t>(1, 1), 319 - first, 1);
  }
}

TEST_F(TensorsToSegmentationGpuTest, ClampsAndFollowsSizeChanges) {
  std::vector<Tensor> tensors;
  // Outside [0, 1] on a 4x4 tensor, then 0.5 on a 2x2 one, then 4x4 again.
  tensors.push_back(
      MakeTensor({4, 4, 1}, [](int i) { return i < 8 ? -2.0f : 3.0f; }));
  tensors.push_back(MakeTensor({2, 2, 1}, [](int) { return 0.5f; }));
  tensors.push_back(MakeTensor({4, 4, 1}, [](int) { return 1.0f; }));
  absl::StatusOr<std::vector<cv::Mat>> masks = ConvertOnGpu(
      "activation: NONE gpu_origin: TOP_LEFT", std::move(tensors), 4, 4);
  ASSERT_TRUE(masks.ok()) << masks.status();
  // Elements 0 to 7 are rows 0 and 1, holding -2, which the RGBA8 texture clamps to 0. Rows 2 and
  // 3 hold 3, which is clamped to 255.
  EXPECT_EQ((*masks)[0].at<uint8_t>(0, 0), 0);
  EXPECT_EQ((*masks)[0].at<uint8_t>(3, 3), 255);
  // The 2x2 tensor forces the mask texture to be re-created. A uniform 0.5 stores about 127.5,
  // read back as 128 within 1.
  EXPECT_NEAR((*masks)[1].at<uint8_t>(2, 2), 128, 1);
  // Returning to 4x4 re-creates the texture again, and every pixel must be 255.
  EXPECT_EQ(cv::countNonZero((*masks)[2] != 255), 0);
}

TEST_F(TensorsToSegmentationGpuTest, SoftmaxOnGpu) {
  const float ln3 = std::log(3.0f);
  absl::StatusOr<std::vector<cv::Mat>> masks = ConvertOnGpu(
      "activation: SOFTMAX output_layer_index: 1",
      OneTensor(MakeTensor({1, 8, 8, 2},
                           [&](int i) { return i % 2 == 0 ? 0.0f : ln3; })),
      16, 16);
  ASSERT_TRUE(masks.ok()) << masks.status();
  // Softmax channel 1 gives 0.75, and 0.75 * 255 = 191.25. The uniform input makes the 16x16
  // upsample the same at every pixel.
  EXPECT_NEAR((*masks)[0].at<uint8_t>(5, 5), 191, 1);
}

}  // namespace
}  // namespace orvanta
