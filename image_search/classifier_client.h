#ifndef IMAGE_SEARCH_CLASSIFIER_CLIENT_H_
#define IMAGE_SEARCH_CLASSIFIER_CLIENT_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "compat/tflite/op_resolver.h"
#include "image_search/task/core/external_file_handler.h"
#include "image_search/task/core/tflite_engine.h"
#include "image_search/task/proto/bounding_box.pb.h"
#include "image_search/task/proto/classifications.pb.h"
#include "image_search/task/proto/classifier_client_options.pb.h"
#include "image_search/task/proto/classifier_heads.pb.h"
#include "image_search/task/proto/image.pb.h"
#include "image_search/task/vision/core/frame_buffer.h"
#include "image_search/task/vision/core/label_map_item.h"
#include "image_search/task/vision/image_classifier.h"
#include "util/registration/registerer.h"

namespace optarin {

// The model-runner's image classifier. Its model comes from a client
// registered by name, from a model plus a ClassifierHeads label map, or from
// a model whose metadata holds the labels (optionally with a text label
// map). It can drop reported labels that are ancestors of other reported
// labels. One Classify at a time.
class ClassifierClient : public tflite::task::vision::ImageClassifier {
 public:
  // Runs on its own engine with the runtime's builtin operators; used by
  // registered clients.
  ClassifierClient();
  explicit ClassifierClient(
      std::unique_ptr<tflite::task::core::TfLiteEngine> engine);

  static absl::StatusOr<std::unique_ptr<ClassifierClient>> CreateFromOptions(
      const ClassifierClientOptions& options,
      std::unique_ptr<tflite::OpResolver> resolver);
  static absl::Status SanityCheckOptions(const ClassifierClientOptions& options);

  // Tightly packed pixels described by `metadata`.
  virtual absl::StatusOr<ClassificationResult> Classify(
      const uint8_t* pixels, const ImageMetadata& metadata);
  virtual absl::StatusOr<ClassificationResult> Classify(
      const tflite::task::vision::FrameBuffer& frame_buffer);
  virtual absl::StatusOr<ClassificationResult> Classify(
      const uint8_t* pixels, const ImageMetadata& metadata,
      const BoundingBox& roi);
  virtual absl::StatusOr<ClassificationResult> Classify(
      const tflite::task::vision::FrameBuffer& frame_buffer,
      const BoundingBox& roi);

  virtual int GetInputWidth() const;
  virtual int GetInputHeight() const;

 protected:
  absl::StatusOr<ClassificationResult> Postprocess(
      const std::vector<const TfLiteTensor*>& output_tensors,
      const tflite::task::vision::FrameBuffer& frame_buffer,
      const BoundingBox& roi) override;
  absl::Status PreInit() override;
  absl::Status PostInit() override;
  // Builds the model and the heads given by the options; registered clients
  // bring their own.
  virtual absl::Status InitModelCore();

  absl::Status InitTfLiteEngine();
  absl::Status InitClassifierFromClassifierHeadProto();
  absl::Status InitLabelHierarchy();
  // True when the model's metadata names a labels file for some output.
  bool MetadataHasLabelMap() const;
  static std::vector<tflite::task::vision::ClassificationHead>
  BuildClassificationHeads(const ClassifierHeads& heads);
  void PruneResult(ClassificationResult* result) const;

  tflite::task::vision::LabelHierarchy label_hierarchy_;
  std::unique_ptr<tflite::task::core::ExternalFileHandler> model_file_handler_;
  std::unique_ptr<tflite::task::core::ExternalFileHandler>
      label_map_file_handler_;
};

// Registry of client factories by name ("MobileIca8bitV2").
using ClassifierClientRegisterer =
    util_registration::FactoryRegisterer<ClassifierClient>;

absl::StatusOr<tflite::task::vision::FrameBuffer::Format>
FormatFromImageMetadata(const ImageMetadata& metadata);

// Wraps tightly packed pixels described by `metadata`; the pixels must
// outlive the frame buffer.
absl::StatusOr<std::unique_ptr<tflite::task::vision::FrameBuffer>>
CreateFromImageMetadata(const uint8_t* pixels, const ImageMetadata& metadata,
                        absl::Time timestamp);

}  // namespace optarin

#endif  // IMAGE_SEARCH_CLASSIFIER_CLIENT_H_
