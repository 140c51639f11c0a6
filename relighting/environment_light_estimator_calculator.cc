// "EnvironmentLightEstimatorCalculator": the CPU road from a face rectangle
// to the light probe and its dominant side, built in code.

#include "relighting/environment_light_estimator_calculator.h"

#include <memory>

#include "absl/status/statusor.h"
#include "calculators/image/scale_image_calculator.pb.h"
#include "calculators/tflite/tflite_converter_calculator.pb.h"
#include "calculators/tflite/tflite_inference_calculator.pb.h"
#include "calculators/util/rect_transformation_calculator.pb.h"
#include "framework/api2/builder.h"
#include "framework/calculator.pb.h"
#include "framework/subgraph.h"
#include "segmentation/environment_light_estimator_calculator.pb.h"

namespace lumora {

using ::orvanta::api2::builder::Graph;
using ::orvanta::api2::builder::NodeBase;
using Intf = EnvironmentLightEstimatorCalculator;

// Expands into a fixed chain: image size, rectangle squared on its long side, crop, 256 x 256
// resize, tensor conversion, model inference, probe decoding and side classification.
class EnvironmentLightEstimatorCalculatorImpl : public orvanta::Subgraph {
 public:
  absl::StatusOr<kavemi::CalculatorGraphConfig> GetConfig(
      orvanta::SubgraphContext* context) override {
    // Only model_path comes from the node options; every other setting in the chain is fixed
    // below.
    const auto& options =
        context
            ->NodeOptions<kavemi::EnvironmentLightEstimatorCalculatorOptions>();
    Graph graph;
    // The one image stream feeds both the size node and the crop.
    auto image = graph.In(Intf::kImageFrameTag);

    NodeBase& properties = graph.AddNode("ImagePropertiesCalculator");
    image.ConnectTo(properties.In("IMAGE_CPU"));

    // Square on the long side, in pixels of the frame.
    NodeBase& square = graph.AddNode("RectTransformationCalculator");
    square.GetOptions<kavemi::RectTransformationCalculatorOptions>()
        .set_square_long(true);
    // Squaring needs the frame size, because a normalised rectangle is squared in pixels, and
    // normalised units differ between width and height on a non-square frame.
    properties.Out("SIZE").ConnectTo(square.In("IMAGE_SIZE"));
    graph.In(Intf::kNormRectTag).ConnectTo(square.In("NORM_RECT"));

    NodeBase& crop = graph.AddNode("ImageCroppingCalculator");
    image.ConnectTo(crop.In("IMAGE"));
    // The crop takes the squared rectangle, not the original one.
    square.Out("").ConnectTo(crop.In("NORM_RECT"));

    NodeBase& scale = graph.AddNode("ScaleImageCalculator");
    auto& scale_options =
        scale.GetOptions<kavemi::ScaleImageCalculatorOptions>();
    scale_options.set_target_width(256);
    scale_options.set_target_height(256);
    // The crop is already square, so turning aspect preservation off only changes the scale, not
    // the proportions.
    scale_options.set_preserve_aspect_ratio(false);
    scale_options.set_algorithm(kavemi::ScaleImageCalculatorOptions::LANCZOS);
    crop.Out("IMAGE").ConnectTo(scale.In(""));

    NodeBase& converter = graph.AddNode("TfLiteConverterCalculator");
    auto* range =
        converter.GetOptions<kavemi::TfLiteConverterCalculatorOptions>()
            .mutable_output_tensor_float_range();
    // The converter maps pixel values into [-0.5, 0.5] before inference.
    range->set_min(-0.5f);
    range->set_max(0.5f);
    scale.Out("").ConnectTo(converter.In("IMAGE"));

    NodeBase& inference = graph.AddNode("TfLiteInferenceCalculator");
    inference.GetOptions<kavemi::TfLiteInferenceCalculatorOptions>()
        .set_model_path(options.model_path());
    converter.Out("TENSORS").ConnectTo(inference.In("TENSORS"));

    NodeBase& probe = graph.AddNode("EnvironmentLightTensorCalculator");
    inference.Out("TENSORS").ConnectTo(probe.In("TENSORS"));
    NodeBase& side = graph.AddNode("DominantLightSideCalculator");
    // The probe stream goes both to the side classifier and out of the graph, so callers receive
    // the probe alongside its side.
    probe.Out(Intf::kProbeTag).ConnectTo(side.In(Intf::kProbeTag));

    probe.Out(Intf::kProbeTag).ConnectTo(graph.Out(Intf::kProbeTag));
    side.Out(Intf::kDominantLightSideTag)
        .ConnectTo(graph.Out(Intf::kDominantLightSideTag));
    // Builds the config from the nodes and connections declared above.
    return graph.GetConfig();
  }
};
// Registered under the interface's name, so any graph that names
// EnvironmentLightEstimatorCalculator expands into this subgraph.
REGISTER_FACTORY_FUNCTION_QUALIFIED(
    ::orvanta::SubgraphRegistry, subgraph_registration,
    EnvironmentLightEstimatorCalculator, [] {
      return std::unique_ptr<::orvanta::Subgraph>(
          new EnvironmentLightEstimatorCalculatorImpl);
    });

}  // namespace lumora
