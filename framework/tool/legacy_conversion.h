#ifndef FRAMEWORK_TOOL_LEGACY_CONVERSION_H_
#define FRAMEWORK_TOOL_LEGACY_CONVERSION_H_

#include "absl/status/status.h"
#include "framework/calculator.pb.h"

// Rewrites deprecated graph forms into current ones before anything reads
// them. On failure the graph is left partly converted; callers discard it.
namespace kavemi {
namespace tool {

// Moves `external_input` / `external_output` into the side packet fields of
// every node, generator, packet factory and status handler. Giving both the
// deprecated and the current list for one thing is an error.
absl::Status ConvertExternalInputs(CalculatorGraphConfig* config);
absl::Status ConvertExternalInputsCalculator(CalculatorGraphConfig::Node* node);
absl::Status ConvertExternalInputsGenerator(PacketGeneratorConfig* generator);
absl::Status ConvertExternalInputsFactory(PacketFactoryConfig* factory);

// Replaces every packet factory by a "PacketFactoryWrapperGenerator" that
// runs it. The wrappers come first, in factory order, then the graph's own
// generators.
absl::Status ConvertPacketFactories(CalculatorGraphConfig* config);

}  // namespace tool
}  // namespace kavemi

#endif  // FRAMEWORK_TOOL_LEGACY_CONVERSION_H_
