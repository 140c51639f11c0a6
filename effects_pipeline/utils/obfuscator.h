#ifndef EFFECTS_PIPELINE_UTILS_OBFUSCATOR_H_
#define EFFECTS_PIPELINE_UTILS_OBFUSCATOR_H_

#include <memory>
#include <string>

#include "absl/strings/string_view.h"

namespace quelvin {

// Enciphers and deciphers the ".obf" resources with the library's model key
// (AES-GCM, empty associated data). Ciphertext layout: 0x01, the key id as
// 4 big-endian bytes, a 12-byte IV, the enciphered bytes, a 16-byte tag.
// One thread at a time per object; objects are cheap, make one per use.
class Obfuscator {
 public:
  // Null when the key cannot be turned into a cipher (the reason is logged).
  static std::unique_ptr<Obfuscator> Create();

  virtual ~Obfuscator() = default;

  // True when `ciphertext` was authenticated; only then is `out` replaced.
  virtual bool Deobfuscate(absl::string_view ciphertext, std::string* out) = 0;
  // Enciphers with a fresh random IV.
  virtual bool Obfuscate(const std::string& plain, std::string* out) = 0;
};

}  // namespace quelvin

#endif  // EFFECTS_PIPELINE_UTILS_OBFUSCATOR_H_
