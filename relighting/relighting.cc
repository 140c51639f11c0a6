/*
 * Expands the Relighting node into a GPU graph. The input image is drawn onto black through the
 * mask's red channel at 256 x 144, and two models, both built through RunNormalsDetection, turn
 * that small image into normals and albedo. A LambertShadingCalculator then shades the
 * full-resolution image with those maps, the mask, and the light position and intensity streams.
 * With interleaving, each model runs on every second frame, one frame apart from the other, and a
 * cloner repeats its latest image at every frame. The light colour comes from three control
 * streams when the node has all of them, otherwise from the options' constant colour.
 */
#include "relighting/relighting.h"

#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gpu/gl_context_options.pb.h"
#include "relighting/gl_shader_calculator.pb.h"
#include "relighting/normals.h"
#include "relighting/relighting.pb.h"
#include "segmentation/graph_builder.h"
#include "util/task/status_macros.h"

namespace kavemi::palvo {
namespace {

using ::kavemi::nubrix::LambertShadingCalculatorOptions;
using ::orvanta::api2::builder::Graph;
using ::orvanta::api2::builder::NodeBase;
using Delegate = ::kavemi::InferenceCalculatorOptions_Delegate;

// The masked image is drawn at this size, so it is the size both models receive; shading itself
// works on the full frame.
constexpr int kModelInputWidth = 256;
constexpr int kModelInputHeight = 144;
// This ring light radius is used by both shading variants, whichever colour source is chosen.
constexpr float kRingLightRadius = 0.1f;

// The foreground (texture0) scaled by the mask's red channel (texture1).
constexpr char kOverlayMaskOnBlackShader[] = R"(
DEFAULT_PRECISION(highp, float)
varying mediump vec2 sample_coordinate;
uniform sampler2D texture0;
uniform sampler2D texture1;

void main() {
  vec3 foreground = texture2D(texture0, sample_coordinate).rgb;
  float mask = texture2D(texture1, sample_coordinate).r;
  gl_FragColor = vec4(mix(vec3(0.0), foreground, mask), 1.0);
}
)";

// A copy of `delegate` (empty when null) carrying `token` when it is a GPU
// delegate and the token is not empty.
Delegate WithModelToken(const Delegate* delegate, absl::string_view token) {
  // Starting from a default message makes a null delegate yield an empty delegate rather than a
  // dereference.
  Delegate copy;
  if (delegate != nullptr) copy = *delegate;
  // The token goes only into a GPU delegate: an empty or CPU delegate is returned unchanged, and
  // an empty token leaves any model_token already in the copy as it was.
  if (copy.has_gpu() && !token.empty()) {
    copy.mutable_gpu()->set_model_token(std::string(token));
  }
  return copy;
}

ModelBuilder NormalsModel(absl::string_view path, const Delegate& delegate) {
  // The lambda captures its own copies of the path and delegate, so the builder stays valid after
  // the caller's string_view and delegate are gone; the pointer passed below points at the
  // captured copy.
  return [path = std::string(path), delegate](
             GpuSource image, Graph& graph) -> absl::StatusOr<GpuSource> {
    // Both the normals and the albedo model go through this call; only the path and delegate
    // differ.
    return kavemi::nubrix::RunNormalsDetection(
        image, path, &delegate, /*use_optimal_output_size=*/true, graph);
  };
}

// Wires the inputs both shading variants share, in the node's order.
void ConnectShadingInputs(NodeBase& node, GpuSource image, GpuSource normals,
                          GpuSource mask,
                          const std::optional<GpuSource>& albedo,
                          const LightPosition& light_position) {
  image.ConnectTo(node.In("IMAGE"));
  normals.ConnectTo(node.In("NORMALS"));
  mask.ConnectTo(node.In("MASK"));
  // ALBEDO is the only optional input: without a value the node gets no ALBEDO stream at all,
  // while the three light coordinates are always connected.
  if (albedo.has_value()) albedo->ConnectTo(node.In("ALBEDO"));
  light_position.x.ConnectTo(node.In("LIGHTX"));
  light_position.y.ConnectTo(node.In("LIGHTY"));
  light_position.z.ConnectTo(node.In("LIGHTZ"));
}

GpuSource ShadingOutput(NodeBase& node) {
  return node.Out("OUTPUT").Cast<orvanta::GpuBuffer>();
}

}  // namespace

GpuSource OverlayMaskOnBlack(GpuSource image, GpuSource mask, int width,
                             int height, Graph& graph) {
  // The output size is fixed by width and height rather than taken from the inputs.
  NodeBase& node = graph.AddNode("GlShaderCalculator");
  auto& options = node.GetOptions<kavemi::GlShaderCalculatorOptions>();
  options.set_output_width(width);
  options.set_output_height(height);
  options.set_append_orvanta_shader_preambles(true);
  options.set_fragment_source(kOverlayMaskOnBlackShader);
  image.ConnectTo(node.In("INPUT_BUFFER", 0));
  mask.ConnectTo(node.In("INPUT_BUFFER", 1));
  return node.Out("OUTPUT").Cast<orvanta::GpuBuffer>();
}

absl::StatusOr<GpuSource> SubsampleAndClone(GpuSource source,
                                            const ModelBuilder& model_builder,
                                            int factor, int offset,
                                            Graph& graph) {
  // The factor is checked before any node is added, so a factor of 0 or less returns
  // InvalidArgument with the graph unchanged.
  if (factor < 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("Subsample factor must be at least 1, got ", factor));
  }
  // With factor 1 the model sees every frame directly, no subsample or cloner node is added, and
  // offset is ignored.
  if (factor == 1) return model_builder(source, graph);
  // For example, with factor 2 and offset 1 the model sees packets 1, 3, 5 and so on of `source`.
  GpuSource subsampled =
      kavemi::nubrix::Subsample(source, factor, offset, graph);
  ASSIGN_OR_RETURN(GpuSource out, model_builder(subsampled, graph));
  // The latest model output at the timestamp of every source packet.
  NodeBase& cloner = graph.AddNode("PacketClonerCalculator");
  // Input 0 is the model output to repeat and input 1 is the source that sets the output
  // timestamps.
  out.ConnectTo(cloner.In("", 0));
  source.ConnectTo(cloner.In("", 1));
  return cloner.Out("", 0).Cast<orvanta::GpuBuffer>();
}

absl::StatusOr<std::pair<GpuSource, GpuSource>> GetAlbedoAndNormals(
    GpuSource image, absl::string_view normals_path,
    absl::string_view albedo_path, const Delegate* normals_delegate,
    const Delegate* albedo_delegate, bool interleave, Graph& graph,
    absl::string_view normals_token, absl::string_view albedo_token) {
  // Each model gets its own copy, so the normals token never reaches the albedo delegate, even
  // when both pointers name the same delegate.
  const Delegate normals_copy = WithModelToken(normals_delegate, normals_token);
  const Delegate albedo_copy = WithModelToken(albedo_delegate, albedo_token);
  // Factor 2 with offsets 0 and 1 puts the two models on alternate frames, normals on even packets
  // and albedo on odd ones; without interleaving both run on every packet.
  const int factor = interleave ? 2 : 1;
  ASSIGN_OR_RETURN(
      GpuSource normals,
      SubsampleAndClone(image, NormalsModel(normals_path, normals_copy), factor,
                        /*offset=*/0, graph));
  ASSIGN_OR_RETURN(
      GpuSource albedo,
      SubsampleAndClone(image, NormalsModel(albedo_path, albedo_copy), factor,
                        /*offset=*/interleave ? 1 : 0, graph));
  // The pair is normals first, then albedo, the order in which GetConfig unpacks it.
  return std::make_pair(normals, albedo);
}

NodeBase& SetUpLambertNode(
    const kavemi::Color& color, int number_of_lights, float ring_light_radius,
    LambertShadingCalculatorOptions::DebugMode debug_mode, Graph& graph) {
  // Only colour, light count, ring radius and debug mode are set here; the callers connect every
  // stream.
  NodeBase& node = graph.AddNode("LambertShadingCalculator");
  auto& options = node.GetOptions<LambertShadingCalculatorOptions>();
  options.set_debug_mode(debug_mode);
  *options.mutable_light_color() = color;
  options.set_number_of_lights(number_of_lights);
  options.set_ring_light_radius(ring_light_radius);
  return node;
}

GpuSource RunLambertShading(
    GpuSource image, GpuSource normals, GpuSource mask,
    std::optional<GpuSource> albedo, const LightPosition& light_position,
    FloatSource intensity, const kavemi::Color& color, int number_of_lights,
    float ring_light_radius, Graph& graph,
    LambertShadingCalculatorOptions::DebugMode debug_mode) {
  // In this constant-colour variant the colour, light count and radius come from the caller, and
  // no LIGHTR, LIGHTG or LIGHTB input is connected.
  NodeBase& node = SetUpLambertNode(color, number_of_lights, ring_light_radius,
                                    debug_mode, graph);
  ConnectShadingInputs(node, image, normals, mask, albedo, light_position);
  intensity.ConnectTo(node.In("INTENSITY"));
  return ShadingOutput(node);
}

GpuSource RunLambertShading(
    GpuSource image, GpuSource normals, GpuSource mask,
    std::optional<GpuSource> albedo, const LightPosition& light_position,
    FloatSource intensity, const LightColorStreams& light_color_streams,
    Graph& graph, LambertShadingCalculatorOptions::DebugMode debug_mode) {
  // The option colour is fixed at white 255, 255, 255 with one light and kRingLightRadius, while
  // colour values arrive per packet on LIGHTR, LIGHTG and LIGHTB.
  kavemi::Color white;
  white.set_r(255);
  white.set_g(255);
  white.set_b(255);
  NodeBase& node = SetUpLambertNode(white, /*number_of_lights=*/1,
                                    kRingLightRadius, debug_mode, graph);
  ConnectShadingInputs(node, image, normals, mask, albedo, light_position);
  light_color_streams.r.ConnectTo(node.In("LIGHTR"));
  light_color_streams.g.ConnectTo(node.In("LIGHTG"));
  light_color_streams.b.ConnectTo(node.In("LIGHTB"));
  intensity.ConnectTo(node.In("INTENSITY"));
  return ShadingOutput(node);
}

std::optional<LightColorStreams> Relighting::GetLightColorStreams(
    const kavemi::CalculatorGraphConfig::Node& node, Graph& graph) {
  // All three tags are checked before any graph.In call, because graph.In declares an input; a
  // node with only R and G gets no colour inputs and falls back to the constant colour.
  for (const char* tag : {"CTRL_COLOR_R", "CTRL_COLOR_G", "CTRL_COLOR_B"}) {
    if (!orvanta::HasInput(node, tag)) return std::nullopt;
  }
  return LightColorStreams{graph.In("CTRL_COLOR_R").Cast<float>(),
                           graph.In("CTRL_COLOR_G").Cast<float>(),
                           graph.In("CTRL_COLOR_B").Cast<float>()};
}

absl::StatusOr<kavemi::CalculatorGraphConfig> Relighting::GetConfig(
    orvanta::SubgraphContext* context) {
  const RelightingOptions& options = context->NodeOptions<RelightingOptions>();
  kavemi::nubrix::GraphBuilder graph(options.gpu_origin());
  // GL context options, when the node carries them, are set before any node is added.
  if (kavemi::nubrix::HasGlContextOptions(context->GetNode())) {
    graph.SetGlContextOptions(context->NodeOptions<kavemi::GlContextOptions>());
  }
  // These inputs are declared on every expansion, unlike the colour inputs, which are declared
  // only when all three are present.
  GpuSource image = graph.In("IMAGE").Cast<orvanta::GpuBuffer>();
  GpuSource mask = graph.In("MASK").Cast<orvanta::GpuBuffer>();
  FloatSource intensity = graph.In("CTRL_LIGHT_INTENSITY").Cast<float>();
  const LightPosition light_position = {
      graph.In("CTRL_MOUSE_X").Cast<float>(),
      graph.In("CTRL_MOUSE_Y").Cast<float>(),
      graph.In("CTRL_LIGHT_Z_POSITION").Cast<float>()};
  // Without an inference delegate in the options, both models get an empty delegate.
  const Delegate delegate = options.has_inference_delegate()
                                ? options.inference_delegate()
                                : Delegate();

  GpuSource masked = OverlayMaskOnBlack(image, mask, kModelInputWidth,
                                        kModelInputHeight, graph);
  // The same delegate address is passed for both models; WithModelToken gives each its own copy
  // before adding a token.
  ASSIGN_OR_RETURN((auto [normals, albedo]),
                   GetAlbedoAndNormals(masked, options.normals_model_path(),
                                       options.albedo_model_path(), &delegate,
                                       &delegate, options.interleave_models(),
                                       graph, options.normals_model_token(),
                                       options.albedo_model_token()));

  const std::optional<LightColorStreams> colors =
      GetLightColorStreams(context->GetNode(), graph);
  // Without a render mode, the final image is rendered with RENDER_FINAL.
  const LambertShadingCalculatorOptions::DebugMode debug_mode =
      options.has_render_mode() ? options.render_mode()
                                : LambertShadingCalculatorOptions::RENDER_FINAL;
  // The shading works on the full-resolution frame and mask.
  GpuSource output =
      colors.has_value()
          ? RunLambertShading(image, normals, mask, albedo, light_position,
                              intensity, *colors, graph, debug_mode)
          : RunLambertShading(image, normals, mask, albedo, light_position,
                              intensity, options.light_color(),
                              /*number_of_lights=*/1, kRingLightRadius, graph,
                              debug_mode);
  // The shaded frame leaves under the same IMAGE tag that the input frame arrives on.
  output.ConnectTo(graph.Out("IMAGE"));
  return graph.Build();
}

REGISTER_SUBGRAPH(::kavemi::palvo::Relighting);

}  // namespace kavemi::palvo
