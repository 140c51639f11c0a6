#ifndef DETECTION_SSD_FACE_DETECTOR_RECIPE_FOR_TEST_H_
#define DETECTION_SSD_FACE_DETECTOR_RECIPE_FOR_TEST_H_

// For tests: the public slim face detector run directly and decoded as its
// README says, to check the adapted model and the detector graph against.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/tflite_model_runner.h"

namespace kavemi::nubrix::ssd_testing {

constexpr int kFaceWidth = 320;
constexpr int kFaceHeight = 240;
constexpr int kFaceRows = 4420;

// A prior of the recipe, relative to the input, with the anchor (pixels)
// of the version-1 metadata on the same row.
struct Prior {
  float cx, cy, w, h;
  float anchor_x, anchor_y;
};

// 40x30, 20x15, 10x8 and 5x4 cells, each with its minimum box sizes;
// centred on the cell and clipped to [0, 1].
inline std::vector<Prior> RecipePriors() {
  struct Layer {
    int cols, rows, stride;
    std::vector<float> sizes;
  };
  const std::vector<Layer> layers = {{40, 30, 8, {10, 16, 24}},
                                     {20, 15, 16, {32, 48}},
                                     {10, 8, 32, {64, 96}},
                                     {5, 4, 64, {128, 192, 256}}};
  auto clip = [](double v) {
    return static_cast<float>(std::clamp(v, 0.0, 1.0));
  };
  std::vector<Prior> priors;
  for (const Layer& l : layers) {
    for (int r = 0; r < l.rows; ++r) {
      for (int c = 0; c < l.cols; ++c) {
        for (float size : l.sizes) {
          priors.push_back({clip((c + 0.5) / l.cols), clip((r + 0.5) / l.rows),
                            clip(size / kFaceWidth), clip(size / kFaceHeight),
                            (c + 0.5f) * l.stride, (r + 0.5f) * l.stride});
        }
      }
    }
  }
  return priors;
}

// One row decoded by the recipe: the box relative to the input and the
// face probability.
struct RecipeRow {
  double cx, cy, w, h;
  double score;
};

// Raw outputs: regressions [4420, 4] and softmax scores [4420, 2].
struct RawOutputs {
  std::vector<float> boxes;
  std::vector<float> scores;
};

inline std::vector<RecipeRow> DecodeRecipe(const RawOutputs& raw) {
  const std::vector<Prior> priors = RecipePriors();
  std::vector<RecipeRow> rows;
  for (size_t i = 0; i < priors.size(); ++i) {
    const Prior& p = priors[i];
    const float* reg = &raw.boxes[4 * i];
    rows.push_back({reg[0] * 0.1 * p.w + p.cx, reg[1] * 0.1 * p.h + p.cy,
                    std::exp(reg[2] * 0.2) * p.w, std::exp(reg[3] * 0.2) * p.h,
                    raw.scores[2 * i + 1]});
  }
  return rows;
}

inline RawOutputs RunRawFaceModel(const std::string& bytes,
                                  const std::vector<float>& input) {
  std::vector<std::vector<float>> outputs =
      orvanta::tflite_for_test::RunFloatModel(bytes, input);
  EXPECT_EQ(outputs.size(), 2u);
  if (outputs.size() != 2) return {};
  EXPECT_EQ(outputs[0].size(), 4u * kFaceRows);
  EXPECT_EQ(outputs[1].size(), 2u * kFaceRows);
  return {std::move(outputs[0]), std::move(outputs[1])};
}

}  // namespace kavemi::nubrix::ssd_testing

#endif  // DETECTION_SSD_FACE_DETECTOR_RECIPE_FOR_TEST_H_
