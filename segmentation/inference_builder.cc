/*
 * Builds the model-loading and inference parts of a graph. GetModel yields a model side packet,
 * which RunInference then feeds, together with a tensor stream, into an InferenceCalculator.
 */
#include "segmentation/inference_builder.h"

#include <string>

#include "segmentation/content_provider_calculator.pb.h"

namespace kavemi::nubrix {

using ::orvanta::api2::builder::Graph;
using ::orvanta::api2::builder::NodeBase;
using ::orvanta::api2::builder::SideSource;
using ::orvanta::api2::builder::Source;

SideSource<orvanta::TfLiteModelPtr> GetModel(absl::string_view model_path,
                                             Graph& graph) {
  // The model path is stored as the content id. The provider's CONTENT side output feeds the model
  // calculator's MODEL_BLOB.
  NodeBase& content = graph.AddNode("kavemi.nubrix.ContentProviderCalculator");
  content.GetOptions<ContentProviderCalculatorOptions>().set_content_id(
      std::string(model_path));
  NodeBase& model = graph.AddNode("kavemi.nubrix.TfLiteModelCalculator");
  content.SideOut("CONTENT").ConnectTo(model.SideIn("MODEL_BLOB"));
  return model.SideOut("MODEL").Cast<orvanta::TfLiteModelPtr>();
}

Source<std::vector<orvanta::Tensor>> RunInference(
    Source<std::vector<orvanta::Tensor>> tensors,
    SideSource<orvanta::TfLiteModelPtr> model,
    const kavemi::InferenceCalculatorOptions_Delegate* delegate,
    const kavemi::InferenceCalculatorOptions_CacheConfig* cache_config,
    Graph& graph) {
  // Each call adds a fresh op resolver node, wired to the inference node's OP_RESOLVER side input.
  NodeBase& resolver = graph.AddNode("kavemi.nubrix.OpResolverCalculator");
  NodeBase& inference = graph.AddNode("InferenceCalculator");
  // Null leaves the delegate unset in the options. A given one is copied, so the caller's message
  // can go away afterwards.
  if (delegate != nullptr) {
    *inference.GetOptions<kavemi::InferenceCalculatorOptions>()
         .mutable_delegate() = *delegate;
  }
  if (cache_config != nullptr) {
    *inference.GetOptions<kavemi::InferenceCalculatorOptions>()
         .mutable_cache_config() = *cache_config;
  }
  resolver.SideOut("OP_RESOLVER").ConnectTo(inference.SideIn("OP_RESOLVER"));
  model.ConnectTo(inference.SideIn("MODEL"));
  tensors.ConnectTo(inference.In("TENSORS"));
  return inference.Out("TENSORS").Cast<std::vector<orvanta::Tensor>>();
}

Source<std::vector<orvanta::Tensor>> RunInference(
    Source<std::vector<orvanta::Tensor>> tensors,
    SideSource<orvanta::TfLiteModelPtr> model,
    const kavemi::InferenceCalculatorOptions_Delegate* delegate, Graph& graph) {
  // Same as the full form, with no cache configuration.
  return RunInference(tensors, model, delegate, nullptr, graph);
}

}  // namespace kavemi::nubrix
