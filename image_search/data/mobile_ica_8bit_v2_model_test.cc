// The embedded classifier model: its tensors and metadata as the client
// expects them, and real photographs scored through the gathered output.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/interpreter.h"
#include "compat/tflite/interpreter_builder.h"
#include "compat/tflite/model.h"
#include "util/embedded/embedded_files.h"
#include "gtest/gtest.h"
#include "image_search/task/metadata/metadata_extractor.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "testing/data_dir.h"

namespace optarin {
// The test setup requires this to hold exactly one entry, the model file.
const FileToc* mobile_ica_8bit_v2_tflite_embed_create();
}

namespace {

using ::optarin::mobile_ica_8bit_v2_tflite_embed_create;

// Machine identifiers in class-index order, from the generated class list.
std::vector<std::string> ClassMids() {
  std::vector<std::string> mids;
  const std::string tsv = orvanta::testdata::ReadFileOrEmpty(
      orvanta::testdata::SourcePath("image_search/data/mobile_ica_8bit_v2_classes.tsv"));
  // Skipping empty lines makes line[0] valid, and '#' lines are comments; the line order gives the
  // class index.
  for (absl::string_view line : absl::StrSplit(tsv, '\n', absl::SkipEmpty())) {
    if (line[0] == '#') continue;
    const std::vector<std::string> fields = absl::StrSplit(line, '\t');
    if (fields.size() >= 3) mids.push_back(fields[2]);
  }
  return mids;
}

// SetUp builds the interpreter from the embedded model, and Classify and the tests rely on it
// having run.
class MobileIca8bitV2ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const FileToc* toc = mobile_ica_8bit_v2_tflite_embed_create();
    ASSERT_STREQ(toc[0].name, "mobile_ica_8bit_v2.tflite");
    ASSERT_EQ(toc[1].name, nullptr);
    // The model reads its flatbuffer from bytes_, which outlives model_ and interpreter_ because
    // members are destroyed in reverse order of declaration.
    bytes_.assign(toc[0].data, toc[0].size);
    model_ = tflite::FlatBufferModel::BuildFromBuffer(bytes_.data(), bytes_.size());
    ASSERT_NE(model_, nullptr);
    tflite::ops::builtin::BuiltinOpResolver resolver;
    // The second argument asks for two threads.
    ASSERT_EQ(tflite::InterpreterBuilder(*model_, resolver)(&interpreter_, 2),
              kTfLiteOk);
    // Tensors are allocated here, before Classify writes its input through typed_input_tensor.
    ASSERT_EQ(interpreter_->AllocateTensors(), kTfLiteOk);
  }

  // Scores of the 511 classes for an image file, resized to the input.
  std::vector<uint8_t> Classify(const std::string& path) {
    // imread loads the image as BGR, so it is swapped to RGB below to match the model's input.
    cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    EXPECT_FALSE(image.empty()) << path;
    // An unreadable file returns no scores, and the size check in the test then fails.
    if (image.empty()) return {};
    cv::cvtColor(image, image, cv::COLOR_BGR2RGB);
    cv::resize(image, image, cv::Size(224, 224), 0, 0, cv::INTER_AREA);
    // This copies 224*224*3 = 150528 bytes and relies on resize producing a continuous matrix; the
    // bytes go in unscaled, and the input quantization turns byte 0 into (0-128)/128 = -1.0 and
    // byte 255 into 0.9921875.
    std::copy(image.data, image.data + 224 * 224 * 3,
              interpreter_->typed_input_tensor<uint8_t>(0));
    EXPECT_EQ(interpreter_->Invoke(), kTfLiteOk);
    const uint8_t* scores = interpreter_->typed_output_tensor<uint8_t>(0);
    // The output holds one byte per class, and with scale 1/256 a byte of 64 means a score of
    // 0.25.
    return std::vector<uint8_t>(scores, scores + 511);
  }

  std::string bytes_;
  std::unique_ptr<tflite::FlatBufferModel> model_;
  std::unique_ptr<tflite::Interpreter> interpreter_;
};

TEST_F(MobileIca8bitV2ModelTest, HasTheTensorsAndMetadataTheClientReads) {
  ASSERT_EQ(interpreter_->inputs().size(), 1u);
  ASSERT_EQ(interpreter_->outputs().size(), 1u);
  struct Case {
    const TfLiteTensor* tensor;
    std::vector<int> shape;
    float scale;
    int zero_point;
  };
  // Each case gives the expected uint8 shape and quantization; the output scale of 1/256 with zero
  // point 0 caps a score at 255/256.
  for (const Case& c : std::vector<Case>{
           {interpreter_->input_tensor(0), {1, 224, 224, 3}, 1.0f / 128, 128},
           {interpreter_->output_tensor(0), {1, 511}, 1.0f / 256, 0},
       }) {
    SCOPED_TRACE(c.tensor->name);
    EXPECT_EQ(c.tensor->type, kTfLiteUInt8);
    ASSERT_EQ(c.tensor->dims->size, static_cast<int>(c.shape.size()));
    for (size_t i = 0; i < c.shape.size(); ++i) {
      EXPECT_EQ(c.tensor->dims->data[i], c.shape[i]);
    }
    EXPECT_FLOAT_EQ(c.tensor->params.scale, c.scale);
    EXPECT_EQ(c.tensor->params.zero_point, c.zero_point);
  }
  // The output tensor's name is checked against the expected value, "sigmoid".
  EXPECT_STREQ(interpreter_->output_tensor(0)->name, "sigmoid");

  auto extractor = tflite::metadata::ModelMetadataExtractor::CreateFromModelBuffer(
      bytes_.data(), bytes_.size());
  ASSERT_TRUE(extractor.ok()) << extractor.status();
  ASSERT_NE((*extractor)->GetModelMetadata(), nullptr);
  EXPECT_EQ((*extractor)->GetModelMetadata()->name()->str(), "MobileIca8bitV2");
  // Only the name: labels and calibration come from the separate label map.
  EXPECT_EQ((*extractor)->GetOutputTensorCount(), 0);
}

TEST_F(MobileIca8bitV2ModelTest, PhotographsScoreTheirClassHighest) {
  const std::vector<std::string> mids = ClassMids();
  ASSERT_EQ(mids.size(), 511u);
  struct Case {
    const char* file;
    std::vector<std::string> accepted;
  };
  for (const Case& c : std::vector<Case>{
           {"cat.bmp", {"/t/tabby", "/t/tiger_cat", "/t/egyptian_cat"}},
           {"hot_dog.jpg", {"/t/hotdog"}},
           {"parrot.jpg",
            {"/t/macaw", "/t/lorikeet", "/t/african_grey",
             "/t/sulphur_crested_cockatoo"}},
       }) {
    SCOPED_TRACE(c.file);
    // Test images come from the shared data directory, not from image_search/data.
    const std::vector<uint8_t> scores =
        Classify(orvanta::testdata::DataPath(absl::StrCat("images/", c.file)));
    ASSERT_EQ(scores.size(), 511u);
    // On a tie, max_element picks the first highest score, and its index selects the class
    // identifier.
    const int top = std::max_element(scores.begin(), scores.end()) - scores.begin();
    // Several close classes are accepted for each photograph, and the message reports the winning
    // class and its score out of 256.
    EXPECT_NE(std::find(c.accepted.begin(), c.accepted.end(), mids[top]),
              c.accepted.end())
        << "top class " << mids[top] << " with " << int{scores[top]} << "/256";
    // A clear winner, not noise: the softmax gives the class a real share.
    EXPECT_GE(scores[top], 64);
  }
}

}  // namespace
