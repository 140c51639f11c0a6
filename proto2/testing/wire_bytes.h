#ifndef PROTO2_TESTING_WIRE_BYTES_H_
#define PROTO2_TESTING_WIRE_BYTES_H_

#include <string>

#include "absl/strings/string_view.h"
#include "google/protobuf/message_lite.h"

// Wire-format fixtures for tests, written as spaced hex ("08 05").
namespace orvanta::prototest {

// The bytes that `hex` spells; blanks between pairs are ignored. A malformed
// fixture is a bug in the test: it fails the check.
std::string Bytes(absl::string_view hex);

// `bytes` as lower-case hex pairs separated by one blank.
std::string Hex(absl::string_view bytes);

// The deterministic serialisation of `message`, as Hex() spells it.
std::string WireHex(const google::protobuf::MessageLite& message);

}  // namespace orvanta::prototest

#endif  // PROTO2_TESTING_WIRE_BYTES_H_
