// Expected configurations of the single-shot detector graphs, their
// building blocks and their errors.

#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "calculators/tensor/image_to_tensor_calculator.pb.h"
#include "calculators/tensor/inference_calculator.pb.h"
#include "calculators/util/non_max_suppression_calculator.pb.h"
#include "detection/ssd/boxes_and_scores_decoder.pb.h"
#include "detection/ssd/detector_graph.h"
#include "detection/ssd/single_shot_detector.pb.h"
#include "detection/ssd/ssd_test_util.h"
#include "framework/api2/builder.h"
#include "framework/calculator.pb.h"
#include "framework/subgraph.h"
#include "framework/tool/testdata/equals_proto.h"
#include "framework/tool/testdata/parse_text_proto.h"
#include "gmock/gmock.h"
#include "gpu/gl_context_options.pb.h"
#include "gtest/gtest.h"

namespace kavemi::nubrix {
namespace {

namespace builder = ::orvanta::api2::builder;
namespace fb = ::research::nubrix::api::fb;
using ::orvanta::tool::EqualsProto;
using ::orvanta::tool::ParseTextProto;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Node = kavemi::CalculatorGraphConfig::Node;

// Expands `detector` for a node with the given input streams and `options`
// (text of the node's `options`).
absl::StatusOr<kavemi::CalculatorGraphConfig> Expand(
    const std::string& detector, const std::string& options,
    const std::string& inputs = "input_stream: \"IMAGE:image\"") {
  // The node is assembled as one text proto: the calculator name, the caller's input streams, a
  // fixed DETECTIONS output and the caller's options inside an options block. For example,
  // Expand("X", "") gives calculator "X" with IMAGE:image in and DETECTIONS:detections out.
  Node node = ParseTextProto<Node>(absl::StrCat(
      "calculator: \"", detector, "\" ", inputs,
      " output_stream: \"DETECTIONS:detections\" options {", options, "}"));
  // The context points at the local node, which stays alive until CreateByName below returns.
  orvanta::SubgraphContext context(&node);
  // The detector is looked up by its registered name in the empty namespace. A failed expansion,
  // such as the unreadable models in ExpansionFailsOnModelErrors, arrives as the returned status,
  // which every test checks before reading the config.
  return orvanta::GraphRegistry::global_graph_registry.CreateByName(
      "", detector, &context);
}

// Builds the text of the SingleShotDetectorOptions extension. `more` is spliced after model_path
// as extra text-proto fields: Options("m.tflite", "min_score_thresh: 0.9") gives model_path
// "m.tflite" followed by min_score_thresh 0.9. The path goes in between quotes unescaped, so it
// must not itself contain a quote.
std::string Options(const std::string& model_path,
                    const std::string& more = "") {
  return absl::
      Substitute(
          R"pb([kavemi.nubrix.SingleShotDetectorOptions.ext] {
                 model_path: "$0" $1
               })pb",
          model_path, more);
}

// Writes `bytes` to a file of the test's temporary folder; returns its path.
std::string WriteModel(const std::string& name, const std::string& bytes) {
  // Writing the same name again replaces the file, which is how
  // SuppressionFollowsTheNumberOfClasses reuses "classes.tflite" for each of its cases.
  const std::string path = ::testing::TempDir() + "/" + name;
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before its path is returned. Binary mode keeps the model bytes unchanged.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Returns the first node whose calculator matches. When none does, the test is marked failed and
// an empty default node is returned, so the checks that follow fail instead of reading through a
// missing node.
const Node& NodeOf(const kavemi::CalculatorGraphConfig& config,
                   absl::string_view calculator) {
  for (const Node& node : config.node()) {
    if (node.calculator() == calculator) return node;
  }
  ADD_FAILURE() << "no " << calculator;
  return Node::default_instance();
}

// Pins the whole CPU expansion for the face model. The model blob becomes a MODEL side packet that
// both inference and the box decoder read. The image becomes a 320x240 tensor plus a matrix, and
// the decoded detections pass through weighted suppression at 0.3 IoU before being projected with
// that matrix.
TEST(SingleShotDetectorTest, CpuGraphForTheFaceModel) {
  // The expected text fixes the generated __stream_N and __side_packet_N names. Reordering how the
  // subgraph creates its nodes would break this comparison even with identical wiring.
  const auto config = Expand("kavemi.nubrix.SingleShotDetectorCpu",
                             Options(ORV_FACE_DETECTOR_MODEL));
  ASSERT_TRUE(config.ok()) << config.status();
  EXPECT_THAT(
      *config,
      EqualsProto(
          ParseTextProto<kavemi::CalculatorGraphConfig>(absl::Substitute(
              R"pb(
                input_stream: "IMAGE:__stream_0"
                output_stream: "DETECTIONS:__stream_6"
                node {
                  calculator: "kavemi.nubrix.ContentProviderCalculator"
                  output_side_packet: "CONTENT:__side_packet_0"
                  options {
                    [kavemi.nubrix.ContentProviderCalculatorOptions.ext] {
                      content_id: "$0"
                    }
                  }
                }
                node {
                  calculator: "kavemi.nubrix.TfLiteModelCalculator"
                  input_side_packet: "MODEL_BLOB:__side_packet_0"
                  output_side_packet: "MODEL:__side_packet_1"
                }
                node {
                  calculator: "ImageToTensorCalculator"
                  input_stream: "IMAGE:__stream_0"
                  output_stream: "MATRIX:__stream_1"
                  output_stream: "TENSORS:__stream_2"
                  options {
                    [kavemi.ImageToTensorCalculatorOptions.ext] {
                      output_tensor_width: 320
                      output_tensor_height: 240
                      keep_aspect_ratio: true
                      output_tensor_float_range { min: -0.9921875 max: 1 }
                      gpu_origin: DEFAULT
                      border_mode: BORDER_ZERO
                    }
                  }
                }
                node {
                  calculator: "kavemi.nubrix.OpResolverCalculator"
                  output_side_packet: "OP_RESOLVER:__side_packet_2"
                }
                node {
                  calculator: "InferenceCalculator"
                  input_stream: "TENSORS:__stream_2"
                  output_stream: "TENSORS:__stream_3"
                  input_side_packet: "MODEL:__side_packet_1"
                  input_side_packet: "OP_RESOLVER:__side_packet_2"
                }
                node {
                  calculator: "BoxesAndScoresDecoder"
                  input_stream: "BOXES_AND_SCORES_TENSORS:__stream_3"
                  output_stream: "DETECTIONS:__stream_4"
                  input_side_packet: "SSD_MODEL:__side_packet_1"
                  options {
                    [kavemi.nubrix.BoxesAndScoresDecoderOptions.ext] {
                      input_tensor_width: 320
                      input_tensor_height: 240
                    }
                  }
                }
                node {
                  calculator: "NonMaxSuppressionCalculator"
                  input_stream: "__stream_4"
                  output_stream: "__stream_5"
                  options {
                    [kavemi.NonMaxSuppressionCalculatorOptions.ext] {
                      min_suppression_threshold: 0.3
                      overlap_type: INTERSECTION_OVER_UNION
                      algorithm: WEIGHTED
                    }
                  }
                }
                node {
                  calculator: "DetectionProjectionCalculator"
                  input_stream: "DETECTIONS:__stream_5"
                  input_stream: "PROJECTION_MATRIX:__stream_1"
                  output_stream: "DETECTIONS:__stream_6"
                }
              )pb",
              ORV_FACE_DETECTOR_MODEL))));
}

// Checks the GPU variant. A GlContextOptions extension given next to the detector options must
// reach each of the 8 nodes. A ROI input reaches ImageToTensorCalculator as NORM_RECT, and the
// image arrives as IMAGE_GPU. gpu_origin TOP_LEFT is passed through, and the inference delegate is
// copied unchanged into InferenceCalculator's options.
TEST(SingleShotDetectorTest, GpuGraphWithRoiContextOriginAndDelegate) {
  // The delegate is parsed once and reused through ShortDebugString in both the request and the
  // expectation, so the comparison does not depend on how the text is laid out.
  const auto delegate =
      ParseTextProto<kavemi::InferenceCalculatorOptions_Delegate>(
          R"pb(gpu { use_advanced_gpu_api: true api: OPENGL })pb");
  const auto config = Expand(
      "kavemi.nubrix.SingleShotDetectorGpu",
      absl::StrCat(R"pb([kavemi.GlContextOptions.ext] {
                          gl_context_name: "lightpos"
                        })pb",
                   Options(
                       ORV_FACE_DETECTOR_MODEL,
                       absl::StrCat("gpu_origin: TOP_LEFT inference_delegate {",
                                    delegate.ShortDebugString(), "}"))),
      "input_stream: \"IMAGE:image\" input_stream: \"ROI:roi\"");
  ASSERT_TRUE(config.ok()) << config.status();
  // Pinning the node count means any node added to the GPU graph must also carry the GL context
  // name checked in the loop below.
  ASSERT_EQ(config->node_size(), 8);
  for (const Node& node : config->node()) {
    EXPECT_EQ(node.options()
                  .GetExtension(kavemi::GlContextOptions::ext)
                  .gl_context_name(),
              "lightpos")
        << node.calculator();
  }
  // ROI becomes a second graph input, numbered after IMAGE.
  EXPECT_THAT(config->input_stream(),
              ElementsAre("IMAGE:__stream_0", "ROI:__stream_1"));
  const Node& image_to_tensor = NodeOf(*config, "ImageToTensorCalculator");
  EXPECT_THAT(image_to_tensor.input_stream(),
              ElementsAre("IMAGE_GPU:__stream_0", "NORM_RECT:__stream_1"));
  EXPECT_EQ(image_to_tensor.options()
                .GetExtension(kavemi::ImageToTensorCalculatorOptions::ext)
                .gpu_origin(),
            kavemi::GpuOrigin::TOP_LEFT);
  EXPECT_THAT(
      NodeOf(*config, "InferenceCalculator")
          .options()
          .GetExtension(kavemi::InferenceCalculatorOptions::ext),
      EqualsProto(ParseTextProto<kavemi::InferenceCalculatorOptions>(
          absl::StrCat("delegate {", delegate.ShortDebugString(), "}"))));

  // The image variant takes "IMAGE"; the score option changes nothing.
  const auto image = Expand("kavemi.nubrix.SingleShotDetector",
                            Options(ORV_FACE_DETECTOR_MODEL));
  // If min_score_thresh were consumed by any node of this expansion, the two configs compared
  // below would differ.
  const auto with_score =
      Expand("kavemi.nubrix.SingleShotDetector",
             Options(ORV_FACE_DETECTOR_MODEL, "min_score_thresh: 0.9"));
  ASSERT_TRUE(image.ok()) << image.status();
  ASSERT_TRUE(with_score.ok()) << with_score.status();
  EXPECT_THAT(*with_score, EqualsProto(*image));
  EXPECT_THAT(NodeOf(*image, "ImageToTensorCalculator").input_stream(),
              ElementsAre("IMAGE:__stream_0"));
  // Without inference_delegate in the request, the inference options carry no delegate field at
  // all, not an empty one.
  EXPECT_FALSE(NodeOf(*image, "InferenceCalculator")
                   .options()
                   .GetExtension(kavemi::InferenceCalculatorOptions::ext)
                   .has_delegate());
}

// Checks how the class list picks the suppression algorithm. No list and a list with an ignored
// class both give WEIGHTED. Two classes that are both kept give DEFAULT.
TEST(SingleShotDetectorTest, SuppressionFollowsTheNumberOfClasses) {
  // `ignored` holds one flag per class spec appended to the metadata. An empty list adds no class,
  // so that model gets the single fallback class.
  struct Case {
    std::vector<bool> ignored;
    kavemi::NonMaxSuppressionCalculatorOptions::NmsAlgorithm algorithm;
  };
  for (const Case& c : std::vector<Case>{
           {{}, kavemi::NonMaxSuppressionCalculatorOptions::WEIGHTED},
           {{false, true},
            kavemi::NonMaxSuppressionCalculatorOptions::WEIGHTED},
           {{false, false},
            kavemi::NonMaxSuppressionCalculatorOptions::DEFAULT}}) {
    // Fresh metadata for each case, so classes from an earlier case do not pile up.
    fb::FaceDetectorMetadataT metadata = ssd_testing::V1Metadata({8}, {1});
    for (bool ignored : c.ignored) {
      metadata.classification_specs.push_back(
          std::make_unique<fb::DetectionClassificationSpecT>());
      metadata.classification_specs.back()->ignored = ignored;
    }
    // Each case overwrites the same file before expanding, so the expansion reads this case's
    // model with DetectorModel's default 128x128 input.
    const std::string path = WriteModel(
        "classes.tflite",
        ssd_testing::DetectorModel(ssd_testing::MetadataBytes(metadata)));
    const auto config =
        Expand("kavemi.nubrix.SingleShotDetectorCpu", Options(path));
    ASSERT_TRUE(config.ok()) << config.status();
    EXPECT_EQ(NodeOf(*config, "NonMaxSuppressionCalculator")
                  .options()
                  .GetExtension(kavemi::NonMaxSuppressionCalculatorOptions::ext)
                  .algorithm(),
              c.algorithm);
    // The model's own input size, whatever the frames are.
    EXPECT_EQ(NodeOf(*config, "ImageToTensorCalculator")
                  .options()
                  .GetExtension(kavemi::ImageToTensorCalculatorOptions::ext)
                  .output_tensor_width(),
              128);
  }
}

// Two failures at expansion time: a path with no file behind it, and a model with a one-channel
// input, which surfaces the message of ReadSsdSpec's channel check.
TEST(SingleShotDetectorTest, ExpansionFailsOnModelErrors) {
  const auto missing =
      Expand("kavemi.nubrix.SingleShotDetectorCpu",
             Options(::testing::TempDir() + "/no_such.tflite"));
  EXPECT_FALSE(missing.ok());
  const std::string gray = WriteModel(
      "gray.tflite",
      ssd_testing::DetectorModel(
          ssd_testing::MetadataBytes(ssd_testing::V1Metadata({8}, {1})), 128,
          128, [](orvanta::model_tools::ModelEditor& e) {
            // Tensor 0 is the image input that DetectorModel creates first. Only its last
            // dimension changes, so the shape stays rank 4 with a fixed size and only the channel
            // check fails.
            e.subgraph().tensors[0]->shape = {1, 128, 128, 1};
          }));
  // The GPU variant reports the same model check as the CPU one.
  const auto single_channel =
      Expand("kavemi.nubrix.SingleShotDetectorGpu", Options(gray));
  EXPECT_THAT(std::string(single_channel.status().message()),
              HasSubstr("Model input has to be 3 channels input."));
}

// Exercises the building blocks directly. RunNonMaxSuppression writes its threshold and algorithm
// into one node with IoU overlap. Each ProjectDetections call adds its own projection node, even
// when given the same detections and matrix.
TEST(DetectorGraphTest, SuppressionOptionsAndDistinctProjections) {
  builder::Graph graph;
  auto detections =
      graph.In("DETECTIONS").Cast<std::vector<kavemi::Detection>>();
  // The projection matrix travels as a flat array of 16 floats.
  auto matrix = graph.In("MATRIX").Cast<std::array<float, 16>>();
  auto suppressed = RunNonMaxSuppression(
      detections, 0.3f, kavemi::NonMaxSuppressionCalculatorOptions::WEIGHTED,
      graph);
  ProjectDetections(suppressed, matrix, graph).ConnectTo(graph.Out("FIRST"));
  ProjectDetections(suppressed, matrix, graph).ConnectTo(graph.Out("SECOND"));
  const kavemi::CalculatorGraphConfig config = graph.GetConfig();
  // One suppression node plus two projection nodes: the second ProjectDetections call is not
  // merged with the first.
  ASSERT_EQ(config.node_size(), 3);
  EXPECT_THAT(
      config.node(0).options().GetExtension(
          kavemi::NonMaxSuppressionCalculatorOptions::ext),
      EqualsProto(
          ParseTextProto<kavemi::NonMaxSuppressionCalculatorOptions>(R"pb(
            min_suppression_threshold: 0.3
            overlap_type: INTERSECTION_OVER_UNION
            algorithm: WEIGHTED
          )pb")));
  EXPECT_EQ(config.node(1).calculator(), "DetectionProjectionCalculator");
  EXPECT_EQ(config.node(2).calculator(), "DetectionProjectionCalculator");
  // Different first outputs show that the two calls produced separate streams, so FIRST and SECOND
  // are fed independently.
  EXPECT_NE(config.node(1).output_stream(0), config.node(2).output_stream(0));
}

}  // namespace
}  // namespace kavemi::nubrix
