// Writes the embedded image classifier "MobileIca8bitV2" and its label map:
//
//   make_mobile_ica_8bit_v2 MODEL_OUT LABELMAP_OUT
//
// The model takes a 1 x 224 x 224 x 3 uint8 image (scale 1/128, zero point
// 128) and gives 511 uint8 scores named "sigmoid" (scale 1/256, zero point
// 0) from the image's mean colour, with fixed weights. Its metadata holds
// only its name. The label map is one ClassifierHeads head of 511 items, 504
// of them with a display name and a sigmoid calibration curve.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "image_search/task/proto/classifier_heads.pb.h"
#include "image_search/task/proto/score_calibration.pb.h"
#include "tools/metadata_json.h"
#include "tools/model_editor.h"

namespace {

constexpr int kClasses = 511;
constexpr int kNamedClasses = 504;

std::string Model() {
  using ::orvanta::model_tools::ModelEditor;
  ModelEditor m;
  const int input = m.AddTensor("image", tflite::TensorType_UINT8,
                                {1, 224, 224, 3});
  m.SetQuantization(input, {1.0f / 128}, {128});
  const int axes = m.AddConstTensor("axes", tflite::TensorType_INT32, {2},
                                    std::vector<int32_t>{1, 2});
  const int mean = m.AddTensor("mean", tflite::TensorType_UINT8, {1, 3});
  m.SetQuantization(mean, {1.0f / 128}, {128});
  // Weights in [-0.5, 0.5) and biases in [0, 0.5) that differ per class.
  std::vector<uint8_t> weights;
  std::vector<int32_t> bias;
  for (int k = 0; k < kClasses; ++k) {
    for (int c = 0; c < 3; ++c) {
      weights.push_back(static_cast<uint8_t>((k * 37 + c * 11) % 64 + 96));
    }
    // Real bias (k * 53 % 100) / 200 at scale 1/128 * 1/64.
    bias.push_back(static_cast<int32_t>((k * 53 % 100) * 8192 / 200));
  }
  const int w = m.AddConstTensor("weights", tflite::TensorType_UINT8,
                                 {kClasses, 3}, weights);
  m.SetQuantization(w, {1.0f / 64}, {128});
  const int b = m.AddConstTensor("bias", tflite::TensorType_INT32, {kClasses},
                                 bias);
  m.SetQuantization(b, {1.0f / 8192}, {0});
  const int output = m.AddTensor("sigmoid", tflite::TensorType_UINT8,
                                 {1, kClasses});
  m.SetQuantization(output, {1.0f / 256}, {0});
  m.AddOperator(tflite::BuiltinOperator_MEAN, {input, axes}, {mean});
  tflite::BuiltinOptionsUnion fc;
  fc.Set(tflite::FullyConnectedOptionsT());
  m.AddOperator(tflite::BuiltinOperator_FULLY_CONNECTED, {mean, w, b},
                {output}, std::move(fc));
  m.SetInputs({input});
  m.SetOutputs({output});
  auto metadata =
      ::orvanta::model_tools::MetadataFromJson(R"({"name": "MobileIca8bitV2"})");
  if (!metadata.ok()) {
    std::cerr << metadata.status() << "\n";
    return "";
  }
  m.SetMetadata("TFLITE_METADATA", *metadata);
  return m.Serialize();
}

std::string LabelMap() {
  using ::image_content_annotation::SigmoidScoreCalibrationParameters;
  optarin::ClassifierHeads heads;
  optarin::ClassifierHead* head = heads.add_heads();
  SigmoidScoreCalibrationParameters* sigmoids =
      head->mutable_score_calibration_params()->MutableExtension(
          SigmoidScoreCalibrationParameters::ext);
  sigmoids->set_score_transformation(
      SigmoidScoreCalibrationParameters::INVERSE_LOGISTIC);
  for (int k = 0; k < kClasses; ++k) {
    mobile_ssd::StringIntLabelMapItem* item =
        head->mutable_label_map()->add_item();
    item->set_name(absl::StrFormat("/m/0%05x", 0x1a000 + k * 7));
    item->set_id(k);
    if (k >= kNamedClasses) continue;
    item->set_display_name(absl::StrFormat("Class %d", k));
    auto* sigmoid = sigmoids->add_sigmoid();
    sigmoid->set_label(item->name());
    sigmoid->set_slope(1.0f + (k % 5) * 0.25f);
    sigmoid->set_offset(-0.5f + (k % 7) * 0.1f);
    sigmoid->set_scale(1.0f);
    sigmoid->set_min_uncalibrated_score(0.01f);
  }
  return heads.SerializeAsString();
}

bool Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !bytes.empty() && static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_mobile_ica_8bit_v2 MODEL_OUT LABELMAP_OUT\n";
    return 2;
  }
  if (!Write(argv[1], Model()) || !Write(argv[2], LabelMap())) {
    std::cerr << "make_mobile_ica_8bit_v2: cannot write the outputs\n";
    return 1;
  }
  return 0;
}
