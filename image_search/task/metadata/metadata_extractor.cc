/*
 * Parses a model buffer in place. It verifies the buffer as a TF Lite model, takes the first
 * metadata entry named TFLITE_METADATA, checks its buffer's file identifier and verifies it as
 * ModelMetadata. It then opens the same model bytes as a zip archive and indexes the stored
 * members by name. Metadata pointers and file views all point into the caller's buffer; nothing is
 * copied. Tensor metadata lookups go through the first subgraph and give null or 0 wherever a
 * level is absent. The two static helpers search one tensor's process units and associated files.
 */
#include "image_search/task/metadata/metadata_extractor.h"

#include <cstring>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "image_search/task/common/tflite_support_status.h"
#include "image_search/task/metadata/zip_readonly_mem_file.h"
#include "minizip/unzip.h"
#include "util/task/status_builder.h"

namespace tflite {
namespace metadata {
namespace {

using ::tflite::support::CreateStatusWithPayload;
using ::tflite::support::TfLiteSupportStatus;

// Only a metadata entry with exactly this name is read; entries with other names are skipped.
constexpr char kMetadataBufferName[] = "TFLITE_METADATA";

// Every archive failure uses kUnknown with the associated-file zip error payload.
absl::Status ZipError(absl::string_view message) {
  return CreateStatusWithPayload(absl::StatusCode::kUnknown, message,
                                 TfLiteSupportStatus::kMetadataAssociatedFileZipError);
}

absl::Status InvalidFlatBuffer(absl::string_view message) {
  return CreateStatusWithPayload(absl::StatusCode::kInvalidArgument, message,
                                 TfLiteSupportStatus::kInvalidFlatBufferError);
}

// Closes the archive on every early return.
struct UnzCloser {
  // Deleter for the unzip handle. ExtractAssociatedFiles releases the handle before its own final
  // unzClose, so the handle is not closed twice.
  void operator()(void* zf) const { unzClose(zf); }
};

}  // namespace

absl::StatusOr<std::unique_ptr<const ModelMetadataExtractor>>
ModelMetadataExtractor::CreateFromModelBuffer(const char* buffer_data,
                                              size_t buffer_size) {
  // The constructor is private, so make_unique cannot reach it. The object is handed out as const,
  // leaving it unchanged after initialisation.
  std::unique_ptr<ModelMetadataExtractor> extractor(new ModelMetadataExtractor());
  absl::Status status = extractor->InitFromModelBuffer(buffer_data, buffer_size);
  if (!status.ok()) return util::StatusBuilder(std::move(status), ABSL_LOC);
  return std::unique_ptr<const ModelMetadataExtractor>(std::move(extractor));
}

absl::Status ModelMetadataExtractor::InitFromModelBuffer(const char* buffer_data,
                                                         size_t buffer_size) {
  // The verifier only holds the pointer. It is used only for a non-null buffer, because the ||
  // below stops at the null test.
  flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(buffer_data),
                                 buffer_size);
  if (buffer_data == nullptr || !tflite::VerifyModelBuffer(verifier)) {
    return InvalidFlatBuffer("The model is not a valid FlatBuffer buffer.");
  }
  // GetModel only reinterprets the root; its fields are read only after verification passed above.
  model_ = tflite::GetModel(buffer_data);
  // A model without a metadata list has no metadata and no associated files; the archive is not
  // opened at all.
  if (model_->metadata() == nullptr) return absl::OkStatus();

  // Only the first TFLITE_METADATA entry counts. The body returns for it, either with an error or
  // with the result of reading the associated files.
  for (const tflite::Metadata* entry : *model_->metadata()) {
    if (entry->name() == nullptr || entry->name()->str() != kMetadataBufferName) {
      continue;
    }
    // The model verifier does not check indices; an entry may point anywhere.
    if (model_->buffers() == nullptr ||
        entry->buffer() >= model_->buffers()->size()) {
      return InvalidFlatBuffer(
          "The model's metadata entry names a buffer that does not exist.");
    }
    const auto* data = model_->buffers()->Get(entry->buffer())->data();
    // A buffer without data is treated as zero bytes. The size check below then fails, and the
    // schema-version error reports an empty identifier.
    static constexpr char kNoBytes[1] = "";
    const char* bytes = data == nullptr
                            ? kNoBytes
                            : reinterpret_cast<const char*>(data->data());
    const size_t size = data == nullptr ? 0 : data->size();
    // A FlatBuffer file identifier occupies bytes 4 to 7, so fewer than 8 bytes cannot carry one.
    if (size < 8 ||
        std::memcmp(bytes + 4, tflite::ModelMetadataIdentifier(), 4) != 0) {
      std::string found;
      // Collects up to four identifier characters for the message, stopping at the buffer end or a
      // NUL. For example, "M002" gives M002, a NUL at byte 5 gives just M, and an empty buffer
      // gives nothing.
      for (size_t i = 4; i < 8 && i < size && bytes[i] != '\0'; ++i) {
        found.push_back(bytes[i]);
      }
      return CreateStatusWithPayload(
          absl::StatusCode::kInvalidArgument,
          absl::StrFormat("Invalid metadata schema version: expected %s, got %s",
                          tflite::ModelMetadataIdentifier(), found),
          TfLiteSupportStatus::kMetadataInvalidSchemaVersionError);
    }
    // A matching identifier is not enough: the body must still verify before GetModelMetadata
    // reads it.
    flatbuffers::Verifier metadata_verifier(
        reinterpret_cast<const uint8_t*>(bytes), size);
    if (!tflite::VerifyModelMetadataBuffer(metadata_verifier)) {
      return InvalidFlatBuffer("The metadata is not a valid FlatBuffer buffer.");
    }
    model_metadata_ = tflite::GetModelMetadata(bytes);
    // Associated files are looked for only once metadata was found. The whole model buffer, not
    // the metadata buffer, is opened as the archive.
    return ExtractAssociatedFiles(buffer_data, buffer_size);
  }
  return absl::OkStatus();
}

absl::Status ModelMetadataExtractor::ExtractAssociatedFiles(
    const char* buffer_data, size_t buffer_size) {
  // mem_file must outlive the zip handle. It is declared first, so the unique_ptr below is
  // destroyed, closing the archive, before mem_file.
  ZipReadOnlyMemFile mem_file(buffer_data, buffer_size);
  std::unique_ptr<void, UnzCloser> zf(
      unzOpen2_64(/*path=*/nullptr, mem_file.GetFileFunc64Def()));
  // Bytes that are no zip archive simply have no associated files.
  if (zf == nullptr) return absl::OkStatus();

  unz_global_info64 global_info;
  if (unzGetGlobalInfo64(zf.get(), &global_info) != UNZ_OK) {
    return ZipError("Unable to get zip archive info.");
  }
  if (global_info.number_entry > 0) {
    // Members are visited in central-directory order. After the last one, unzGoToNextFile returns
    // UNZ_END_OF_LIST_OF_FILE, which ends the loop as success.
    int error = unzGoToFirstFile(zf.get());
    while (error == UNZ_OK) {
      int method = 0;
      // raw=1 opens the member without decompressing, and method reports how it is stored. Only
      // method 0, stored, keeps the member's bytes unchanged in the buffer so they can be handed
      // out as a view.
      if (unzOpenCurrentFile2(zf.get(), &method, /*level=*/nullptr,
                              /*raw=*/1) != UNZ_OK) {
        return ZipError("Unable to read associated file in zip archive.");
      }
      if (method != 0) {
        unzCloseCurrentFile(zf.get());
        return ZipError("Expected uncompressed zip archive.");
      }
      unz_file_info64 file_info;
      // This first call only learns size_filename. The second call fills a string of exactly that
      // size, so the name carries no terminator.
      if (unzGetCurrentFileInfo64(zf.get(), &file_info, nullptr, 0, nullptr, 0,
                                  nullptr, 0) != UNZ_OK) {
        unzCloseCurrentFile(zf.get());
        return ZipError("Unable to read associated file in zip archive.");
      }
      std::string name(file_info.size_filename, '\0');
      if (unzGetCurrentFileInfo64(zf.get(), &file_info, name.data(),
                                  file_info.size_filename, nullptr, 0, nullptr,
                                  0) != UNZ_OK) {
        unzCloseCurrentFile(zf.get());
        return ZipError("Unable to read associated file in zip archive.");
      }
      // The position of the member's data in the memory file, which spans buffer_data from its
      // start, so it serves as an offset into buffer_data; 0 is taken as failure.
      const ZPOS64_T offset = unzGetCurrentFileZStreamPos64(zf.get());
      if (offset == 0) {
        unzCloseCurrentFile(zf.get());
        return ZipError("Unable to read file in zip archive.");
      }
      // The member is closed before the bounds check, so no path after this point leaves a member
      // open.
      if (unzCloseCurrentFile(zf.get()) != UNZ_OK) {
        return ZipError("Unable to read associated file in zip archive.");
      }
      // The sizes come from the archive's headers: the file must lie inside
      // the buffer we hand out views of.
      const uint64_t length = file_info.uncompressed_size;
      // Written as a subtraction so offset + length cannot overflow. With buffer_size 1000 and
      // offset 900, any length above 100 is refused, including a header claiming 0x7fffffff.
      if (offset > buffer_size || length > buffer_size - offset) {
        return ZipError(
            absl::StrCat("Associated file ", name,
                         " extends beyond the end of the model buffer."));
      }
      // A later member with the same name overwrites the earlier one.
      associated_files_[name] =
          absl::string_view(buffer_data + offset, static_cast<size_t>(length));
      error = unzGoToNextFile(zf.get());
    }
    // Any other code means the walk stopped on a read error rather than at the end of the list.
    if (error != UNZ_END_OF_LIST_OF_FILE) {
      return ZipError("Unable to read associated file in zip archive.");
    }
  }
  // release() takes the handle from the unique_ptr so its deleter does not close it again, and
  // this close result can be checked.
  if (unzClose(zf.release()) != UNZ_OK) {
    return ZipError("Unable to close zip archive.");
  }
  return absl::OkStatus();
}

absl::StatusOr<absl::string_view> ModelMetadataExtractor::GetAssociatedFile(
    const std::string& filename) const {
  auto it = associated_files_.find(filename);
  if (it == associated_files_.end()) {
    return CreateStatusWithPayload(
        absl::StatusCode::kNotFound,
        absl::StrFormat("No associated file with name: %s", filename),
        TfLiteSupportStatus::kMetadataAssociatedFileNotFoundError);
  }
  // The view points into the caller's model buffer, which must still be alive when it is read.
  return it->second;
}

const tflite::SubGraphMetadata* ModelMetadataExtractor::FirstSubgraph() const {
  // Each level may be absent in the FlatBuffer, so each is checked before Get(0).
  if (model_metadata_ == nullptr ||
      model_metadata_->subgraph_metadata() == nullptr ||
      model_metadata_->subgraph_metadata()->size() == 0) {
    return nullptr;
  }
  return model_metadata_->subgraph_metadata()->Get(0);
}

const flatbuffers::Vector<flatbuffers::Offset<tflite::TensorMetadata>>*
ModelMetadataExtractor::GetInputTensorMetadata() const {
  const tflite::SubGraphMetadata* subgraph = FirstSubgraph();
  return subgraph == nullptr ? nullptr : subgraph->input_tensor_metadata();
}

const tflite::TensorMetadata* ModelMetadataExtractor::GetInputTensorMetadata(
    int index) const {
  // The count is 0 when the list is absent, so this range check also guards against the null list
  // below.
  if (index < 0 || index >= GetInputTensorCount()) return nullptr;
  return GetInputTensorMetadata()->Get(index);
}

int ModelMetadataExtractor::GetInputTensorCount() const {
  const auto* list = GetInputTensorMetadata();
  return list == nullptr ? 0 : static_cast<int>(list->size());
}

const flatbuffers::Vector<flatbuffers::Offset<tflite::TensorMetadata>>*
ModelMetadataExtractor::GetOutputTensorMetadata() const {
  const tflite::SubGraphMetadata* subgraph = FirstSubgraph();
  return subgraph == nullptr ? nullptr : subgraph->output_tensor_metadata();
}

const tflite::TensorMetadata* ModelMetadataExtractor::GetOutputTensorMetadata(
    int index) const {
  // As for inputs, the zero count of an absent list keeps Get from being called on null.
  if (index < 0 || index >= GetOutputTensorCount()) return nullptr;
  return GetOutputTensorMetadata()->Get(index);
}

int ModelMetadataExtractor::GetOutputTensorCount() const {
  const auto* list = GetOutputTensorMetadata();
  return list == nullptr ? 0 : static_cast<int>(list->size());
}

absl::StatusOr<const tflite::ProcessUnit*>
ModelMetadataExtractor::FindFirstProcessUnit(
    const tflite::TensorMetadata& tensor_metadata,
    tflite::ProcessUnitOptions type) {
  const tflite::ProcessUnit* found = nullptr;
  if (tensor_metadata.process_units() == nullptr) return found;
  // Scans the whole list rather than stopping at the first match, so a duplicate further on is
  // still reported.
  for (const tflite::ProcessUnit* unit : *tensor_metadata.process_units()) {
    if (unit->options_type() != type) continue;
    if (found != nullptr) {
      return CreateStatusWithPayload(
          absl::StatusCode::kInvalidArgument,
          absl::StrCat("Found multiple ProcessUnits with type=",
                       tflite::EnumNameProcessUnitOptions(type),
                       ", expected at most one."),
          TfLiteSupportStatus::kMetadataInvalidProcessUnitsError);
    }
    found = unit;
  }
  return found;
}

std::string ModelMetadataExtractor::FindFirstAssociatedFileName(
    const tflite::TensorMetadata& tensor_metadata,
    tflite::AssociatedFileType type, absl::string_view locale) {
  if (tensor_metadata.associated_files() == nullptr) return "";
  // Entries without a name or of another type are skipped. An empty locale accepts the first match
  // of the type whatever its locale; otherwise the locale must be present and equal exactly.
  for (const tflite::AssociatedFile* file : *tensor_metadata.associated_files()) {
    if (file->name() == nullptr || file->type() != type) continue;
    if (locale.empty()) return file->name()->str();
    if (file->locale() != nullptr &&
        absl::string_view(file->locale()->c_str(), file->locale()->size()) ==
            locale) {
      return file->name()->str();
    }
  }
  return "";
}

}  // namespace metadata
}  // namespace tflite
