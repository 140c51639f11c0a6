#include "effects_pipeline/utils/obfuscator.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "compat/log/log.h"
#include "effects_pipeline/utils/model_key.h"

namespace quelvin {
namespace {

// The first byte of every ciphertext; Decrypt rejects any other value.
constexpr uint8_t kTinkPrefixMarker = 0x01;
// The marker plus the 4-byte key id, so the IV starts at offset 5.
constexpr size_t kPrefixSize = 5;
constexpr size_t kIvSize = 12;
// The shortest valid ciphertext is the sum of these sizes, 5 + 12 + 16 = 33 bytes, and carries an
// empty body.
constexpr size_t kTagSize = 16;

enum class KeyType { kAesGcm };
// KeysetAead::Create uses only kEnabled keys.
enum class KeyStatus { kEnabled = 1, kDisabled = 2 };
enum class OutputPrefixType { kTink = 1, kRaw = 3 };
enum class KeyMaterialType { kSymmetric = 1 };

// The keyset is fixed: one enabled AES-GCM key with id 1 and the TINK prefix.
struct KeysetKey {
  KeyType type;
  std::string value;  // serialized AES-GCM key message
  KeyMaterialType key_material_type;
  KeyStatus status;
  uint32_t key_id;
  OutputPrefixType output_prefix_type;
};

struct Keyset {
  uint32_t primary_key_id;
  std::vector<KeysetKey> keys;
};

// Always the same one-key keyset, whose primary_key_id matches the single key's id so that
// KeysetAead::Create finds a primary.
Keyset ReadKeyset() {
  Keyset keyset;
  keyset.primary_key_id = 1;
  keyset.keys.push_back(KeysetKey{
      KeyType::kAesGcm,
      std::string(reinterpret_cast<const char*>(kEncryptionKey),
                  kEncryptionKeySize),
      KeyMaterialType::kSymmetric, KeyStatus::kEnabled, 1,
      OutputPrefixType::kTink});
  return keyset;
}

// Reads a base-128 varint at `*pos`.
bool ReadVarint(absl::string_view in, size_t* pos, uint64_t* value) {
  *value = 0;
  // Each byte adds its low 7 bits, least significant group first: bytes 0x96 0x01 give 0x16 +
  // (0x01 << 7) = 150. Running off the input, or past 64 bits of shift, without a final byte
  // returns false.
  for (int shift = 0; shift < 64 && *pos < in.size(); shift += 7) {
    const uint8_t byte = static_cast<uint8_t>(in[(*pos)++]);
    *value |= uint64_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Parses the AES-GCM key message: field 1 (version, varint) must be 0,
// field 3 (key value, bytes) must be an AES-128 or AES-256 key. The key is
// returned through `out`: GCC's bounds check misreads a string moved out of
// a StatusOr here.
absl::Status ParseAesGcmKey(absl::string_view message, std::string* out) {
  uint64_t version = 0;
  std::string key;
  size_t pos = 0;
  // Reads tag and value pairs until the message ends. A tag byte of 0x08 is field 1 as a varint,
  // and 0x1a is field 3 as length-delimited bytes.
  while (pos < message.size()) {
    uint64_t tag = 0;
    if (!ReadVarint(message, &pos, &tag)) {
      return absl::InvalidArgumentError("malformed AES-GCM key message");
    }
    const uint64_t field = tag >> 3;
    // Only wire types 0 and 2 are accepted; fixed-width and group types make the message
    // malformed.
    switch (tag & 7) {
      case 0: {
        uint64_t v = 0;
        if (!ReadVarint(message, &pos, &v)) {
          return absl::InvalidArgumentError("malformed AES-GCM key message");
        }
        // Unknown varint fields are skipped, and a repeated field 1 keeps its last value.
        if (field == 1) version = v;
        break;
      }
      case 2: {
        uint64_t len = 0;
        // Comparing len against the bytes left, rather than pos + len against the size, cannot
        // wrap around for huge lengths.
        if (!ReadVarint(message, &pos, &len) || len > message.size() - pos) {
          return absl::InvalidArgumentError("malformed AES-GCM key message");
        }
        // A repeated field 3 keeps its last value; unknown byte fields are skipped by advancing
        // pos.
        if (field == 3) key = std::string(message.substr(pos, len));
        pos += len;
        break;
      }
      default:
        return absl::InvalidArgumentError("malformed AES-GCM key message");
    }
  }
  if (version != 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("unsupported AES-GCM key version ", version));
  }
  // A missing key field leaves key empty and is rejected here, as are 24-byte keys.
  if (key.size() != 16 && key.size() != 32) {
    return absl::InvalidArgumentError(
        absl::StrCat("invalid AES-GCM key size ", key.size()));
  }
  *out = std::move(key);
  return absl::OkStatus();
}

class AesGcmCipher {
 public:
  explicit AesGcmCipher(std::string key) : key_(std::move(key)) {}

  const EVP_CIPHER* Cipher() const {
    // ParseAesGcmKey lets only 16- or 32-byte keys through, so no other size reaches this choice.
    return key_.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  }

  // Runs `in` through `ctx` in pieces small enough for OpenSSL's int sizes.
  static bool Update(EVP_CIPHER_CTX* ctx, bool encrypt, absl::string_view in,
                     unsigned char* out) {
    // 2^30 stays below INT_MAX, so a 3 GiB input is passed in three chunks.
    constexpr size_t kChunk = size_t{1} << 30;
    for (size_t done = 0; done < in.size();) {
      const size_t n = std::min(kChunk, in.size() - done);
      int out_len = 0;
      const auto* src = reinterpret_cast<const unsigned char*>(in.data() + done);
      const int ok =
          encrypt ? EVP_EncryptUpdate(ctx, out + done, &out_len, src,
                                      static_cast<int>(n))
                  : EVP_DecryptUpdate(ctx, out + done, &out_len, src,
                                      static_cast<int>(n));
      // GCM emits exactly as many bytes as it takes in, so any shorter output counts as failure.
      if (ok != 1 || static_cast<size_t>(out_len) != n) return false;
      done += n;
    }
    return true;
  }

  // `iv`, `body` and `tag` as laid out in the ciphertext.
  bool Decrypt(absl::string_view iv, absl::string_view body,
               absl::string_view tag, std::string* plain) const {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    // GCM keeps the length, so plain is sized to the body up front and filled in place.
    plain->resize(body.size());
    auto* out = reinterpret_cast<unsigned char*>(plain->data());
    int final_len = 0;
    // The tag must be set before EVP_DecryptFinal_ex, which is where it is checked. A mismatch
    // fails the whole call even though plain already holds deciphered bytes.
    bool ok =
        EVP_DecryptInit_ex(ctx, Cipher(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kIvSize, nullptr) ==
            1 &&
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, Key(), Iv(iv)) == 1 &&
        Update(ctx, /*encrypt=*/false, body, out) &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize,
                            const_cast<char*>(tag.data())) == 1 &&
        EVP_DecryptFinal_ex(ctx, out + body.size(), &final_len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
  }

  bool Encrypt(absl::string_view plain, std::string* ciphertext,
               size_t offset) const {
    unsigned char iv[kIvSize];
    if (RAND_bytes(iv, kIvSize) != 1) return false;
    // offset leaves room at the front for the caller's prefix, which this method does not write.
    ciphertext->resize(offset + kIvSize + plain.size() + kTagSize);
    auto* out = reinterpret_cast<unsigned char*>(ciphertext->data()) + offset;
    std::copy(iv, iv + kIvSize, out);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    int final_len = 0;
    // The tag can be fetched only after EVP_EncryptFinal_ex, and it is written right after the
    // body.
    const bool ok =
        EVP_EncryptInit_ex(ctx, Cipher(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kIvSize, nullptr) ==
            1 &&
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, Key(), iv) == 1 &&
        Update(ctx, /*encrypt=*/true, plain, out + kIvSize) &&
        EVP_EncryptFinal_ex(ctx, out + kIvSize + plain.size(), &final_len) ==
            1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize,
                            out + kIvSize + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
  }

 private:
  const unsigned char* Key() const {
    return reinterpret_cast<const unsigned char*>(key_.data());
  }
  static const unsigned char* Iv(absl::string_view iv) {
    return reinterpret_cast<const unsigned char*>(iv.data());
  }

  std::string key_;
};

// AEAD over a keyset: ciphertexts carry the id of the key that made them.
class KeysetAead {
 public:
  static absl::StatusOr<KeysetAead> Create(const Keyset& keyset) {
    KeysetAead aead;
    bool has_primary = false;
    for (const KeysetKey& key : keyset.keys) {
      // Disabled keys are skipped without any checks, so a disabled primary leaves has_primary
      // false.
      if (key.status != KeyStatus::kEnabled) continue;
      if (key.type != KeyType::kAesGcm ||
          key.key_material_type != KeyMaterialType::kSymmetric) {
        return absl::InvalidArgumentError("unsupported key type");
      }
      if (key.output_prefix_type != OutputPrefixType::kTink) {
        return absl::InvalidArgumentError("unsupported output prefix type");
      }
      std::string raw;
      if (absl::Status parsed = ParseAesGcmKey(key.value, &raw); !parsed.ok()) {
        return parsed;
      }
      aead.keys_.push_back({key.key_id, AesGcmCipher(std::move(raw))});
      // With duplicate ids every matching enabled key is kept, and the last one becomes primary.
      if (key.key_id == keyset.primary_key_id) {
        aead.primary_ = aead.keys_.size() - 1;
        has_primary = true;
      }
    }
    if (!has_primary) {
      return absl::InvalidArgumentError("keyset has no enabled primary key");
    }
    return aead;
  }

  bool Decrypt(absl::string_view ciphertext, std::string* plain) const {
    if (ciphertext.size() < kPrefixSize + kIvSize + kTagSize ||
        static_cast<uint8_t>(ciphertext[0]) != kTinkPrefixMarker) {
      return false;
    }
    // Bytes 1 to 4 read as a big-endian id; key 1 reads 00 00 00 01.
    const uint32_t id = ReadKeyId(ciphertext.substr(1, 4));
    const absl::string_view iv = ciphertext.substr(kPrefixSize, kIvSize);
    const size_t body_size =
        ciphertext.size() - kPrefixSize - kIvSize - kTagSize;
    const absl::string_view body =
        ciphertext.substr(kPrefixSize + kIvSize, body_size);
    const absl::string_view tag = ciphertext.substr(ciphertext.size() - kTagSize);
    // Tries each key carrying that id until one authenticates; keys with other ids are never
    // tried.
    for (const auto& [key_id, cipher] : keys_) {
      if (key_id == id && cipher.Decrypt(iv, body, tag, plain)) return true;
    }
    return false;
  }

  bool Encrypt(absl::string_view plain, std::string* ciphertext) const {
    const auto& [key_id, cipher] = keys_[primary_];
    // Guards the resize in AesGcmCipher::Encrypt, whose length is plain plus 33 bytes.
    if (plain.size() >
        std::numeric_limits<size_t>::max() - kPrefixSize - kIvSize - kTagSize) {
      return false;
    }
    if (!cipher.Encrypt(plain, ciphertext, kPrefixSize)) return false;
    (*ciphertext)[0] = static_cast<char>(kTinkPrefixMarker);
    // Writes the id most significant byte first, the order ReadKeyId reads it back in.
    for (int i = 0; i < 4; ++i) {
      (*ciphertext)[1 + i] = static_cast<char>((key_id >> (24 - 8 * i)) & 0xff);
    }
    return true;
  }

 private:
  static uint32_t ReadKeyId(absl::string_view bytes) {
    uint32_t id = 0;
    for (char c : bytes) id = (id << 8) | static_cast<uint8_t>(c);
    return id;
  }

  std::vector<std::pair<uint32_t, AesGcmCipher>> keys_;
  size_t primary_ = 0;
};

class ObfuscatorImpl : public Obfuscator {
 public:
  explicit ObfuscatorImpl(KeysetAead aead) : aead_(std::move(aead)) {}

  bool Deobfuscate(absl::string_view ciphertext, std::string* out) override {
    // Deciphered bytes reach `out` only once the tag has checked out.
    std::string plain;
    if (!aead_.Decrypt(ciphertext, &plain)) {
      // Short input, an unknown key id and a failed tag check all give this same line.
      LOG(ERROR) << "Could not read data.";
      return false;
    }
    *out = std::move(plain);
    return true;
  }

  // out keeps its old contents when encryption fails.
  bool Obfuscate(const std::string& plain, std::string* out) override {
    std::string ciphertext;
    if (!aead_.Encrypt(plain, &ciphertext)) {
      LOG(ERROR) << "Could not obfuscate data: encryption failed";
      return false;
    }
    *out = std::move(ciphertext);
    return true;
  }

 private:
  KeysetAead aead_;
};

}  // namespace

// Returns nullptr when the built-in key message fails to parse or has an unsupported size, so
// callers must check the result.
std::unique_ptr<Obfuscator> Obfuscator::Create() {
  absl::StatusOr<KeysetAead> aead = KeysetAead::Create(ReadKeyset());
  if (!aead.ok()) {
    LOG(ERROR) << "Could not create primitive: " << aead.status().message();
    return nullptr;
  }
  return std::make_unique<ObfuscatorImpl>(*std::move(aead));
}

}  // namespace quelvin
