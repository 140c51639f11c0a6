/*
 * Builds the combined blur, relight and background-replace effect from a graph template and keeps
 * it current. CreateOmbrixEffect loads the template, fills a dict of arguments from the
 * EffectsConfig and from the segmentation model that ChooseSegmentationModel picks, expands it,
 * and wraps the graph with its control inputs into an Effect. The Vulkan status given to the
 * constructor steers that choice; IsVulkanSegmentationAvailable produces such a status by checking
 * registrations and the stored Vulkan models. After creation, SupportsOnTheFlyConfigChange decides
 * whether a new config can be applied through controls, and UpdateOmbrixEffect writes those
 * controls under the effect's controls lock.
 */
#include "effects_pipeline/effects/combined_gpu_effect.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/log.h"
#include "effect/effect.pb.h"
#include "effect/graph_input.pb.h"
#include "effects_pipeline/effects/background_image_path.h"
#include "effects_pipeline/effects/effects_config_util.h"
#include "effects_pipeline/effects/quelvin_effect_utils.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_base.h"
#include "framework/subgraph.h"
#include "framework/tool/calculator_graph_template.pb.h"
#include "framework/tool/template_expander.h"
#include "framework/tool/template_parser.h"
#include "gpu/vulkan/vulkan_service.h"
#include "sorvane/pelkar/orvanta/pelkar_model.h"
#include "util/task/status_macros.h"

namespace quelvin {
namespace {

using ::quelvin_effect_utils::AddNumToArgs;
using ::quelvin_effect_utils::AddResourceHashToArgs;
using ::quelvin_effect_utils::AddStringToArgs;
using ::quelvin_effect_utils::GpuApiToApi;

// A resource name, not a file path. Every placeholder in it must be filled by one of the args
// added in CreateOmbrixEffect.
constexpr char kTemplatePath[] = "combined_gpu_graph.textpbt";
constexpr char kStableHdModel[] = "/tavorodata/selfiesegmentation_hd.obf";
constexpr char kGlHdModel[] = "/tavorodata/selfiesegmentation_hd_f16.obf";
constexpr char kGlFullModel[] = "/tavorodata/selfiesegmentation_full.obf";
constexpr char kVulkanHdModel[] = "/tavorodata/pelkar_segmentation_hd.obf";
constexpr char kVulkanEffnet384Model[] =
    "/tavorodata/pelkar_segmentation_effnet384.obf";
constexpr char kNormalsModel[] = "/tavorodata/normals.obf";
constexpr char kAlbedoModel[] = "/tavorodata/albedo.obf";
constexpr char kFaceDetectorModel[] = "/tavorodata/facedetector_front.obf";
constexpr char kLightPositionModel[] = "/tavorodata/face_light.obf";
constexpr char kDefaultBackground[] = "/tavorodata/bg.png";

// width and height are the model's input resolution, passed to the template as
// segmentation_resolution_width and height; use_vulkan becomes the 0 or 1 "use_vulkan" argument.
struct SegmentationModel {
  const char* path;
  int width;
  int height;
  bool use_vulkan;
};

constexpr SegmentationModel kStableHd = {kStableHdModel, 512, 288, false};
constexpr SegmentationModel kGlHd = {kGlHdModel, 512, 288, false};
constexpr SegmentationModel kGlFull = {kGlFullModel, 256, 144, false};
constexpr SegmentationModel kVulkanHd = {kVulkanHdModel, 512, 288, true};
constexpr SegmentationModel kVulkanEffnet384 = {kVulkanEffnet384Model, 384, 224,
                                                true};

// Which model and road segment the person. Vulkan serves only the HD and
// Effnet384 models; without the Vulkan road, HD falls back to the GL road as
// non-HD models do on Vulkan.
absl::StatusOr<SegmentationModel> ChooseSegmentationModel(
    const EffectsConfig& effects_config, const absl::Status& vulkan) {
  // Worked example: kGpu with kAuto and gpu_api kVulkan, but a failed status, gives hd == true and
  // skips the Effnet384 branch. The Vulkan API then keeps it past the GL return, and the failed
  // status leads to kGlHd with a warning.
  const bool vulkan_available = vulkan.ok();
  const bool hd =
      effects_config.segmentation_model_type == SegmentationModelType::kAuto ||
      effects_config.segmentation_model_type == SegmentationModelType::kHd;
  const GpuApi gpu_api = effects_config.segmentation_gpu_api;
  switch (effects_config.segmentation_delegate) {
    case Delegate::kStable:
      // Only kAuto and kHd are accepted here; any other model type becomes an error instead of a
      // fallback.
      RET_CHECK(effects_config.segmentation_model_type ==
                    SegmentationModelType::kAuto ||
                effects_config.segmentation_model_type ==
                    SegmentationModelType::kHd)
          << "Stable delegate doesn't support non-HD segmentation model.";
      return kStableHd;
    case Delegate::kGpu:
      if (effects_config.segmentation_model_type ==
          SegmentationModelType::kEffnet384) {
        // Effnet384 has no GL model, so asking for it under another API is an error rather than a
        // fallback. A missing Vulkan road is likewise reported, with the reason taken from the
        // stored status.
        RET_CHECK(gpu_api == quelvin::GpuApi::kVulkan);
        if (!vulkan_available) {
          return absl::FailedPreconditionError(
              absl::StrCat("Effnet384 segmentation needs the Vulkan road, "
                           "which is not available: ",
                           vulkan.message()));
        }
        return kVulkanEffnet384;
      }
      // Without the Vulkan API, kAuto and kHd take the 512x288 GL model and every other type takes
      // the 256x144 one.
      if (gpu_api != GpuApi::kVulkan) return hd ? kGlHd : kGlFull;
      if (!hd) {
        LOG(WARNING) << "Vulkan doesn't support non-HD segmentation model. "
                        "Switching to OpenCL.";
        return kGlFull;
      }
      if (!vulkan_available) {
        LOG(WARNING) << "Vulkan segmentation is not available. Switching to "
                        "the GL road. "
                     << vulkan.message();
        return kGlHd;
      }
      return kVulkanHd;
  }
  // Reached only when the delegate value matches none of the cases above.
  return absl::InvalidArgumentError("Unknown delegate");
}

absl::StatusOr<kavemi::CalculatorGraphTemplate> LoadGraphTemplate() {
  std::string text;
  // A failed load and an empty text give different messages, so a missing resource can be told
  // apart from an empty one.
  if (!LoadResourceData(kTemplatePath, &text).ok()) {
    return absl::InternalError(absl::StrCat("Couldn't load ", kTemplatePath));
  }
  if (text.empty()) {
    return absl::InternalError(absl::StrCat("Couldn't find ", kTemplatePath));
  }
  kavemi::CalculatorGraphTemplate graph_template;
  orvanta::tool::TemplateParser::Parser parser;
  if (!parser.ParseFromString(text, &graph_template)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Could not parse kavemi template graph: '", text));
  }
  return graph_template;
}

// Profiling traces go to the pipeline's caching directory, never to a fixed
// directory that other processes share.
void PlaceTraceLog(absl::string_view caching_dir,
                   kavemi::CalculatorGraphConfig* graph) {
  // Only graphs whose expanded template already asked for profiling are touched.
  if (!graph->has_profiler_config()) return;
  kavemi::ProfilerConfig* profiler = graph->mutable_profiler_config();
  // An empty caching_dir would put traces at a bare "/", so tracing is turned off for the run
  // instead.
  if (caching_dir.empty()) {
    LOG(WARNING) << "No caching directory: profiling traces are not written.";
    profiler->clear_trace_log_path();
    profiler->set_trace_log_disabled(true);
    return;
  }
  // "/data/cache" becomes "/data/cache/", so the path ends in a separator.
  profiler->set_trace_log_path(absl::StrCat(caching_dir, "/"));
}

// These arguments go into the AutoLightPositionSubgraph node's own template dict, which is
// expanded separately from the top-level args; caching_dir and the relighting settings are
// therefore given again here.
void AddAutoLightArgs(const EffectsConfig& effects_config,
                      absl::string_view caching_dir,
                      kavemi::TemplateDict* dict) {
  AddStringToArgs("caching_dir", caching_dir, dict);
  AddNumToArgs("relighting_delegate", effects_config.relighting_delegate, dict);
  AddNumToArgs("relighting_gpu_api",
               GpuApiToApi(effects_config.relighting_gpu_api), dict);
  AddStringToArgs("face_detector_model_path", kFaceDetectorModel, dict);
  AddResourceHashToArgs("face_detector_model_token", kFaceDetectorModel, dict);
  AddStringToArgs("light_position_model_path", kLightPositionModel, dict);
  AddResourceHashToArgs("light_position_model_token", kLightPositionModel,
                        dict);
}

void AddIntControl(absl::string_view name, int default_value,
                   ombrix::effect::GraphInputConfigProto* inputs) {
  auto* control = inputs->add_control_input();
  control->set_name(std::string(name));
  control->mutable_int_setting()->set_default_value(default_value);
}

// The names declared here are the ones UpdateOmbrixEffect sets. A name missing here is skipped
// silently there, and a kind that differs makes the update fail. The defaults leave blur, relight
// and replace off, with 8 blur samples, resolution 200 and a light intensity of 1.0.
ombrix::effect::GraphInputConfigProto ControlInputs() {
  ombrix::effect::GraphInputConfigProto inputs;
  AddIntControl("enable_blur_control", 0, &inputs);
  AddIntControl("enable_relight_control", 0, &inputs);
  AddIntControl("enable_replace_control", 0, &inputs);
  AddIntControl("blur_samples_control", 8, &inputs);
  AddIntControl("blur_resolution_control", 200, &inputs);
  AddIntControl("wait_on_render_control", 0, &inputs);
  auto* background = inputs.add_control_input();
  background->set_name("background_image_asset");
  background->mutable_string_setting()->set_default_value(kDefaultBackground);
  auto* light = inputs.add_control_input();
  light->set_name("light_intensity_control");
  light->mutable_float_setting()->set_default_value(1.0f);
  return inputs;
}

}  // namespace

// The status is kept and read on every CreateOmbrixEffect: ok allows the Vulkan models, and an
// error's message is quoted in the fallback warning or the Effnet384 error.
CombinedGpuEffect::CombinedGpuEffect(absl::string_view caching_dir,
                                     absl::Status vulkan_segmentation,
                                     absl::string_view user_image_dir)
    : QuelvinEffect(caching_dir),
      vulkan_segmentation_(std::move(vulkan_segmentation)),
      user_image_dir_(user_image_dir) {}

namespace {

// One override for the whole process, shared by every CombinedGpuEffect; null means the pelkar
// check is used.
absl::Mutex stored_model_check_mu(absl::kConstInit);
CombinedGpuEffect::StoredModelCheck* stored_model_check
    ABSL_GUARDED_BY(stored_model_check_mu) = nullptr;

absl::Status CheckStoredModel(orvanta::VulkanService& service,
                              absl::Span<const uint8_t> bytes) {
  {
    absl::MutexLock lock(&stored_model_check_mu);
    if (stored_model_check != nullptr) {
      // The override runs while the mutex is held, so it must not call
      // SetStoredModelCheckForTesting: absl::Mutex is not reentrant and would deadlock.
      return (*stored_model_check)(service, bytes);
    }
  }
  return sorvane::pelkar::PelkarModel::CheckSerializedModel(service, bytes);
}

}  // namespace

void CombinedGpuEffect::SetStoredModelCheckForTesting(StoredModelCheck check) {
  absl::MutexLock lock(&stored_model_check_mu);
  delete stored_model_check;
  // An empty function clears the override and brings back the pelkar check; the previous heap copy
  // is freed under the same lock.
  stored_model_check = check ? new StoredModelCheck(std::move(check)) : nullptr;
}

absl::Status CombinedGpuEffect::IsVulkanSegmentationAvailable(
    orvanta::VulkanService* service) {
  // The checks run in this order and the first failure is returned. Each check is cheaper than the
  // next, and only the last one reads and checks model bytes.
  if (service == nullptr) {
    return absl::FailedPreconditionError("The pipeline has no Vulkan service.");
  }
  if (!orvanta::GraphRegistry::global_graph_registry.IsRegistered(
          "", std::string(kVulkanSegmentationSubgraph))) {
    return absl::FailedPreconditionError(
        absl::StrCat(kVulkanSegmentationSubgraph, " is not registered."));
  }
  if (!orvanta::CalculatorBaseRegistry::functions()->IsRegistered(
          "PelkarInferenceCalculator")) {
    return absl::FailedPreconditionError(
        "PelkarInferenceCalculator is not registered.");
  }
  // A graph whose inference node cannot restore its model would fail every
  // frame; the GL road is taken instead.
  for (const char* path : {kVulkanHdModel, kVulkanEffnet384Model}) {
    std::string bytes;
    absl::Status status = LoadResourceData(path, &bytes);
    if (status.ok()) {
      status = CheckStoredModel(
          *service,
          absl::MakeConstSpan(reinterpret_cast<const uint8_t*>(bytes.data()),
                              bytes.size()));
    }
    if (!status.ok()) {
      return absl::FailedPreconditionError(absl::StrCat(
          "The stored model ", path, " cannot run here: ", status.message()));
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<std::shared_ptr<ombrix::effect::Effect>>
CombinedGpuEffect::CreateOmbrixEffect(
    const EffectsConfig& effects_config) const {
  // The template and the settings-file field are checked before any argument is built, so a bad
  // resource or an unterminated field fails creation early.
  ASSIGN_OR_RETURN(kavemi::CalculatorGraphTemplate graph_template,
                   LoadGraphTemplate());
  ASSIGN_OR_RETURN(const std::string stable_delegate_settings_file,
                   quelvin_effect_utils::FixedFieldToString(
                       "stable_delegate_settings_file",
                       effects_config.stable_delegate_settings_file));

  kavemi::TemplateDict args;
  AddNumToArgs("profiling", FlagValue(effects_config.enable_profiling), &args);
  AddStringToArgs("caching_dir", caching_dir_, &args);
  AddStringToArgs("stable_delegate_settings_file",
                  stable_delegate_settings_file, &args);
  AddNumToArgs("segmentation_delegate", effects_config.segmentation_delegate,
               &args);
  AddNumToArgs("segmentation_gpu_api",
               GpuApiToApi(effects_config.segmentation_gpu_api), &args);
  AddNumToArgs("relighting_delegate", effects_config.relighting_delegate,
               &args);
  AddNumToArgs("relighting_gpu_api",
               GpuApiToApi(effects_config.relighting_gpu_api), &args);
  AddNumToArgs("auto_light_pos", FlagValue(effects_config.auto_light_pos),
               &args);

  // The model is chosen only after the shared args exist, but before the model-specific ones,
  // because those use its path, size and Vulkan flag.
  ASSIGN_OR_RETURN(
      const SegmentationModel model,
      ChooseSegmentationModel(effects_config, vulkan_segmentation_));
  ASSIGN_OR_RETURN(const BlurSettings blur,
                   BlurLevelToConfig(effects_config.blur_level));

  AddNumToArgs("use_vulkan", model.use_vulkan ? 1 : 0, &args);
  AddStringToArgs("segmentation_model_path", model.path, &args);
  AddResourceHashToArgs("segmentation_model_token", model.path, &args);
  AddNumToArgs("segmentation_resolution_width", model.width, &args);
  AddNumToArgs("segmentation_resolution_height", model.height, &args);
  AddStringToArgs("normals_model_path", kNormalsModel, &args);
  AddResourceHashToArgs("normals_model_token", kNormalsModel, &args);
  AddStringToArgs("albedo_model_path", kAlbedoModel, &args);
  AddResourceHashToArgs("albedo_model_token", kAlbedoModel, &args);
  AddNumToArgs("initial_blur_samples", blur.samples, &args);
  AddNumToArgs("initial_blur_resolution", blur.resolution, &args);
  AddNumToArgs("relight_interleave_models",
               FlagValue(effects_config.relight_interleave), &args);
  AddNumToArgs("relight_use_last_mask",
               FlagValue(effects_config.relight_use_last_mask), &args);

  LOG(INFO) << "Expanding effect template.";
  kavemi::CalculatorGraphConfig graph;
  orvanta::tool::TemplateExpander expander;
  // Expansion fails if the template uses an argument that none of the calls above provided.
  RETURN_IF_ERROR(expander.ExpandTemplates(args, graph_template, &graph));
  PlaceTraceLog(caching_dir_, &graph);

  // FindNodeInGraph returns an error when the expanded graph has no AutoLightPositionSubgraph
  // node, so auto_light_pos then makes creation fail.
  if (FlagValue(effects_config.auto_light_pos)) {
    ASSIGN_OR_RETURN(kavemi::CalculatorGraphConfig::Node * node,
                     quelvin_effect_utils::FindNodeInGraph(
                         &graph, "AutoLightPositionSubgraph"));
    AddAutoLightArgs(
        effects_config, caching_dir_,
        node->mutable_options()
            ->MutableExtension(kavemi::TemplateSubgraphOptions::ext)
            ->mutable_dict());
  }

  ombrix::effect::EffectProto effect_proto;
  *effect_proto.mutable_graph() = std::move(graph);
  // These stream names must match the streams declared in the template.
  effect_proto.set_input_frame_stream_name("input_image");
  effect_proto.set_output_frame_stream_name("output_image");
  effect_proto.set_max_frames_in_flight(effects_config.max_frames_in_flight);
  *effect_proto.mutable_inputs() = ControlInputs();
  return ombrix::effect::Effect::LoadLocalEffect(effect_proto);
}

namespace {

using ControlMap =
    absl::flat_hash_map<std::string,
                        std::shared_ptr<ombrix::effect::ControlSettingVariant>>;

// Stores `value` into the control `name` of kind T; a control the effect
// lacks is skipped.
template <typename T>
absl::Status SetControlToValue(const ControlMap& controls,
                               absl::string_view name, T value,
                               absl::string_view kind) {
  // A control the effect lacks is not an error. A control of another kind is InvalidArgument, and
  // the kind text completes the article: "n integer" gives "is not an integer control", while "
  // string" gives "is not a string control".
  auto it = controls.find(name);
  if (it == controls.end()) return absl::OkStatus();
  auto* setting =
      std::get_if<ombrix::effect::ControlSetting<T>>(it->second.get());
  if (setting == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat("Control ", name, " is not a", kind, " control."));
  }
  // SetCurrentValue may still refuse the value itself, and that status is passed back unchanged.
  return setting->SetCurrentValue(std::move(value));
}

absl::Status SetIntControlToValue(const ControlMap& controls,
                                  absl::string_view name, int32_t value) {
  return SetControlToValue<int32_t>(controls, name, value, "n integer");
}

absl::Status SetStringControlToValue(const ControlMap& controls,
                                     absl::string_view name,
                                     absl::string_view value) {
  return SetControlToValue<std::string>(controls, name, std::string(value),
                                        " string");
}

absl::Status SetFloatControlToValue(const ControlMap& controls,
                                    absl::string_view name, float value) {
  return SetControlToValue<float>(controls, name, value, " float");
}

// Settings files compare by their text; one without a NUL never matches, so
// the rebuild reports it.
bool SameText(const char (&a)[512], const char (&b)[512]) {
  absl::StatusOr<std::string> text_a =
      quelvin_effect_utils::FixedFieldToString("", a);
  absl::StatusOr<std::string> text_b =
      quelvin_effect_utils::FixedFieldToString("", b);
  return text_a.ok() && text_b.ok() && *text_a == *text_b;
}

}  // namespace

bool CombinedGpuEffect::SupportsOnTheFlyConfigChange(
    const EffectsConfig& previous, const EffectsConfig& next) const {
  // Returns true only when every setting fixed at graph build time is equal. All other fields (the
  // three enables, blur level, wait_on_render, background and light intensity) reach the running
  // graph through the controls that UpdateOmbrixEffect sets.
  if (previous.relighting_delegate != next.relighting_delegate ||
      previous.segmentation_delegate != next.segmentation_delegate ||
      previous.relighting_gpu_api != next.relighting_gpu_api ||
      previous.segmentation_gpu_api != next.segmentation_gpu_api ||
      FlagValue(previous.relight_interleave) !=
          FlagValue(next.relight_interleave) ||
      FlagValue(previous.relight_use_last_mask) !=
          FlagValue(next.relight_use_last_mask)) {
    VLOG(1) << "On the fly change unsupported due to delegate change";
    return false;
  }
  // Any change of model type needs a rebuild, even kAuto to kHd, which ChooseSegmentationModel
  // maps to the same model.
  if (previous.segmentation_model_type != next.segmentation_model_type) {
    VLOG(1) << "On the fly change unsupported due to segmentation model change";
    return false;
  }
  // These are fixed when the graph is built and have no control.
  if (FlagValue(previous.enable_profiling) !=
          FlagValue(next.enable_profiling) ||
      FlagValue(previous.auto_light_pos) != FlagValue(next.auto_light_pos) ||
      previous.max_frames_in_flight != next.max_frames_in_flight ||
      !SameText(previous.stable_delegate_settings_file,
                next.stable_delegate_settings_file)) {
    VLOG(1) << "On the fly change unsupported due to graph setting change";
    return false;
  }
  return true;
}

absl::Status CombinedGpuEffect::UpdateOmbrixEffect(
    const EffectsConfig& effects_config, ombrix::effect::Effect* effect) const {
  // Everything the host sent is checked before any control changes, so a
  // refused request leaves the effect as it was.
  ASSIGN_OR_RETURN(
      const std::string background,
      quelvin_effect_utils::FixedFieldToString(
          "background_image_asset", effects_config.background_image_asset));
  // The path is checked against user_image_dir_ and the resource store before it can become the
  // background control's value.
  RETURN_IF_ERROR(CheckBackgroundImagePath(background, user_image_dir_,
                                           orvanta_resources_create()));
  // An unknown blur level is refused here, before any control is touched.
  ASSIGN_OR_RETURN(const BlurSettings blur,
                   BlurLevelToConfig(effects_config.blur_level));
  // The float control would refuse it too, but only after the others changed.
  if (!std::isfinite(effects_config.light_intensity)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "light_intensity is not finite: ", effects_config.light_intensity));
  }
  // Checked after the config checks, so a bad request is reported even when no effect is given.
  RET_CHECK(effect != nullptr);

  // The request's values reach the graph together: a frame sees all of them
  // or none.
  absl::WriterMutexLock lock(&effect->controls_mutex());
  // Controls are set in a fixed order under the writer lock; a name the effect does not declare is
  // skipped.
  const ControlMap& controls = effect->GetControls();
  RETURN_IF_ERROR(SetIntControlToValue(controls, "enable_blur_control",
                                       FlagValue(effects_config.blur_enabled)));
  RETURN_IF_ERROR(
      SetIntControlToValue(controls, "enable_replace_control",
                           FlagValue(effects_config.replace_enabled)));
  RETURN_IF_ERROR(
      SetIntControlToValue(controls, "enable_relight_control",
                           FlagValue(effects_config.relight_enabled)));
  RETURN_IF_ERROR(
      SetIntControlToValue(controls, "blur_samples_control", blur.samples));
  RETURN_IF_ERROR(SetIntControlToValue(controls, "blur_resolution_control",
                                       blur.resolution));
  RETURN_IF_ERROR(
      SetIntControlToValue(controls, "wait_on_render_control",
                           FlagValue(effects_config.wait_on_render)));
  RETURN_IF_ERROR(
      SetStringControlToValue(controls, "background_image_asset", background));
  RETURN_IF_ERROR(SetFloatControlToValue(controls, "light_intensity_control",
                                         effects_config.light_intensity));
  return absl::OkStatus();
}

}  // namespace quelvin
