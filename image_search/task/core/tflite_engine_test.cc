/*
 * Exercises TfLiteEngine end to end. Models built from bytes, from a region of a file read through
 * a descriptor, and from a path each initialise, allocate, run and yield the expected scores.
 * Failure tests check the status code, message and support payload for a second build, bytes that
 * fail verification or building, an interpreter requested before any model, and operators the
 * resolver cannot supply. A last test checks how ErrorReporter keeps its two latest messages.
 */
#include "compat/tflite/schema/schema_generated.h"
#include "image_search/task/core/tflite_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/op_resolver.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "image_search/task/core/error_reporter.h"
#include "image_search/task/core/external_file_handler.h"
#include "image_search/task/testing/support_status.h"
#include "image_search/task/testing/test_models.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace tflite::task::core {
namespace {

using ::testing::HasSubstr;
using ::tflite::task::testing::BuildClassifierModel;
using ::tflite::task::testing::SupportStatus;
using ::tflite::task::testing::ClassifierModelSpec;

// A classifier whose two expected scores in ExpectRunsAndScores follow from these bias values,
// 0.25 and 0.5.
std::string SmallModel() {
  ClassifierModelSpec spec;
  spec.bias = {0.25f, 0.5f};
  return BuildClassifierModel(spec);
}

// Runs InitInterpreter, then AllocateTensors, then Invoke, and only then reads the output. A
// failed ASSERT here returns from this helper only, so the calling test goes on after it.
void ExpectRunsAndScores(TfLiteEngine& engine) {
  ASSERT_TRUE(engine.InitInterpreter().ok());
  ASSERT_EQ(engine.GetInputs().size(), 1u);
  ASSERT_EQ(engine.GetOutputs().size(), 1u);
  ASSERT_EQ(engine.interpreter()->AllocateTensors(), kTfLiteOk);
  ASSERT_EQ(engine.interpreter()->Invoke(), kTfLiteOk);
  const uint8_t* scores = engine.interpreter()->typed_output_tensor<uint8_t>(0);
  ASSERT_NE(scores, nullptr);
  EXPECT_EQ(scores[0], 64);  // 0.25 at scale 1/256
  // 0.5 at the same scale: 0.5 × 256 = 128.
  EXPECT_EQ(scores[1], 128);
}

TEST(TfLiteEngineTest, BuildsFromBytesOnce) {
  TfLiteEngine engine;
  const std::string model = SmallModel();
  ASSERT_TRUE(engine.BuildModelFromFlatBuffer(model.data(), model.size()).ok());
  ASSERT_NE(engine.metadata_extractor(), nullptr);
  ExpectRunsAndScores(engine);
  // Identical bytes make no difference: a second build on the same engine is refused with
  // kInternal.
  const absl::Status again =
      engine.BuildModelFromFlatBuffer(model.data(), model.size());
  EXPECT_EQ(again.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(again.message(), "Model already built");
}

TEST(TfLiteEngineTest, BuildsFromPathAndDescriptorRegion) {
  const std::string model = SmallModel();
  // Two sources are tested: a descriptor pointing at a region inside a larger file, and a plain
  // file path.
  const std::string path = ::testing::TempDir() + "/engine_model.bin";
  // The model sits at byte 5000 of a larger file, as inside an archive.
  const std::string file = std::string(5000, 'x') + model + "trailer";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(file.data(), 1, file.size(), f);
  std::fclose(f);

  // Offset 5000 and length model.size() make the handler read exactly the model bytes, skipping
  // the 5000 'x' bytes before them and the "trailer" after.
  optarin::ExternalFile by_fd;
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  by_fd.mutable_file_descriptor_meta()->set_fd(fd);
  by_fd.mutable_file_descriptor_meta()->set_offset(5000);
  by_fd.mutable_file_descriptor_meta()->set_length(model.size());
  auto handler = ExternalFileHandler::CreateFromExternalFile(&by_fd);
  ASSERT_TRUE(handler.ok()) << handler.status();
  TfLiteEngine from_fd;
  // The view comes from the handler, which is still alive during the build call.
  const absl::string_view content = (*handler)->GetFileContent();
  ASSERT_TRUE(
      from_fd.BuildModelFromFlatBuffer(content.data(), content.size()).ok());
  ExpectRunsAndScores(from_fd);
  // The descriptor is closed only after from_fd has been built and run.
  close(fd);

  const std::string model_path = ::testing::TempDir() + "/engine_model.tflite";
  f = std::fopen(model_path.c_str(), "wb");
  std::fwrite(model.data(), 1, model.size(), f);
  std::fclose(f);
  optarin::ExternalFile by_path;
  by_path.set_file_name(model_path);
  // Reassigning handler drops the descriptor-based handler, whose content is no longer read.
  handler = ExternalFileHandler::CreateFromExternalFile(&by_path);
  ASSERT_TRUE(handler.ok()) << handler.status();
  TfLiteEngine from_path;
  const absl::string_view bytes = (*handler)->GetFileContent();
  ASSERT_TRUE(from_path.BuildModelFromFlatBuffer(bytes.data(), bytes.size()).ok());
  ExpectRunsAndScores(from_path);
  std::remove(path.c_str());
  std::remove(model_path.c_str());
}

TEST(TfLiteEngineTest, RejectsInvalidModels) {
  struct Case {
    std::string name;
    std::string bytes;
    absl::StatusCode code;
    std::string message;
    std::string payload;
  };
  // The model identifier is right, the root table offset points nowhere.
  const std::string broken = std::string("\xf0\xff\x00\x00TFL3", 8) +
                             std::string(32, '\0');
  // The two cases fail at different stages and so carry different codes and payloads. The broken
  // table gives kInvalidArgument with the invalid-Flatbuffer message. Plain text gives kUnknown
  // from the model build step.
  for (const Case& c : std::vector<Case>{
           {"broken table", broken, absl::StatusCode::kInvalidArgument,
            "The model is not a valid Flatbuffer", "3"},
           {"not a model", "definitely not a model",
            absl::StatusCode::kUnknown,
            "Could not build model from the provided pre-loaded flatbuffer: ",
            "1"},
       }) {
    SCOPED_TRACE(c.name);
    TfLiteEngine engine;
    const absl::Status status =
        engine.BuildModelFromFlatBuffer(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(status.code(), c.code);
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.message));
    EXPECT_EQ(SupportStatus(status), c.payload);
    // A failed build leaves no interpreter behind.
    EXPECT_EQ(engine.interpreter(), nullptr);
  }

  // A fresh engine without a model refuses InitInterpreter with kInternal.
  const absl::Status no_model = TfLiteEngine().InitInterpreter();
  EXPECT_EQ(no_model.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(no_model.message()),
              HasSubstr("TF Lite FlatBufferModel is null."));
}

TEST(TfLiteEngineTest, ClassifiesMissingOperators) {
  // A builtin operator the resolver does not hold.
  const std::string model = SmallModel();
  // An empty MutableOpResolver holds no builtins. Building still succeeds because operators are
  // looked up only in InitInterpreter, which then fails with kInvalidArgument.
  TfLiteEngine no_builtins(std::make_unique<tflite::MutableOpResolver>());
  ASSERT_TRUE(
      no_builtins.BuildModelFromFlatBuffer(model.data(), model.size()).ok());
  absl::Status status = no_builtins.InitInterpreter();
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(std::string(status.message()),
              HasSubstr("Didn't find op for builtin opcode"));
  EXPECT_EQ(SupportStatus(status), "4");

  // A custom operator nobody registered.
  ::orvanta::model_tools::ModelEditor m;
  const int in = m.AddTensor("in", tflite::TensorType_FLOAT32, {1, 4});
  const int out = m.AddTensor("out", tflite::TensorType_FLOAT32, {1, 4});
  // Custom operators are resolved by name; the default resolver has no "Mystery", so the failure
  // carries a different message and payload than the missing builtin above.
  m.AddCustomOperator("Mystery", {in}, {out});
  m.SetInputs({in});
  m.SetOutputs({out});
  const std::string custom = m.Serialize();
  TfLiteEngine engine;
  ASSERT_TRUE(engine.BuildModelFromFlatBuffer(custom.data(), custom.size()).ok());
  status = engine.InitInterpreter();
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(std::string(status.message()),
              HasSubstr("Encountered unresolved custom op"));
  EXPECT_EQ(SupportStatus(status), "5");
}

TEST(ErrorReporterTest, KeepsLastTwoMessagesTruncated) {
  ErrorReporter reporter;
  reporter.Report("first %d", 1);
  const std::string long_text(2000, 'y');
  // Report returns the full formatted length, 2000, while the stored text keeps only the first
  // 1023 characters; the earlier message moves to previous_message.
  const int length = reporter.Report("%s", long_text.c_str());
  EXPECT_EQ(length, 2000);
  EXPECT_EQ(reporter.previous_message(), "first 1");
  EXPECT_EQ(reporter.message(), std::string(1023, 'y'));
}

}  // namespace
}  // namespace tflite::task::core
