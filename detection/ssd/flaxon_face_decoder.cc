/*
 * Turns a face detector's flat box and score tensors into normalized bounds, scores and key
 * points, choosing the decoder from the model's flatbuffer metadata. Version 0 builds relative
 * anchors from an anchors config and decodes scaled, log-encoded offsets. Versions 1 and 2 build
 * an AnchorSsdDecoder, with pixel anchors at cell centres. CenterNetDecoder instead finds 3 × 3
 * peaks in per-stride heat maps. The factory functions check strides, key point counts and row and
 * float totals in 64 bits before any anchor is made, so the per-row methods can index with int;
 * those methods return false for an index outside the rows, and the anchor decoders'
 * DecodeLandmarks takes the score_index their DecodeScore returned.
 */
#include "detection/ssd/flaxon_face_decoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "util/task/status_macros.h"

namespace research::nubrix::api::internal {
namespace {

// The starting value of every running maximum, below any finite score.
constexpr float kLowest = std::numeric_limits<float>::lowest();

// For very negative v, exp(-v) overflows to infinity and 1 / (inf + 1) gives 0 rather than NaN;
// the sum is taken in double.
float Sigmoid(float v) {
  return static_cast<float>(1.0 / (static_cast<double>(std::exp(-v)) + 1.0));
}

// Corners of a box from its centre and half sizes, rounded once.
Bound BoundFromCentre(float cx, float cy, double half_w, double half_h) {
  return Bound{static_cast<float>(cx - half_w), static_cast<float>(cy - half_h),
               static_cast<float>(cx + half_w),
               static_cast<float>(cy + half_h)};
}

// An absent flatbuffer vector counts as empty, so missing metadata arrays fail the length checks
// instead of being dereferenced.
int Size(const flatbuffers::Vector<int32_t>* v) {
  return v == nullptr ? 0 : static_cast<int>(v->size());
}
int Size(const flatbuffers::Vector<float>* v) {
  return v == nullptr ? 0 : static_cast<int>(v->size());
}

absl::Status CheckStride(int32_t stride) {
  // Strides are divisors in every grid computation, so zero and negative strides are rejected
  // before any division happens.
  if (stride <= 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Face detector metadata: stride ", stride, " is not positive."));
  }
  return absl::OkStatus();
}

// Key points per row: not negative, and few enough that a row of
// kMaxDecoderRows stays in range of int.
absl::Status CheckKeypointCount(int32_t num_keypoints) {
  if (num_keypoints < 0 || num_keypoints > kavemi::nubrix::kMaxKeypoints) {
    return absl::InvalidArgumentError(
        absl::StrCat("Face detector metadata: num_keypoints ", num_keypoints,
                     " is outside [0, ", kavemi::nubrix::kMaxKeypoints, "]."));
  }
  return absl::OkStatus();
}

absl::Status CheckRowCount(int64_t rows) {
  if (rows > kMaxDecoderRows) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Face detector metadata: ", rows,
        " rows exceed the decoder's limit of ", kMaxDecoderRows, "."));
  }
  return absl::OkStatus();
}

// A tensor of `rows` rows of `per_row` floats, counted in 64 bits: an int
// index must reach all of it.
absl::Status CheckTensorFloats(const char* what, int64_t rows,
                               int64_t per_row) {
  // Dividing the limit, rather than multiplying rows by per_row, keeps the test itself from
  // overflowing. For example, 4420 rows of 4 floats make 17680 floats. Zero rows always pass.
  if (rows > 0 && per_row > kMaxDecoderFloats / rows) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Face detector metadata: the ", what, " tensor of ", rows,
        " rows of ", per_row, " floats exceeds the decoder's limit of ",
        kMaxDecoderFloats, " floats."));
  }
  return absl::OkStatus();
}

// Builds the anchor SSD decoder for version 1 and 2 metadata, but only after checking that the box
// tensor its anchors describe fits the limits.
absl::StatusOr<std::unique_ptr<FlaxonFaceDecoder>> MakeAnchorSsdDecoder(
    std::vector<AnchorSsdDecoder::AnchorConfig> configs,
    const fb::FaceDetectorMetadata& metadata, int width, int height) {
  RETURN_IF_ERROR(CheckKeypointCount(metadata.num_keypoints()));
  int64_t rows = 0;
  for (const AnchorSsdDecoder::AnchorConfig& config : configs) {
    RETURN_IF_ERROR(CheckStride(config.stride));
    if (config.num_anchors < 0) {
      return absl::InvalidArgumentError(
          absl::StrCat("Face detector metadata: ", config.num_anchors,
                       " anchors per cell for stride ", config.stride, "."));
    }
    // A grid without anchors is not walked, whatever its size.
    if (config.num_anchors == 0) continue;
    const int64_t s = config.stride;
    // The grid first, so that the product stays in range.
    const int64_t cells = ((height + s - 1) / s) * ((width + s - 1) / s);
    RETURN_IF_ERROR(CheckRowCount(cells));
    // Each cell contributes num_anchors rows, in the same order the anchors are generated.
    rows += cells * config.num_anchors;
    RETURN_IF_ERROR(CheckRowCount(rows));
  }
  const int32_t num_keypoints = metadata.num_keypoints();
  RETURN_IF_ERROR(
      CheckTensorFloats("box", rows, 4 + 2 * int64_t{num_keypoints}));
  // The anchors are generated only after every check has passed, so metadata over the limits never
  // allocates them.
  return std::make_unique<AnchorSsdDecoder>(
      AnchorSsdDecoder::GenerateAnchors(configs, width, height), width, height,
      num_keypoints);
}

}  // namespace

// Builds version 0 anchors: each layer lays a grid of centres over the input and gives each centre
// a set of boxes relative to the input, with all sizes multiplied by the width and height factors.
absl::Status GenerateAnchors(int width, int height,
                             const fb::AnchorsConfig* config,
                             std::vector<Anchor>* anchors) {
  // Cleared first, so any early return leaves an empty list.
  anchors->clear();
  if (config == nullptr) {
    return absl::InvalidArgumentError(
        "Face detector metadata: version 0 needs an anchors config.");
  }
  if (config->aspect_ratios() == nullptr) {
    return absl::InvalidArgumentError(
        "Face detector metadata: the anchors config has no aspect ratios.");
  }
  const float w_in = static_cast<float>(width);
  const float h_in = static_cast<float>(height);
  // The base size as a fraction of the input; for example, a base of 128 on a 320 wide input gives
  // 0.4.
  const float bw = config->base_width() / w_in;
  const float bh = config->base_height() / h_in;
  std::vector<float> q;
  // Square roots of the aspect ratios: a box of w * q by h / q has aspect q² and the same area as
  // w by h.
  for (float ratio : *config->aspect_ratios()) q.push_back(std::sqrt(ratio));
  const int num_scales = config->num_scales();
  // Layers beyond the scale list are dropped, and zero layers return success with an empty anchor
  // list.
  const int layers = std::min(config->num_layers(), num_scales);
  if (layers <= 0) return absl::OkStatus();
  // Layer l also reads the next scale unless it is the last one.
  const int scales_needed = layers < num_scales ? layers + 1 : layers;
  if (Size(config->scales()) < scales_needed ||
      Size(config->strides()) < layers || Size(config->offsets()) < layers) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Face detector metadata: the anchors config needs ", scales_needed,
        " scales and ", layers, " strides and offsets."));
  }
  // Layer 0's smallest box is one tenth of the base size, whatever its scale.
  const float small_w = static_cast<float>(static_cast<double>(bw) * 0.1);
  const float small_h = static_cast<float>(static_cast<double>(bh) * 0.1);
  constexpr float r2 = 1.4142135f;
  const float width_factor = config->width_factor();
  const float height_factor = config->height_factor();
  auto add = [&](float x, float y, float aw, float ah) {
    anchors->push_back({x, y, aw * width_factor, ah * height_factor});
  };
  // Counted before any is made.
  int64_t count = 0;
  for (int l = 0; l < layers; ++l) {
    RETURN_IF_ERROR(CheckStride(config->strides()->Get(l)));
    const float stride = static_cast<float>(config->strides()->Get(l));
    // This is the ceiling of height / stride for an integral stride: stride 16 on 240 gives (16 +
    // 239) / 16 = 15.9, truncated to 15.
    const int64_t rows = static_cast<int64_t>((stride + h_in - 1.0f) / stride);
    const int64_t cols = static_cast<int64_t>((stride + w_in - 1.0f) / stride);
    if (rows <= 0 || cols <= 0) continue;
    // The grid first, so that the product stays in range.
    RETURN_IF_ERROR(CheckRowCount(rows * cols));
    // Layer 0 makes three boxes per cell; every other layer makes one per aspect ratio plus one at
    // the mid scale, matching the loop below.
    count += rows * cols * (l == 0 ? 3 : static_cast<int64_t>(q.size()) + 1);
    RETURN_IF_ERROR(CheckRowCount(count));
  }
  // Millions of anchors would otherwise be copied at every growth.
  anchors->reserve(anchors->size() + static_cast<size_t>(count));
  for (int l = 0; l < layers; ++l) {
    const float s = config->scales()->Get(l);
    // The last scale pairs with 1.0, and the mid scale is the geometric mean; for example, scales
    // 0.25 and 1.0 give 0.5.
    const float s_next =
        l == num_scales - 1 ? 1.0f : config->scales()->Get(l + 1);
    const float s_mid = std::sqrt(s * s_next);
    const float stride = static_cast<float>(config->strides()->Get(l));
    const float offset = static_cast<float>(config->offsets()->Get(l));
    const int rows = static_cast<int>((stride + h_in - 1.0f) / stride);
    const int cols = static_cast<int>((stride + w_in - 1.0f) / stride);
    if (rows <= 0) continue;
    const float w = bw * s;
    const float h = bh * s;
    for (int r = 0; r < rows; ++r) {
      // The centre is the cell's corner plus the offset, divided by the input size, so an offset
      // of half the stride centres it on the cell.
      const float y = (static_cast<float>(r) * stride + offset) / h_in;
      for (int c = 0; c < cols; ++c) {
        const float x = (static_cast<float>(c) * stride + offset) / w_in;
        if (l == 0) {
          add(x, y, small_w, small_h);
          add(x, y, w * r2, h / r2);
          add(x, y, w / r2, h * r2);
        } else {
          for (float qi : q) add(x, y, w * qi, h / qi);
          add(x, y, bw * s_mid, bh * s_mid);
        }
      }
    }
  }
  return absl::OkStatus();
}

// The threshold is read as a logit and mapped like the scores, so 0 becomes 0.5.
bool FlaxonFaceDecoderV0::DecodeScoreThreshold(float threshold,
                                               float* out) const {
  *out = Sigmoid(threshold);
  return true;
}

bool FlaxonFaceDecoderV0::DecodeScore(const float* scores, int index,
                                      float* score, int* score_index) const {
  if (index < 0 || index >= num_faces()) return false;
  // Scores hold one column per classification, row-major by row index.
  const int columns = static_cast<int>(classifications_.size());
  float best = kLowest;
  int best_index = -1;
  for (int j = 0; j < columns; ++j) {
    // Ignored columns never win. If every column is ignored, best stays at the lowest float, the
    // score comes out 0 and score_index is -1, which DecodeLandmarks rejects.
    if (classifications_[j].ignored) continue;
    const float v = scores[index * columns + j];
    if (v > best) {
      best = v;
      best_index = j;
    }
  }
  *score = Sigmoid(best);
  *score_index = best_index;
  return true;
}

bool FlaxonFaceDecoderV0::DecodeBound(const float* boxes, int index,
                                      Bound* bound) const {
  if (index < 0 || index >= num_faces()) return false;
  // Each row holds 4 box values and then 2 per key point; the box is stored as y, x, h, w.
  const float* row = boxes + index * (4 + 2 * num_keypoints_);
  const Anchor& a = anchors_[index];
  // The offset is scaled, multiplied by the anchor size and added to the anchor centre. For
  // example, anchor (0.5, 0.5, 0.1, 0.1) with row[1] = 2 and x scale 0.1 gives x = 0.2 × 0.1 + 0.5
  // = 0.52.
  const float x = (row[1] * scales_.x) * a.width + a.x;
  const float y = (row[0] * scales_.y) * a.height + a.y;
  // Sizes are log-encoded, so a zero value keeps the anchor width; the exp is taken in double.
  const float w = static_cast<float>(
      a.width * std::exp(static_cast<double>(row[3] * scales_.w)));
  const float h = static_cast<float>(
      a.height * std::exp(static_cast<double>(row[2] * scales_.h)));
  *bound = BoundFromCentre(x, y, w / 2.0, h / 2.0);
  return true;
}

bool FlaxonFaceDecoderV0::DecodeLandmarks(
    const float* boxes, int index, int score_index,
    std::vector<Landmark>* landmarks) const {
  // score_index must name a classification that is not ignored, as DecodeScore returns it. Each
  // listed key point index was checked against num_keypoints when the decoder was made.
  if (index < 0 || score_index < 0 || index >= num_faces() ||
      score_index >= static_cast<int>(classifications_.size()) ||
      classifications_[score_index].ignored) {
    return false;
  }
  const float* row = boxes + index * (4 + 2 * num_keypoints_);
  const Anchor& a = anchors_[index];
  for (int32_t k : classifications_[score_index].keypoint_indices) {
    const float* pair = row + 4 + 2 * k;
    // Key points are stored y, x like the box, and they are appended after any existing entries
    // rather than replacing them.
    landmarks->push_back({(pair[1] * scales_.keypoint_x) * a.width + a.x,
                          (pair[0] * scales_.keypoint_y) * a.height + a.y,
                          0.0f});
  }
  return true;
}

// Places one anchor per configured count at each cell centre, in pixels, row by row and stride by
// stride. At 320 × 240, strides 8, 16, 32, 64 with 3, 2, 2, 3 anchors give 3600 + 600 + 160 + 60 =
// 4420 anchors.
std::vector<AnchorSsdDecoder::Anchor> AnchorSsdDecoder::GenerateAnchors(
    absl::Span<const AnchorConfig> configs, int width, int height) {
  std::vector<Anchor> anchors;
  for (const AnchorConfig& config : configs) {
    const int64_t s = config.stride;
    if (s <= 0 || config.num_anchors <= 0) continue;
    const int64_t rows = (height + s - 1) / s;
    const int64_t cols = (width + s - 1) / s;
    for (int64_t y = 0; y < rows; ++y) {
      for (int64_t x = 0; x < cols; ++x) {
        const Anchor anchor{(static_cast<float>(x) + 0.5f) * s,
                            (static_cast<float>(y) + 0.5f) * s};
        for (int n = 0; n < config.num_anchors; ++n) anchors.push_back(anchor);
      }
    }
  }
  return anchors;
}

// The threshold passes unchanged, so it is compared on the same probability scale that DecodeScore
// produces.
bool AnchorSsdDecoder::DecodeScoreThreshold(float threshold, float* out) const {
  *out = threshold;
  return true;
}

bool AnchorSsdDecoder::DecodeScore(const float* scores, int index, float* score,
                                   int* score_index) const {
  // Each row has one logit and there is a single class, so score_index is always 0.
  if (index < 0 || index >= num_faces()) return false;
  *score = Sigmoid(scores[index]);
  *score_index = 0;
  return true;
}

bool AnchorSsdDecoder::DecodeBound(const float* boxes, int index,
                                   Bound* bound) const {
  if (index < 0 || index >= num_faces()) return false;
  // Box values are pixel offsets of the centre from the anchor, followed by the pixel width and
  // height. For example, row {2, -1, 32, 24} on anchor (4, 4) at 320 × 240 gives centre (0.01875,
  // 0.0125) and half sizes 0.05 by 0.05.
  const float* row = boxes + index * (4 + 2 * num_keypoints_);
  const float w = static_cast<float>(width_);
  const float h = static_cast<float>(height_);
  const Anchor& a = anchors_[index];
  *bound = BoundFromCentre((row[0] + a.x) / w, (row[1] + a.y) / h,
                           (row[2] / w) * 0.5f, (row[3] / h) * 0.5f);
  return true;
}

bool AnchorSsdDecoder::DecodeLandmarks(const float* boxes, int index,
                                       int score_index,
                                       std::vector<Landmark>* landmarks) const {
  if (index < 0 || score_index != 0 || index >= num_faces()) return false;
  const float* row = boxes + index * (4 + 2 * num_keypoints_);
  const float w = static_cast<float>(width_);
  const float h = static_cast<float>(height_);
  const Anchor& a = anchors_[index];
  for (int k = 0; k < num_keypoints_; ++k) {
    landmarks->push_back(
        {(row[4 + 2 * k] + a.x) / w, (row[4 + 2 * k + 1] + a.y) / h, 0.0f});
  }
  return true;
}

// Chooses the decoder by which output spec is present. No spec means version 0, and version 1 is
// tried before version 2. A spec with neither yields an OK status holding null.
absl::StatusOr<std::unique_ptr<FlaxonFaceDecoder>> MakeFlaxonFaceDecoder(
    const fb::FaceDetectorMetadata& metadata, int width, int height) {
  const fb::FlaxonFaceOutputSpec* output_spec = metadata.output_spec();
  if (output_spec == nullptr) {
    return MakeFlaxonFaceDecoderV0(metadata, width, height);
  }
  if (output_spec->v1_spec() != nullptr) {
    return MakeFlaxonFaceDecoderV1(metadata, width, height);
  }
  if (output_spec->v2_spec() != nullptr) {
    return MakeFlaxonFaceDecoderV2(metadata, width, height);
  }
  return nullptr;
}

absl::StatusOr<std::unique_ptr<FlaxonFaceDecoder>> MakeFlaxonFaceDecoderV0(
    const fb::FaceDetectorMetadata& metadata, int width, int height) {
  const int32_t num_keypoints = metadata.num_keypoints();
  RETURN_IF_ERROR(CheckKeypointCount(num_keypoints));
  std::vector<Anchor> anchors;
  RETURN_IF_ERROR(
      GenerateAnchors(width, height, metadata.anchors_config(), &anchors));
  std::vector<FlaxonFaceDecoderV0::ClassificationSpec> classifications =
      kavemi::nubrix::GetClassificationSpecs(metadata);
  // Key point indices are checked here so that DecodeLandmarks can read row + 4 + 2k without a
  // bound of its own.
  for (const FlaxonFaceDecoderV0::ClassificationSpec& spec : classifications) {
    for (int32_t k : spec.keypoint_indices) {
      if (k < 0 || k >= num_keypoints) {
        return absl::InvalidArgumentError(
            absl::StrCat("Face detector metadata: key point ", k,
                         " outside [0, ", num_keypoints, ")."));
      }
    }
  }
  RETURN_IF_ERROR(CheckTensorFloats(
      "box", static_cast<int64_t>(anchors.size()),
      4 + 2 * int64_t{num_keypoints}));
  // The score tensor has one column per classification, as DecodeScore reads it.
  RETURN_IF_ERROR(
      CheckTensorFloats("score", static_cast<int64_t>(anchors.size()),
                        static_cast<int64_t>(classifications.size())));
  FlaxonFaceDecoderV0::Scales scales;
  scales.x = metadata.x_scale();
  scales.y = metadata.y_scale();
  scales.w = metadata.w_scale();
  scales.h = metadata.h_scale();
  scales.keypoint_x = metadata.keypoint_x_scale();
  scales.keypoint_y = metadata.keypoint_y_scale();
  return std::make_unique<FlaxonFaceDecoderV0>(
      std::move(anchors), std::move(classifications), scales, num_keypoints);
}

absl::StatusOr<std::unique_ptr<FlaxonFaceDecoder>> MakeFlaxonFaceDecoderV1(
    const fb::FaceDetectorMetadata& metadata, int width, int height) {
  // Expects the v1 spec to be present, as MakeFlaxonFaceDecoder checks. A num_anchors list shorter
  // than strides yields an OK status holding null, and any extra counts are ignored.
  const fb::FlaxonFaceOutputSpecV1* spec = metadata.output_spec()->v1_spec();
  const int strides = Size(spec->strides());
  if (Size(spec->num_anchors()) < strides) return nullptr;
  std::vector<AnchorSsdDecoder::AnchorConfig> configs;
  for (int i = 0; i < strides; ++i) {
    configs.push_back({spec->strides()->Get(i), spec->num_anchors()->Get(i)});
  }
  return MakeAnchorSsdDecoder(std::move(configs), metadata, width, height);
}

absl::StatusOr<std::unique_ptr<FlaxonFaceDecoder>> MakeFlaxonFaceDecoderV2(
    const fb::FaceDetectorMetadata& metadata, int width, int height) {
  const fb::FlaxonFaceOutputSpecV2* spec = metadata.output_spec()->v2_spec();
  std::vector<AnchorSsdDecoder::AnchorConfig> configs;
  if (spec->anchors_scheme() != nullptr &&
      spec->anchors_scheme()->configurations() != nullptr) {
    // Each configuration is one stride, with one anchor per entry of its anchor params. A missing
    // scheme gives no configs and therefore a decoder with no rows.
    for (const fb::FlaxonFaceOutputSpecV2Configuration* configuration :
         *spec->anchors_scheme()->configurations()) {
      if (configuration->anchor_params() == nullptr) {
        return absl::InvalidArgumentError(
            "Face detector metadata: a version-2 configuration has no anchor "
            "params.");
      }
      configs.push_back(
          {configuration->stride(),
           static_cast<int32_t>(configuration->anchor_params()->size())});
    }
  }
  return MakeAnchorSsdDecoder(std::move(configs), metadata, width, height);
}

// Cells are numbered stride by stride, each grid row-major, and cell_offsets_ records where each
// stride's grid starts. Floor division is used, so at 320 × 240, strides 8 and 16 give 40 × 30 and
// 20 × 15 grids at offsets 0 and 1200, 1500 cells in all. Strides must be positive;
// MakeCenterNetDecoder checks them.
CenterNetDecoder::CenterNetDecoder(std::vector<int32_t> strides,
                                   std::vector<float> score_thresholds,
                                   int num_landmarks, int width, int height)
    : strides_(std::move(strides)),
      score_thresholds_(std::move(score_thresholds)),
      num_landmarks_(num_landmarks),
      values_per_cell_(4 + 2 * num_landmarks) {
  for (int32_t stride : strides_) {
    grid_widths_.push_back(width / stride);
    grid_heights_.push_back(height / stride);
    cell_offsets_.push_back(num_cells_);
    num_cells_ +=
        std::max(0, grid_widths_.back()) * std::max(0, grid_heights_.back());
  }
}

bool CenterNetDecoder::IsValidCell(int x, int y, int stride_index) const {
  return x >= 0 && y >= 0 && stride_index >= 0 &&
         stride_index < static_cast<int>(strides_.size()) &&
         x < grid_widths_[stride_index] && y < grid_heights_[stride_index];
}

int CenterNetDecoder::Cell(int x, int y, int stride_index) const {
  // For example, cell (3, 2) of the stride-16 grid above is 3 + 2 × 20 + 1200 = 1243.
  return x + y * grid_widths_[stride_index] + cell_offsets_[stride_index];
}

float CenterNetDecoder::GetMaxPooledValue(const float* scores, int x, int y,
                                          int stride_index) const {
  float max = kLowest;
  if (!IsValidCell(x, y, stride_index)) return max;
  // Takes the maximum over the 3 × 3 neighbourhood, including the centre and clipped at the grid
  // edges.
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 1; ++dy) {
      if (!IsValidCell(x + dx, y + dy, stride_index)) continue;
      max = std::max(max, scores[Cell(x + dx, y + dy, stride_index)]);
    }
  }
  return max;
}

bool CenterNetDecoder::DecodeScore(const float* scores, int x, int y,
                                   int stride_index, float& score) const {
  if (!IsValidCell(x, y, stride_index)) return false;
  const float c = scores[Cell(x, y, stride_index)];
  const float p = Sigmoid(c);
  // A cell is kept only when its probability reaches the stride's threshold and its logit is
  // within 0.001 of the neighbourhood maximum, making it a local peak; equal neighbours both pass.
  if (score_thresholds_[stride_index] > p) return false;
  const float difference = c - GetMaxPooledValue(scores, x, y, stride_index);
  if (std::abs(static_cast<double>(difference)) > 0.001) return false;
  score = p;
  return true;
}

bool CenterNetDecoder::DecodeBoundingBox(const float* boxes, int x, int y,
                                         int stride_index, Bound& bound) const {
  if (!IsValidCell(x, y, stride_index)) return false;
  const float gw = static_cast<float>(grid_widths_[stride_index]);
  const float gh = static_cast<float>(grid_heights_[stride_index]);
  // Each cell's values start at its cell index times values_per_cell_.
  const float* v = boxes + Cell(x, y, stride_index) * values_per_cell_;
  const double cx = (x + 0.5) / gw;
  const double cy = (y + 0.5) / gh;
  // v[0] to v[3] are the distances to the left, top, right and bottom edges, in cells. For
  // example, on a 40 wide grid, x = 3 with v[0] = 1 and v[2] = 2 gives xmin 2.5 / 40 = 0.0625 and
  // xmax 5.5 / 40 = 0.1375.
  bound.xmin = static_cast<float>(cx - v[0] / gw);
  bound.ymin = static_cast<float>(cy - v[1] / gh);
  bound.xmax = static_cast<float>(cx + v[2] / gw);
  bound.ymax = static_cast<float>(cy + v[3] / gh);
  // The bound is written either way; false marks an inverted box.
  return bound.xmin <= bound.xmax && bound.ymin <= bound.ymax;
}

bool CenterNetDecoder::DecodeLandmarks(const float* boxes, int x, int y,
                                       int stride_index,
                                       std::vector<Landmark>* landmarks) const {
  if (!IsValidCell(x, y, stride_index)) return false;
  const float gw = static_cast<float>(grid_widths_[stride_index]);
  const float gh = static_cast<float>(grid_heights_[stride_index]);
  const float* v = boxes + Cell(x, y, stride_index) * values_per_cell_ + 4;
  // Unlike in the anchor decoders, landmarks are resized to exactly num_landmarks_ and overwritten
  // rather than appended.
  landmarks->resize(num_landmarks_);
  for (int j = 0; j < num_landmarks_; ++j) {
    (*landmarks)[j].x = (x + 0.5f) / gw + v[2 * j] / gw;
    (*landmarks)[j].y = (y + 0.5f) / gh + v[2 * j + 1] / gh;
    (*landmarks)[j].z = 0.0f;
  }
  return true;
}

absl::StatusOr<std::unique_ptr<CenterNetDecoder>> MakeCenterNetDecoder(
    const fb::FaceDetectorMetadata& metadata, int width, int height) {
  // Reads output_spec and its CenterNet spec without a null check, so the caller must already have
  // found them present.
  const fb::CenterNetOutputSpec* spec =
      metadata.output_spec()->centernet_spec();
  RETURN_IF_ERROR(CheckKeypointCount(metadata.num_keypoints()));
  std::vector<int32_t> strides;
  if (spec->strides() != nullptr) {
    strides.assign(spec->strides()->begin(), spec->strides()->end());
  }
  std::vector<float> thresholds;
  if (spec->score_thresholds() != nullptr) {
    thresholds.assign(spec->score_thresholds()->begin(),
                      spec->score_thresholds()->end());
  }
  // There must be one score threshold per stride, since DecodeScore indexes the thresholds by
  // stride.
  if (strides.size() != thresholds.size()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Face detector metadata: ", thresholds.size(),
        " CenterNet score thresholds for ", strides.size(), " strides."));
  }
  int64_t cells = 0;
  for (int32_t stride : strides) {
    // Checking the stride first keeps the divisions below away from zero, and the cell sum uses
    // the same floor division as the constructor.
    RETURN_IF_ERROR(CheckStride(stride));
    cells += static_cast<int64_t>(std::max(0, width / stride)) *
             std::max(0, height / stride);
    RETURN_IF_ERROR(CheckRowCount(cells));
  }
  RETURN_IF_ERROR(CheckTensorFloats(
      "box", cells, 4 + 2 * int64_t{metadata.num_keypoints()}));
  return std::make_unique<CenterNetDecoder>(
      std::move(strides), std::move(thresholds), metadata.num_keypoints(),
      width, height);
}

}  // namespace research::nubrix::api::internal
