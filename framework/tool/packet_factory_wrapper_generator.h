#ifndef FRAMEWORK_TOOL_PACKET_FACTORY_WRAPPER_GENERATOR_H_
#define FRAMEWORK_TOOL_PACKET_FACTORY_WRAPPER_GENERATOR_H_

#include "absl/status/status.h"
#include "framework/packet_generator.pb.h"
#include "framework/packet_set.h"
#include "framework/packet_type.h"

namespace kavemi {

// Runs the packet factory named in its PacketFactoryWrapperGeneratorOptions
// as a packet generator with one untagged output side packet. Registered
// under "PacketFactoryWrapperGenerator" at load.
class PacketFactoryWrapperGenerator {
 public:
  static absl::Status FillExpectations(
      const PacketGeneratorOptions& extendable_options,
      orvanta::PacketTypeSet* input_side_packets,
      orvanta::PacketTypeSet* output_side_packets);
  static absl::Status Generate(const PacketGeneratorOptions& extendable_options,
                               const orvanta::PacketSet& input_side_packets,
                               orvanta::PacketSet* output_side_packets);
};

}  // namespace kavemi

#endif  // FRAMEWORK_TOOL_PACKET_FACTORY_WRAPPER_GENERATOR_H_
