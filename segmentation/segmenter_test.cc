// Expected configurations of the segmenter graphs, and their errors.

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/substitute.h"
#include "calculators/tensor/image_to_tensor_calculator.pb.h"
#include "calculators/tensor/tensor_converter_calculator.pb.h"
#include "calculators/tensor/tensors_to_segmentation_calculator.pb.h"
#include "framework/api2/builder.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_graph.h"
#include "framework/formats/image_frame.h"
#include "framework/subgraph.h"
#include "framework/tool/testdata/equals_proto.h"
#include "framework/tool/testdata/parse_text_proto.h"
#include "gmock/gmock.h"
#include "gpu/gl_context_options.pb.h"
#include "gpu/gpu_buffer.h"
#include "gtest/gtest.h"
#include "segmentation/graph_builder.h"
#include "segmentation/inference_builder.h"
#include "segmentation/resize_and_set_alpha_calculator.pb.h"
#include "segmentation/segmentation.h"
#include "segmentation/segmenter.pb.h"
#include "segmentation/tensor_view_requestor.pb.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {
namespace {

namespace builder = ::orvanta::api2::builder;
using ::orvanta::tool::EqualsProto;
using ::orvanta::tool::ParseTextProto;
using ::research::nubrix::api::SegmentationSpecV0;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Node = kavemi::CalculatorGraphConfig::Node;

// Expands `segmenter` ("kavemi.nubrix.SegmenterGpu" or "...Cpu") for a node
// with `options` (text of the node's `options`).
absl::StatusOr<kavemi::CalculatorGraphConfig> Expand(
    const std::string& segmenter, const std::string& options) {
  // Wraps the subgraph in one node with IMAGE:image in and MASK:mask out, and puts `options`
  // inside the node's options braces.
  Node node = ParseTextProto<Node>(
      absl::StrCat("calculator: \"", segmenter,
                   "\" input_stream: \"IMAGE:image\" "
                   "output_stream: \"MASK:mask\" options {",
                   options, "}"));
  orvanta::SubgraphContext context(&node);
  // Expands the node through the global registry with an empty namespace. Failures such as a
  // missing model come back as this status, not as a crash.
  return orvanta::GraphRegistry::global_graph_registry.CreateByName(
      "", segmenter, &context);
}

std::vector<std::string> Calculators(
    const kavemi::CalculatorGraphConfig& config) {
  std::vector<std::string> names;
  // Names are kept in node order, so ElementsAre checks the order of the nodes as well as which
  // ones are present.
  for (const Node& node : config.node()) names.push_back(node.calculator());
  return names;
}

// `head`, the inference chain, then `tail`.
std::vector<std::string> WithInference(std::vector<std::string> head,
                                       const std::vector<std::string>& tail) {
  // The three nodes of the inference chain, always in this order between `head` and `tail`.
  for (const char* name :
       {"kavemi.nubrix.OpResolverCalculator", "InferenceCalculator",
        "kavemi.nubrix.TensorViewRequestor"}) {
    head.push_back(name);
  }
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// What the path form adds before the graph of the model form.
constexpr char kContentProvider[] = "kavemi.nubrix.ContentProviderCalculator";
constexpr char kModelCalculator[] = "kavemi.nubrix.TfLiteModelCalculator";

// Returns the first node with that calculator. If none exists it records a test failure and
// returns the default node, so later checks fail instead of crashing.
const Node& NodeOf(const kavemi::CalculatorGraphConfig& config,
                   absl::string_view calculator) {
  for (const Node& node : config.node()) {
    if (node.calculator() == calculator) return node;
  }
  ADD_FAILURE() << "no " << calculator;
  return Node::default_instance();
}

TEST(SegmenterTest, GpuSubgraphForThePersonModel) {
  const auto delegate =
      ParseTextProto<kavemi::InferenceCalculatorOptions_Delegate>(
          R"pb(gpu { use_advanced_gpu_api: true api: OPENGL })pb");
  const auto config = Expand(
      "kavemi.nubrix.SegmenterGpu",
      absl::Substitute(
          R"pb(
            [kavemi.GlContextOptions.ext] { gl_context_name: "segmentation" }
            [kavemi.nubrix.SegmenterOptions.ext] {
              combine_with_previous_ratio: 1.0
              model_path: "$0"
              use_optimal_output_mask_size: true
              gpu_origin: TOP_LEFT
              inference_delegate { $1 }
            })pb",
          ORV_PERSON_SEGMENTER_MODEL, delegate.ShortDebugString()));
  ASSERT_TRUE(config.ok()) << config.status();
  // use_optimal_output_mask_size brings TensorSizeCalculator with no ImagePropertiesCalculator,
  // and a ratio of 1.0 adds the ToImage, smoothing and FromImage chain.
  EXPECT_THAT(
      Calculators(*config),
      ElementsAre(kContentProvider, kModelCalculator,
                  "PreviousLoopbackCalculator", "ImageToTensorCalculator",
                  "kavemi.nubrix.OpResolverCalculator", "InferenceCalculator",
                  "kavemi.nubrix.TensorViewRequestor",
                  "kavemi.nubrix.TensorSizeCalculator",
                  "TensorsToSegmentationCalculator", "ToImageCalculator",
                  "SegmentationSmoothingCalculator", "FromImageCalculator"));
  for (const Node& node : config->node()) {
    // The GL context name set in the options must reach every node, including the content provider
    // and model nodes.
    EXPECT_EQ(node.options()
                  .GetExtension(kavemi::GlContextOptions::ext)
                  .gl_context_name(),
              "segmentation")
        << node.calculator();
  }
  // The content id of the side packet is the model path itself.
  EXPECT_THAT(
      NodeOf(*config, "kavemi.nubrix.ContentProviderCalculator"),
      EqualsProto(ParseTextProto<Node>(absl::Substitute(
          R"pb(
            calculator: "kavemi.nubrix.ContentProviderCalculator"
            output_side_packet: "CONTENT:__side_packet_0"
            options {
              [kavemi.GlContextOptions.ext] { gl_context_name: "segmentation" }
              [kavemi.nubrix.ContentProviderCalculatorOptions.ext] {
                content_id: "$0"
              }
            }
          )pb",
          ORV_PERSON_SEGMENTER_MODEL))));
  // The model's size and range, the origin stamped.
  EXPECT_THAT(
      NodeOf(*config, "ImageToTensorCalculator"),
      EqualsProto(ParseTextProto<Node>(R"pb(
        calculator: "ImageToTensorCalculator"
        input_stream: "IMAGE_GPU:__stream_0"
        output_stream: "MATRIX:__stream_2"
        output_stream: "TENSORS:__stream_3"
        options {
          [kavemi.GlContextOptions.ext] { gl_context_name: "segmentation" }
          [kavemi.ImageToTensorCalculatorOptions.ext] {
            output_tensor_width: 257
            output_tensor_height: 257
            keep_aspect_ratio: false
            output_tensor_float_range { min: 0 max: 1 }
            gpu_origin: TOP_LEFT
            border_mode: BORDER_REPLICATE
          }
        }
      )pb")));
  // EqualsProto compares the whole message, so the inference options hold the given delegate and
  // nothing more.
  EXPECT_THAT(
      NodeOf(*config, "InferenceCalculator")
          .options()
          .GetExtension(kavemi::InferenceCalculatorOptions::ext),
      EqualsProto(ParseTextProto<kavemi::InferenceCalculatorOptions>(
          absl::StrCat("delegate {", delegate.ShortDebugString(), "}"))));
  // The segmentation node takes its size from __stream_6 and its tensors from __stream_5; the
  // expected activation for this model is SOFTMAX.
  EXPECT_THAT(
      NodeOf(*config, "TensorsToSegmentationCalculator"),
      EqualsProto(ParseTextProto<Node>(R"pb(
        calculator: "TensorsToSegmentationCalculator"
        input_stream: "OUTPUT_SIZE:__stream_6"
        input_stream: "TENSORS:__stream_5"
        output_stream: "MASK:__stream_7"
        options {
          [kavemi.GlContextOptions.ext] { gl_context_name: "segmentation" }
          [kavemi.TensorsToSegmentationCalculatorOptions.ext] {
            gpu_origin: TOP_LEFT
            activation: SOFTMAX
          }
        }
      )pb")));
  // Each frame's mask is the graph's output and the next frame's previous
  // mask, through a back edge.
  EXPECT_THAT(config->input_stream(), ElementsAre("IMAGE:__stream_0"));
  // __stream_10 is at once the graph's mask output, FromImageCalculator's output and the
  // loopback's LOOP input, which closes the cycle.
  EXPECT_THAT(config->output_stream(), ElementsAre("MASK:__stream_10"));
  EXPECT_THAT(NodeOf(*config, "FromImageCalculator").output_stream(),
              ElementsAre("IMAGE_GPU:__stream_10"));
  const Node& loop = NodeOf(*config, "PreviousLoopbackCalculator");
  EXPECT_THAT(loop.input_stream(),
              ElementsAre("LOOP:__stream_10", "MAIN:__stream_0"));
  // Only LOOP carries stream info, and it is marked as a back edge so the cycle through the
  // loopback is accepted.
  EXPECT_THAT(loop.input_stream_info(),
              ElementsAre(EqualsProto(ParseTextProto<kavemi::InputStreamInfo>(
                  R"pb(tag_index: "LOOP" back_edge: true)pb"))));
  // ToImageCalculator reads __stream_1, not the graph input __stream_0.
  EXPECT_THAT(NodeOf(*config, "ToImageCalculator").input_stream(),
              ElementsAre("IMAGE_GPU:__stream_1"));
}

TEST(SegmenterTest, CpuSubgraphWithDefaultOptions) {
  const auto config = Expand(
      "kavemi.nubrix.SegmenterCpu",
      absl::Substitute(
          R"pb([kavemi.nubrix.SegmenterOptions.ext] { model_path: "$0" })pb",
          ORV_PERSON_SEGMENTER_MODEL));
  ASSERT_TRUE(config.ok()) << config.status();
  // With default options the optimal mask size is off, so ImagePropertiesCalculator is used, and
  // there is no smoothing chain.
  EXPECT_THAT(Calculators(*config),
              ElementsAreArray(WithInference(
                  {kContentProvider, kModelCalculator,
                   "PreviousLoopbackCalculator", "ImageToTensorCalculator"},
                  {"ImagePropertiesCalculator",
                   "TensorsToSegmentationCalculator", "FromImageCalculator"})));
  for (const Node& node : config->node()) {
    // Without GlContextOptions in the input options, no node gets them.
    EXPECT_FALSE(node.options().HasExtension(kavemi::GlContextOptions::ext));
  }
  // The origin is stamped even when not set; no delegate means no inference
  // options.
  EXPECT_TRUE(NodeOf(*config, "ImageToTensorCalculator")
                  .options()
                  .GetExtension(kavemi::ImageToTensorCalculatorOptions::ext)
                  .has_gpu_origin());
  // With no delegate in the options, the inference node has no options extension at all.
  EXPECT_FALSE(NodeOf(*config, "InferenceCalculator")
                   .options()
                   .HasExtension(kavemi::InferenceCalculatorOptions::ext));
  // Both the tensor conversion and the image properties read the graph's input image directly.
  EXPECT_THAT(NodeOf(*config, "ImageToTensorCalculator").input_stream(),
              ElementsAre("IMAGE:__stream_0"));
  EXPECT_THAT(NodeOf(*config, "ImagePropertiesCalculator").input_stream(),
              ElementsAre("IMAGE:__stream_0"));
  EXPECT_THAT(NodeOf(*config, "FromImageCalculator").output_stream(),
              ElementsAre("IMAGE_CPU:__stream_8"));
  // On the CPU path the view requestor asks for a CPU view.
  EXPECT_TRUE(NodeOf(*config, "kavemi.nubrix.TensorViewRequestor")
                  .options()
                  .GetExtension(kavemi::nubrix::TensorViewRequestorOptions::ext)
                  .has_cpu());
}

// The nodes of the model form for a spec and options.
struct VariantCase {
  // `gpu` picks GpuBuffer or ImageFrame images; `channels` and `alpha` shape the spec; `ratio` and
  // `optimal` are passed to RunSegmentation; `calculators` is the node order expected.
  bool gpu;
  int channels;
  bool alpha;
  float ratio;
  bool optimal;
  std::vector<std::string> calculators;
};

template <typename T>
absl::StatusOr<kavemi::CalculatorGraphConfig> BuildModelForm(
    const SegmentationSpecV0& spec, float ratio, bool optimal) {
  GraphBuilder graph;
  builder::Source<T> image = graph.In("IMAGE").SetName("image").Cast<T>();
  // The model comes from the MODEL side input, so these graphs have no content provider or model
  // calculator, and their node lists begin with the loopback.
  ASSIGN_OR_RETURN(
      builder::Source<T> mask,
      RunSegmentation<T>(image,
                         graph.SideIn("MODEL").Cast<orvanta::TfLiteModelPtr>(),
                         spec, ratio, optimal, nullptr, nullptr, graph));
  mask.SetName("mask").ConnectTo(graph.Out("MASK"));
  return graph.Build();
}

SegmentationSpecV0 Spec(int channels, bool alpha) {
  SegmentationSpecV0 spec;
  // A 160 by 96 input and an 80 by 48 one-channel output, with sigmoid activation.
  spec.input_shape = {.width = 160, .height = 96, .channels = channels};
  spec.output_shape = {.width = 80, .height = 48, .channels = 1};
  spec.set_previous_mask_as_alpha = alpha;
  spec.activation = research::nubrix::api::kActivationSigmoid;
  return spec;
}

TEST(SegmenterTest, NodesFollowImageTypeChannelsSmoothingAndMaskSize) {
  for (const VariantCase& c : std::vector<VariantCase>{
           {true, 3, false, 0.5f, true,
            WithInference(
                {"PreviousLoopbackCalculator", "ImageToTensorCalculator"},
                {"kavemi.nubrix.TensorSizeCalculator",
                 "TensorsToSegmentationCalculator", "ToImageCalculator",
                 "SegmentationSmoothingCalculator", "FromImageCalculator"})},
           {true, 4, true, 0.0f, false,
            WithInference(
                {"PreviousLoopbackCalculator",
                 "kavemi.nubrix.ResizeAndSetAlphaCalculatorGl",
                 "TensorConverterCalculator"},
                {"ImagePropertiesCalculator", "TensorsToSegmentationCalculator",
                 "FromImageCalculator"})},
           {false, 4, false, -1.0f, true,
            WithInference(
                {"PreviousLoopbackCalculator",
                 "kavemi.nubrix.ResizeAndSetAlphaCalculatorCpu",
                 "TensorConverterCalculator"},
                {"kavemi.nubrix.TensorSizeCalculator",
                 "TensorsToSegmentationCalculator", "FromImageCalculator"})},
           {false, 3, false, 1.0f, false,
            WithInference(
                {"PreviousLoopbackCalculator", "ImageToTensorCalculator"},
                {"ImagePropertiesCalculator", "TensorsToSegmentationCalculator",
                 "ToImageCalculator", "SegmentationSmoothingCalculator",
                 "FromImageCalculator"})},
       }) {
    SCOPED_TRACE(absl::StrCat(c.gpu ? "GPU " : "CPU ", c.channels, " alpha ",
                              c.alpha, " ratio ", c.ratio, " optimal ",
                              c.optimal));
    const SegmentationSpecV0 spec = Spec(c.channels, c.alpha);
    const auto config =
        c.gpu ? BuildModelForm<orvanta::GpuBuffer>(spec, c.ratio, c.optimal)
              : BuildModelForm<orvanta::ImageFrame>(spec, c.ratio, c.optimal);
    ASSERT_TRUE(config.ok()) << config.status();
    EXPECT_THAT(Calculators(*config), ElementsAreArray(c.calculators));
    // The activation comes from the spec, sigmoid, in every case.
    EXPECT_EQ(
        NodeOf(*config, "TensorsToSegmentationCalculator")
            .options()
            .GetExtension(kavemi::TensorsToSegmentationCalculatorOptions::ext)
            .activation(),
        kavemi::TensorsToSegmentationCalculatorOptions::SIGMOID);
    if (c.channels == 4) {
      // Node 1 is the resize-and-alpha node, since the loopback is node 0 in each four-channel
      // case.
      const Node& resize = config->node(1);
      // The previous mask is fed as IMAGE_ALPHA only when the spec sets it as alpha.
      EXPECT_EQ(orvanta::HasInput(resize, "IMAGE_ALPHA"), c.alpha);
      EXPECT_THAT(
          resize.options().GetExtension(
              kavemi::nubrix::ResizeAndSetAlphaCalculatorOptions::ext),
          EqualsProto(ParseTextProto<ResizeAndSetAlphaCalculatorOptions>(
              "output_width: 160 output_height: 96")));
      const Node& converter = NodeOf(*config, "TensorConverterCalculator");
      EXPECT_TRUE(orvanta::HasInput(converter, c.gpu ? "IMAGE_GPU" : "IMAGE"));
      EXPECT_EQ(converter.options()
                    .GetExtension(kavemi::TensorConverterCalculatorOptions::ext)
                    .max_num_channels(),
                4);
    }
  }
}

TEST(SegmenterTest, RefusesSpecsItCannotRun) {
  const auto five = BuildModelForm<orvanta::GpuBuffer>(Spec(5, false), 0, true);
  // A five-channel input fails a check with code kInternal, and its message includes both the
  // condition and the explanation.
  EXPECT_EQ(five.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(five.status().message(),
              HasSubstr("segm_spec.input_shape.channels == 3 || "
                        "segm_spec.input_shape.channels == 4 Models with input "
                        "tensors having 5 channel(s) are not supported."));
  const auto alpha =
      BuildModelForm<orvanta::ImageFrame>(Spec(3, true), 0, true);
  // Using the previous mask as alpha needs a four-channel input, so three channels are refused.
  EXPECT_THAT(alpha.status().message(),
              HasSubstr("Models where prevous mask is set as alpha channel "
                        "should have 4 channels input shape."));
}

TEST(SegmenterTest, ModelErrorsFailTheExpansionAndTheGraph) {
  const std::string not_a_model = ::testing::TempDir() + "/not_a_model.tflite";
  // The temporary stream writes and closes at the end of the statement, so the file is complete
  // before it is used.
  std::ofstream(not_a_model) << "not a model";
  for (const auto& [path, message] :
       std::vector<std::pair<std::string, std::string>>{
           {::testing::TempDir() + "/missing.tflite", "missing.tflite"},
           {not_a_model, "No registered decryptors found."},
       }) {
    SCOPED_TRACE(path);
    const auto config = Expand(
        "kavemi.nubrix.SegmenterCpu",
        absl::Substitute(
            R"pb([kavemi.nubrix.SegmenterOptions.ext] { model_path: "$0" })pb",
            path));
    // Expansion alone fails with the model error. Below, graph initialisation expands the same
    // node and reports the same message.
    EXPECT_THAT(config.status().message(), HasSubstr(message));

    orvanta::CalculatorGraph graph;
    const absl::Status status = graph.Initialize(
        ParseTextProto<kavemi::CalculatorGraphConfig>(absl::Substitute(
            R"pb(
              input_stream: "image"
              node {
                calculator: "kavemi.nubrix.SegmenterCpu"
                input_stream: "IMAGE:image"
                output_stream: "MASK:mask"
                options {
                  [kavemi.nubrix.SegmenterOptions.ext] { model_path: "$0" }
                }
              }
            )pb",
            path)));
    EXPECT_THAT(status.message(), HasSubstr(message));
  }
}

TEST(SegmenterTest, CacheKeyIsThePathAndTheSerializedDelegate) {
  const auto delegate =
      ParseTextProto<kavemi::InferenceCalculatorOptions_Delegate>(
          R"pb(gpu { api: OPENCL })pb");
  for (const auto* d : {&delegate, static_cast<decltype(&delegate)>(nullptr)}) {
    GraphBuilder graph;
    auto image = graph.In("IMAGE").Cast<orvanta::GpuBuffer>();
    // The path overload of RunSegmentation is called with a ratio of 0, a true flag and cache key
    // generation on.
    const auto mask = RunSegmentation<orvanta::GpuBuffer>(
        image, ORV_PERSON_SEGMENTER_MODEL, 0, true, d,
        /*generate_cache_key=*/true, graph);
    ASSERT_TRUE(mask.ok()) << mask.status();
    // The key is the path, a colon and the serialized delegate; with no delegate it is just the
    // path followed by a colon.
    EXPECT_EQ(NodeOf(graph.Build(), "InferenceCalculator")
                  .options()
                  .GetExtension(kavemi::InferenceCalculatorOptions::ext)
                  .cache_config()
                  .cache_key(),
              absl::StrCat(ORV_PERSON_SEGMENTER_MODEL, ":",
                           d ? d->SerializeAsString() : ""));
  }
}

}  // namespace
}  // namespace kavemi::nubrix
