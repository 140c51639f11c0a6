#ifndef SEGMENTATION_MODEL_DECRYPTION_H_
#define SEGMENTATION_MODEL_DECRYPTION_H_

// The step between loaded content and a TensorFlow Lite model: plain model
// bytes pass, anything else goes to the registered decryptors.

#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "segmentation/decryptor.h"
#include "strings/mem_block.h"
#include "util/registration/static_set.h"

namespace kavemi::nubrix {

namespace internal_decryption {
// Tag of the process-wide set of decryptors; nothing in this library
// registers one.
struct TfLiteModelDecryptorRegistry {};
}  // namespace internal_decryption

using TfLiteModelDecryptors = util_registration::StaticSet<
    internal_decryption::TfLiteModelDecryptorRegistry,
    research::nubrix::Decryptor*>;

// The payload type URL of the critical mark.
inline constexpr absl::string_view kCriticalDecryptionErrorUrl =
    "type.kavemi/kavemi.nubrix.CriticalDecryptionError";

// Marks a decryptor's failure so that no later decryptor is tried.
absl::Status MarkDecryptionCritical(absl::Status status);

// Whether the bytes verify as a TensorFlow Lite model ("TFL3").
bool IsTfLiteModel(absl::string_view bytes);

// Tries the registered decryptors in set order: the first success wins; a
// critical failure ends the search (returned without its mark); otherwise
// the first failure. Unimplemented "No registered decryptors found." when
// none is registered.
absl::Status DecryptTfLiteModel(absl::string_view bytes,
                                std::vector<char>& output);

// The same, into a block that owns the plain bytes.
absl::StatusOr<std::unique_ptr<strings::MemBlock>> DecryptTfLiteModel(
    absl::string_view bytes);

// `block` itself when it already holds a model, else the deciphered bytes.
absl::StatusOr<std::unique_ptr<strings::MemBlock>> DecryptTfLiteModel(
    std::unique_ptr<strings::MemBlock> block);

}  // namespace kavemi::nubrix

#endif  // SEGMENTATION_MODEL_DECRYPTION_H_
