/*
 * Tests ClassifierClient from option checking through classification. Option cases go through both
 * SanityCheckOptions and the factory. A registered client classifies a real photograph. Generated
 * models with four or 511 classes run with ClassifierHeads, text or metadata labels, calibration
 * and ancestor pruning. Synthetic models take their scores from given bias values out of 256, so
 * expected rankings and calibrated scores are worked out from those numbers on a uniform grey
 * frame. The mapping from ImageMetadata to frame format and orientation is also checked.
 */
#include "image_search/classifier_client.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compat/tflite/builtin_op_resolver.h"
#include "gmock/gmock.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "gtest/gtest.h"
#include "image_search/task/proto/score_calibration.pb.h"
#include "image_search/task/testing/support_status.h"
#include "image_search/task/testing/test_models.h"
#include "image_search/task/vision/utils/frame_buffer_common_utils.h"
#include "testing/data_dir.h"

namespace optarin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::tflite::task::testing::BuildClassifierModel;
using ::tflite::task::testing::SupportStatus;
using ::tflite::task::testing::ClassifierModelSpec;
using ::tflite::task::vision::FrameBuffer;

// Every client in these tests gets the builtin operators.
absl::StatusOr<std::unique_ptr<ClassifierClient>> Create(
    const ClassifierClientOptions& options) {
  return ClassifierClient::CreateFromOptions(
      options, std::make_unique<tflite::ops::builtin::BuiltinOpResolver>());
}

// The pixels are RGB, three bytes per pixel, all mid-grey.
std::vector<uint8_t> GreyPixels(int width, int height) {
  return std::vector<uint8_t>(width * height * 3, 128);
}

// Returns the class names of the first head in reported order.
std::vector<std::string> Names(const ClassificationResult& result) {
  std::vector<std::string> names;
  for (const Class& c : result.classifications(0).classes()) {
    names.push_back(c.class_name());
  }
  return names;
}

TEST(ClassifierClientTest, SanityCheckOptions) {
  struct Case {
    std::string name;
    std::function<void(ClassifierClientOptions*)> set;
    std::string message;  // empty: passes
  };
  const auto with_name = [](ClassifierClientOptions* o) {
    o->set_classifier_client_name("MobileIca8bitV2");
  };
  // Each case starts from empty options and applies its setter. An empty message expects success;
  // otherwise it expects kInvalidArgument, a message containing the text, and the same failure
  // from the factory.
  for (const Case& c : std::vector<Case>{
           {"registered name", with_name, ""},
           {"no limit", [&](auto* o) { with_name(o); o->set_max_results(-1); }, ""},
           {"base options",
            [&](auto* o) { with_name(o); o->mutable_base_options(); },
            "`base_options is not supported in `optarin::ClassifierClient`. "
            "Use tflite::task::vision::ImageClassifier instead."},
           {"no source", [](auto*) {},
            "Expected exactly one of `classifier_client_name`, "
            "`external_files` or `model_file_with_metadata` to be provided, "
            "found 0."},
           {"two sources",
            [&](auto* o) { with_name(o); o->mutable_model_file_with_metadata(); },
            "found 2."},
           {"text labels with name",
            [&](auto* o) { with_name(o); o->mutable_text_label_map_file(); },
            "text_label_map_file is only supported if model_file_with_metadata "
            "is set."},
           {"text labels with external files",
            [](auto* o) {
              o->mutable_external_files();
              o->mutable_text_label_map_file();
            },
            "text_label_map_file is only supported"},
           {"unregistered",
            [](auto* o) { o->set_classifier_client_name("NoSuchClient"); },
            "ClassifierClient named `NoSuchClient` was not found."},
           {"zero results", [&](auto* o) { with_name(o); o->set_max_results(0); },
            "`max_results` must not be zero."},
           {"both lists",
            [&](auto* o) {
              with_name(o);
              o->add_class_name_whitelist("a");
              o->add_class_name_blacklist("b");
            },
            "`class_name_whitelist` and `class_name_blacklist` are mutually "
            "exclusive options."},
       }) {
    SCOPED_TRACE(c.name);
    ClassifierClientOptions options;
    c.set(&options);
    const absl::Status status = ClassifierClient::SanityCheckOptions(options);
    if (c.message.empty()) {
      EXPECT_TRUE(status.ok()) << status;
      continue;
    }
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.message));
    EXPECT_EQ(SupportStatus(status), "2");
    // The factory refuses the same options before loading anything.
    const absl::Status created = Create(options).status();
    EXPECT_EQ(created.code(), status.code());
    EXPECT_EQ(created.message(), status.message());
  }
}

// Relies on a client registered under this name being linked in; its input is 224 by 224.
TEST(ClassifierClientTest, RegisteredMobileIca8bitV2) {
  ClassifierClientOptions options;
  options.set_classifier_client_name("MobileIca8bitV2");
  options.set_score_threshold(0.3f);
  auto client = Create(options);
  ASSERT_TRUE(client.ok()) << client.status();
  EXPECT_EQ((*client)->GetInputWidth(), 224);
  EXPECT_EQ((*client)->GetInputHeight(), 224);

  // A real photograph of a cat, scaled to the input by the client.
  const std::string path = orvanta::testdata::DataPath("images/cat.bmp");
  cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
  ASSERT_FALSE(bgr.empty()) << path;
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  std::vector<uint8_t> pixels(rgb.data, rgb.data + rgb.total() * 3);
  ImageMetadata metadata;
  metadata.set_width(rgb.cols);
  metadata.set_height(rgb.rows);
  metadata.set_color_space(RGB);
  auto result = (*client)->Classify(pixels.data(), metadata);
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_EQ(result->classifications_size(), 1);
  const Classifications& classes = result->classifications(0);
  ASSERT_GT(classes.classes_size(), 0);
  // Starting at 1, each score may not exceed the one before, so classes must come sorted by
  // descending score and all be at least 0.3.
  float previous = 1.0f;
  for (const Class& c : classes.classes()) {
    EXPECT_GE(c.score(), 0.3f);
    EXPECT_LE(c.score(), previous);
    previous = c.score();
    // Classes without a curve get the default score 0 and never show, so
    // every reported class is a named one.
    EXPECT_THAT(c.class_name(), testing::StartsWith("/t/"));
    EXPECT_FALSE(c.display_name().empty());
  }
  // The top-scoring class must be a cat label.
  EXPECT_THAT(classes.classes(0).display_name(), HasSubstr("cat"));
}

// Exposes the options after initialisation.
class InspectableClient : public ClassifierClient {
 public:
  using ClassifierClient::ClassifierClient;
  // Returns options_ as the client holds it after Init, including identifiers filled in by
  // InitTfLiteEngine.
  const ClassifierClientOptions& options() const { return *options_; }
  // Counts the heads the client built from its options.
  size_t head_count() const { return classification_heads_.size(); }
};

// dog 200, animal 150, rock 100, pebble 5 (of 256).
ClassifierModelSpec FourClassSpec() {
  ClassifierModelSpec spec;
  // Bias values are in label index order: animal 150, dog 200, rock 100, pebble 5.
  spec.bias = tflite::task::testing::QuantizedScores({150, 200, 100, 5});
  return spec;
}

// A single uncalibrated head whose names follow the same index order as the bias.
ClassifierHeads FourClassHeads() {
  ClassifierHeads heads;
  auto* items = heads.add_heads()->mutable_label_map();
  items->add_item()->set_name("animal");
  items->add_item()->set_name("dog");
  items->add_item()->set_name("rock");
  items->add_item()->set_name("pebble");
  return heads;
}

// Both files are given inline as content. The 0.1 threshold keeps classes above about 26 of 256.
ClassifierClientOptions ExternalFiles(const std::string& model,
                                      const ClassifierHeads& heads) {
  ClassifierClientOptions options;
  options.mutable_external_files()->mutable_model_file()->set_file_content(
      model);
  options.mutable_external_files()->mutable_label_map_file()->set_file_content(
      heads.SerializeAsString());
  options.set_score_threshold(0.1f);
  return options;
}

// 511 classes c0..c510 scoring 10/256 except c5 (200), c100 (150), c300
// (150) and c0 (50); c100 is the parent of c5.
std::string ManyClassModel() {
  // The default of 10/256, about 0.04, falls below the 0.1 threshold, while c0 at 50/256, about
  // 0.2, passes.
  std::vector<int> raw(511, 10);
  raw[0] = 50;
  raw[5] = 200;
  raw[100] = 150;
  raw[300] = 150;
  ClassifierModelSpec spec;
  spec.bias = tflite::task::testing::QuantizedScores(raw);
  return BuildClassifierModel(spec);
}

ClassifierHeads ManyClassHeads() {
  ClassifierHeads heads;
  auto* items = heads.add_heads()->mutable_label_map();
  // Items follow class indices; only c100 has a child, c5.
  for (int i = 0; i < 511; ++i) {
    auto* item = items->add_item();
    item->set_name("c" + std::to_string(i));
    if (i == 100) item->add_child_name("c5");
  }
  return heads;
}

TEST(ClassifierClientTest, ExternalFilesAndPruning) {
  ClassifierClientOptions options =
      ExternalFiles(ManyClassModel(), ManyClassHeads());
  // A limit of 3 keeps c5 (200), c100 and c300 (150 each) and drops c0 (50).
  options.set_max_results(3);
  auto plain = Create(options);
  ASSERT_TRUE(plain.ok()) << plain.status();
  std::vector<uint8_t> pixels = GreyPixels(8, 8);
  auto frame = tflite::task::vision::CreateFromRgbRawBuffer(pixels.data(), {8, 8});
  EXPECT_THAT(Names(*(*plain)->Classify(*frame)),
              ElementsAre("c5", "c100", "c300"));

  // A fresh client is built because prune_ancestors is read during initialisation; the same frame
  // is reused.
  options.set_prune_ancestors(true);
  auto pruning = Create(options);
  ASSERT_TRUE(pruning.ok()) << pruning.status();
  // The parent of a reported label goes; the others keep their order.
  EXPECT_THAT(Names(*(*pruning)->Classify(*frame)), ElementsAre("c5", "c300"));

  // Pruning needs parent relations.
  ClassifierHeads flat = ManyClassHeads();
  // Removing the only child leaves no relation, so Create fails while loading the hierarchy.
  flat.mutable_heads(0)->mutable_label_map()->mutable_item(100)->clear_child_name();
  ClassifierClientOptions flat_options = ExternalFiles(ManyClassModel(), flat);
  flat_options.set_prune_ancestors(true);
  EXPECT_THAT(std::string(Create(flat_options).status().message()),
              HasSubstr("not hierarchical"));
}

TEST(ClassifierClientTest, LabelMapCalibration) {
  using ::image_content_annotation::SigmoidScoreCalibrationParameters;
  const std::string model = BuildClassifierModel(FourClassSpec());
  ClassifierHeads heads = FourClassHeads();
  auto* ext = heads.mutable_heads(0)
                  ->mutable_score_calibration_params()
                  ->MutableExtension(SigmoidScoreCalibrationParameters::ext);
  // The default score of 0.05 is below the 0.1 threshold, so every class without a curve
  // disappears.
  ext->set_default_precision(0.05f);
  auto* rock = ext->add_sigmoid();
  rock->set_label("rock");
  rock->set_slope(10);
  rock->set_offset(0);
  auto client = Create(ExternalFiles(model, heads));
  ASSERT_TRUE(client.ok()) << client.status();
  std::vector<uint8_t> pixels = GreyPixels(8, 8);
  auto frame = tflite::task::vision::CreateFromRgbRawBuffer(pixels.data(), {8, 8});
  auto result = (*client)->Classify(*frame);
  ASSERT_TRUE(result.ok());
  // Only rock has a curve: 1 / (1 + e^-(10 * 100/256)); the rest get 0.05.
  ASSERT_THAT(Names(*result), ElementsAre("rock"));
  // 10 × 100 / 256 = 3.90625 and e^-3.90625 ≈ 0.02012, so 1 / 1.02012 ≈ 0.98028.
  EXPECT_NEAR(result->classifications(0).classes(0).score(), 0.98028, 1e-4);

  // Calibration parameters without the sigmoid extension calibrate every
  // class to the default score 0.
  ClassifierHeads handlers_only = FourClassHeads();
  // Params holding only a handler and no sigmoid extension.
  handlers_only.mutable_heads(0)
      ->mutable_score_calibration_params()
      ->add_handler()
      ->set_type("identity");
  auto uncalibrated = Create(ExternalFiles(model, handlers_only));
  ASSERT_TRUE(uncalibrated.ok()) << uncalibrated.status();
  EXPECT_EQ((*uncalibrated)->Classify(*frame)->classifications(0).classes_size(),
            0);
}

TEST(ClassifierClientTest, ModelSourcesAndLabelConflicts) {
  // A model with metadata and a text label map.
  ClassifierModelSpec spec = FourClassSpec();
  // The metadata names no label file, so a text label map is allowed beside it.
  spec.metadata_json = R"({"name": "plain"})";
  ClassifierClientOptions options;
  options.mutable_model_file_with_metadata()->set_file_content(
      BuildClassifierModel(spec));
  options.mutable_text_label_map_file()->set_file_content("a\nb\nc\nd\n");
  options.set_max_results(2);
  // Built by constructor and Init instead of CreateFromOptions, so the options and heads can be
  // inspected afterwards.
  InspectableClient client(std::make_unique<tflite::task::core::TfLiteEngine>());
  ASSERT_TRUE(
      client.Init(std::make_unique<ClassifierClientOptions>(options)).ok());
  std::vector<uint8_t> pixels = GreyPixels(8, 8);
  auto frame = tflite::task::vision::CreateFromRgbRawBuffer(pixels.data(), {8, 8});
  // Text lines follow index order, so b (200) ranks before a (150) and the limit of 2 stops there.
  EXPECT_THAT(Names(*client.Classify(*frame)), ElementsAre("b", "a"));
  EXPECT_EQ(client.head_count(), 1u);
  const auto& identifier =
      client.options().compute_settings().model_identifier_for_statistics();
  EXPECT_EQ(identifier.model_namespace(), "com.tavoro.perception");
  // No client name is set, so the model id falls back to the class name and the empty namespace
  // gets the default.
  EXPECT_EQ(identifier.model().model_id(), "ClassifierClient");

  // Labels in the metadata conflict with a label map given beside it.
  ClassifierModelSpec labelled = FourClassSpec();
  // The output metadata names labels.txt as TENSOR_AXIS_LABELS, so MetadataHasLabelMap returns
  // true.
  labelled.metadata_json =
      R"({"subgraph_metadata": [{"input_tensor_metadata": [{}], "output_tensor_metadata": [{"associated_files": [{"name": "labels.txt", "type": "TENSOR_AXIS_LABELS"}]}]}]})";
  labelled.associated_files = {{"labels.txt", "w\nx\ny\nz\n"}};
  const std::string labelled_model = BuildClassifierModel(labelled);
  options.mutable_model_file_with_metadata()->set_file_content(labelled_model);
  EXPECT_EQ(Create(options).status().message(),
            "The TFLite Model Metadata must not contain label maps when "
            "`text_label_map_file` is used.");
  // Without the text file the metadata labels are used.
  options.clear_text_label_map_file();
  auto from_metadata = Create(options);
  ASSERT_TRUE(from_metadata.ok()) << from_metadata.status();
  // Metadata labels w, x, y, z follow index order, so x (200) precedes w (150) under max_results
  // 2.
  EXPECT_THAT(Names(*(*from_metadata)->Classify(*frame)), ElementsAre("x", "w"));

  // The same labelled model is refused through external files as well.
  ClassifierClientOptions external = ExternalFiles(labelled_model, FourClassHeads());
  EXPECT_EQ(Create(external).status().message(),
            "The TFLite Model Metadata must not contain label maps when "
            "`external_files` is used. Migrate to `model_file_with_metadata` "
            "instead.");
  ClassifierClientOptions garbage =
      ExternalFiles(BuildClassifierModel(FourClassSpec()), FourClassHeads());
  // The label map content does not parse as ClassifierHeads.
  garbage.mutable_external_files()->mutable_label_map_file()->set_file_content(
      "\xff\xff\xff");
  const absl::Status status = Create(garbage).status();
  EXPECT_EQ(status.message(), "Could not parse the label map proto.");
  EXPECT_EQ(SupportStatus(status), "2");
}

TEST(ImageMetadataTest, FormatsAndOrientations) {
  ImageMetadata metadata;
  // Default metadata maps to kRGBA.
  EXPECT_EQ(*FormatFromImageMetadata(metadata), FrameBuffer::Format::kRGBA);
  metadata.set_color_space(GRAY16);
  EXPECT_EQ(FormatFromImageMetadata(metadata).status().message(),
            "Input colorspace '4' is not supported by FrameBuffer.");

  struct Case {
    Rotation rotation;
    bool flip;
    FrameBuffer::Orientation orientation;
  };
  // 32 bytes is enough for a 4 by 4 NV21 frame, which needs 24.
  std::vector<uint8_t> pixels(4 * 4 * 2);
  // Each rotation is checked both unflipped and flipped.
  for (const Case& c : std::vector<Case>{
           {ROTATION_0, false, FrameBuffer::Orientation::kTopLeft},
           {ROTATION_0, true, FrameBuffer::Orientation::kTopRight},
           {ROTATION_90, false, FrameBuffer::Orientation::kLeftBottom},
           {ROTATION_90, true, FrameBuffer::Orientation::kRightBottom},
           {ROTATION_180, false, FrameBuffer::Orientation::kBottomRight},
           {ROTATION_180, true, FrameBuffer::Orientation::kBottomLeft},
           {ROTATION_270, false, FrameBuffer::Orientation::kRightTop},
           {ROTATION_270, true, FrameBuffer::Orientation::kLeftTop},
       }) {
    ImageMetadata m;
    m.set_width(4);
    m.set_height(4);
    m.set_color_space(NV21);
    m.set_rotation(c.rotation);
    m.set_horizontal_flip(c.flip);
    auto frame = CreateFromImageMetadata(pixels.data(), m, absl::Now());
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ((*frame)->format(), FrameBuffer::Format::kNV21);
    EXPECT_EQ((*frame)->orientation(), c.orientation);
  }
}

}  // namespace
}  // namespace optarin
