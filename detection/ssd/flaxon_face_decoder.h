#ifndef DETECTION_SSD_FLAXON_FACE_DECODER_H_
#define DETECTION_SSD_FLAXON_FACE_DECODER_H_

// Decoders that turn rows of a face detector's box and score tensors into
// scored boxes and key points relative to the model input, and the anchors
// they decode against. The model's "FDMD" metadata says which applies.

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "detection/ssd/face_detector_metadata_generated.h"
#include "detection/ssd/ssd_model_utils.h"

namespace research::nubrix::api {

struct Bound {
  float xmin = 0.0f;
  float ymin = 0.0f;
  float xmax = 0.0f;
  float ymax = 0.0f;
};

struct Landmark {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

namespace internal {

// Most rows (anchors or heat-map cells) a decoder takes, so that memory
// stays bounded whatever the metadata says.
inline constexpr int64_t kMaxDecoderRows = int64_t{1} << 22;
// Most floats a decoder's tensor may hold: its indices are ints.
inline constexpr int64_t kMaxDecoderFloats = std::numeric_limits<int>::max();

// An anchor-box decoder: one row per anchor. Each operation reports whether
// the row could be decoded.
class FlaxonFaceDecoder {
 public:
  virtual ~FlaxonFaceDecoder() = default;

  // The metadata's score threshold in the unit DecodeScore gives.
  virtual bool DecodeScoreThreshold(float threshold, float* out) const = 0;
  virtual bool DecodeScore(const float* scores, int index, float* score,
                           int* score_index) const = 0;
  virtual bool DecodeBound(const float* boxes, int index,
                           Bound* bound) const = 0;
  // Appends the key points of the class `score_index` to `landmarks`.
  virtual bool DecodeLandmarks(const float* boxes, int index, int score_index,
                               std::vector<Landmark>* landmarks) const = 0;
  virtual int num_faces() const = 0;
  // Floats the box and score tensors must hold; at most kMaxDecoderFloats
  // for a decoder that a Make function returned.
  virtual int64_t expected_boxes_output_size() const = 0;
  virtual int64_t expected_scores_output_size() const = 0;
};

// Version 0: centre, relative.
struct Anchor {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
};

// The version-0 anchors of a `width` x `height` input: by layer, row,
// column, then the per-cell sizes. Metadata whose lists are missing or
// shorter than the layers they describe, with a stride that is not
// positive, or that asks for more than kMaxDecoderRows anchors, is refused.
absl::Status GenerateAnchors(int width, int height,
                             const fb::AnchorsConfig* config,
                             std::vector<Anchor>* anchors);

// Version 0: log-space sizes, one score column per class, a logit
// threshold.
class FlaxonFaceDecoderV0 : public FlaxonFaceDecoder {
 public:
  using ClassificationSpec =
      kavemi::nubrix::SsdModelSpec::OutputSpec::ClassificationSpec;
  struct Scales {
    float x = 0.0f;
    float y = 0.0f;
    float w = 0.0f;
    float h = 0.0f;
    float keypoint_x = 0.0f;
    float keypoint_y = 0.0f;
  };

  FlaxonFaceDecoderV0(std::vector<Anchor> anchors,
                      std::vector<ClassificationSpec> classifications,
                      const Scales& scales, int num_keypoints)
      : anchors_(std::move(anchors)),
        classifications_(std::move(classifications)),
        scales_(scales),
        num_keypoints_(num_keypoints) {}

  bool DecodeScoreThreshold(float threshold, float* out) const override;
  bool DecodeScore(const float* scores, int index, float* score,
                   int* score_index) const override;
  bool DecodeBound(const float* boxes, int index, Bound* bound) const override;
  bool DecodeLandmarks(const float* boxes, int index, int score_index,
                       std::vector<Landmark>* landmarks) const override;
  int num_faces() const override { return static_cast<int>(anchors_.size()); }
  int64_t expected_boxes_output_size() const override {
    return int64_t{num_faces()} * (4 + 2 * int64_t{num_keypoints_});
  }
  // One column per class.
  int64_t expected_scores_output_size() const override {
    return int64_t{num_faces()} * static_cast<int64_t>(classifications_.size());
  }

 private:
  const std::vector<Anchor> anchors_;
  const std::vector<ClassificationSpec> classifications_;
  const Scales scales_;
  const int num_keypoints_;
};

// Versions 1 and 2: anchor points on per-stride grids, boxes in input
// pixels relative to the anchor, one score per anchor.
class AnchorSsdDecoder : public FlaxonFaceDecoder {
 public:
  // In input pixels.
  struct Anchor {
    float x = 0.0f;
    float y = 0.0f;
  };
  struct AnchorConfig {
    int32_t stride = 0;
    int32_t num_anchors = 0;
  };

  // Per config, grid rows then columns (rounded up), `num_anchors` copies of
  // each cell's centre. Configs whose stride or anchor count is not positive
  // add nothing.
  static std::vector<Anchor> GenerateAnchors(
      absl::Span<const AnchorConfig> configs, int width, int height);

  AnchorSsdDecoder(std::vector<Anchor> anchors, int width, int height,
                   int num_keypoints)
      : anchors_(std::move(anchors)),
        width_(width),
        height_(height),
        num_keypoints_(num_keypoints) {}

  bool DecodeScoreThreshold(float threshold, float* out) const override;
  bool DecodeScore(const float* scores, int index, float* score,
                   int* score_index) const override;
  bool DecodeBound(const float* boxes, int index, Bound* bound) const override;
  bool DecodeLandmarks(const float* boxes, int index, int score_index,
                       std::vector<Landmark>* landmarks) const override;
  int num_faces() const override { return static_cast<int>(anchors_.size()); }
  int64_t expected_boxes_output_size() const override {
    return int64_t{num_faces()} * (4 + 2 * int64_t{num_keypoints_});
  }
  int64_t expected_scores_output_size() const override { return num_faces(); }

 private:
  const std::vector<Anchor> anchors_;
  const int width_;
  const int height_;
  const int num_keypoints_;
};

// The decoder the metadata names for a `width` x `height` input: version 0
// without an output spec, else version 1, else version 2; null when the
// output spec names none of them (or a version-1 spec has fewer anchor
// counts than strides). Metadata a decoder cannot use is an error, and so
// is a box or score tensor past kMaxDecoderFloats.
absl::StatusOr<std::unique_ptr<FlaxonFaceDecoder>> MakeFlaxonFaceDecoder(
    const fb::FaceDetectorMetadata& metadata, int width, int height);
absl::StatusOr<std::unique_ptr<FlaxonFaceDecoder>> MakeFlaxonFaceDecoderV0(
    const fb::FaceDetectorMetadata& metadata, int width, int height);
absl::StatusOr<std::unique_ptr<FlaxonFaceDecoder>> MakeFlaxonFaceDecoderV1(
    const fb::FaceDetectorMetadata& metadata, int width, int height);
absl::StatusOr<std::unique_ptr<FlaxonFaceDecoder>> MakeFlaxonFaceDecoderV2(
    const fb::FaceDetectorMetadata& metadata, int width, int height);

// Faces as local maxima of per-stride heat maps.
class CenterNetDecoder {
 public:
  CenterNetDecoder(std::vector<int32_t> strides,
                   std::vector<float> score_thresholds, int num_landmarks,
                   int width, int height);

  // The cell's probability when it passes its stride's threshold and is a
  // local maximum of its 3 x 3 neighbourhood.
  bool DecodeScore(const float* scores, int x, int y, int stride_index,
                   float& score) const;
  // Fails for a box whose edges cross.
  bool DecodeBoundingBox(const float* boxes, int x, int y, int stride_index,
                         Bound& bound) const;
  bool DecodeLandmarks(const float* boxes, int x, int y, int stride_index,
                       std::vector<Landmark>* landmarks) const;
  // The largest raw score of the cell's neighbourhood inside the grid.
  float GetMaxPooledValue(const float* scores, int x, int y,
                          int stride_index) const;

  const std::vector<int32_t>& strides() const { return strides_; }
  int grid_width(int stride_index) const { return grid_widths_[stride_index]; }
  int grid_height(int stride_index) const {
    return grid_heights_[stride_index];
  }
  // Cells over all strides: the score tensor holds one float per cell, the
  // box tensor `values_per_cell` floats per cell.
  int num_cells() const { return num_cells_; }
  int values_per_cell() const { return values_per_cell_; }

 private:
  bool IsValidCell(int x, int y, int stride_index) const;
  int Cell(int x, int y, int stride_index) const;

  std::vector<int32_t> strides_;
  std::vector<float> score_thresholds_;
  int num_landmarks_;
  int values_per_cell_;
  std::vector<int32_t> grid_widths_;
  std::vector<int32_t> grid_heights_;
  std::vector<int32_t> cell_offsets_;
  int num_cells_ = 0;
};

// Strides that are not positive, thresholds not one per stride, or a box
// tensor past kMaxDecoderFloats are errors.
absl::StatusOr<std::unique_ptr<CenterNetDecoder>> MakeCenterNetDecoder(
    const fb::FaceDetectorMetadata& metadata, int width, int height);

}  // namespace internal
}  // namespace research::nubrix::api

#endif  // DETECTION_SSD_FLAXON_FACE_DECODER_H_
