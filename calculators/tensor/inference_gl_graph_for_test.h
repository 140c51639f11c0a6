#ifndef CALCULATORS_TENSOR_INFERENCE_GL_GRAPH_FOR_TEST_H_
#define CALCULATORS_TENSOR_INFERENCE_GL_GRAPH_FOR_TEST_H_

// One inference node in a graph on the test's GPU resources, fed tensor
// vectors, its outputs read back to the CPU.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "calculators/tensor/inference_calculator.pb.h"
#include "calculators/tensor/inference_graph_for_test.h"
#include "framework/formats/tensor.h"
#include "gpu/gpu_resources.h"
#include "research/kavemi/app/nubrix/cache.h"

namespace orvanta::test_models {

using Delegate = ::kavemi::InferenceCalculatorOptions::Delegate;

struct Output {
  std::vector<int> shape;
  std::vector<float> values;
};

// The node options for `model_path` with an advanced GPU delegate whose
// further fields are `gpu` (text of the Gpu message).
inline std::string InferenceNodeOptions(const std::string& model_path,
                                        const std::string& gpu) {
  return absl::StrCat(
      "[kavemi.InferenceCalculatorOptions.ext] { model_path: \"", model_path,
      "\" delegate { gpu { use_advanced_gpu_api: true ", gpu, " } } }");
}

// A graph of one `calculator` node with `options` (text of the node's
// options) from "in" to "out" on "TENSORS" ports, taking the side packet
// "delegate" when `side_delegate`.
inline std::string InferenceNodeGraph(const std::string& calculator,
                                      const std::string& options,
                                      bool side_delegate = false) {
  return absl::StrCat(
      "input_stream: \"in\" output_stream: \"out\" ",
      side_delegate ? "input_side_packet: \"delegate\" " : "",
      "node { calculator: \"", calculator,
      "\" input_stream: \"TENSORS:in\" output_stream: \"TENSORS:out\" ",
      side_delegate ? "input_side_packet: \"DELEGATE:delegate\" " : "",
      "options { ", options, " } }");
}

// Runs one `calculator` node with `options` (text of the node's options) on
// `inputs`, one packet per entry, with the side packet "DELEGATE" when
// `side_delegate` is given and the runner cache `cache` when given; the
// outputs of each packet go to `outputs`.
inline absl::Status RunInferenceNode(
    std::shared_ptr<GpuResources> resources, const std::string& calculator,
    const std::string& options, std::vector<std::vector<Tensor>> inputs,
    std::vector<std::vector<Output>>* outputs,
    const Delegate* side_delegate = nullptr,
    std::shared_ptr<kavemi::nubrix::Cache> cache = nullptr) {
  const std::string text =
      InferenceNodeGraph(calculator, options, side_delegate != nullptr);
  std::map<std::string, Packet> side_packets;
  if (side_delegate != nullptr) {
    side_packets["delegate"] = MakePacket<Delegate>(*side_delegate);
  }
  InferenceGraph graph;
  absl::Status status = graph.Initialize(
      text, std::move(side_packets), std::move(cache), std::move(resources));
  for (size_t t = 0; status.ok() && t < inputs.size(); ++t) {
    status =
        graph.Add("in", MakePacket<std::vector<Tensor>>(std::move(inputs[t]))
                            .At(Timestamp(static_cast<int64_t>(t))));
  }
  const absl::Status finished = graph.Finish();
  if (outputs != nullptr) {
    outputs->clear();
    for (const Packet& packet : graph.received("out")) {
      std::vector<Output>& out = outputs->emplace_back();
      for (const Tensor& tensor : packet.Get<std::vector<Tensor>>()) {
        out.push_back({tensor.shape().dims, Values(tensor)});
      }
    }
  }
  return status.ok() ? finished : status;
}

}  // namespace orvanta::test_models

#endif  // CALCULATORS_TENSOR_INFERENCE_GL_GRAPH_FOR_TEST_H_
