/*
 * Rewrites deprecated parts of a graph configuration in place. The external input and output
 * conversions move each deprecated name list into the current side packet field by swapping
 * repeated fields, after checking that the current field is empty. The factory conversion turns
 * each packet factory into a wrapper generator entry that carries the factory's type, its options
 * and the graph package. Failures come from RET_CHECK and stop at the first offending entry.
 */
#include "framework/tool/legacy_conversion.h"

#include <string>
#include <utility>

#include "framework/tool/packet_factory_wrapper_generator.pb.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "util/task/status_macros.h"

// Packet generators are a deprecated part of the graph description that
// this code still converts, wires and validates.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace kavemi {
namespace tool {

absl::Status ConvertExternalInputsCalculator(
    CalculatorGraphConfig::Node* node) {
  RET_CHECK(node);
  if (node->external_input_size() > 0) {
    RET_CHECK(node->input_side_packet_size() == 0)
        << "A Calculator may only use input_side_packet or the DEPRECATED "
           "external_input, not both.";
    // Swap instead of copy: the current field was checked empty, so afterwards external_input is
    // empty and the names keep their order.
    node->mutable_input_side_packet()->Swap(node->mutable_external_input());
  }
  return absl::OkStatus();
}

absl::Status ConvertExternalInputsGenerator(PacketGeneratorConfig* generator) {
  RET_CHECK(generator);
  if (generator->external_input_size() > 0) {
    RET_CHECK(generator->input_side_packet_size() == 0)
        << "A PacketGenerator may only use input_side_packet or the "
           "DEPRECATED external_input, not both.";
    generator->mutable_input_side_packet()->Swap(
        generator->mutable_external_input());
  }
  if (generator->external_output_size() > 0) {
    RET_CHECK(generator->output_side_packet_size() == 0)
        << "A PacketGenerator may only use output_side_packet or the "
           "DEPRECATED external_output, not both.";
    generator->mutable_output_side_packet()->Swap(
        generator->mutable_external_output());
  }
  return absl::OkStatus();
}

absl::Status ConvertExternalInputsFactory(PacketFactoryConfig* factory) {
  RET_CHECK(factory);
  // Factory fields are singular strings, so presence is tested instead of size, and the value is
  // copied and then cleared.
  if (factory->has_external_output()) {
    RET_CHECK(!factory->has_output_side_packet())
        << "A PacketFactory may only use output_side_packet or the "
           "DEPRECATED external_output, not both.";
    factory->set_output_side_packet(factory->external_output());
    factory->clear_external_output();
  }
  return absl::OkStatus();
}

absl::Status ConvertExternalInputs(CalculatorGraphConfig* config) {
  RET_CHECK(config);
  for (CalculatorGraphConfig::Node& node : *config->mutable_node()) {
    RETURN_IF_ERROR(ConvertExternalInputsCalculator(&node));
  }
  for (PacketGeneratorConfig& generator : *config->mutable_packet_generator()) {
    RETURN_IF_ERROR(ConvertExternalInputsGenerator(&generator));
  }
  for (PacketFactoryConfig& factory : *config->mutable_packet_factory()) {
    RETURN_IF_ERROR(ConvertExternalInputsFactory(&factory));
  }
  // Status handlers have no helper of their own; only their input list is converted.
  for (StatusHandlerConfig& status_handler :
       *config->mutable_status_handler()) {
    if (status_handler.external_input_size() > 0) {
      RET_CHECK(status_handler.input_side_packet_size() == 0)
          << "A StatusHandler may only use input_side_packet or the "
             "DEPRECATED external_input, not both.";
      status_handler.mutable_input_side_packet()->Swap(
          status_handler.mutable_external_input());
    }
  }
  return absl::OkStatus();
}

absl::Status ConvertPacketFactories(CalculatorGraphConfig* config) {
  RET_CHECK(config);
  google::protobuf::RepeatedPtrField<PacketGeneratorConfig> generators;
  // Reserving room for the wrappers plus the existing generators lets every entry be added without
  // the list growing in steps.
  generators.Reserve(config->packet_factory_size() +
                     config->packet_generator_size());
  for (PacketFactoryConfig& factory : *config->mutable_packet_factory()) {
    PacketGeneratorConfig* wrapper = generators.Add();
    wrapper->set_packet_generator("PacketFactoryWrapperGenerator");
    // An empty name when the factory has none; validation then reports it.
    wrapper->add_output_side_packet(factory.output_side_packet());
    auto* options = wrapper->mutable_options()->MutableExtension(
        PacketFactoryWrapperGeneratorOptions::ext);
    options->set_package(config->package());
    // The wrapper options name the factory type; any factory options are moved in, which leaves
    // the factory's copy empty, and that does not matter because every factory is cleared below.
    options->set_type(factory.packet_factory());
    if (factory.has_options()) {
      *options->mutable_options() = std::move(*factory.mutable_options());
    }
  }
  for (PacketGeneratorConfig& generator : *config->mutable_packet_generator()) {
    *generators.Add() = std::move(generator);
  }
  // The graph's own generators were moved into the new list after the wrappers, so swapping it in
  // replaces the originals with wrappers first, while clearing the factories leaves only the
  // wrappers to stand for them.
  config->clear_packet_factory();
  config->mutable_packet_generator()->Swap(&generators);
  return absl::OkStatus();
}

}  // namespace tool
}  // namespace kavemi
