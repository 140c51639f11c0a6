/*
 * Validates a TFLite model that carries face-detector metadata and fills an SsdModelSpec from it.
 * ReadSsdSpec verifies the model and loads the metadata. It then requires one 3-channel,
 * 4-dimensional input of fixed positive size, two outputs, an input spec and a key point count in
 * [0, kMaxKeypoints]. Only after that does it copy the size, range, threshold and classes.
 * GetClassificationSpecs turns the metadata's class list into specs, or falls back to one class
 * holding every key point; the count check must run first so that this fallback stays bounded.
 */
#include "detection/ssd/ssd_model_utils.h"

#include <algorithm>

#include "compat/tflite/schema/schema_generated.h"
#include "segmentation/metadata_utils.h"
#include "segmentation/tflite_flatbuffer_utils.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {

namespace fb = ::research::nubrix::api::fb;

// Each check returns at the first failure, and every one of them comes before the first write to
// `spec`.
absl::Status ReadSsdSpec(absl::Span<const char> model_data,
                         SsdModelSpec* spec) {
  // Bytes that are not a model fail here with "Model verification failed.", before any metadata is
  // looked up.
  ASSIGN_OR_RETURN(const tflite::Model* model,
                   research::nubrix::api::VerifyAndGetModel(model_data));
  // Metadata problems come back from this call: no metadata buffer, an index past the buffers,
  // empty buffer data, a table that fails verification, or another identifier.
  ASSIGN_OR_RETURN(
      const fb::FaceDetectorMetadata* metadata,
      research::nubrix::api::VerifyAndLoadMetadata<fb::FaceDetectorMetadata>(
          *model, fb::FaceDetectorMetadataIdentifier()));
  // A model without subgraphs fails here.
  ASSIGN_OR_RETURN(const tflite::SubGraph* primary,
                   research::nubrix::api::GetPrimarySubgraph(*model));
  const tflite::SubGraph& primary_subgraph = *primary;
  // A missing inputs vector counts as zero inputs, so it fails the check below instead of being
  // dereferenced.
  const int inputs = primary_subgraph.inputs() != nullptr
                         ? static_cast<int>(primary_subgraph.inputs()->size())
                         : 0;
  RET_CHECK_EQ(inputs, 1) << "Model must have only one input.";
  // Also checks the index and that the shape has four dimensions.
  ASSIGN_OR_RETURN(
      research::nubrix::api::NhwcShape input,
      research::nubrix::api::ReadNhwcShape(
          primary_subgraph, primary_subgraph.inputs()->Get(0), "input"));
  // Taken from the last NHWC dimension; a [1, 128, 128, 1] input gives 1 and is refused.
  const int32_t input_channels = input.channels;
  RET_CHECK_EQ(input_channels, 3) << "Model input has to be 3 channels input.";
  // A run-time (-1) or empty size gives no tensor to convert the image to.
  RET_CHECK(input.width > 0 && input.height > 0)
      << "Incorrect model - the input must have a fixed, positive size.";
  // A missing outputs vector counts as zero, as for the inputs.
  const int outputs = primary_subgraph.outputs() != nullptr
                          ? static_cast<int>(primary_subgraph.outputs()->size())
                          : 0;
  // Exactly two outputs: a third one is refused as firmly as a missing one.
  RET_CHECK_EQ(outputs, 2) << "Model must have 2 tensors.";
  // The input spec is dereferenced below for the range, so it must be present.
  RET_CHECK(metadata->input_spec() != nullptr)
      << "Incorrect model - the metadata must have an input spec.";
  // Checked before the classes are listed: the fallback class holds every
  // key point.
  RET_CHECK(metadata->num_keypoints() >= 0 &&
            metadata->num_keypoints() <= kMaxKeypoints)
      << "Incorrect model - num_keypoints " << metadata->num_keypoints()
      << " is outside [0, " << kMaxKeypoints << "].";

  spec->input_width = input.width;
  spec->input_height = input.height;
  spec->input_channels = input_channels;
  spec->range_min = metadata->input_spec()->range_min();
  spec->range_max = metadata->input_spec()->range_max();
  // Border and aspect ratio are fixed here for every model rather than read from the metadata.
  spec->border = Border::kZero;
  spec->keep_aspect_ratio = true;
  spec->output.nms_iou_threshold = metadata->nms_iou_threshold();
  spec->output.classifications = GetClassificationSpecs(*metadata);
  return absl::OkStatus();
}

// Listed classes keep their order, ignored flag and key point indices exactly as stored; the
// metadata's {1, 0} stays {1, 0}.
std::vector<SsdModelSpec::OutputSpec::ClassificationSpec>
GetClassificationSpecs(const fb::FaceDetectorMetadata& metadata) {
  std::vector<SsdModelSpec::OutputSpec::ClassificationSpec> specs;
  if (metadata.classification_specs() != nullptr) {
    for (const fb::DetectionClassificationSpec* entry :
         *metadata.classification_specs()) {
      SsdModelSpec::OutputSpec::ClassificationSpec& spec = specs.emplace_back();
      spec.ignored = entry->ignored();
      if (entry->keypoint_indices() != nullptr) {
        spec.keypoint_indices.assign(entry->keypoint_indices()->begin(),
                                     entry->keypoint_indices()->end());
      }
    }
    // An empty list is treated like no list, so the result always holds at least one class.
    if (!specs.empty()) return specs;
  }
  SsdModelSpec::OutputSpec::ClassificationSpec& spec = specs.emplace_back();
  // The cap bounds the loop even for a caller that skipped the range check. A negative count runs
  // no iterations, giving an empty list; a count of 6 gives indices 0 to 5.
  const int32_t num_keypoints =
      std::min(metadata.num_keypoints(), kMaxKeypoints);
  for (int32_t k = 0; k < num_keypoints; ++k) {
    spec.keypoint_indices.push_back(k);
  }
  return specs;
}

}  // namespace kavemi::nubrix
