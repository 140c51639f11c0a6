// "::kavemi::palvo::Relighting": the configurations it expands to, and the
// checks of its building blocks.

#include "relighting/relighting.h"

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "calculators/tensor/image_to_tensor_calculator.pb.h"
#include "calculators/tensor/inference_calculator.pb.h"
#include "framework/api2/builder.h"
#include "framework/calculator.pb.h"
#include "framework/subgraph.h"
#include "framework/tool/testdata/parse_text_proto.h"
#include "gmock/gmock.h"
#include "gpu/gl_context_options.pb.h"
#include "gtest/gtest.h"
#include "relighting/gl_shader_calculator.pb.h"
#include "relighting/relighting.pb.h"
#include "relighting/tarrow_packet_subsample_calculator.pb.h"
#include "segmentation/lambert_shading_calculator.pb.h"
#include "segmentation/normals_postprocessing_calculator.pb.h"

namespace kavemi::palvo {
namespace {

using ::kavemi::nubrix::LambertShadingCalculatorOptions;
using ::orvanta::tool::ParseTextProto;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Node = kavemi::CalculatorGraphConfig::Node;
using Delegate = kavemi::InferenceCalculatorOptions::Delegate;

// The Relighting node's six inputs and one output, as text fields. Expand splices them directly
// into the node text.
constexpr char kBaseInputs[] = R"pb(
  input_stream: "IMAGE:input_image"
  input_stream: "MASK:segmentation_mask"
  input_stream: "CTRL_MOUSE_X:mouse_x"
  input_stream: "CTRL_MOUSE_Y:mouse_y"
  input_stream: "CTRL_LIGHT_Z_POSITION:light_z_position"
  input_stream: "CTRL_LIGHT_INTENSITY:light_intensity_control"
  output_stream: "IMAGE:gpu_frame_relit"
)pb";

// The relighting options text with the stand-in models and `fields`.
std::string Options(const std::string& fields) {
  // `fields` is inserted verbatim after the two model paths, so it must be valid RelightingOptions
  // field text.
  return absl::Substitute(
      R"pb([kavemi.palvo.RelightingOptions.ext] {
             normals_model_path: "$0"
             albedo_model_path: "$1" $2
           })pb",
      ORV_NORMALS_STAND_IN_MODEL, ORV_ALBEDO_STAND_IN_MODEL, fields);
}

// Expands "kavemi.palvo.Relighting" for a node with the inputs `inputs`
// (text of stream fields) and `options` (text of the node's `options`).
absl::StatusOr<kavemi::CalculatorGraphConfig> Expand(
    const std::string& options, const std::string& inputs = kBaseInputs) {
  // The node text is built by concatenation: calculator name, stream fields, then `options`
  // wrapped in an options block. The registry expands it with an empty namespace and returns
  // either the expanded config or the expansion's error.
  Node node = ParseTextProto<Node>(
      absl::StrCat(R"pb(calculator: "kavemi.palvo.Relighting")pb", inputs,
                   " options {", options, "}"));
  orvanta::SubgraphContext context(&node);
  return orvanta::GraphRegistry::global_graph_registry.CreateByName(
      "", "kavemi.palvo.Relighting", &context);
}

// Calculator names in node order, which lets tests compare the whole sequence at once.
std::vector<std::string> Calculators(
    const kavemi::CalculatorGraphConfig& config) {
  std::vector<std::string> names;
  for (const Node& node : config.node()) names.push_back(node.calculator());
  return names;
}

// The pointers refer into `config` and are valid only while it lives unchanged.
std::vector<const Node*> NodesOf(const kavemi::CalculatorGraphConfig& config,
                                 absl::string_view calculator) {
  std::vector<const Node*> nodes;
  for (const Node& node : config.node()) {
    if (node.calculator() == calculator) nodes.push_back(&node);
  }
  return nodes;
}

// The stream on `node`'s input or output `tag` ("TAG:name" or "TAG:i:name").
std::string Stream(const google::protobuf::RepeatedPtrField<std::string>& all,
                   const std::string& tag) {
  // Matching on "TAG:" keeps "IMAGE" from matching "IMAGE_GPU". The name after the last colon is
  // returned, so "INPUT_BUFFER:1:m" gives "m", and only the first matching entry counts. An absent
  // tag gives "", which the tests use to assert that a stream is missing.
  for (const std::string& stream : all) {
    if (absl::StartsWith(stream, tag + ":")) {
      return stream.substr(stream.rfind(':') + 1);
    }
  }
  return "";
}

// The seven nodes of one model's chain, in expansion order.
const std::vector<std::string> kChain = {
    "kavemi.nubrix.ContentProviderCalculator",
    "kavemi.nubrix.TfLiteModelCalculator",
    "ImageToTensorCalculator",
    "kavemi.nubrix.OpResolverCalculator",
    "InferenceCalculator",
    "kavemi.nubrix.TensorSizeCalculator",
    "kavemi.nubrix.NormalsPostProcessing"};

// Plain expansion has 1 + 2 × 7 + 1 = 16 nodes. Interleaving adds a subsample node before each
// chain and a cloner after it, giving 20.
std::vector<std::string> Sequence(bool interleave) {
  std::vector<std::string> names = {"GlShaderCalculator"};
  for (int model = 0; model < 2; ++model) {
    if (interleave) names.push_back("TarrowPacketSubsampleCalculator");
    names.insert(names.end(), kChain.begin(), kChain.end());
    if (interleave) names.push_back("PacketClonerCalculator");
  }
  names.push_back("LambertShadingCalculator");
  return names;
}

TEST(RelightingTest, SixteenNodesWiredFromTheFrameToTheShading) {
  absl::StatusOr<kavemi::CalculatorGraphConfig> config = Expand(Options(""));
  ASSERT_TRUE(config.ok()) << config.status();
  ASSERT_THAT(Calculators(*config), ElementsAreArray(Sequence(false)));
  // 16 nodes: the overlay, two chains of 7, and the shading.
  EXPECT_EQ(config->node_size(), 16);

  const std::string image = Stream(config->input_stream(), "IMAGE");
  const std::string mask = Stream(config->input_stream(), "MASK");
  ASSERT_FALSE(image.empty());
  ASSERT_FALSE(mask.empty());
  // The expanded graph's inputs are expected in tag order, not in the order the node declared
  // them.
  EXPECT_THAT(
      config->input_stream(),
      ElementsAre(HasSubstr("CTRL_LIGHT_INTENSITY:"),
                  HasSubstr("CTRL_LIGHT_Z_POSITION:"),
                  HasSubstr("CTRL_MOUSE_X:"), HasSubstr("CTRL_MOUSE_Y:"),
                  HasSubstr("IMAGE:"), HasSubstr("MASK:")));

  // The overlay reads the image as buffer 0 and the mask as buffer 1. Its fragment source refers
  // to texture1, so it samples the mask.
  const Node& overlay = config->node(0);
  EXPECT_THAT(overlay.input_stream(),
              ElementsAre(absl::StrCat("INPUT_BUFFER:0:", image),
                          absl::StrCat("INPUT_BUFFER:1:", mask)));
  const auto& shader =
      overlay.options().GetExtension(kavemi::GlShaderCalculatorOptions::ext);
  EXPECT_EQ(shader.output_width(), 256);
  EXPECT_EQ(shader.output_height(), 144);
  EXPECT_TRUE(shader.append_orvanta_shader_preambles());
  EXPECT_THAT(shader.fragment_source(), HasSubstr("texture1"));
  // The masked image is the overlay's only output; both chains must read it.
  const std::string masked = Stream(overlay.output_stream(), "OUTPUT");

  // Both chains read the masked image at the models' 256 x 144 input.
  const std::vector<const Node*> to_tensor =
      NodesOf(*config, "ImageToTensorCalculator");
  ASSERT_EQ(to_tensor.size(), 2u);
  for (const Node* node : to_tensor) {
    EXPECT_EQ(Stream(node->input_stream(), "IMAGE_GPU"), masked);
    const auto& options = node->options().GetExtension(
        kavemi::ImageToTensorCalculatorOptions::ext);
    EXPECT_EQ(options.output_tensor_width(), 256);
    EXPECT_EQ(options.output_tensor_height(), 144);
  }
  const std::vector<const Node*> post =
      NodesOf(*config, "kavemi.nubrix.NormalsPostProcessing");
  ASSERT_EQ(post.size(), 2u);

  // Node 15 is the last of the 16, the shading.
  const Node& shading = config->node(15);
  EXPECT_EQ(Stream(shading.input_stream(), "IMAGE"), image);
  EXPECT_EQ(Stream(shading.input_stream(), "MASK"), mask);
  // post[0] belongs to the normals chain, because that chain comes first in the sequence and
  // NodesOf keeps node order.
  EXPECT_EQ(Stream(shading.input_stream(), "NORMALS"),
            Stream(post[0]->output_stream(), "OUTPUT"));
  EXPECT_EQ(Stream(shading.input_stream(), "ALBEDO"),
            Stream(post[1]->output_stream(), "OUTPUT"));
  for (const auto& [tag, graph_tag] :
       std::vector<std::pair<std::string, std::string>>{
           {"LIGHTX", "CTRL_MOUSE_X"},
           {"LIGHTY", "CTRL_MOUSE_Y"},
           {"LIGHTZ", "CTRL_LIGHT_Z_POSITION"},
           {"INTENSITY", "CTRL_LIGHT_INTENSITY"}}) {
    EXPECT_EQ(Stream(shading.input_stream(), tag),
              Stream(config->input_stream(), graph_tag))
        << tag;
  }
  // Without colour streams there is no LIGHTR input, and the colour comes from the options.
  EXPECT_EQ(Stream(shading.input_stream(), "LIGHTR"), "");
  EXPECT_EQ(Stream(shading.output_stream(), "OUTPUT"),
            Stream(config->output_stream(), "IMAGE"));
  // The constant-colour road without a colour: black.
  const auto& lambert =
      shading.options().GetExtension(LambertShadingCalculatorOptions::ext);
  // Options("") sets no colour, yet light_color is present, with all three components 0.
  EXPECT_TRUE(lambert.has_light_color());
  EXPECT_EQ(lambert.light_color().r(), 0);
  EXPECT_EQ(lambert.light_color().g(), 0);
  EXPECT_EQ(lambert.light_color().b(), 0);
  EXPECT_EQ(lambert.number_of_lights(), 1);
  EXPECT_FLOAT_EQ(lambert.ring_light_radius(), 0.1f);
  EXPECT_EQ(lambert.debug_mode(),
            LambertShadingCalculatorOptions::RENDER_FINAL);
  // Light position, falloff and intensity are left unset because they arrive on the control
  // streams.
  EXPECT_FALSE(lambert.has_light_pos_x());
  EXPECT_FALSE(lambert.has_falloff_x());
  EXPECT_FALSE(lambert.has_light_intensity());
}

TEST(RelightingTest, InterleavedModelsRunOnAlternateFrames) {
  absl::StatusOr<kavemi::CalculatorGraphConfig> config =
      Expand(Options("interleave_models: true"));
  ASSERT_TRUE(config.ok()) << config.status();
  ASSERT_THAT(Calculators(*config), ElementsAreArray(Sequence(true)));
  EXPECT_EQ(config->node_size(), 20);
  // The subsample and cloner wiring is checked against the overlay's output.
  const std::string masked = Stream(config->node(0).output_stream(), "OUTPUT");
  const std::vector<const Node*> subsample =
      NodesOf(*config, "TarrowPacketSubsampleCalculator");
  const std::vector<const Node*> cloner =
      NodesOf(*config, "PacketClonerCalculator");
  ASSERT_EQ(subsample.size(), 2u);
  ASSERT_EQ(cloner.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& options = subsample[i]->options().GetExtension(
        kavemi::TarrowPacketSubsampleCalculatorOptions::ext);
    EXPECT_TRUE(options.has_subsample_factor());
    EXPECT_TRUE(options.has_subsample_offset());
    // Factor 2 with offsets 0 and 1 gives each model every other frame, the normals model at
    // offset 0 and the albedo model at offset 1.
    EXPECT_EQ(options.subsample_factor(), 2);
    EXPECT_EQ(options.subsample_offset(), i);
    EXPECT_EQ(Stream(subsample[i]->input_stream(), "DATA"), masked);
    // The cloner repeats the model's image at every masked frame.
    ASSERT_EQ(cloner[i]->input_stream_size(), 2);
    // Input 1 of each cloner is the masked stream, which ticks on every frame, so the model's
    // latest result is repeated on frames where that model did not run.
    EXPECT_EQ(cloner[i]->input_stream(1), masked);
    EXPECT_FALSE(cloner[i]->has_options());
  }
  // Node 19 is the last of the 20, the shading.
  const Node& shading = config->node(19);
  EXPECT_EQ(Stream(shading.input_stream(), "NORMALS"),
            cloner[0]->output_stream(0));
  EXPECT_EQ(Stream(shading.input_stream(), "ALBEDO"),
            cloner[1]->output_stream(0));
}

// Colour streams are used only when all three tags are present. With just R and G, the constant
// colour from the options is used.
TEST(RelightingTest, ColourStreamsOnlyAsASetOfThree) {
  const std::string two =
      absl::StrCat(kBaseInputs, R"pb(input_stream: "CTRL_COLOR_R:r"
                                     input_stream: "CTRL_COLOR_G:g")pb");
  absl::StatusOr<kavemi::CalculatorGraphConfig> config =
      Expand(Options("light_color { r: 255 g: 240 b: 250 }"), two);
  ASSERT_TRUE(config.ok()) << config.status();
  // Still 6 inputs: the R and G streams are dropped from the expanded graph.
  EXPECT_EQ(config->input_stream_size(), 6);
  const Node& constant = config->node(15);
  EXPECT_EQ(Stream(constant.input_stream(), "LIGHTR"), "");
  const auto& color = constant.options()
                          .GetExtension(LambertShadingCalculatorOptions::ext)
                          .light_color();
  EXPECT_EQ(color.r(), 255);
  EXPECT_EQ(color.g(), 240);
  EXPECT_EQ(color.b(), 250);

  config = Expand(Options("light_color { r: 1 g: 2 b: 3 }"),
                  absl::StrCat(two, R"pb(input_stream: "CTRL_COLOR_B:b")pb"));
  ASSERT_TRUE(config.ok()) << config.status();
  // 9 = 6 base inputs + the three colour streams.
  EXPECT_EQ(config->input_stream_size(), 9);
  const Node& streams = config->node(15);
  for (const auto& [tag, graph_tag] :
       std::vector<std::pair<std::string, std::string>>{
           {"LIGHTR", "CTRL_COLOR_R"},
           {"LIGHTG", "CTRL_COLOR_G"},
           {"LIGHTB", "CTRL_COLOR_B"}}) {
    const std::string stream = Stream(streams.input_stream(), tag);
    EXPECT_FALSE(stream.empty()) << tag;
    EXPECT_EQ(stream, Stream(config->input_stream(), graph_tag)) << tag;
  }
  // When colour comes from streams, the options colour (1, 2, 3) is replaced by white.
  const auto& white = streams.options()
                          .GetExtension(LambertShadingCalculatorOptions::ext)
                          .light_color();
  EXPECT_EQ(white.r(), 255);
  EXPECT_EQ(white.g(), 255);
  EXPECT_EQ(white.b(), 255);
}

TEST(RelightingTest, ModelTokensOnlyOnGpuDelegates) {
  struct Case {
    const char* name;
    std::string delegate;
    std::string normals_token;
    std::string albedo_token;
    // Expected model_token of each inference node; "-" for no gpu block.
    std::vector<std::string> expected;
  };
  // An empty token leaves the delegate's own token in place, so "gpu, one token" sets only the
  // albedo node. Non-GPU delegates get no gpu block at all.
  for (const Case& c : std::vector<Case>{
           {"gpu", "gpu { api: OPENCL }", "n", "a", {"n", "a"}},
           {"gpu, empty tokens keep the delegate's",
            R"pb(gpu { model_token: "kept" })pb",
            "",
            "",
            {"kept", "kept"}},
           {"gpu, one token", "gpu {}", "", "a", {"", "a"}},
           {"xnnpack", "xnnpack {}", "n", "a", {"-", "-"}},
           {"none", "", "n", "a", {"-", "-"}},
       }) {
    SCOPED_TRACE(c.name);
    std::string fields = absl::Substitute(R"pb(normals_model_token: "$0"
                                               albedo_model_token: "$1")pb",
                                          c.normals_token, c.albedo_token);
    // The "none" case adds no inference_delegate block to the options.
    if (!c.delegate.empty()) {
      absl::StrAppend(&fields, " inference_delegate {", c.delegate, "}");
    }
    absl::StatusOr<kavemi::CalculatorGraphConfig> config =
        Expand(Options(fields));
    ASSERT_TRUE(config.ok()) << config.status();
    const std::vector<const Node*> inference =
        NodesOf(*config, "InferenceCalculator");
    ASSERT_EQ(inference.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      const Delegate& delegate =
          inference[i]
              ->options()
              .GetExtension(kavemi::InferenceCalculatorOptions::ext)
              .delegate();
      // "-" means no gpu block is expected. An xnnpack block must survive only when it was asked
      // for.
      if (c.expected[i] == "-") {
        EXPECT_FALSE(delegate.has_gpu()) << i;
        EXPECT_EQ(delegate.has_xnnpack(), c.delegate == "xnnpack {}") << i;
      } else {
        EXPECT_EQ(delegate.gpu().model_token(), c.expected[i]) << i;
      }
    }
  }
}

TEST(RelightingTest, OriginContextAndRenderModeReachTheNodes) {
  struct Case {
    const char* name;
    std::string options;
    kavemi::GpuOrigin::Mode origin;
    bool flip;
    const char* context;
    LambertShadingCalculatorOptions::DebugMode mode;
  };
  // By default the origin stays DEFAULT and post-processing flips the tensors. TOP_LEFT turns the
  // flip off, and a context name in the options reaches every node.
  for (const Case& c : std::vector<Case>{
           {"defaults", Options(""), kavemi::GpuOrigin::DEFAULT, true, nullptr,
            LambertShadingCalculatorOptions::RENDER_FINAL},
           {"effect graph",
            absl::StrCat(
                R"pb([kavemi.GlContextOptions.ext] {
                       gl_context_name: "relighting"
                     })pb",
                Options("gpu_origin: TOP_LEFT render_mode: RENDER_NORMALS")),
            kavemi::GpuOrigin::TOP_LEFT, false, "relighting",
            LambertShadingCalculatorOptions::RENDER_NORMALS},
       }) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<kavemi::CalculatorGraphConfig> config = Expand(c.options);
    ASSERT_TRUE(config.ok()) << config.status();
    for (const Node* node : NodesOf(*config, "ImageToTensorCalculator")) {
      EXPECT_EQ(node->options()
                    .GetExtension(kavemi::ImageToTensorCalculatorOptions::ext)
                    .gpu_origin(),
                c.origin);
    }
    for (const Node* node :
         NodesOf(*config, "kavemi.nubrix.NormalsPostProcessing")) {
      EXPECT_EQ(
          node->options()
              .GetExtension(
                  kavemi::nubrix::NormalsPostProcessingCalculatorOptions::ext)
              .flip_tensors_vertically(),
          c.flip);
    }
    // Every expanded node must carry GlContextOptions exactly when the Relighting node had them.
    for (const Node& node : config->node()) {
      EXPECT_EQ(node.options().HasExtension(kavemi::GlContextOptions::ext),
                c.context != nullptr)
          << node.calculator();
      if (c.context != nullptr) {
        EXPECT_EQ(node.options()
                      .GetExtension(kavemi::GlContextOptions::ext)
                      .gl_context_name(),
                  c.context);
      }
    }
    // Node 15 is the shading; render_mode reaches it as its debug_mode.
    EXPECT_EQ(config->node(15)
                  .options()
                  .GetExtension(LambertShadingCalculatorOptions::ext)
                  .debug_mode(),
              c.mode);
  }
}

// A missing albedo model fails the expansion itself, with its path in the message.
TEST(RelightingTest, ModelFailuresFailTheExpansion) {
  absl::StatusOr<kavemi::CalculatorGraphConfig> config =
      Expand(absl::Substitute(
          R"pb([kavemi.palvo.RelightingOptions.ext] {
                 normals_model_path: "$0"
                 albedo_model_path: "/no/such/albedo"
               })pb",
          ORV_NORMALS_STAND_IN_MODEL));
  ASSERT_FALSE(config.ok());
  EXPECT_THAT(config.status().message(), HasSubstr("/no/such/albedo"));

  // Empty paths are ids like any other: they fail in the content lookup.
  config = Expand("");
  // Expand("") gives the node no options at all, so both model paths are empty.
  EXPECT_FALSE(config.ok());
}

TEST(RelightingTest, SubsampleFactorBelowOneIsRefused) {
  orvanta::api2::builder::Graph graph;
  GpuSource image = graph.In("IMAGE").Cast<orvanta::GpuBuffer>();
  bool built = false;
  const ModelBuilder model =
      [&built](GpuSource source,
               orvanta::api2::builder::Graph&) -> absl::StatusOr<GpuSource> {
    built = true;
    return source;
  };
  // Factors 0 and -2 must both be refused with kInvalidArgument.
  for (int factor : {0, -2}) {
    absl::StatusOr<GpuSource> out =
        SubsampleAndClone(image, model, factor, 0, graph);
    EXPECT_EQ(out.status().code(), absl::StatusCode::kInvalidArgument);
  }
  // The refusal comes before any work: the model builder is never called and no node is added to
  // the graph.
  EXPECT_FALSE(built);
  EXPECT_THAT(graph.GetConfig().node(), IsEmpty());
}

}  // namespace
}  // namespace kavemi::palvo
