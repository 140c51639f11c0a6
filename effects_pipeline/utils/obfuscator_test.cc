#include "effects_pipeline/utils/obfuscator.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "effects_pipeline/testing/log_lines.h"
#include "effects_pipeline/utils/model_key.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quelvin {
namespace {

using ::testing::Contains;

// Returns n random bytes; for n of zero it skips RAND_bytes and returns an empty string.
std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  if (n > 0) {
    EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(s.data()),
                         static_cast<int>(n)),
              1);
  }
  return s;
}

// The raw AES key inside the serialized key message (tag 0x1a, length, key).
std::string RawModelKey() {
  // Checks the serialized form before slicing: byte 0 must be the tag and byte 1 the key length,
  // so a length byte of 16 requires an 18-byte message, and the slice from offset 2 is then
  // exactly the key.
  EXPECT_GE(kEncryptionKeySize, 2u);
  EXPECT_EQ(kEncryptionKey[0], 0x1a);
  EXPECT_EQ(kEncryptionKey[1] + 2u, kEncryptionKeySize);
  return std::string(reinterpret_cast<const char*>(kEncryptionKey) + 2,
                     kEncryptionKeySize - 2);
}

// AES-GCM straight from OpenSSL, framed by hand: checks the layout of our
// ciphertexts independently of the code under test.
std::string ReferenceEncrypt(const std::string& key, uint32_t key_id,
                             const std::string& plain) {
  // GCM needs no padding, so the body is as long as the plaintext; a 16-byte key selects AES-128
  // and any other length AES-256.
  const std::string iv = RandomBytes(12);
  std::string body(plain.size(), '\0');
  unsigned char tag[16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  EXPECT_EQ(EVP_EncryptInit_ex(ctx,
                               key.size() == 16 ? EVP_aes_128_gcm()
                                                : EVP_aes_256_gcm(),
                               nullptr, k,
                               reinterpret_cast<const unsigned char*>(iv.data())),
            1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(body.data()),
                              &len,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())),
            1);
  // In GCM, Final writes no bytes, but it must run before the tag can be read.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, nullptr, &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag), 1);
  EVP_CIPHER_CTX_free(ctx);
  // The key id is written big-endian; each cast keeps only the low byte of the shifted value.
  std::string out = {'\x01', static_cast<char>(key_id >> 24),
                     static_cast<char>(key_id >> 16),
                     static_cast<char>(key_id >> 8), static_cast<char>(key_id)};
  return out + iv + body + std::string(reinterpret_cast<char*>(tag), 16);
}

// The IV is bytes 5 to 16 and the tag the last 16; the body is what lies between, size minus 33
// bytes, so c must hold at least 33 bytes.
std::string ReferenceDecrypt(const std::string& key, const std::string& c) {
  const std::string iv = c.substr(5, 12);
  const std::string body = c.substr(17, c.size() - 33);
  std::string tag = c.substr(c.size() - 16);
  std::string plain(body.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_DecryptInit_ex(ctx,
                               key.size() == 16 ? EVP_aes_128_gcm()
                                                : EVP_aes_256_gcm(),
                               nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(iv.data())),
            1);
  EXPECT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()),
                              &len,
                              reinterpret_cast<const unsigned char*>(body.data()),
                              static_cast<int>(body.size())),
            1);
  // The expected tag must be set before Final, which fails when the tag does not match.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
  const int ok = EVP_DecryptFinal_ex(ctx, nullptr, &len);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(ok, 1) << "tag did not verify";
  return plain;
}

TEST(ObfuscatorTest, RoundTripsAndFramesCiphertexts) {
  std::unique_ptr<Obfuscator> obfuscator = Obfuscator::Create();
  ASSERT_NE(obfuscator, nullptr);
  for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string plain = RandomBytes(size);
    std::string ciphertext;
    ASSERT_TRUE(obfuscator->Obfuscate(plain, &ciphertext));
    // Each ciphertext adds 33 bytes: 1 marker, 4 key id, 12 IV and 16 tag, so 100 bytes of input
    // give 133.
    ASSERT_EQ(ciphertext.size(), size + 33);
    // The prefix is the marker followed by key id 1.
    EXPECT_EQ(ciphertext.substr(0, 5), std::string("\x01\0\0\0\x01", 5));
    std::string out = "stale";
    ASSERT_TRUE(obfuscator->Deobfuscate(ciphertext, &out));
    EXPECT_EQ(out, plain);
    // Plain OpenSSL decrypting the result shows the framing is standard AES-GCM under the model
    // key.
    EXPECT_EQ(ReferenceDecrypt(RawModelKey(), ciphertext), plain);
  }
}

TEST(ObfuscatorTest, DeciphersStandardAesGcmUnderTheModelKey) {
  std::unique_ptr<Obfuscator> obfuscator = Obfuscator::Create();
  ASSERT_NE(obfuscator, nullptr);
  const std::string plain = "a model, enciphered elsewhere";
  std::string out;
  ASSERT_TRUE(obfuscator->Deobfuscate(
      ReferenceEncrypt(RawModelKey(), 1, plain), &out));
  EXPECT_EQ(out, plain);
}

TEST(ObfuscatorTest, EachCiphertextHasAFreshIv) {
  std::unique_ptr<Obfuscator> obfuscator = Obfuscator::Create();
  ASSERT_NE(obfuscator, nullptr);
  std::string a, b, out_a, out_b;
  ASSERT_TRUE(obfuscator->Obfuscate("same bytes", &a));
  ASSERT_TRUE(obfuscator->Obfuscate("same bytes", &b));
  // Bytes 5 to 16 are the IV.
  EXPECT_NE(a.substr(5, 12), b.substr(5, 12));
  EXPECT_NE(a, b);
  ASSERT_TRUE(obfuscator->Deobfuscate(a, &out_a));
  ASSERT_TRUE(obfuscator->Deobfuscate(b, &out_b));
  EXPECT_EQ(out_a, "same bytes");
  EXPECT_EQ(out_b, "same bytes");
}

TEST(ObfuscatorTest, RejectsAlteredShortOrForeignCiphertexts) {
  std::unique_ptr<Obfuscator> obfuscator = Obfuscator::Create();
  ASSERT_NE(obfuscator, nullptr);
  const std::string plain = "model bytes that must not leak";
  std::string good;
  ASSERT_TRUE(obfuscator->Obfuscate(plain, &good));

  // The plaintext is 30 bytes, so good is 63: positions 0 and 4 are the marker and the last key-id
  // byte, 5 and 16 the first and last IV bytes, 17 and 46 (size - 17) the first and last body
  // bytes, and 62 the last tag byte.
  std::vector<std::pair<std::string, std::string>> bad;
  // One flipped bit in the marker, the key id, the IV, the body and the tag.
  for (size_t pos : {size_t{0}, size_t{4}, size_t{5}, size_t{16}, size_t{17},
                     good.size() - 17, good.size() - 1}) {
    std::string c = good;
    c[pos] = static_cast<char>(c[pos] ^ 0x01);
    bad.emplace_back("flipped byte " + std::to_string(pos), c);
  }
  // Lengths 0 and 5 end before the IV, 32 is one byte under the 33-byte minimum, and size - 1 cuts
  // into the tag.
  for (size_t size : {size_t{0}, size_t{5}, size_t{32}, good.size() - 1}) {
    bad.emplace_back("cut to " + std::to_string(size), good.substr(0, size));
  }
  std::string key_id_2 = good;
  // Byte 4 is the low byte of the key id, so this asks for key id 2.
  key_id_2[4] = 2;
  bad.emplace_back("key id 2", key_id_2);
  // Correctly framed but sealed under a random 16-byte key, so its tag cannot verify under the
  // model key.
  bad.emplace_back("another key", ReferenceEncrypt(RandomBytes(16), 1, plain));
  bad.emplace_back("no prefix", good.substr(5));

  for (const auto& [what, ciphertext] : bad) {
    SCOPED_TRACE(what);
    LogLines errors(absl::LogSeverity::kError);
    std::string out = "untouched";
    EXPECT_FALSE(obfuscator->Deobfuscate(ciphertext, &out));
    // Every rejection leaves out as it was and logs the same error line.
    EXPECT_EQ(out, "untouched");
    EXPECT_THAT(errors.lines(), Contains("Could not read data."));
  }
}

}  // namespace
}  // namespace quelvin
