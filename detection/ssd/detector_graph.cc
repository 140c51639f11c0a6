/*
 * Wires three calculator nodes into a graph that is being built. Each function adds one node,
 * fills in its options proto, connects the given streams to its input ports and returns its output
 * stream cast to a detection list, so one function's result can feed the next. Nothing runs here:
 * the calculators act only when the built graph runs.
 */
#include "detection/ssd/detector_graph.h"

#include "detection/ssd/boxes_and_scores_decoder.pb.h"

namespace kavemi::nubrix {

using ::orvanta::api2::builder::Graph;
using ::orvanta::api2::builder::NodeBase;
using ::orvanta::api2::builder::SideSource;
using ::orvanta::api2::builder::Source;

Source<std::vector<kavemi::Detection>> DecodeBoxesAndScores(
    Source<std::vector<orvanta::Tensor>> tensors,
    SideSource<orvanta::TfLiteModelPtr> model, const SsdModelSpec& spec,
    Graph& graph) {
  NodeBase& node = graph.AddNode("BoxesAndScoresDecoder");
  auto& options = node.GetOptions<BoxesAndScoresDecoderOptions>();
  // The decoder is told the model's input width and height from the spec.
  options.set_input_tensor_width(spec.input_width);
  options.set_input_tensor_height(spec.input_height);
  tensors.ConnectTo(node.In("BOXES_AND_SCORES_TENSORS"));
  model.ConnectTo(node.SideIn("SSD_MODEL"));
  return node.Out("DETECTIONS").Cast<std::vector<kavemi::Detection>>();
}

Source<std::vector<kavemi::Detection>> RunNonMaxSuppression(
    Source<std::vector<kavemi::Detection>> detections,
    float min_suppression_threshold,
    kavemi::NonMaxSuppressionCalculatorOptions::NmsAlgorithm algorithm,
    Graph& graph) {
  NodeBase& node = graph.AddNode("NonMaxSuppressionCalculator");
  auto& options = node.GetOptions<kavemi::NonMaxSuppressionCalculatorOptions>();
  options.set_min_suppression_threshold(min_suppression_threshold);
  // Overlap is always measured as intersection over union; only the threshold and the algorithm
  // change from call to call.
  options.set_overlap_type(
      kavemi::NonMaxSuppressionCalculatorOptions::INTERSECTION_OVER_UNION);
  options.set_algorithm(algorithm);
  // The empty tag addresses the calculator's untagged input and output ports.
  detections.ConnectTo(node.In(""));
  return node.Out("").Cast<std::vector<kavemi::Detection>>();
}

Source<std::vector<kavemi::Detection>> ProjectDetections(
    Source<std::vector<kavemi::Detection>> detections,
    Source<std::array<float, 16>> matrix, Graph& graph) {
  NodeBase& node = graph.AddNode("DetectionProjectionCalculator");
  detections.ConnectTo(node.In("DETECTIONS"));
  // The 16 floats of the projection matrix arrive as a stream, so they can change from packet to
  // packet.
  matrix.ConnectTo(node.In("PROJECTION_MATRIX"));
  return node.Out("DETECTIONS").Cast<std::vector<kavemi::Detection>>();
}

}  // namespace kavemi::nubrix
