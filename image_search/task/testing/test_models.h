#ifndef IMAGE_SEARCH_TASK_TESTING_TEST_MODELS_H_
#define IMAGE_SEARCH_TASK_TESTING_TEST_MODELS_H_

#include <string>
#include <utility>
#include <vector>

namespace tflite::task::testing {

// A small image classifier: input 1 x H x W x 3 -> per-channel MEAN ->
// FULLY_CONNECTED -> 1 x N scores (optionally reshaped to 1 x 1 x 1 x N).
// Scores are weights . channel_means + bias, in real values; a quantized
// model has uint8 input (scale 1/128, zero point 128) and uint8 output.
struct ClassifierModelSpec {
  int width = 8;
  int height = 8;
  bool quantized = true;
  // One bias per class; the class count is its size.
  std::vector<float> bias;
  // N x 3 weights, row-major; empty means all zero.
  std::vector<float> weights;
  float output_scale = 1.0f / 256;
  int output_zero_point = 0;
  std::vector<int> input_signature;  // e.g. {1, -1, -1, 3}
  std::vector<int> output_shape;     // default {1, N}
  std::string output_name = "probability";
  // Metadata as JSON in the metadata schema; empty means none.
  std::string metadata_json;
  std::vector<std::pair<std::string, std::string>> associated_files;
};

std::string BuildClassifierModel(const ClassifierModelSpec& spec);

// Real output values that a quantized model reports exactly: q * scale.
inline std::vector<float> QuantizedScores(const std::vector<int>& q,
                                          float scale = 1.0f / 256) {
  std::vector<float> scores;
  for (int v : q) scores.push_back(v * scale);
  return scores;
}

}  // namespace tflite::task::testing

#endif  // IMAGE_SEARCH_TASK_TESTING_TEST_MODELS_H_
