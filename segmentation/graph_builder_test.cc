// Expected configurations of the graph builder, its passes and the model and
// inference chains.

#include "segmentation/graph_builder.h"

#include <memory>
#include <string>
#include <vector>

#include "base/captured_log.h"
#include "calculators/image/warp_affine_calculator.pb.h"
#include "calculators/tensor/image_to_tensor_calculator.pb.h"
#include "calculators/tensor/inference_calculator.pb.h"
#include "calculators/tensor/tensor_converter_calculator.pb.h"
#include "calculators/tensor/tensors_to_segmentation_calculator.pb.h"
#include "effect/asset_registry.h"
#include "effect/asset_registry_service.h"
#include "framework/api2/loopback.h"
#include "framework/graph_service_manager.h"
#include "framework/tool/testdata/equals_proto.h"
#include "framework/tool/testdata/parse_text_proto.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "segmentation/content_provider_calculator.pb.h"
#include "segmentation/inference_builder.h"
#include "segmentation/normals_postprocessing_calculator.pb.h"
#include "segmentation/resize_and_set_alpha_calculator.pb.h"
#include "segmentation/segmenter_postprocessing_calculator.pb.h"
#include "segmentation/vuzorareru_segmentation_calculator.pb.h"

namespace kavemi::nubrix {
namespace {

using ::orvanta::tool::EqualsProto;
using ::orvanta::tool::ParseTextProto;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Node = kavemi::CalculatorGraphConfig::Node;

// Only the "TAG:" prefix is checked. An index after the tag ("NORM_RECT:0:rect") still matches,
// "IMAGE" does not match "IMAGE_GPU", an untagged stream never matches its own name, and an empty
// tag looks for a leading colon.
TEST(HasInputTest, MatchesWholeTagsOnly) {
  const Node node = ParseTextProto<Node>(R"pb(
    calculator: "X"
    input_stream: "IMAGE_GPU:image"
    input_stream: "size"
    input_stream: "NORM_RECT:0:rect"
  )pb");
  EXPECT_TRUE(orvanta::HasInput(node, "IMAGE_GPU"));
  EXPECT_TRUE(orvanta::HasInput(node, "NORM_RECT"));
  EXPECT_FALSE(orvanta::HasInput(node, "IMAGE"));
  EXPECT_FALSE(orvanta::HasInput(node, "size"));
  EXPECT_FALSE(orvanta::HasInput(node, ""));
}

// Covers the three loopback shapes: a node with no stream info gains a LOOP back edge, an existing
// LOOP entry keeps back_edge false, and a MAIN-only node gets LOOP appended after MAIN. Other
// calculators are never touched.
TEST(FixGraphBackEdgesTest, MarksLoopInputsOnceAndOnlyOnLoopbackNodes) {
  auto config = ParseTextProto<kavemi::CalculatorGraphConfig>(R"pb(
    node { calculator: "PreviousLoopbackCalculator" }
    node {
      calculator: "PreviousLoopbackCalculator"
      input_stream_info { tag_index: "LOOP" back_edge: false }
    }
    node {
      calculator: "PreviousLoopbackCalculator"
      input_stream_info { tag_index: "MAIN" back_edge: false }
    }
    node { calculator: "PassThroughCalculator" }
  )pb");
  FixGraphBackEdges(config);
  FixGraphBackEdges(config);  // a second pass adds nothing
  EXPECT_THAT(config,
              EqualsProto(ParseTextProto<kavemi::CalculatorGraphConfig>(R"pb(
                node {
                  calculator: "PreviousLoopbackCalculator"
                  input_stream_info { tag_index: "LOOP" back_edge: true }
                }
                node {
                  calculator: "PreviousLoopbackCalculator"
                  input_stream_info { tag_index: "LOOP" back_edge: false }
                }
                node {
                  calculator: "PreviousLoopbackCalculator"
                  input_stream_info { tag_index: "MAIN" back_edge: false }
                  input_stream_info { tag_index: "LOOP" back_edge: true }
                }
                node { calculator: "PassThroughCalculator" }
              )pb")));
}

// One node before and after the GPU-origin pass.
struct OriginCase {
  // Text of one Node message, parsed separately for each case.
  const char* node;
  const char* expected;  // null: unchanged
};

// Each case runs in a graph of its own so one node's edits cannot affect another, and SCOPED_TRACE
// names the input node in any failure.
void ExpectOriginPass(kavemi::GpuOrigin::Mode mode,
                      const std::vector<OriginCase>& cases) {
  for (const OriginCase& c : cases) {
    SCOPED_TRACE(c.node);
    kavemi::CalculatorGraphConfig config;
    *config.add_node() = ParseTextProto<Node>(c.node);
    SetGraphGpuOrigin(mode, config);
    // A null expected falls back to the input text, which checks that the pass left the node
    // exactly as it was.
    EXPECT_THAT(
        config.node(0),
        EqualsProto(ParseTextProto<Node>(c.expected ? c.expected : c.node)));
  }
}

// Covers every table entry that writes gpu_origin. The negative cases are a CPU-only tensor
// converter and names that differ by prefix, suffix or case.
TEST(SetGraphGpuOriginTest, StampsTheOriginIntoOrientationAwareNodes) {
  ExpectOriginPass(
      kavemi::GpuOrigin::TOP_LEFT,
      {
          {R"pb(calculator: "ImageToTensorCalculator")pb",
           R"pb(calculator: "ImageToTensorCalculator"
                options {
                  [kavemi.ImageToTensorCalculatorOptions.ext] {
                    gpu_origin: TOP_LEFT
                  }
                })pb"},
          // Other extensions and fields stay.
          {R"pb(calculator: "TensorsToSegmentationCalculator"
                options {
                  [kavemi.TensorsToSegmentationCalculatorOptions.ext] {
                    activation: SIGMOID
                  }
                  [kavemi.GlContextOptions.ext] { gl_context_name: "seg" }
                })pb",
           R"pb(calculator: "TensorsToSegmentationCalculator"
                options {
                  [kavemi.TensorsToSegmentationCalculatorOptions.ext] {
                    activation: SIGMOID
                    gpu_origin: TOP_LEFT
                  }
                  [kavemi.GlContextOptions.ext] { gl_context_name: "seg" }
                })pb"},
          {R"pb(calculator: "WarpAffineCalculatorGpu")pb",
           R"pb(calculator: "WarpAffineCalculatorGpu"
                options {
                  [kavemi.WarpAffineCalculatorOptions.ext] {
                    gpu_origin: TOP_LEFT
                  }
                })pb"},
          {R"pb(calculator: "WarpAffineCalculator")pb",
           R"pb(calculator: "WarpAffineCalculator"
                options {
                  [kavemi.WarpAffineCalculatorOptions.ext] {
                    gpu_origin: TOP_LEFT
                  }
                })pb"},
          {R"pb(calculator: "kavemi.nubrix.ResizeAndSetAlphaCalculatorGlCpu")pb",
           R"pb(calculator: "kavemi.nubrix.ResizeAndSetAlphaCalculatorGlCpu"
                options {
                  [kavemi.nubrix.ResizeAndSetAlphaCalculatorOptions.ext] {
                    gpu_origin: TOP_LEFT
                  }
                })pb"},
          // A CPU image has no origin.
          {R"pb(calculator: "TensorConverterCalculator"
                input_stream: "IMAGE:image")pb",
           nullptr},
          // Names match exactly.
          {R"pb(calculator: "::kavemi::nubrix::SegmenterPostProcessing")pb",
           nullptr},
          {R"pb(calculator: "kavemi.nubrix.ResizeAndSetAlphaCalculatorGl")pb",
           nullptr},
          {R"pb(calculator: "ImageToTensorCalculatorGpu")pb", nullptr},
          {R"pb(calculator: "imagetotensorcalculator")pb", nullptr},
      });
}

// The has_ checks matter: with TOP_LEFT the flips must be written as an explicit false rather than
// left unset.
TEST(SetGraphGpuOriginTest, FlipsForEveryOriginButTopLeft) {
  for (const auto mode :
       {kavemi::GpuOrigin::DEFAULT, kavemi::GpuOrigin::CONVENTIONAL,
        kavemi::GpuOrigin::TOP_LEFT}) {
    SCOPED_TRACE(mode);
    auto config = ParseTextProto<kavemi::CalculatorGraphConfig>(R"pb(
      node {
        calculator: "TensorConverterCalculator"
        input_stream: "IMAGE_GPU:image"
      }
      node { calculator: "kavemi.nubrix.NormalsPostProcessing" }
      node { calculator: "kavemi.nubrix.SegmenterPostProcessing" }
    )pb");
    SetGraphGpuOrigin(mode, config);
    // Mirrors FlipsFor, which is true for DEFAULT and CONVENTIONAL.
    const bool flip = mode != kavemi::GpuOrigin::TOP_LEFT;
    // Nodes keep the order of the text, so indexes 0 to 2 pick the converter, the normals node and
    // the segmenter.
    const auto& converter = config.node(0).options().GetExtension(
        kavemi::TensorConverterCalculatorOptions::ext);
    EXPECT_TRUE(converter.has_flip_vertically());
    EXPECT_EQ(converter.flip_vertically(), flip);
    const auto& normals = config.node(1).options().GetExtension(
        kavemi::nubrix::NormalsPostProcessingCalculatorOptions::ext);
    EXPECT_TRUE(normals.has_flip_tensors_vertically());
    EXPECT_EQ(normals.flip_tensors_vertically(), flip);
    const auto& segmenter = config.node(2).options().GetExtension(
        kavemi::nubrix::SegmenterPostProcessingCalculatorOptions::ext);
    EXPECT_TRUE(segmenter.has_flip_tensors_vertically());
    EXPECT_EQ(segmenter.flip_tensors_vertically(), flip);
  }
  // DEFAULT is written, with presence.
  kavemi::CalculatorGraphConfig config;
  config.add_node()->set_calculator("ImageToTensorCalculator");
  SetGraphGpuOrigin(kavemi::GpuOrigin::DEFAULT, config);
  EXPECT_TRUE(config.node(0)
                  .options()
                  .GetExtension(kavemi::ImageToTensorCalculatorOptions::ext)
                  .has_gpu_origin());
}

// The first node packs two Vuzorareru options around an ImageToTensor one, which shows that each
// matching entry is edited in place and the other is left alone. The second node has no
// node_options and must only log.
TEST(SetGraphGpuOriginTest, EditsOnlyVuzorareruNodeOptions) {
  kavemi::CalculatorGraphConfig config;
  Node* node = config.add_node();
  node->set_calculator("VuzorareruSegmentationCalculator");
  kavemi::VuzorareruSegmentationCalculatorOptions options;
  options.set_model_path("model.tflite");
  node->add_node_options()->PackFrom(options);
  node->add_node_options()->PackFrom(kavemi::ImageToTensorCalculatorOptions());
  node->add_node_options()->PackFrom(options);
  // A second node of the same calculator, with no node_options at all.
  config.add_node()->set_calculator("VuzorareruSegmentationCalculator");

  // Captures log lines so that exactly one error, from the second node, can be checked.
  base::CapturedLog log;
  SetGraphGpuOrigin(kavemi::GpuOrigin::CONVENTIONAL, config);

  // The same message, now carrying the orientation, is what each edited entry should repack to;
  // its model_path stays.
  options.set_input_image_orientation(kavemi::GpuOrigin::CONVENTIONAL);
  kavemi::CalculatorGraphConfig expected;
  Node* edited = expected.add_node();
  edited->set_calculator("VuzorareruSegmentationCalculator");
  edited->add_node_options()->PackFrom(options);
  edited->add_node_options()->PackFrom(
      kavemi::ImageToTensorCalculatorOptions());
  edited->add_node_options()->PackFrom(options);
  // Without node options the node is left alone, with an error line.
  expected.add_node()->set_calculator("VuzorareruSegmentationCalculator");
  EXPECT_THAT(config, EqualsProto(expected));
  EXPECT_THAT(log.lines(),
              ElementsAre(HasSubstr("E Expected node_options to be present on "
                                    "VuzorareruSegmentationCalculator")));
}

// The node without options gains the extension. On the other node the old context name is
// replaced, while the ImageToTensor extension beside it stays.
TEST(SetGraphGlContextOptionsTest, StampsEveryNode) {
  auto config = ParseTextProto<kavemi::CalculatorGraphConfig>(R"pb(
    node { calculator: "PassThroughCalculator" }
    node {
      calculator: "ImageToTensorCalculator"
      options {
        [kavemi.GlContextOptions.ext] { gl_context_name: "old" }
        [kavemi.ImageToTensorCalculatorOptions.ext] { output_tensor_width: 8 }
      }
    }
  )pb");
  SetGraphGlContextOptions(ParseTextProto<kavemi::GlContextOptions>(
                               R"pb(gl_context_name: "segmentation")pb"),
                           config);
  EXPECT_THAT(
      config, EqualsProto(ParseTextProto<kavemi::CalculatorGraphConfig>(R"pb(
        node {
          calculator: "PassThroughCalculator"
          options {
            [kavemi.GlContextOptions.ext] { gl_context_name: "segmentation" }
          }
        }
        node {
          calculator: "ImageToTensorCalculator"
          options {
            [kavemi.GlContextOptions.ext] { gl_context_name: "segmentation" }
            [kavemi.ImageToTensorCalculatorOptions.ext] {
              output_tensor_width: 8
            }
          }
        }
      )pb")));
}

// A loop, a model and an inference chain, as a subgraph builds them.
void AddModelGraph(
    GraphBuilder& graph,
    const kavemi::InferenceCalculatorOptions_Delegate* delegate,
    const kavemi::InferenceCalculatorOptions_CacheConfig* cache) {
  namespace builder = orvanta::api2::builder;
  // Naming the graph input "in" is what gives "TENSORS:in" in the expected config.
  builder::Source<std::vector<orvanta::Tensor>> in =
      graph.In("TENSORS").SetName("in").Cast<std::vector<orvanta::Tensor>>();
  // Returns a source of the previous packet and a function that closes the loop; the loop can only
  // be closed once the output exists.
  auto [previous, connect_loop] =
      builder::GetLoopbackData<std::vector<orvanta::Tensor>>(in, graph);
  previous.SetName("previous");
  // GetModel and RunInference add the content provider, model, op-resolver and inference nodes of
  // the expected config.
  builder::Source<std::vector<orvanta::Tensor>> out =
      RunInference(in, GetModel("model.tflite", graph), delegate, cache, graph);
  // Closing the loop with "out" gives the loopback node its "LOOP:out" input next to "MAIN:in".
  connect_loop(out.SetName("out"));
  out.ConnectTo(graph.Out("TENSORS"));
}

// The expected Build output for AddModelGraph with no delegate or cache. The loopback node carries
// the LOOP back edge that FixGraphBackEdges ensures.
constexpr char kModelGraphNodes[] = R"pb(
  input_stream: "TENSORS:in"
  output_stream: "TENSORS:out"
  node {
    calculator: "PreviousLoopbackCalculator"
    input_stream: "LOOP:out"
    input_stream: "MAIN:in"
    output_stream: "PREV_LOOP:previous"
    input_stream_info { tag_index: "LOOP" back_edge: true }
  }
  node {
    calculator: "kavemi.nubrix.ContentProviderCalculator"
    output_side_packet: "CONTENT:__side_packet_0"
    options {
      [kavemi.nubrix.ContentProviderCalculatorOptions.ext] {
        content_id: "model.tflite"
      }
    }
  }
  node {
    calculator: "kavemi.nubrix.TfLiteModelCalculator"
    input_side_packet: "MODEL_BLOB:__side_packet_0"
    output_side_packet: "MODEL:__side_packet_1"
  }
  node {
    calculator: "kavemi.nubrix.OpResolverCalculator"
    output_side_packet: "OP_RESOLVER:__side_packet_2"
  }
  node {
    calculator: "InferenceCalculator"
    input_stream: "TENSORS:in"
    output_stream: "TENSORS:out"
    input_side_packet: "MODEL:__side_packet_1"
    input_side_packet: "OP_RESOLVER:__side_packet_2"
  }
)pb";

// A default GraphBuilder, so Build applies only the back-edge pass.
TEST(GraphBuilderTest, BuildsModelAndInferenceChainsWithABackEdge) {
  GraphBuilder graph;
  AddModelGraph(graph, nullptr, nullptr);
  // Without delegate and cache configuration the inference node gets no
  // options at all.
  EXPECT_THAT(graph.Build(),
              EqualsProto(ParseTextProto<kavemi::CalculatorGraphConfig>(
                  kModelGraphNodes)));
}

TEST(GraphBuilderTest, StampsOriginAndGlContextAndPassesInferenceOptions) {
  // With TOP_LEFT, each orientation-aware node in the built graph gets gpu_origin TOP_LEFT.
  GraphBuilder graph(kavemi::GpuOrigin::TOP_LEFT);
  graph.SetGlContextOptions(ParseTextProto<kavemi::GlContextOptions>(
      R"pb(gl_context_name: "first")pb"));
  // The second call replaces the first, so "first" must appear nowhere in the output.
  graph.SetGlContextOptions(ParseTextProto<kavemi::GlContextOptions>(
      R"pb(gl_context_name: "segmentation")pb"));
  const auto delegate =
      ParseTextProto<kavemi::InferenceCalculatorOptions_Delegate>(
          R"pb(gpu { use_advanced_gpu_api: true api: OPENGL })pb");
  const auto cache =
      ParseTextProto<kavemi::InferenceCalculatorOptions_CacheConfig>(
          R"pb(cache_key: "model.tflite:")pb");
  // With both given, the inference node (index 4 of kModelGraphNodes) gets them as delegate and
  // cache_config in its options.
  AddModelGraph(graph, &delegate, &cache);
  // An orientation-aware node added after the chain, to receive the TOP_LEFT origin.
  graph.AddNode("ImageToTensorCalculator");

  // Starts from the plain chain and adds what the delegate, cache, origin and context options
  // should change.
  auto expected =
      ParseTextProto<kavemi::CalculatorGraphConfig>(kModelGraphNodes);
  *expected.mutable_node(4)->mutable_options()->MutableExtension(
      kavemi::InferenceCalculatorOptions::ext) =
      ParseTextProto<kavemi::InferenceCalculatorOptions>(R"pb(
        delegate { gpu { use_advanced_gpu_api: true api: OPENGL } }
        cache_config { cache_key: "model.tflite:" }
      )pb");
  // The options are set before the calculator name; the order fields are set in does not matter to
  // the comparison.
  expected.add_node()
      ->mutable_options()
      ->MutableExtension(kavemi::ImageToTensorCalculatorOptions::ext)
      ->set_gpu_origin(kavemi::GpuOrigin::TOP_LEFT);
  expected.mutable_node(5)->set_calculator("ImageToTensorCalculator");
  // Build stamps every node, including the loopback, content provider and inference nodes.
  for (Node& node : *expected.mutable_node()) {
    node.mutable_options()
        ->MutableExtension(kavemi::GlContextOptions::ext)
        ->set_gl_context_name("segmentation");
  }
  EXPECT_THAT(graph.Build(), EqualsProto(expected));
}

TEST(ResolvePathTest, AssetNamesResolveThroughTheGraphsRegistry) {
  // A context without services has no registry, so the name comes back unchanged.
  orvanta::SubgraphContext without_services;
  EXPECT_EQ(ResolvePath(without_services, "person_model"), "person_model");

  // The registry maps the asset name to a file path and is handed to the service as a shared_ptr
  // to const.
  auto registry = std::make_shared<ombrix::effect::AssetRegistry>();
  registry->RegisterAsset("person_model", "/models/person.tflite");
  orvanta::GraphServiceManager services;
  // Setting the service must succeed, or the lookups below would only test the no-registry path.
  ASSERT_TRUE(
      services
          .SetServiceObject(
              ombrix::effect::kEffectAssetRegistryService,
              std::shared_ptr<const ombrix::effect::AssetRegistry>(registry))
          .ok());
  // The context reaches the registry through the service manager.
  orvanta::SubgraphContext context(nullptr, &services);
  EXPECT_EQ(ResolvePath(context, "person_model"), "/models/person.tflite");
  // An asset the registry does not know falls back to the name as given.
  EXPECT_EQ(ResolvePath(context, "other_model"), "other_model");
}

}  // namespace
}  // namespace kavemi::nubrix
