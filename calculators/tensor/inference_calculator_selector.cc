// "InferenceCalculator": replaces the node by the first registered inference
// calculator that suits its delegate options.
//
// In a program that links no GPU inference calculator, a node that asks for
// the GPU lands on "InferenceCalculatorCpu"; the selector then says so once
// and hands the CPU calculator XNNPACK settings instead of the GPU ones,
// which it would refuse.
//
// A node that asks a GL calculator for OpenCL on a system without OpenCL
// would fail to open; the selector runs it on OpenGL instead, without the
// caches that serve OpenCL only, and says so once.

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "calculators/tensor/inference_calculator.pb.h"
#include "compat/log/log.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_base.h"
#include "framework/subgraph.h"
#include "framework/tool/subgraph_expansion.h"
#include "google/protobuf/any.pb.h"
#include "util/tflite/opencl_on_opengl.h"

namespace orvanta {
namespace api2 {
namespace {

using ::kavemi::CalculatorGraphConfig;
using ::kavemi::InferenceCalculatorOptions;
using Gpu = InferenceCalculatorOptions::Delegate::Gpu;

// A node asks for the GPU when it names no delegate or the `gpu` one.
bool RequestsGpu(const InferenceCalculatorOptions& options) {
  return !options.has_delegate() || options.delegate().has_gpu();
}

std::vector<std::string> CandidateSuffixes(
    const InferenceCalculatorOptions& options) {
  std::vector<std::string> suffixes;
  if (options.has_delegate() && options.delegate().has_stable()) {
    suffixes.push_back("Stable");
  }
  if (options.has_delegate() && options.delegate().has_quorlan()) {
    suffixes.push_back("Quorlan");
  }
  if (RequestsGpu(options)) {
    const Gpu& gpu = options.delegate().gpu();
    switch (gpu.api()) {
      case Gpu::SORVANE_WEBGPU:
        suffixes.push_back("SorvaneWebGpu");
        break;
      case Gpu::SORVANE_OPENGL:
        suffixes.push_back("SorvaneOpenGl");
        break;
      case Gpu::SORVANE_VULKAN:
        suffixes.push_back("SorvaneVulkan");
        break;
      default:
        break;
    }
    suffixes.push_back("SorvaneWebGl");
    suffixes.push_back("Metal");
    const bool tflite_gpu_api = gpu.api() == Gpu::ANY ||
                                gpu.api() == Gpu::OPENGL ||
                                gpu.api() == Gpu::OPENCL;
    if (tflite_gpu_api && gpu.use_advanced_gpu_api()) {
      suffixes.push_back("GlAdvanced");
      suffixes.push_back("Gl");
    } else {
      suffixes.push_back("Gl");
      suffixes.push_back("GlAdvanced");
    }
  }
  suffixes.push_back("Cpu");
  suffixes.push_back("Xnnpack");
  return suffixes;
}

// What the log lines call the node's model.
std::string ModelDescription(const CalculatorGraphConfig::Node& node,
                             const InferenceCalculatorOptions& options) {
  if (options.has_model_path()) return "model " + options.model_path();
  if (node.output_stream_size() > 0) {
    return "output_stream " + node.output_stream(0);
  }
  return "output_stream (none)";
}

int CpuFallbackThreads(const InferenceCalculatorOptions& options) {
  if (options.cpu_num_thread() > 0) return options.cpu_num_thread();
  constexpr int kMaxThreads = 4;
  const int processors =
      std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  return std::min(kMaxThreads, processors);
}

// Stores `options` where the node keeps its inference options: the
// extension when it has one, else one `node_options` entry.
void SetOptions(const InferenceCalculatorOptions& options,
                CalculatorGraphConfig::Node* node) {
  if (node->has_options() &&
      node->options().HasExtension(InferenceCalculatorOptions::ext)) {
    *node->mutable_options()->MutableExtension(
        InferenceCalculatorOptions::ext) = options;
    return;
  }
  auto* node_options = node->mutable_node_options();
  node_options->erase(
      std::remove_if(node_options->begin(), node_options->end(),
                     [](const google::protobuf::Any& any) {
                       return any.Is<InferenceCalculatorOptions>();
                     }),
      node_options->end());
  node_options->Add()->PackFrom(options);
}

// Whether the GL calculator `suffix` names is asked for OpenCL.
bool AsksGlForOpenCl(const std::string& suffix,
                     const InferenceCalculatorOptions& options) {
  return (suffix == "Gl" || suffix == "GlAdvanced") && RequestsGpu(options) &&
         options.delegate().gpu().api() == Gpu::OPENCL;
}

}  // namespace

class InferenceCalculatorSelectorImpl : public Subgraph {
 public:
  absl::StatusOr<CalculatorGraphConfig> GetConfig(
      const CalculatorGraphConfig::Node& subgraph_node) override {
    const auto options =
        Subgraph::GetOptions<InferenceCalculatorOptions>(subgraph_node);
    for (const std::string& suffix : CandidateSuffixes(options)) {
      const std::string calculator = "InferenceCalculator" + suffix;
      if (!CalculatorBaseRegistry::functions()->IsRegistered(calculator)) {
        continue;
      }
      VLOG(1) << "Using " << suffix << " for InferenceCalculator with "
              << ModelDescription(subgraph_node, options);
      CalculatorGraphConfig::Node node = subgraph_node;
      node.set_calculator(calculator);
      if (suffix == "Cpu" && RequestsGpu(options)) {
        LOG(WARNING) << "No GPU inference calculator is available; running "
                     << ModelDescription(subgraph_node, options)
                     << " on the CPU (requested api "
                     << Gpu::Api_Name(options.delegate().gpu().api()) << ")";
        InferenceCalculatorOptions cpu_options = options;
        cpu_options.mutable_delegate()->mutable_xnnpack()->set_num_threads(
            CpuFallbackThreads(options));
        SetOptions(cpu_options, &node);
      } else if (::tflite::gpu::OpenClRequestRunsOnOpenGl(
                     AsksGlForOpenCl(suffix, options),
                     ModelDescription(subgraph_node, options))) {
        InferenceCalculatorOptions gl_options = options;
        Gpu* gpu = gl_options.mutable_delegate()->mutable_gpu();
        gpu->set_api(Gpu::OPENGL);
        gpu->clear_cached_kernel_path();
        gpu->clear_serialized_model_dir();
        SetOptions(gl_options, &node);
      }
      return tool::MakeSingleNodeGraph(std::move(node));
    }
    return absl::UnimplementedError("no implementation available");
  }
};

}  // namespace api2
}  // namespace orvanta

REGISTER_FACTORY_FUNCTION_QUALIFIED(
    ::orvanta::SubgraphRegistry, subgraph_registration, InferenceCalculator,
    [] {
      return std::unique_ptr<::orvanta::Subgraph>(
          new ::orvanta::api2::InferenceCalculatorSelectorImpl);
    });
