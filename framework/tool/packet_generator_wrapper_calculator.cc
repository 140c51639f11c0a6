/*
 * Runs a registered packet generator as a calculator node. GetContract asks the generator to fill
 * the node's side packet expectations. Open has it generate into a scratch PacketSet sharing the
 * node's output tag map, then copies each packet to the node's outputs. The generator is looked up
 * by package and name on each call, and Process does nothing.
 */
#include "framework/tool/packet_generator_wrapper_calculator.h"

#include <memory>

#include "absl/strings/str_cat.h"
#include "framework/packet_generator.h"
#include "framework/packet_set.h"
#include "framework/tool/packet_generator_wrapper_calculator.pb.h"
#include "framework/tool/status_util.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

using Options = kavemi::PacketGeneratorWrapperCalculatorOptions;

absl::StatusOr<std::unique_ptr<internal::StaticAccessToGenerator>>
CreateGenerator(const Options& options) {
  // An unknown name fails here, and the error names the generator.
  return PacketGeneratorRegistry::functions()->Invoke(
      options.package(), options.packet_generator());
}

}  // namespace

absl::Status PacketGeneratorWrapperCalculator::GetContract(
    CalculatorContract* cc) {
  const Options& options = cc->Options<Options>();
  ASSIGN_OR_RETURN(auto generator, CreateGenerator(options));
  absl::Status status = generator->FillExpectations(
      options.options(), &cc->InputSidePackets(), &cc->OutputSidePackets());
  return tool::AddStatusPrefix(
      absl::StrCat(options.packet_generator(), "::FillExpectations() failed: "),
      status);
}

absl::Status PacketGeneratorWrapperCalculator::Open(CalculatorContext* cc) {
  const Options& options = cc->Options<Options>();
  ASSIGN_OR_RETURN(auto generator, CreateGenerator(options));
  // Sharing the tag map keeps ids aligned, so the loop below can copy packet for packet by id.
  PacketSet output_side_packets(cc->OutputSidePackets().TagMap());
  absl::Status status = generator->Generate(
      options.options(), cc->InputSidePackets(), &output_side_packets);
  if (!status.ok()) {
    return tool::AddStatusPrefix(
        absl::StrCat(options.packet_generator(), "::Generate() failed: "),
        status);
  }
  for (CollectionItemId id = output_side_packets.BeginId();
       id < output_side_packets.EndId(); ++id) {
    cc->OutputSidePackets().Get(id).Set(output_side_packets.Get(id));
  }
  return absl::OkStatus();
}

absl::Status PacketGeneratorWrapperCalculator::Process(CalculatorContext*) {
  return absl::OkStatus();
}

REGISTER_CALCULATOR(PacketGeneratorWrapperCalculator);

}  // namespace orvanta
