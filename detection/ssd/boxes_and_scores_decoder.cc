/*
 * A graph node that decodes a face detector's box and score tensors into Detection messages. Open
 * loads the FaceDetectorMetadata from the model side packet. Whether its output spec has a
 * CenterNet part decides which decoder it builds: a CenterNetDecoder or a FlaxonFaceDecoder, sized
 * for the configured input width and height. Process makes the same choice for each packet, checks
 * both tensors' type and element count against that decoder, and walks anchors or grid cells. Each
 * accepted box becomes a relative bounding box with its landmarks as keypoints, and the list,
 * empty or not, is sent at the input's timestamp.
 */
#include "detection/ssd/boxes_and_scores_decoder.h"

#include <cmath>
#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "detection/ssd/boxes_and_scores_decoder.pb.h"
#include "detection/ssd/face_detector_metadata_generated.h"
#include "detection/ssd/flaxon_face_decoder.h"
#include "framework/calculator_context.h"
#include "segmentation/metadata_utils.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {
namespace {

namespace fb = ::research::nubrix::api::fb;
using ::research::nubrix::api::Bound;
using ::research::nubrix::api::Landmark;
using ::research::nubrix::api::internal::CenterNetDecoder;
using ::research::nubrix::api::internal::FlaxonFaceDecoder;

// Open and Process both branch on this, so each packet is decoded by the decoder Open built for
// the same metadata.
bool IsCenterNet(const fb::FaceDetectorMetadata& metadata) {
  return metadata.output_spec() != nullptr &&
         metadata.output_spec()->centernet_spec() != nullptr;
}

// Reading a tensor of another type or size than the decoder expects would
// read out of bounds or garbage.
absl::Status CheckTensor(const orvanta::Tensor& tensor, const char* what,
                         int64_t expected_size) {
  if (tensor.element_type() != orvanta::Tensor::ElementType::kFloat32) {
    return absl::InvalidArgumentError(
        absl::StrCat("The ", what, " tensor must hold floats."));
  }
  // Only the total element count is compared, so any shape with the right number of floats passes.
  // For example, a 15-float box tensor where 16 are expected fails here.
  const int64_t size = tensor.shape().num_elements();
  if (size != expected_size) {
    return absl::InvalidArgumentError(absl::StrCat(
        "The ", what, " tensor holds ", size,
        " floats where the model's metadata describes ", expected_size, "."));
  }
  return absl::OkStatus();
}

kavemi::Detection MakeDetection(float score, int label_id, const Bound& bound) {
  kavemi::Detection detection;
  detection.add_score(score);
  detection.add_label_id(label_id);
  kavemi::LocationData* location = detection.mutable_location_data();
  location->set_format(kavemi::LocationData::RELATIVE_BOUNDING_BOX);
  kavemi::LocationData::RelativeBoundingBox* box =
      location->mutable_relative_bounding_box();
  box->set_xmin(bound.xmin);
  box->set_ymin(bound.ymin);
  // Width and height are differences of the decoded corners and can come out negative; only the
  // anchor path drops such boxes.
  box->set_width(bound.xmax - bound.xmin);
  box->set_height(bound.ymax - bound.ymin);
  return detection;
}

// Appends in landmark order and sets only x and y, so keypoints carry no score.
void AddKeypoints(const std::vector<Landmark>& landmarks,
                  kavemi::Detection& detection) {
  for (const Landmark& landmark : landmarks) {
    kavemi::LocationData::RelativeKeypoint* keypoint =
        detection.mutable_location_data()->add_relative_keypoints();
    keypoint->set_x(landmark.x);
    keypoint->set_y(landmark.y);
  }
}

class BoxesAndScoresDecoderImpl
    : public orvanta::api2::NodeImpl<BoxesAndScoresDecoder> {
 public:
  absl::Status Open(orvanta::CalculatorContext* cc) override {
    // An offset of zero declares each output at the timestamp of its input.
    cc->SetOffset(orvanta::TimestampDiff(0));
    const orvanta::TfLiteModelPtr& model = *kInModel(cc);
    // detector_metadata_ will point into this model's buffer, so a null model has to fail here,
    // before loading.
    RET_CHECK(model != nullptr && model->GetModel() != nullptr);
    ASSIGN_OR_RETURN(
        detector_metadata_,
        research::nubrix::api::VerifyAndLoadMetadata<fb::FaceDetectorMetadata>(
            *model->GetModel(), fb::FaceDetectorMetadataIdentifier()));
    const auto& opts = cc->Options<BoxesAndScoresDecoderOptions>();
    // Both sizes must be positive; a width that was never set fails Open with this check's
    // message.
    RET_CHECK_GT(opts.input_tensor_width(), 0);
    RET_CHECK_GT(opts.input_tensor_height(), 0);
    if (IsCenterNet(*detector_metadata_)) {
      ASSIGN_OR_RETURN(centernet_decoder_,
                       research::nubrix::api::internal::MakeCenterNetDecoder(
                           *detector_metadata_, opts.input_tensor_width(),
                           opts.input_tensor_height()));
    } else {
      ASSIGN_OR_RETURN(ssd_decoder_,
                       research::nubrix::api::internal::MakeFlaxonFaceDecoder(
                           *detector_metadata_, opts.input_tensor_width(),
                           opts.input_tensor_height()));
    }
    return absl::OkStatus();
  }

  absl::Status Process(orvanta::CalculatorContext* cc) override {
    const std::vector<orvanta::Tensor>& ssd_output_tensors = *kInTensors(cc);
    // Stops before any decoding unless the vector holds exactly two tensors, read as boxes at
    // index 0 and scores at index 1.
    RET_CHECK_EQ(ssd_output_tensors.size(), 2u)
        << "2 ssd output tensors are expected.";
    std::vector<kavemi::Detection> detections;
    if (IsCenterNet(*detector_metadata_)) {
      ASSIGN_OR_RETURN(detections, DecodeCenterNet(ssd_output_tensors));
    } else {
      ASSIGN_OR_RETURN(detections, DecodeAnchorBoxes(ssd_output_tensors));
    }
    // Sent even when empty, so each input packet gets one output packet.
    kOutDetections(cc).Send(std::move(detections));
    return absl::OkStatus();
  }

 private:
  absl::StatusOr<std::vector<kavemi::Detection>> DecodeAnchorBoxes(
      const std::vector<orvanta::Tensor>& tensors) const {
    // A null result from the decoder factory is not caught in Open; it is caught here, on the
    // first packet.
    RET_CHECK(ssd_decoder_ != nullptr);
    RETURN_IF_ERROR(CheckTensor(tensors[0], "box",
                                ssd_decoder_->expected_boxes_output_size()));
    RETURN_IF_ERROR(CheckTensor(tensors[1], "score",
                                ssd_decoder_->expected_scores_output_size()));
    // The decoder derives, from the metadata's score_threshold, the value that decoded scores are
    // compared against below.
    float score_threshold = 0.0f;
    RET_CHECK(ssd_decoder_->DecodeScoreThreshold(
        detector_metadata_->score_threshold(), &score_threshold));
    ASSIGN_OR_RETURN(const auto boxes_view,
                     tensors[0].GetCpuReadView({"The box tensor"}));
    ASSIGN_OR_RETURN(const auto scores_view,
                     tensors[1].GetCpuReadView({"The score tensor"}));
    const float* boxes_buffer = boxes_view.buffer<float>();
    const float* scores_buffer = scores_view.buffer<float>();
    std::vector<kavemi::Detection> detections;
    std::vector<Landmark> landmarks;
    for (int i = 0; i < ssd_decoder_->num_faces(); ++i) {
      float score = 0.0f;
      int score_index = 0;
      RET_CHECK(
          ssd_decoder_->DecodeScore(scores_buffer, i, &score, &score_index));
      // NaN compares false against the threshold, so without isnan it would be kept. A score equal
      // to the threshold is kept.
      if (std::isnan(score) || score < score_threshold) continue;
      Bound bound;
      RET_CHECK(ssd_decoder_->DecodeBound(boxes_buffer, i, &bound));
      kavemi::Detection detection = MakeDetection(score, score_index, bound);
      const auto& box = detection.location_data().relative_bounding_box();
      // Inverted boxes are dropped before any landmarks are decoded for them.
      if (box.width() < 0 || box.height() < 0) continue;
      // One landmark buffer is reused across faces, so it is emptied before each decode.
      landmarks.clear();
      RET_CHECK(ssd_decoder_->DecodeLandmarks(boxes_buffer, i, score_index,
                                              &landmarks));
      AddKeypoints(landmarks, detection);
      detections.push_back(std::move(detection));
    }
    return detections;
  }

  absl::StatusOr<std::vector<kavemi::Detection>> DecodeCenterNet(
      const std::vector<orvanta::Tensor>& tensors) const {
    RET_CHECK(centernet_decoder_ != nullptr);
    const CenterNetDecoder& decoder = *centernet_decoder_;
    // The product is taken in 64 bits so that it cannot overflow int before being compared with
    // CheckTensor's int64 size. The box tensor holds values_per_cell floats per cell, the score
    // tensor one per cell.
    RETURN_IF_ERROR(CheckTensor(
        tensors[0], "box",
        int64_t{decoder.num_cells()} * decoder.values_per_cell()));
    RETURN_IF_ERROR(CheckTensor(tensors[1], "score", decoder.num_cells()));
    ASSIGN_OR_RETURN(const auto boxes_view,
                     tensors[0].GetCpuReadView({"The box tensor"}));
    ASSIGN_OR_RETURN(const auto scores_view,
                     tensors[1].GetCpuReadView({"The score tensor"}));
    const float* boxes = boxes_view.buffer<float>();
    const float* scores = scores_view.buffer<float>();
    std::vector<kavemi::Detection> detections;
    std::vector<Landmark> landmarks;
    // Walks each stride level t, then the rows and columns of that level's grid. The decoder's own
    // checks decide which cells yield a detection; this path never reads the metadata's
    // score_threshold.
    for (int t = 0; t < static_cast<int>(decoder.strides().size()); ++t) {
      for (int y = 0; y < decoder.grid_height(t); ++y) {
        for (int x = 0; x < decoder.grid_width(t); ++x) {
          float score = 0.0f;
          if (!decoder.DecodeScore(scores, x, y, t, score)) continue;
          Bound bound;
          if (!decoder.DecodeBoundingBox(boxes, x, y, t, bound)) continue;
          // CenterNet detections all carry label 0, and their boxes are not checked for negative
          // size.
          kavemi::Detection detection = MakeDetection(score, 0, bound);
          landmarks.clear();
          decoder.DecodeLandmarks(boxes, x, y, t, &landmarks);
          AddKeypoints(landmarks, detection);
          detections.push_back(std::move(detection));
        }
      }
    }
    return detections;
  }

  // Points into the model of the side packet, which outlives the run.
  const fb::FaceDetectorMetadata* detector_metadata_ = nullptr;
  // Open assigns only one of the two decoders, chosen by IsCenterNet; the other stays null.
  std::unique_ptr<FlaxonFaceDecoder> ssd_decoder_;
  std::unique_ptr<CenterNetDecoder> centernet_decoder_;
};

}  // namespace

// Registers the implementation so that graphs can name the node; the test graph refers to it as
// "BoxesAndScoresDecoder".
ORV_REGISTER_NODE(BoxesAndScoresDecoderImpl);

}  // namespace kavemi::nubrix
