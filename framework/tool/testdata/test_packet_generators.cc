/*
 * Defines three packet generators that tests look up by name through REGISTER_PACKET_GENERATOR:
 * one adds one to its int side packet, one always fails with its string input as the message, and
 * one declares an int output but stores a string. AddOneGenerator and WrongOutputGenerator take
 * their port declarations from IntToIntGenerator, while FailingGenerator declares its own
 * string-in, int-out ports.
 */
#include "framework/tool/testdata/test_packet_generators.h"

#include <string>

#include "framework/packet.h"
#include "framework/packet_generator.h"
#include "framework/packet_set.h"

namespace orvanta {
namespace test {

class AddOneGenerator : public IntToIntGenerator {
 public:
  static absl::Status Generate(const kavemi::PacketGeneratorOptions&,
                               const PacketSet& inputs, PacketSet* outputs) {
    // Untagged index 0 on both sides is the single port that FillExpectations declared; an input
    // of 4 gives an output of 5.
    outputs->Get("", 0) = MakePacket<int>(inputs.Get("", 0).Get<int>() + 1);
    return absl::OkStatus();
  }
};
REGISTER_PACKET_GENERATOR(AddOneGenerator);

class FailingGenerator {
 public:
  static absl::Status FillExpectations(const kavemi::PacketGeneratorOptions&,
                                       PacketTypeSet* inputs,
                                       PacketTypeSet* outputs) {
    inputs->Get("", 0).Set<std::string>();
    outputs->Get("", 0).Set<int>();
    return absl::OkStatus();
  }
  static absl::Status Generate(const kavemi::PacketGeneratorOptions&,
                               const PacketSet& inputs, PacketSet*) {
    // The error message is the input string itself, so a test sets the expected message through
    // the side packet it supplies.
    return absl::FailedPreconditionError(inputs.Get("", 0).Get<std::string>());
  }
};
REGISTER_PACKET_GENERATOR(FailingGenerator);

class WrongOutputGenerator : public IntToIntGenerator {
 public:
  static absl::Status Generate(const kavemi::PacketGeneratorOptions&,
                               const PacketSet&, PacketSet* outputs) {
    outputs->Get("", 0) = MakePacket<std::string>("not an int");
    return absl::OkStatus();
  }
};
REGISTER_PACKET_GENERATOR(WrongOutputGenerator);

}  // namespace test
}  // namespace orvanta
