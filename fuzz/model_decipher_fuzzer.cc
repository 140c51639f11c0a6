// Enciphered model bytes (".obf" resources): the ciphertext framing is read
// before authentication, so every frame must be refused safely. Bytes the
// library enciphers itself must come back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "absl/strings/string_view.h"
#include "effects_pipeline/utils/obfuscator.h"
#include "fuzz/quiet_logs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const absl::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::unique_ptr<quelvin::Obfuscator> obfuscator =
      quelvin::Obfuscator::Create();
  if (obfuscator == nullptr) std::abort();  // the built-in key must work
  std::string plain = "unchanged";
  if (!obfuscator->Deobfuscate(bytes, &plain) && plain != "unchanged") {
    std::fprintf(stderr, "A refused ciphertext changed the output.\n");
    std::abort();
  }
  std::string ciphertext;
  std::string round_trip;
  if (!obfuscator->Obfuscate(std::string(bytes), &ciphertext) ||
      !obfuscator->Deobfuscate(ciphertext, &round_trip) ||
      round_trip != bytes) {
    std::fprintf(stderr, "Enciphered bytes did not come back.\n");
    std::abort();
  }
  return 0;
}
