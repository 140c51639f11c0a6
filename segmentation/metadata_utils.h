#ifndef SEGMENTATION_METADATA_UTILS_H_
#define SEGMENTATION_METADATA_UTILS_H_

#include <cstddef>
#include <cstdint>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "compat/tflite/schema/schema_generated.h"
#include "flatbuffers/flatbuffers.h"
#include "util/task/status_macros.h"

namespace research::nubrix::api {
namespace metadata_utils_internal {

// Whether bytes 4 to 7 of `data` are the 4-character `identifier`; a buffer
// shorter than 8 bytes has none.
inline bool BufferHasIdentifier(const flatbuffers::Vector<uint8_t>& data,
                                const char* identifier) {
  constexpr size_t kOffset = sizeof(flatbuffers::uoffset_t);
  if (data.size() < kOffset + flatbuffers::kFileIdentifierLength) return false;
  return absl::string_view(reinterpret_cast<const char*>(data.data()) + kOffset,
                           flatbuffers::kFileIdentifierLength) ==
         absl::string_view(identifier, flatbuffers::kFileIdentifierLength);
}

}  // namespace metadata_utils_internal

// Finds the metadata flatbuffer of type MetadataT in the model buffer that
// the model's first `metadata_buffer` entry names and verifies it, with the
// 4-character file `identifier` when one is given. The result points into
// the model's bytes.
template <typename MetadataT>
absl::StatusOr<const MetadataT*> VerifyAndLoadMetadata(
    const tflite::Model& tflite_buffer, const char* identifier) {
  RET_CHECK(tflite_buffer.metadata_buffer() &&
            tflite_buffer.metadata_buffer()->size() > 0)
      << "Metadata is missing.";
  const int32_t metadata_buffer_index = tflite_buffer.metadata_buffer()->Get(0);
  // A model without buffers has no valid index.
  const uint32_t buffer_count =
      tflite_buffer.buffers() != nullptr ? tflite_buffer.buffers()->size() : 0;
  RET_CHECK(metadata_buffer_index >= 0 &&
            static_cast<uint32_t>(metadata_buffer_index) < buffer_count)
      << "Invalid metadata buffer index " << metadata_buffer_index;
  const flatbuffers::Vector<uint8_t>* metadata_buffer_data =
      tflite_buffer.buffers()->Get(metadata_buffer_index)->data();
  RET_CHECK(metadata_buffer_data != nullptr) << "Metadata buffer data was null";
  const uint8_t* metadata_ptr = metadata_buffer_data->data();
  RET_CHECK(identifier == nullptr ||
            metadata_utils_internal::BufferHasIdentifier(*metadata_buffer_data,
                                                         identifier))
      << "Metadata has no identifier: " << identifier;
  flatbuffers::Verifier verifier(metadata_ptr, metadata_buffer_data->size());
  if (identifier != nullptr) {
    RET_CHECK(verifier.VerifyBuffer<MetadataT>(identifier))
        << "Metadata buffer verification failed, identifier: " << identifier;
  } else {
    RET_CHECK(verifier.VerifyBuffer<MetadataT>())
        << "Metadata buffer verification failed.";
  }
  return flatbuffers::GetRoot<MetadataT>(metadata_ptr);
}

}  // namespace research::nubrix::api

#endif  // SEGMENTATION_METADATA_UTILS_H_
