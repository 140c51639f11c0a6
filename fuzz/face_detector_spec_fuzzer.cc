// Face-detector model bytes as the detector reads them: the model
// description that builds the graph ("FDMD" metadata, input size, classes),
// then the decoder the metadata names for that input size, run over every
// row of output tensors of the size it expects, as the box and score
// decoder does.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "absl/types/span.h"
#include "detection/ssd/face_detector_metadata_generated.h"
#include "detection/ssd/flaxon_face_decoder.h"
#include "detection/ssd/ssd_model_utils.h"
#include "fuzz/quiet_logs.h"
#include "segmentation/metadata_utils.h"
#include "segmentation/tflite_flatbuffer_utils.h"

namespace {

namespace api = ::research::nubrix::api;
namespace fb = ::research::nubrix::api::fb;

// The most floats of output the harness decodes; the decoders bound their
// rows, but a tensor that large is no faster a finding.
constexpr int64_t kMaxOutputFloats = int64_t{1} << 20;

// Output values: one row of zeros and ones, so that scores pass any
// threshold below one half and boxes have a size.
std::vector<float> Output(int64_t size) {
  std::vector<float> values(static_cast<size_t>(size));
  for (size_t i = 0; i < values.size(); ++i) values[i] = (i % 3 == 0) ? 1 : 0;
  return values;
}

void DecodeAnchorBoxes(const api::internal::FlaxonFaceDecoder& decoder,
                       float score_threshold) {
  const int64_t boxes_size = decoder.expected_boxes_output_size();
  const int64_t scores_size = decoder.expected_scores_output_size();
  if (boxes_size < 0 || scores_size < 0 || boxes_size > kMaxOutputFloats ||
      scores_size > kMaxOutputFloats) {
    return;
  }
  const std::vector<float> boxes = Output(boxes_size);
  const std::vector<float> scores = Output(scores_size);
  float threshold = 0.0f;
  decoder.DecodeScoreThreshold(score_threshold, &threshold);
  std::vector<api::Landmark> landmarks;
  for (int i = 0; i < decoder.num_faces(); ++i) {
    float score = 0.0f;
    int score_index = 0;
    if (!decoder.DecodeScore(scores.data(), i, &score, &score_index)) continue;
    api::Bound bound;
    decoder.DecodeBound(boxes.data(), i, &bound);
    landmarks.clear();
    decoder.DecodeLandmarks(boxes.data(), i, score_index, &landmarks);
  }
}

void DecodeCenterNet(const api::internal::CenterNetDecoder& decoder) {
  const int64_t cells = decoder.num_cells();
  const int64_t boxes_size = cells * decoder.values_per_cell();
  if (cells < 0 || boxes_size > kMaxOutputFloats) return;
  const std::vector<float> boxes = Output(boxes_size);
  const std::vector<float> scores = Output(cells);
  std::vector<api::Landmark> landmarks;
  for (int t = 0; t < static_cast<int>(decoder.strides().size()); ++t) {
    for (int y = 0; y < decoder.grid_height(t); ++y) {
      for (int x = 0; x < decoder.grid_width(t); ++x) {
        float score = 0.0f;
        if (!decoder.DecodeScore(scores.data(), x, y, t, score)) continue;
        api::Bound bound;
        if (!decoder.DecodeBoundingBox(boxes.data(), x, y, t, bound)) continue;
        landmarks.clear();
        decoder.DecodeLandmarks(boxes.data(), x, y, t, &landmarks);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const absl::Span<const char> bytes(reinterpret_cast<const char*>(data), size);
  kavemi::nubrix::SsdModelSpec spec;
  if (!kavemi::nubrix::ReadSsdSpec(bytes, &spec).ok()) return 0;
  // The graph's decoder reads the metadata again from the loaded model.
  const auto model = api::VerifyAndGetModel(bytes);
  if (!model.ok()) return 0;
  const auto metadata = api::VerifyAndLoadMetadata<fb::FaceDetectorMetadata>(
      **model, fb::FaceDetectorMetadataIdentifier());
  if (!metadata.ok()) return 0;
  const fb::FaceDetectorMetadata& m = **metadata;
  if (m.output_spec() != nullptr &&
      m.output_spec()->centernet_spec() != nullptr) {
    auto decoder = api::internal::MakeCenterNetDecoder(m, spec.input_width,
                                                       spec.input_height);
    if (decoder.ok() && *decoder != nullptr) DecodeCenterNet(**decoder);
    return 0;
  }
  auto decoder = api::internal::MakeFlaxonFaceDecoder(m, spec.input_width,
                                                      spec.input_height);
  if (decoder.ok() && *decoder != nullptr) {
    DecodeAnchorBoxes(**decoder, m.score_threshold());
  }
  return 0;
}
