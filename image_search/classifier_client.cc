/*
 * Builds and runs an image classifier on the task library's ImageClassifier, choosing where the
 * model and its labels come from and optionally pruning ancestor labels from results.
 * CreateFromOptions validates options with SanityCheckOptions, then makes either a registered
 * client by name or one on a fresh engine, and passes a copy of the options to Init. PreInit fixes
 * the frame processing engine and builds the model and heads through InitModelCore. PostInit loads
 * the label hierarchy after the base class's own setup. The Classify overloads wrap raw pixels in
 * a FrameBuffer, defaulting the region to the whole frame, and Postprocess passes the base result
 * through PruneResult; options_, engine_, classification_heads_ and label_hierarchy_ are the
 * shared state.
 */
#include "image_search/classifier_client.h"

#include <string>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/substitute.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "image_search/task/common/tflite_support_status.h"
#include "image_search/task/proto/score_calibration.pb.h"
#include "image_search/task/vision/utils/frame_buffer_common_utils.h"
#include "util/task/status_macros.h"

namespace optarin {
namespace {

using ::tflite::support::CreateStatusWithPayload;
using ::tflite::support::TfLiteSupportStatus;
using ::tflite::task::core::ExternalFileHandler;
using ::tflite::task::core::TfLiteEngine;
using ::tflite::task::vision::ClassificationHead;
using ::tflite::task::vision::FrameBuffer;
using ::tflite::task::vision::LabelMapItem;
using ::tflite::task::vision::ScoreTransformation;
using ::tflite::task::vision::Sigmoid;

// Every option error carries kInvalidArgument together with the support payload
// kInvalidArgumentError, so callers can check either one.
absl::Status InvalidOptions(const std::string& message) {
  return CreateStatusWithPayload(absl::StatusCode::kInvalidArgument, message,
                                 TfLiteSupportStatus::kInvalidArgumentError);
}

// A missing scale becomes 1.0. min_uncalibrated_score is assigned only when present; otherwise
// Sigmoid's own default stays.
Sigmoid BuildSigmoid(
    const image_content_annotation::SigmoidScoreCalibrationParameters_Sigmoid&
        proto) {
  Sigmoid sigmoid;
  sigmoid.label = proto.label();
  sigmoid.slope = proto.slope();
  sigmoid.offset = proto.offset();
  sigmoid.scale = proto.has_scale() ? proto.scale() : 1.0f;
  if (proto.has_min_uncalibrated_score()) {
    sigmoid.min_uncalibrated_score = proto.min_uncalibrated_score();
  }
  return sigmoid;
}

}  // namespace

ClassifierClient::ClassifierClient()
    : ClassifierClient(std::make_unique<TfLiteEngine>(
          std::make_unique<tflite::ops::builtin::BuiltinOpResolver>())) {}

ClassifierClient::ClassifierClient(std::unique_ptr<TfLiteEngine> engine)
    : ImageClassifier(std::move(engine)) {}

absl::Status ClassifierClient::SanityCheckOptions(
    const ClassifierClientOptions& options) {
  if (options.has_base_options()) {
    return InvalidOptions(
        "`base_options is not supported in `optarin::ClassifierClient`. Use "
        "tflite::task::vision::ImageClassifier instead.");
  }
  // The has_ results are bools that add as 0 or 1. For example, a name plus
  // model_file_with_metadata gives 2 and fails.
  const int sources = options.has_classifier_client_name() +
                      options.has_external_files() +
                      options.has_model_file_with_metadata();
  if (sources != 1) {
    return InvalidOptions(absl::StrFormat(
        "Expected exactly one of `classifier_client_name`, `external_files` "
        "or `model_file_with_metadata` to be provided, found %d.",
        sources));
  }
  constexpr char kTextLabelMapOnlyWithMetadata[] =
      "text_label_map_file is only supported if model_file_with_metadata is "
      "set.";
  // A text label map is accepted only beside model_file_with_metadata, so both the named case and
  // the external-files case below reject it.
  if (options.has_classifier_client_name()) {
    if (options.has_text_label_map_file()) {
      return InvalidOptions(kTextLabelMapOnlyWithMetadata);
    }
    // Checking registration here lets CreateFromOptions call CreateByNameOrDie later without the
    // name being missing.
    if (!ClassifierClientRegisterer::IsRegistered(
            options.classifier_client_name())) {
      return InvalidOptions(
          absl::StrFormat("ClassifierClient named `%s` was not found.",
                          options.classifier_client_name()));
    }
  }
  if (options.has_external_files() && options.has_text_label_map_file()) {
    return InvalidOptions(kTextLabelMapOnlyWithMetadata);
  }
  // Only zero is rejected; negative values such as -1 pass.
  if (options.max_results() == 0) {
    return InvalidOptions("`max_results` must not be zero.");
  }
  // Both lists are rejected only when both are non-empty; either one alone passes.
  if (options.class_name_whitelist_size() > 0 &&
      options.class_name_blacklist_size() > 0) {
    return InvalidOptions(
        "`class_name_whitelist` and `class_name_blacklist` are mutually "
        "exclusive options.");
  }
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<ClassifierClient>>
ClassifierClient::CreateFromOptions(
    const ClassifierClientOptions& options,
    std::unique_ptr<tflite::OpResolver> resolver) {
  // Validation runs before anything is loaded, so the factory fails with exactly the status
  // SanityCheckOptions gives.
  RETURN_IF_ERROR(SanityCheckOptions(options));
  // The client keeps its own copy, so the caller's options need not outlive it.
  auto options_copy = std::make_unique<ClassifierClientOptions>(options);
  auto engine = std::make_unique<TfLiteEngine>(std::move(resolver));
  std::unique_ptr<ClassifierClient> client;
  if (options.has_classifier_client_name()) {
    // A registered client runs on its own engine and builtin operators.
    client = ClassifierClientRegisterer::CreateByNameOrDie(
        options.classifier_client_name());
  } else {
    client = std::make_unique<ClassifierClient>(std::move(engine));
  }
  // Init takes the options; on failure its status is returned and the client is destroyed.
  RETURN_IF_ERROR(client->Init(std::move(options_copy)));
  return client;
}

absl::Status ClassifierClient::PreInit() {
  // Frame conversions use libyuv. This is set before the engine is initialised.
  process_engine_ =
      tflite::task::vision::FrameBufferUtils::ProcessEngine::kLibyuv;
  return InitTfLiteEngine();
}

// Fills in missing statistics identifiers, builds the model and heads, then creates the
// interpreter with the caller's compute settings. The model must exist before InitInterpreter can
// run on it.
absl::Status ClassifierClient::InitTfLiteEngine() {
  ::acceleration::Acceleration* compute_settings =
      options_->mutable_compute_settings();
  auto* identifier = compute_settings->mutable_model_identifier_for_statistics();
  // Only empty fields are filled, so identifiers the caller set are kept. Without a client name
  // the model id becomes "ClassifierClient".
  if (identifier->model_namespace().empty()) {
    identifier->set_model_namespace("com.tavoro.perception");
  }
  if (identifier->model().model_id().empty()) {
    identifier->mutable_model()->set_model_id(
        options_->classifier_client_name().empty()
            ? "ClassifierClient"
            : options_->classifier_client_name());
  }
  // InitModelCore is virtual, so a registered client may build its model its own way here.
  RETURN_IF_ERROR(InitModelCore());
  return engine_->InitInterpreter(*compute_settings);
}

// Any single output whose metadata names a TENSOR_AXIS_LABELS file counts. Missing metadata or a
// missing output list gives false.
bool ClassifierClient::MetadataHasLabelMap() const {
  const auto* extractor = engine_->metadata_extractor();
  if (extractor == nullptr) return false;
  const auto* outputs = extractor->GetOutputTensorMetadata();
  if (outputs == nullptr) return false;
  for (const tflite::TensorMetadata* metadata : *outputs) {
    if (metadata != nullptr &&
        !tflite::metadata::ModelMetadataExtractor::FindFirstAssociatedFileName(
             *metadata, tflite::AssociatedFileType_TENSOR_AXIS_LABELS)
             .empty()) {
      return true;
    }
  }
  return false;
}

absl::Status ClassifierClient::InitModelCore() {
  // External files take a separate path with a binary ClassifierHeads label map.
  if (options_->has_external_files()) {
    return InitClassifierFromClassifierHeadProto();
  }
  // With neither file source set, as for a named client, nothing is built here.
  if (!options_->has_model_file_with_metadata()) return absl::OkStatus();
  // The handler is stored in a member rather than a local, so the file content the string_view
  // below refers to lives as long as the client.
  ASSIGN_OR_RETURN(model_file_handler_,
                   ExternalFileHandler::CreateFromExternalFile(
                       &options_->model_file_with_metadata()));
  const absl::string_view model = model_file_handler_->GetFileContent();
  // An empty Acceleration is passed here; the real compute settings are applied later in
  // InitInterpreter.
  RETURN_IF_ERROR(engine_->BuildModelFromFlatBuffer(
      model.data(), model.size(), ::acceleration::Acceleration()));
  // Without a text label map, classification_heads_ is not filled here.
  if (!options_->has_text_label_map_file()) return absl::OkStatus();
  // Labels from both the metadata and a text file would conflict, so that combination is refused.
  if (MetadataHasLabelMap()) {
    return InvalidOptions(
        "The TFLite Model Metadata must not contain label maps when "
        "`text_label_map_file` is used.");
  }
  ASSIGN_OR_RETURN(label_map_file_handler_,
                   ExternalFileHandler::CreateFromExternalFile(
                       &options_->text_label_map_file()));
  // The text file gives one label per line, so "a\nb\nc\nd\n" yields four items in index order.
  // The second argument is empty content.
  ASSIGN_OR_RETURN(std::vector<LabelMapItem> items,
                   tflite::task::vision::BuildLabelMapFromFiles(
                       label_map_file_handler_->GetFileContent(), ""));
  // The result is a single head holding only label items, with no name, threshold or calibration.
  ClassificationHead head;
  head.label_map_items = std::move(items);
  classification_heads_.push_back(std::move(head));
  return absl::OkStatus();
}

// Builds the model first, because MetadataHasLabelMap reads the built engine's metadata. It then
// parses the label map file as a binary ClassifierHeads message.
absl::Status ClassifierClient::InitClassifierFromClassifierHeadProto() {
  const ClassifierClientOptions::ExternalFiles& files =
      options_->external_files();
  ASSIGN_OR_RETURN(model_file_handler_,
                   ExternalFileHandler::CreateFromExternalFile(
                       &files.model_file()));
  const absl::string_view model = model_file_handler_->GetFileContent();
  RETURN_IF_ERROR(engine_->BuildModelFromFlatBuffer(
      model.data(), model.size(), ::acceleration::Acceleration()));
  if (MetadataHasLabelMap()) {
    return InvalidOptions(
        "The TFLite Model Metadata must not contain label maps when "
        "`external_files` is used. Migrate to `model_file_with_metadata` "
        "instead.");
  }
  ASSIGN_OR_RETURN(label_map_file_handler_,
                   ExternalFileHandler::CreateFromExternalFile(
                       &files.label_map_file()));
  ClassifierHeads heads;
  const absl::string_view content = label_map_file_handler_->GetFileContent();
  // ParseFromArray takes an int length, hence the cast.
  if (!heads.ParseFromArray(content.data(), static_cast<int>(content.size()))) {
    return InvalidOptions("Could not parse the label map proto.");
  }
  // Any heads already present are replaced.
  classification_heads_ = BuildClassificationHeads(heads);
  return absl::OkStatus();
}

// Produces one ClassificationHead per proto head, in proto order, with name, threshold,
// calibration and label items.
std::vector<ClassificationHead> ClassifierClient::BuildClassificationHeads(
    const ClassifierHeads& heads) {
  using ::image_content_annotation::SigmoidScoreCalibrationParameters;
  std::vector<ClassificationHead> result;
  for (const ClassifierHead& proto : heads.heads()) {
    ClassificationHead head;
    head.name = proto.name();
    head.score_threshold = proto.score_threshold();
    if (proto.has_score_calibration_params()) {
      tflite::task::vision::SigmoidCalibrationParameters params;
      const auto& calibration = proto.score_calibration_params();
      // Without the sigmoid extension, default-constructed params are still attached below.
      if (calibration.HasExtension(SigmoidScoreCalibrationParameters::ext)) {
        const SigmoidScoreCalibrationParameters& sigmoids =
            calibration.GetExtension(SigmoidScoreCalibrationParameters::ext);
        if (sigmoids.has_score_transformation()) {
          const int transformation = sigmoids.score_transformation();
          // Only values 0 to 2 are cast to ScoreTransformation; anything else is ignored and the
          // params' default transformation stays.
          if (transformation >= 0 && transformation <= 2) {
            params.score_transformation =
                static_cast<ScoreTransformation>(transformation);
          }
        }
        if (sigmoids.has_default_precision()) {
          // default_precision becomes the score given to classes that have no sigmoid of their
          // own.
          params.default_score = sigmoids.default_precision();
        }
        if (sigmoids.has_default_sigmoid()) {
          params.default_sigmoid = BuildSigmoid(sigmoids.default_sigmoid());
        }
        // Each sigmoid names the label it calibrates and is kept in proto order.
        for (const auto& sigmoid : sigmoids.sigmoid()) {
          params.sigmoid.push_back(BuildSigmoid(sigmoid));
        }
      }
      head.calibration_params = std::move(params);
    }
    if (proto.has_label_map()) {
      for (const mobile_ssd::StringIntLabelMapItem& item :
           proto.label_map().item()) {
        // Child names are copied, because InitLabelHierarchy builds the parent relations from
        // them.
        head.label_map_items.push_back(LabelMapItem{
            item.name(), item.display_name(),
            {item.child_name().begin(), item.child_name().end()}});
      }
    }
    result.push_back(std::move(head));
  }
  return result;
}

absl::Status ClassifierClient::PostInit() {
  // The base PostInit runs first, so the heads are final before the hierarchy is built from them.
  RETURN_IF_ERROR(ImageClassifier::PostInit());
  return InitLabelHierarchy();
}

absl::Status ClassifierClient::InitLabelHierarchy() {
  if (!options_->prune_ancestors()) return absl::OkStatus();
  // Pruning is limited to one head, because PruneResult reads only heads[0] of the hierarchy
  // input.
  if (classification_heads_.size() != 1) {
    return CreateStatusWithPayload(
        absl::StatusCode::kUnimplemented,
        "prune_ancestors option is currently limited to single-head "
        "classifiers.",
        TfLiteSupportStatus::kError);
  }
  // This fails when the label map has no parent-child relations at all.
  RETURN_IF_ERROR(label_hierarchy_.InitializeFromLabelMap(
      classification_heads_[0].label_map_items));
  return absl::OkStatus();
}

absl::StatusOr<ClassificationResult> ClassifierClient::Postprocess(
    const std::vector<const TfLiteTensor*>& output_tensors,
    const FrameBuffer& frame_buffer, const BoundingBox& roi) {
  ASSIGN_OR_RETURN(ClassificationResult result,
                   ImageClassifier::Postprocess(output_tensors, frame_buffer,
                                                roi));
  // Pruning runs on the list the base class has already cut, so fewer than max_results classes can
  // come back. For example, with a limit of 3, c5, c100 and c300 become c5 and c300 when c100 is
  // the parent of c5.
  PruneResult(&result);
  return result;
}

void ClassifierClient::PruneResult(ClassificationResult* result) const {
  // Nothing is pruned when the option is off or the result has no classifications.
  if (!options_->prune_ancestors() || result->classifications_size() == 0) {
    return;
  }
  // Only the first classifications entry is pruned; InitLabelHierarchy allows a single head only.
  Classifications* classifications = result->mutable_classifications(0);
  const std::vector<LabelMapItem>& items =
      classification_heads_[classifications->head_index()].label_map_items;
  // Indices to drop are collected first and erased afterwards, so the pairwise scan sees the full
  // list throughout.
  absl::flat_hash_set<int> ancestors;
  const int n = classifications->classes_size();
  // Every ordered pair is tested, n² checks in all. Class i is marked when it is the ancestor of
  // some other reported class j.
  for (int i = 0; i < n; ++i) {
    const std::string& name_i = items[classifications->classes(i).index()].name;
    for (int j = 0; j < n; ++j) {
      if (i == j) continue;
      if (label_hierarchy_.HaveAncestorDescendantRelationship(
              name_i, items[classifications->classes(j).index()].name)) {
        ancestors.insert(classifications->classes(i).index());
      }
    }
  }
  if (ancestors.empty()) return;
  auto* classes = classifications->mutable_classes();
  // remove_if keeps the survivors in their original score order.
  classes->erase(std::remove_if(classes->begin(), classes->end(),
                                [&](const Class& c) {
                                  return ancestors.contains(c.index());
                                }),
                 classes->end());
}

absl::StatusOr<ClassificationResult> ClassifierClient::Classify(
    const uint8_t* pixels, const ImageMetadata& metadata) {
  ASSIGN_OR_RETURN(std::unique_ptr<FrameBuffer> frame,
                   CreateFromImageMetadata(pixels, metadata, absl::Now()));
  return Classify(*frame);
}

absl::StatusOr<ClassificationResult> ClassifierClient::Classify(
    const FrameBuffer& frame_buffer) {
  // A BoundingBox left at origin 0,0 with the frame's size covers the whole frame.
  BoundingBox roi;
  roi.set_width(frame_buffer.dimension().width);
  roi.set_height(frame_buffer.dimension().height);
  return Classify(frame_buffer, roi);
}

absl::StatusOr<ClassificationResult> ClassifierClient::Classify(
    const uint8_t* pixels, const ImageMetadata& metadata,
    const BoundingBox& roi) {
  ASSIGN_OR_RETURN(std::unique_ptr<FrameBuffer> frame,
                   CreateFromImageMetadata(pixels, metadata, absl::Now()));
  return Classify(*frame, roi);
}

absl::StatusOr<ClassificationResult> ClassifierClient::Classify(
    const FrameBuffer& frame_buffer, const BoundingBox& roi) {
  return ImageClassifier::Classify(frame_buffer, roi);
}

int ClassifierClient::GetInputWidth() const {
  // Gives 0 when no preprocessor exists, as before initialisation.
  return preprocessor_ != nullptr ? preprocessor_->GetInputSpecs().image_width
                                  : 0;
}

int ClassifierClient::GetInputHeight() const {
  return preprocessor_ != nullptr ? preprocessor_->GetInputSpecs().image_height
                                  : 0;
}

// Maps colour spaces one to one. Others, such as GRAY16, give InvalidArgument naming the enum's
// numeric value.
absl::StatusOr<FrameBuffer::Format> FormatFromImageMetadata(
    const ImageMetadata& metadata) {
  switch (metadata.color_space()) {
    case RGBA:
      return FrameBuffer::Format::kRGBA;
    case NV21:
      return FrameBuffer::Format::kNV21;
    case RGB:
      return FrameBuffer::Format::kRGB;
    case GRAY:
      return FrameBuffer::Format::kGRAY;
    case NV12:
      return FrameBuffer::Format::kNV12;
    case YV12:
      return FrameBuffer::Format::kYV12;
    case YV21:
      return FrameBuffer::Format::kYV21;
    default:
      return absl::InvalidArgumentError(
          absl::Substitute("Input colorspace '$0' is not supported by "
                           "FrameBuffer.",
                           static_cast<int>(metadata.color_space())));
  }
}

// The flip picks the mirrored variant of each rotation's orientation. For example, ROTATION_90
// gives kLeftBottom unflipped and kRightBottom flipped.
absl::StatusOr<std::unique_ptr<FrameBuffer>> CreateFromImageMetadata(
    const uint8_t* pixels, const ImageMetadata& metadata,
    absl::Time timestamp) {
  ASSIGN_OR_RETURN(FrameBuffer::Format format,
                   FormatFromImageMetadata(metadata));
  using Orientation = FrameBuffer::Orientation;
  const bool flip = metadata.horizontal_flip();
  Orientation orientation = flip ? Orientation::kTopRight : Orientation::kTopLeft;
  switch (metadata.rotation()) {
    case ROTATION_90:
      orientation = flip ? Orientation::kRightBottom : Orientation::kLeftBottom;
      break;
    case ROTATION_180:
      orientation = flip ? Orientation::kBottomLeft : Orientation::kBottomRight;
      break;
    case ROTATION_270:
      orientation = flip ? Orientation::kLeftTop : Orientation::kRightTop;
      break;
    // ROTATION_0 and any unlisted value keep the unrotated top-left or top-right orientation
    // chosen above.
    default:
      break;
  }
  return tflite::task::vision::CreateFromRawBuffer(
      pixels, {metadata.width(), metadata.height()}, format, orientation,
      timestamp);
}

}  // namespace optarin
