/*
 * Tests InferenceCalculatorCpu through small graphs built with the test_models helpers. The cases
 * cover contract refusals, add-model results under each delegate setting and the XNNPACK option
 * mapping. They also cover per-tensor ports waiting for all inputs, Open and Process errors, and
 * the model and delegate given as side packets. Further cases check that a runner passes through
 * the cache into a second graph and that a graph option sets a subgraph node's delegate.
 * InferenceGraph feeds packets, finishes the run and collects the output packets by stream name.
 */
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "calculators/tensor/inference_calculator.h"
#include "calculators/tensor/inference_calculator.pb.h"
#include "calculators/tensor/inference_graph_for_test.h"
#include "calculators/tensor/test_models_for_test.h"
#include "framework/calculator_graph.h"
#include "framework/formats/tensor.h"
#include "framework/packet.h"
#include "framework/resource_util.h"
#include "framework/subgraph.h"
#include "framework/tool/subgraph_expansion.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "research/kavemi/app/nubrix/cache.h"

namespace orvanta {
namespace {

using ::kavemi::CalculatorGraphConfig;
using ::kavemi::InferenceCalculatorOptions;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using test_models::FloatTensor;
using test_models::InferenceGraph;
using test_models::TensorsPacket;
using test_models::Values;

// Static, so the model is written once per process and every test shares the same path.
std::string AddModelPath() {
  static const std::string path =
      test_models::WriteModel("cpu_add.tflite", test_models::FloatAdd());
  return path;
}

// `options` is spliced inside the extension's braces; callers pass a `model_path` and, optionally,
// a delegate.
std::string TensorsGraph(const std::string& options) {
  return absl::StrCat(R"pb(
    input_stream: "in"
    output_stream: "out"
    node {
      calculator: "InferenceCalculatorCpu"
      input_stream: "TENSORS:in"
      output_stream: "TENSORS:out"
      options { [kavemi.InferenceCalculatorOptions.ext] { )pb",
                      options, "} } }");
}

TEST(InferenceCalculatorCpuTest, ContractRefusals) {
  const std::string model = absl::StrCat("model_path: \"", AddModelPath(), "\"");
  // Every case must fail Initialize with an error that contains its expected text.
  for (const test_models::ContractCase& c : test_models::ContractCases(model)) {
    SCOPED_TRACE(c.ports);
    EXPECT_THAT(test_models::InitializeContractCase("InferenceCalculatorCpu", c)
                    .message(),
                HasSubstr(c.error));
  }
}

TEST(InferenceCalculatorCpuTest, RunsTensorVectorsOnCpuAndXnnpack) {
  // All five settings must give the same sums: "tflite", "nnapi" and no delegate use the plain CPU
  // kernels, while both "xnnpack" entries make the delegate.
  for (const char* delegate :
       {"", "delegate { tflite {} }", "delegate { nnapi {} }",
        "delegate { xnnpack {} }", "delegate { xnnpack { num_threads: 4 } }"}) {
    SCOPED_TRACE(delegate);
    InferenceGraph graph;
    ASSERT_TRUE(graph
                    .Initialize(TensorsGraph(absl::StrCat(
                        "model_path: \"", AddModelPath(), "\" ", delegate)))
                    .ok());
    // Each packet gets its own result.
    ASSERT_TRUE(graph.Add("in", TensorsPacket({{1, 2, 3, 4}, {10, 20, 30, 40}}, 1)).ok());
    ASSERT_TRUE(graph.Add("in", TensorsPacket({{0, 0, 0, 1}, {5, 5, 5, 5}}, 2)).ok());
    ASSERT_TRUE(graph.Finish().ok());
    const std::vector<Packet>& out = graph.received("out");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].Timestamp(), Timestamp(1));
    // The add model sums the two tensors elementwise: 1+10, 2+20, 3+30, 4+40.
    EXPECT_THAT(Values(out[0].Get<std::vector<Tensor>>()[0]),
                ElementsAre(11, 22, 33, 44));
    // 0+5, 0+5, 0+5, 1+5.
    EXPECT_THAT(Values(out[1].Get<std::vector<Tensor>>()[0]),
                ElementsAre(5, 5, 5, 6));
  }
}

TEST(InferenceCalculatorCpuTest, XnnpackOptionsFollowTheDelegate) {
  struct Case {
    bool has_delegate;
    std::string delegate;
    int threads;
    uint32_t extra_flags;
  };
  // Expected flags are the runtime defaults ORed with each case's extra bits.
  const uint32_t defaults = TfLiteXNNPackDelegateOptionsDefault().flags;
  // In the first case a false `has_delegate` turns num_threads 4 into 1. In others, 0 threads
  // stays 0 and the adaptive AVX switch adds no flag.
  for (const Case& c : std::vector<Case>{
           {false, "xnnpack { num_threads: 4 }", 1, 0},
           {true, "", 1, 0},
           {true, "xnnpack {}", 1, 0},
           {true, "xnnpack { num_threads: 4 }", 4, 0},
           {true, "xnnpack { num_threads: 0 }", 0, 0},
           {true, "xnnpack { use_variable_operators: true }", 1, 0x10},
           {true, "xnnpack { use_transient_indirection_buffers: true }", 1, 0x20},
           {true,
            "xnnpack { use_latest_operators: true "
            "use_experimental_adaptive_avx_optimization: true }",
            1, 0x40},
       }) {
    SCOPED_TRACE(c.delegate);
    InferenceCalculatorOptions::Delegate delegate;
    ASSERT_TRUE(
        google::protobuf::TextFormat::ParseFromString(c.delegate, &delegate));
    // Both functions are checked, and both must give the same thread count.
    EXPECT_EQ(GetXnnpackNumThreads(c.has_delegate, delegate), c.threads);
    TfLiteXNNPackDelegateOptions options =
        GetXnnpackDelegateOptions(c.has_delegate, delegate);
    EXPECT_EQ(options.num_threads, c.threads);
    EXPECT_EQ(options.flags, defaults | c.extra_flags);
  }
}

// With "TENSOR" ports, timestamp 1 has only "a", so Process returns without output; timestamp 2
// has both inputs.
TEST(InferenceCalculatorCpuTest, TensorPortsWaitForAllInputs) {
  const std::string model_path =
      test_models::WriteModel("cpu_two.tflite", test_models::SumAndProduct());
  InferenceGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(absl::StrCat(R"pb(
                    input_stream: "a" input_stream: "b"
                    output_stream: "sum" output_stream: "product"
                    output_stream: "extra"
                    node {
                      calculator: "InferenceCalculatorCpu"
                      input_stream: "TENSOR:0:a" input_stream: "TENSOR:1:b"
                      output_stream: "TENSOR:0:sum"
                      output_stream: "TENSOR:1:product"
                      output_stream: "TENSOR:2:extra"
                      options { [kavemi.InferenceCalculatorOptions.ext] {
                        model_path: ")pb",
                                           model_path, "\" } } }"))
                  .ok());
  ASSERT_TRUE(graph.Add("a", MakePacket<Tensor>(FloatTensor({1, 2, 3, 4})).At(Timestamp(1))).ok());
  ASSERT_TRUE(graph.Add("a", MakePacket<Tensor>(FloatTensor({2, 2, 2, 2})).At(Timestamp(2))).ok());
  ASSERT_TRUE(graph.Add("b", MakePacket<Tensor>(FloatTensor({3, 3, 3, 3})).At(Timestamp(2))).ok());
  ASSERT_TRUE(graph.Finish().ok());
  // The sum is 2+3 = 5 and the product is 2*3 = 6, each once, at timestamp 2.
  ASSERT_EQ(graph.received("sum").size(), 1u);
  EXPECT_EQ(graph.received("sum")[0].Timestamp(), Timestamp(2));
  EXPECT_THAT(Values(graph.received("sum")[0].Get<Tensor>()),
              ElementsAre(5, 5, 5, 5));
  ASSERT_EQ(graph.received("product").size(), 1u);
  EXPECT_THAT(Values(graph.received("product")[0].Get<Tensor>()),
              ElementsAre(6, 6, 6, 6));
  // The model gives two outputs to three ports; Process sends min(3, 2) = 2 of them, so "extra"
  // stays empty.
  EXPECT_TRUE(graph.received("extra").empty());
}

TEST(InferenceCalculatorCpuTest, ProcessAndOpenErrors) {
  {
    InferenceGraph graph;
    ASSERT_TRUE(graph
                    .Initialize(TensorsGraph(
                        absl::StrCat("model_path: \"", AddModelPath(), "\"")))
                    .ok());
    // An empty tensor vector fails the RET_CHECK in Process, and the error appears at Finish.
    ASSERT_TRUE(graph.Add("in", TensorsPacket({}, 1)).ok());
    EXPECT_THAT(graph.Finish().message(), HasSubstr("!input_tensors.empty()"));
  }
  {
    InferenceCalculatorOptions::Delegate gpu;
    gpu.mutable_gpu();
    InferenceGraph graph;
    std::string text = TensorsGraph(
        absl::StrCat("model_path: \"", AddModelPath(), "\""));
    // The "DELEGATE" side packet is added by editing the text after the output stream.
    text = absl::StrReplaceAll(text, {{"output_stream: \"TENSORS:out\"",
                                       "output_stream: \"TENSORS:out\" "
                                       "input_side_packet: \"DELEGATE:d\""}});
    absl::Status status = graph.Initialize(
        text, {{"d", MakePacket<InferenceCalculatorOptions::Delegate>(gpu)}});
    // The gpu delegate is refused while the runner is made, so the test accepts that error from
    // Initialize or from the run.
    if (status.ok()) status = graph.Finish();
    EXPECT_THAT(status.message(),
                HasSubstr("inference_calculator_cpu only supports delegate "
                          "input side packet for TFLite, XNNPack and Nnapi"));
  }
}

// The node has no options: the model comes from "MODEL" and the delegate only from "DELEGATE",
// which alone makes XNNPACK run with 2 threads.
TEST(InferenceCalculatorCpuTest, ModelFromSidePacketAndDelegateFromSidePacket) {
  auto model = regular_tflite::TfLiteModelLoader::LoadFromPath(AddModelPath());
  ASSERT_TRUE(model.ok()) << model.status();
  InferenceCalculatorOptions::Delegate xnnpack;
  xnnpack.mutable_xnnpack()->set_num_threads(2);
  InferenceGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(R"pb(
                                input_stream: "in"
                                output_stream: "out"
                                node {
                                  calculator: "InferenceCalculatorCpu"
                                  input_stream: "TENSORS:in"
                                  output_stream: "TENSORS:out"
                                  input_side_packet: "MODEL:model"
                                  input_side_packet: "DELEGATE:delegate"
                                }
                              )pb",
                              {{"model", api2::ToOldPacket(*model)},
                               {"delegate",
                                MakePacket<InferenceCalculatorOptions::Delegate>(
                                    xnnpack)}})
                  .ok());
  ASSERT_TRUE(graph.Add("in", TensorsPacket({{1, 1, 1, 1}, {1, 2, 3, 4}}, 5)).ok());
  ASSERT_TRUE(graph.Finish().ok());
  ASSERT_EQ(graph.received("out").size(), 1u);
  // 1+1, 1+2, 1+3, 1+4.
  EXPECT_THAT(Values(graph.received("out")[0].Get<std::vector<Tensor>>()[0]),
              ElementsAre(2, 3, 4, 5));
}

// Counts the model reads that go through the resource reader.
std::atomic<int> g_model_reads{0};

TEST(InferenceCalculatorCpuTest, NextGraphTakesOverTheCachedRunner) {
  // The provider counts each read, then reads through the default reader; it is reset to null at
  // the end.
  SetCustomGlobalResourceProvider(
      [](const std::string& path, std::string* output) {
        ++g_model_reads;
        return internal::DefaultGetResourceContents(path, output, true);
      });
  // One cache is shared by both graphs, so the second can find what the first left.
  auto cache = std::make_shared<kavemi::nubrix::Cache>();
  const std::string text = TensorsGraph(absl::StrCat(
      "model_path: \"", AddModelPath(),
      "\" cache_config { cache_key: \"add\" } delegate { xnnpack {} }"));
  // In run 1, Open finds the runner that run 0's Close saved and does not make a new one.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    InferenceGraph graph;
    ASSERT_TRUE(graph.Initialize(text, {}, cache).ok());
    ASSERT_TRUE(graph.Add("in", TensorsPacket({{1, 2, 3, 4}, {1, 1, 1, 1}}, 1)).ok());
    ASSERT_TRUE(graph.Finish().ok());
    ASSERT_EQ(graph.received("out").size(), 1u);
    EXPECT_THAT(Values(graph.received("out")[0].Get<std::vector<Tensor>>()[0]),
                ElementsAre(2, 3, 4, 5));
    // After Finish, Close has saved the runner under "add", so the entry is available after each
    // run.
    EXPECT_EQ(cache->StateForTest("InferenceCalculatorCpu", "add"),
              kavemi::nubrix::Cache::kAvailable);
  }
  // Only the first graph's runner read the model, which shows the second graph reused it.
  EXPECT_EQ(g_model_reads.load(), 1);
  SetCustomGlobalResourceProvider(nullptr);
}

TEST(InferenceCalculatorCpuTest, GraphOptionSetsTheDelegate) {
  // An empty fallback registry, so only "AddModel" can expand.
  GraphRegistry::FunctionRegistry no_fallback;
  GraphRegistry registry(&no_fallback);
  // `option_value: "delegate:delegate"` copies the delegate from the subgraph's graph options into
  // its node's options.
  registry.Register("AddModel", test_models::ParseGraph(absl::StrCat(R"pb(
    input_stream: "TENSORS:in"
    output_stream: "TENSORS:out"
    graph_options {
      [type.googleapis.com/kavemi.InferenceCalculatorOptions] {}
    }
    node {
      calculator: "InferenceCalculatorCpu"
      input_stream: "TENSORS:in"
      output_stream: "TENSORS:out"
      options {
        [kavemi.InferenceCalculatorOptions.ext] { model_path: ")pb",
                                                        AddModelPath(), R"pb(" }
      }
      option_value: "delegate:delegate"
    }
  )pb")));
  CalculatorGraphConfig config = test_models::ParseGraph(R"pb(
    input_stream: "in"
    output_stream: "out"
    node {
      calculator: "AddModel"
      input_stream: "TENSORS:in"
      output_stream: "TENSORS:out"
      node_options {
        [type.googleapis.com/kavemi.InferenceCalculatorOptions] {
          delegate { xnnpack { num_threads: 3 } }
        }
      }
    }
  )pb");
  // Expansion replaces "AddModel" with its single inner node.
  ASSERT_TRUE(tool::ExpandSubgraphs(&config, &registry).ok());
  ASSERT_EQ(config.node_size(), 1);
  const auto& options = Subgraph::GetOptions<InferenceCalculatorOptions>(
      config.node(0));
  // The outer node's delegate reaches the inner node, while its own `model_path` is kept.
  EXPECT_EQ(options.delegate().xnnpack().num_threads(), 3);
  EXPECT_EQ(options.model_path(), AddModelPath());
}

}  // namespace
}  // namespace orvanta
