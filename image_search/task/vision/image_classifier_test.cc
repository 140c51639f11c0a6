/*
 * Tests ImageClassifier end to end on small generated models. Each test builds a model from a
 * ClassifierModelSpec, wraps it in TestClassifier so that PreInit loads it, runs Init with chosen
 * options and classifies an 8x8 grey frame. Quantised specs give outputs that dequantise to
 * raw/256, as the expected scores show, so rankings and scores can be read straight off the raw
 * arrays. The tests cover ranking and cut-off, thresholds from options or metadata, class-name
 * filters, label and display-name lookup, score calibration, output shape checks, and the error
 * from Classify without Init.
 */
#include "image_search/task/vision/image_classifier.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "image_search/task/core/tflite_engine.h"
#include "image_search/task/testing/support_status.h"
#include "image_search/task/testing/test_models.h"
#include "image_search/task/vision/utils/frame_buffer_common_utils.h"
#include "util/task/status_macros.h"

namespace tflite::task::vision {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::tflite::task::testing::BuildClassifierModel;
using ::tflite::task::testing::SupportStatus;
using ::tflite::task::testing::ClassifierModelSpec;

// Class count of the labelled test model; the label files, raw scores and calibration lines are
// all built to this length so they line up by index.
constexpr int kClasses = 511;
// Builds the model in PreInit, as the classifier client does.
class TestClassifier : public ImageClassifier {
 public:
  // Keeps the flatbuffer bytes in a member, so they stay with the classifier for as long as it
  // lives.
  explicit TestClassifier(std::string model)
      : ImageClassifier(std::make_unique<core::TfLiteEngine>()),
        model_(std::move(model)) {}

 protected:
  // The base PreInit runs first; the model and interpreter are then built here, because Init needs
  // both before it checks inputs and outputs.
  absl::Status PreInit() override {
    RETURN_IF_ERROR(ImageClassifier::PreInit());
    RETURN_IF_ERROR(
        engine_->BuildModelFromFlatBuffer(model_.data(), model_.size()));
    return engine_->InitInterpreter();
  }

 private:
  std::string model_;
};

// Raw uint8 outputs of the 511-class model: 10 everywhere except a few.
std::vector<int> RawScores() {
  // Ranked by score this gives 5, then 100 and 300 tied, then 510, then 0, then the rest; the ties
  // are used to check index order.
  std::vector<int> q(kClasses, 10);
  q[0] = 50;
  q[5] = 200;
  q[100] = 150;
  q[300] = 150;
  q[510] = 100;
  return q;
}

// Writes n lines "prefix0" to "prefix(n-1)", but the line at `skip` is left empty while its
// newline stays, so later lines keep their class index; for example Lines("c", 3, 1) gives
// "c0\n\nc2\n".
std::string Lines(const std::string& prefix, int n, int skip = -1) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    absl::StrAppend(&text, i == skip ? "" : absl::StrCat(prefix, i), "\n");
  }
  return text;
}

// Output metadata of one head with labels (and display names) and the
// given extra process units.
std::string OutputMetadata(const std::string& process_units,
                           const std::string& extra_files = "") {
  // The extra file entries are appended after the French names entry, so a caller must start them
  // with a comma.
  return absl::StrCat(
      R"({"name": "ica", "subgraph_metadata": [{"input_tensor_metadata": [{}], "output_tensor_metadata": [{"name": "probability", "process_units": [)",
      process_units,
      R"(], "associated_files": [{"name": "labels.txt", "type": "TENSOR_AXIS_LABELS"}, {"name": "names_fr.txt", "type": "TENSOR_AXIS_LABELS", "locale": "fr"})",
      extra_files, "]}]}]}");
}

// No metadata or labels are set here, so the classifier falls back to a head without names.
ClassifierModelSpec QuantizedSpec(const std::vector<int>& raw = RawScores()) {
  ClassifierModelSpec spec;
  spec.bias = testing::QuantizedScores(raw);
  return spec;
}

// Class 8 has no label and class 7 no French display name, which EmptyNamesAreLeftUnset relies on.
ClassifierModelSpec LabelledSpec(const std::string& process_units = "") {
  ClassifierModelSpec spec = QuantizedSpec();
  spec.metadata_json = OutputMetadata(process_units);
  // Class 7 has an empty display name, class 8 an empty name.
  spec.associated_files = {{"labels.txt", Lines("c", kClasses, 8)},
                           {"names_fr.txt", Lines("nom ", kClasses, 7)}};
  return spec;
}

// Init takes its own copy of the options; an Init failure comes back as this function's status.
absl::StatusOr<std::unique_ptr<TestClassifier>> Create(
    const ClassifierModelSpec& spec,
    const optarin::ClassifierClientOptions& options = {}) {
  auto classifier = std::make_unique<TestClassifier>(BuildClassifierModel(spec));
  RETURN_IF_ERROR(classifier->Init(
      std::make_unique<optarin::ClassifierClientOptions>(options)));
  return classifier;
}

absl::StatusOr<optarin::ClassificationResult> ClassifyGrey(
    ImageClassifier& classifier) {
  // 8x8 RGB pixels all set to 128; with no stride given the frame gets a row stride of 24 bytes
  // and a pixel stride of 3.
  std::vector<uint8_t> pixels(8 * 8 * 3, 128);
  auto frame = CreateFromRgbRawBuffer(pixels.data(), {8, 8});
  // The region covers the whole 8x8 frame.
  optarin::BoundingBox roi;
  roi.set_width(8);
  roi.set_height(8);
  return classifier.Classify(*frame, roi);
}

// Reads only the first classification head, which is all any test model here has.
std::vector<int> Indices(const optarin::ClassificationResult& result) {
  std::vector<int> indices;
  for (const optarin::Class& c : result.classifications(0).classes()) {
    indices.push_back(c.index());
  }
  return indices;
}

// With max_results 3 and French display names, the top three are 5 (200), 100 (150) and 300 (150).
TEST(ImageClassifierTest, TopNThresholdAndNames) {
  optarin::ClassifierClientOptions options;
  options.set_max_results(3);
  options.set_display_names_locale("fr");
  auto classifier = Create(LabelledSpec(), options);
  ASSERT_TRUE(classifier.ok()) << classifier.status();
  auto result = ClassifyGrey(**classifier);
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_EQ(result->classifications_size(), 1);
  EXPECT_EQ(result->classifications(0).head_index(), 0);
  // Dequantised with scale 1/256; ties keep the lower index first.
  EXPECT_THAT(Indices(*result), ElementsAre(5, 100, 300));
  const optarin::Class& top = result->classifications(0).classes(0);
  // 200/256 = 0.78125.
  EXPECT_FLOAT_EQ(top.score(), 200.0f / 256);
  EXPECT_EQ(top.class_name(), "c5");
  EXPECT_EQ(top.display_name(), "nom 5");

  struct Case {
    std::string name;
    int max_results;
    std::optional<float> threshold;
    std::vector<int> expected;
  };
  // Each case builds a fresh classifier so options do not carry over between cases.
  for (const Case& c : std::vector<Case>{
           // A score equal to the threshold passes.
           {"threshold", -1, 150.0f / 256, {5, 100, 300}},
           {"max above class count", 10000, 100.0f / 256, {5, 100, 300, 510}},
           {"single", 1, std::nullopt, {5}},
       }) {
    SCOPED_TRACE(c.name);
    optarin::ClassifierClientOptions o;
    // With -1 the result is set by the threshold alone, which here leaves three classes.
    o.set_max_results(c.max_results);
    if (c.threshold) o.set_score_threshold(*c.threshold);
    auto cl = Create(LabelledSpec(), o);
    ASSERT_TRUE(cl.ok()) << cl.status();
    auto r = ClassifyGrey(**cl);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Indices(*r), c.expected);
  }
}

// Checks that a name the label files leave empty is not set on the result instead of being set to
// an empty string.
TEST(ImageClassifierTest, EmptyNamesAreLeftUnset) {
  optarin::ClassifierClientOptions options;
  options.set_display_names_locale("fr");
  // Only classes 7 and 8 score above zero, so with max_results 2 they fill the result in that
  // order.
  std::vector<int> raw(kClasses, 0);
  raw[7] = 90;
  raw[8] = 80;
  ClassifierModelSpec spec = LabelledSpec();
  spec.bias = testing::QuantizedScores(raw);
  options.set_max_results(2);
  auto classifier = Create(spec, options);
  ASSERT_TRUE(classifier.ok()) << classifier.status();
  auto result = ClassifyGrey(**classifier);
  ASSERT_TRUE(result.ok());
  const auto& classes = result->classifications(0).classes();
  ASSERT_EQ(classes.size(), 2);
  // Class 7 has its label but its French line is empty.
  EXPECT_EQ(classes[0].class_name(), "c7");
  EXPECT_FALSE(classes[0].has_display_name());
  // Class 8's label line is empty while its French name is present.
  EXPECT_FALSE(classes[1].has_class_name());
  EXPECT_EQ(classes[1].display_name(), "nom 8");
}

// A ScoreThresholdingOptions unit in the output metadata gives the default threshold; any
// score_threshold in the options replaces it, even 0.
TEST(ImageClassifierTest, MetadataThresholdUnlessOptionsSetOne) {
  const std::string thresholding =
      R"({"options_type": "ScoreThresholdingOptions", "options": {"global_score_threshold": 0.5}})";
  auto from_metadata = Create(LabelledSpec(thresholding));
  ASSERT_TRUE(from_metadata.ok()) << from_metadata.status();
  // Against 0.5: 200/256 ≈ 0.78 and 150/256 ≈ 0.59 pass, 100/256 ≈ 0.39 does not.
  EXPECT_THAT(Indices(*ClassifyGrey(**from_metadata)), ElementsAre(5, 100, 300));

  optarin::ClassifierClientOptions options;
  options.set_score_threshold(0);  // present, so it overrides 0.5
  auto overridden = Create(LabelledSpec(thresholding), options);
  ASSERT_TRUE(overridden.ok());
  // With threshold 0 every one of the 511 classes is kept, since each has a score of at least
  // 10/256.
  EXPECT_EQ(ClassifyGrey(**overridden)->classifications(0).classes_size(),
            kClasses);
}

// Whitelist and blacklist are matched against class names from labels.txt; an unknown name in a
// list with known ones is ignored.
TEST(ImageClassifierTest, ClassNameFilters) {
  optarin::ClassifierClientOptions allow;
  allow.add_class_name_whitelist("c300");
  allow.add_class_name_whitelist("c0");
  allow.add_class_name_whitelist("no such label");
  allow.set_max_results(1);
  auto allowed = Create(LabelledSpec(), allow);
  ASSERT_TRUE(allowed.ok()) << allowed.status();
  // Classes outside the list do not use up max_results.
  EXPECT_THAT(Indices(*ClassifyGrey(**allowed)), ElementsAre(300));

  optarin::ClassifierClientOptions deny;
  deny.add_class_name_blacklist("c5");
  deny.set_max_results(2);
  auto denied = Create(LabelledSpec(), deny);
  ASSERT_TRUE(denied.ok());
  // With c5 denied, the two best remaining are the tied 100 and 300.
  EXPECT_THAT(Indices(*ClassifyGrey(**denied)), ElementsAre(100, 300));

  optarin::ClassifierClientOptions unknown;
  unknown.add_class_name_whitelist("no such label");
  auto failed = Create(LabelledSpec(), unknown);
  // A whitelist in which no name matches any label fails at Init.
  EXPECT_EQ(failed.status().message(),
            "Invalid class names specified via `class_name_whitelist`: none "
            "match with model labels.");
  EXPECT_EQ(SupportStatus(failed.status()), "2");

  // The same whitelist on a model without labels fails earlier, because a filter needs labels on
  // every head.
  auto unlabelled = Create(QuantizedSpec(), unknown);
  EXPECT_EQ(unlabelled.status().message(),
            "Using `class_name_whitelist` or `class_name_blacklist` requires "
            "labels to be present but none was found for classification "
            "head: #0");
  EXPECT_EQ(SupportStatus(unlabelled.status()), "211");
}

// Calibration is applied before ranking and the threshold, so a calibrated score can reorder
// classes.
TEST(ImageClassifierTest, CalibratesBeforeSortingAndThresholding) {
  const std::string calibration =
      R"({"options_type": "ScoreCalibrationOptions", "options": {"score_transformation": "IDENTITY", "default_score": 0.0}})";
  ClassifierModelSpec spec = QuantizedSpec();
  spec.metadata_json = OutputMetadata(
      calibration,
      R"(, {"name": "calibration.txt", "type": "TENSOR_AXIS_SCORE_CALIBRATION"})");
  // Only classes 5 and 510 have a curve; 510's lifts it to the top.
  std::string lines;
  for (int i = 0; i < kClasses; ++i) {
    if (i == 5) lines += "0.5,1,0";
    if (i == 510) lines += "1,1000,-300";
    if (i + 1 < kClasses) lines += "\n";
  }
  spec.associated_files = {{"labels.txt", Lines("c", kClasses)},
                           {"names_fr.txt", Lines("nom ", kClasses)},
                           {"calibration.txt", lines}};
  optarin::ClassifierClientOptions options;
  // Keeps only the two calibrated classes, whose scores are above 0.01.
  options.set_score_threshold(0.01f);
  auto classifier = Create(spec, options);
  ASSERT_TRUE(classifier.ok()) << classifier.status();
  auto result = ClassifyGrey(**classifier);
  ASSERT_TRUE(result.ok());
  // Class 510 started fourth at 100/256 but its curve raises it to about 1.0, above class 5.
  ASSERT_THAT(Indices(*result), ElementsAre(510, 5));
  EXPECT_NEAR(result->classifications(0).classes(0).score(), 1.0, 1e-6);
  // 0.5 / (1 + e^-0.78125)
  EXPECT_NEAR(result->classifications(0).classes(1).score(), 0.3430, 1e-3);
}

// Without output metadata the classifier builds a default head: no labels, no calibration and
// threshold 0.
TEST(ImageClassifierTest, DefaultHeadsWithoutMetadata) {
  ClassifierModelSpec spec;
  spec.quantized = false;
  // These four values come back as the scores; classes 0 and 1 tie at 0.5.
  spec.bias = {0.5f, 0.5f, 0.2f, -0.1f};
  // A float model needs normalisation metadata for its input.
  spec.metadata_json =
      R"({"subgraph_metadata": [{"input_tensor_metadata": [{"process_units": [{"options_type": "NormalizationOptions", "options": {"mean": [0], "std": [1]}}]}]}]})";
  optarin::ClassifierClientOptions options;
  options.set_max_results(1);
  auto top = Create(spec, options);
  ASSERT_TRUE(top.ok()) << top.status();
  auto result = ClassifyGrey(**top);
  ASSERT_TRUE(result.ok());
  // The tie at 0.5 goes to the lower index.
  EXPECT_THAT(Indices(*result), ElementsAre(0));
  EXPECT_FALSE(result->classifications(0).classes(0).has_class_name());

  // With the default threshold 0 negative scores are dropped.
  auto all = Create(spec);
  ASSERT_TRUE(all.ok());
  EXPECT_THAT(Indices(*ClassifyGrey(**all)), ElementsAre(0, 1, 2));
}

// Output shapes must be 2D 1xN or 4D 1x1x1xN, and the class count must match the label map and the
// count of output tensor metadata.
TEST(ImageClassifierTest, ChecksOutputsAgainstHeads) {
  ClassifierModelSpec four_d = QuantizedSpec({1, 2, 3, 4});
  four_d.output_shape = {1, 1, 1, 4};
  auto accepted = Create(four_d);
  ASSERT_TRUE(accepted.ok()) << accepted.status();
  // Scores 1 to 4 on a 1x1x1x4 output rank highest first.
  EXPECT_THAT(Indices(*ClassifyGrey(**accepted)), ElementsAre(3, 2, 1, 0));

  struct Case {
    std::string name;
    ClassifierModelSpec spec;
    std::string message;
    std::string payload;
  };
  ClassifierModelSpec wide = QuantizedSpec({1, 2, 3, 4});
  wide.output_shape = {1, 2, 1, 2};
  ClassifierModelSpec batch = QuantizedSpec({1, 2, 3, 4});
  batch.output_shape = {2, 2};
  ClassifierModelSpec three_d = QuantizedSpec({1, 2, 3, 4});
  three_d.output_shape = {1, 2, 2};
  ClassifierModelSpec short_labels = QuantizedSpec({1, 2, 3, 4});
  short_labels.metadata_json = OutputMetadata("");
  short_labels.associated_files = {{"labels.txt", "a\nb\nc\n"},
                                   {"names_fr.txt", "x\n"}};
  ClassifierModelSpec two_heads = QuantizedSpec({1, 2, 3, 4});
  two_heads.metadata_json =
      R"({"subgraph_metadata": [{"input_tensor_metadata": [{}], "output_tensor_metadata": [{}, {}]}]})";
  // Each spec is rejected at Init with InvalidArgument; the message and the support payload are
  // both compared.
  for (const Case& c : std::vector<Case>{
           {"wide", wide,
            "Unexpected WxH sizes for output index 0: got 1x2, expected 1x1.",
            "400"},
           {"batch", batch,
            "The output array is expected to have a batch size of 1. Got 2 "
            "for output index 0.",
            "400"},
           {"3d", three_d,
            "Unexpected number of dimensions for output index 0: got 3D, "
            "expected either 2D (BxN with B=1) or 4D (BxHxWxN with B=1, W=1, "
            "H=1).",
            "400"},
           {"labels", short_labels,
            "Got 4 class(es) for output index 0, expected 3 according to the "
            "label map.",
            "203"},
           {"metadata count", two_heads,
            "Mismatch between number of output tensors (1) and output tensors "
            "metadata (2).",
            "203"},
       }) {
    SCOPED_TRACE(c.name);
    auto classifier = Create(c.spec);
    ASSERT_FALSE(classifier.ok());
    EXPECT_EQ(classifier.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(classifier.status().message(), c.message);
    EXPECT_EQ(SupportStatus(classifier.status()), c.payload);
  }
}

// Init is never called, so Classify has no preprocessor and returns an Internal error.
TEST(ImageClassifierTest, ClassifyBeforeInitFails) {
  TestClassifier classifier(BuildClassifierModel(QuantizedSpec({1})));
  auto result = ClassifyGrey(classifier);
  EXPECT_EQ(result.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(result.status().message()),
              HasSubstr("Uninitialized preprocessor"));
}

}  // namespace
}  // namespace tflite::task::vision
