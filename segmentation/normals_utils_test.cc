/*
 * Tests that ReadNormalsSpec takes each width and height from dimensions 2 and 1 of the single
 * input and output tensors, accepts 1- or 3-channel outputs, and turns malformed models into
 * internal errors with fixed messages. The Model helper builds a two-tensor model in which tensor
 * 0 is the input and tensor 1 the output, so each case edits it through those indices. A last test
 * parses the normals-related option messages as node option extensions and checks the values of
 * fields the text leaves unset.
 */
#include "compat/tflite/schema/schema_generated.h"
#include "segmentation/normals_utils.h"

#include <functional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "framework/calculator_options.pb.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "segmentation/environment_light_estimator_calculator.pb.h"
#include "segmentation/normals_gpu_options.pb.h"
#include "segmentation/normals_options.pb.h"
#include "segmentation/normals_postprocessing_calculator.pb.h"
#include "segmentation/tflite_flatbuffer_utils.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace research::nubrix::api {
namespace {

using ::orvanta::model_tools::ModelEditor;
using ::testing::HasSubstr;

// A model with one [1, 256, 192, 3] input and one [1, 128, 96, 3] output;
// `edit` changes it.
std::string Model(const std::function<void(ModelEditor&)>& edit = nullptr) {
  ModelEditor editor;
  editor.SetInputs({editor.AddTensor("image", tflite::TensorType_FLOAT32,
                                     {1, 256, 192, 3})});
  editor.SetOutputs({editor.AddTensor("normals", tflite::TensorType_FLOAT32,
                                      {1, 128, 96, 3})});
  // The edit runs after both tensors and the input and output lists are set, so it can replace any
  // of them before serialization.
  if (edit) edit(editor);
  return editor.Serialize();
}

// Goes through the span overload, which also verifies the raw bytes, as the garbage case below
// relies on.
absl::StatusOr<NormalsSpecV0> ReadBytes(const std::string& bytes) {
  return ReadNormalsSpec(absl::MakeConstSpan(bytes.data(), bytes.size()));
}

TEST(NormalsUtilsTest, ReadsTheSpecOfAModel) {
  for (int output_channels : {1, 3}) {
    SCOPED_TRACE(output_channels);
    absl::StatusOr<NormalsSpecV0> spec = ReadBytes(Model([&](ModelEditor& e) {
      // Tensor 1 is the output, so this sets its last dimension, the channel count, to 1 or 3.
      e.subgraph().tensors[1]->shape[3] = output_channels;
    }));
    ASSERT_TRUE(spec.ok()) << spec.status();
    // Width comes from dimension 2 and height from dimension 1: the [1, 256, 192, 3] input gives
    // 192 by 256 and the [1, 128, 96, c] output gives 96 by 128.
    EXPECT_EQ(spec->input_width, 192);
    EXPECT_EQ(spec->input_height, 256);
    EXPECT_EQ(spec->input_channels, 3);
    EXPECT_EQ(spec->output_width, 96);
    EXPECT_EQ(spec->output_height, 128);
    EXPECT_EQ(spec->output_channels, output_channels);
  }
}

// The Model overload takes an already verified model; VerifyAndGetModel supplies one from the same
// bytes.
TEST(NormalsUtilsTest, ModelFormReadsAVerifiedModel) {
  const std::string bytes = Model();
  absl::StatusOr<const tflite::Model*> model =
      VerifyAndGetModel(absl::MakeConstSpan(bytes.data(), bytes.size()));
  ASSERT_TRUE(model.ok()) << model.status();
  absl::StatusOr<NormalsSpecV0> spec = ReadNormalsSpec(**model);
  ASSERT_TRUE(spec.ok()) << spec.status();
  EXPECT_EQ(spec->input_width, 192);
  EXPECT_EQ(spec->output_height, 128);
}

// Each rejected model with the text it must carry; all are internal errors.
TEST(NormalsUtilsTest, RejectsWithItsMessage) {
  // Builds the default model with only the output's channel dimension replaced.
  auto output_channels = [](int channels) {
    return Model(
        [=](ModelEditor& e) { e.subgraph().tensors[1]->shape[3] = channels; });
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"empty", "", "Model data is empty."},
           {"garbage", "not a model at all", "Model verification failed."},
           {"no subgraphs",
            Model([](ModelEditor& e) { e.model().subgraphs.clear(); }),
            "Incorrect model - must have at least one subgraph."},
           {"no inputs", Model([](ModelEditor& e) { e.SetInputs({}); }),
            "Model must have only one input."},
           {"two inputs", Model([](ModelEditor& e) {
              // Both tensor indices become inputs, so the count check fails even though each index
              // exists.
              e.SetInputs({0, 1});
            }),
            "Model must have only one input."},
           // The input is checked before the output count.
           {"four-channel input, two outputs", Model([](ModelEditor& e) {
              e.subgraph().tensors[0]->shape[3] = 4;
              e.SetOutputs({1, 1});
            }),
            "Model input has to be 3 channels."},
           {"input of rank 3", Model([](ModelEditor& e) {
              // The shape still holds 256, 192 and 3, so only the rank check can reject it.
              e.subgraph().tensors[0]->shape = {256, 192, 3};
            }),
            "Incorrect model - input tensor must have 4 dimensions"},
           {"no outputs", Model([](ModelEditor& e) { e.SetOutputs({}); }),
            "Model must have only one output."},
           {"two outputs", Model([](ModelEditor& e) {
              e.SetOutputs({1, 1});
            }),
            "Model must have only one output."},
           {"output index out of range",
            Model([](ModelEditor& e) { e.SetOutputs({9}); }),
            "Incorrect model - output tensor index 9 is out of range."},
           {"output of rank 2", Model([](ModelEditor& e) {
              // The rank-2 output still ends in 3, so only the rank check can reject it.
              e.subgraph().tensors[1]->shape = {128, 3};
            }),
            "Incorrect model - output tensor must have 4 dimensions"},
           {"two-channel output", output_channels(2),
            "Model output has to be 1 or 3 channels."},
           {"four-channel output", output_channels(4),
            "Model output has to be 1 or 3 channels."},
       }) {
    // Every rejection must be kInternal and carry its message as a substring, so extra context
    // around the message is allowed.
    SCOPED_TRACE(c.name);
    absl::StatusOr<NormalsSpecV0> spec = ReadBytes(c.bytes);
    ASSERT_FALSE(spec.ok());
    EXPECT_EQ(spec.status().code(), absl::StatusCode::kInternal);
    EXPECT_THAT(spec.status().message(), HasSubstr(c.message));
  }
}

// A 1-channel input fails the input-channel check, whose message must contain the condition
// expression itself.
TEST(NormalsUtilsTest, ChecksNameTheFailedCondition) {
  absl::StatusOr<NormalsSpecV0> spec = ReadBytes(
      Model([](ModelEditor& e) { e.subgraph().tensors[0]->shape[3] = 1; }));
  ASSERT_FALSE(spec.ok());
  EXPECT_THAT(spec.status().message(), HasSubstr("input_channels == 3"));
}

// The option messages as graph configurations set them, by extension.
TEST(NormalsOptionsTest, ParseAsNodeOptionsWithTheirDefaults) {
  // All four extensions live in one CalculatorOptions, the way a node's options block holds them
  // in a graph configuration.
  kavemi::CalculatorOptions options;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"pb(
        [kavemi.nubrix.NormalsOptions.ext] {
          model_path: "normals.tflite"
          inference_delegate { gpu {} }
        }
        [kavemi.nubrix.NormalsGpuOptions.ext] { gpu_origin: TOP_LEFT }
        [kavemi.nubrix.NormalsPostProcessingCalculatorOptions.ext] {
          output_width: 64
        }
        [kavemi.EnvironmentLightEstimatorCalculatorOptions.ext] {
          model_path: "light.tflite"
        }
      )pb",
      &options));
  const auto& normals =
      options.GetExtension(kavemi::nubrix::NormalsOptions::ext);
  EXPECT_EQ(normals.model_path(), "normals.tflite");
  // Fields not in the text keep their defaults: use_optimal_output_size reads false here, and
  // flip_tensors_vertically reads true below.
  EXPECT_FALSE(normals.use_optimal_output_size());
  EXPECT_TRUE(normals.inference_delegate().has_gpu());
  EXPECT_EQ(
      options.GetExtension(kavemi::nubrix::NormalsGpuOptions::ext).gpu_origin(),
      kavemi::GpuOrigin::TOP_LEFT);
  const auto& post = options.GetExtension(
      kavemi::nubrix::NormalsPostProcessingCalculatorOptions::ext);
  EXPECT_TRUE(post.has_output_width());
  // Only the width was given, so the height must report as absent; readers can tell an unset
  // height from one set to its default.
  EXPECT_FALSE(post.has_output_height());
  EXPECT_TRUE(post.flip_tensors_vertically());
  EXPECT_EQ(
      options
          .GetExtension(kavemi::EnvironmentLightEstimatorCalculatorOptions::ext)
          .model_path(),
      "light.tflite");
  // A fresh NormalsOptions has no delegate; the one above exists only because the text set it.
  EXPECT_FALSE(kavemi::nubrix::NormalsOptions().has_inference_delegate());
}

}  // namespace
}  // namespace research::nubrix::api
