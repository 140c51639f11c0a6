#ifndef SEGMENTATION_DECRYPTOR_H_
#define SEGMENTATION_DECRYPTOR_H_

#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace research::nubrix {

// Turns enciphered model bytes into plain model bytes. Implementations are
// registered in kavemi::nubrix's decryptor registry (model_decryption.h).
class Decryptor {
 public:
  virtual ~Decryptor() = default;

  // On OK, `output` holds the plain bytes. A failure that no other decryptor
  // should be tried after carries the critical mark (MarkDecryptionCritical).
  virtual absl::Status Decrypt(absl::string_view encrypted,
                               std::vector<char>& output) = 0;
};

}  // namespace research::nubrix

#endif  // SEGMENTATION_DECRYPTOR_H_
