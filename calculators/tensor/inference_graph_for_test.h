#ifndef CALCULATORS_TENSOR_INFERENCE_GRAPH_FOR_TEST_H_
#define CALCULATORS_TENSOR_INFERENCE_GRAPH_FOR_TEST_H_

// A graph around inference nodes for the calculator tests, and float
// tensors to feed it.

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "framework/calculator_graph.h"
#include "framework/formats/tensor.h"
#include "framework/packet.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "research/kavemi/app/nubrix/cache.h"

namespace orvanta::test_models {

inline kavemi::CalculatorGraphConfig ParseGraph(const std::string& text) {
  kavemi::CalculatorGraphConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config))
      << text;
  return config;
}

// A float tensor of shape `shape`, or [1, values.size()] when empty.
inline Tensor FloatTensor(const std::vector<float>& values,
                          std::vector<int> shape = {}) {
  if (shape.empty()) shape = {1, static_cast<int>(values.size())};
  Tensor tensor(Tensor::ElementType::kFloat32, Tensor::Shape(shape));
  auto view = tensor.GetCpuWriteView();
  std::memcpy(view.buffer<float>(), values.data(), tensor.bytes());
  return tensor;
}

inline std::vector<float> Values(const Tensor& tensor) {
  auto view = tensor.GetCpuReadView();
  const float* data = view.buffer<float>();
  return std::vector<float>(data, data + tensor.bytes() / sizeof(float));
}

inline Packet TensorsPacket(std::vector<std::vector<float>> values, int64_t t) {
  auto tensors = std::make_unique<std::vector<Tensor>>();
  for (const auto& v : values) tensors->push_back(FloatTensor(v));
  return Adopt(tensors.release()).At(Timestamp(t));
}

// A node that an inference calculator's contract refuses, by its ports
// and options, with the error it gives.
struct ContractCase {
  std::string ports;
  std::string options;
  const char* error;
};

// The port and model-source refusals every inference calculator shares;
// `model` is the options text that names a model.
inline std::vector<ContractCase> ContractCases(const std::string& model) {
  static constexpr char kModel[] =
      "Either model as side packet or model path in options is required.";
  static constexpr char kInput[] =
      "Exactly one of TENSORS and TENSOR must be used for input.";
  static constexpr char kOutput[] =
      "Exactly one of TENSORS and TENSOR must be used for output.";
  return {
      {"input_stream: \"TENSORS:in\" output_stream: \"TENSORS:out\" "
       "input_side_packet: \"MODEL:m\"",
       model, kModel},
      {"input_stream: \"TENSORS:in\" output_stream: \"TENSORS:out\"", "",
       kModel},
      {"input_stream: \"TENSORS:in\" input_stream: \"TENSOR:0:in2\" "
       "output_stream: \"TENSORS:out\"",
       model, kInput},
      {"output_stream: \"TENSORS:out\"", model, kInput},
      {"input_stream: \"TENSORS:in\" output_stream: \"TENSORS:out\" "
       "output_stream: \"TENSOR:0:out2\"",
       model, kOutput},
      {"input_stream: \"TENSOR:0:in\"", model, kOutput},
  };
}

// The status of initializing a graph of one `calculator` node as `c` has it.
inline absl::Status InitializeContractCase(const std::string& calculator,
                                           const ContractCase& c) {
  CalculatorGraph graph;
  return graph.Initialize(
      ParseGraph("node { calculator: \"" + calculator + "\" " + c.ports +
                 " options { [kavemi.InferenceCalculatorOptions.ext] { " +
                 c.options + " } } }"));
}

// Runs a graph given as text, collecting every packet of its output
// streams; with `cache` the graph offers it as the runner cache, with
// `gpu_resources` it runs its GPU nodes on those.
class InferenceGraph {
 public:
  absl::Status Initialize(const std::string& text,
                          std::map<std::string, Packet> side_packets = {},
                          std::shared_ptr<kavemi::nubrix::Cache> cache = {},
                          std::shared_ptr<GpuResources> gpu_resources = {}) {
    kavemi::CalculatorGraphConfig config = ParseGraph(text);
    if (gpu_resources != nullptr) {
      absl::Status set = graph_.SetGpuResources(std::move(gpu_resources));
      if (!set.ok()) return set;
    }
    if (cache != nullptr) {
      absl::Status set = graph_.SetServicePacket(
          kavemi::nubrix::kCacheService,
          MakePacket<std::shared_ptr<kavemi::nubrix::Cache>>(cache));
      if (!set.ok()) return set;
    }
    absl::Status status = graph_.Initialize(config, side_packets);
    if (!status.ok()) return status;
    for (const std::string& stream : config.output_stream()) {
      std::vector<Packet>* sink = &received_[stream];
      status = graph_.ObserveOutputStream(stream, [sink](const Packet& p) {
        sink->push_back(p);
        return absl::OkStatus();
      });
      if (!status.ok()) return status;
    }
    return graph_.StartRun({});
  }
  absl::Status Add(const std::string& stream, Packet packet) {
    return graph_.AddPacketToInputStream(stream, std::move(packet));
  }
  absl::Status Finish() {
    absl::Status closed = graph_.CloseAllPacketSources();
    absl::Status done = graph_.WaitUntilDone();
    return closed.ok() ? done : closed;
  }
  std::vector<Packet>& received(const std::string& stream) {
    return received_[stream];
  }

 private:
  CalculatorGraph graph_;
  std::map<std::string, std::vector<Packet>> received_;
};

}  // namespace orvanta::test_models

#endif  // CALCULATORS_TENSOR_INFERENCE_GRAPH_FOR_TEST_H_
