// "kavemi.nubrix.NormalsPostProcessing" in graphs on llvmpipe: tensors in,
// RGBA half-float images read back as floats.

#include "relighting/normals_postprocessing_calculator.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "framework/formats/tensor.h"
#include "gmock/gmock.h"
#include "gpu/gl_base.h"
#include "gpu/shader_util.h"
#include "gtest/gtest.h"
#include "relighting/read_back_test_util.h"

namespace kavemi::nubrix {
namespace {

using ::orvanta::CalculatorContext;
using ::orvanta::GpuBuffer;
using ::orvanta::MakePacket;
using ::orvanta::Packet;
using ::orvanta::Tensor;
using ::orvanta::Timestamp;
using ::testing::HasSubstr;
using Tensors = std::vector<Tensor>;

// The images are half-float, so values read back from them are compared within this tolerance
// rather than exactly.
constexpr float kHalfTolerance = 1e-3f;

// Element i of a tensor of `dims`.
float Value(int i) { return 0.05f * i - 0.3f; }

// Only float32 tensors get Value(i) in memory order; other element types keep whatever the
// allocation holds, which is enough for the cases that expect a refusal. For example, in {1, 4, 3,
// 3} the element at row 1, column 2, channel 0 has index (1 * 3 + 2) * 3 + 0 = 15 and value 0.05 *
// 15 - 0.3 = 0.45.
Tensor MakeTensor(std::vector<int> dims,
                  Tensor::ElementType type = Tensor::ElementType::kFloat32) {
  Tensor tensor(type, Tensor::Shape(std::move(dims)));
  auto view = tensor.GetCpuWriteView();
  if (type == Tensor::ElementType::kFloat32) {
    for (int i = 0; i < tensor.shape().num_elements(); ++i) {
      view.buffer<float>()[i] = Value(i);
    }
  }
  return tensor;
}

// Wraps a single tensor in a vector packet at timestamp `t`, the packet type the TENSORS input
// takes.
Packet TensorsPacket(Tensor tensor, int64_t t) {
  auto tensors = std::make_unique<Tensors>();
  tensors->push_back(std::move(tensor));
  return orvanta::Adopt(tensors.release()).At(Timestamp(t));
}

class NormalsPostProcessingTest : public SegmentationGlTest {
 protected:
  // Runs the node (with OUTPUT_SIZE from the stream "size" when
  // `with_size`) on `inputs` and returns each output image as RGBA floats,
  // row 0 of its memory first.
  absl::StatusOr<std::vector<cv::Mat>> Run(const std::string& options,
                                           const PacketsByStream& inputs,
                                           bool with_size = false) {
    // The read-back node is handed this vector through the "read_back" side packet; Run returns
    // its contents once RunGraph has finished, so the images come back in timestamp order.
    auto images = std::make_shared<std::vector<cv::Mat>>();
    // The graph text is spliced together: the "size" graph input and the OUTPUT_SIZE node input
    // appear only with `with_size`, and `options` goes inside the
    // NormalsPostProcessingCalculatorOptions extension. It must therefore be text of that
    // message's fields, and an empty string leaves every option at its default.
    const std::string config = absl::StrCat(
        with_size ? R"pb(input_stream: "size")pb" : "",
        R"pb(
          input_stream: "tensors"
          node { calculator: "kavemi.nubrix.NormalsPostProcessing"
                 input_stream: "TENSORS:tensors"
                 output_stream: "OUTPUT:image"
        )pb",
        with_size ? R"pb(input_stream: "OUTPUT_SIZE:size")pb" : "",
        " options { [kavemi.nubrix.NormalsPostProcessingCalculatorOptions.ext] "
        "{ ",
        options, R"pb(
          }
          }
          }
        )pb",
        ReadBackNode("image"));
    absl::StatusOr<PacketsByStream> out = RunGraph(
        config, inputs, {"image"}, {{"read_back", ReadBackSidePacket(images)}});
    RETURN_IF_ERROR(out.status());
    // Every OUTPUT packet must be kRGBAHalf64; any other format fails Run through RET_CHECK, even
    // when its pixels would read back correctly.
    for (const Packet& packet : (*out)["image"]) {
      RET_CHECK(packet.Get<GpuBuffer>().format() ==
                orvanta::GpuBufferFormat::kRGBAHalf64);
    }
    return *images;
  }
};

// Output (x, y) of a [1, h, w, c] tensor of Value: the tensor's first three
// channels at row `flip ? h - 1 - y : y`, the missing ones 0, alpha 1.
void ExpectTensorImage(const cv::Mat& image, int h, int w, int c, bool flip) {
  // The size is asserted first so that the `at` calls below stay inside the image.
  ASSERT_EQ(image.rows, h);
  ASSERT_EQ(image.cols, w);
  for (int y = 0; y < h; ++y) {
    const int row = flip ? h - 1 - y : y;
    for (int x = 0; x < w; ++x) {
      const cv::Vec4f pixel = image.at<cv::Vec4f>(y, x);
      for (int k = 0; k < 3; ++k) {
        // Tensor channels beyond `c` must read back as 0. For example, with h 4, w 3, c 1 and
        // flip, image row 0 is tensor row 3: channel 0 expects Value((3 * 3 + 0) * 1 + 0) =
        // Value(9) = 0.15, and channels 1 and 2 expect 0.
        const float expected = k < c ? Value((row * w + x) * c + k) : 0.0f;
        EXPECT_NEAR(pixel[k], expected, kHalfTolerance)
            << x << "," << y << " channel " << k;
      }
      EXPECT_EQ(pixel[3], 1.0f) << x << "," << y;
    }
  }
}

// Covers both accepted channel counts with the flip on and off. The tensor is 4 high and 3 wide,
// so an image with swapped axes fails the row and column asserts.
TEST_F(NormalsPostProcessingTest, ChannelsAndFlip) {
  struct Case {
    int channels;
    bool flip;
  };
  for (const Case& c :
       std::vector<Case>{{3, false}, {3, true}, {1, false}, {1, true}}) {
    SCOPED_TRACE(absl::StrCat(c.channels, " channels, flip ", c.flip));
    absl::StatusOr<std::vector<cv::Mat>> images = Run(
        absl::StrCat("flip_tensors_vertically: ", c.flip),
        {{"tensors", {TensorsPacket(MakeTensor({1, 4, 3, c.channels}), 0)}}});
    ASSERT_TRUE(images.ok()) << images.status();
    ASSERT_EQ(images->size(), 1u);
    ExpectTensorImage((*images)[0], 4, 3, c.channels, c.flip);
  }
}

// The flip is on by default: tensors made from CPU memory are not flipped.
TEST_F(NormalsPostProcessingTest, FlipsByDefault) {
  absl::StatusOr<std::vector<cv::Mat>> images =
      Run("", {{"tensors", {TensorsPacket(MakeTensor({1, 4, 3, 3}), 0)}}});
  ASSERT_TRUE(images.ok()) << images.status();
  ASSERT_EQ(images->size(), 1u);
  // The empty options string keeps flip_tensors_vertically at its default, so the tensor's rows
  // must come out reversed.
  ExpectTensorImage((*images)[0], 4, 3, 3, /*flip=*/true);
}

TEST_F(NormalsPostProcessingTest, OutputSizes) {
  // A constant tensor stays constant when resized.
  auto constant = [](int t) {
    Tensor tensor(Tensor::ElementType::kFloat32, Tensor::Shape({1, 4, 6, 3}));
    auto view = tensor.GetCpuWriteView();
    for (int i = 0; i < tensor.shape().num_elements(); ++i) {
      // In a [1, 4, 6, 3] tensor, i % 3 is the channel, so channels 0, 1 and 2 hold 0.25, 0.5 and
      // 0.75 at every position, whatever sampling the resize uses.
      view.buffer<float>()[i] = 0.25f * (1 + i % 3);
    }
    return TensorsPacket(std::move(tensor), t);
  };
  auto size = [](int w, int h, int t) {
    // The pair is (width, height), the order the OUTPUT_SIZE stream carries.
    return MakePacket<std::pair<int, int>>(w, h).At(Timestamp(t));
  };
  struct Case {
    const char* name;
    std::string options;
    bool with_size;
    PacketsByStream inputs;
    std::vector<cv::Size> sizes;
  };
  // cv::Size is (width, height): the 6 x 4 tensor yields {6, 4}. With only output_width set, the
  // height falls back to the tensor's 4, which gives {9, 4}. When both the stream and the options
  // are present, the per-timestamp stream sizes win.
  for (const Case& c : std::vector<Case>{
           {"tensor size", "", false, {{"tensors", {constant(0)}}}, {{6, 4}}},
           {"options",
            "output_width: 9 output_height: 5",
            false,
            {{"tensors", {constant(0)}}},
            {{9, 5}}},
           {"width option only",
            "output_width: 9",
            false,
            {{"tensors", {constant(0)}}},
            {{9, 4}}},
           {"stream over options",
            "output_width: 9 output_height: 5",
            true,
            {{"tensors", {constant(0), constant(1)}},
             {"size", {size(12, 8, 0), size(3, 2, 1)}}},
            {{12, 8}, {3, 2}}},
           // No size at the second timestamp: nothing is sent for it.
           {"size missing",
            "",
            true,
            {{"tensors", {constant(0), constant(1)}},
             {"size", {size(12, 8, 0)}}},
            {{12, 8}}},
       }) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::vector<cv::Mat>> images =
        Run(c.options, c.inputs, c.with_size);
    ASSERT_TRUE(images.ok()) << images.status();
    // The image count must equal the count of expected sizes, so the "size missing" case shows
    // that timestamp 1 produces no image at all.
    ASSERT_EQ(images->size(), c.sizes.size());
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      const cv::Mat& image = (*images)[i];
      ASSERT_EQ(image.size(), c.sizes[i]);
      // Each channel is checked through its minimum and maximum, so one stray pixel anywhere fails
      // the case.
      for (int k = 0; k < 4; ++k) {
        double low = 0, high = 0;
        cv::Mat channel;
        cv::extractChannel(image, channel, k);
        cv::minMaxLoc(channel, &low, &high);
        // Channels 0 to 2 expect the tensor's constants, 0.25 * (k + 1); alpha expects 1.
        const float expected = k == 3 ? 1.0f : 0.25f * (k + 1);
        EXPECT_NEAR(low, expected, kHalfTolerance) << k;
        EXPECT_NEAR(high, expected, kHalfTolerance) << k;
      }
    }
  }
}

// A tensor left in a GL buffer by a GPU road is read through its CPU copy.
TEST_F(NormalsPostProcessingTest, ReadsATensorHeldInAGlBuffer) {
  Tensor tensor(Tensor::ElementType::kFloat32, Tensor::Shape({1, 4, 3, 3}));
  std::vector<float> values(tensor.shape().num_elements());
  for (size_t i = 0; i < values.size(); ++i) values[i] = Value(i);
  // The write runs in the fixture's GL context. glBufferSubData copies the Value ramp into the
  // tensor's shader storage buffer, and the buffer is unbound afterwards. The returned GL error
  // status, labelled "writing the tensor", decides whether the ASSERT passes.
  ASSERT_TRUE(resources_->gl_context(nullptr)
                  ->Run([&]() -> absl::Status {
                    auto view = tensor.GetOpenGlBufferWriteView();
                    glBindBuffer(GL_SHADER_STORAGE_BUFFER, view.name());
                    glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0,
                                    values.size() * sizeof(float),
                                    values.data());
                    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
                    return kavemi::GlhErrorStatus("writing the tensor");
                  })
                  .ok());
  // Only the GL buffer copy is valid at this point, so the node has to take this tensor's GL route
  // rather than find CPU data already present.
  ASSERT_EQ(tensor.valid(), Tensor::kGlBufferValid);
  absl::StatusOr<std::vector<cv::Mat>> images =
      Run("flip_tensors_vertically: false",
          {{"tensors", {TensorsPacket(std::move(tensor), 0)}}});
  ASSERT_TRUE(images.ok()) << images.status();
  ASSERT_EQ(images->size(), 1u);
  ExpectTensorImage((*images)[0], 4, 3, 3, /*flip=*/false);
}

// Each case makes the run fail, and the case's text must appear in the status. The batch case only
// requires "batch 2" in the message, and two tensors in one packet trip a check whose text
// includes "input_tensors.size() == 1".
TEST_F(NormalsPostProcessingTest, RefusesTensorsItCannotDraw) {
  auto two = [] {
    auto tensors = std::make_unique<Tensors>();
    tensors->push_back(MakeTensor({1, 2, 2, 3}));
    tensors->push_back(MakeTensor({1, 2, 2, 3}));
    return orvanta::Adopt(tensors.release()).At(Timestamp(0));
  };
  struct Case {
    const char* name;
    Packet packet;
    const char* message;
  };
  for (Case& c : std::vector<Case>{
           {"2 channels", TensorsPacket(MakeTensor({1, 2, 2, 2}), 0),
            "Normals only support tensors with 1 or 3 channels"},
           {"4 channels", TensorsPacket(MakeTensor({1, 2, 2, 4}), 0),
            "Normals only support tensors with 1 or 3 channels"},
           {"rank 3", TensorsPacket(MakeTensor({2, 2, 3}), 0),
            "Normals need a tensor of rank 4"},
           {"rank 2", TensorsPacket(MakeTensor({2, 3}), 0),
            "Normals need a tensor of rank 4"},
           {"batch 2", TensorsPacket(MakeTensor({2, 2, 2, 3}), 0), "batch 2"},
           {"bytes",
            TensorsPacket(MakeTensor({1, 2, 2, 3}, Tensor::ElementType::kUInt8),
                          0),
            "Normals need a float32 tensor"},
           {"two tensors", two(), "input_tensors.size() == 1"},
       }) {
    // All cases share one shape of failure: no images, and a status message matched by substring.
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::vector<cv::Mat>> images =
        Run("", {{"tensors", {c.packet}}});
    ASSERT_FALSE(images.ok());
    EXPECT_THAT(images.status().message(), HasSubstr(c.message));
  }
}

// TENSORS is declared Optional in the interface, yet a graph without it must fail to start with
// this message.
TEST_F(NormalsPostProcessingTest, TensorsInputIsRequired) {
  const absl::Status status =
      RunGraph(R"pb(
                 input_stream: "size"
                 node {
                   calculator: "kavemi.nubrix.NormalsPostProcessing"
                   input_stream: "OUTPUT_SIZE:size"
                   output_stream: "OUTPUT:image"
                 }
               )pb",
               {}, {})
          .status();
  EXPECT_THAT(status.message(), HasSubstr("Input TENSORS is required"));
}

}  // namespace
}  // namespace kavemi::nubrix
