// Face-detector model bytes as the detector reads them: the model
// description that builds the graph ("FDMD" metadata, input size, classes),
// then the decoder the metadata names for that input size, run over rows of
// output tensors of the size it expects, as the box and score decoder does.
// Tensors too large to fill end at an inaccessible page, so that a row the
// expected size does not cover faults however large the tensor.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

// Tensors up to this many floats are ordinary heap memory, filled whole;
// larger ones are mapped and filled only where rows are decoded.
constexpr int64_t kMaxFilledFloats = int64_t{1} << 20;
// Rows decoded at each end of a larger tensor: the first and the last rows
// are where a wrong size shows.
constexpr int64_t kEdgeRows = 256;

// Output values: zeros and ones, so that scores pass any threshold below
// one half and boxes have a size.
float Pattern(int64_t i) { return (i % 3 == 0) ? 1.0f : 0.0f; }

// `count` floats of one output tensor.
class OutputTensor {
 public:
  explicit OutputTensor(int64_t count) : count_(count) {
    if (count <= kMaxFilledFloats) {
      heap_.resize(static_cast<size_t>(count));
      for (int64_t i = 0; i < count; ++i) heap_[i] = Pattern(i);
      data_ = heap_.data();
      return;
    }
    // The floats end where a page without access begins.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = static_cast<size_t>(count) * sizeof(float);
    const size_t data_pages = (bytes + page - 1) / page;
    mapped_bytes_ = (data_pages + 1) * page;
    void* base = mmap(nullptr, mapped_bytes_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) std::abort();
    mapped_ = static_cast<char*>(base);
    if (mprotect(mapped_ + data_pages * page, page, PROT_NONE) != 0) {
      std::abort();
    }
    data_ = reinterpret_cast<float*>(mapped_ + data_pages * page - bytes);
  }
  ~OutputTensor() {
    if (mapped_ != nullptr) munmap(mapped_, mapped_bytes_);
  }
  OutputTensor(const OutputTensor&) = delete;
  OutputTensor& operator=(const OutputTensor&) = delete;

  // Fills the floats of rows [begin, end) of `per_row` floats, within the
  // tensor; filled whole already when small.
  void FillRows(int64_t begin, int64_t end, int64_t per_row) {
    if (mapped_ == nullptr) return;
    const int64_t from = std::clamp<int64_t>(begin * per_row, 0, count_);
    const int64_t to = std::clamp<int64_t>(end * per_row, 0, count_);
    for (int64_t i = from; i < to; ++i) data_[i] = Pattern(i);
  }
  const float* data() const { return data_; }

 private:
  const int64_t count_;
  std::vector<float> heap_;
  char* mapped_ = nullptr;
  size_t mapped_bytes_ = 0;
  float* data_ = nullptr;
};

// The rows to decode of `rows`: all of them, or the first and last
// kEdgeRows when the tensors were too large to fill.
std::vector<std::pair<int64_t, int64_t>> RowRanges(int64_t rows, bool all) {
  if (all || rows <= 2 * kEdgeRows) return {{0, rows}};
  return {{0, kEdgeRows}, {rows - kEdgeRows, rows}};
}

void DecodeAnchorBoxes(const api::internal::FlaxonFaceDecoder& decoder,
                       float score_threshold) {
  const int64_t rows = decoder.num_faces();
  const int64_t boxes_size = decoder.expected_boxes_output_size();
  const int64_t scores_size = decoder.expected_scores_output_size();
  if (rows <= 0 || boxes_size < 0 || scores_size < 0) return;
  // The decoder's rows take the sizes it gives: floats per row from them.
  OutputTensor boxes(boxes_size);
  OutputTensor scores(scores_size);
  const int64_t box_row = boxes_size / rows;
  const int64_t score_row = scores_size / rows;
  const bool all =
      boxes_size <= kMaxFilledFloats && scores_size <= kMaxFilledFloats;
  float threshold = 0.0f;
  decoder.DecodeScoreThreshold(score_threshold, &threshold);
  std::vector<api::Landmark> landmarks;
  for (const auto& [begin, end] : RowRanges(rows, all)) {
    boxes.FillRows(begin, end, box_row);
    scores.FillRows(begin, end, score_row);
    for (int64_t i = begin; i < end; ++i) {
      const int row = static_cast<int>(i);
      float score = 0.0f;
      int score_index = 0;
      if (!decoder.DecodeScore(scores.data(), row, &score, &score_index)) {
        continue;
      }
      api::Bound bound;
      decoder.DecodeBound(boxes.data(), row, &bound);
      landmarks.clear();
      decoder.DecodeLandmarks(boxes.data(), row, score_index, &landmarks);
    }
  }
}

void DecodeCenterNet(const api::internal::CenterNetDecoder& decoder) {
  const int64_t cells = decoder.num_cells();
  const int64_t per_cell = decoder.values_per_cell();
  if (cells <= 0 || per_cell <= 0) return;
  OutputTensor boxes(cells * per_cell);
  OutputTensor scores(cells);
  const bool all = cells * per_cell <= kMaxFilledFloats;
  // Cells run stride by stride, row by row; a large tensor is decoded at
  // its first and last cells.
  const auto ranges = RowRanges(cells, all);
  int64_t offset = 0;
  std::vector<api::Landmark> landmarks;
  for (int t = 0; t < static_cast<int>(decoder.strides().size()); ++t) {
    const int64_t width = decoder.grid_width(t);
    const int64_t height = decoder.grid_height(t);
    if (width <= 0 || height <= 0) continue;
    const int64_t end_of_grid = offset + width * height;
    for (const auto& [begin, end] : ranges) {
      for (int64_t cell = std::max(begin, offset);
           cell < std::min(end, end_of_grid); ++cell) {
        boxes.FillRows(cell, cell + 1, per_cell);
        // A score is compared with its 3 x 3 neighbourhood.
        for (int64_t row = cell - width; row <= cell + width; row += width) {
          scores.FillRows(std::max(offset, row - 1),
                          std::min(end_of_grid, row + 2), 1);
        }
        const int x = static_cast<int>((cell - offset) % width);
        const int y = static_cast<int>((cell - offset) / width);
        float score = 0.0f;
        if (!decoder.DecodeScore(scores.data(), x, y, t, score)) continue;
        api::Bound bound;
        if (!decoder.DecodeBoundingBox(boxes.data(), x, y, t, bound)) {
          continue;
        }
        landmarks.clear();
        decoder.DecodeLandmarks(boxes.data(), x, y, t, &landmarks);
      }
    }
    offset = end_of_grid;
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
