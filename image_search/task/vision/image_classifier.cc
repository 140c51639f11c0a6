/*
 * Configures an image classifier from a model's output tensors and metadata, and turns its output
 * tensors into ranked, labelled classifications. Init runs fixed steps in order: the output check
 * builds one ClassificationHead per output (labels, display names, score threshold, optional
 * calibration parameters) and validates each tensor's shape and type. The class-name step then
 * resolves a whitelist or blacklist against those labels, and the last step creates a score
 * calibrator for each head that has parameters. Postprocess reads each head's tensor, dequantizes
 * uint8 outputs, calibrates, sorts, and applies the threshold, count cap and name filter;
 * FillResultsFromLabelMaps then attaches names. classification_heads_, score_calibrations_,
 * has_uint8_outputs_ and class_name_set_ are written during Init, read by Postprocess, and indexed
 * by output position.
 */
#include "image_search/task/vision/image_classifier.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "absl/strings/str_format.h"
#include "image_search/task/common/tflite_support_status.h"
#include "image_search/task/core/task_utils.h"
#include "util/task/status_macros.h"

namespace tflite::task::vision {
namespace {

using ::tflite::metadata::ModelMetadataExtractor;
using ::tflite::support::CreateStatusWithPayload;
using ::tflite::support::TfLiteSupportStatus;

// Support statuses of output tensors of unusable shape or type.
constexpr auto kInvalidOutputTensorDimensionsError =
    static_cast<TfLiteSupportStatus>(400);
constexpr auto kInvalidOutputTensorTypeError =
    static_cast<TfLiteSupportStatus>(401);

// One entry per output class. index is the class's position both in the tensor and in the head's
// label map, and it survives sorting so names can be looked up later.
struct ScoredClass {
  int index;
  float score;
};

// Descending scores; ties by ascending index, so that a cut keeps the
// lowest indices. NaN sorts last, keeping the order strict and weak.
bool HigherScore(const ScoredClass& a, const ScoredClass& b) {
  // Example: scores 0.5 (index 0), 0.9 (1), 0.5 (2) and NaN (3) sort as 1, 0, 2, 3.
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  // When exactly one side is NaN, a comes first only if b is the NaN.
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.index < b.index;
}

// A score passes when it is not below the threshold; NaN never passes.
bool BelowThreshold(float score, float threshold) {
  // Written as a negated >= so that a NaN score compares false and counts as below. With threshold
  // 0.3, a score of 0.3 passes and 0.29 stops.
  return !(score >= threshold);
}

absl::StatusOr<const tflite::ProcessUnit*> FindProcessUnitWithOptions(
    const tflite::TensorMetadata& metadata, tflite::ProcessUnitOptions type) {
  // A null result means the tensor has no unit of this type, which callers read as not configured.
  // A non-null result always has options, so callers use them without checking.
  ASSIGN_OR_RETURN(const tflite::ProcessUnit* unit,
                   ModelMetadataExtractor::FindFirstProcessUnit(metadata, type));
  // A unit without its options table cannot be honoured: refused.
  if (unit != nullptr && unit->options() == nullptr) {
    return CreateStatusWithPayload(
        absl::StatusCode::kInvalidArgument,
        absl::StrFormat("%s process unit has no options.",
                        tflite::EnumNameProcessUnitOptions(type)),
        TfLiteSupportStatus::kMetadataInvalidProcessUnitsError);
  }
  return unit;
}

}  // namespace

// Labels are read before calibration because calibration needs them, both to be present and as the
// items its parameters are built against. Any failing associated-file lookup ends the build with
// that status.
absl::StatusOr<ClassificationHead> BuildClassificationHead(
    const ModelMetadataExtractor& metadata_extractor,
    const tflite::TensorMetadata& output_tensor_metadata,
    absl::string_view display_names_locale) {
  ClassificationHead head;
  // Without a name the head stays unnamed, and later error messages identify it by "#" and its
  // position.
  if (output_tensor_metadata.name() != nullptr) {
    head.name = output_tensor_metadata.name()->str();
  }
  const std::string labels_filename =
      ModelMetadataExtractor::FindFirstAssociatedFileName(
          output_tensor_metadata, tflite::AssociatedFileType_TENSOR_AXIS_LABELS);
  if (!labels_filename.empty()) {
    ASSIGN_OR_RETURN(absl::string_view labels_file,
                     metadata_extractor.GetAssociatedFile(labels_filename));
    // Stays empty when no file matches the locale, which BuildLabelMapFromFiles reads as no
    // display names.
    absl::string_view display_names_file;
    const std::string display_names_filename =
        ModelMetadataExtractor::FindFirstAssociatedFileName(
            output_tensor_metadata,
            tflite::AssociatedFileType_TENSOR_AXIS_LABELS,
            display_names_locale);
    if (!display_names_filename.empty()) {
      ASSIGN_OR_RETURN(
          display_names_file,
          metadata_extractor.GetAssociatedFile(display_names_filename));
    }
    ASSIGN_OR_RETURN(head.label_map_items,
                     BuildLabelMapFromFiles(labels_file, display_names_file));
  }

  ASSIGN_OR_RETURN(
      const tflite::ProcessUnit* thresholding,
      FindProcessUnitWithOptions(
          output_tensor_metadata,
          tflite::ProcessUnitOptions_ScoreThresholdingOptions));
  // Without a thresholding unit the head keeps ClassificationHead's default threshold; a threshold
  // in the classifier options still overrides either one in Postprocess.
  if (thresholding != nullptr) {
    head.score_threshold = thresholding->options_as_ScoreThresholdingOptions()
                               ->global_score_threshold();
  }

  ASSIGN_OR_RETURN(
      const tflite::ProcessUnit* calibration,
      FindProcessUnitWithOptions(
          output_tensor_metadata,
          tflite::ProcessUnitOptions_ScoreCalibrationOptions));
  if (calibration != nullptr) {
    // Calibration parameters are matched to classes by label name, so a head without labels cannot
    // be calibrated.
    if (labels_filename.empty()) {
      return CreateStatusWithPayload(
          absl::StatusCode::kNotFound,
          "Using ScoreCalibrationOptions requires a label map to be provided "
          "as TENSOR_AXIS_LABELS associated file.",
          TfLiteSupportStatus::kMetadataAssociatedFileNotFoundError);
    }
    const std::string calibration_filename =
        ModelMetadataExtractor::FindFirstAssociatedFileName(
            output_tensor_metadata,
            tflite::AssociatedFileType_TENSOR_AXIS_SCORE_CALIBRATION);
    if (calibration_filename.empty()) {
      return CreateStatusWithPayload(
          absl::StatusCode::kNotFound,
          "Found ScoreCalibrationOptions but missing required associated "
          "parameters file with type TENSOR_AXIS_SCORE_CALIBRATION.",
          TfLiteSupportStatus::kMetadataAssociatedFileNotFoundError);
    }
    ASSIGN_OR_RETURN(absl::string_view calibration_file,
                     metadata_extractor.GetAssociatedFile(calibration_filename));
    ASSIGN_OR_RETURN(
        head.calibration_params,
        BuildSigmoidCalibrationParams(
            *calibration->options_as_ScoreCalibrationOptions(),
            calibration_file, head.label_map_items));
  }
  return head;
}

// Order matters: outputs must be checked before the class-name set, which reads the heads' labels,
// and PostInit runs last because it reads their calibration parameters. The first failure returns
// at once, leaving the later steps undone.
absl::Status ImageClassifier::Init(
    std::unique_ptr<optarin::ClassifierClientOptions> options) {
  options_ = std::move(options);
  RETURN_IF_ERROR(PreInit());
  RETURN_IF_ERROR(CheckAndSetInputs());
  RETURN_IF_ERROR(CheckAndSetOutputs());
  RETURN_IF_ERROR(CheckAndSetClassNameSet());
  RETURN_IF_ERROR(PostInit());
  return absl::OkStatus();
}

absl::Status ImageClassifier::PreInit() {
  // Frame-buffer processing for this classifier uses the libyuv engine.
  process_engine_ = FrameBufferUtils::ProcessEngine::kLibyuv;
  return absl::OkStatus();
}

absl::Status ImageClassifier::PostInit() { return InitScoreCalibrations(); }

absl::Status ImageClassifier::CheckAndSetOutputs() {
  tflite::Interpreter* interpreter = engine_->interpreter();
  // num_outputs_ and the output tensors come from the interpreter, so it must exist before this
  // step.
  if (interpreter == nullptr) {
    return CreateStatusWithPayload(absl::StatusCode::kInternal,
                                   "The interpreter must be built before the "
                                   "outputs are checked.",
                                   TfLiteSupportStatus::kError);
  }
  num_outputs_ = static_cast<int>(interpreter->outputs().size());

  const ModelMetadataExtractor* extractor = engine_->metadata_extractor();
  const auto* output_metadata =
      extractor != nullptr ? extractor->GetOutputTensorMetadata() : nullptr;
  // Without output metadata no heads are built here, and every output falls back to a default head
  // below.
  if (output_metadata != nullptr) {
    const int metadata_count = static_cast<int>(output_metadata->size());
    if (metadata_count != num_outputs_) {
      return CreateStatusWithPayload(
          absl::StatusCode::kInvalidArgument,
          absl::StrFormat("Mismatch between number of output tensors (%d) and "
                          "output tensors metadata (%d).",
                          num_outputs_, metadata_count),
          TfLiteSupportStatus::kMetadataInconsistencyError);
    }
    for (int i = 0; i < num_outputs_; ++i) {
      ASSIGN_OR_RETURN(
          ClassificationHead head,
          BuildClassificationHead(*extractor, *output_metadata->Get(i),
                                  options_->display_names_locale()));
      classification_heads_.push_back(std::move(head));
    }
  }
  // Default heads have no labels, threshold or calibration; their label maps are sized from the
  // tensors in the loop below.
  if (classification_heads_.empty()) {
    classification_heads_.resize(num_outputs_);
  }
  if (static_cast<int>(classification_heads_.size()) != num_outputs_) {
    return CreateStatusWithPayload(
        absl::StatusCode::kInvalidArgument,
        absl::StrFormat("Got %d classifier head(s), expected %d according to "
                        "the label map.",
                        num_outputs_,
                        static_cast<int>(classification_heads_.size())),
        TfLiteSupportStatus::kMetadataInconsistencyError);
  }

  int num_quantized_outputs = 0;
  const std::vector<TfLiteTensor*> outputs = engine_->GetOutputs();
  // Accepted shapes are [1, N] and [1, 1, 1, N], where N, the last dimension, is the class count;
  // for example, [1, 1, 1, 1001] gives 1001 classes.
  for (int i = 0; i < num_outputs_; ++i) {
    const TfLiteTensor* tensor = outputs[i];
    if (tensor == nullptr || tensor->dims == nullptr) {
      return CreateStatusWithPayload(
          absl::StatusCode::kInternal,
          absl::StrFormat("Output tensor %d is missing.", i),
          TfLiteSupportStatus::kError);
    }
    const int rank = tensor->dims->size;
    if (rank != 2 && rank != 4) {
      return CreateStatusWithPayload(
          absl::StatusCode::kInvalidArgument,
          absl::StrFormat(
              "Unexpected number of dimensions for output index %d: got %dD, "
              "expected either 2D (BxN with B=1) or 4D (BxHxWxN with B=1, "
              "W=1, H=1).",
              i, rank),
          kInvalidOutputTensorDimensionsError);
    }
    // For rank 4, data[1] and data[2] are H and W, which the message prints as WxH.
    if (rank == 4 && (tensor->dims->data[1] != 1 || tensor->dims->data[2] != 1)) {
      return CreateStatusWithPayload(
          absl::StatusCode::kInvalidArgument,
          absl::StrFormat("Unexpected WxH sizes for output index %d: got "
                          "%dx%d, expected 1x1.",
                          i, tensor->dims->data[2], tensor->dims->data[1]),
          kInvalidOutputTensorDimensionsError);
    }
    if (tensor->dims->data[0] != 1) {
      return CreateStatusWithPayload(
          absl::StatusCode::kInvalidArgument,
          absl::StrFormat("The output array is expected to have a batch size "
                          "of 1. Got %d for output index %d.",
                          tensor->dims->data[0], i),
          kInvalidOutputTensorDimensionsError);
    }
    const int num_classes = tensor->dims->data[rank - 1];
    ClassificationHead& head = classification_heads_[i];
    // A head without labels gets num_classes unnamed items so every class index stays valid, while
    // a labelled head must match the tensor exactly. A zero-class tensor with no labels passes
    // with an empty map.
    if (head.label_map_items.empty() && num_classes > 0) {
      head.label_map_items.resize(num_classes);
    }
    if (static_cast<int>(head.label_map_items.size()) != num_classes) {
      return CreateStatusWithPayload(
          absl::StatusCode::kInvalidArgument,
          absl::StrFormat("Got %d class(es) for output index %d, expected %d "
                          "according to the label map.",
                          num_classes, i,
                          static_cast<int>(head.label_map_items.size())),
          TfLiteSupportStatus::kMetadataInconsistencyError);
    }
    // Only uint8 and float32 are decoded; uint8 outputs are counted so the check below can require
    // quantization to be all or nothing.
    if (tensor->type == kTfLiteUInt8) {
      ++num_quantized_outputs;
    } else if (tensor->type != kTfLiteFloat32) {
      return CreateStatusWithPayload(
          absl::StatusCode::kInvalidArgument,
          absl::StrFormat("Type mismatch for output tensor %s. Requested one "
                          "of these types: kTfLiteUint8/kTfLiteFloat32, got "
                          "%s.",
                          core::TensorName(tensor),
                          TfLiteTypeGetName(tensor->type)),
          kInvalidOutputTensorTypeError);
    }
  }
  if (num_quantized_outputs > 0 && num_quantized_outputs != num_outputs_) {
    return CreateStatusWithPayload(
        absl::StatusCode::kInvalidArgument,
        absl::StrFormat("Got %d quantized output(s), expected %d (i.e. all "
                        "provided outputs must be quantized).",
                        num_quantized_outputs, num_outputs_),
        kInvalidOutputTensorTypeError);
  }
  // A single flag for all heads, which Postprocess uses to choose how to decode every tensor.
  has_uint8_outputs_ = num_quantized_outputs > 0;
  return absl::OkStatus();
}

// A non-empty whitelist wins and the blacklist is then ignored. Names that match no label of any
// head are dropped silently: whitelist {"cat", "zebra"} with labels {"cat", "dog"} keeps only
// "cat". The step fails if any head has no named label or if nothing matches.
absl::Status ImageClassifier::CheckAndSetClassNameSet() {
  const auto& whitelist = options_->class_name_whitelist();
  const auto& blacklist = options_->class_name_blacklist();
  // Returns before touching class_name_set_, so Postprocess takes its unfiltered path.
  if (whitelist.empty() && blacklist.empty()) return absl::OkStatus();

  absl::flat_hash_set<std::string> labels;
  for (size_t h = 0; h < classification_heads_.size(); ++h) {
    const ClassificationHead& head = classification_heads_[h];
    bool has_name = false;
    for (const LabelMapItem& item : head.label_map_items) {
      // Empty names come from unlabelled default heads or blank lines and can never be matched.
      if (item.name.empty()) continue;
      labels.insert(item.name);
      has_name = true;
    }
    if (!has_name) {
      return CreateStatusWithPayload(
          absl::StatusCode::kInvalidArgument,
          absl::StrFormat(
              "Using `class_name_whitelist` or `class_name_blacklist` "
              "requires labels to be present but none was found for "
              "classification head: %s",
              head.name.empty() ? absl::StrFormat("#%d", h) : head.name),
          TfLiteSupportStatus::kMetadataMissingLabelsError);
    }
  }

  class_name_set_.is_whitelist = !whitelist.empty();
  const auto& names = class_name_set_.is_whitelist ? whitelist : blacklist;
  class_name_set_.values.clear();
  for (const std::string& name : names) {
    if (labels.contains(name)) class_name_set_.values.insert(name);
  }
  if (class_name_set_.values.empty()) {
    return CreateStatusWithPayload(
        absl::StatusCode::kInvalidArgument,
        absl::StrFormat("Invalid class names specified via `class_name_%s`: "
                        "none match with model labels.",
                        class_name_set_.is_whitelist ? "whitelist"
                                                     : "blacklist"),
        TfLiteSupportStatus::kInvalidArgumentError);
  }
  return absl::OkStatus();
}

// One slot per head, null where the head has no calibration parameters, so Postprocess can index
// by head and skip the nulls. Clearing first drops calibrators left by any earlier call.
absl::Status ImageClassifier::InitScoreCalibrations() {
  score_calibrations_.clear();
  score_calibrations_.resize(classification_heads_.size());
  for (size_t i = 0; i < classification_heads_.size(); ++i) {
    const ClassificationHead& head = classification_heads_[i];
    if (!head.calibration_params.has_value()) continue;
    score_calibrations_[i] = std::make_unique<ScoreCalibration>();
    RETURN_IF_ERROR(
        score_calibrations_[i]->InitializeFromParameters(*head.calibration_params));
  }
  return absl::OkStatus();
}

// Delegates the whole run to InferWithFallback with the frame and region unchanged.
absl::StatusOr<optarin::ClassificationResult> ImageClassifier::Classify(
    const FrameBuffer& frame_buffer, const optarin::BoundingBox& roi) {
  return InferWithFallback(frame_buffer, roi);
}

// Handles each head in output order: check the tensor's size, decode the scores, calibrate, then
// select by threshold, count and name set. Names are attached only after all heads are done; the
// frame and region are not used here.
absl::StatusOr<optarin::ClassificationResult> ImageClassifier::Postprocess(
    const std::vector<const TfLiteTensor*>& output_tensors,
    const FrameBuffer& /*frame_buffer*/, const optarin::BoundingBox& /*roi*/) {
  if (static_cast<int>(output_tensors.size()) != num_outputs_) {
    return CreateStatusWithPayload(
        absl::StatusCode::kInternal,
        absl::StrFormat("Expected %d output tensors, found %d", num_outputs_,
                        static_cast<int>(output_tensors.size())),
        TfLiteSupportStatus::kError);
  }
  optarin::ClassificationResult result;
  for (int h = 0; h < num_outputs_; ++h) {
    const TfLiteTensor* tensor = output_tensors[h];
    const ClassificationHead& head = classification_heads_[h];
    const int num_classes = static_cast<int>(head.label_map_items.size());
    optarin::Classifications* classifications = result.add_classifications();
    classifications->set_head_index(h);

    // The tensor must still hold every class the head names; a model whose
    // outputs changed shape since initialisation is refused.
    const size_t value_size = has_uint8_outputs_ ? 1 : sizeof(float);
    if (tensor == nullptr ||
        tensor->bytes < static_cast<size_t>(num_classes) * value_size) {
      return CreateStatusWithPayload(
          absl::StatusCode::kInternal,
          absl::StrFormat("Output tensor %d holds fewer than %d classes.", h,
                          num_classes),
          TfLiteSupportStatus::kError);
    }
    std::vector<ScoredClass> scores;
    scores.reserve(num_classes);
    if (has_uint8_outputs_) {
      ASSIGN_OR_RETURN(const uint8_t* values,
                       core::AssertAndReturnTypedTensor<uint8_t>(tensor));
      for (int k = 0; k < num_classes; ++k) {
        // Dequantizes as (q - zero_point) * scale, with the subtraction done in int so values
        // below the zero point go negative. For example, q = 200, zero_point = 128 and scale =
        // 1/256 give 72/256 = 0.28125.
        scores.push_back(
            {k, static_cast<float>(values[k] - tensor->params.zero_point) *
                    tensor->params.scale});
      }
    } else {
      ASSIGN_OR_RETURN(const float* values,
                       core::AssertAndReturnTypedTensor<float>(tensor));
      for (int k = 0; k < num_classes; ++k) scores.push_back({k, values[k]});
    }
    // Calibration is applied before sorting and thresholding, so both work on calibrated scores.
    if (score_calibrations_[h] != nullptr) {
      for (ScoredClass& c : scores) {
        c.score = score_calibrations_[h]->ComputeCalibratedScore(
            head.label_map_items[c.index].name, c.score);
      }
    }

    // A threshold given in the options overrides the metadata threshold for every head.
    const float threshold = options_->has_score_threshold()
                                ? options_->score_threshold()
                                : head.score_threshold;
    // A negative max_results means no cap; otherwise it is clamped to the class count, so 5 with 3
    // classes gives 3, and 0 gives no classes.
    const int max_results = options_->max_results() < 0
                                ? num_classes
                                : std::min(options_->max_results(), num_classes);
    const auto add = [classifications](const ScoredClass& c) {
      optarin::Class* cls = classifications->add_classes();
      cls->set_index(c.index);
      cls->set_score(c.score);
    };
    if (class_name_set_.values.empty()) {
      // Only the first max_results positions need ordering. Because they are descending, the first
      // score below the threshold ends the loop, and NaN, sorted last, never passes.
      std::partial_sort(scores.begin(), scores.begin() + max_results,
                        scores.end(), HigherScore);
      for (int k = 0; k < max_results; ++k) {
        if (BelowThreshold(scores[k].score, threshold)) break;
        add(scores[k]);
      }
    } else {
      // Filtering may skip any number of top classes, so the whole list is sorted and walked until
      // a score falls below the threshold or max_results classes have been kept.
      std::sort(scores.begin(), scores.end(), HigherScore);
      for (const ScoredClass& c : scores) {
        if (BelowThreshold(c.score, threshold) ||
            classifications->classes_size() == max_results) {
          break;
        }
        const bool listed = class_name_set_.values.contains(
            head.label_map_items[c.index].name);
        // A whitelist keeps listed names and a blacklist keeps unlisted ones: with blacklist
        // {"dog"}, "dog" is skipped and "cat" is kept.
        if (listed != class_name_set_.is_whitelist) continue;
        add(c);
      }
    }
  }
  // A failure here discards the whole result.
  RETURN_IF_ERROR(FillResultsFromLabelMaps(&result));
  return result;
}

// Checks every head index and class index against the heads and their label maps, then copies
// non-empty names and display names onto each class. Classes of unlabelled heads keep only their
// index and score.
absl::Status ImageClassifier::FillResultsFromLabelMaps(
    optarin::ClassificationResult* result) const {
  const int head_count = static_cast<int>(classification_heads_.size());
  for (optarin::Classifications& classifications :
       *result->mutable_classifications()) {
    const int head_index = classifications.head_index();
    if (head_index < 0 || head_index >= head_count) {
      return CreateStatusWithPayload(
          absl::StatusCode::kInvalidArgument,
          absl::StrFormat("Invalid head index (%d) with respect to total "
                          "number of classification heads (%d).",
                          head_index, head_count),
          TfLiteSupportStatus::kMetadataInconsistencyError);
    }
    const std::vector<LabelMapItem>& items =
        classification_heads_[head_index].label_map_items;
    for (optarin::Class& cls : *classifications.mutable_classes()) {
      const int index = cls.index();
      if (index < 0 || index >= static_cast<int>(items.size())) {
        return CreateStatusWithPayload(
            absl::StatusCode::kInvalidArgument,
            absl::StrFormat("Invalid class index (%d) with respect to label "
                            "map size (%d) for head #%d.",
                            index, static_cast<int>(items.size()), head_index),
            TfLiteSupportStatus::kMetadataInconsistencyError);
      }
      if (!items[index].name.empty()) cls.set_class_name(items[index].name);
      if (!items[index].display_name.empty()) {
        cls.set_display_name(items[index].display_name);
      }
    }
  }
  return absl::OkStatus();
}

}  // namespace tflite::task::vision
