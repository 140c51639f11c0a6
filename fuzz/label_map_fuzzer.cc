// A classifier's label map as the classifier client loads it beside a small
// four-class model, then one classification. The first byte picks the form
// (bit 0 clear: serialized ClassifierHeads with labels, hierarchy and score
// calibration; set: a text labels file) and whether ancestors are pruned
// (bit 1), which builds the label hierarchy; the rest is the file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compat/tflite/builtin_op_resolver.h"
#include "fuzz/quiet_logs.h"
#include "image_search/classifier_client.h"
#include "image_search/task/testing/test_models.h"
#include "image_search/task/vision/utils/frame_buffer_common_utils.h"

namespace {

// Four classes, all above the score threshold, so that pruning and
// calibration see every label.
const std::string& Model() {
  static const std::string* const model = [] {
    tflite::task::testing::ClassifierModelSpec spec;
    spec.bias = tflite::task::testing::QuantizedScores({200, 150, 100, 50});
    return new std::string(tflite::task::testing::BuildClassifierModel(spec));
  }();
  return *model;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  Model();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
  optarin::ClassifierClientOptions options;
  if ((data[0] & 1) == 0) {
    auto* files = options.mutable_external_files();
    files->mutable_model_file()->set_file_content(Model());
    files->mutable_label_map_file()->set_file_content(file);
  } else {
    options.mutable_model_file_with_metadata()->set_file_content(Model());
    options.mutable_text_label_map_file()->set_file_content(file);
  }
  options.set_score_threshold(0.1f);
  options.set_prune_ancestors((data[0] & 2) != 0);
  auto client = optarin::ClassifierClient::CreateFromOptions(
      options, std::make_unique<tflite::ops::builtin::BuiltinOpResolver>());
  if (!client.ok()) return 0;
  const std::vector<uint8_t> pixels(8 * 8 * 3, 128);
  const auto frame =
      tflite::task::vision::CreateFromRgbRawBuffer(pixels.data(), {8, 8});
  (*client)->Classify(*frame).IgnoreError();
  return 0;
}
