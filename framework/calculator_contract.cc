/*
 * Builds a calculator contract's port sets and options from one of three kinds of description: a
 * graph node, a packet generator or a status handler. Each Initialize first turns every port list
 * into a tag map through TagMapBuilder, which records failures instead of stopping. Only when all
 * maps succeed does it store the config, set up options and install four packet type sets, so a
 * failed call leaves the contract's fields as they were. A generator is wrapped in a synthetic
 * node that the contract owns, and the typed options are read from that node. Port kinds a
 * description lacks become empty sets.
 */
#include "framework/calculator_contract.h"

#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "framework/tool/packet_generator_wrapper_calculator.pb.h"
#include "framework/tool/tag_map.h"

namespace orvanta {
namespace {

// Builds one tag map per port list; failures are collected, not returned
// one by one, so that a description with several bad lists names them all.
class TagMapBuilder {
 public:
  // Returns null on failure so the caller can go on building the remaining lists; Result then
  // reports the failure before any null map reaches SetPorts.
  template <typename Entries>
  std::shared_ptr<tool::TagMap> Build(const Entries& entries) {
    absl::StatusOr<std::shared_ptr<tool::TagMap>> map =
        tool::TagMap::Create(entries);
    if (!map.ok()) {
      failures_.push_back(map.status());
      return nullptr;
    }
    return *std::move(map);
  }

  // OK, or Unknown with `heading` and each failure on its own line.
  absl::Status Result(absl::string_view heading) const {
    // The failures' own codes are dropped and only their messages are kept, so any failure comes
    // back as Unknown, for example "heading\nfirst message\nsecond message".
    if (failures_.empty()) return absl::OkStatus();
    std::string message(heading);
    for (const absl::Status& failure : failures_) {
      absl::StrAppend(&message, "\n", failure.message());
    }
    return absl::UnknownError(message);
  }

 private:
  std::vector<absl::Status> failures_;
};

// A set over `tag_map`, or an empty set for a port kind the description
// does not have.
std::unique_ptr<PacketTypeSet> MakeSet(std::shared_ptr<tool::TagMap> tag_map) {
  // PacketTypeSet(0) is a set with zero entries, so the port accessors always have an object to
  // return.
  if (tag_map == nullptr) return std::make_unique<PacketTypeSet>(0);
  return std::make_unique<PacketTypeSet>(std::move(tag_map));
}

}  // namespace

absl::Status CalculatorContract::Initialize(
    const kavemi::CalculatorGraphConfig::Node& node) {
  // All four maps are built before the check so that one status names every bad list, in the order
  // inputs, outputs, input side packets, output side packets.
  TagMapBuilder builder;
  auto input_map = builder.Build(node.input_stream());
  auto output_map = builder.Build(node.output_stream());
  auto input_side_map = builder.Build(node.input_side_packet());
  auto output_side_map = builder.Build(node.output_side_packet());
  absl::Status status =
      builder.Result("Unable to initialize TagMaps for node.");
  if (!status.ok()) return status;

  // Assigned only after the check succeeded; the node is borrowed, not copied, so Options() later
  // returns the node's own options object.
  node_config_ = &node;
  options_.Initialize(node);
  SetPorts(std::move(input_map), std::move(output_map),
           std::move(input_side_map), std::move(output_side_map));
  return absl::OkStatus();
}

absl::Status CalculatorContract::Initialize(
    const kavemi::PacketGeneratorConfig& node, const std::string& package) {
  TagMapBuilder builder;
  auto input_side_map = builder.Build(node.input_side_packet());
  auto output_side_map = builder.Build(node.output_side_packet());
  absl::Status status = builder.Result("NodeTypeInfo Initialization failed.");
  if (!status.ok()) return status;

  // The wrapper copies the generator's side packet lists; the generator's options are copied only
  // when present, so a generator without options leaves has_options false in the wrapper.
  auto wrapper = std::make_unique<kavemi::CalculatorGraphConfig::Node>();
  wrapper->set_calculator("PacketGeneratorWrapperCalculator");
  *wrapper->mutable_input_side_packet() = node.input_side_packet();
  *wrapper->mutable_output_side_packet() = node.output_side_packet();
  auto* wrapper_options = wrapper->mutable_options()->MutableExtension(
      kavemi::PacketGeneratorWrapperCalculatorOptions::ext);
  wrapper_options->set_packet_generator(node.packet_generator());
  wrapper_options->set_package(package);
  if (node.has_options()) {
    *wrapper_options->mutable_options() = node.options();
  }
  // node_config_ is not set here, so on a fresh contract the untyped Options() returns the default
  // instance while the typed options come from the wrapper node.
  wrapper_config_ = std::move(wrapper);
  options_.Initialize(*wrapper_config_);
  // Generators have side packets only; the two stream sets become empty.
  SetPorts(nullptr, nullptr, std::move(input_side_map),
           std::move(output_side_map));
  return absl::OkStatus();
}

absl::Status CalculatorContract::Initialize(
    const kavemi::StatusHandlerConfig& node) {
  TagMapBuilder builder;
  auto input_side_map = builder.Build(node.input_side_packet());
  absl::Status status = builder.Result("NodeTypeInfo Initialization failed.");
  if (!status.ok()) return status;

  // Status handlers get only input side packets, and their options are not set up.
  SetPorts(nullptr, nullptr, std::move(input_side_map), nullptr);
  return absl::OkStatus();
}

void CalculatorContract::SetPorts(
    std::shared_ptr<tool::TagMap> inputs, std::shared_ptr<tool::TagMap> outputs,
    std::shared_ptr<tool::TagMap> input_side_packets,
    std::shared_ptr<tool::TagMap> output_side_packets) {
  inputs_ = MakeSet(std::move(inputs));
  outputs_ = MakeSet(std::move(outputs));
  input_side_packets_ = MakeSet(std::move(input_side_packets));
  output_side_packets_ = MakeSet(std::move(output_side_packets));
}

const kavemi::CalculatorOptions& CalculatorContract::Options() const {
  return node_config_ != nullptr
             ? node_config_->options()
             : kavemi::CalculatorOptions::default_instance();
}

CalculatorContract::GraphServiceRequest& CalculatorContract::UseService(
    const GraphServiceBase& service) {
  // try_emplace keeps an existing entry untouched, so asking again for the same key returns the
  // earlier request together with any Optional() flag it already has; requests are keyed by
  // service.key.
  return service_requests_.try_emplace(service.key, service).first->second;
}

}  // namespace orvanta
