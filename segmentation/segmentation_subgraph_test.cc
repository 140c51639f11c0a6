// "SegmentationSubgraph": its expansion for the arguments the effect graph
// passes.

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "framework/calculator.pb.h"
#include "framework/subgraph.h"
#include "framework/tool/calculator_graph_template.pb.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gpu/gl_context_options.pb.h"
#include "gtest/gtest.h"
#include "segmentation/ghost_suppression_calculator.pb.h"
#include "segmentation/joint_bilateral_filter_calculator.pb.h"
#include "segmentation/segmenter.pb.h"

namespace kavemi {
namespace {

using Delegate = InferenceCalculatorOptions::Delegate;

// The expansion for a node whose TemplateSubgraphOptions dictionary is
// `args` (text of TemplateDict.arg entries).
absl::StatusOr<CalculatorGraphConfig> Expand(const std::string& args) {
  CalculatorGraphConfig::Node node;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      absl::StrCat("calculator: \"SegmentationSubgraph\" options { "
                   "[kavemi.TemplateSubgraphOptions.ext] { dict { ",
                   args, " } } }"),
      &node));
  orvanta::SubgraphContext context(&node);
  return orvanta::GraphRegistry::global_graph_registry.CreateByName(
      "", "SegmentationSubgraph", &context);
}

std::string Str(const std::string& key, const std::string& value) {
  return absl::StrCat("arg { key: \"", key, "\" value { str: \"", value,
                      "\" } } ");
}

TEST(SegmentationSubgraphTest, DefaultsWithoutArguments) {
  auto config = Expand("");
  ASSERT_TRUE(config.ok()) << config.status();
  ASSERT_EQ(config->node_size(), 3);
  EXPECT_THAT(config->input_stream(),
              ::testing::ElementsAre("input_image", "downscaled_input"));
  EXPECT_THAT(config->output_stream(),
              ::testing::ElementsAre("segmentation_mask"));
  std::vector<std::string> calculators;
  for (const auto& node : config->node()) {
    calculators.push_back(node.calculator());
    EXPECT_EQ(
        node.options().GetExtension(GlContextOptions::ext).gl_context_name(),
        "segmentation");
  }
  EXPECT_THAT(calculators,
              ::testing::ElementsAre("kavemi.nubrix.SegmenterGpu",
                                     "JointBilateralFilterCalculatorGpu",
                                     "GhostSuppressionCalculator"));
  const auto& segmenter =
      config->node(0).options().GetExtension(nubrix::SegmenterOptions::ext);
  EXPECT_EQ(segmenter.model_path(), "");
  EXPECT_EQ(segmenter.combine_with_previous_ratio(), 1.0f);
  EXPECT_TRUE(segmenter.use_optimal_output_mask_size());
  EXPECT_EQ(segmenter.gpu_origin(), GpuOrigin::TOP_LEFT);
  ASSERT_TRUE(segmenter.inference_delegate().has_gpu());
  EXPECT_EQ(segmenter.inference_delegate().gpu().api(), Delegate::Gpu::OPENGL);
  EXPECT_EQ(segmenter.inference_delegate().gpu().usage(),
            Delegate::Gpu::SUSTAINED_SPEED);
  EXPECT_FALSE(segmenter.inference_delegate().gpu().has_model_token());
  const auto& filter = config->node(1).options().GetExtension(
      JointBilateralFilterCalculatorOptions::ext);
  EXPECT_EQ(filter.resolution(), 600);
  EXPECT_EQ(filter.step(), 2.0f);
  const auto& ghost = config->node(2).options().GetExtension(
      GhostSuppressionCalculatorOptions::ext);
  EXPECT_EQ(ghost.space_radius(), 4);
  EXPECT_FLOAT_EQ(ghost.min_confidence(), 0.7f);
  EXPECT_FLOAT_EQ(ghost.min_coverage(), 0.9f);
}

TEST(SegmentationSubgraphTest, DelegateBlocksFollowTheArguments) {
  // The caching OpenCL form.
  auto config = Expand(absl::StrCat(
      Str("segmentation_delegate", "0"), Str("segmentation_gpu_api", "2"),
      Str("caching_dir", "/cache"), Str("segmentation_model_token", "tok"),
      Str("segmentation_model_path", "model.tflite")));
  ASSERT_TRUE(config.ok()) << config.status();
  auto segmenter =
      config->node(0).options().GetExtension(nubrix::SegmenterOptions::ext);
  EXPECT_EQ(segmenter.model_path(), "model.tflite");
  Delegate::Gpu gpu = segmenter.inference_delegate().gpu();
  EXPECT_EQ(gpu.api(), Delegate::Gpu::OPENCL);
  EXPECT_EQ(gpu.cached_kernel_path(), "/cache");
  EXPECT_EQ(gpu.serialized_model_dir(), "/cache");
  EXPECT_EQ(gpu.model_token(), "tok");
  EXPECT_EQ(gpu.cache_writing_behavior(), Delegate::Gpu::TRY_WRITE);
  EXPECT_EQ(gpu.usage(), Delegate::Gpu::FAST_SINGLE_ANSWER);

  config = Expand(absl::StrCat(Str("segmentation_delegate", "0"),
                               Str("segmentation_gpu_api", "1"),
                               Str("caching_dir", "/cache")));
  ASSERT_TRUE(config.ok()) << config.status();
  gpu = config->node(0)
            .options()
            .GetExtension(nubrix::SegmenterOptions::ext)
            .inference_delegate()
            .gpu();
  EXPECT_EQ(gpu.api(), Delegate::Gpu::OPENGL);
  EXPECT_FALSE(gpu.has_cached_kernel_path());
  EXPECT_EQ(gpu.usage(), Delegate::Gpu::SUSTAINED_SPEED);

  config = Expand(absl::StrCat(Str("segmentation_delegate", "1"),
                               Str("stable_delegate_settings_file", "s.json")));
  ASSERT_TRUE(config.ok()) << config.status();
  Delegate delegate = config->node(0)
                          .options()
                          .GetExtension(nubrix::SegmenterOptions::ext)
                          .inference_delegate();
  EXPECT_FALSE(delegate.has_gpu());
  EXPECT_EQ(delegate.stable().settings_file(), "s.json");

  config = Expand(Str("segmentation_delegate", "2"));
  ASSERT_TRUE(config.ok()) << config.status();
  segmenter =
      config->node(0).options().GetExtension(nubrix::SegmenterOptions::ext);
  EXPECT_TRUE(segmenter.has_inference_delegate());
  EXPECT_EQ(segmenter.inference_delegate().delegate_case(),
            Delegate::DELEGATE_NOT_SET);
}

TEST(SegmentationSubgraphTest, GhostNumbersLandAsIntAndFloat) {
  auto config = Expand(
      "arg { key: \"ghost_suppression_space_radius\" value { num: 6 } } "
      "arg { key: \"ghost_suppression_min_confidence\" value { num: "
      "0.25 } } "
      "arg { key: \"ghost_suppression_min_coverage\" value { num: 0.5 } "
      "}");
  ASSERT_TRUE(config.ok()) << config.status();
  const auto& ghost = config->node(2).options().GetExtension(
      GhostSuppressionCalculatorOptions::ext);
  EXPECT_EQ(ghost.space_radius(), 6);
  EXPECT_EQ(ghost.min_confidence(), 0.25f);
  EXPECT_EQ(ghost.min_coverage(), 0.5f);
}

}  // namespace
}  // namespace kavemi
