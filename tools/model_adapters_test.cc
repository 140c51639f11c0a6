/*
 * Tests for the model adapters and the editor they use. Each test builds a model or loads one from
 * test data, adapts it and serializes it. It then either runs the result or reads back its
 * operators, output shapes, metadata and status codes. Runs compare the adapted output against the
 * unadapted model or against values computed in the test. Some comparisons are exact and others
 * allow a tolerance. Refusal tests pin the status codes, so changing an adapter's error code
 * breaks them.
 */
#include "compat/tflite/schema/schema_generated.h"
#include "sorvane/testing/model_editor/model_editor.h"

#include <algorithm>
#include <cmath>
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
#include "sorvane/testing/oracle/images.h"
#include "sorvane/testing/oracle/road.h"
#include "image_search/task/metadata/metadata_json.h"
#include "tools/model_adapters.h"

namespace orvanta::model_tools {
namespace {

// Yields an empty string when the file is missing, so callers fail at their FromBytes assertion.
std::string ReadMobilenet() {
  return testdata::ReadFileOrEmpty(
      testdata::DataPath("models/mobilenet_v2_1.0_224_quant.tflite"));
}

// Runs a [1,224,224,3] uint8 model on a fixed pattern; returns output 0.
std::vector<uint8_t> RunImageModel(const std::string& bytes,
                                   std::string* output_name) {
  auto model =
      tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size());
  // A null model returns an empty vector, so the callers' size assertions fail instead of the run
  // dereferencing null.
  EXPECT_NE(model, nullptr);
  if (model == nullptr) return {};
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
  // The second argument of the builder call is the interpreter's thread count.
  EXPECT_EQ(tflite::InterpreterBuilder(*model, resolver)(&interpreter, 2),
            kTfLiteOk);
  EXPECT_EQ(interpreter->AllocateTensors(), kTfLiteOk);
  uint8_t* pixels = interpreter->typed_input_tensor<uint8_t>(0);
  // (i * 13) % 251 keeps every byte in 0..250 and varies it from pixel to pixel, so both models
  // see the same non-constant image.
  for (int i = 0; i < 224 * 224 * 3; ++i) pixels[i] = (i * 13) % 251;
  EXPECT_EQ(interpreter->Invoke(), kTfLiteOk);
  const TfLiteTensor* out = interpreter->output_tensor(0);
  *output_name = out->name;
  const uint8_t* data = interpreter->typed_output_tensor<uint8_t>(0);
  // For a uint8 tensor `bytes` equals the element count, so the vector holds one score per
  // element.
  return std::vector<uint8_t>(data, data + out->bytes);
}

TEST(ModelEditorTest, AdaptsTheMobilenetToGatheredOutputsWithMetadata) {
  const std::string original = ReadMobilenet();
  absl::StatusOr<ModelEditor> editor = ModelEditor::FromBytes(original);
  ASSERT_TRUE(editor.ok()) << editor.status();
  std::vector<int32_t> indices(511);
  // i * 1001 / 511 spreads 511 increasing indices over the 1001 scores without repeats. For
  // example, i = 1 gives 1 and i = 510 gives 510510 / 511 = 999, so every index stays below 1001.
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
  // "TFLITE_METADATA" is the buffer name the TFLite metadata extractor reads the metadata from.
  editor->SetMetadata("TFLITE_METADATA", *metadata);
  // This is the file that the TENSOR_AXIS_LABELS entry names; its contents are read back at the
  // end.
  editor->SetAssociatedFiles({{"labels.txt", "a\nb\n"}});
  const std::string adapted = editor->Serialize();

  std::string original_name, adapted_name;
  const std::vector<uint8_t> scores = RunImageModel(original, &original_name);
  const std::vector<uint8_t> gathered = RunImageModel(adapted, &adapted_name);
  EXPECT_EQ(original_name, "MobilenetV2/Predictions/Softmax");
  EXPECT_EQ(adapted_name, "sigmoid");
  ASSERT_EQ(scores.size(), 1001u);
  ASSERT_EQ(gathered.size(), 511u);
  // The rank-2 uint8 scores take the GATHER path, which keeps the source's quantization, so each
  // gathered byte must equal the original score at its index exactly.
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
  // The model is serialized with that options type and parsed again, and FromBytes must fail with
  // kInvalidArgument and name the type in its message.
  const absl::StatusOr<ModelEditor> unknown =
      ModelEditor::FromBytes(m.Serialize());
  EXPECT_EQ(unknown.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_NE(unknown.status().message().find("builtin options of type 6"),
            std::string::npos);

  // Bytes that do not form a model are refused with the same code.
  EXPECT_EQ(ModelEditor::FromBytes("not a model").status().code(),
            absl::StatusCode::kInvalidArgument);
}

// The opcode names of a model's operators.
std::vector<std::string> OperatorNames(const std::string& bytes) {
  absl::StatusOr<ModelEditor> m = ModelEditor::FromBytes(bytes);
  EXPECT_TRUE(m.ok()) << m.status();
  std::vector<std::string> names;
  if (!m.ok()) return names;
  // The model is the round-tripped one, so the names follow its subgraph's operator order.
  for (const auto& op : m->subgraph().operators) {
    const auto& code = *m->model().operator_codes[op->opcode_index];
    // The schema keeps small opcodes in deprecated_builtin_code and larger ones only in
    // builtin_code, so the larger of the two fields is the operator.
    names.push_back(
        tflite::EnumNameBuiltinOperator(static_cast<tflite::BuiltinOperator>(
            std::max<int>(code.builtin_code, code.deprecated_builtin_code))));
  }
  return names;
}

TEST(ModelEditorTest, GatherChecksItsIndices) {
  ModelEditor m;
  const int t = m.AddTensor("t", tflite::TensorType_FLOAT32, {1, 4});
  m.SetOutputs({t});
  // The last axis of t has 4 entries, so index 4 is one past the end and gives kOutOfRange.
  EXPECT_EQ(AppendGatherOutput(m, {4}, "out").code(),
            absl::StatusCode::kOutOfRange);
  EXPECT_EQ(AppendGatherOutput(m, {}, "out").code(),
            absl::StatusCode::kInvalidArgument);
  // Indices need not be sorted. The output's last axis becomes the number of indices, so [1, 4]
  // becomes [1, 2].
  EXPECT_TRUE(AppendGatherOutput(m, {3, 0}, "out").ok());
  EXPECT_EQ(m.subgraph().tensors[m.subgraph().outputs[0]]->shape,
            (std::vector<int>{1, 2}));
}

// Float images lose GATHER (the GPU engine has none) for a 0/1 convolution
// that passes every value through unchanged, repeats and order included.
TEST(ModelEditorTest, GatherOfFloatImagesIsAnExactConvolution) {
  ModelEditor m;
  const int x = m.AddTensor("x", tflite::TensorType_FLOAT32, {1, 2, 3, 5});
  const int y = m.AddTensor("y", tflite::TensorType_FLOAT32, {1, 2, 3, 5});
  // ABS supplies a float rank-4 output to select from, so the expected values are the absolute
  // inputs.
  m.AddOperator(tflite::BuiltinOperator_ABS, {x}, {y});
  m.SetInputs({x});
  m.SetOutputs({y});
  // Index 4 appears twice and out of order, so the check covers both repeats and ordering.
  const std::vector<int32_t> indices = {4, 0, 4, 2};
  ASSERT_TRUE(AppendGatherOutput(m, indices, "out").ok());
  const std::string bytes = m.Serialize();
  // No GATHER remains: the selection is a single CONV_2D after the model's ABS.
  EXPECT_EQ(OperatorNames(bytes), (std::vector<std::string>{"ABS", "CONV_2D"}));

  engine_oracle::TensorData in;
  in.shape = {1, 2, 3, 5};
  std::vector<float> values(30);
  // Signs alternate and magnitudes reach 29 * 3.7e5. values[7] is channel 2 of pixel 1, read
  // through k = 3. Its neighbours in that pixel are near 2e6 to 3.3e6, so a stray nonzero weight
  // or bias would swamp 1e-30, and EXPECT_EQ would catch it.
  for (int i = 0; i < 30; ++i) values[i] = (i % 2 ? -1.0f : 1.0f) * i * 3.7e5f;
  values[7] = 1e-30f;
  in.bytes.assign(reinterpret_cast<const char*>(values.data()), 30 * 4);
  absl::StatusOr<engine_oracle::Tensors> out =
      engine_oracle::RunOnRuntime(bytes, {in}, 1, nullptr);
  ASSERT_TRUE(out.ok()) << out.status();
  // 2 x 3 = 6 pixels times 4 selected channels.
  ASSERT_EQ((*out)[0].elements(), 6 * 4);
  for (int p = 0; p < 6; ++p) {
    for (int k = 0; k < 4; ++k) {
      // Output p * 4 + k reads channel indices[k] of pixel p. For example, p = 1, k = 0 reads
      // input 5 + 4 = 9, giving |-9 * 3.7e5| = 3.33e6.
      EXPECT_EQ((*out)[0].Value(p * 4 + k),
                std::abs(values[p * 5 + indices[k]]))
          << p << " " << k;
    }
  }
}

// The mask adaptation: a [0, 1] input mapped to [-1, 1] ahead of the model,
// the softmax over the classes and the class picked by the exact
// convolution, checked against the softmax computed here.
TEST(ModelEditorTest, PersonMaskIsTheSoftmaxProbabilityOfTheClass) {
  ModelEditor m;
  const int x = m.AddTensor("x", tflite::TensorType_FLOAT32, {1, 2, 3, 5});
  // The gains, one of them negative, give the classes different scores, so the softmax is not
  // uniform.
  const int gain = m.AddConstTensor("gain", tflite::TensorType_FLOAT32, {5},
                                    std::vector<float>{4, -3, 2, 6, 0.5});
  const int y = m.AddTensor("y", tflite::TensorType_FLOAT32, {1, 2, 3, 5});
  m.AddOperator(tflite::BuiltinOperator_MUL, {x, gain}, {y});
  m.SetInputs({x});
  m.SetOutputs({y});
  constexpr int kClass = 3;
  ASSERT_TRUE(AdaptToPersonMask(m, kClass).ok());
  const std::string bytes = m.Serialize();
  // The first MUL and the ADD are the prepended x * 2 - 1, the second MUL is the model's own, and
  // then come the softmax over 5 classes and the convolution picking class 3.
  EXPECT_EQ(
      OperatorNames(bytes),
      (std::vector<std::string>{"MUL", "ADD", "MUL", "SOFTMAX", "CONV_2D"}));

  engine_oracle::TensorData in;
  in.shape = {1, 2, 3, 5};
  std::vector<float> values(30);
  // 7 and 30 share no factor, so (i * 7) % 30 visits each of 0..29 once. The inputs therefore
  // cover [0, 1] including both ends: 0 at i = 0 and 1 at i = 17.
  for (int i = 0; i < 30; ++i) values[i] = ((i * 7) % 30) / 29.0f;
  in.bytes.assign(reinterpret_cast<const char*>(values.data()), 30 * 4);
  absl::StatusOr<engine_oracle::Tensors> out =
      engine_oracle::RunOnRuntime(bytes, {in}, 1, nullptr);
  ASSERT_TRUE(out.ok()) << out.status();
  // One channel per pixel, keeping H and W.
  ASSERT_EQ((*out)[0].shape, (std::vector<int>{1, 2, 3, 1}));
  const float gains[5] = {4, -3, 2, 6, 0.5};
  for (int p = 0; p < 6; ++p) {
    double sum = 0, mine = 0;
    for (int c = 0; c < 5; ++c) {
      // The reference repeats the adapted path in double. For pixel 0, class 3 reads values[3] =
      // 21/29; mapped to 0.448 and scaled by 6, that gives exp(2.69) ≈ 14.7.
      const double e = std::exp(gains[c] * (values[p * 5 + c] * 2 - 1));
      sum += e;
      if (c == kClass) mine = e;
    }
    EXPECT_NEAR((*out)[0].Value(p), mine / sum, 1e-6) << p;
  }
}

TEST(ModelEditorTest, PersonMaskRefusesOtherModelsAndClasses) {
  struct Case {
    std::vector<int> output_shape;
    int class_index;
    absl::StatusCode code;
  };
  // Classes -1 and 5 fall outside 5 classes, and a one-class output is refused with kOutOfRange
  // even at class 0. A rank-3 output gives kInvalidArgument instead.
  for (const Case& c : std::vector<Case>{
           {{1, 2, 3, 5}, -1, absl::StatusCode::kOutOfRange},
           {{1, 2, 3, 5}, 5, absl::StatusCode::kOutOfRange},
           {{1, 2, 3, 1}, 0, absl::StatusCode::kOutOfRange},
           {{1, 6, 5}, 0, absl::StatusCode::kInvalidArgument},
       }) {
    ModelEditor m;
    const int x = m.AddTensor("x", tflite::TensorType_FLOAT32, {1, 2, 3, 5});
    const int y = m.AddTensor("y", tflite::TensorType_FLOAT32, c.output_shape);
    // RESHAPE only gives y a producer; the model is adapted but never run, so its shapes need not
    // agree.
    m.AddOperator(tflite::BuiltinOperator_RESHAPE, {x}, {y});
    m.SetInputs({x});
    m.SetOutputs({y});
    EXPECT_EQ(AdaptToPersonMask(m, c.class_index).code(), c.code)
        << c.class_index << " " << c.output_shape.size();
  }
}

// The segmentation model cut to background and person, as the build cuts
// it, gives the raw model's two score channels on a photograph.
TEST(ModelEditorTest, CutSegmentationModelGivesTheRawScores) {
  const std::string raw = testdata::ReadFileOrEmpty(
      testdata::DataPath("models/deeplabv3_257_mv_gpu.tflite"));
  ASSERT_FALSE(raw.empty());
  absl::StatusOr<ModelEditor> editor = ModelEditor::FromBytes(raw);
  ASSERT_TRUE(editor.ok()) << editor.status();
  // Channels 0 and 15 of the 21 class scores become the two output channels, in that order.
  ASSERT_TRUE(AppendGatherOutput(*editor, {0, 15}, "person_scores").ok());
  const std::string cut = editor->Serialize();
  // The float rank-4 scores take the convolution path, so no GATHER may remain.
  for (const std::string& op : OperatorNames(cut)) EXPECT_NE(op, "GATHER");

  absl::StatusOr<engine_oracle::Tensors> inputs = engine_oracle::ImageInputs(
      raw, testdata::DataPath("images/grace_hopper.bmp"), 127.5f, 127.5f);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  absl::StatusOr<engine_oracle::Tensors> scores =
      engine_oracle::RunOnRuntime(raw, *inputs, 2, nullptr);
  absl::StatusOr<engine_oracle::Tensors> pairs =
      engine_oracle::RunOnRuntime(cut, *inputs, 2, nullptr);
  ASSERT_TRUE(scores.ok()) << scores.status();
  ASSERT_TRUE(pairs.ok()) << pairs.status();
  const int64_t pixels = 257 * 257;
  ASSERT_EQ((*scores)[0].elements(), pixels * 21);
  ASSERT_EQ((*pairs)[0].elements(), pixels * 2);
  double worst = 0;
  for (int64_t i = 0; i < pixels; ++i) {
    // Pixel i's pair sits at 2i and 2i + 1 in the cut output and at 21i and 21i + 15 in the raw
    // one. The largest difference over all pixels must stay within 1e-5.
    worst = std::max(
        {worst, std::abs((*pairs)[0].Value(2 * i) - (*scores)[0].Value(21 * i)),
         std::abs((*pairs)[0].Value(2 * i + 1) -
                  (*scores)[0].Value(21 * i + 15))});
  }
  EXPECT_LE(worst, 1e-5);
}

TEST(ModelEditorTest, FaceDetectorAdaptationRefusesOtherModels) {
  absl::StatusOr<ModelEditor> mobilenet =
      ModelEditor::FromBytes(ReadMobilenet());
  ASSERT_TRUE(mobilenet.ok()) << mobilenet.status();
  // The classifier has a [1, 224, 224, 3] uint8 input and a single output, so the adapter refuses
  // it.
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
  // Input shape and output count match here, so the refusal comes from what the outputs are
  // computed from.
  EXPECT_EQ(AdaptToFaceDetector(plain).code(),
            absl::StatusCode::kInvalidArgument);

  // Adapting twice: the adapted outputs are not the detector's heads.
  absl::StatusOr<ModelEditor> face =
      ModelEditor::FromBytes(testdata::ReadFileOrEmpty(
          testdata::DataPath("models/face_detector_slim_320x240.tflite")));
  ASSERT_TRUE(face.ok()) << face.status();
  ASSERT_TRUE(AdaptToFaceDetector(*face).ok());
  // The first adaptation replaced the outputs with the decoded boxes and scores, so a second call
  // no longer finds the heads it needs.
  EXPECT_EQ(AdaptToFaceDetector(*face).code(),
            absl::StatusCode::kInvalidArgument);
}

TEST(MetadataFromJsonTest, RejectsJsonOutsideTheSchema) {
  const absl::StatusOr<std::string> metadata =
      MetadataFromJson(R"json({"no_such_field": 1})json");
  // Fields outside the metadata schema are refused with kInvalidArgument.
  EXPECT_EQ(metadata.status().code(), absl::StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace orvanta::model_tools
