/*
 * Tests ModelMetadataExtractor against models built in memory. ModelEditor produces a one-tensor
 * model with chosen metadata entries and associated files, and Metadata() packs a small
 * ModelMetadata with one input and one output tensor. Cases cover models without metadata and
 * reading metadata and archive members as views. Refused inputs include invalid models,
 * identifiers and metadata buffers, out-of-range buffer indices, and archive members patched to be
 * compressed or oversized. The two static search helpers are tested, and so is a quantized
 * MobileNet file from the test data directory.
 */
#include "compat/tflite/schema/schema_generated.h"
#include "image_search/task/metadata/metadata_extractor.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "image_search/task/common/tflite_support_status.h"
#include "testing/data_dir.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace tflite::metadata {
namespace {

using ::orvanta::model_tools::ModelEditor;
using ::tflite::support::kTfLiteSupportPayload;

// Checks the code, the exact message and the support payload, which is stored as the decimal text
// of the number under kTfLiteSupportPayload.
void ExpectFailure(const absl::Status& status, absl::StatusCode code,
                   int payload, const std::string& message) {
  EXPECT_EQ(status.code(), code);
  EXPECT_EQ(status.message(), message);
  EXPECT_EQ(status.GetPayload(kTfLiteSupportPayload),
            absl::Cord(absl::StrCat(payload)));
}

// Builds the object form of an associated file. The FindFirstAssociatedFileName test relies on
// packing an empty name.
std::unique_ptr<AssociatedFileT> File(std::string name, AssociatedFileType type,
                                      std::string locale = "") {
  auto file = std::make_unique<AssociatedFileT>();
  file->name = std::move(name);
  file->type = type;
  file->locale = std::move(locale);
  return file;
}

// A normalization unit with one mean and std 1; the tests never read the mean back, they only
// count units.
std::unique_ptr<ProcessUnitT> Normalization(float mean) {
  auto unit = std::make_unique<ProcessUnitT>();
  NormalizationOptionsT options;
  options.mean = {mean};
  options.std = {1};
  unit->options.Set(options);
  return unit;
}

// One input and one output tensor with metadata.
std::string Metadata() {
  ModelMetadataT metadata;
  metadata.name = "test";
  auto subgraph = std::make_unique<SubGraphMetadataT>();
  auto input = std::make_unique<TensorMetadataT>();
  input->name = "image";
  input->process_units.push_back(Normalization(127.5f));
  subgraph->input_tensor_metadata.push_back(std::move(input));
  auto output = std::make_unique<TensorMetadataT>();
  output->name = "scores";
  output->associated_files.push_back(
      File("labels.txt", AssociatedFileType_TENSOR_AXIS_LABELS));
  subgraph->output_tensor_metadata.push_back(std::move(output));
  metadata.subgraph_metadata.push_back(std::move(subgraph));
  flatbuffers::FlatBufferBuilder builder;
  // FinishModelMetadataBuffer writes the metadata file identifier at bytes 4 to 7, which the
  // extractor checks and the invalid-metadata cases overwrite.
  FinishModelMetadataBuffer(builder, ModelMetadata::Pack(builder, &metadata));
  return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()),
                     builder.GetSize());
}

// A one-tensor model with the given metadata entries and associated files.
std::string Model(std::vector<std::pair<std::string, std::string>> metadata,
                  std::vector<std::pair<std::string, std::string>> files = {}) {
  // Tensor t serves as both input and output, which keeps the model minimal.
  ModelEditor m;
  const int t = m.AddTensor("t", TensorType_FLOAT32, {1});
  m.SetInputs({t});
  m.SetOutputs({t});
  // Each pair becomes a metadata entry name and its buffer, in the order given, so TFLITE_METADATA
  // may follow other entries.
  for (const auto& [name, bytes] : metadata) m.SetMetadata(name, bytes);
  m.SetAssociatedFiles(std::move(files));
  return m.Serialize();
}

// The returned extractor points into bytes, which must outlive it.
absl::StatusOr<std::unique_ptr<const ModelMetadataExtractor>> Extract(
    const std::string& bytes) {
  return ModelMetadataExtractor::CreateFromModelBuffer(bytes.data(),
                                                       bytes.size());
}

TEST(ModelMetadataExtractorTest, ModelsWithoutMetadata) {
  // Neither model has a TFLITE_METADATA entry. The second has another entry, which must be skipped
  // and not taken for metadata.
  for (const std::string& bytes :
       {Model({}), Model({{"min_runtime_version", "1.5.0"}})}) {
    auto extractor = Extract(bytes);
    ASSERT_TRUE(extractor.ok()) << extractor.status();
    EXPECT_NE((*extractor)->GetModel(), nullptr);
    EXPECT_EQ((*extractor)->GetModelMetadata(), nullptr);
    EXPECT_EQ((*extractor)->GetInputTensorCount(), 0);
    EXPECT_EQ((*extractor)->GetInputTensorMetadata(), nullptr);
    EXPECT_EQ((*extractor)->GetOutputTensorMetadata(0), nullptr);
    // Without metadata the archive is never read, so every file lookup gives kNotFound.
    ExpectFailure((*extractor)->GetAssociatedFile("labels.txt").status(),
                  absl::StatusCode::kNotFound, 201,
                  "No associated file with name: labels.txt");
  }
}

TEST(ModelMetadataExtractorTest, ReadsMetadataAndStoredAssociatedFiles) {
  // Two members share the name labels.txt; the extractor keeps the later one, as checked below.
  const std::string bytes =
      Model({{"min_runtime_version", "1.5.0"}, {"TFLITE_METADATA", Metadata()}},
            {{"labels.txt", "old\n"},
             {"other.txt", "x"},
             {"labels.txt", "cat\ndog\n"}});
  auto extractor = Extract(bytes);
  ASSERT_TRUE(extractor.ok()) << extractor.status();
  const ModelMetadataExtractor& e = **extractor;
  ASSERT_NE(e.GetModelMetadata(), nullptr);
  EXPECT_EQ(e.GetModelMetadata()->name()->str(), "test");
  EXPECT_EQ(e.GetInputTensorCount(), 1);
  EXPECT_EQ(e.GetInputTensorMetadata(0)->name()->str(), "image");
  // Indices -1 and 1 both lie outside a list of one tensor and give null rather than an error.
  EXPECT_EQ(e.GetInputTensorMetadata(-1), nullptr);
  EXPECT_EQ(e.GetInputTensorMetadata(1), nullptr);
  EXPECT_EQ(e.GetOutputTensorMetadata(0)->name()->str(), "scores");

  auto labels = e.GetAssociatedFile("labels.txt");
  ASSERT_TRUE(labels.ok());
  EXPECT_EQ(*labels, "cat\ndog\n");  // the later member of the same name
  // A view into the model bytes, not a copy.
  EXPECT_GE(labels->data(), bytes.data());
  EXPECT_LE(labels->data() + labels->size(), bytes.data() + bytes.size());
  EXPECT_EQ(*e.GetAssociatedFile("other.txt"), "x");
}

TEST(ModelMetadataExtractorTest, MetadataWithoutArchiveHasNoFiles) {
  // Metadata is present but no archive is appended. unzOpen fails, and the extractor treats that
  // as having no files, not as an error.
  const std::string bytes = Model({{"TFLITE_METADATA", Metadata()}});
  auto extractor = Extract(bytes);
  ASSERT_TRUE(extractor.ok()) << extractor.status();
  EXPECT_NE((*extractor)->GetModelMetadata(), nullptr);
  EXPECT_FALSE((*extractor)->GetAssociatedFile("labels.txt").ok());
}

TEST(ModelMetadataExtractorTest, RejectsInvalidModelsAndMetadata) {
  // Each variant corrupts one thing. Byte 7 changes the identifier's last character, and byte 5
  // puts a NUL inside it so only its first character is reported. Byte 0 breaks the root offset,
  // so the identifier still matches but verification fails.
  std::string m002 = Metadata();
  m002[7] = '2';
  std::string zero = Metadata();
  zero[5] = '\0';
  std::string broken = Metadata();
  broken[0] = '\x7f';  // root offset far beyond the buffer
  const std::string good_model = Model({});
  struct Case {
    const char* name;
    std::string bytes;
    absl::StatusCode code;
    int payload;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"not a model", "nonsense bytes", absl::StatusCode::kInvalidArgument,
            3, "The model is not a valid FlatBuffer buffer."},
           {"truncated model", good_model.substr(0, good_model.size() - 8),
            absl::StatusCode::kInvalidArgument, 3,
            "The model is not a valid FlatBuffer buffer."},
           {"other version", Model({{"TFLITE_METADATA", m002}}),
            absl::StatusCode::kInvalidArgument, 200,
            "Invalid metadata schema version: expected M001, got M002"},
           {"zero in identifier", Model({{"TFLITE_METADATA", zero}}),
            absl::StatusCode::kInvalidArgument, 200,
            "Invalid metadata schema version: expected M001, got M"},
           {"empty metadata", Model({{"TFLITE_METADATA", ""}}),
            absl::StatusCode::kInvalidArgument, 200,
            "Invalid metadata schema version: expected M001, got "},
           {"malformed metadata", Model({{"TFLITE_METADATA", broken}}),
            absl::StatusCode::kInvalidArgument, 3,
            "The metadata is not a valid FlatBuffer buffer."},
       }) {
    SCOPED_TRACE(c.name);
    ExpectFailure(Extract(c.bytes).status(), c.code, c.payload, c.message);
  }
}

TEST(ModelMetadataExtractorTest, MetadataEntryWithBufferOutOfRangeIsRefused) {
  ModelEditor m;
  m.SetMetadata("TFLITE_METADATA", Metadata());
  // Buffer index 99 passes the model verifier, so only the extractor's own index check catches it.
  m.model().metadata[0]->buffer = 99;
  ExpectFailure(Extract(m.Serialize()).status(),
                absl::StatusCode::kInvalidArgument, 3,
                "The model's metadata entry names a buffer that does not exist.");
}

// Offset of the n-th occurrence of a zip record signature.
size_t FindSignature(const std::string& bytes, uint32_t signature, int n = 0) {
  // Copies the value's in-memory bytes, so the search matches zip's little-endian order on a
  // little-endian host. n counts from 0, and each further search starts one byte after the
  // previous match.
  char sig[4];
  std::memcpy(sig, &signature, 4);
  size_t at = 0;
  for (int i = 0; i <= n; ++i) {
    at = bytes.find(std::string(sig, 4), i == 0 ? 0 : at + 1);
  }
  return at;
}

void Put32(std::string* bytes, size_t at, uint32_t v) {
  std::memcpy(bytes->data() + at, &v, 4);
}

TEST(ModelMetadataExtractorTest, ArchiveContentsAreChecked) {
  const std::string model = Model({{"TFLITE_METADATA", Metadata()}},
                                  {{"a.txt", "first"}, {"labels.txt", "x"}});
  // Index 1 picks the second member, labels.txt. 0x04034b50 is the zip local file header signature
  // and 0x02014b50 the central directory header signature.
  const size_t local = FindSignature(model, 0x04034b50, 1);
  const size_t central = FindSignature(model, 0x02014b50, 1);
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(central, std::string::npos);
  {
    SCOPED_TRACE("deflated second member");
    std::string bytes = model;
    // Offset 8 in the local header and 10 in the central header hold the compression method; 8 is
    // deflate. Both copies are patched.
    bytes[local + 8] = 8;
    bytes[central + 10] = 8;
    ExpectFailure(Extract(bytes).status(), absl::StatusCode::kUnknown, 202,
                  "Expected uncompressed zip archive.");
  }
  {
    SCOPED_TRACE("sizes beyond the buffer");
    std::string bytes = model;
    // Offsets 18 and 22 in the local header, and 20 and 24 in the central header, are the
    // compressed and uncompressed sizes. 0x7fffffff far exceeds the model, so the bounds check
    // fails and names the member.
    for (size_t at : {local + 18, local + 22, central + 20, central + 24}) {
      Put32(&bytes, at, 0x7fffffff);
    }
    ExpectFailure(
        Extract(bytes).status(), absl::StatusCode::kUnknown, 202,
        "Associated file labels.txt extends beyond the end of the model buffer.");
  }
}

TEST(ModelMetadataExtractorTest, FindFirstProcessUnit) {
  TensorMetadataT tensor;
  // Repacks tensor on each call, so units added between calls are seen. NotFound stands for a null
  // result.
  auto find = [&] {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(TensorMetadata::Pack(builder, &tensor));
    std::string bytes(reinterpret_cast<const char*>(builder.GetBufferPointer()),
                      builder.GetSize());
    auto result = ModelMetadataExtractor::FindFirstProcessUnit(
        *flatbuffers::GetRoot<TensorMetadata>(bytes.data()),
        ProcessUnitOptions_NormalizationOptions);
    if (!result.ok()) return result.status();
    return *result == nullptr
               ? absl::NotFoundError("none")
               : absl::OkStatus();
  };
  // With no process units the result is null, not an error.
  EXPECT_TRUE(absl::IsNotFound(find()));
  auto calibration = std::make_unique<ProcessUnitT>();
  calibration->options.Set(ScoreCalibrationOptionsT());
  tensor.process_units.push_back(std::move(calibration));
  tensor.process_units.push_back(Normalization(1));
  // The calibration unit has another type and is skipped, so the single normalization unit is
  // found.
  EXPECT_TRUE(find().ok());
  tensor.process_units.push_back(Normalization(2));
  // A second normalization unit turns the result into an error, although the first one was already
  // found.
  ExpectFailure(find(), absl::StatusCode::kInvalidArgument, 204,
                "Found multiple ProcessUnits with type=NormalizationOptions, "
                "expected at most one.");
}

TEST(ModelMetadataExtractorTest, FindFirstAssociatedFileName) {
  TensorMetadataT tensor;
  tensor.associated_files.push_back(
      File("calibration.txt", AssociatedFileType_TENSOR_AXIS_SCORE_CALIBRATION));
  auto nameless = File("", AssociatedFileType_TENSOR_AXIS_LABELS, "fr");
  tensor.associated_files.push_back(std::move(nameless));
  tensor.associated_files.push_back(
      File("labels_en.txt", AssociatedFileType_TENSOR_AXIS_LABELS, "en"));
  tensor.associated_files.push_back(
      File("labels_fr.txt", AssociatedFileType_TENSOR_AXIS_LABELS, "fr"));
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(TensorMetadata::Pack(builder, &tensor));
  const TensorMetadata* t =
      flatbuffers::GetRoot<TensorMetadata>(builder.GetBufferPointer());
  // Packing writes the empty name as absent: the entry has no name.
  ASSERT_EQ(t->associated_files()->Get(1)->name(), nullptr);
  struct Case {
    AssociatedFileType type;
    const char* locale;
    const char* want;
  };
  // An empty locale returns labels_en.txt, the first labels entry that has a name, since the
  // nameless fr entry is skipped. For the same reason fr reaches labels_fr.txt. An unmatched
  // locale or a type with no entry gives an empty name.
  for (const Case& c : std::vector<Case>{
           {AssociatedFileType_TENSOR_AXIS_LABELS, "", "labels_en.txt"},
           {AssociatedFileType_TENSOR_AXIS_LABELS, "fr", "labels_fr.txt"},
           {AssociatedFileType_TENSOR_AXIS_LABELS, "de", ""},
           {AssociatedFileType_TENSOR_AXIS_SCORE_CALIBRATION, "",
            "calibration.txt"},
           {AssociatedFileType_VOCABULARY, "", ""},
       }) {
    // The labels cases share a type, so the locale tells them apart in the trace.
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(ModelMetadataExtractor::FindFirstAssociatedFileName(*t, c.type,
                                                                  c.locale),
              c.want);
  }
}

TEST(ModelMetadataExtractorTest, ReadsThePublicMobilenetsMetadata) {
  // A published quantized MobileNet model whose metadata names its labels file and whose appended
  // archive holds it.
  const std::string bytes = orvanta::testdata::ReadFileOrEmpty(
      orvanta::testdata::DataPath("models/mobilenet_v2_1.0_224_quant.tflite"));
  auto extractor = Extract(bytes);
  ASSERT_TRUE(extractor.ok()) << extractor.status();
  const ModelMetadataExtractor& e = **extractor;
  ASSERT_EQ(e.GetInputTensorCount(), 1);
  EXPECT_EQ(e.GetInputTensorMetadata(0)->name()->str(), "image");
  const TensorMetadata* output = e.GetOutputTensorMetadata(0);
  ASSERT_NE(output, nullptr);
  const std::string labels = ModelMetadataExtractor::FindFirstAssociatedFileName(
      *output, AssociatedFileType_TENSOR_AXIS_LABELS);
  EXPECT_EQ(labels, "imagenet_labels.txt");
  auto file = e.GetAssociatedFile(labels);
  ASSERT_TRUE(file.ok()) << file.status();
  // The file is read straight from the view into the model bytes.
  EXPECT_EQ(file->substr(0, 11), "background\n");
}

}  // namespace
}  // namespace tflite::metadata
