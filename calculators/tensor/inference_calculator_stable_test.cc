// "InferenceCalculatorStable" with a real delegate library built for the
// tests (compat/tflite/delegates/testdata/add_delegate.cc): it computes the
// models' ADD nodes and counts its kernel runs.

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "calculators/tensor/inference_calculator.pb.h"
#include "calculators/tensor/inference_graph_for_test.h"
#include "calculators/tensor/test_models_for_test.h"
#include "framework/formats/tensor.h"
#include "framework/packet.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "research/kavemi/app/nubrix/cache.h"
#include "testing/data_dir.h"

namespace orvanta {
namespace {

using ::kavemi::InferenceCalculatorOptions;
using test_models::FloatTensor;
using test_models::InferenceGraph;
using test_models::TensorsPacket;
using test_models::Values;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The test delegate's counters, through a handle of our own that keeps the
// library loaded while the test reads them.
class AddDelegate {
 public:
  // Opening a library the graph also loads returns the same loaded copy with a raised reference
  // count, so the counters read here are the ones the delegate updates. A failed load is only
  // reported: handle_ stays null and each later Call fails its own expectation.
  explicit AddDelegate(const std::string& path)
      : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    EXPECT_NE(handle_, nullptr) << dlerror();
  }
  // Drops this reference only. The library unloads once its other users close it too, which the
  // last test checks.
  ~AddDelegate() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  // The library's own tallies: kernel runs of the delegated nodes, delegates alive now, and
  // delegates created.
  int invocations() const { return Call<int>("add_delegate_invocations"); }
  int live_delegates() const {
    return Call<int>("add_delegate_live_delegates");
  }
  int creates() const { return Call<int>("add_delegate_creates"); }
  // The delegate_name the library received from the settings file.
  std::string settings_name() const {
    return Call<const char*>("add_delegate_settings_name");
  }

 private:
  // Looks up a no-argument function by name and calls it as returning R. A missing symbol fails
  // the expectation and yields R(), 0 for int.
  template <typename R>
  R Call(const char* name) const {
    auto* function = reinterpret_cast<R (*)()>(dlsym(handle_, name));
    EXPECT_NE(function, nullptr) << name;
    return function != nullptr ? function() : R();
  }

  void* handle_;
};

// Each test gets a fresh temporary directory holding the delegate copy and the two-input model,
// whose outputs are the elementwise sum and product.
class InferenceCalculatorStableTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory with mode 0700. The
    // chmod then sets 0755, with no group or other write.
    std::string templ = testing::TempDir() + "/stable_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    // Copies with known modes: the build tree's may be group-writable.
    delegate_ = Copy(ADD_DELEGATE_PATH, "add_delegate.so", 0755);
    model_ = test_models::WriteModel("stable_sum_product.tflite",
                                     test_models::SumAndProduct());
  }

  std::string Copy(const std::string& from, const std::string& name,
                   mode_t mode) {
    return Write(name, testdata::ReadFileOrEmpty(from), mode);
  }

  std::string Write(const std::string& name, const std::string& bytes,
                    mode_t mode = 0644) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, before the chmod
    // runs.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    // chmod sets the exact mode regardless of the process umask at creation. The stable loader's
    // writability checks depend on these modes.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  // A settings file naming `library`.
  std::string Settings(const std::string& library, mode_t mode = 0644,
                       const std::string& name = "settings.json") {
    // `library` is inserted as written, giving e.g. "delegate_path":
    // "/tmp/stable_ab12/add_delegate.so".
    return Write(name,
                 absl::StrCat(R"({ "stable_delegate_loader_settings": {
                                     "delegate_path": ")",
                              library, R"(", "delegate_name": "adder" } })"),
                 mode);
  }

  // A graph of one node of `calculator` with the model as `model_path`,
  // "TENSORS:in" and "TENSORS:out", and `extra` in its options.
  std::string Graph(const std::string& calculator, const std::string& extra,
                    const std::string& side_packets = "") {
    // `side_packets` lands inside the node after its ports, and `extra` lands inside the options
    // after model_path. Both must therefore be text of those messages.
    return absl::StrCat(
        R"pb(
          input_stream: "in"
          output_stream: "out"
          node { calculator: ")pb",
        calculator, R"pb("
                         input_stream: "TENSORS:in"
                         output_stream: "TENSORS:out")pb",
        side_packets, R"pb(
          options {
            [kavemi.InferenceCalculatorOptions.ext] { model_path: ")pb",
        model_, "\" ", extra, " } } }");
  }

  // "InferenceCalculatorStable" with a settings file `settings_name` that
  // names `library`.
  std::string LibraryGraph(const std::string& library,
                           const std::string& settings_name) {
    // All cases are built before any graph runs. Sharing one settings file name would leave only
    // the last case's library in it, so each case passes its own name.
    return Graph("InferenceCalculatorStable",
                 StableDelegate(Settings(library, 0644, settings_name)));
  }

  std::string StableDelegate(const std::string& settings_file) {
    return absl::StrCat("delegate { stable { settings_file: \"", settings_file,
                        "\" } }");
  }

  std::string dir_;
  std::string delegate_;
  std::string model_;
};

// Uses the generic "InferenceCalculator" name with a stable delegate, so the test passes only if
// that name leads to the stable implementation. Each packet carries the model's two inputs.
TEST_F(InferenceCalculatorStableTest, SelectedAndRunsAddsOnTheDelegate) {
  AddDelegate counters(delegate_);
  InferenceGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(Graph("InferenceCalculator",
                                    StableDelegate(Settings(delegate_))))
                  .ok());
  ASSERT_TRUE(
      graph.Add("in", TensorsPacket({{1, 2, 3, 4}, {10, 20, 30, 40}}, 1)).ok());
  ASSERT_TRUE(
      graph.Add("in", TensorsPacket({{2, 2, 2, 2}, {3, 3, 3, -3}}, 2)).ok());
  ASSERT_TRUE(graph.Finish().ok());
  const std::vector<Packet>& out = graph.received("out");
  ASSERT_EQ(out.size(), 2u);
  const auto& first = out[0].Get<std::vector<Tensor>>();
  ASSERT_EQ(first.size(), 2u);
  // First packet: [1,2,3,4] + [10,20,30,40] gives [11,22,33,44], and the product gives
  // [10,40,90,160].
  EXPECT_THAT(Values(first[0]), ElementsAre(11, 22, 33, 44));
  EXPECT_THAT(Values(first[1]), ElementsAre(10, 40, 90, 160));
  // Second packet: [2,2,2,2] + [3,3,3,-3] gives [5,5,5,-1].
  EXPECT_THAT(Values(out[1].Get<std::vector<Tensor>>()[0]),
              ElementsAre(5, 5, 5, -1));
  // One delegated ADD run per packet, so two in all.
  EXPECT_EQ(counters.invocations(), 2);
  // The whole settings table reached the delegate.
  EXPECT_EQ(counters.settings_name(), "adder");
  // Once Finish returns, no delegate from this graph is still alive.
  EXPECT_EQ(counters.live_delegates(), 0);
}

TEST_F(InferenceCalculatorStableTest, RefusesWithExactTexts) {
  InferenceCalculatorOptions::Delegate gpu;
  gpu.mutable_gpu();
  // side_packets defaults to none; only the GPU case supplies one.
  struct Case {
    std::string name;
    std::string graph;
    std::vector<std::string> errors;
    std::map<std::string, Packet> side_packets = {};
  };
  // Never written, so loading it fails as a missing file.
  const std::string missing = dir_ + "/missing.so";
  const std::string abi99 =
      Copy(ADD_DELEGATE_ABI99_PATH, "add_delegate_abi99.so", 0755);
  const std::string no_descriptor =
      Copy(ADD_DELEGATE_NO_DESCRIPTOR_PATH, "add_delegate_none.so", 0755);
  // The same library as the working one but with mode 0775, group-writable, so only the mode check
  // can refuse it.
  const std::string writable = Copy(ADD_DELEGATE_PATH, "writable.so", 0775);
  const std::string stable = "InferenceCalculatorStable";
  const std::vector<Case> cases = {
      {"no settings_file",
       Graph(stable, "delegate { stable {} }"),
       {"settings_file is required for stable delegate"}},
      {"not stable",
       Graph(stable, "delegate { xnnpack {} }"),
       {"inference_calculator_stable only supports delegate as Stable"}},
      {"no loader settings",
       Graph(stable, StableDelegate(Write("empty.json", "{}"))),
       {"stable_delegate_loader_settings is required in the setting file"}},
      {"no delegate_path",
       Graph(stable, StableDelegate(Write("nameonly.json",
                                          R"({"stable_delegate_loader_settings":
                             {"delegate_name": "adder"}})"))),
       {"delegate_path is required in stable_delegate_loader_settings"}},
      {"bad json",
       Graph(stable, StableDelegate(Write("bad.json", "{ ]"))),
       {"Failed to parse stable delegate settings file"}},
      {"missing library",
       LibraryGraph(missing, "missing.json"),
       {absl::StrCat("Falied to load delegate from ", missing)}},
      {"other ABI version",
       LibraryGraph(abi99, "abi.json"),
       {absl::StrCat("Falied to load delegate from ", abi99),
        "ABI version is 99"}},
      {"no descriptor",
       LibraryGraph(no_descriptor, "none.json"),
       {absl::StrCat("Falied to load delegate from ", no_descriptor),
        "exports no orv_stable_delegate"}},
      {"gpu side packet",
       Graph(stable, StableDelegate(Settings(delegate_)),
             "input_side_packet: \"DELEGATE:d\""),
       {"inference_calculator_stable only supports delegate input side "
        "packet for Stable"},
       {{"d", MakePacket<InferenceCalculatorOptions::Delegate>(gpu)}}},
      {"library writable by group",
       LibraryGraph(writable, "writable.json"),
       {absl::StrCat("Falied to load delegate from ", writable),
        "writable by group or others"}},
      {"settings writable by others",
       Graph(stable, StableDelegate(Settings(delegate_, 0666, "open.json"))),
       {"Failed to parse stable delegate settings file", dir_ + "/open.json",
        "writable by group or others"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InferenceGraph graph;
    // A refusal may surface only when the run starts or ends, so an ok Initialize is followed by
    // Finish. Either way, the failing status must carry every listed text.
    absl::Status status = graph.Initialize(c.graph, c.side_packets);
    if (status.ok()) status = graph.Finish();
    ASSERT_FALSE(status.ok());
    for (const std::string& error : c.errors) {
      EXPECT_THAT(status.message(), HasSubstr(error));
    }
  }
}

TEST_F(InferenceCalculatorStableTest,
       ContractNeedsOneModelSourceAndTensorPorts) {
  const std::string settings = StableDelegate(Settings(delegate_));
  struct Case {
    std::string graph;
    const char* error;
  };
  // Gives both a MODEL side packet and model_path, while the contract wants exactly one model
  // source.
  const std::string with_side_model = Graph(
      "InferenceCalculatorStable", settings, "input_side_packet: \"MODEL:m\"");
  std::string without_model = Graph("InferenceCalculatorStable", settings);
  // Strips model_path from the options, leaving no model source at all.
  without_model = absl::StrReplaceAll(
      without_model, {{absl::StrCat("model_path: \"", model_, "\""), ""}});
  // Adds a TENSOR output beside the TENSORS one.
  std::string two_outputs = absl::StrReplaceAll(
      Graph("InferenceCalculatorStable", settings),
      {{"output_stream: \"TENSORS:out\"",
        "output_stream: \"TENSORS:out\" output_stream: \"TENSOR:0:t\""}});
  for (const Case& c : std::vector<Case>{
           {with_side_model,
            "Either model as side packet or model path in options is "
            "required."},
           {without_model,
            "Either model as side packet or model path in options is "
            "required."},
           {two_outputs,
            "Exactly one of TENSORS and TENSOR must be used for output."},
       }) {
    InferenceGraph graph;
    // The contract refuses at Initialize. An ok status would have an empty message and fail the
    // match.
    EXPECT_THAT(graph.Initialize(c.graph).message(), HasSubstr(c.error));
  }
}

TEST_F(InferenceCalculatorStableTest, TensorPorts) {
  const std::string settings = StableDelegate(Settings(delegate_));
  {
    InferenceGraph graph;
    ASSERT_TRUE(
        graph.Initialize(Graph("InferenceCalculatorStable", settings)).ok());
    // An empty tensor vector passes Initialize but fails the calculator's check when the packet is
    // processed. That failure surfaces at Finish, with no output.
    ASSERT_TRUE(graph.Add("in", TensorsPacket({}, 1)).ok());
    EXPECT_THAT(graph.Finish().message(), HasSubstr("!input_tensors.empty()"));
    EXPECT_TRUE(graph.received("out").empty());
  }
  // Indexed TENSOR ports replace the single TENSORS vector: TENSOR:i in feeds model input i, and
  // TENSOR:i out carries model output i.
  InferenceGraph graph;
  ASSERT_TRUE(graph
                  .Initialize(absl::StrCat(
                      R"pb(
                        input_stream: "a"
                        input_stream: "b"
                        output_stream: "sum"
                        output_stream: "product"
                        output_stream: "extra"
                        node { calculator: "InferenceCalculatorStable"
                               input_stream: "TENSOR:0:a"
                               input_stream: "TENSOR:1:b"
                               output_stream: "TENSOR:0:sum"
                               output_stream: "TENSOR:1:product"
                               output_stream: "TENSOR:2:extra"
                               options {
                                 [kavemi.InferenceCalculatorOptions.ext] {
                                   model_path: ")pb",
                      model_, "\" ", settings, " } } }"))
                  .ok());
  // Timestamp 1 lacks "b": no output for it.
  ASSERT_TRUE(
      graph
          .Add("a",
               MakePacket<Tensor>(FloatTensor({1, 1, 1, 1})).At(Timestamp(1)))
          .ok());
  ASSERT_TRUE(
      graph
          .Add("a",
               MakePacket<Tensor>(FloatTensor({1, 2, 3, 4})).At(Timestamp(2)))
          .ok());
  ASSERT_TRUE(
      graph
          .Add("b",
               MakePacket<Tensor>(FloatTensor({2, 2, 2, 2})).At(Timestamp(2)))
          .ok());
  ASSERT_TRUE(graph.Finish().ok());
  // Only timestamp 2 has both inputs: [1,2,3,4] + [2,2,2,2] gives [3,4,5,6].
  ASSERT_EQ(graph.received("sum").size(), 1u);
  EXPECT_EQ(graph.received("sum")[0].Timestamp(), Timestamp(2));
  EXPECT_THAT(Values(graph.received("sum")[0].Get<Tensor>()),
              ElementsAre(3, 4, 5, 6));
  ASSERT_EQ(graph.received("product").size(), 1u);
  EXPECT_THAT(Values(graph.received("product")[0].Get<Tensor>()),
              ElementsAre(2, 4, 6, 8));
  // The model has two outputs, so TENSOR:2 never receives a packet.
  EXPECT_TRUE(graph.received("extra").empty());
}

// Two graphs share one cache and one cache key, so the second must reuse the first's runner: the
// delegate is created once yet runs twice. Once the counters' handle closes too, the library must
// be unloaded.
TEST_F(InferenceCalculatorStableTest, CachedRunnerKeepsDelegateForNextGraph) {
  {
    AddDelegate counters(delegate_);
    auto cache = std::make_shared<kavemi::nubrix::Cache>();
    const std::string text =
        Graph("InferenceCalculatorStable",
              StableDelegate(Settings(delegate_)) +
                  " cache_config { cache_key: \"adder\" }");
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      InferenceGraph graph;
      ASSERT_TRUE(graph.Initialize(text, {}, cache).ok());
      ASSERT_TRUE(
          graph.Add("in", TensorsPacket({{1, 2, 3, 4}, {1, 1, 1, 1}}, 1)).ok());
      ASSERT_TRUE(graph.Finish().ok());
      ASSERT_EQ(graph.received("out").size(), 1u);
      EXPECT_THAT(
          Values(graph.received("out")[0].Get<std::vector<Tensor>>()[0]),
          ElementsAre(2, 3, 4, 5));
      // After each run the runner is reported kAvailable in the cache, not held by the finished
      // graph.
      EXPECT_EQ(cache->StateForTest("InferenceCalculatorStable", "adder"),
                kavemi::nubrix::Cache::kAvailable);
    }
    EXPECT_EQ(counters.creates(), 1);
    EXPECT_EQ(counters.invocations(), 2);
    // The cache still holds the runner, and with it one live delegate.
    EXPECT_EQ(counters.live_delegates(), 1);
    // Both graphs are gone, so releasing the cache frees the runner and its delegate.
    cache.reset();
    EXPECT_EQ(counters.live_delegates(), 0);
  }
  // Neither the runner nor the test holds the library any more.
  EXPECT_EQ(dlopen(delegate_.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
}  // namespace orvanta
