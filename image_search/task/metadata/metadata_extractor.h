#ifndef IMAGE_SEARCH_TASK_METADATA_METADATA_EXTRACTOR_H_
#define IMAGE_SEARCH_TASK_METADATA_METADATA_EXTRACTOR_H_

#include <cstddef>
#include <memory>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "compat/tflite/schema/metadata_schema_generated.h"
#include "compat/tflite/schema/schema_generated.h"
#include "flatbuffers/flatbuffers.h"

namespace tflite {
namespace metadata {

// Reads a model's metadata ("TFLITE_METADATA", an "M001" FlatBuffer) and the
// files attached to it (a stored zip archive inside the model bytes). Nothing
// is copied: the model buffer must outlive the extractor and everything read
// from it. Immutable once built, so lookups may run concurrently.
class ModelMetadataExtractor {
 public:
  static absl::StatusOr<std::unique_ptr<const ModelMetadataExtractor>>
  CreateFromModelBuffer(const char* buffer_data, size_t buffer_size);

  const tflite::Model* GetModel() const { return model_; }
  // Null when the model has no metadata.
  const tflite::ModelMetadata* GetModelMetadata() const {
    return model_metadata_;
  }

  absl::StatusOr<absl::string_view> GetAssociatedFile(
      const std::string& filename) const;

  // Of the first subgraph; null (or 0) without metadata.
  const flatbuffers::Vector<flatbuffers::Offset<tflite::TensorMetadata>>*
  GetInputTensorMetadata() const;
  const tflite::TensorMetadata* GetInputTensorMetadata(int index) const;
  int GetInputTensorCount() const;
  const flatbuffers::Vector<flatbuffers::Offset<tflite::TensorMetadata>>*
  GetOutputTensorMetadata() const;
  const tflite::TensorMetadata* GetOutputTensorMetadata(int index) const;
  int GetOutputTensorCount() const;

  // The one process unit of `type`, null when there is none; a second one is
  // an error.
  static absl::StatusOr<const tflite::ProcessUnit*> FindFirstProcessUnit(
      const tflite::TensorMetadata& tensor_metadata,
      tflite::ProcessUnitOptions type);
  // The name of the first file of `type` (and `locale`, when not empty);
  // empty when there is none.
  static std::string FindFirstAssociatedFileName(
      const tflite::TensorMetadata& tensor_metadata,
      tflite::AssociatedFileType type, absl::string_view locale = "");

 private:
  ModelMetadataExtractor() = default;
  absl::Status InitFromModelBuffer(const char* buffer_data, size_t buffer_size);
  absl::Status ExtractAssociatedFiles(const char* buffer_data,
                                      size_t buffer_size);
  const tflite::SubGraphMetadata* FirstSubgraph() const;

  const tflite::Model* model_ = nullptr;
  const tflite::ModelMetadata* model_metadata_ = nullptr;
  absl::flat_hash_map<std::string, absl::string_view> associated_files_;
};

}  // namespace metadata
}  // namespace tflite

#endif  // IMAGE_SEARCH_TASK_METADATA_METADATA_EXTRACTOR_H_
