#ifndef FRAMEWORK_CALCULATOR_CONTRACT_H_
#define FRAMEWORK_CALCULATOR_CONTRACT_H_

#include <memory>
#include <optional>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "framework/calculator.pb.h"
#include "framework/graph_service.h"
#include "framework/packet_type.h"
#include "framework/timestamp.h"
#include "framework/tool/options_map.h"
#include "framework/tool/tag_map.h"

namespace orvanta {

// What a node declares about itself before a graph runs: its ports and their
// packet types, its input stream handler, timestamp behaviour and services.
// Initialised once from a node, generator or status handler description,
// filled by the calculator's GetContract (or FillExpectations), then only
// read. Used by one thread at a time.
class CalculatorContract {
 public:
  // A calculator's wish to use one graph service.
  class GraphServiceRequest {
   public:
    explicit GraphServiceRequest(const GraphServiceBase& service)
        : service_(&service) {}
    GraphServiceRequest& Optional() {
      optional_ = true;
      return *this;
    }
    bool IsOptional() const { return optional_; }
    const GraphServiceBase& Service() const { return *service_; }

   private:
    const GraphServiceBase* service_;  // static storage
    bool optional_ = false;
  };
  using ServiceReqMap = absl::flat_hash_map<std::string, GraphServiceRequest>;

  CalculatorContract() = default;
  CalculatorContract(const CalculatorContract&) = delete;
  CalculatorContract& operator=(const CalculatorContract&) = delete;

  // `node` is borrowed and must outlive the contract. On failure the
  // contract is left as it was.
  absl::Status Initialize(const kavemi::CalculatorGraphConfig::Node& node);
  // Builds the wrapper node that runs the generator inside a graph.
  absl::Status Initialize(const kavemi::PacketGeneratorConfig& node,
                          const std::string& package);
  absl::Status Initialize(const kavemi::StatusHandlerConfig& node);

  // The node's options; the default instance for generators, status
  // handlers and nodes without options.
  const kavemi::CalculatorOptions& Options() const;
  // Typed options; the defaults of T when the contract has no node.
  template <class T>
  const T& Options() const {
    return options_.Get<T>();
  }

  // Every set exists once initialised; ports a description does not have
  // are empty sets.
  PacketTypeSet& Inputs() { return *inputs_; }
  PacketTypeSet& Outputs() { return *outputs_; }
  PacketTypeSet& InputSidePackets() { return *input_side_packets_; }
  PacketTypeSet& OutputSidePackets() { return *output_side_packets_; }
  const PacketTypeSet& Inputs() const { return *inputs_; }
  const PacketTypeSet& Outputs() const { return *outputs_; }
  const PacketTypeSet& InputSidePackets() const { return *input_side_packets_; }
  const PacketTypeSet& OutputSidePackets() const {
    return *output_side_packets_;
  }

  void SetInputStreamHandler(const std::string& name) {
    input_stream_handler_ = name;
  }
  void SetInputStreamHandlerOptions(const kavemi::KavemiOptions& options) {
    input_stream_handler_options_ = options;
  }
  const std::string& GetInputStreamHandler() const {
    return input_stream_handler_;
  }
  const kavemi::KavemiOptions& GetInputStreamHandlerOptions() const {
    return input_stream_handler_options_;
  }

  // Unset means the calculator declares no offset.
  void SetTimestampOffset(TimestampDiff offset) { timestamp_offset_ = offset; }
  std::optional<TimestampDiff> GetTimestampOffset() const {
    return timestamp_offset_;
  }

  void SetProcessTimestampBounds(bool process_timestamps) {
    process_timestamps_ = process_timestamps;
  }
  bool GetProcessTimestampBounds() const { return process_timestamps_; }

  // The request for `service`, added when absent.
  GraphServiceRequest& UseService(const GraphServiceBase& service);
  const ServiceReqMap& ServiceRequests() const { return service_requests_; }

  void SetNodeName(const std::string& node_name) { node_name_ = node_name; }
  const std::string& GetNodeName() const { return node_name_; }

  // The synthetic node of a generator contract; empty otherwise.
  const kavemi::CalculatorGraphConfig::Node& GetWrapperConfig() const {
    return wrapper_config_ != nullptr
               ? *wrapper_config_
               : kavemi::CalculatorGraphConfig::Node::default_instance();
  }

 private:
  // Null maps give empty sets.
  void SetPorts(std::shared_ptr<tool::TagMap> inputs,
                std::shared_ptr<tool::TagMap> outputs,
                std::shared_ptr<tool::TagMap> input_side_packets,
                std::shared_ptr<tool::TagMap> output_side_packets);

  const kavemi::CalculatorGraphConfig::Node* node_config_ = nullptr;
  std::unique_ptr<kavemi::CalculatorGraphConfig::Node> wrapper_config_;
  tool::OptionsMap options_;
  std::unique_ptr<PacketTypeSet> inputs_;
  std::unique_ptr<PacketTypeSet> outputs_;
  std::unique_ptr<PacketTypeSet> input_side_packets_;
  std::unique_ptr<PacketTypeSet> output_side_packets_;
  std::string input_stream_handler_;
  kavemi::KavemiOptions input_stream_handler_options_;
  std::string node_name_;
  ServiceReqMap service_requests_;
  bool process_timestamps_ = false;
  std::optional<TimestampDiff> timestamp_offset_;
};

}  // namespace orvanta

#endif  // FRAMEWORK_CALCULATOR_CONTRACT_H_
