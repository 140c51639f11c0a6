/*
 * Tests that the combined GPU effect expands its embedded graph template into the expected graph.
 * The tests check which segmentation road and model it picks for each delegate, model type, GPU
 * API and Vulkan availability, and what arguments reach the segmentation, light-position and
 * relighting nodes. They also check the profiler settings, the eight controls and the errors for
 * bad host fields. Small helpers search an expanded CalculatorGraphConfig by calculator, node name
 * or produced stream and read template-subgraph dictionaries, so each test builds a graph through
 * BuildGraph or BuildForModel and inspects single nodes instead of comparing whole graphs. The
 * last tests cover the Vulkan road's availability check and its test seam, the
 * quelvin_effect_utils helpers, and the embedded resources: the default background PNG and every
 * model any configuration can request.
 */
#include "effects_pipeline/effects/combined_gpu_effect.h"

#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "absl/base/log_severity.h"
#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "calculators/tensor/inference_calculator.pb.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/interpreter.h"
#include "compat/tflite/interpreter_builder.h"
#include "compat/tflite/model.h"
#include "effect/control.h"
#include "effect/effect.h"
#include "effects_pipeline/effects/calculators/image_has_min_width_and_height_calculator.pb.h"
#include "effects_pipeline/effects/quelvin_effect_utils.h"
#include "effects_pipeline/testing/default_config.h"
#include "effects_pipeline/testing/log_lines.h"
#include "effects_pipeline/utils/resource_loader.h"
#include "framework/calculator.pb.h"
#include "framework/subgraph.h"
#include "framework/thread_pool_executor.pb.h"
#include "framework/tool/calculator_graph_template.pb.h"
#include "framework/tool/switch_container.pb.h"
#include "framework/tool/template_expander.h"
#include "framework/tool/template_parser.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gtest/gtest.h"
#include "relighting/relighting.pb.h"
#include "segmentation/background_blur_calculator.pb.h"
#include "sorvane/pelkar/vulkan_inference_context.h"

namespace quelvin {
namespace {

using ::kavemi::CalculatorGraphConfig;
using ::kavemi::TemplateDict;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Every effect built here gets this caching directory unless a test passes another, and several
// tests compare graph arguments and profiler paths against it.
constexpr char kCachingDir[] = "/data/cache";

// Keeps graph order and repeated entries, so an ElementsAre check pins both which calculators
// exist and where they sit, including the several SwitchContainer nodes.
std::vector<std::string> Calculators(const CalculatorGraphConfig& graph) {
  std::vector<std::string> calculators;
  for (const auto& node : graph.node())
    calculators.push_back(node.calculator());
  return calculators;
}

// Returns the first exact match or null; when a calculator appears more than once, the later nodes
// are never returned.
const CalculatorGraphConfig::Node* FindNode(const CalculatorGraphConfig& graph,
                                            absl::string_view calculator) {
  for (const auto& node : graph.node()) {
    if (node.calculator() == calculator) return &node;
  }
  return nullptr;
}

// The node whose outputs include `stream`.
const CalculatorGraphConfig::Node* ProducerOf(
    const CalculatorGraphConfig& graph, absl::string_view stream) {
  for (const auto& node : graph.node()) {
    for (const std::string& output : node.output_stream()) {
      // Output entries may carry a tag prefix: "PREV_LOOP:segmentation_mask_for_relighting" splits
      // at the last colon and matches "segmentation_mask_for_relighting", while an entry without a
      // colon is compared whole.
      const size_t colon = output.rfind(':');
      const absl::string_view name =
          colon == std::string::npos
              ? absl::string_view(output)
              : absl::string_view(output).substr(colon + 1);
      if (name == stream) return &node;
    }
  }
  // Null when no node lists the stream as an output, which the callers turn into an assertion
  // failure.
  return nullptr;
}

// The value under `key` as text: strings as they are, numbers in decimal.
std::optional<std::string> DictValue(const TemplateDict& dict,
                                     absl::string_view key) {
  // The first argument with the key wins, so a later duplicate key is never seen here.
  for (const auto& arg : dict.arg()) {
    if (arg.key() != key) continue;
    if (arg.value().has_str()) return arg.value().str();
    // Numbers are cast to int before printing, so 2.5 would read as "2"; enum-valued arguments
    // therefore compare as short decimal text such as "0" or "2".
    return std::to_string(static_cast<int>(arg.value().num()));
  }
  return std::nullopt;
}

// Keeps dictionary order and duplicates, so ElementsAre checks the count, order and names of the
// arguments a node receives.
std::vector<std::string> DictKeys(const TemplateDict& dict) {
  std::vector<std::string> keys;
  for (const auto& arg : dict.arg()) keys.push_back(arg.key());
  return keys;
}

// When the node has no TemplateSubgraphOptions, protobuf's GetExtension yields the default
// message, so the caller sees an empty dictionary instead of a failure.
const TemplateDict& SubgraphDict(const CalculatorGraphConfig::Node& node) {
  return node.options()
      .GetExtension(kavemi::TemplateSubgraphOptions::ext)
      .dict();
}

// The segmentation node, whichever road the graph takes.
const CalculatorGraphConfig::Node* SegmentationNode(
    const CalculatorGraphConfig& graph) {
  // The Vulkan subgraph is looked up first; the tests expect a graph to hold only one of the two,
  // so the order only decides which one is returned.
  const auto* node = FindNode(graph, "PelkarVulkanSegmentationSubgraph");
  return node != nullptr ? node : FindNode(graph, "SegmentationSubgraph");
}

// The node inside the active branch of the switch container `name`.
const CalculatorGraphConfig::Node* StageNode(const CalculatorGraphConfig& graph,
                                             absl::string_view name) {
  // Matches the switch container by node name, not by calculator, since several containers share
  // the SwitchContainer calculator.
  for (const auto& node : graph.node()) {
    if (node.name() != name) continue;
    // Reads the first node of the container's contained graph at index 1; null is returned only
    // when no node carries the name.
    return &node.options()
                .GetExtension(kavemi::SwitchContainerOptions::ext)
                .contained_graph(1)
                .node(0);
  }
  return nullptr;
}

// Reads the inference delegate from the RelightingOptions of the relighting stage; the graph must
// contain a node named "RelightContainer".
const kavemi::InferenceCalculatorOptions::Delegate& RelightingDelegate(
    const CalculatorGraphConfig& graph) {
  return StageNode(graph, "RelightContainer")
      ->options()
      .GetExtension(kavemi::palvo::RelightingOptions::ext)
      .inference_delegate();
}

// Why the Vulkan road is missing where a test leaves it out.
constexpr char kNoVulkanReason[] = "The pipeline has no Vulkan service.";

// Makes a fresh effect per call, passing an OK status when Vulkan is available and otherwise a
// FailedPrecondition holding kNoVulkanReason, so tests can find that reason inside warnings and
// error messages.
absl::StatusOr<CalculatorGraphConfig> BuildGraph(
    const EffectsConfig& config, bool vulkan_available = true,
    absl::string_view caching_dir = kCachingDir) {
  CombinedGpuEffect kind(caching_dir,
                         vulkan_available
                             ? absl::OkStatus()
                             : absl::FailedPreconditionError(kNoVulkanReason));
  absl::StatusOr<std::shared_ptr<ombrix::effect::Effect>> effect =
      kind.CreateOmbrixEffect(config);
  // Creation errors come back unchanged, which lets the error tests inspect the code and message
  // directly.
  if (!effect.ok()) return effect.status();
  return (*effect)->GetGraphConfig();
}

// Expands the raw template without going through CombinedGpuEffect, so this checks the template's
// own defaults rather than what the effect sets.
TEST(CombinedGpuGraphTemplateTest, DefaultsTakeTheVulkanRoad) {
  std::string text;
  // The template is read from the embedded resources by its bare name.
  ASSERT_TRUE(LoadResourceData("combined_gpu_graph.textpbt", &text).ok());
  kavemi::CalculatorGraphTemplate graph_template;
  orvanta::tool::TemplateParser::Parser parser;
  ASSERT_TRUE(parser.ParseFromString(text, &graph_template));
  CalculatorGraphConfig graph;
  // An empty dictionary leaves every template parameter at its default.
  ASSERT_TRUE(orvanta::tool::TemplateExpander()
                  .ExpandTemplates(TemplateDict(), graph_template, &graph)
                  .ok());

  // Eleven nodes in this order; later lines rely on node 0 being the size check and node 2 the
  // segmentation subgraph.
  EXPECT_THAT(
      Calculators(graph),
      ElementsAre("ImageHasMinWidthAndHeightCalculator", "SwitchContainer",
                  "PelkarVulkanSegmentationSubgraph",
                  "ConstantSidePacketCalculator",
                  "SidePacketToStreamCalculator", "AutoLightPositionSubgraph",
                  "PassThroughCalculator", "SwitchContainer", "SwitchContainer",
                  "SwitchContainer", "SwitchContainer"));
  // Exactly one executor, with an empty name and a stack size of 1280000 set through
  // ThreadPoolExecutorOptions.
  ASSERT_EQ(graph.executor_size(), 1);
  EXPECT_EQ(graph.executor(0).name(), "");
  EXPECT_EQ(graph.executor(0)
                .options()
                .GetExtension(kavemi::ThreadPoolExecutorOptions::ext)
                .stack_size(),
            1280000);
  EXPECT_FALSE(graph.has_profiler_config());
  // The Vulkan subgraph gets only the model path and three ghost-suppression arguments, against
  // nine arguments on the GL road.
  EXPECT_THAT(
      DictKeys(SubgraphDict(graph.node(2))),
      ElementsAre("segmentation_model_path", "ghost_suppression_space_radius",
                  "ghost_suppression_min_confidence",
                  "ghost_suppression_min_coverage"));
  // The template's default minimum input of 512x288 matches the HD models' size in ModelChoice.
  const auto& size = graph.node(0).options().GetExtension(
      ml::effects::ImageHasMinWidthAndHeightCalculatorOptions::ext);
  EXPECT_EQ(size.min_image_width(), 512);
  EXPECT_EQ(size.min_image_height(), 288);
}

// With the defaults and Vulkan available, the effect selects the Vulkan road, whose subgraph reads
// only the downscaled stream.
TEST(CombinedGpuEffectTest, DefaultConfigWithVulkan) {
  absl::StatusOr<CalculatorGraphConfig> graph =
      BuildGraph(DefaultEffectsConfig());
  ASSERT_TRUE(graph.ok()) << graph.status();
  EXPECT_EQ(FindNode(*graph, "SegmentationSubgraph"), nullptr);
  const auto* segmentation =
      FindNode(*graph, "PelkarVulkanSegmentationSubgraph");
  ASSERT_NE(segmentation, nullptr);
  EXPECT_THAT(segmentation->input_stream(), ElementsAre("downscaled_input"));
  EXPECT_EQ(DictValue(SubgraphDict(*segmentation), "segmentation_model_path"),
            "/tavorodata/pelkar_segmentation_hd.obf");
  // Without relight_use_last_mask, relighting takes the current frame's segmentation mask through
  // a PassThroughCalculator.
  const auto* mask = ProducerOf(*graph, "segmentation_mask_for_relighting");
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(mask->calculator(), "PassThroughCalculator");
  EXPECT_THAT(mask->input_stream(), ElementsAre("segmentation_mask"));

  const auto* light = FindNode(*graph, "AutoLightPositionSubgraph");
  ASSERT_NE(light, nullptr);
  const TemplateDict& light_args = SubgraphDict(*light);
  EXPECT_EQ(DictValue(light_args, "caching_dir"), kCachingDir);
  // DictValue prints enum values as decimal text, so the delegate is compared as "0".
  EXPECT_EQ(DictValue(light_args, "relighting_delegate"), "0");
  EXPECT_EQ(DictValue(light_args, "relighting_gpu_api"), "2");  // OpenCL
  EXPECT_EQ(DictValue(light_args, "face_detector_model_path"),
            "/tavorodata/facedetector_front.obf");
  EXPECT_EQ(DictValue(light_args, "light_position_model_path"),
            "/tavorodata/face_light.obf");
  // Profiling stays off unless the configuration asks for it.
  EXPECT_FALSE(graph->has_profiler_config());
}

// The same defaults without Vulkan fall back to SegmentationSubgraph, which takes both the full
// input and the downscaled input.
TEST(CombinedGpuEffectTest, DefaultConfigWithoutVulkanTakesTheGlRoad) {
  absl::StatusOr<CalculatorGraphConfig> graph =
      BuildGraph(DefaultEffectsConfig(), /*vulkan_available=*/false);
  ASSERT_TRUE(graph.ok()) << graph.status();
  EXPECT_EQ(FindNode(*graph, "PelkarVulkanSegmentationSubgraph"), nullptr);
  const auto* segmentation = FindNode(*graph, "SegmentationSubgraph");
  ASSERT_NE(segmentation, nullptr);
  EXPECT_THAT(segmentation->input_stream(),
              ElementsAre("input_image", "downscaled_input"));
  const TemplateDict& args = SubgraphDict(*segmentation);
  // The GL road's nine arguments in order, adding delegate, GPU API, stable settings file, model
  // token and caching directory to the Vulkan road's four.
  EXPECT_THAT(
      DictKeys(args),
      ElementsAre("segmentation_model_path", "segmentation_delegate",
                  "segmentation_gpu_api", "stable_delegate_settings_file",
                  "segmentation_model_token", "caching_dir",
                  "ghost_suppression_space_radius",
                  "ghost_suppression_min_confidence",
                  "ghost_suppression_min_coverage"));
  // On the GL road the HD request resolves to the f16 model file, not the Vulkan engine model.
  EXPECT_EQ(DictValue(args, "segmentation_model_path"),
            "/tavorodata/selfiesegmentation_hd_f16.obf");
  // Vulkan's inference API number (any) is kept on the GL road.
  EXPECT_EQ(DictValue(args, "segmentation_gpu_api"), "0");
  // The GL segmentation subgraph receives the same caching directory as the light-position
  // subgraph.
  EXPECT_EQ(DictValue(args, "caching_dir"), kCachingDir);
}

// With relight_use_last_mask set, relighting receives the previous frame's mask through a loopback
// node instead of the pass-through.
TEST(CombinedGpuEffectTest, LastMaskLoopsBackTheSegmentationMask) {
  EffectsConfig config = DefaultEffectsConfig();
  config.relight_use_last_mask = true;
  absl::StatusOr<CalculatorGraphConfig> graph = BuildGraph(config);
  ASSERT_TRUE(graph.ok()) << graph.status();
  const auto* loopback = ProducerOf(*graph, "segmentation_mask_for_relighting");
  ASSERT_NE(loopback, nullptr);
  EXPECT_EQ(loopback->calculator(), "PreviousLoopbackCalculator");
  EXPECT_EQ(loopback->name(), "prev_segmentation_calc");
  EXPECT_THAT(loopback->input_stream(),
              ElementsAre("MAIN:input_image", "LOOP:segmentation_mask"));
  // Only the LOOP input has stream info, and it is marked as a back edge.
  ASSERT_EQ(loopback->input_stream_info_size(), 1);
  EXPECT_EQ(loopback->input_stream_info(0).tag_index(), "LOOP");
  EXPECT_TRUE(loopback->input_stream_info(0).back_edge());
  // The PREV_LOOP tag is why ProducerOf strips the text up to the last colon before comparing
  // stream names.
  EXPECT_THAT(loopback->output_stream(),
              ElementsAre("PREV_LOOP:segmentation_mask_for_relighting"));
}

// With auto_light_pos off, the fixed subgraph replaces the automatic one and carries no template
// options, so none of the light models or the caching directory reach it.
TEST(CombinedGpuEffectTest, FixedLightPositionGetsNoLightArguments) {
  EffectsConfig config = DefaultEffectsConfig();
  config.auto_light_pos = false;
  absl::StatusOr<CalculatorGraphConfig> graph = BuildGraph(config);
  ASSERT_TRUE(graph.ok()) << graph.status();
  EXPECT_EQ(FindNode(*graph, "AutoLightPositionSubgraph"), nullptr);
  const auto* light = FindNode(*graph, "FixedLightPositionSubgraph");
  ASSERT_NE(light, nullptr);
  EXPECT_FALSE(
      light->options().HasExtension(kavemi::TemplateSubgraphOptions::ext));
}

// Each block builds the graph with one relighting setting changed and reads the delegate of the
// relighting stage.
TEST(CombinedGpuEffectTest, RelightingInferenceBlocks) {
  using Gpu = kavemi::InferenceCalculatorOptions::Delegate::Gpu;
  // OpenCL caches compiled programs in the caching directory.
  {
    // OpenCL puts both the kernel cache and the serialized model directory in the caching
    // directory, with TRY_WRITE caching and FAST_SINGLE_ANSWER usage.
    EffectsConfig config = DefaultEffectsConfig();
    config.relighting_gpu_api = kOpenCL;
    absl::StatusOr<CalculatorGraphConfig> graph = BuildGraph(config);
    ASSERT_TRUE(graph.ok()) << graph.status();
    const auto& delegate = RelightingDelegate(*graph);
    ASSERT_TRUE(delegate.has_gpu());
    EXPECT_EQ(delegate.gpu().api(), Gpu::OPENCL);
    EXPECT_TRUE(delegate.gpu().use_advanced_gpu_api());
    EXPECT_EQ(delegate.gpu().cached_kernel_path(), kCachingDir);
    EXPECT_EQ(delegate.gpu().serialized_model_dir(), kCachingDir);
    EXPECT_EQ(delegate.gpu().cache_writing_behavior(), Gpu::TRY_WRITE);
    EXPECT_EQ(delegate.gpu().usage(), Gpu::FAST_SINGLE_ANSWER);
  }
  {
    // OpenGL sets neither cache path and uses SUSTAINED_SPEED instead of FAST_SINGLE_ANSWER.
    EffectsConfig config = DefaultEffectsConfig();
    config.relighting_gpu_api = kOpenGL;
    absl::StatusOr<CalculatorGraphConfig> graph = BuildGraph(config);
    ASSERT_TRUE(graph.ok()) << graph.status();
    const auto& delegate = RelightingDelegate(*graph);
    ASSERT_TRUE(delegate.has_gpu());
    EXPECT_EQ(delegate.gpu().api(), Gpu::OPENGL);
    EXPECT_TRUE(delegate.gpu().use_advanced_gpu_api());
    EXPECT_FALSE(delegate.gpu().has_cached_kernel_path());
    EXPECT_FALSE(delegate.gpu().has_serialized_model_dir());
    EXPECT_EQ(delegate.gpu().usage(), Gpu::SUSTAINED_SPEED);
  }
  {
    // The stable delegate replaces the gpu block, and its settings file is copied from the
    // configuration's fixed-size character array.
    EffectsConfig config = DefaultEffectsConfig();
    config.relighting_delegate = kStable;
    std::strcpy(config.stable_delegate_settings_file, "/etc/stable.json");
    absl::StatusOr<CalculatorGraphConfig> graph = BuildGraph(config);
    ASSERT_TRUE(graph.ok()) << graph.status();
    const auto& delegate = RelightingDelegate(*graph);
    EXPECT_FALSE(delegate.has_gpu());
    ASSERT_TRUE(delegate.has_stable());
    EXPECT_EQ(delegate.stable().settings_file(), "/etc/stable.json");
  }
}

// One configuration, two caching directories: a real one receives trace logs, an empty one does
// not.
TEST(CombinedGpuEffectTest, ProfilingTracesGoToTheCachingDirectory) {
  EffectsConfig config = DefaultEffectsConfig();
  config.enable_profiling = true;
  {
    absl::StatusOr<CalculatorGraphConfig> graph = BuildGraph(config);
    ASSERT_TRUE(graph.ok()) << graph.status();
    ASSERT_TRUE(graph->has_profiler_config());
    const kavemi::ProfilerConfig& profiler = graph->profiler_config();
    EXPECT_TRUE(profiler.trace_enabled());
    EXPECT_TRUE(profiler.enable_profiler());
    EXPECT_TRUE(profiler.enable_stream_latency());
    // The trace settings asked for: 500000 µs intervals, 200 intervals per log and a single log
    // file.
    EXPECT_EQ(profiler.trace_log_interval_usec(), 500000);
    EXPECT_EQ(profiler.trace_log_interval_count(), 200);
    EXPECT_EQ(profiler.trace_log_count(), 1);
    // The trace path is the caching directory with "/" appended: "/data/cache" becomes
    // "/data/cache/".
    EXPECT_EQ(profiler.trace_log_path(), "/data/cache/");
    EXPECT_FALSE(profiler.trace_log_disabled());
  }
  {
    // With an empty caching directory, tracing stays enabled but writing is disabled and the path
    // stays empty; exactly one warning line is expected to explain it.
    LogLines warnings(absl::LogSeverity::kWarning);
    absl::StatusOr<CalculatorGraphConfig> graph =
        BuildGraph(config, /*vulkan_available=*/true, /*caching_dir=*/"");
    ASSERT_TRUE(graph.ok()) << graph.status();
    EXPECT_TRUE(graph->profiler_config().trace_enabled());
    EXPECT_TRUE(graph->profiler_config().trace_log_disabled());
    EXPECT_EQ(graph->profiler_config().trace_log_path(), "");
    EXPECT_THAT(warnings.lines(),
                ElementsAre(HasSubstr("profiling traces are not written")));
  }
}

// Delegate and model type are plain ints so tables can pass values outside the enums, such as
// delegate 2 or model types 3 and 7.
struct ModelRequest {
  int delegate;
  int model_type;
  GpuApi gpu_api;
  bool vulkan_available;
};

// Used in SCOPED_TRACE so a failing table row names its own inputs.
std::string Describe(const ModelRequest& r) {
  return absl::StrCat("delegate ", r.delegate, ", model type ", r.model_type,
                      ", gpu api ", r.gpu_api,
                      r.vulkan_available ? ", with" : ", without",
                      " the Vulkan road");
}

// Starts from the defaults and casts the raw ints into the enums without range checks, so unknown
// values reach the effect as they are.
absl::StatusOr<CalculatorGraphConfig> BuildForModel(const ModelRequest& r) {
  EffectsConfig config = DefaultEffectsConfig();
  config.segmentation_delegate = static_cast<Delegate>(r.delegate);
  config.segmentation_model_type =
      static_cast<SegmentationModelType>(r.model_type);
  config.segmentation_gpu_api = r.gpu_api;
  return BuildGraph(config, r.vulkan_available);
}

// The expected outcome of one request: model path, minimum input width and height, and which road
// runs it.
struct ChosenModel {
  const char* path;
  int width;
  int height;
  bool vulkan_road;
};

// The table shows the rules. Stable always gets the stable HD model whatever the GPU API or Vulkan
// state. kGpu with kVulkan and kAuto or kHd takes the Vulkan road when it is available, and
// otherwise falls back to the f16 model with a warning. kOpenCL and kAny take the GL road
// silently. kFull and unknown types 3 and 7 get the full model at 256x144.
TEST(CombinedGpuEffectTest, ModelChoice) {
  constexpr ChosenModel kStableHd = {"/tavorodata/selfiesegmentation_hd.obf",
                                     512, 288, false};
  constexpr ChosenModel kGlHd = {"/tavorodata/selfiesegmentation_hd_f16.obf",
                                 512, 288, false};
  constexpr ChosenModel kGlFull = {"/tavorodata/selfiesegmentation_full.obf",
                                   256, 144, false};
  constexpr ChosenModel kVulkanHd = {"/tavorodata/pelkar_segmentation_hd.obf",
                                     512, 288, true};
  constexpr ChosenModel kEffnet = {
      "/tavorodata/pelkar_segmentation_effnet384.obf", 384, 224, true};
  // Warned when a non-HD model is asked for with the Vulkan API; model type 3 without Vulkan gets
  // only this warning, not kNoVulkan.
  constexpr char kNonHd[] =
      "Vulkan doesn't support non-HD segmentation model. Switching to OpenCL.";
  // The reason follows the warning.
  const std::string kNoVulkan = absl::StrCat(
      "Vulkan segmentation is not available. Switching to the GL road. ",
      kNoVulkanReason);
  struct Case {
    ModelRequest request;
    ChosenModel model;
    std::optional<std::string> warning;  // none: no warning
  };
  for (const Case& c : std::vector<Case>{
           {{kStable, kAuto, kVulkan, true}, kStableHd, std::nullopt},
           {{kStable, kHd, kOpenGL, false}, kStableHd, std::nullopt},
           {{kGpu, kEffnet384, kVulkan, true}, kEffnet, std::nullopt},
           {{kGpu, kAuto, kVulkan, true}, kVulkanHd, std::nullopt},
           {{kGpu, kHd, kVulkan, true}, kVulkanHd, std::nullopt},
           {{kGpu, kHd, kVulkan, false}, kGlHd, kNoVulkan},
           {{kGpu, kAuto, kVulkan, false}, kGlHd, kNoVulkan},
           {{kGpu, kHd, kOpenCL, true}, kGlHd, std::nullopt},
           {{kGpu, kAuto, kAny, true}, kGlHd, std::nullopt},
           {{kGpu, kFull, kVulkan, true}, kGlFull, kNonHd},
           {{kGpu, 3, kVulkan, false}, kGlFull, kNonHd},
           {{kGpu, kFull, kOpenGL, true}, kGlFull, std::nullopt},
           {{kGpu, 7, kAny, true}, kGlFull, std::nullopt},
       }) {
    // Each row gets a fresh warning collector, so one row's warnings never leak into another's
    // expectations.
    SCOPED_TRACE(Describe(c.request));
    LogLines warnings(absl::LogSeverity::kWarning);
    absl::StatusOr<CalculatorGraphConfig> graph = BuildForModel(c.request);
    ASSERT_TRUE(graph.ok()) << graph.status();

    const auto* segmentation = SegmentationNode(*graph);
    ASSERT_NE(segmentation, nullptr);
    EXPECT_EQ(segmentation->calculator(),
              c.model.vulkan_road ? "PelkarVulkanSegmentationSubgraph"
                                  : "SegmentationSubgraph");
    EXPECT_EQ(DictValue(SubgraphDict(*segmentation), "segmentation_model_path"),
              c.model.path);
    // The size check follows the chosen model: 512x288 for HD, 384x224 for Effnet384, 256x144 for
    // full.
    const auto& size =
        FindNode(*graph, "ImageHasMinWidthAndHeightCalculator")
            ->options()
            .GetExtension(
                ml::effects::ImageHasMinWidthAndHeightCalculatorOptions::ext);
    EXPECT_EQ(size.min_image_width(), c.model.width);
    EXPECT_EQ(size.min_image_height(), c.model.height);

    // Only lines containing "Switching" are compared, so other warnings do not affect a row, and a
    // row expects at most one such line.
    std::vector<std::string> switches;
    for (const std::string& line : warnings.lines()) {
      if (absl::StrContains(line, "Switching")) switches.push_back(line);
    }
    if (!c.warning.has_value()) {
      EXPECT_THAT(switches, IsEmpty());
    } else {
      EXPECT_THAT(switches, ElementsAre(*c.warning));
    }
  }
}

// Requests that cannot be served fail instead of falling back; the message parts are checked as
// substrings, not as the whole message.
TEST(CombinedGpuEffectTest, ModelChoiceErrors) {
  constexpr char kStableCondition[] =
      "effects_config.segmentation_model_type == SegmentationModelType::kAuto "
      "|| effects_config.segmentation_model_type == "
      "SegmentationModelType::kHd";
  constexpr char kStableMessage[] =
      "Stable delegate doesn't support non-HD segmentation model.";
  struct Case {
    ModelRequest request;
    absl::StatusCode code;
    std::vector<const char*> message_parts;
  };
  // Effnet384 has no GL fallback, unlike HD: with OpenGL it fails a RET_CHECK, and without Vulkan
  // it fails with the unavailability reason appended. Delegate 2 is rejected as unknown.
  for (const Case& c : std::vector<Case>{
           {{kStable, kFull, kVulkan, true},
            absl::StatusCode::kInternal,
            {"RET_CHECK failure", kStableCondition, kStableMessage}},
           {{kStable, kEffnet384, kVulkan, true},
            absl::StatusCode::kInternal,
            {kStableMessage}},
           {{kGpu, kEffnet384, kOpenGL, true},
            absl::StatusCode::kInternal,
            {"RET_CHECK failure", "gpu_api == quelvin::GpuApi::kVulkan"}},
           {{kGpu, kEffnet384, kVulkan, false},
            absl::StatusCode::kFailedPrecondition,
            {"Effnet384 segmentation needs the Vulkan road, which is not "
             "available: ",
             kNoVulkanReason}},
           {{2, kHd, kVulkan, true},
            absl::StatusCode::kInvalidArgument,
            {"Unknown delegate"}},
       }) {
    SCOPED_TRACE(Describe(c.request));
    const absl::Status status = BuildForModel(c.request).status();
    EXPECT_EQ(status.code(), c.code) << status;
    for (const char* part : c.message_parts) {
      EXPECT_THAT(status.message(), HasSubstr(part));
    }
  }
}

// Host-supplied fields are validated before any graph is built.
TEST(CombinedGpuEffectTest, RefusesInvalidHostFields) {
  {
    EffectsConfig config = DefaultEffectsConfig();
    // Blur level 5 is outside the values the effect accepts and yields InvalidArgument.
    config.blur_level = static_cast<BlurLevel>(5);
    EXPECT_EQ(BuildGraph(config).status().code(),
              absl::StatusCode::kInvalidArgument);
  }
  {
    EffectsConfig config = DefaultEffectsConfig();
    // Filling every byte leaves the array without a terminating zero, and the error message names
    // the field.
    std::memset(config.stable_delegate_settings_file, 'x',
                sizeof(config.stable_delegate_settings_file));
    const absl::Status status = BuildGraph(config).status();
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(status.message(), HasSubstr("stable_delegate_settings_file"));
  }
}

// Checks the effect's stream names, frame limit and the eight controls with their defaults.
TEST(CombinedGpuEffectTest, DescriptionHasTheEightControls) {
  EffectsConfig config = DefaultEffectsConfig();
  // kMaximum affects only the blur node's starting options below, not the control defaults.
  config.blur_level = kMaximum;  // controls keep their own defaults
  config.max_frames_in_flight = 3;
  CombinedGpuEffect kind(kCachingDir, /*vulkan_segmentation=*/absl::OkStatus());
  absl::StatusOr<std::shared_ptr<ombrix::effect::Effect>> effect =
      kind.CreateOmbrixEffect(config);
  ASSERT_TRUE(effect.ok()) << effect.status();
  EXPECT_EQ((*effect)->GetInputFrameStreamName(), "input_image");
  EXPECT_EQ((*effect)->GetOutputFrameStreamName(), "output_image");
  EXPECT_EQ((*effect)->GetMaxFramesInFlight(), 3);

  const auto& controls = (*effect)->GetControls();
  EXPECT_EQ(controls.size(), 8u);
  // Returns nullopt for a missing control or one that is not an int setting, so a wrong type fails
  // the EXPECT instead of throwing.
  auto int_default = [&](const std::string& name) -> std::optional<int> {
    auto it = controls.find(name);
    if (it == controls.end()) return std::nullopt;
    const auto* setting =
        std::get_if<ombrix::effect::ControlSetting<int32_t>>(it->second.get());
    if (setting == nullptr) return std::nullopt;
    return setting->GetCurrentValue();
  };
  EXPECT_EQ(int_default("enable_blur_control"), 0);
  EXPECT_EQ(int_default("enable_relight_control"), 0);
  EXPECT_EQ(int_default("enable_replace_control"), 0);
  EXPECT_EQ(int_default("blur_samples_control"), 8);
  EXPECT_EQ(int_default("blur_resolution_control"), 200);
  EXPECT_EQ(int_default("wait_on_render_control"), 0);
  ASSERT_TRUE(controls.contains("background_image_asset"));
  // std::get throws bad_variant_access if the control holds another type; the contains check
  // before it rules out a missing key.
  EXPECT_EQ(std::get<ombrix::effect::ControlSetting<std::string>>(
                *controls.at("background_image_asset"))
                .GetCurrentValue(),
            "/tavorodata/bg.png");
  ASSERT_TRUE(controls.contains("light_intensity_control"));
  EXPECT_EQ(std::get<ombrix::effect::ControlSetting<float>>(
                *controls.at("light_intensity_control"))
                .GetCurrentValue(),
            1.0f);

  // The blur stage starts from the configuration's level.
  const auto* blur = StageNode((*effect)->GetGraphConfig(), "BgBlurContainer");
  // At kMaximum the blur node starts with 8 samples and resolution 100, while the resolution
  // control's default is 200.
  ASSERT_NE(blur, nullptr);
  EXPECT_EQ(blur->calculator(), "BackgroundBlurCalculator");
  const auto& options = blur->options().GetExtension(
      kavemi::nubrix::BackgroundBlurCalculatorOptions::ext);
  EXPECT_EQ(options.num_samples(), 8);
  EXPECT_EQ(options.blur_resolution(), 100);
}

// Zero frames in flight is rejected, and the message names the field.
TEST(CombinedGpuEffectTest, NoFramesInFlightFailsValidation) {
  EffectsConfig config = DefaultEffectsConfig();
  config.max_frames_in_flight = 0;
  const absl::Status status = BuildGraph(config).status();
  EXPECT_FALSE(status.ok());
  EXPECT_THAT(status.message(), HasSubstr("max_frames_in_flight"));
}

// Stands in for the Vulkan segmentation road's registration.
class PelkarVulkanSegmentationSubgraph : public orvanta::Subgraph {};
// An empty subclass registered under the Vulkan subgraph's name, so the registration step of the
// availability check passes in this test binary.
REGISTER_SUBGRAPH(PelkarVulkanSegmentationSubgraph);

// The road's needs are checked in order, each failure naming itself. Here
// the subgraph and the engine's inference calculator are registered, so the
// embedded stored models decide: they restore on lavapipe, and a check that
// refuses them is named.
TEST(CombinedGpuEffectTest, VulkanRoadNeedsTheServiceAndRestorableModels) {
  // A null service fails first, with exactly kNoVulkanReason as its message.
  const absl::Status no_service =
      CombinedGpuEffect::IsVulkanSegmentationAvailable(nullptr);
  EXPECT_EQ(no_service.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(no_service.message(), kNoVulkanReason);

  // Builds a real Vulkan context and service, so this test needs a working Vulkan device.
  absl::StatusOr<std::unique_ptr<orvanta::VulkanContext>> context =
      orvanta::VulkanContextBuilder().Build();
  ASSERT_TRUE(context.ok()) << context.status();
  absl::StatusOr<std::unique_ptr<orvanta::VulkanService>> service =
      orvanta::VulkanService::Create(**context);
  ASSERT_TRUE(service.ok()) << service.status();
  EXPECT_TRUE(
      CombinedGpuEffect::IsVulkanSegmentationAvailable(service->get()).ok());

  // The seam is static, so it is reset with nullptr right after the one call, before any
  // expectation can fail and leave it installed for later tests.
  CombinedGpuEffect::SetStoredModelCheckForTesting(
      [](orvanta::VulkanService&, absl::Span<const uint8_t>) {
        return absl::FailedPreconditionError("refused");
      });
  const absl::Status refused =
      CombinedGpuEffect::IsVulkanSegmentationAvailable(service->get());
  CombinedGpuEffect::SetStoredModelCheckForTesting(nullptr);
  EXPECT_EQ(refused.code(), absl::StatusCode::kFailedPrecondition);
  // The message names the HD model and appends the check's own message; since it equals this text
  // exactly, no other model is named.
  EXPECT_EQ(refused.message(),
            "The stored model /tavorodata/pelkar_segmentation_hd.obf cannot "
            "run here: refused");
}

// Arguments are appended, never merged: key "n" ends up twice, and 2.5 keeps its fraction in the
// raw value.
TEST(QuelvinEffectUtilsTest, ArgumentsAreAppendedInOrder) {
  TemplateDict args;
  quelvin_effect_utils::AddNumToArgs("n", 2.5, &args);
  quelvin_effect_utils::AddStringToArgs("s", "text", &args);
  quelvin_effect_utils::AddNumToArgs("n", 3, &args);
  ASSERT_EQ(args.arg_size(), 3);
  EXPECT_EQ(args.arg(0).key(), "n");
  EXPECT_EQ(args.arg(0).value().num(), 2.5);
  EXPECT_EQ(args.arg(1).value().str(), "text");
  EXPECT_EQ(args.arg(2).value().num(), 3);
}

// An existing resource gets a 32-character hex digest under the key; a missing one adds nothing
// and logs one error.
TEST(QuelvinEffectUtilsTest, ResourceHashIsLeftOutWhenMissing) {
  TemplateDict args;
  quelvin_effect_utils::AddResourceHashToArgs("bg_token", "/tavorodata/bg.png",
                                              &args);
  ASSERT_EQ(args.arg_size(), 1);
  EXPECT_EQ(args.arg(0).key(), "bg_token");
  EXPECT_EQ(args.arg(0).value().str().size(), 32u);  // MD5 in hex

  LogLines errors(absl::LogSeverity::kError);
  quelvin_effect_utils::AddResourceHashToArgs(
      "token", "/tavorodata/no_such_model.obf", &args);
  EXPECT_EQ(args.arg_size(), 1);
  EXPECT_THAT(errors.lines(),
              ElementsAre(HasSubstr("Failed to add resource hash: ")));
}

// "PassThroughCalculatorX" is skipped because matching is exact, and of the two exact matches the
// first is returned.
TEST(QuelvinEffectUtilsTest, FindNodeInGraphFindsTheFirstExactMatch) {
  CalculatorGraphConfig graph;
  graph.add_node()->set_calculator("PassThroughCalculatorX");
  graph.add_node()->set_calculator("PassThroughCalculator");
  graph.add_node()->set_calculator("PassThroughCalculator");
  absl::StatusOr<CalculatorGraphConfig::Node*> node =
      quelvin_effect_utils::FindNodeInGraph(&graph, "PassThroughCalculator");
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(*node, graph.mutable_node(1));

  // A missing calculator gives InvalidArgument with the name appended.
  node = quelvin_effect_utils::FindNodeInGraph(&graph, "Missing");
  EXPECT_EQ(node.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(node.status().message(), "Could not find node in graph: Missing");
}

// Checks that the default background resource is a PNG of 1280x720.
TEST(CombinedGpuEffectResourcesTest, DefaultBackgroundIsAnEmbeddedPng) {
  std::string png;
  ASSERT_TRUE(LoadResourceData("/tavorodata/bg.png", &png).ok());
  // At least 24 bytes are needed: the 8-byte signature, the IHDR length and type, then width at
  // offset 16 and height at offset 20.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // IHDR: big-endian width and height of the 1280x720 photograph.
  auto be32 = [&](size_t at) {
    // Each byte is cast to uint8_t before shifting so high-valued bytes do not sign-extend into
    // the result.
    return (static_cast<uint8_t>(png[at]) << 24) |
           (static_cast<uint8_t>(png[at + 1]) << 16) |
           (static_cast<uint8_t>(png[at + 2]) << 8) |
           static_cast<uint8_t>(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 1280u);
  EXPECT_EQ(be32(20), 720u);
}

// Every enciphered model any configuration asks for is in the effects table
// and deciphers; the Vulkan road's models are stored engine models that pass
// the restore's checks, the others open in the TFLite runtime. The table
// holds no other model.
TEST(CombinedGpuEffectResourcesTest, EveryRequestedModelIsEmbeddedAndOpens) {
  // Collects every .obf path that appears anywhere in the textual form of the five graphs.
  std::set<std::string> requested;
  for (const ModelRequest& request : std::vector<ModelRequest>{
           {kStable, kHd, kVulkan, true},
           {kGpu, kHd, kOpenGL, true},
           {kGpu, kFull, kOpenGL, true},
           {kGpu, kHd, kVulkan, true},
           {kGpu, kEffnet384, kVulkan, true},
       }) {
    SCOPED_TRACE(Describe(request));
    // No error lines also means every model's resource hash was found.
    LogLines errors(absl::LogSeverity::kError);
    absl::StatusOr<CalculatorGraphConfig> graph = BuildForModel(request);
    ASSERT_TRUE(graph.ok()) << graph.status();
    // Each model's content token was found too.
    EXPECT_THAT(errors.lines(), IsEmpty());
    std::string text;
    ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(*graph, &text));
    // Finds each quoted string starting with "/tavorodata/" and cuts it at the next quote; only
    // .obf paths are kept, so bg.png is left out.
    for (size_t at = text.find("\"/tavorodata/"); at != std::string::npos;
         at = text.find("\"/tavorodata/", at + 1)) {
      const std::string path =
          text.substr(at + 1, text.find('"', at + 1) - at - 1);
      if (absl::EndsWith(path, ".obf")) requested.insert(path);
    }
  }
  // Nine models in the std::set's sorted order; the five requests cover the segmentation models,
  // and the relighting and light-position models come from the shared graph parts.
  EXPECT_THAT(
      requested,
      ElementsAre("/tavorodata/albedo.obf", "/tavorodata/face_light.obf",
                  "/tavorodata/facedetector_front.obf",
                  "/tavorodata/normals.obf",
                  "/tavorodata/pelkar_segmentation_effnet384.obf",
                  "/tavorodata/pelkar_segmentation_hd.obf",
                  "/tavorodata/selfiesegmentation_full.obf",
                  "/tavorodata/selfiesegmentation_hd.obf",
                  "/tavorodata/selfiesegmentation_hd_f16.obf"));

  std::set<std::string> embedded;
  // Walks the resource table until the entry with a null name; names are stored without the
  // "/tavorodata/" prefix, so it is added before comparing.
  for (const FileToc* e = orvanta_resources_create(); e->name != nullptr; ++e) {
    if (absl::EndsWith(e->name, ".obf")) {
      embedded.insert(absl::StrCat("/tavorodata/", e->name));
    }
  }
  // Equality means no requested model is missing from the table and no embedded model goes
  // unrequested.
  EXPECT_EQ(embedded, requested);

  for (const std::string& path : requested) {
    SCOPED_TRACE(path);
    std::string model_bytes;
    ASSERT_TRUE(LoadResourceData(path, &model_bytes).ok());
    // The Vulkan road's models are engine stored models, checked by the restore check instead of
    // being opened in TFLite.
    if (absl::StrContains(path, "/pelkar_")) {
      EXPECT_TRUE(sorvane::pelkar::CheckSerializedContext(
                      absl::MakeConstSpan(
                          reinterpret_cast<const uint8_t*>(model_bytes.data()),
                          model_bytes.size()),
                      nullptr)
                      .ok());
      continue;
    }
    // The remaining models must pass flatbuffer verification, build an interpreter with one thread
    // and allocate their tensors.
    auto model = tflite::FlatBufferModel::VerifyAndBuildFromBuffer(
        model_bytes.data(), model_bytes.size());
    ASSERT_NE(model, nullptr);
    tflite::ops::builtin::BuiltinOpResolver resolver;
    std::unique_ptr<tflite::Interpreter> interpreter;
    ASSERT_EQ(tflite::InterpreterBuilder(*model, resolver)(&interpreter, 1),
              kTfLiteOk);
    ASSERT_NE(interpreter, nullptr);
    EXPECT_EQ(interpreter->AllocateTensors(), kTfLiteOk);
  }
}

}  // namespace
}  // namespace quelvin
