#include "proto2/testing/wire_bytes.h"

#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_join.h"
#include "compat/log/check.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"

namespace orvanta::prototest {

std::string Bytes(absl::string_view hex) {
  std::string digits;
  for (char c : hex) {
    if (absl::ascii_isspace(static_cast<unsigned char>(c))) continue;
    CHECK(absl::ascii_isxdigit(static_cast<unsigned char>(c)))
        << "not a hex digit in fixture: " << hex;
    digits.push_back(c);
  }
  // Counted after blanks are dropped, so "0 8" is accepted as the single byte 08.
  CHECK_EQ(digits.size() % 2, 0u) << "odd number of hex digits: " << hex;
  return absl::HexStringToBytes(digits);
}

std::string Hex(absl::string_view bytes) {
  std::vector<std::string> pairs;
  pairs.reserve(bytes.size());
  // Each byte is encoded alone, so bytes 0x08 0x05 come out as "08 05".
  for (char byte : bytes) {
    pairs.push_back(absl::BytesToHexString(absl::string_view(&byte, 1)));
  }
  return absl::StrJoin(pairs, " ");
}

std::string WireHex(const google::protobuf::MessageLite& message) {
  std::string bytes;
  {
    // The streams live in their own scope, so CodedOutputStream is destroyed, and has flushed into
    // bytes, before Hex reads it.
    google::protobuf::io::StringOutputStream raw(&bytes);
    google::protobuf::io::CodedOutputStream out(&raw);
    out.SetSerializationDeterministic(true);
    // The partial form also serialises messages whose required fields are unset.
    CHECK(message.SerializePartialToCodedStream(&out));
  }
  return Hex(bytes);
}

}  // namespace orvanta::prototest
