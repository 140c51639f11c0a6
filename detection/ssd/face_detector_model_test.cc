// The adapted face detector against the public model it comes from, and
// its import into the GPU engine.

#include <cmath>
#include <string>
#include <vector>

#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/model.h"
#include "compat/tflite/schema/schema_generated.h"
#include "detection/ssd/face_detector_recipe_for_test.h"
#include "detection/ssd/ssd_model_utils.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "sorvane/common/model.h"
#include "sorvane/common/model_builder.h"
#include "testing/data_dir.h"

namespace kavemi::nubrix::ssd_testing {
namespace {

// Reads the adapted model from the path the build defines; an empty string means the file could
// not be read, and each test asserts against that.
std::string AdaptedModel() {
  return orvanta::testdata::ReadFileOrEmpty(ORV_FACE_DETECTOR_MODEL);
}

// The photograph stretched to the model input, as (x - 127) / 128.
std::vector<float> PhotoInput(const std::string& name) {
  const cv::Mat bgr = cv::imread(orvanta::testdata::DataPath("images/" + name),
                                 cv::IMREAD_COLOR);
  // A missing image records a failure and yields an empty input instead of resizing an empty
  // matrix.
  EXPECT_FALSE(bgr.empty());
  if (bgr.empty()) return {};
  cv::Mat rgb;
  // The image is stretched, not letterboxed, so its aspect ratio is not kept; INTER_AREA averages
  // the source pixels each output pixel covers.
  cv::resize(bgr, rgb, cv::Size(kFaceWidth, kFaceHeight), 0, 0, cv::INTER_AREA);
  cv::cvtColor(rgb, rgb, cv::COLOR_BGR2RGB);
  // The resized matrix is newly allocated and therefore continuous, which lets the loop walk it as
  // one interleaved array of 320 × 240 × 3 = 230400 bytes.
  std::vector<float> input(rgb.total() * 3);
  for (size_t i = 0; i < input.size(); ++i) {
    // Byte 0 maps to (0 - 127) / 128 = -0.9921875 and byte 255 maps to 1.0, the range the metadata
    // must declare.
    input[i] = (rgb.data[i] - 127.0f) / 128.0f;
  }
  return input;
}

TEST(FaceDetectorModelTest, CarriesVersionOneMetadata) {
  const std::string bytes = AdaptedModel();
  ASSERT_FALSE(bytes.empty());
  SsdModelSpec spec;
  ASSERT_TRUE(
      ReadSsdSpec(absl::MakeConstSpan(bytes.data(), bytes.size()), &spec).ok());
  EXPECT_EQ(spec.input_width, kFaceWidth);
  EXPECT_EQ(spec.input_height, kFaceHeight);
  EXPECT_FLOAT_EQ(spec.range_min, -0.9921875f);
  EXPECT_FLOAT_EQ(spec.range_max, 1.0f);
  EXPECT_FLOAT_EQ(spec.output.nms_iou_threshold, 0.3f);
  ASSERT_EQ(spec.output.classifications.size(), 1u);
  EXPECT_TRUE(spec.output.classifications[0].keypoint_indices.empty());

  // The first metadata entry names a buffer, and that buffer's bytes are read as the face detector
  // metadata table.
  const tflite::Model* model = tflite::GetModel(bytes.data());
  const auto* metadata = flatbuffers::GetRoot<
      research::nubrix::api::fb::FaceDetectorMetadata>(
      model->buffers()->Get(model->metadata_buffer()->Get(0))->data()->data());
  EXPECT_FLOAT_EQ(metadata->score_threshold(), 0.6f);
  EXPECT_EQ(metadata->num_keypoints(), 0);
  const auto* v1 = metadata->output_spec()->v1_spec();
  // At 320 × 240 these give grids of 40 × 30, 20 × 15, 10 × 8 and 5 × 4 cells, so 1200 × 3 + 300 ×
  // 2 + 80 × 2 + 20 × 3 = 4420 rows, which is kFaceRows.
  EXPECT_THAT(std::vector<int>(v1->strides()->begin(), v1->strides()->end()),
              ::testing::ElementsAre(8, 16, 32, 64));
  EXPECT_THAT(
      std::vector<int>(v1->num_anchors()->begin(), v1->num_anchors()->end()),
      ::testing::ElementsAre(3, 2, 2, 3));
}

TEST(FaceDetectorModelTest, OnlyConstantShapesAndTheGpuEngineImportsIt) {
  const std::string bytes = AdaptedModel();
  ASSERT_FALSE(bytes.empty());
  std::unique_ptr<tflite::ModelT> model = tflite::UnPackModel(bytes.data());
  const tflite::SubGraphT& g = *model->subgraphs[0];
  for (const auto& op : g.operators) {
    const tflite::OperatorCodeT& code =
        *model->operator_codes[op->opcode_index];
    // In the TFLite schema, codes below 127 sit in the deprecated byte field and newer ones in the
    // wide field, so the larger of the two is the operator.
    const auto builtin = static_cast<tflite::BuiltinOperator>(
        std::max<int>(code.builtin_code, code.deprecated_builtin_code));
    // These operators compute shapes at run time; the test requires that no node of the graph does
    // so.
    EXPECT_THAT(builtin, ::testing::Not(::testing::AnyOf(
                             tflite::BuiltinOperator_SHAPE,
                             tflite::BuiltinOperator_GATHER,
                             tflite::BuiltinOperator_STRIDED_SLICE,
                             tflite::BuiltinOperator_PACK)))
        << tflite::EnumNameBuiltinOperator(builtin);
    if (builtin == tflite::BuiltinOperator_RESHAPE) {
      // The target shape is a constant, not computed at run time.
      ASSERT_EQ(op->inputs.size(), 2u);
      // Buffer 0 is the empty placeholder in the TFLite format, so a constant target shape must
      // live in another buffer that holds data.
      EXPECT_NE(g.tensors[op->inputs[1]]->buffer, 0u);
      EXPECT_FALSE(
          model->buffers[g.tensors[op->inputs[1]]->buffer]->data.empty());
    }
  }
  auto flatbuffer =
      tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size());
  ASSERT_NE(flatbuffer, nullptr);
  tflite::ops::builtin::BuiltinOpResolver resolver;
  sorvane::GraphFloat32 graph;
  const absl::Status imported =
      sorvane::BuildFromFlatBuffer(*flatbuffer, resolver, &graph);
  EXPECT_TRUE(imported.ok()) << imported;
  // The two outputs are the box tensor and the score tensor, in the order the last test reads
  // them.
  EXPECT_EQ(graph.outputs().size(), 2u);
}

// Boxes (x * 320 - anchor x, y * 240 - anchor y, w * 320, h * 240) and
// face-minus-background logits, from the raw model's outputs on the same
// input.
TEST(FaceDetectorModelTest, OutputsAreTheRecipeOnTheRawOutputs) {
  const std::string raw_bytes = orvanta::testdata::ReadFileOrEmpty(
      orvanta::testdata::DataPath("models/face_detector_slim_320x240.tflite"));
  const std::string adapted_bytes = AdaptedModel();
  ASSERT_FALSE(raw_bytes.empty());
  ASSERT_FALSE(adapted_bytes.empty());
  // hot_dog.jpg has no face, so for it only the agreement of the values is checked, not the face
  // count.
  for (const char* photo : {"face.jpg", "grace_hopper.bmp", "hot_dog.jpg"}) {
    SCOPED_TRACE(photo);
    const std::vector<float> input = PhotoInput(photo);
    const RawOutputs raw = RunRawFaceModel(raw_bytes, input);
    const std::vector<std::vector<float>> adapted =
        orvanta::tflite_for_test::RunFloatModel(adapted_bytes, input);
    ASSERT_EQ(adapted.size(), 2u);
    // Each row has four box values and one logit, where the raw model has four regressions and two
    // softmax columns.
    ASSERT_EQ(adapted[0].size(), 4u * kFaceRows);
    ASSERT_EQ(adapted[1].size(), 1u * kFaceRows);
    const std::vector<RecipeRow> rows = DecodeRecipe(raw);
    const std::vector<Prior> priors = RecipePriors();
    double worst_box = 0, worst_score = 0;
    int faces = 0;
    for (int i = 0; i < kFaceRows; ++i) {
      const RecipeRow& r = rows[i];
      // The recipe box is relative to the input; scaled to pixels and offset by the row's anchor,
      // it should equal what the adapted model emits.
      const double expected[4] = {r.cx * kFaceWidth - priors[i].anchor_x,
                                  r.cy * kFaceHeight - priors[i].anchor_y,
                                  r.w * kFaceWidth, r.h * kFaceHeight};
      for (int k = 0; k < 4; ++k) {
        // Relative to the magnitude: float carries about 7 digits.
        worst_box =
            std::max(worst_box, std::abs(adapted[0][4 * i + k] - expected[k]) /
                                    std::max(1.0, std::abs(expected[k])));
      }
      // With two softmax classes, the face probability equals the sigmoid of the logit difference,
      // so the sigmoid of the adapted output is compared with that probability directly.
      const double sigmoid = 1.0 / (1.0 + std::exp(-adapted[1][i]));
      worst_score = std::max(worst_score, std::abs(sigmoid - r.score));
      // 0.6 is the score threshold the metadata carries.
      faces += r.score > 0.6;
    }
    // Boxes are bounded relative to their magnitude (at least 1) and scores absolutely on [0, 1],
    // both within 1e-5.
    EXPECT_LT(worst_box, 1e-5);
    EXPECT_LT(worst_score, 1e-5);
    if (std::string(photo) != "hot_dog.jpg") {
      EXPECT_GT(faces, 0);
    }
  }
}

}  // namespace
}  // namespace kavemi::nubrix::ssd_testing
