#ifndef PROTO2_TESTING_MESSAGE_CHECKS_H_
#define PROTO2_TESTING_MESSAGE_CHECKS_H_

#include <memory>

#include "absl/strings/string_view.h"
#include "google/protobuf/message.h"

// Checks of generated messages named by their full type name, for tables of
// wire fixtures in hex (see wire_bytes.h). Each fails the current test.
namespace orvanta::prototest {

// A new, empty message of the generated type `full_name`, or null (and a
// failure) when the generated pool has no such type.
std::unique_ptr<google::protobuf::Message> NewGeneratedMessage(
    absl::string_view full_name);

// The message that `text` (text format) describes serialises to `hex`, and
// `hex` parses back into an equal message.
void ExpectWireBothWays(absl::string_view full_name, absl::string_view text,
                        absl::string_view hex);

// `hex` parses with no field of the type set, and serialises back unchanged
// from the unknown fields.
void ExpectOnlyUnknownFields(absl::string_view full_name,
                             absl::string_view hex);

// The full parse of `hex` succeeds exactly when `initialised`; the partial
// parse succeeds, keeps what it read (it serialises back unchanged) and
// answers IsInitialized() with `initialised`.
void ExpectInitialised(absl::string_view full_name, absl::string_view hex,
                       bool initialised);

// Every top-level message of the generated file `file_name` can be created
// on an arena and lives there.
void ExpectEveryMessageBuildsOnAnArena(absl::string_view file_name);

}  // namespace orvanta::prototest

#endif  // PROTO2_TESTING_MESSAGE_CHECKS_H_
