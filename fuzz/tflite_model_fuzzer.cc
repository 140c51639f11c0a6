// Model file bytes as the task runtime reads them: the verifying model build
// (which hands verified bytes to the TensorFlow Lite runtime), then the
// metadata extractor with its zip reader of the associated files, and the
// lookups the classifier makes with what it found.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "compat/tflite/model.h"
#include "fuzz/quiet_logs.h"
#include "image_search/task/metadata/metadata_extractor.h"

namespace {

using ::tflite::metadata::ModelMetadataExtractor;

// Reports nothing: every malformed model reports.
class SilentReporter : public tflite::ErrorReporter {
 public:
  using tflite::ErrorReporter::Report;
  int Report(const char*, va_list) override { return 0; }
};

void ReadTensorMetadata(const ModelMetadataExtractor& extractor,
                        const tflite::TensorMetadata* metadata) {
  if (metadata == nullptr) return;
  for (int type = tflite::ProcessUnitOptions_MIN;
       type <= tflite::ProcessUnitOptions_MAX; ++type) {
    ModelMetadataExtractor::FindFirstProcessUnit(
        *metadata, static_cast<tflite::ProcessUnitOptions>(type))
        .IgnoreError();
  }
  for (int type = tflite::AssociatedFileType_MIN;
       type <= tflite::AssociatedFileType_MAX; ++type) {
    const std::string name =
        ModelMetadataExtractor::FindFirstAssociatedFileName(
            *metadata, static_cast<tflite::AssociatedFileType>(type));
    if (!name.empty()) extractor.GetAssociatedFile(name).IgnoreError();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  SilentReporter reporter;
  const std::unique_ptr<tflite::FlatBufferModel> model =
      tflite::FlatBufferModel::VerifyAndBuildFromBuffer(bytes, size, nullptr,
                                                        &reporter);
  auto extractor = ModelMetadataExtractor::CreateFromModelBuffer(bytes, size);
  if (!extractor.ok()) return 0;
  const ModelMetadataExtractor& metadata = **extractor;
  for (int i = 0; i < metadata.GetInputTensorCount(); ++i) {
    ReadTensorMetadata(metadata, metadata.GetInputTensorMetadata(i));
  }
  for (int i = 0; i < metadata.GetOutputTensorCount(); ++i) {
    ReadTensorMetadata(metadata, metadata.GetOutputTensorMetadata(i));
  }
  return 0;
}
