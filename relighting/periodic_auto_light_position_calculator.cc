// "::lumora::PeriodicAutoLightPositionCalculator": despite its name a
// subgraph, built in code from the node's options.

#include "relighting/periodic_auto_light_position_calculator.h"

#include <cmath>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "calculators/core/packet_thinner_calculator.pb.h"
#include "calculators/tensor/tensors_to_floats_calculator.pb.h"
#include "framework/calculator.pb.h"
#include "framework/subgraph.h"
#include "gpu/gl_context_options.pb.h"
#include "relighting/periodic_auto_light_position_calculator.pb.h"
#include "segmentation/graph_builder.h"
#include "segmentation/image_tensor_conversion.h"
#include "segmentation/inference_builder.h"
#include "util/task/status_macros.h"

namespace lumora {

using ::orvanta::api2::builder::NodeBase;

// Validates in two steps, first the rate itself and then the microsecond period derived from it;
// either failure is an InvalidArgument status whose message names evaluations_per_second, which
// the tests match on.
absl::StatusOr<int64_t> EvaluationPeriodUs(float evaluations_per_second) {
  // Also refuses NaN.
  if (!(evaluations_per_second > 0)) {
    return absl::InvalidArgumentError(
        absl::StrCat("evaluations_per_second must be above zero, got ",
                     evaluations_per_second));
  }
  // The reciprocal is rounded to float before widening. For 0.2f the float reciprocal is exactly
  // 5.0, giving 5000000 us, while a double reciprocal of 0.2f, whose value is just above 0.2,
  // would be 4999999.93 us and truncate to 4999999.
  const double period =
      1e6 * static_cast<double>(1.0f / evaluations_per_second);
  // 2^63: the first value that leaves int64. Below 1 us the whole number
  // is 0, which the thinner refuses when the graph starts.
  if (!(period < 9223372036854775808.0) || period < 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("evaluations_per_second ", evaluations_per_second,
                     " gives no period of 1 to 2^63 - 1 microseconds"));
  }
  // Truncates toward zero: 0.3f gives 3333333.25 us and so 3333333; 7.0f gives 142857.15 us and so
  // 142857.
  return static_cast<int64_t>(period);
}

// The rate is checked before any node is added, so an invalid rate leaves the graph unchanged.
// `run` must add its nodes to this same graph, because its returned stream is wired into the
// cloner here.
absl::StatusOr<Source<float>> RunAtReducedRate(
    Source<orvanta::GpuBuffer> frames, float rate,
    const std::function<Source<float>(Source<orvanta::GpuBuffer>, Graph&)>& run,
    Graph& graph) {
  ASSIGN_OR_RETURN(const int64_t period, EvaluationPeriodUs(rate));
  NodeBase& thinner = graph.AddNode("PacketThinnerCalculator");
  // The period is in microseconds, for example 142857 for 7 evaluations per second.
  thinner.GetOptions<kavemi::PacketThinnerCalculatorOptions>().set_period(
      period);
  frames.ConnectTo(thinner.In(""));
  // Only the frames are thinned; any other stream that `run` uses, such as the detections, keeps
  // its full rate.
  Source<float> value = run(thinner.Out("").Cast<orvanta::GpuBuffer>(), graph);

  NodeBase& cloner = graph.AddNode("PacketClonerCalculator");
  // Input 0 is the value to repeat and input 1 is the frames stream that sets the output
  // timestamps; the test graph expects this order.
  value.ConnectTo(cloner.In("", 0));
  frames.ConnectTo(cloner.In("", 1));
  return cloner.Out("").Cast<float>();
}

absl::StatusOr<Source<float>> RunAutoLightPositionAtReducedRate(
    Source<orvanta::GpuBuffer> frames, float rate,
    Source<std::vector<kavemi::Detection>> detections,
    absl::string_view model_path,
    const kavemi::InferenceCalculatorOptions::Delegate& delegate,
    Graph& graph) {
  return RunAtReducedRate(
      frames, rate,
      [&](Source<orvanta::GpuBuffer> thinned, Graph& graph) {
        // The lambda captures the arguments by reference; RunAtReducedRate calls it once before
        // returning and keeps no copy, so the referenced detections, path and delegate are still
        // alive when it runs.
        return RunAutoLightOnDetections(thinned, detections, model_path,
                                        delegate, graph);
      },
      graph);
}

Source<float> RunAutoLightOnDetections(
    Source<orvanta::GpuBuffer> frames,
    Source<std::vector<kavemi::Detection>> detections,
    absl::string_view model_path,
    const kavemi::InferenceCalculatorOptions::Delegate& delegate,
    Graph& graph) {
  // No options are set on this converter; its detections arrive at full rate while the frames
  // beside them are thinned.
  NodeBase& to_rect = graph.AddNode("DetectionsToRectsCalculator");
  detections.ConnectTo(to_rect.In("DETECTIONS"));
  return RunAutoLightPosition(
      frames, to_rect.Out("NORM_RECT").Cast<orvanta::NormalizedRect>(),
      model_path, delegate, graph);
}

Source<float> RunAutoLightPosition(
    Source<orvanta::GpuBuffer> frames, Source<orvanta::NormalizedRect> face,
    absl::string_view model_path,
    const kavemi::InferenceCalculatorOptions::Delegate& delegate,
    Graph& graph) {
  // Pads outside the frame with zeros and keeps the crop's aspect ratio; as the test graph shows,
  // this is the only node that receives the builder's GPU origin.
  kavemi::nubrix::TensorsAndMatrix crop = kavemi::nubrix::ConvertImageToTensor(
      frames, face, /*output_size=*/{256, 256}, /*range=*/{-0.5f, 0.5f},
      kavemi::nubrix::Border::kZero, /*keep_aspect_ratio=*/true, graph);
  // The probe comes back untyped and is wired to the next node by tag only.
  Source<> probe = RunEnvironmentLightEstimationOnGpu(crop.tensors, model_path,
                                                      delegate, graph);

  NodeBase& side = graph.AddNode("DominantLightSideCalculator");
  probe.ConnectTo(side.In("HDR_PROBE_IMAGE"));
  NodeBase& position = graph.AddNode("AutoLightPositionCalculator");
  side.Out("DOMINANT_LIGHT_SIDE").ConnectTo(position.In("DOMINANT_LIGHT_SIDE"));
  // Only the X output is returned; the dominant side stays internal to the chain.
  return position.Out("X").Cast<float>();
}

Source<> RunEnvironmentLightEstimationOnGpu(
    Source<std::vector<orvanta::Tensor>> tensors, absl::string_view model_path,
    const kavemi::InferenceCalculatorOptions::Delegate& delegate,
    Graph& graph) {
  // Adds the model-loading nodes, which per the test graph provide the model and op resolver to
  // inference as side packets, not streams.
  auto model = kavemi::nubrix::GetModel(model_path, graph);
  Source<std::vector<orvanta::Tensor>> output =
      kavemi::nubrix::RunInference(tensors, model, &delegate, graph);

  NodeBase& to_floats = graph.AddNode("TensorsToFloatsCalculator");
  // NONE passes the model's raw outputs on as floats, with no activation applied.
  to_floats.GetOptions<kavemi::TensorsToFloatsCalculatorOptions>()
      .set_activation(kavemi::TensorsToFloatsCalculatorOptions::NONE);
  output.ConnectTo(to_floats.In("TENSORS"));
  NodeBase& probe = graph.AddNode("EnvironmentLightTensorCalculator");
  to_floats.Out("FLOATS").ConnectTo(probe.In("FLOATS"));
  return probe.Out("HDR_PROBE_IMAGE");
}

class PeriodicAutoLightPositionCalculator : public orvanta::Subgraph {
 public:
  absl::StatusOr<kavemi::CalculatorGraphConfig> GetConfig(
      orvanta::SubgraphContext* context) override {
    const auto& options =
        context
            ->NodeOptions<kavemi::PeriodicAutoLightPositionCalculatorOptions>();
    kavemi::nubrix::GraphBuilder graph(options.gpu_origin());
    // The GL context options are set before any node is added; the test expects them on all twelve
    // expanded nodes.
    if (kavemi::nubrix::HasGlContextOptions(context->GetNode())) {
      graph.SetGlContextOptions(
          context->NodeOptions<kavemi::GlContextOptions>());
    }
    Source<orvanta::GpuBuffer> frames =
        graph.In("INPUT_IMAGE").Cast<orvanta::GpuBuffer>();
    Source<std::vector<kavemi::Detection>> detections =
        graph.In("DETECTIONS").Cast<std::vector<kavemi::Detection>>();
    // An empty delegate when absent: the inference node always gets one.
    const kavemi::InferenceCalculatorOptions::Delegate delegate =
        options.inference_delegate();
    // In the tests a model path reaches the content provider node unchanged as its content id.
    const std::string model_path =
        kavemi::nubrix::ResolvePath(*context, options.model_path());
    // Errors such as an invalid rate keep their status code and gain the subgraph's name in their
    // message.
    ASSIGN_OR_RETURN(Source<float> x,
                     RunAutoLightPositionAtReducedRate(
                         frames, options.evaluations_per_second(), detections,
                         model_path, delegate, graph),
                     _ << "in PeriodicAutoLightPositionCalculator");
    x.ConnectTo(graph.Out("X_COORDINATE"));
    return graph.Build();
  }
};
REGISTER_SUBGRAPH(::lumora::PeriodicAutoLightPositionCalculator);

}  // namespace lumora
