/*
 * Tests for the model editor and adapters: parsing and serializing models, gathering a
 * classifier's scores with metadata attached, the checks on gather indices and the face-detector
 * adaptation's refusals. Adapted models are serialized and then either run with the TFLite
 * interpreter against the unadapted model or inspected through their output names, shapes,
 * metadata and status codes.
 */
#include "tools/model_editor.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/interpreter.h"
#include "compat/tflite/interpreter_builder.h"
#include "compat/tflite/model.h"
#include "gtest/gtest.h"
#include "image_search/task/metadata/metadata_extractor.h"
#include "testing/data_dir.h"
#include "tools/metadata_json.h"
#include "tools/model_adapters.h"

namespace orvanta::model_tools {
namespace {

std::string ReadMobilenet() {
  // Yields an empty string when the file is missing, so callers fail at their FromBytes assertion.
  return testdata::ReadFileOrEmpty(
      testdata::DataPath("models/mobilenet_v2_1.0_224_quant.tflite"));
}

// Runs a [1,224,224,3] uint8 model on a fixed pattern; returns output 0.
std::vector<uint8_t> RunImageModel(const std::string& bytes,
                                   std::string* output_name) {
  auto model =
      tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size());
  EXPECT_NE(model, nullptr);
  // A null model returns an empty vector, so the size assertions fail instead of the run
  // dereferencing null.
  if (model == nullptr) return {};
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
  EXPECT_EQ(tflite::InterpreterBuilder(*model, resolver)(&interpreter, 2),
            kTfLiteOk);
  EXPECT_EQ(interpreter->AllocateTensors(), kTfLiteOk);
  uint8_t* pixels = interpreter->typed_input_tensor<uint8_t>(0);
  // (i * 13) % 251 keeps every byte in 0..250 and varies it across pixels, so both runs see the
  // same non-constant image.
  for (int i = 0; i < 224 * 224 * 3; ++i) pixels[i] = (i * 13) % 251;
  EXPECT_EQ(interpreter->Invoke(), kTfLiteOk);
  const TfLiteTensor* out = interpreter->output_tensor(0);
  *output_name = out->name;
  const uint8_t* data = interpreter->typed_output_tensor<uint8_t>(0);
  return std::vector<uint8_t>(data, data + out->bytes);
}

TEST(ModelEditorTest, AdaptsTheMobilenetToGatheredOutputsWithMetadata) {
  const std::string original = ReadMobilenet();
  absl::StatusOr<ModelEditor> editor = ModelEditor::FromBytes(original);
  ASSERT_TRUE(editor.ok()) << editor.status();
  std::vector<int32_t> indices(511);
  // For example, i = 510 gives 510510 / 511 = 999, so all 511 indices stay below 1001 and increase
  // without repeats.
  for (int i = 0; i < 511; ++i) indices[i] = i * 1001 / 511;
  const absl::Status gathered_ok =
      AppendGatherOutput(*editor, indices, "sigmoid");
  ASSERT_TRUE(gathered_ok.ok()) << gathered_ok;
  absl::StatusOr<std::string> metadata = MetadataFromJson(R"json({
    "name": "adapted",
    "subgraph_metadata": [{
      "output_tensor_metadata": [{
        "name": "sigmoid",
        "associated_files": [
          {"name": "labels.txt", "type": "TENSOR_AXIS_LABELS"}
        ]
      }]
    }]
  })json");
  ASSERT_TRUE(metadata.ok()) << metadata.status();
  // "TFLITE_METADATA" is the buffer name the metadata extractor reads; the output name inside the
  // metadata matches the gathered output's name.
  editor->SetMetadata("TFLITE_METADATA", *metadata);
  editor->SetAssociatedFiles({{"labels.txt", "a\nb\n"}});
  const std::string adapted = editor->Serialize();

  std::string original_name, adapted_name;
  const std::vector<uint8_t> scores = RunImageModel(original, &original_name);
  const std::vector<uint8_t> gathered = RunImageModel(adapted, &adapted_name);
  EXPECT_EQ(original_name, "MobilenetV2/Predictions/Softmax");
  EXPECT_EQ(adapted_name, "sigmoid");
  ASSERT_EQ(scores.size(), 1001u);
  ASSERT_EQ(gathered.size(), 511u);
  // The uint8 scores take the GATHER path, which keeps the source's quantization, so each byte
  // must match exactly.
  for (int i = 0; i < 511; ++i) EXPECT_EQ(gathered[i], scores[indices[i]]) << i;

  auto extractor =
      tflite::metadata::ModelMetadataExtractor::CreateFromModelBuffer(
          adapted.data(), adapted.size());
  ASSERT_TRUE(extractor.ok()) << extractor.status();
  EXPECT_EQ((*extractor)->GetModelMetadata()->name()->str(), "adapted");
  EXPECT_EQ((*extractor)->GetOutputTensorMetadata(0)->name()->str(), "sigmoid");
  EXPECT_EQ(*(*extractor)->GetAssociatedFile("labels.txt"), "a\nb\n");
}

TEST(ModelEditorTest, RefusesWhatItCannotCarryOver) {
  ModelEditor m;
  const int t = m.AddTensor("t", tflite::TensorType_FLOAT32, {1});
  m.AddOperator(tflite::BuiltinOperator_SVDF, {t}, {t});
  // Options of a type our schema does not describe.
  m.subgraph().operators[0]->builtin_options.type =
      static_cast<tflite::BuiltinOptions>(6);
  // The model is serialized with options of type 6 and parsed again; FromBytes must fail with
  // kInvalidArgument and name the type.
  const absl::StatusOr<ModelEditor> unknown =
      ModelEditor::FromBytes(m.Serialize());
  EXPECT_EQ(unknown.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_NE(unknown.status().message().find("builtin options of type 6"),
            std::string::npos);

  EXPECT_EQ(ModelEditor::FromBytes("not a model").status().code(),
            absl::StatusCode::kInvalidArgument);
}

TEST(ModelEditorTest, GatherChecksItsIndices) {
  ModelEditor m;
  const int t = m.AddTensor("t", tflite::TensorType_FLOAT32, {1, 4});
  m.SetOutputs({t});
  // t's last axis has 4 entries, so index 4 is one past the end.
  EXPECT_EQ(AppendGatherOutput(m, {4}, "out").code(),
            absl::StatusCode::kOutOfRange);
  EXPECT_EQ(AppendGatherOutput(m, {}, "out").code(),
            absl::StatusCode::kInvalidArgument);
  // Unsorted indices are accepted, and the last axis becomes the number of indices: [1, 4] becomes
  // [1, 2].
  EXPECT_TRUE(AppendGatherOutput(m, {3, 0}, "out").ok());
  EXPECT_EQ(m.subgraph().tensors[m.subgraph().outputs[0]]->shape,
            (std::vector<int>{1, 2}));
}

TEST(ModelEditorTest, FaceDetectorAdaptationRefusesOtherModels) {
  absl::StatusOr<ModelEditor> mobilenet =
      ModelEditor::FromBytes(ReadMobilenet());
  ASSERT_TRUE(mobilenet.ok()) << mobilenet.status();
  // The quantized classifier's input and single output do not match the detector's, so it is
  // refused.
  EXPECT_EQ(AdaptToFaceDetector(*mobilenet).code(),
            absl::StatusCode::kInvalidArgument);

  // The right input and two outputs, but no prior layers behind them.
  ModelEditor plain;
  const int image =
      plain.AddTensor("image", tflite::TensorType_FLOAT32, {1, 240, 320, 3});
  const int boxes =
      plain.AddTensor("boxes", tflite::TensorType_FLOAT32, {1, 240, 320, 3});
  const int scores =
      plain.AddTensor("scores", tflite::TensorType_FLOAT32, {1, 240, 320, 3});
  plain.AddOperator(tflite::BuiltinOperator_RELU, {image}, {boxes});
  plain.AddOperator(tflite::BuiltinOperator_RELU, {image}, {scores});
  plain.SetInputs({image});
  plain.SetOutputs({boxes, scores});
  // The shapes and output count match, so the refusal comes from what the outputs are computed
  // from.
  EXPECT_EQ(AdaptToFaceDetector(plain).code(),
            absl::StatusCode::kInvalidArgument);

  // Adapting twice: the adapted outputs are not the detector's heads.
  absl::StatusOr<ModelEditor> face =
      ModelEditor::FromBytes(testdata::ReadFileOrEmpty(
          testdata::DataPath("models/face_detector_slim_320x240.tflite")));
  ASSERT_TRUE(face.ok()) << face.status();
  ASSERT_TRUE(AdaptToFaceDetector(*face).ok());
  // After one adaptation the outputs are the decoded boxes and scores, so a second call finds no
  // heads to adapt.
  EXPECT_EQ(AdaptToFaceDetector(*face).code(),
            absl::StatusCode::kInvalidArgument);
}

TEST(MetadataFromJsonTest, RejectsJsonOutsideTheSchema) {
  const absl::StatusOr<std::string> metadata =
      MetadataFromJson(R"json({"no_such_field": 1})json");
  // An unknown field is refused with kInvalidArgument.
  EXPECT_EQ(metadata.status().code(), absl::StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace orvanta::model_tools
