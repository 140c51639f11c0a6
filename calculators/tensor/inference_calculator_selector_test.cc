// The selector on its own: every implementation it may pick is a stand-in
// registered by the test, so the whole candidate order can be walked.

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "base/captured_log.h"
#include "calculators/tensor/inference_calculator.pb.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_base.h"
#include "framework/deps/registration_token.h"
#include "framework/subgraph.h"
#include "framework/tool/subgraph_expansion.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "sorvane/cl/api.h"

namespace orvanta {
namespace {

using ::kavemi::CalculatorGraphConfig;
using ::kavemi::InferenceCalculatorOptions;
using ::testing::ElementsAreArray;

// Never instantiated: the tests only expand configurations.
class StandInCalculator : public CalculatorBase {
 public:
  // Accepts any contract, so the registry gets a complete calculator type to build a factory for;
  // the selector only asks whether the name is registered.
  static absl::Status GetContract(CalculatorContract*) {
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext*) override { return absl::OkStatus(); }
};

// Must list every suffix that CandidateSuffixes can return: a suffix left out here is never
// registered, so the selector skips it and the walked order in TriesCandidatesInOrder loses it.
const char* const kAllSuffixes[] = {
    "Stable",        "Quorlan",      "SorvaneWebGpu", "SorvaneOpenGl",
    "SorvaneVulkan", "SorvaneWebGl", "Metal",         "Gl",
    "GlAdvanced",    "Cpu",          "Xnnpack"};

// Registers a stand-in for "InferenceCalculator" + each suffix; unregisters
// whatever is left on destruction.
class StandIns {
 public:
  // Registers "InferenceCalculator" plus each suffix and keeps the token under the bare suffix,
  // which is the key that Remove and the tests use.
  StandIns() {
    for (const char* suffix : kAllSuffixes) {
      tokens_.emplace(
          suffix,
          CalculatorBaseRegistry::Register(
              std::string("InferenceCalculator") + suffix, [] {
                return std::unique_ptr<internal::CalculatorBaseFactory>(
                    new internal::CalculatorBaseFactoryFor<StandInCalculator>);
              }));
    }
  }
  // Runs at the end of each test case's scope, so every case starts with the full set registered
  // again.
  ~StandIns() {
    for (auto& [suffix, token] : tokens_) token.Unregister();
  }
  // `at` throws std::out_of_range for a suffix that is not in kAllSuffixes; the token stays in the
  // map after unregistering.
  void Remove(const std::string& suffix) { tokens_.at(suffix).Unregister(); }

 private:
  std::map<std::string, RegistrationToken> tokens_;
};

// Builds a one-node graph whose node carries `options` as the InferenceCalculatorOptions
// extension; the text is spliced into the raw string and "} } }" closes the extension, `options`
// and `node`. EXPECT_TRUE is used instead of ASSERT_TRUE because this function returns a value.
CalculatorGraphConfig GraphWithNode(const std::string& options) {
  CalculatorGraphConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"pb(
            input_stream: "in"
            output_stream: "out"
            node { calculator: "InferenceCalculator" input_stream: "TENSORS:in"
                   output_stream: "TENSORS:out"
                   input_side_packet: "MODEL:model"
                   options {
                     [kavemi.InferenceCalculatorOptions.ext] {)pb" +
          options + "} } }",
      &config));
  return config;
}

// Runs subgraph expansion, which calls the selector's GetConfig, and passes its error through
// unchanged, e.g. UnimplementedError when no candidate is registered; otherwise it requires
// exactly one resulting node.
absl::StatusOr<CalculatorGraphConfig::Node> Expand(const std::string& options) {
  CalculatorGraphConfig config = GraphWithNode(options);
  absl::Status status = tool::ExpandSubgraphs(&config);
  if (!status.ok()) return status;
  if (config.node_size() != 1) return absl::InternalError("not one node");
  return config.node(0);
}

// Walks the candidate list: expand, record the chosen suffix, unregister it and expand again until
// nothing is left. Example: with empty options there is no delegate, so it counts as a GPU request
// and the walk yields SorvaneWebGl, Metal, Gl, GlAdvanced, Cpu, Xnnpack; advanced GPU with OPENCL
// swaps Gl and GlAdvanced.
TEST(InferenceCalculatorSelectorTest, TriesCandidatesInOrder) {
  struct Case {
    const char* options;
    std::vector<std::string> order;
  };
  for (const Case& c : std::vector<Case>{
           {"",
            {"SorvaneWebGl", "Metal", "Gl", "GlAdvanced", "Cpu", "Xnnpack"}},
           {"delegate { gpu { use_advanced_gpu_api: true api: OPENCL } }",
            {"SorvaneWebGl", "Metal", "GlAdvanced", "Gl", "Cpu", "Xnnpack"}},
           {"delegate { gpu { use_advanced_gpu_api: true } }",
            {"SorvaneWebGl", "Metal", "GlAdvanced", "Gl", "Cpu", "Xnnpack"}},
           {"delegate { gpu { use_advanced_gpu_api: true api: SORVANE_VULKAN } "
            "}",
            {"SorvaneVulkan", "SorvaneWebGl", "Metal", "Gl", "GlAdvanced",
             "Cpu", "Xnnpack"}},
           {"delegate { gpu { api: SORVANE_WEBGPU } }",
            {"SorvaneWebGpu", "SorvaneWebGl", "Metal", "Gl", "GlAdvanced",
             "Cpu", "Xnnpack"}},
           {"delegate { gpu { api: SORVANE_OPENGL } }",
            {"SorvaneOpenGl", "SorvaneWebGl", "Metal", "Gl", "GlAdvanced",
             "Cpu", "Xnnpack"}},
           {"delegate { stable { settings_file: \"s.json\" } }",
            {"Stable", "Cpu", "Xnnpack"}},
           {"delegate { quorlan {} }", {"Quorlan", "Cpu", "Xnnpack"}},
           {"delegate { xnnpack {} }", {"Cpu", "Xnnpack"}},
           {"delegate { tflite {} }", {"Cpu", "Xnnpack"}},
           {"delegate { nnapi {} }", {"Cpu", "Xnnpack"}},
       }) {
    SCOPED_TRACE(c.options);
    StandIns stand_ins;
    std::vector<std::string> chosen;
    while (true) {
      absl::StatusOr<CalculatorGraphConfig::Node> node = Expand(c.options);
      if (!node.ok()) {
        // The walk must end on the selector's own "no implementation" error; any other failure
        // status fails the case.
        EXPECT_EQ(node.status(),
                  absl::UnimplementedError("no implementation available"));
        break;
      }
      ASSERT_TRUE(absl::StartsWith(node->calculator(), "InferenceCalculator"));
      // 19 is the length of "InferenceCalculator", so this keeps only the suffix, e.g.
      // "GlAdvanced".
      chosen.push_back(node->calculator().substr(19));
      // Unregistering the pick forces the next expansion onto the next candidate.
      stand_ins.Remove(chosen.back());
      // Stops a selector that keeps returning calculators from looping past the expected count.
      ASSERT_LE(chosen.size(), c.order.size());
    }
    EXPECT_THAT(chosen, ElementsAreArray(c.order));
  }
}

// With SorvaneWebGl and Metal gone, an OPENGL request without the advanced API picks Gl first. It
// takes neither the CPU nor the OpenCL rewrite, so the node must match the input except for the
// calculator; the name is copied from the result because expansion may set one.
TEST(InferenceCalculatorSelectorTest, KeepsTheNodeExceptItsCalculator) {
  StandIns stand_ins;
  stand_ins.Remove("SorvaneWebGl");
  stand_ins.Remove("Metal");
  const std::string options =
      "model_path: \"m.tflite\" delegate { gpu { api: OPENGL } }";
  absl::StatusOr<CalculatorGraphConfig::Node> node = Expand(options);
  ASSERT_TRUE(node.ok()) << node.status();
  CalculatorGraphConfig::Node expected = GraphWithNode(options).node(0);
  expected.set_calculator("InferenceCalculatorGl");
  expected.set_name(node->name());
  EXPECT_EQ(node->DebugString(), expected.DebugString());
}

// Mirrors CpuFallbackThreads when cpu_num_thread is not positive: e.g. 8 hardware threads give 4,
// and a hardware_concurrency of 0 gives 1.
int DefaultFallbackThreads() {
  return std::min(
      4, std::max(1, static_cast<int>(std::thread::hardware_concurrency())));
}

// Expands a node with `options`: one `calculator` node whose delegate is
// `delegate` (text).
void ExpectExpansion(const std::string& options, const std::string& calculator,
                     const std::string& delegate) {
  // Reads the options back through Subgraph::GetOptions, so it finds them whether the selector
  // left them in the extension or in node_options. Both sides are compared as DebugString of
  // parsed messages, so the order of fields in the text does not matter.
  absl::StatusOr<CalculatorGraphConfig::Node> node = Expand(options);
  ASSERT_TRUE(node.ok()) << node.status();
  EXPECT_EQ(node->calculator(), calculator);
  InferenceCalculatorOptions::Delegate expected;
  ASSERT_TRUE(
      google::protobuf::TextFormat::ParseFromString(delegate, &expected));
  EXPECT_EQ(Subgraph::GetOptions<InferenceCalculatorOptions>(*node)
                .delegate()
                .DebugString(),
            expected.DebugString());
}

// Removes every GPU suffix the cases can reach, SorvaneVulkan included for the Vulkan case, so a
// GPU request falls to Cpu. mutable_xnnpack replaces the gpu member of the delegate oneof, so the
// expected delegate holds only xnnpack. cpu_num_thread 7 is kept, while 0 fails the positive check
// and gets the default count.
TEST(InferenceCalculatorSelectorTest, CpuFallbackGetsXnnpackSettings) {
  StandIns stand_ins;
  for (const char* gpu_suffix :
       {"SorvaneWebGl", "Metal", "Gl", "GlAdvanced", "SorvaneVulkan"}) {
    stand_ins.Remove(gpu_suffix);
  }
  struct Case {
    const char* options;
    const char* calculator;
    std::string delegate;
  };
  const std::string fallback =
      "xnnpack { num_threads: " + std::to_string(DefaultFallbackThreads()) +
      " }";
  for (const Case& c : std::vector<Case>{
           {"", "InferenceCalculatorCpu", fallback},
           {"delegate { gpu { use_advanced_gpu_api: true api: OPENCL } }",
            "InferenceCalculatorCpu", fallback},
           {"cpu_num_thread: 7 delegate { gpu {} }", "InferenceCalculatorCpu",
            "xnnpack { num_threads: 7 }"},
           {"cpu_num_thread: 0 delegate { gpu { api: SORVANE_VULKAN } }",
            "InferenceCalculatorCpu", fallback},
           // Not a GPU request: left as it is.
           {"delegate { tflite {} }", "InferenceCalculatorCpu", "tflite { }"},
           {"delegate { stable { settings_file: \"s.json\" } }",
            "InferenceCalculatorStable",
            "stable { settings_file: \"s.json\" }"},
       }) {
    SCOPED_TRACE(c.options);
    ExpectExpansion(c.options, c.calculator, c.delegate);
  }
}

// The options arrive as a node_options Any, not the extension, so SetOptions must drop that Any
// and append the rewritten one: the node ends with no `options` and exactly one entry. There is no
// delegate, so this is a GPU request, and cpu_num_thread 2 becomes xnnpack num_threads 2.
TEST(InferenceCalculatorSelectorTest, FallbackRewritesNodeOptionsInPlace) {
  StandIns stand_ins;
  for (const char* gpu_suffix : {"SorvaneWebGl", "Metal", "Gl", "GlAdvanced"}) {
    stand_ins.Remove(gpu_suffix);
  }
  CalculatorGraphConfig config;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"pb(
        node {
          calculator: "InferenceCalculator"
          input_stream: "TENSORS:in"
          output_stream: "TENSORS:out"
          node_options {
            [type.googleapis.com/kavemi.InferenceCalculatorOptions] {
              model_path: "m.tflite"
              cpu_num_thread: 2
            }
          }
        }
      )pb",
      &config));
  ASSERT_TRUE(tool::ExpandSubgraphs(&config).ok());
  ASSERT_EQ(config.node_size(), 1);
  const CalculatorGraphConfig::Node& node = config.node(0);
  EXPECT_FALSE(node.has_options());
  ASSERT_EQ(node.node_options_size(), 1);
  InferenceCalculatorOptions options;
  ASSERT_TRUE(node.node_options(0).UnpackTo(&options));
  EXPECT_EQ(options.model_path(), "m.tflite");
  EXPECT_EQ(options.delegate().xnnpack().num_threads(), 2);
}

// Makes OpenCL available while alive, through the stand-in's test seam.
class OpenClAvailable {
 public:
  // Only the presence of a factory matters here: the assertion before each expansion checks that
  // IsOpenClAvailable turns true while this object lives. The factory's error result is never
  // produced by expansion.
  OpenClAvailable() {
    ::sorvane::cl::SetEnvironmentFactoryForTesting(
        [](const ::sorvane::cl::InferenceEnvironmentOptions&,
           std::unique_ptr<::sorvane::cl::InferenceEnvironment>*,
           ::sorvane::cl::InferenceEnvironmentProperties*) {
          return absl::UnimplementedError("never created here");
        });
  }
  // Clearing with an empty function makes OpenCL unavailable again for later cases.
  ~OpenClAvailable() { ::sorvane::cl::SetEnvironmentFactoryForTesting({}); }
};

// An OPENCL request to a GL calculator without OpenCL is rewritten to OPENGL; cached_kernel_path
// and serialized_model_dir are cleared, while use_advanced_gpu_api and model_token stay. When both
// GL calculators are gone, Cpu takes the CPU branch first, so only the CPU line is logged. A
// request naming no api is not OPENCL and stays untouched.
TEST(InferenceCalculatorSelectorTest, OpenClRequestsRunOnOpenGlWithoutOpenCl) {
  const std::string opencl =
      "model_path: \"m.tflite\" delegate { gpu { use_advanced_gpu_api: true "
      "api: OPENCL cached_kernel_path: \"/k\" serialized_model_dir: \"/s\" "
      "model_token: \"t\" } }";
  const std::string on_opengl =
      "gpu { use_advanced_gpu_api: true api: OPENGL model_token: \"t\" }";
  const std::string as_asked =
      "gpu { use_advanced_gpu_api: true api: OPENCL cached_kernel_path: "
      "\"/k\" serialized_model_dir: \"/s\" model_token: \"t\" }";
  const std::string opencl_line =
      "OpenCL is not available; running model m.tflite on OpenGL (requested "
      "api OPENCL)";
  const std::string fallback_line =
      "No GPU inference calculator is available; running model m.tflite on "
      "the CPU (requested api OPENCL)";
  struct Case {
    const char* name;
    std::string options;
    std::vector<std::string> removed;
    bool opencl_available;
    const char* calculator;
    std::string delegate;
    std::vector<std::string> warnings;
  };
  for (const Case& c : std::vector<Case>{
           {"advanced GL without OpenCL",
            opencl,
            {},
            false,
            "InferenceCalculatorGlAdvanced",
            on_opengl,
            {opencl_line}},
           {"GL without OpenCL",
            opencl,
            {"GlAdvanced"},
            false,
            "InferenceCalculatorGl",
            on_opengl,
            {opencl_line}},
           {"advanced GL with OpenCL",
            opencl,
            {},
            true,
            "InferenceCalculatorGlAdvanced",
            as_asked,
            {}},
           {"CPU fallback keeps its own line",
            opencl,
            {"GlAdvanced", "Gl"},
            false,
            "InferenceCalculatorCpu",
            "xnnpack { num_threads: " +
                std::to_string(DefaultFallbackThreads()) + " }",
            {fallback_line}},
           {"OpenGL asked",
            "delegate { gpu { api: OPENGL } }",
            {},
            false,
            "InferenceCalculatorGl",
            "gpu { api: OPENGL }",
            {}},
           {"any api asked",
            "delegate { gpu { cached_kernel_path: \"/k\" } }",
            {},
            false,
            "InferenceCalculatorGl",
            "gpu { cached_kernel_path: \"/k\" }",
            {}},
       }) {
    SCOPED_TRACE(c.name);
    StandIns stand_ins;
    // Without these two, Gl and GlAdvanced are the first GPU candidates the cases can reach.
    for (const char* unusable : {"SorvaneWebGl", "Metal"}) {
      stand_ins.Remove(unusable);
    }
    for (const std::string& suffix : c.removed) stand_ins.Remove(suffix);
    // Held by pointer so that OpenCL availability is installed only for cases that ask for it, and
    // removed when the case ends.
    std::unique_ptr<OpenClAvailable> available;
    if (c.opencl_available) available = std::make_unique<OpenClAvailable>();
    // Makes sure the environment matches the case before expansion, so a wrong warning list points
    // at the selector.
    ASSERT_EQ(::sorvane::cl::IsOpenClAvailable(), c.opencl_available);

    // Captures only this expansion's log; lines starting with "W " are warnings, and the
    // exact-list match below checks that each message appears once.
    base::CapturedLog log;
    ExpectExpansion(c.options, c.calculator, c.delegate);
    std::vector<std::string> warnings;
    for (const std::string& line : log.lines()) {
      if (absl::StartsWith(line, "W ")) warnings.push_back(line.substr(2));
    }
    EXPECT_THAT(warnings, ElementsAreArray(c.warnings));
  }
}

}  // namespace
}  // namespace orvanta
