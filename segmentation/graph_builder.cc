/*
 * Finishes builder-made graph configurations by editing node options in place. Build takes the
 * config from GetConfig and marks loopback back edges; then, when they are set, it stamps the GPU
 * origin and the GL-context options. SetGraphGpuOrigin looks each node's calculator name up in a
 * fixed table of setters. Most setters write a gpu_origin field, the post-processing ones write a
 * vertical-flip flag from FlipsFor, and the tensor converter and Vuzorareru calculators have rules
 * of their own.
 */
#include "segmentation/graph_builder.h"

#include <functional>
#include <optional>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "calculators/image/warp_affine_calculator.pb.h"
#include "calculators/tensor/image_to_tensor_calculator.pb.h"
#include "calculators/tensor/tensor_converter_calculator.pb.h"
#include "calculators/tensor/tensors_to_segmentation_calculator.pb.h"
#include "compat/log/log.h"
#include "effect/asset_registry_service.h"
#include "segmentation/normals_postprocessing_calculator.pb.h"
#include "segmentation/resize_and_set_alpha_calculator.pb.h"
#include "segmentation/segmenter_postprocessing_calculator.pb.h"
#include "segmentation/vuzorareru_segmentation_calculator.pb.h"

namespace orvanta {
namespace {

// A plain prefix test. HasInput appends the colon, so "IMAGE" becomes "IMAGE:" and does not match
// "IMAGE_GPU:image".
bool StartsWithTag(absl::string_view stream, absl::string_view prefix) {
  return absl::StartsWith(stream, prefix);
}

}  // namespace

bool HasInput(const kavemi::CalculatorGraphConfig::Node& node,
              absl::string_view tag) {
  // An untagged stream such as "size" never starts with "size:", while an indexed one such as
  // "NORM_RECT:0:rect" still matches "NORM_RECT:".
  const std::string prefix = absl::StrCat(tag, ":");
  for (const std::string& stream : node.input_stream()) {
    if (StartsWithTag(stream, prefix)) return true;
  }
  return false;
}

}  // namespace orvanta

namespace kavemi::nubrix {
namespace {

using Node = kavemi::CalculatorGraphConfig::Node;
using GpuOriginSetter = std::function<void(kavemi::GpuOrigin::Mode, Node&)>;

bool FlipsFor(kavemi::GpuOrigin::Mode mode) {
  // DEFAULT and CONVENTIONAL both give true; only TOP_LEFT means no flip.
  return mode != kavemi::GpuOrigin::TOP_LEFT;
}

// A setter editing the node's T extension, created when absent.
template <typename T>
GpuOriginSetter GetGpuOriginSetter(void (*edit)(kavemi::GpuOrigin::Mode, T&)) {
  return [edit](kavemi::GpuOrigin::Mode mode, Node& node) {
    // MutableExtension creates the extension when it is absent and keeps the node's other
    // extensions and the extension's other fields.
    edit(mode, *node.mutable_options()->MutableExtension(T::ext));
  };
}

template <typename T>
GpuOriginSetter SetsGpuOrigin() {
  return GetGpuOriginSetter<T>([](kavemi::GpuOrigin::Mode mode, T& options) {
    options.set_gpu_origin(mode);
  });
}

template <typename T>
GpuOriginSetter SetsFlipTensors() {
  return GetGpuOriginSetter<T>([](kavemi::GpuOrigin::Mode mode, T& options) {
    options.set_flip_tensors_vertically(FlipsFor(mode));
  });
}

// Only a GPU input has an origin; a CPU image keeps its flip setting.
void SetTensorConverterOrigin(kavemi::GpuOrigin::Mode mode, Node& node) {
  // Without an "IMAGE_GPU:" input the node is left wholly unchanged; it does not even get an empty
  // extension.
  if (!orvanta::HasInput(node, "IMAGE_GPU")) return;
  node.mutable_options()
      ->MutableExtension(kavemi::TensorConverterCalculatorOptions::ext)
      ->set_flip_vertically(FlipsFor(mode));
}

void SetVuzorareruOrigin(kavemi::GpuOrigin::Mode mode, Node& node) {
  // This calculator's options live packed in node_options rather than in the options extensions,
  // so without them there is nothing to edit.
  if (node.node_options().empty()) {
    LOG(ERROR) << "Expected node_options to be present on "
                  "VuzorareruSegmentationCalculator";
    return;
  }
  for (google::protobuf::Any& any : *node.mutable_node_options()) {
    kavemi::VuzorareruSegmentationCalculatorOptions options;
    // Entries of another type are skipped. Every entry of this type is rewritten, duplicates
    // included.
    if (!any.Is<kavemi::VuzorareruSegmentationCalculatorOptions>() ||
        !any.UnpackTo(&options)) {
      continue;
    }
    options.set_input_image_orientation(mode);
    // PackFrom replaces the entry's contents with the unpacked options plus the orientation, so
    // fields such as model_path survive.
    any.PackFrom(options);
  }
}

}  // namespace

kavemi::CalculatorGraphConfig GraphBuilder::Build() const {
  // A local value, so the builder itself is not changed and Build can be called again.
  kavemi::CalculatorGraphConfig config = GetConfig();
  FixGraphBackEdges(config);
  if (gpu_origin_.has_value()) SetGraphGpuOrigin(*gpu_origin_, config);
  if (gl_context_options_.has_value()) {
    SetGraphGlContextOptions(*gl_context_options_, config);
  }
  return config;
}

void FixGraphBackEdges(kavemi::CalculatorGraphConfig& config) {
  for (Node& node : *config.mutable_node()) {
    if (node.calculator() != "PreviousLoopbackCalculator") continue;
    // Any existing LOOP entry is respected whether back_edge is true or false, which also means a
    // second pass adds nothing.
    bool has_loop_info = false;
    for (const kavemi::InputStreamInfo& info : node.input_stream_info()) {
      if (info.tag_index() == "LOOP") has_loop_info = true;
    }
    if (has_loop_info) continue;
    // Appended after any entries for other tags, such as MAIN.
    kavemi::InputStreamInfo* info = node.add_input_stream_info();
    info->set_tag_index("LOOP");
    info->set_back_edge(true);
  }
}

void SetGraphGpuOrigin(kavemi::GpuOrigin::Mode mode,
                       kavemi::CalculatorGraphConfig& config) {
  // Built once on first use, with thread-safe static initialisation, and never freed. Its
  // string_view keys point at literals that live for the whole program.
  static const auto* const registry =
      new absl::flat_hash_map<absl::string_view, GpuOriginSetter>{
          {"ImageToTensorCalculator",
           SetsGpuOrigin<kavemi::ImageToTensorCalculatorOptions>()},
          {"TensorsToSegmentationCalculator",
           SetsGpuOrigin<kavemi::TensorsToSegmentationCalculatorOptions>()},
          {"WarpAffineCalculatorGpu",
           SetsGpuOrigin<kavemi::WarpAffineCalculatorOptions>()},
          {"WarpAffineCalculator",
           SetsGpuOrigin<kavemi::WarpAffineCalculatorOptions>()},
          {"kavemi.nubrix.NormalsPostProcessing",
           SetsFlipTensors<
               kavemi::nubrix::NormalsPostProcessingCalculatorOptions>()},
          {"kavemi.nubrix.SegmenterPostProcessing",
           SetsFlipTensors<
               kavemi::nubrix::SegmenterPostProcessingCalculatorOptions>()},
          {"kavemi.nubrix.ResizeAndSetAlphaCalculatorGlCpu",
           SetsGpuOrigin<kavemi::nubrix::ResizeAndSetAlphaCalculatorOptions>()},
          {"TensorConverterCalculator", SetTensorConverterOrigin},
          {"VuzorareruSegmentationCalculator", SetVuzorareruOrigin},
      };
  for (Node& node : *config.mutable_node()) {
    // The match is exact and case-sensitive: "ImageToTensorCalculatorGpu" or a "::"-qualified name
    // finds nothing, and the node is skipped.
    const auto it = registry->find(node.calculator());
    if (it != registry->end()) it->second(mode, node);
  }
}

void SetGraphGlContextOptions(const kavemi::GlContextOptions& options,
                              kavemi::CalculatorGraphConfig& config) {
  // Replaces the whole extension on each node, so fields from an earlier value are dropped;
  // node_options are not touched.
  for (Node& node : *config.mutable_node()) {
    *node.mutable_options()->MutableExtension(kavemi::GlContextOptions::ext) =
        options;
  }
}

bool HasGlContextOptions(const kavemi::CalculatorGraphConfig::Node& node) {
  if (node.options().HasExtension(kavemi::GlContextOptions::ext)) return true;
  for (const google::protobuf::Any& any : node.node_options()) {
    if (any.Is<kavemi::GlContextOptions>()) return true;
  }
  return false;
}

std::string ResolvePath(const orvanta::SubgraphContext& context,
                        absl::string_view path) {
  const auto registry =
      context.Service(ombrix::effect::kEffectAssetRegistryService);
  // Without the service, or when the registry has no path for the asset, the name comes back
  // unchanged.
  if (registry.IsAvailable()) {
    if (std::optional<std::string> resolved =
            registry.GetObject().GetPathForAsset(path)) {
      return *std::move(resolved);
    }
  }
  return std::string(path);
}

}  // namespace kavemi::nubrix
