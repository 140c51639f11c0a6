/*
 * Adapts a registered packet factory to the packet generator interface. FillExpectations and
 * Generate each read the PacketFactoryWrapperGeneratorOptions extension and look the factory up by
 * package and type. Each requires exactly one untagged output side packet, then hands that slot
 * and the factory's own options to the factory; input side packets are ignored. Nothing is kept
 * between calls, and factory errors are prefixed with the factory type.
 */
#include "framework/tool/packet_factory_wrapper_generator.h"

#include <memory>

#include "framework/packet_factory.h"
#include "framework/packet_generator.h"
#include "framework/tool/packet_factory_wrapper_generator.pb.h"
#include "util/task/status_macros.h"

namespace kavemi {
namespace {

absl::StatusOr<std::unique_ptr<internal::StaticAccessToFactory>> CreateFactory(
    const PacketFactoryWrapperGeneratorOptions& options) {
  // The lookup's error is extended with the factory type. With no options set the type is empty
  // and the lookup fails, which the wrapper calculator test expects as NotFound.
  ASSIGN_OR_RETURN(
      std::unique_ptr<internal::StaticAccessToFactory> factory,
      PacketFactoryRegistry::functions()->Invoke(options.package(),
                                                 options.type()),
      _ << "Unable to find PacketFactory \"" << options.type() << "\"");
  return factory;
}

// The factory's single side packet is addressed as the untagged port 0; a
// tagged name in the configuration leaves no such port.
template <typename Set>
absl::Status CheckUntaggedOutput(const Set& output_side_packets,
                                 const std::string& type) {
  // An untagged "x" passes. A tagged "OUT:x" has no ("", 0) port, and two outputs fail the count;
  // both cases fail before the factory runs.
  if (output_side_packets.NumEntries() != 1 ||
      !output_side_packets.GetId("", 0).IsValid()) {
    return absl::InvalidArgumentError(
        absl::StrCat("PacketFactory \"", type,
                     "\" needs exactly one untagged output side packet."));
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status PacketFactoryWrapperGenerator::FillExpectations(
    const PacketGeneratorOptions& extendable_options,
    orvanta::PacketTypeSet* /*input_side_packets*/,
    orvanta::PacketTypeSet* output_side_packets) {
  const auto& options = extendable_options.GetExtension(
      PacketFactoryWrapperGeneratorOptions::ext);
  ASSIGN_OR_RETURN(auto factory, CreateFactory(options));
  // Checked before Get("", 0) below, which relies on that port existing.
  RETURN_IF_ERROR(CheckUntaggedOutput(*output_side_packets, options.type()));
  // UsePrependStyle puts the type and "::FillExpectations() failed: " in front of the factory's
  // own message.
  RETURN_IF_ERROR(factory->FillExpectations(options.options(),
                                            &output_side_packets->Get("", 0)))
          .UsePrependStyle()
      << options.type() << "::FillExpectations() failed: ";
  return absl::OkStatus();
}

absl::Status PacketFactoryWrapperGenerator::Generate(
    const PacketGeneratorOptions& extendable_options,
    const orvanta::PacketSet& /*input_side_packets*/,
    orvanta::PacketSet* output_side_packets) {
  const auto& options = extendable_options.GetExtension(
      PacketFactoryWrapperGeneratorOptions::ext);
  ASSIGN_OR_RETURN(auto factory, CreateFactory(options));
  RETURN_IF_ERROR(CheckUntaggedOutput(*output_side_packets, options.type()));
  RETURN_IF_ERROR(factory->CreatePacket(options.options(),
                                        &output_side_packets->Get("", 0)))
          .UsePrependStyle()
      << options.type() << "::CreatePacket() failed: ";
  return absl::OkStatus();
}

}  // namespace kavemi

REGISTER_PACKET_GENERATOR(::kavemi::PacketFactoryWrapperGenerator);
