#include "compat/tflite/schema/schema_generated.h"
#include "relighting/stand_in_models.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/interpreter.h"
#include "compat/tflite/interpreter_builder.h"
#include "compat/tflite/model.h"
#include "gtest/gtest.h"
#include "testing/data_dir.h"

namespace orvanta::model_tools {
namespace {

constexpr int kWidth = 256;
constexpr int kHeight = 144;

// Input value of channel c at (x, y): distinct per channel and position.
float InputValue(int x, int y, int c) {
  // Linear in x and y with a slope per channel, so a swapped channel or flipped axis changes the
  // block means; e.g. channel 0 at (128, 72) gives 0.125 + 0.05 = 0.175, and no value exceeds
  // about 0.85.
  return (c + 1) * 0.25f * (x / float{kWidth}) + 0.1f * (y / float{kHeight});
}

// Runs `bytes` through the runtime on a `height` x `width` image of
// `input_value`; the output, with its shape.
std::vector<float> RunModel(
    const std::string& bytes, std::vector<int>* shape, int height = kHeight,
    int width = kWidth,
    const std::function<float(int x, int y, int c)>& input_value = InputValue) {
  // A model that fails to parse, or an input of another size, returns an empty vector with `shape`
  // unset, which the callers' shape assertions then report.
  auto model =
      tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size());
  EXPECT_NE(model, nullptr);
  if (model == nullptr) return {};
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
  EXPECT_EQ(tflite::InterpreterBuilder(*model, resolver)(&interpreter),
            kTfLiteOk);
  EXPECT_EQ(interpreter->AllocateTensors(), kTfLiteOk);
  const TfLiteTensor* input = interpreter->input_tensor(0);
  // The byte check keeps the fill loop below from writing past an input buffer of another size.
  EXPECT_EQ(input->bytes, sizeof(float) * width * height * 3);
  if (input->bytes != sizeof(float) * width * height * 3) return {};
  float* in = interpreter->typed_input_tensor<float>(0);
  // NHWC order: channel c of pixel (x, y) is at (y * width + x) * 3 + c.
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c)
        in[(y * width + x) * 3 + c] = input_value(x, y, c);
    }
  }
  EXPECT_EQ(interpreter->Invoke(), kTfLiteOk);
  const TfLiteTensor* out = interpreter->output_tensor(0);
  // Output dims are copied out so that tests can check the shape before indexing.
  shape->assign(out->dims->data, out->dims->data + out->dims->size);
  const float* values = interpreter->typed_output_tensor<float>(0);
  return std::vector<float>(values, values + out->bytes / sizeof(float));
}

TEST(StandInModelsTest, OutputsAreConstantOrFollowTheInput) {
  struct Case {
    const char* name;
    ModelEditor editor;
    int channels;
    // Expected output channel c at output pixel (x, y).
    std::function<float(int x, int y, int c)> expected;
  };
  // Expected output of a following model: the mean, in input channel c, of the 2 x 2 input block
  // whose top-left corner is (2x, 2y); albedo only asks for c = 0, the red channel.
  auto block_mean = [](int x, int y, int c) {
    return (InputValue(2 * x, 2 * y, c) + InputValue(2 * x + 1, 2 * y, c) +
            InputValue(2 * x, 2 * y + 1, c) +
            InputValue(2 * x + 1, 2 * y + 1, c)) /
           4;
  };
  // Each case builds its own editor; the constant cases must hold at every pixel whatever
  // InputValue gives.
  for (Case& c : std::vector<Case>{
           {"normals", MakeNormalsStandIn(StandInOutput::kConstant), 3,
            [](int, int, int c) { return c == 2 ? 1.0f : 0.5f; }},
           {"albedo", MakeAlbedoStandIn(StandInOutput::kConstant), 1,
            [](int, int, int) { return 1.0f; }},
           {"normals following",
            MakeNormalsStandIn(StandInOutput::kFollowsInput), 3, block_mean},
           {"albedo following", MakeAlbedoStandIn(StandInOutput::kFollowsInput),
            1, block_mean},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<int> shape;
    const std::vector<float> out = RunModel(c.editor.Serialize(), &shape);
    // 144 x 256 in 2 x 2 blocks gives 72 x 128.
    ASSERT_EQ(shape, (std::vector<int>{1, 72, 128, c.channels}));
    ASSERT_EQ(out.size(), 72u * 128 * c.channels);
    for (int y = 0; y < 72; ++y) {
      for (int x = 0; x < 128; ++x) {
        for (int k = 0; k < c.channels; ++k) {
          // 1e-5 allows for float rounding in the convolution sums.
          ASSERT_NEAR(out[(y * 128 + x) * c.channels + k], c.expected(x, y, k),
                      1e-5)
              << x << "," << y << " channel " << k;
        }
      }
    }
  }
}

// The light stand-in's probe is 4 x the 8 x 8 block mean of the crop: zero
// for mid-grey, positive where the crop is brighter.
TEST(StandInModelsTest, LightProbeFollowsTheCropBrightness) {
  // Left half of the crop bright (0.5), right half dark (-0.5); channels
  // slightly apart so that channel order shows.
  auto crop = [](int x, int y, int c) {
    // y / 8 is integer division and 128 is a multiple of 8, so each 8 x 8 block is uniform and its
    // mean equals its top-left value; e.g. block (0, 1), channel 1 is 0.5 * 0.9 + 0.001 = 0.451,
    // expected 1.804.
    return (x < 128 ? 0.5f : -0.5f) * (1.0f - 0.1f * c) + 0.001f * (y / 8);
  };
  std::vector<int> shape;
  const std::vector<float> out =
      RunModel(MakeLightStandIn().Serialize(), &shape, 256, 256, crop);
  ASSERT_EQ(shape, (std::vector<int>{1, 32, 32, 3}));
  ASSERT_EQ(out.size(), 32u * 32 * 3);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      for (int c = 0; c < 3; ++c) {
        // Block columns x >= 16 start at pixel 128, in the dark half, so channel 0 there expects 4
        // * -0.5 = -2.
        ASSERT_NEAR(out[(y * 32 + x) * 3 + c], 4 * crop(8 * x, 8 * y, c), 1e-5)
            << x << "," << y << " channel " << c;
      }
    }
  }
}

// The classifier stand-in keeps the real model's tensors and metadata, and
// its scores follow the image: a red and a blue image score differently.
TEST(StandInModelsTest, ClassifierStandInKeepsTheInterface) {
  // A uint8-quantized classifier with a [1, N] output, so the quantized branch of
  // MakeClassifierStandIn runs.
  absl::StatusOr<ModelEditor> real =
      ModelEditor::FromBytes(testdata::ReadFileOrEmpty(
          testdata::DataPath("models/mobilenet_v2_1.0_224_quant.tflite")));
  ASSERT_TRUE(real.ok()) << real.status();
  // An extra entry with bytes the test chose, so that the copy can be checked by content.
  real->SetMetadata("TFLITE_METADATA", "classifier metadata");
  absl::StatusOr<ModelEditor> stand_in = MakeClassifierStandIn(*real);
  ASSERT_TRUE(stand_in.ok()) << stand_in.status();

  const std::string bytes = stand_in->Serialize();
  auto model =
      tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size());
  ASSERT_NE(model, nullptr);
  // Every metadata entry of the real model, with its bytes.
  const tflite::Model& m = *model->GetModel();
  ASSERT_NE(m.metadata(), nullptr);
  std::vector<std::pair<std::string, std::string>> entries;
  // Reads the serialized model back with the flatbuffer accessors, not ModelEditor, in stored
  // order.
  for (const tflite::Metadata* entry : *m.metadata()) {
    const flatbuffers::Vector<uint8_t>* data =
        m.buffers()->Get(entry->buffer())->data();
    entries.emplace_back(entry->name()->str(),
                         data == nullptr
                             ? std::string()
                             : std::string(data->begin(), data->end()));
  }
  std::vector<std::pair<std::string, std::string>> expected_entries;
  for (const auto& entry : real->model().metadata) {
    const std::vector<uint8_t>& data =
        real->model().buffers[entry->buffer]->data;
    expected_entries.emplace_back(entry->name,
                                  std::string(data.begin(), data.end()));
  }
  // Same names, bytes and order as the real model's entries.
  EXPECT_EQ(entries, expected_entries);
  EXPECT_NE(std::find(entries.begin(), entries.end(),
                      std::pair<std::string, std::string>(
                          "TFLITE_METADATA", "classifier metadata")),
            entries.end());

  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
  ASSERT_EQ(tflite::InterpreterBuilder(*model, resolver)(&interpreter),
            kTfLiteOk);
  ASSERT_EQ(interpreter->AllocateTensors(), kTfLiteOk);
  const tflite::SubGraphT& g = real->subgraph();
  // Pairs each interpreter tensor with the real model's tensor it must match.
  for (const auto& [tensor, real_index] :
       {std::pair{interpreter->input_tensor(0), g.inputs[0]},
        std::pair{interpreter->output_tensor(0), g.outputs[0]}}) {
    const tflite::TensorT& expected = *g.tensors[real_index];
    SCOPED_TRACE(expected.name);
    EXPECT_EQ(tensor->name, expected.name);
    EXPECT_EQ(tensor->type, kTfLiteUInt8);
    EXPECT_EQ(std::vector<int>(tensor->dims->data,
                               tensor->dims->data + tensor->dims->size),
              expected.shape);
    EXPECT_EQ(tensor->params.scale, expected.quantization->scale[0]);
    EXPECT_EQ(tensor->params.zero_point, expected.quantization->zero_point[0]);
  }

  auto scores = [&](int bright_channel) {
    uint8_t* in = interpreter->typed_input_tensor<uint8_t>(0);
    for (size_t i = 0; i < interpreter->input_tensor(0)->bytes; ++i) {
      // Inputs are NHWC with three channels, so i % 3 is the channel; the chosen channel gets 255
      // and the others 0.
      in[i] = i % 3 == static_cast<size_t>(bright_channel) ? 255 : 0;
    }
    EXPECT_EQ(interpreter->Invoke(), kTfLiteOk);
    const uint8_t* out = interpreter->typed_output_tensor<uint8_t>(0);
    // One uint8 score per class.
    return std::vector<uint8_t>(out,
                                out + interpreter->output_tensor(0)->bytes);
  };
  const std::vector<uint8_t> red = scores(0);
  // Red and blue give different channel means, and each class weighs the channels differently, so
  // some score changes.
  EXPECT_NE(red, scores(2));
  // Not every class may share one score, or the scores would not tell images apart.
  EXPECT_NE(std::count(red.begin(), red.end(), red[0]),
            static_cast<std::ptrdiff_t>(red.size()));

  // Not a classifier: the light stand-in's output is an image.
  ModelEditor light = MakeLightStandIn();
  // Its float [1, 256, 256, 3] input passes the checks, but its [1, 32, 32, 3] output is not
  // two-dimensional.
  EXPECT_EQ(MakeClassifierStandIn(light).status().code(),
            absl::StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace orvanta::model_tools
