// A graph that asks "InferenceCalculator" for the GL GPU runs on the CPU
// calculator, since no GPU implementation is registered here.

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "calculators/tensor/inference_graph_for_test.h"
#include "compat/log/log_sink.h"
#include "compat/log/log_sink_registry.h"
#include "framework/calculator_base.h"
#include "framework/formats/tensor.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/data_dir.h"

namespace orvanta {
namespace {

using test_models::FloatTensor;
using test_models::InferenceGraph;
using test_models::Values;

// Collects the text of every warning-level log entry sent to it while it is registered. Entries of
// any other severity are dropped. The entries are guarded by a mutex because log sinks can be
// called from whichever thread logs.
class WarningSink : public absl::LogSink {
 public:
  void Send(const absl::LogEntry& entry) override {
    // Filtering before taking the lock keeps info and error traffic from contending with readers.
    if (entry.log_severity() != absl::LogSeverity::kWarning) return;
    absl::MutexLock lock(&mu_);
    warnings_.emplace_back(entry.text_message());
  }
  // Returns a copy of every recorded warning that contains `text`, in arrival order, so the caller
  // can both count matches and compare their full text.
  std::vector<std::string> Matching(const std::string& text) {
    absl::MutexLock lock(&mu_);
    std::vector<std::string> found;
    for (const std::string& w : warnings_) {
      if (absl::StrContains(w, text)) found.push_back(w);
    }
    return found;
  }

 private:
  absl::Mutex mu_;
  std::vector<std::string> warnings_ ABSL_GUARDED_BY(mu_);
};

// Builds a one-node text graph by splicing three strings into fixed fragments. For example,
// calculator "X", model_path "m.tflite" and delegate "delegate { cpu {} }" give `node {
// calculator: "X" ... { model_path: "m.tflite" delegate { cpu {} } } } }`. `delegate` is pasted
// raw, so it may carry any option fields, not only a delegate.
std::string SegmentationGraph(const std::string& calculator,
                              const std::string& model_path,
                              const std::string& delegate) {
  return absl::StrCat(
      R"pb(
        input_stream: "in"
        output_stream: "out"
        node { calculator: ")pb",
      calculator,
      R"pb("
           input_stream: "TENSORS:in"
           output_stream: "TENSORS:out"
           options {
             [kavemi.InferenceCalculatorOptions.ext] { model_path: ")pb",
      model_path, "\" ", delegate, " } } }");
}

// The model's single output for `input`.
std::vector<float> RunOnce(const std::string& graph_text,
                           const std::vector<float>& input) {
  // Each call builds a fresh graph, so the two runs in the test share no calculator state.
  InferenceGraph graph;
  absl::Status status = graph.Initialize(graph_text);
  EXPECT_TRUE(status.ok()) << status;
  if (!status.ok()) return {};
  auto tensors = std::make_unique<std::vector<Tensor>>();
  tensors->push_back(FloatTensor(input, {1, 257, 257, 3}));
  // The input is a single tensor of shape [1, 257, 257, 3]. It is sent once at timestamp 1 and
  // then the graph is finished, so exactly one output packet is expected.
  EXPECT_TRUE(graph.Add("in", Adopt(tensors.release()).At(Timestamp(1))).ok());
  status = graph.Finish();
  EXPECT_TRUE(status.ok()) << status;
  const std::vector<Packet>& out = graph.received("out");
  // Stops before indexing `out[0]` when there are no outputs or several.
  if (out.size() != 1) {
    ADD_FAILURE() << out.size() << " output packets";
    return {};
  }
  const auto& tensors_out = out[0].Get<std::vector<Tensor>>();
  EXPECT_EQ(tensors_out.size(), 1u);
  // The model maps the 3 input channels to 21 output channels at the same 257x257 resolution.
  EXPECT_EQ(tensors_out[0].shape().dims, (std::vector<int>{1, 257, 257, 21}));
  return Values(tensors_out[0]);
}

TEST(InferenceCalculatorFallbackTest, GlRequestRunsOnTheCpuCalculator) {
  // This is the precondition the rest relies on: no node named "InferenceCalculatorGl" exists in
  // this binary.
  ASSERT_FALSE(CalculatorBaseRegistry::functions()->IsRegistered(
      "InferenceCalculatorGl"));
  const std::string model =
      testdata::DataPath("models/deeplabv3_257_mv_gpu.tflite");
  // 257 * 257 * 3 = 198147 floats, matching the input shape.
  std::vector<float> input(257 * 257 * 3);
  for (size_t i = 0; i < input.size(); ++i) {
    // `(i * 7919) % 255` lies in 0..254, so each value falls in [-1, 254/127.5 - 1 ≈ 0.992]. For
    // example, i = 1 gives 14 / 127.5 - 1 ≈ -0.890.
    input[i] = static_cast<float>((i * 7919) % 255) / 127.5f - 1.0f;
  }

  WarningSink sink;
  // The sink is added before the run so that a warning logged while the graph initializes is
  // captured. It is removed before `sink` goes out of scope.
  absl::AddLogSink(&sink);
  const std::vector<float> fallback = RunOnce(
      SegmentationGraph("InferenceCalculator", model,
                        "cpu_num_thread: 2 delegate { gpu { api: OPENGL } }"),
      input);
  absl::RemoveLogSink(&sink);

  const std::vector<std::string> warnings =
      sink.Matching("No GPU inference calculator is available");
  // Exactly one matching warning is required, not merely at least one.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            absl::StrCat("No GPU inference calculator is available; running "
                         "model ",
                         model, " on the CPU (requested api OPENGL)"));

  // The CPU calculator as the fallback configures it.
  const std::vector<float> direct =
      RunOnce(SegmentationGraph("InferenceCalculatorCpu", model,
                                "delegate { xnnpack { num_threads: 2 } }"),
              input);
  // 257 * 257 * 21 = 1387029 values. Checking the size first keeps an empty result from passing
  // the equality below when both runs fail the same way.
  ASSERT_EQ(fallback.size(), 257u * 257u * 21u);
  // The vectors are compared for exact equality, not within a tolerance: the fallback must
  // configure the CPU calculator just as the direct graph does, with two threads.
  EXPECT_TRUE(fallback == direct);
}

}  // namespace
}  // namespace orvanta
