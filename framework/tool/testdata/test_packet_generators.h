#ifndef FRAMEWORK_TOOL_TESTDATA_TEST_PACKET_GENERATORS_H_
#define FRAMEWORK_TOOL_TESTDATA_TEST_PACKET_GENERATORS_H_

// Packet generators for tests, registered at load:
//   "AddOneGenerator": int side packet in, that value plus one out;
//   "FailingGenerator": string side packet in, fails with FAILED_PRECONDITION
//     and that string as message;
//   "WrongOutputGenerator": int in, declares an int output but makes a string.

#include "absl/status/status.h"
#include "framework/packet_generator.pb.h"
#include "framework/packet_type.h"

namespace orvanta {
namespace test {

// Base of generators with one untagged int side packet in and one out.
class IntToIntGenerator {
 public:
  static absl::Status FillExpectations(const kavemi::PacketGeneratorOptions&,
                                       PacketTypeSet* inputs,
                                       PacketTypeSet* outputs) {
    inputs->Get("", 0).Set<int>();
    outputs->Get("", 0).Set<int>();
    return absl::OkStatus();
  }
};

}  // namespace test
}  // namespace orvanta

#endif  // FRAMEWORK_TOOL_TESTDATA_TEST_PACKET_GENERATORS_H_
