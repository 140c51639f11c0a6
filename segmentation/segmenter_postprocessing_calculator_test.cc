/*
 * Tests the GL segmentation post-processor directly and the SegmenterPostProcessing calculator
 * inside a graph. SegmenterPostProcessorGlTest creates a processor in a node context built from
 * option text. It can first move each tensor to a GL texture, then runs Process on one tensor
 * after another, checks that each output is a half-float gray buffer, and reads back its first
 * channel as a float cv::Mat. SegmenterPostProcessingTest sends tensor vectors and optional output
 * sizes at chosen timestamps through a one-node graph and collects the width and height of each
 * mask it emits. MakeTensor, Options and Entropy build the inputs, the option text and the
 * expected uncertainty weights.
 */
#include "segmentation/segmenter_postprocessing_calculator.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/tensor.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "segmentation/gl_test_util.h"
#include "segmentation/segmenter_post_processor_gl.h"

namespace kavemi::nubrix {
namespace {

using ::orvanta::CalculatorContext;
using ::orvanta::GlCalculatorHelper;
using ::orvanta::GpuBuffer;
using ::orvanta::Tensor;
using ::testing::HasSubstr;

// One step of 1/255 (about 0.0039), loose enough for values read back from the 16-bit half-float
// mask.
constexpr float kTolerance = 1.0f / 255;

// A [1, height, width, channels] float tensor whose element i is value(i).
Tensor MakeTensor(int height, int width, int channels,
                  const std::function<float(int)>& value) {
  Tensor tensor(Tensor::ElementType::kFloat32,
                Tensor::Shape({1, height, width, channels}));
  auto view = tensor.GetCpuWriteView();
  // The flat index runs with channels innermost, as in a dense [1, h, w, c] layout: for height 2,
  // width 3 and 2 channels, row 1, column 0, channel 1 is i = (1 * 3 + 0) * 2 + 1 = 7.
  for (int i = 0; i < tensor.shape().num_elements(); ++i) {
    view.buffer<float>()[i] = value(i);
  }
  return tensor;
}

std::string Options(const std::string& fields) {
  // Wraps `fields` in the calculator's options extension, so Options("mix_ratio: 0.5") yields the
  // extension block holding just that field.
  return absl::StrCat(
      "[kavemi.nubrix.SegmenterPostProcessingCalculatorOptions.ext] { ", fields,
      " }");
}

float Entropy(float v) {
  // Polynomial in q = (v - 0.5)^2, clamped so the result stays in [0, 1]. At v = 0.5, q = 0 gives
  // 1 (fully uncertain). At v = 0.75, q = 0.0625 gives about 0.66. At v = 1, q = 0.25 makes the
  // product about 1.0, giving nearly 0.
  const float t = v - 0.5f, q = t * t;
  return 1.0f -
         std::min(1.0f,
                  q * (5.68842f +
                       q * (-0.748699f +
                            q * (-57.8051f + q * (291.309f + q * -624.717f)))));
}

class SegmenterPostProcessorGlTest : public SegmentationGlTest {
 protected:
  // Post-processes `tensor` with a processor made from `options` and returns
  // the mask's first channel, row 0 of its memory first. `before` runs in
  // the GL context first (to move the tensor to a texture, make a mix).
  absl::StatusOr<cv::Mat> PostProcess(
      const std::string& options, const Tensor& tensor,
      const std::pair<int, int>* size = nullptr,
      const orvanta::ImageFrame* mix_frame = nullptr, bool on_texture = false) {
    // On success the helper pushes one mask per tensor, so masks[0] exists for the single tensor
    // passed here.
    ASSIGN_OR_RETURN(
        std::vector<cv::Mat> masks,
        PostProcessAll(options, {&tensor}, size, mix_frame, on_texture));
    return masks[0];
  }

  // The same for several tensors, one after another by one processor.
  absl::StatusOr<std::vector<cv::Mat>> PostProcessAll(
      const std::string& options, const std::vector<const Tensor*>& tensors,
      const std::pair<int, int>* size = nullptr,
      const orvanta::ImageFrame* mix_frame = nullptr, bool on_texture = false) {
    // Filled from inside the GL-context lambdas, which capture it by reference.
    std::vector<cv::Mat> masks;
    RETURN_IF_ERROR(RunInNodeWithOptions(
        Options(options), [&](CalculatorContext* cc) -> absl::Status {
          ASSIGN_OR_RETURN(auto processor,
                           SegmenterPostProcessorGl::Create(cc));
          GlCalculatorHelper helper;
          RETURN_IF_ERROR(helper.Open(cc));
          // Stays empty when no mix frame is given; it is passed to Process only when mix_frame is
          // non-null.
          GpuBuffer mix;
          // The copy into a GpuBuffer is done inside the GL context, once before the tensor loop,
          // so every tensor is mixed with the same buffer.
          RETURN_IF_ERROR(helper.RunInGlContext([&]() -> absl::Status {
            if (mix_frame != nullptr) {
              mix = helper.GpuBufferCopyingImageFrame(*mix_frame);
            }
            return absl::OkStatus();
          }));
          for (const Tensor* tensor : tensors) {
            if (on_texture) {
              // Requesting a GL read view inside the context gives the tensor a valid texture
              // copy, so Process sees a texture-backed input; the RET_CHECK below confirms the
              // copy exists.
              RETURN_IF_ERROR(helper.RunInGlContext([&]() -> absl::Status {
                tensor->GetOpenGlTexture2dReadView();
                return absl::OkStatus();
              }));
              RET_CHECK(tensor->valid() & Tensor::kGlTextureValid);
            }
            ASSIGN_OR_RETURN(
                std::unique_ptr<GpuBuffer> out,
                processor->Process(*tensor, mix_frame ? &mix : nullptr, size));
            RET_CHECK(out->format() == orvanta::GpuBufferFormat::kGrayHalf16);
            RETURN_IF_ERROR(helper.RunInGlContext([&]() -> absl::Status {
              // The mask is gray, so only channel 0 of the RGBA read-back is kept.
              ASSIGN_OR_RETURN(cv::Mat rgba, ReadRgba(helper, *out, true));
              cv::Mat mask;
              cv::extractChannel(rgba, mask, 0);
              masks.push_back(mask);
              return absl::OkStatus();
            }));
          }
          return absl::OkStatus();
        }));
    return masks;
  }
};

TEST_F(SegmenterPostProcessorGlTest, Activations) {
  // Two rows of three: element i is i - 2.5 (two channels: pairs).
  struct Case {
    const char* options;
    int channels;
    std::function<float(float, float)> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"activation_fn: NONE", 1, [](float a, float) { return a; }},
           {"activation_fn: SIGMOID", 1,
            [](float a, float) { return 1 / (1 + std::exp(-a)); }},
           {"activation_fn: SOFTMAX", 2,
            [](float a, float b) { return 1 / (1 + std::exp(a - b)); }},
       }) {
    SCOPED_TRACE(c.options);
    // Element i is i * 0.7 - 2.5, so the values run from -2.5 upward and cross 0 near i = 4,
    // testing both signs.
    auto value = [](int i) { return i * 0.7f - 2.5f; };
    const Tensor tensor = MakeTensor(2, 3, c.channels, value);
    for (bool on_texture : {false, true}) {
      SCOPED_TRACE(on_texture);
      absl::StatusOr<cv::Mat> mask = PostProcess(
          absl::StrCat(c.options, " flip_tensors_vertically: false"), tensor,
          nullptr, nullptr, on_texture);
      ASSERT_TRUE(mask.ok()) << mask.status();
      // With no size argument and no output size in the options, the mask keeps the tensor's 3 by
      // 2 size.
      ASSERT_EQ(mask->size(), cv::Size(3, 2));
      for (int i = 0; i < 6; ++i) {
        // For two channels pixel i uses elements 2i and 2i+1. For pixel 1 that is a = -1.1 and b =
        // -0.4, so softmax yields 1 / (1 + exp(-0.7)) ≈ 0.668. With one channel, b is computed but
        // ignored.
        const float a = value(i * c.channels);
        const float b = value(i * c.channels + 1);
        EXPECT_NEAR(mask->at<float>(i / 3, i % 3), c.expected(a, b), kTolerance)
            << i;
      }
    }
  }
}

TEST_F(SegmenterPostProcessorGlTest, EachFrameIsUploadedAnew) {
  // Same size twice (the texture is kept), then two channels at that size
  // (another format), then another size.
  const Tensor first = MakeTensor(2, 3, 1, [](int) { return 0.25f; });
  const Tensor second = MakeTensor(2, 3, 1, [](int) { return 0.5f; });
  // Channel 0 is 0 and channel 1 is 0.75. With NONE, the expected 0 shows the mask takes the first
  // channel.
  const Tensor pairs =
      MakeTensor(2, 3, 2, [](int i) { return i % 2 ? 0.75f : 0.0f; });
  const Tensor larger = MakeTensor(4, 5, 1, [](int) { return 1.0f; });
  // The last tensor repeats the first at its smaller size after the larger one, so a texture left
  // over from an earlier frame would show up as a wrong value or size.
  absl::StatusOr<std::vector<cv::Mat>> masks = PostProcessAll(
      "activation_fn: NONE", {&first, &second, &pairs, &larger, &first});
  ASSERT_TRUE(masks.ok()) << masks.status();
  const std::vector<float> expected = {0.25f, 0.5f, 0.0f, 1.0f, 0.25f};
  ASSERT_EQ(masks->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    double min = 0, max = 0;
    // Equal min and max near the expected value show the whole mask is uniform, with no stale
    // texels from an earlier upload.
    cv::minMaxLoc((*masks)[i], &min, &max);
    EXPECT_NEAR(min, expected[i], kTolerance);
    EXPECT_NEAR(max, expected[i], kTolerance);
  }
  // cv::Size is (width, height), so this is the 4-row, 5-column tensor.
  EXPECT_EQ((*masks)[3].size(), cv::Size(5, 4));
}

TEST_F(SegmenterPostProcessorGlTest, FlipsRowsByDefault) {
  // Tensor row 0 holds 0.25 and row 1 holds 0.75; with the default flip, mask row 0 must read
  // 0.75.
  const Tensor tensor =
      MakeTensor(2, 3, 1, [](int i) { return i < 3 ? 0.25f : 0.75f; });
  absl::StatusOr<cv::Mat> mask = PostProcess("activation_fn: NONE", tensor);
  ASSERT_TRUE(mask.ok()) << mask.status();
  EXPECT_NEAR(mask->at<float>(0, 1), 0.75f, kTolerance);
  EXPECT_NEAR(mask->at<float>(1, 1), 0.25f, kTolerance);
}

TEST_F(SegmenterPostProcessorGlTest, MixesWhereTheMaskIsUncertain) {
  // Softmax values 0.5 (fully uncertain), 0.75 and about 1 (certain),
  // against a mix mask of 0.2.
  const std::vector<float> logits = {0.0f, std::log(3.0f), 12.0f};
  const Tensor tensor = MakeTensor(
      1, 3, 2, [&](int i) { return i % 2 == 0 ? 0.0f : logits[i / 2]; });
  orvanta::ImageFrame mix(kavemi::ImageFormat::VEC32F1, 3, 1);
  for (int x = 0; x < 3; ++x) {
    // Writes row 0 only through a raw float pointer; the frame is one row of three, so no row
    // stride is crossed.
    reinterpret_cast<float*>(mix.MutablePixelData())[x] = 0.2f;
  }
  absl::StatusOr<cv::Mat> mask = PostProcess(
      "mix_ratio: 0.5 flip_tensors_vertically: false", tensor, nullptr, &mix);
  ASSERT_TRUE(mask.ok()) << mask.status();
  for (int x = 0; x < 3; ++x) {
    const float v = 1 / (1 + std::exp(-logits[x]));
    // Traced for v = 0.5: 0.5 + (0.2 - 0.5) * 1 * 0.5 = 0.35. For v = 0.75: 0.75 - 0.55 * 0.66 *
    // 0.5 ≈ 0.57. For v ≈ 1 the weight is near 0, so the mask stays near 1.
    const float expected = v + (0.2f - v) * Entropy(v) * 0.5f;
    EXPECT_NEAR(mask->at<float>(0, x), expected, kTolerance) << x;
  }
  EXPECT_NEAR(mask->at<float>(0, 0), 0.35f, kTolerance);
  EXPECT_NEAR(mask->at<float>(0, 2), 1.0f, kTolerance);
}

TEST_F(SegmenterPostProcessorGlTest, ResizesToTheRequestedSize) {
  // Left column 0, right column 1.
  const Tensor tensor =
      MakeTensor(2, 2, 1, [](int i) { return i % 2 == 0 ? 0.0f : 1.0f; });
  // The pair is (width, height), as the size check below shows: 8 wide and 3 tall.
  const std::pair<int, int> size(8, 3);
  absl::StatusOr<cv::Mat> mask =
      PostProcess("activation_fn: NONE", tensor, &size);
  ASSERT_TRUE(mask.ok()) << mask.status();
  ASSERT_EQ(mask->size(), cv::Size(8, 3));
  // Only the outer columns are checked, where interpolation between the 0 and 1 columns has not
  // blended the values.
  EXPECT_NEAR(mask->at<float>(1, 0), 0.0f, kTolerance);
  EXPECT_NEAR(mask->at<float>(1, 7), 1.0f, kTolerance);

  // Without a size argument, the option fields present are used.
  mask = PostProcess("activation_fn: NONE output_height: 5", tensor);
  ASSERT_TRUE(mask.ok()) << mask.status();
  EXPECT_EQ(mask->size(), cv::Size(2, 5));
}

TEST_F(SegmenterPostProcessorGlTest, RefusesWhatItCannotUpload) {
  // A three-channel tensor is refused; only one or two channels can be uploaded.
  absl::StatusOr<cv::Mat> mask = PostProcess(
      "activation_fn: NONE", MakeTensor(2, 2, 3, [](int) { return 0.0f; }));
  EXPECT_THAT(mask.status().message(),
              HasSubstr("Tensor with 1 or 2 channels is supported only"));
  // A zero width is refused even though the tensor itself is valid.
  const std::pair<int, int> size(0, 4);
  mask = PostProcess("activation_fn: NONE",
                     MakeTensor(2, 2, 1, [](int) { return 0.0f; }), &size);
  EXPECT_THAT(mask.status().message(), HasSubstr("must be positive"));
  // A batch of 0 holds no image to upload.
  Tensor empty(Tensor::ElementType::kFloat32, Tensor::Shape({0, 2, 2, 1}));
  { auto view = empty.GetCpuWriteView(); }
  // With batch 0 the tensor has no bytes, so there is nothing to form even one image from.
  mask = PostProcess("activation_fn: NONE", empty);
  EXPECT_THAT(mask.status().message(),
              HasSubstr("The tensor of shape [0, 2, 2, 1] holds 0 bytes, less "
                        "than one image."));
}

TEST_F(SegmenterPostProcessorGlTest, TfLiteTensorsAreUploaded) {
  std::vector<float> data = {0.0f, 1.0f, 2.0f, -1.0f};
  // Value-initialised so that every field not set below is zero.
  TfLiteTensor tensor = {};
  tensor.type = kTfLiteFloat32;
  tensor.data.f = data.data();
  tensor.bytes = data.size() * sizeof(float);
  // Allocated by TfLite and freed after the graph has run, before the asserts, so a failed run
  // does not leak it.
  tensor.dims = TfLiteIntArrayCreate(4);
  // Shape [1, 2, 1, 2]: two rows, one column, two channels. Row 0 is (0, 1), giving softmax 1 / (1
  // + e^-1); row 1 is (2, -1), giving 1 / (1 + e^3).
  const int dims[] = {1, 2, 1, 2};
  std::copy(dims, dims + 4, tensor.dims->data);
  cv::Mat mask;
  const absl::Status status = RunInNodeWithOptions(
      Options("flip_tensors_vertically: false"),
      [&](CalculatorContext* cc) -> absl::Status {
        ASSIGN_OR_RETURN(auto processor, SegmenterPostProcessorGl::Create(cc));
        ASSIGN_OR_RETURN(std::unique_ptr<GpuBuffer> out,
                         processor->Process(tensor, nullptr, nullptr));
        // Here the helper is opened only after Process, since only the read-back needs the GL
        // context.
        GlCalculatorHelper helper;
        RETURN_IF_ERROR(helper.Open(cc));
        return helper.RunInGlContext([&]() -> absl::Status {
          ASSIGN_OR_RETURN(cv::Mat rgba, ReadRgba(helper, *out, true));
          cv::extractChannel(rgba, mask, 0);
          return absl::OkStatus();
        });
      });
  TfLiteIntArrayFree(tensor.dims);
  ASSERT_TRUE(status.ok()) << status;
  ASSERT_EQ(mask.size(), cv::Size(1, 2));
  EXPECT_NEAR(mask.at<float>(0, 0), 1 / (1 + std::exp(-1.0f)), kTolerance);
  EXPECT_NEAR(mask.at<float>(1, 0), 1 / (1 + std::exp(3.0f)), kTolerance);
}

class SegmenterPostProcessingTest : public SegmentationGlTest {
 protected:
  // Runs the calculator on `tensors` (one vector per timestamp, sizes at the
  // timestamps listed in `sizes`); the sizes of the masks sent.
  absl::StatusOr<std::vector<std::pair<int, int>>> Run(
      const std::string& node, std::vector<std::vector<Tensor>> tensors,
      const std::map<int, std::pair<int, int>>& sizes = {}) {
    PacketsByStream inputs;
    for (size_t t = 0; t < tensors.size(); ++t) {
      inputs["tensors"].push_back(
          orvanta::MakePacket<std::vector<Tensor>>(std::move(tensors[t]))
              .At(orvanta::Timestamp(t)));
    }
    for (const auto& [t, size] : sizes) {
      inputs["size"].push_back(
          orvanta::MakePacket<std::pair<int, int>>(size).At(
              orvanta::Timestamp(t)));
    }
    ASSIGN_OR_RETURN(
        PacketsByStream out,
        RunGraph(absl::StrCat("input_stream: \"tensors\" "
                              "input_stream: \"size\" input_stream: \"mix\" "
                              "node { calculator: "
                              "\"kavemi.nubrix.SegmenterPostProcessing\" "
                              "output_stream: \"OUTPUT:mask\" ",
                              node, " }"),
                 inputs, {"mask"}));
    std::vector<std::pair<int, int>> masks;
    for (const orvanta::Packet& p : out["mask"]) {
      // Width first, matching the (width, height) pairs that callers send on the size stream.
      masks.emplace_back(p.Get<GpuBuffer>().width(),
                         p.Get<GpuBuffer>().height());
    }
    return masks;
  }
};

// `count` tensors of 4 rows by 6 columns, every element 0.5.
std::vector<Tensor> Tensors(int count, int channels) {
  std::vector<Tensor> tensors;
  for (int i = 0; i < count; ++i) {
    tensors.push_back(MakeTensor(4, 6, channels, [](int) { return 0.5f; }));
  }
  return tensors;
}

TEST_F(SegmenterPostProcessingTest, SendsAMaskPerTimestampWithASize) {
  std::vector<std::vector<Tensor>> frames;
  for (int t = 0; t < 3; ++t) frames.push_back(Tensors(1, 2));
  absl::StatusOr<std::vector<std::pair<int, int>>> masks =
      Run("input_stream: \"TENSORS:tensors\" "
          "input_stream: \"OUTPUT_SIZE:size\"",
          std::move(frames), {{0, {6, 4}}, {2, {12, 7}}});
  ASSERT_TRUE(masks.ok()) << masks.status();
  // No size at timestamp 1: no mask there.
  EXPECT_THAT(*masks, ::testing::ElementsAre(std::pair<int, int>(6, 4),
                                             std::pair<int, int>(12, 7)));
}

TEST_F(SegmenterPostProcessingTest, RefusesWithItsMessage) {
  struct Case {
    const char* node;
    int count;
    int channels;
    const char* message;
  };
  // Covers mix_ratio without MIX_CHANNEL, both tensor inputs connected, neither connected, two
  // tensors in one packet, the default softmax on one channel, and sigmoid on two.
  for (const Case& c : std::vector<Case>{
           {"input_stream: \"TENSORS:tensors\" options { "
            "[kavemi.nubrix.SegmenterPostProcessingCalculatorOptions.ext] { "
            "mix_ratio: 0.0000005 } }",
            1, 2, "MIX_CHANNEL is required if mix_ratio is specified."},
           {"input_stream: \"TENSORS:tensors\" "
            "input_stream: \"TENSORS_CPU:size\"",
            1, 2,
            "kInputTensorsCpu(cc).IsConnected() ^ "
            "kInputTensors(cc).IsConnected()"},
           {"input_stream: \"MIX_CHANNEL:mix\"", 1, 2,
            "kInputTensorsCpu(cc).IsConnected() ^ "
            "kInputTensors(cc).IsConnected()"},
           {"input_stream: \"TENSORS:tensors\"", 2, 2,
            "input_tensors.size() == 1"},
           {"input_stream: \"TENSORS:tensors\"", 1, 1,
            "SOFTMAX activation function only supports the tensor with 2 "
            "channels"},
           {"input_stream: \"TENSORS:tensors\" options { "
            "[kavemi.nubrix.SegmenterPostProcessingCalculatorOptions.ext] { "
            "activation_fn: SIGMOID } }",
            1, 2,
            "SIGMOID activation function only supports the tensor with 1 "
            "channel"},
       }) {
    SCOPED_TRACE(c.node);
    std::vector<std::vector<Tensor>> frames;
    frames.push_back(Tensors(c.count, c.channels));
    absl::StatusOr<std::vector<std::pair<int, int>>> masks =
        Run(c.node, std::move(frames));
    EXPECT_THAT(masks.status().message(), HasSubstr(c.message));
  }
}

TEST_F(SegmenterPostProcessingTest, TinyMixRatioNeedsButSkipsTheMixChannel) {
  std::vector<std::vector<Tensor>> frames;
  frames.push_back(Tensors(1, 1));
  absl::StatusOr<std::vector<std::pair<int, int>>> masks =
      Run("input_stream: \"TENSORS:tensors\" input_stream: \"MIX_CHANNEL:mix\" "
          "options { "
          "[kavemi.nubrix.SegmenterPostProcessingCalculatorOptions.ext] { "
          "mix_ratio: 0.0000005 activation_fn: NONE } }",
          std::move(frames));
  ASSERT_TRUE(masks.ok()) << masks.status();
  EXPECT_EQ(masks->size(), 1u);
}

}  // namespace
}  // namespace kavemi::nubrix
