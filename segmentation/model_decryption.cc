/*
 * Decides whether loaded content is already a TensorFlow Lite model and, if not, runs it through
 * the decryptors in the process-wide TfLiteModelDecryptors set. The block overload checks with
 * IsTfLiteModel and returns a plain model block unchanged. Anything else goes to the string
 * overload, which calls the vector overload and wraps the plain bytes in a VectorMemBlock that
 * owns them. MarkDecryptionCritical attaches the payload that the decryptor loop looks for to stop
 * early.
 */
#include "segmentation/model_decryption.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "absl/strings/cord.h"
#include "compat/tflite/schema/schema_generated.h"
#include "flatbuffers/flatbuffers.h"

namespace kavemi::nubrix {
namespace {

// Owns deciphered bytes.
template <typename T>
class VectorMemBlock : public strings::MemBlock {
 public:
  // The public constructor forwards to the private one, whose extra int parameter only tells the
  // two overloads apart.
  explicit VectorMemBlock(std::vector<T> bytes)
      : VectorMemBlock(std::move(bytes), 0) {}

 private:
  // Moving a vector keeps its buffer, so the range set before the move into
  // `bytes_` stays valid.
  VectorMemBlock(std::vector<T>&& bytes, int)
      : strings::MemBlock(reinterpret_cast<const char*>(bytes.data()),
                          bytes.size() * sizeof(T)),
        bytes_(std::move(bytes)) {}

  // Holds the storage that the base class's data pointer refers to, so it must not be resized or
  // reassigned after construction.
  std::vector<T> bytes_;
};

}  // namespace

// An OK status is returned without the mark; the empty Cord payload is only a flag, and its
// presence is all the decryptor loop checks.
absl::Status MarkDecryptionCritical(absl::Status status) {
  if (!status.ok())
    status.SetPayload(kCriticalDecryptionErrorUrl, absl::Cord());
  return status;
}

bool IsTfLiteModel(absl::string_view bytes) {
  // The verifier asserts on larger buffers instead of refusing them.
  if (bytes.size() >= static_cast<size_t>(FLATBUFFERS_MAX_BUFFER_SIZE)) {
    return false;
  }
  flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(bytes.data()),
                                 bytes.size());
  return tflite::VerifyModelBuffer(verifier);
}

absl::Status DecryptTfLiteModel(absl::string_view bytes,
                                std::vector<char>& output) {
  std::vector<research::nubrix::Decryptor*> decryptors;
  // GetKeys fills the vector in set order, which is the order the decryptors are tried in.
  TfLiteModelDecryptors::GetSingleton()->GetKeys(&decryptors);
  if (decryptors.empty()) {
    return absl::UnimplementedError("No registered decryptors found.");
  }
  // Starts OK and takes only the first ordinary failure, because the ok() check below skips every
  // later one.
  absl::Status first_failure;
  for (research::nubrix::Decryptor* decryptor : decryptors) {
    absl::Status status = decryptor->Decrypt(bytes, output);
    if (status.ok()) return status;
    if (status.GetPayload(kCriticalDecryptionErrorUrl).has_value()) {
      // The mark is removed so callers see only the decryptor's own error.
      status.ErasePayload(kCriticalDecryptionErrorUrl);
      return status;
    }
    if (first_failure.ok()) first_failure = std::move(status);
  }
  return first_failure;
}

absl::StatusOr<std::unique_ptr<strings::MemBlock>> DecryptTfLiteModel(
    absl::string_view bytes) {
  std::vector<char> plain;
  absl::Status status = DecryptTfLiteModel(bytes, plain);
  if (!status.ok()) return status;
  // Moving `plain` hands its buffer to the block, which then owns the deciphered bytes.
  return std::make_unique<VectorMemBlock<char>>(std::move(plain));
}

absl::StatusOr<std::unique_ptr<strings::MemBlock>> DecryptTfLiteModel(
    std::unique_ptr<strings::MemBlock> block) {
  if (block == nullptr) {
    return absl::InvalidArgumentError("No model content to decipher.");
  }
  const absl::string_view bytes(block->data(), block->size());
  // A block that already verifies as a model is handed back as the same object, and no decryptor
  // is called.
  if (IsTfLiteModel(bytes)) return block;
  return DecryptTfLiteModel(bytes);
}

}  // namespace kavemi::nubrix
