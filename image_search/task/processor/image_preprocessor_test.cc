/*
 * Tests ImagePreprocessor against small classifier models built in memory. Load builds a model
 * from a spec, starts its interpreter and creates a preprocessor on input 0, keeping the engine
 * beside the result. The cases cover metadata errors found at creation, the in-place path for
 * upright RGB frames with and without row padding, rotation, cropping and stretching a region,
 * resizing dynamic inputs, and float normalisation with one or three values, including a zero std.
 */
#include "image_search/task/processor/image_preprocessor.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "image_search/task/core/tflite_engine.h"
#include "image_search/task/testing/support_status.h"
#include "image_search/task/testing/test_models.h"
#include "image_search/task/vision/utils/frame_buffer_common_utils.h"

namespace tflite::task::processor {
namespace {

using ::testing::ElementsAre;
using ::testing::Each;
using ::testing::FloatEq;
using ::testing::HasSubstr;
using ::tflite::task::testing::BuildClassifierModel;
using ::tflite::task::testing::SupportStatus;
using ::tflite::task::testing::ClassifierModelSpec;
using ::tflite::task::vision::FrameBuffer;

// Input metadata: one tensor with the given process units / content.
std::string InputMetadata(const std::string& input_tensor_json) {
  // Wraps one input tensor's metadata in a single subgraph whose only output entry is empty.
  return R"({"name": "test", "subgraph_metadata": [{"input_tensor_metadata": [)" +
         input_tensor_json + R"(], "output_tensor_metadata": [{}]}]})";
}

// Adds a NormalizationOptions process unit; mean and std are passed as JSON array text such as
// "[1, 2]".
std::string Normalization(const std::string& mean, const std::string& std) {
  return InputMetadata(
      R"({"name": "image", "process_units": [{"options_type": "NormalizationOptions", "options": {"mean": )" +
      mean + R"(, "std": )" + std + "}}]}");
}

// The engine is declared first so it is destroyed after the preprocessor, which was created from a
// raw pointer to it.
struct Loaded {
  std::unique_ptr<core::TfLiteEngine> engine;
  absl::StatusOr<std::unique_ptr<ImagePreprocessor>> preprocessor;
};

Loaded Load(const ClassifierModelSpec& spec) {
  // The null preprocessor is only a placeholder until Create runs below.
  Loaded loaded{std::make_unique<core::TfLiteEngine>(), nullptr};
  const std::string model = BuildClassifierModel(spec);
  // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(
      loaded.engine->BuildModelFromFlatBuffer(model.data(), model.size()).ok());
  EXPECT_TRUE(loaded.engine->InitInterpreter().ok());
  loaded.preprocessor = ImagePreprocessor::Create(loaded.engine.get(), {0});
  return loaded;
}

ClassifierModelSpec Spec(int width, int height) {
  ClassifierModelSpec spec;
  spec.width = width;
  spec.height = height;
  spec.bias = {0.5f};
  return spec;
}

optarin::BoundingBox Box(int x, int y, int w, int h) {
  optarin::BoundingBox box;
  box.set_origin_x(x);
  box.set_origin_y(y);
  box.set_width(w);
  box.set_height(h);
  return box;
}

TEST(ImageTensorSpecsTest, ChecksTheInputTensor) {
  // The default spec gives a uint8 input with no normalisation.
  Loaded ok = Load(Spec(224, 224));
  ASSERT_TRUE(ok.preprocessor.ok()) << ok.preprocessor.status();
  const vision::ImageTensorSpecs& specs = (*ok.preprocessor)->GetInputSpecs();
  EXPECT_EQ(specs.image_width, 224);
  EXPECT_EQ(specs.image_height, 224);
  EXPECT_EQ(specs.tensor_type, kTfLiteUInt8);
  EXPECT_FALSE(specs.normalization_options.has_value());

  struct Case {
    std::string name;
    ClassifierModelSpec spec;
    absl::StatusCode code;
    std::string message;
    std::string payload;
  };
  ClassifierModelSpec float_without_normalization = Spec(4, 4);
  float_without_normalization.quantized = false;
  ClassifierModelSpec not_image = Spec(4, 4);
  not_image.metadata_json = InputMetadata(
      R"({"name": "features", "content": {"content_properties_type": "FeatureProperties", "content_properties": {}}})");
  ClassifierModelSpec not_rgb = Spec(4, 4);
  not_rgb.metadata_json = InputMetadata(
      R"({"content": {"content_properties_type": "ImageProperties", "content_properties": {"color_space": "GRAYSCALE"}}})");
  ClassifierModelSpec bad_normalization = Spec(4, 4);
  bad_normalization.metadata_json = Normalization("[1, 2]", "[1, 2]");
  ClassifierModelSpec uneven_normalization = Spec(4, 4);
  uneven_normalization.metadata_json = Normalization("[1, 2, 3]", "[1]");
  // Each case gives the status code, message and payload that a failing Create must return.
  for (const Case& c : std::vector<Case>{
           {"float without normalization", float_without_normalization,
            absl::StatusCode::kNotFound,
            "Input tensor has type kTfLiteFloat32: it requires specifying "
            "NormalizationOptions metadata to preprocess input images.",
            "208"},
           {"feature content", not_image, absl::StatusCode::kInvalidArgument,
            "Expected ImageProperties for tensor features, got "
            "FeatureProperties.",
            "209"},
           {"grayscale", not_rgb, absl::StatusCode::kInvalidArgument,
            "Only RGB color space is supported for now.", "2"},
           {"two values", bad_normalization, absl::StatusCode::kInvalidArgument,
            "NormalizationOptions: only 1 or 3 mean and std values are "
            "supported, got 2.",
            "204"},
           {"uneven", uneven_normalization, absl::StatusCode::kInvalidArgument,
            "NormalizationOptions: expected mean and std of same dimension, "
            "got 3 and 1.",
            "204"},
       }) {
    SCOPED_TRACE(c.name);
    Loaded loaded = Load(c.spec);
    ASSERT_FALSE(loaded.preprocessor.ok());
    EXPECT_EQ(loaded.preprocessor.status().code(), c.code);
    EXPECT_EQ(loaded.preprocessor.status().message(), c.message);
    EXPECT_EQ(SupportStatus(loaded.preprocessor.status()), c.payload);
  }
}

TEST(ImagePreprocessorTest, CopiesUprightRgbFramesStraight) {
  Loaded loaded = Load(Spec(4, 2));
  ASSERT_TRUE(loaded.preprocessor.ok());
  ImagePreprocessor& preprocessor = **loaded.preprocessor;
  std::vector<uint8_t> pixels(4 * 2 * 3);
  // Each byte holds its own index, so any misplaced byte is easy to spot.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = i;
  auto frame = vision::CreateFromRgbRawBuffer(pixels.data(), {4, 2});
  // A whole, upright 4x2 RGB frame that matches the input takes the in-place path.
  EXPECT_FALSE(preprocessor.IsImagePreprocessingNeeded(*frame, Box(0, 0, 4, 2)));
  ASSERT_TRUE(preprocessor.Preprocess(*frame, Box(0, 0, 4, 2)).ok());
  const uint8_t* input =
      loaded.engine->interpreter()->typed_input_tensor<uint8_t>(0);
  EXPECT_EQ(std::vector<uint8_t>(input, input + pixels.size()), pixels);

  // Padded rows are copied without their padding.
  std::vector<uint8_t> padded(16 * 2, 0xEE);
  std::copy(pixels.begin(), pixels.begin() + 12, padded.begin());
  // The second row starts at byte 16, after the first row's padding.
  std::copy(pixels.begin() + 12, pixels.end(), padded.begin() + 16);
  auto padded_frame = vision::CreateFromRgbRawBuffer(
      padded.data(), {4, 2}, FrameBuffer::Orientation::kTopLeft, absl::Now(),
      {16, 3});
  EXPECT_FALSE(
      preprocessor.IsImagePreprocessingNeeded(*padded_frame, Box(0, 0, 4, 2)));
  ASSERT_TRUE(preprocessor.Preprocess(*padded_frame, Box(0, 0, 4, 2)).ok());
  // The tensor holds the same 24 bytes, with no filler.
  EXPECT_EQ(std::vector<uint8_t>(input, input + pixels.size()), pixels);
  // A rotated frame is always preprocessed.
  auto rotated = vision::CreateFromRgbRawBuffer(
      pixels.data(), {4, 2}, FrameBuffer::Orientation::kBottomRight);
  EXPECT_TRUE(preprocessor.IsImagePreprocessingNeeded(*rotated, Box(0, 0, 4, 2)));
  ASSERT_TRUE(preprocessor.Preprocess(*rotated, Box(0, 0, 4, 2)).ok());
  // Pixel 7, the last pixel, starts at byte 7 * 3 = 21.
  EXPECT_EQ(input[0], pixels[21]);  // the last pixel comes first
}

TEST(ImagePreprocessorTest, StretchesRegionToTheInput) {
  Loaded loaded = Load(Spec(8, 8));
  ASSERT_TRUE(loaded.preprocessor.ok());
  // A 40x30 grey frame with a red 20x10 block at (10, 10).
  std::vector<uint8_t> pixels(40 * 30 * 3, 100);
  for (int y = 10; y < 20; ++y) {
    for (int x = 10; x < 30; ++x) {
      uint8_t* p = &pixels[(y * 40 + x) * 3];
      p[0] = 250, p[1] = 0, p[2] = 0;
    }
  }
  auto frame = vision::CreateFromRgbRawBuffer(pixels.data(), {40, 30});
  // The region covers exactly the red block, so every pixel of the 8x8 input should come out red.
  ASSERT_TRUE((*loaded.preprocessor)->Preprocess(*frame, Box(10, 10, 20, 10)).ok());
  const uint8_t* input =
      loaded.engine->interpreter()->typed_input_tensor<uint8_t>(0);
  // 64 = 8 * 8 output pixels; the red and green channels are checked for each.
  for (int i = 0; i < 64; ++i) {
    // libyuv's bilinear scaler may round a flat area down a little.
    EXPECT_NEAR(input[i * 3], 250, 3) << i;
    EXPECT_EQ(input[i * 3 + 1], 0) << i;
  }
  // A region reaching past the frame is refused.
  EXPECT_EQ((*loaded.preprocessor)->Preprocess(*frame, Box(30, 0, 20, 10)).message(),
            "Invalid crop coordinates.");
}

TEST(ImagePreprocessorTest, ResizesDynamicInputsToTheRegion) {
  ClassifierModelSpec spec = Spec(1, 1);
  // -1 makes height and width dynamic, so the 1x1 size the model was built with is replaced at run
  // time.
  spec.input_signature = {1, -1, -1, 3};
  Loaded loaded = Load(spec);
  ASSERT_TRUE(loaded.preprocessor.ok()) << loaded.preprocessor.status();
  std::vector<uint8_t> pixels(400 * 300 * 3, 7);
  auto frame = vision::CreateFromRgbRawBuffer(pixels.data(), {400, 300});
  // A 320x240 region reshapes the tensor to {1, 240, 320, 3} and updates the specs to match.
  ASSERT_TRUE((*loaded.preprocessor)->Preprocess(*frame, Box(0, 0, 320, 240)).ok());
  const TfLiteTensor* input = loaded.engine->interpreter()->input_tensor(0);
  EXPECT_THAT(std::vector<int>(input->dims->data, input->dims->data + 4),
              ElementsAre(1, 240, 320, 3));
  EXPECT_EQ((*loaded.preprocessor)->GetInputSpecs().image_width, 320);
  EXPECT_EQ((*loaded.preprocessor)->GetInputSpecs().image_height, 240);
}

TEST(ImagePreprocessorTest, NormalizesFloatInputs) {
  ClassifierModelSpec spec = Spec(2, 1);
  spec.quantized = false;
  spec.metadata_json = Normalization("[127.5]", "[127.5]");
  Loaded one = Load(spec);
  ASSERT_TRUE(one.preprocessor.ok()) << one.preprocessor.status();
  // Black then white: (0 - 127.5) / 127.5 = -1 and (255 - 127.5) / 127.5 = 1.
  std::vector<uint8_t> pixels = {0, 0, 0, 255, 255, 255};
  auto frame = vision::CreateFromRgbRawBuffer(pixels.data(), {2, 1});
  ASSERT_TRUE((*one.preprocessor)->Preprocess(*frame, Box(0, 0, 2, 1)).ok());
  const float* input = one.engine->interpreter()->typed_input_tensor<float>(0);
  EXPECT_THAT(std::vector<float>(input, input + 6),
              ElementsAre(-1, -1, -1, 1, 1, 1));

  spec.metadata_json = Normalization("[0, 10, 20]", "[1, 2, 4]");
  Loaded three = Load(spec);
  ASSERT_TRUE(three.preprocessor.ok());
  // Per channel: 10/1 = 10, (20-10)/2 = 5, (40-20)/4 = 5, then 1/1, (12-10)/2 and (24-20)/4, which
  // all give 1.
  std::vector<uint8_t> values = {10, 20, 40, 1, 12, 24};
  auto frame3 = vision::CreateFromRgbRawBuffer(values.data(), {2, 1});
  ASSERT_TRUE((*three.preprocessor)->Preprocess(*frame3, Box(0, 0, 2, 1)).ok());
  input = three.engine->interpreter()->typed_input_tensor<float>(0);
  EXPECT_THAT(std::vector<float>(input, input + 6),
              ElementsAre(FloatEq(10), FloatEq(5), FloatEq(5), FloatEq(1),
                          FloatEq(1), FloatEq(1)));

  // A zero std passes Create but is refused by Preprocess; the 2x1 frame from the first case is
  // reused.
  spec.metadata_json = Normalization("[0]", "[0]");
  Loaded zero = Load(spec);
  ASSERT_TRUE(zero.preprocessor.ok());
  EXPECT_THAT(
      std::string((*zero.preprocessor)->Preprocess(*frame, Box(0, 0, 2, 1)).message()),
      HasSubstr("NormalizationOptions.std_values can't be 0."));
}

}  // namespace
}  // namespace tflite::task::processor
