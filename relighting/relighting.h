#ifndef RELIGHTING_RELIGHTING_H_
#define RELIGHTING_RELIGHTING_H_

// "::kavemi::palvo::Relighting": portrait relighting on the GPU. The person
// is masked onto black at a small size, normals and albedo are inferred
// from that, and the full frame is shaded by a point light. The functions
// below build its parts on a builder graph.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "calculators/tensor/inference_calculator.pb.h"
#include "framework/api2/builder.h"
#include "framework/calculator.pb.h"
#include "framework/subgraph.h"
#include "gpu/gpu_buffer.h"
#include "relighting/tarrow_packet_subsample_calculator.pb.h"
#include "segmentation/lambert_shading_calculator.pb.h"
#include "util/color.pb.h"

namespace kavemi::nubrix {

// Adds a "TarrowPacketSubsampleCalculator" that passes packet `offset` of
// every `factor` packets of `source`.
template <typename T>
orvanta::api2::builder::Source<T> Subsample(
    orvanta::api2::builder::Source<T> source, int factor, int offset,
    orvanta::api2::builder::Graph& graph) {
  orvanta::api2::builder::NodeBase& node =
      graph.AddNode("TarrowPacketSubsampleCalculator");
  auto& options =
      node.GetOptions<kavemi::TarrowPacketSubsampleCalculatorOptions>();
  options.set_subsample_factor(factor);
  options.set_subsample_offset(offset);
  source.ConnectTo(node.In("DATA"));
  return node.Out("DATA").template Cast<T>();
}

}  // namespace kavemi::nubrix

namespace kavemi::palvo {

using GpuSource = orvanta::api2::builder::Source<orvanta::GpuBuffer>;
using FloatSource = orvanta::api2::builder::Source<float>;

struct LightPosition {
  FloatSource x;
  FloatSource y;
  FloatSource z;
};

struct LightColorStreams {
  FloatSource r;
  FloatSource g;
  FloatSource b;
};

// Builds a model's nodes on a source; returns the model's image.
using ModelBuilder = std::function<absl::StatusOr<GpuSource>(
    GpuSource, orvanta::api2::builder::Graph&)>;

class Relighting : public orvanta::Subgraph {
 public:
  absl::StatusOr<kavemi::CalculatorGraphConfig> GetConfig(
      orvanta::SubgraphContext* context) override;

  // The graph inputs "CTRL_COLOR_R", "_G" and "_B", declared only when the
  // node has all three.
  static std::optional<LightColorStreams> GetLightColorStreams(
      const kavemi::CalculatorGraphConfig::Node& node,
      orvanta::api2::builder::Graph& graph);
};

// `image` times the red channel of `mask`, alpha 1, drawn at width x height.
GpuSource OverlayMaskOnBlack(GpuSource image, GpuSource mask, int width,
                             int height, orvanta::api2::builder::Graph& graph);

// The normals and albedo images of `image`, each model with a copy of its
// delegate (none when null); a GPU delegate gets the model's token when the
// token is not empty. With `interleave` the models run on alternate frames
// and each result is repeated until the next.
absl::StatusOr<std::pair<GpuSource, GpuSource>> GetAlbedoAndNormals(
    GpuSource image, absl::string_view normals_path,
    absl::string_view albedo_path,
    const kavemi::InferenceCalculatorOptions_Delegate* normals_delegate,
    const kavemi::InferenceCalculatorOptions_Delegate* albedo_delegate,
    bool interleave, orvanta::api2::builder::Graph& graph,
    absl::string_view normals_token, absl::string_view albedo_token);

// `model_builder` on every packet of `source` when `factor` is 1; else on
// packet `offset` of every `factor`, its latest result repeated at every
// packet of `source`. A factor below 1 is an InvalidArgument error.
absl::StatusOr<GpuSource> SubsampleAndClone(
    GpuSource source, const ModelBuilder& model_builder, int factor, int offset,
    orvanta::api2::builder::Graph& graph);

// Adds a "LambertShadingCalculator" with these options and no other.
orvanta::api2::builder::NodeBase& SetUpLambertNode(
    const kavemi::Color& color, int number_of_lights, float ring_light_radius,
    kavemi::nubrix::LambertShadingCalculatorOptions::DebugMode debug_mode,
    orvanta::api2::builder::Graph& graph);

// The shaded frame: a light of constant `color`.
GpuSource RunLambertShading(
    GpuSource image, GpuSource normals, GpuSource mask,
    std::optional<GpuSource> albedo, const LightPosition& light_position,
    FloatSource intensity, const kavemi::Color& color, int number_of_lights,
    float ring_light_radius, orvanta::api2::builder::Graph& graph,
    kavemi::nubrix::LambertShadingCalculatorOptions::DebugMode debug_mode);
// The same with the colour from three streams.
GpuSource RunLambertShading(
    GpuSource image, GpuSource normals, GpuSource mask,
    std::optional<GpuSource> albedo, const LightPosition& light_position,
    FloatSource intensity, const LightColorStreams& light_color_streams,
    orvanta::api2::builder::Graph& graph,
    kavemi::nubrix::LambertShadingCalculatorOptions::DebugMode debug_mode);

}  // namespace kavemi::palvo

#endif  // RELIGHTING_RELIGHTING_H_
