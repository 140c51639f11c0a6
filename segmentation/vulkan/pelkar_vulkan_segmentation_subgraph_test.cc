// "PelkarVulkanSegmentationSubgraph": its stored template and its expansion
// for the arguments the effect graph passes.

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "calculators/tflite/tflite_custom_op_resolver_calculator.pb.h"
#include "framework/calculator.pb.h"
#include "framework/subgraph.h"
#include "framework/tool/calculator_graph_template.pb.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "segmentation/ghost_suppression_calculator.pb.h"
#include "segmentation/vulkan/joint_bilateral_filter_calculator_options.pb.h"
#include "segmentation/vulkan/segmentation_mask_combining_vulkan_calculator_options.pb.h"
#include "sorvane/pelkar/orvanta/pelkar_inference_calculator_options.pb.h"

namespace kavemi {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Builds a node that calls the subgraph and expands it through the global registry, returning the
// registry's status as is. Only a non-empty `args` is wrapped in a TemplateSubgraphOptions dict,
// so Expand("") yields a node with no options at all, which is how the defaults get tested. A
// parse failure is recorded as a test failure, but expansion still runs.
absl::StatusOr<CalculatorGraphConfig> Expand(const std::string& args) {
  CalculatorGraphConfig::Node node;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      absl::StrCat("calculator: \"PelkarVulkanSegmentationSubgraph\" ",
                   args.empty()
                       ? ""
                       : absl::StrCat("options { "
                                      "[kavemi.TemplateSubgraphOptions.ext] { "
                                      "dict { ",
                                      args, " } } }")),
      &node));
  // The context wraps the node so that the template's rules can read the dict arguments from its
  // options.
  orvanta::SubgraphContext context(&node);
  return orvanta::GraphRegistry::global_graph_registry.CreateByName(
      "", "PelkarVulkanSegmentationSubgraph", &context);
}

// The test reads the same included template the subgraph's constructor is built from, so it checks
// the exact bytes the registered subgraph expands.
TEST(PelkarVulkanSegmentationSubgraphTest, TemplateHoldsFourArgumentsAndRules) {
  const std::string serialized =
#include "segmentation/vulkan/pelkar_vulkan_segmentation_subgraph.inc"
      ;
  CalculatorGraphTemplate templ;
  ASSERT_TRUE(templ.ParseFromString(serialized));
  std::vector<std::string> params, paths;
  // Rules with op "param" declare a parameter whose name is in their first argument; every other
  // rule is recorded as "parameter path". The unordered matchers below then need exactly four of
  // each, so an extra or duplicated rule fails the test.
  for (const TemplateExpression& rule : templ.rule()) {
    if (rule.op() == "param") {
      params.push_back(rule.arg(0).param());
    } else {
      paths.push_back(absl::StrCat(rule.param(), " ", rule.path()));
    }
  }
  EXPECT_THAT(params, UnorderedElementsAre("segmentation_model_path",
                                           "ghost_suppression_space_radius",
                                           "ghost_suppression_min_confidence",
                                           "ghost_suppression_min_coverage"));
  // The paths are compared as exact strings, so any change to where a parameter lands in the
  // template changes them.
  EXPECT_THAT(paths,
              UnorderedElementsAre(
                  "segmentation_model_path /1[3]/7[0]/478759708[0]/2[0]/1[0]",
                  "ghost_suppression_space_radius /1[6]/7[0]/318193430[0]/1[0]",
                  "ghost_suppression_min_confidence "
                  "/1[6]/7[0]/318193430[0]/2[0]",
                  "ghost_suppression_min_coverage "
                  "/1[6]/7[0]/318193430[0]/3[0]"));
}

// Expanded without arguments, the subgraph must hold these nine nodes in this order, because the
// checks below address nodes only by their position.
TEST(PelkarVulkanSegmentationSubgraphTest, DefaultsWithoutOptions) {
  auto config = Expand("");
  ASSERT_TRUE(config.ok()) << config.status();
  EXPECT_THAT(config->input_stream(), ElementsAre("downscaled_input"));
  EXPECT_THAT(config->output_stream(), ElementsAre("segmentation_mask"));
  std::vector<std::string> calculators;
  for (const auto& node : config->node()) {
    calculators.push_back(node.calculator());
  }
  EXPECT_THAT(calculators,
              ElementsAre("GpuBufferToImageFrameCalculator",
                          "ImageFrameToVulkanImageCalculator",
                          "TfLiteCustomOpResolverCalculator",
                          "PelkarInferenceCalculator",
                          "SegmentationMaskCombiningVulkanCalculator",
                          "JointBilateralFilterVulkanCalculator",
                          "GhostSuppressionVulkanCalculator",
                          "VulkanImageToImageFrameCalculator",
                          "ImageFrameToGpuBufferCalculator"));

  // The resolver node must carry exactly one packed option, and it must have use_gpu set. It
  // publishes the "op_resolver" side packet that node 3 takes in below.
  ASSERT_EQ(config->node(2).node_options_size(), 1);
  TfLiteCustomOpResolverCalculatorOptions resolver;
  ASSERT_TRUE(config->node(2).node_options(0).UnpackTo(&resolver));
  EXPECT_TRUE(resolver.use_gpu());
  EXPECT_THAT(config->node(2).output_side_packet(),
              ElementsAre("OP_RESOLVER:op_resolver"));

  const auto& inference = config->node(3).options().GetExtension(
      sorvane::pelkar::PelkarInferenceCalculatorOptions::ext);
  // With no segmentation_model_path given, the model path is still present in the option, with an
  // empty value, so the inference node's serialized_model is set in every expansion.
  ASSERT_TRUE(inference.has_serialized_model());
  EXPECT_TRUE(inference.serialized_model().has_model_path());
  EXPECT_EQ(inference.serialized_model().model_path(), "");
  EXPECT_THAT(config->node(3).input_stream(),
              ElementsAre("IN_IMAGES:input_image_vulkan"));
  EXPECT_THAT(config->node(3).input_side_packet(),
              ElementsAre("OP_RESOLVER:op_resolver"));
  EXPECT_THAT(config->node(3).output_stream(),
              ElementsAre("OUT_IMAGES:vulkan_mask"));

  // The exact float comparison holds because 1.0 is exactly representable.
  EXPECT_EQ(config->node(4)
                .options()
                .GetExtension(
                    hobrim_vandrix::
                        SegmentationMaskCombiningVulkanCalculatorOptions::ext)
                .mix_ratio(),
            1.0f);
  // The filter works at resolution 600 with no max_resolution set. It is guided by the Vulkan
  // input image and filters the combined mask.
  const auto& filter = config->node(5).options().GetExtension(
      hobrim_vandrix::JointBilateralFilterCalculatorOptions::ext);
  EXPECT_FLOAT_EQ(filter.color_sigma(), 0.05f);
  EXPECT_EQ(filter.space_radius(), 4);
  EXPECT_EQ(filter.step(), 2.0f);
  EXPECT_EQ(filter.resolution(), 600);
  EXPECT_FALSE(filter.has_max_resolution());
  EXPECT_THAT(
      config->node(5).input_stream(),
      ElementsAre("GUIDE:input_image_vulkan", "IMAGE:vulkan_mask_combined"));

  // These defaults (4, 0.7, 0.9) are the values the next test expects to stay unchanged when only
  // other arguments are given.
  const auto& ghost = config->node(6).options().GetExtension(
      GhostSuppressionCalculatorOptions::ext);
  EXPECT_EQ(ghost.space_radius(), 4);
  EXPECT_FLOAT_EQ(ghost.min_confidence(), 0.7f);
  EXPECT_FLOAT_EQ(ghost.min_coverage(), 0.9f);
  EXPECT_THAT(config->node(6).output_stream(),
              ElementsAre("OUTPUT:gpu_segmentation_mask_bf_ghost_vulkan"));
  // Node 8, the last in the list, writes the subgraph's only output stream.
  EXPECT_THAT(config->node(8).output_stream(),
              ElementsAre("segmentation_mask"));
}

// A num argument of 2 lands in the integer space_radius field as 2, while the fields without an
// argument keep their template defaults.
TEST(PelkarVulkanSegmentationSubgraphTest, ArgumentsLandInTheirFields) {
  auto config = Expand(
      "arg { key: \"ghost_suppression_space_radius\" value { num: 2 } }");
  ASSERT_TRUE(config.ok()) << config.status();
  auto ghost = config->node(6).options().GetExtension(
      GhostSuppressionCalculatorOptions::ext);
  EXPECT_EQ(ghost.space_radius(), 2);
  EXPECT_FLOAT_EQ(ghost.min_confidence(), 0.7f);
  EXPECT_FLOAT_EQ(ghost.min_coverage(), 0.9f);

  // This is a separate expansion, so space_radius returns to 4: each expansion starts from the
  // template's defaults, not from an earlier one.
  config = Expand(
      "arg { key: \"segmentation_model_path\" value { str: \"seg.bin\" } } "
      "arg { key: \"ghost_suppression_min_confidence\" value { num: 0.25 } } "
      "arg { key: \"ghost_suppression_min_coverage\" value { num: 0.5 } }");
  ASSERT_TRUE(config.ok()) << config.status();
  EXPECT_EQ(
      config->node(3)
          .options()
          .GetExtension(sorvane::pelkar::PelkarInferenceCalculatorOptions::ext)
          .serialized_model()
          .model_path(),
      "seg.bin");
  ghost = config->node(6).options().GetExtension(
      GhostSuppressionCalculatorOptions::ext);
  EXPECT_EQ(ghost.space_radius(), 4);
  // The exact comparisons hold because 0.25 and 0.5 are exactly representable as floats.
  EXPECT_EQ(ghost.min_confidence(), 0.25f);
  EXPECT_EQ(ghost.min_coverage(), 0.5f);
}

}  // namespace
}  // namespace kavemi
