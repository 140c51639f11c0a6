#ifndef DETECTION_SSD_SSD_TEST_UTIL_H_
#define DETECTION_SSD_SSD_TEST_UTIL_H_

// For tests: face-detector metadata and small models that carry it.

#include <functional>
#include <string>
#include <vector>

#include "compat/tflite/schema/schema_generated.h"
#include "detection/ssd/face_detector_metadata_generated.h"
#include "flatbuffers/flatbuffers.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace kavemi::nubrix::ssd_testing {

namespace fb = ::research::nubrix::api::fb;

inline std::string MetadataBytes(const fb::FaceDetectorMetadataT& metadata,
                                 const char* identifier = "FDMD") {
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(fb::FaceDetectorMetadata::Pack(builder, &metadata),
                 identifier);
  return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()),
                     builder.GetSize());
}

// Version-1 metadata with an input spec and the given grid.
inline fb::FaceDetectorMetadataT V1Metadata(std::vector<int> strides,
                                            std::vector<int> num_anchors) {
  fb::FaceDetectorMetadataT metadata;
  metadata.input_spec = std::make_unique<fb::FlaxonFaceInputSpecT>();
  metadata.output_spec = std::make_unique<fb::FlaxonFaceOutputSpecT>();
  metadata.output_spec->v1_spec =
      std::make_unique<fb::FlaxonFaceOutputSpecV1T>();
  metadata.output_spec->v1_spec->strides = std::move(strides);
  metadata.output_spec->v1_spec->num_anchors = std::move(num_anchors);
  return metadata;
}

// The metadata's root table inside `bytes`.
inline const fb::FaceDetectorMetadata& Root(const std::string& bytes) {
  return *flatbuffers::GetRoot<fb::FaceDetectorMetadata>(bytes.data());
}

// A model with one [1, height, width, 3] input, outputs "boxes" and
// "scores", no operators, and `metadata` in the buffer that
// `metadata_buffer[0]` names; `edit` changes it before serialization.
inline std::string DetectorModel(
    const std::string& metadata, int width = 128, int height = 128,
    const std::function<void(orvanta::model_tools::ModelEditor&)>& edit =
        nullptr) {
  orvanta::model_tools::ModelEditor editor;
  editor.SetInputs({editor.AddTensor("image", tflite::TensorType_FLOAT32,
                                     {1, height, width, 3})});
  editor.SetOutputs(
      {editor.AddTensor("boxes", tflite::TensorType_FLOAT32, {1, 1, 4}),
       editor.AddTensor("scores", tflite::TensorType_FLOAT32, {1, 1, 1})});
  editor.model().metadata_buffer = {editor.AddBuffer(metadata)};
  if (edit) edit(editor);
  return editor.Serialize();
}

}  // namespace kavemi::nubrix::ssd_testing

#endif  // DETECTION_SSD_SSD_TEST_UTIL_H_
