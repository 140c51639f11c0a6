/*
 * Builds, on a builder graph, the per-frame path from an image stream of GPU buffers or image
 * frames to a mask stream of the same type. The path-based RunSegmentation reads, decrypts and
 * parses the model before it adds any node. It then passes the spec and the model side source from
 * GetModel to the spec-based form. That form picks the input conversion from the spec's channel
 * count, runs inference, turns the output tensors into a mask and may blend it with the previous
 * frame's mask, which is looped back from each output. ImageTraits supplies the per-type port tag
 * and tensor view, and the macro at the end instantiates every template for both types.
 */
#include "segmentation/segmentation.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/types/span.h"
#include "calculators/image/segmentation_smoothing_calculator.h"
#include "framework/api2/image_size.h"
#include "framework/api2/loopback.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/tensor.h"
#include "gpu/gpu_buffer.h"
#include "segmentation/content.h"
#include "segmentation/image_tensor_conversion.h"
#include "segmentation/inference_builder.h"
#include "segmentation/model_decryption.h"
#include "segmentation/resize_and_set_alpha_calculator.h"
#include "segmentation/tensor_size_calculator.h"
#include "segmentation/tensor_view_requestor.h"
#include "segmentation/tensors_to_segmentation.h"
#include "strings/mem_block.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {
namespace {

using ::orvanta::api2::builder::Graph;
using ::orvanta::api2::builder::NodeBase;
using ::orvanta::api2::builder::SideSource;
using ::orvanta::api2::builder::Source;
using Tensors = std::vector<orvanta::Tensor>;

// What differs between the GL and the CPU graph.
template <typename T>
struct ImageTraits;

// GPU road: tensors are viewed on the GPU, and the Image converters use the "IMAGE_GPU" port.
template <>
struct ImageTraits<orvanta::GpuBuffer> {
  static constexpr TensorViewType kTensorView = TensorViewType::kGpu;
  static constexpr char kImageTag[] = "IMAGE_GPU";
};

// CPU road: tensors are viewed on the CPU, and the Image converters use the "IMAGE_CPU" port.
template <>
struct ImageTraits<orvanta::ImageFrame> {
  static constexpr TensorViewType kTensorView = TensorViewType::kCpu;
  static constexpr char kImageTag[] = "IMAGE_CPU";
};

// The key joins the path and the serialized delegate with ":". With a null delegate the suffix is
// empty, so "m.tflite" yields "m.tflite:". Two delegates that serialize to the same bytes under
// the same path share a key.
kavemi::InferenceCalculatorOptions_CacheConfig GenerateCacheKey(
    absl::string_view model_path,
    const kavemi::InferenceCalculatorOptions_Delegate* delegate) {
  kavemi::InferenceCalculatorOptions_CacheConfig cache_config;
  cache_config.set_cache_key(
      absl::StrCat(model_path, ":",
                   delegate != nullptr ? delegate->SerializeAsString() : ""));
  return cache_config;
}

}  // namespace

// Each call adds a fresh ToImageCalculator node. Its input port is named after T, and its "IMAGE"
// output is typed as orvanta::Image.
template <typename T>
Source<orvanta::Image> ConvertToImage(Source<T> image, Graph& graph) {
  NodeBase& node = graph.AddNode("ToImageCalculator");
  image.ConnectTo(node.In(ImageTraits<T>::kImageTag));
  return node.Out("IMAGE").Cast<orvanta::Image>();
}

// Inverse of ConvertToImage: the new node reads "IMAGE", and its output port, named after T, is
// typed back to T.
template <typename T>
Source<T> ConvertFromImage(Source<orvanta::Image> image, Graph& graph) {
  NodeBase& node = graph.AddNode("FromImageCalculator");
  image.ConnectTo(node.In("IMAGE"));
  return node.Out(ImageTraits<T>::kImageTag).template Cast<T>();
}

template <typename T>
absl::StatusOr<Source<T>> RunSegmentation(
    Source<T> image, absl::string_view model_path,
    float combine_with_previous_ratio, bool use_optimal_output_mask_size,
    const kavemi::InferenceCalculatorOptions_Delegate* delegate,
    bool generate_cache_key, Graph& graph) {
  // A failure in lookup, decryption or spec parsing returns here, before GetModel or anything else
  // touches the graph.
  ASSIGN_OR_RETURN(std::unique_ptr<strings::MemBlock> content,
                   GetContentById(model_path));
  ASSIGN_OR_RETURN(std::unique_ptr<strings::MemBlock> plain,
                   DecryptTfLiteModel(std::move(content)));
  // The span points into `plain`, so the block must stay alive until parsing is done; only the
  // parsed spec is kept afterwards.
  ASSIGN_OR_RETURN(const research::nubrix::api::SegmentationSpecV0 spec,
                   research::nubrix::api::ReadSegmentationSpec(
                       absl::Span<const char>(plain->data(), plain->size())));
  // The running graph loads the model again through its own nodes.
  plain.reset();

  // The config lives in this stack frame and is passed by address only when set, so the spec-based
  // overload receives null when no key is requested.
  std::optional<kavemi::InferenceCalculatorOptions_CacheConfig> cache_config;
  if (generate_cache_key) cache_config = GenerateCacheKey(model_path, delegate);
  // The model side source is built from the path, not from the decrypted bytes read above.
  SideSource<orvanta::TfLiteModelPtr> model = GetModel(model_path, graph);
  return RunSegmentation<T>(image, model, spec, combine_with_previous_ratio,
                            use_optimal_output_mask_size, delegate,
                            cache_config.has_value() ? &*cache_config : nullptr,
                            graph);
}

// Returns a RET_CHECK error unless the spec asks for 3 or 4 input channels, and for exactly 4 when
// the previous mask is to be the alpha channel. On success, the returned stream is already wired
// into the loopback.
template <typename T>
absl::StatusOr<Source<T>> RunSegmentation(
    Source<T> image, SideSource<orvanta::TfLiteModelPtr> model,
    const research::nubrix::api::SegmentationSpecV0& segm_spec,
    float combine_with_previous_ratio, bool use_optimal_output_mask_size,
    const kavemi::InferenceCalculatorOptions_Delegate* delegate,
    const kavemi::InferenceCalculatorOptions_CacheConfig* cache_config,
    Graph& graph) {
  // For example, a single-channel model stops here with "Models with input tensors having 1
  // channel(s) are not supported."
  RET_CHECK(segm_spec.input_shape.channels == 3 ||
            segm_spec.input_shape.channels == 4)
      << absl::StrFormat(
             "Models with input tensors having %d channel(s) are not "
             "supported.",
             segm_spec.input_shape.channels);
  RET_CHECK(!segm_spec.set_previous_mask_as_alpha ||
            segm_spec.input_shape.channels == 4)
      << "Models where prevous mask is set as alpha channel should have 4 "
         "channels input shape.";

  // The previous frame's mask; absent for the first frame.
  const auto [previous, connect_loop] =
      orvanta::api2::builder::GetLoopbackData<T>(image, graph);

  // The init-capture copies `previous` because a structured binding cannot be named in a lambda
  // capture under C++17.
  const auto to_tensors = [&, previous = previous]() -> Source<Tensors> {
    // Three channels: the image goes straight to a tensor of the spec's width and height. It is
    // stretched without keeping the aspect ratio, values lie in 0 to 1 and borders are replicated;
    // the previous mask is not used on this path.
    if (segm_spec.input_shape.channels == 3) {
      return ConvertImageToTensor(
                 image, std::nullopt,
                 {segm_spec.input_shape.width, segm_spec.input_shape.height},
                 {0.0f, 1.0f}, Border::kReplicate,
                 /*keep_aspect_ratio=*/false, graph)
          .tensors;
    }
    // Four channels: the alpha source stays empty unless the spec asks for the previous mask. The
    // image is resized to the spec size before the four-channel conversion.
    std::optional<Source<T>> alpha;
    if (segm_spec.set_previous_mask_as_alpha) alpha = previous;
    Source<T> resized =
        ResizeAndSetAlpha(image, alpha, segm_spec.input_shape.width,
                          segm_spec.input_shape.height, graph);
    return ConvertImageToTensor(resized, 4, {0.0f, 1.0f}, graph);
  };
  Source<Tensors> tensors = to_tensors();

  Source<Tensors> output =
      RunInference(tensors, model, delegate, cache_config, graph);
  // The view matches where T lives, GPU for GpuBuffer and CPU for ImageFrame, so the mask
  // conversion reads the tensors there.
  output = RequestTensorView(output, ImageTraits<T>::kTensorView, graph);

  // With use_optimal_output_mask_size the mask keeps the output tensor's size; otherwise it takes
  // the input image's size.
  Source<std::pair<int, int>> size =
      use_optimal_output_mask_size
          ? GetTensorSize(output, graph)
          : orvanta::api2::builder::GetImageSize(image, graph);

  Source<orvanta::Image> mask =
      ConvertTensorsToSegmentation(output, size, segm_spec.activation, graph);
  // A ratio of 0 or below skips the blend. The previous mask is then used only by four-channel
  // models that take it as alpha.
  if (combine_with_previous_ratio > 0) {
    Source<orvanta::Image> previous_image = ConvertToImage(previous, graph);
    mask = orvanta::api2::builder::SmoothSegmentationMask(
        mask, previous_image, combine_with_previous_ratio, graph);
  }
  // Closing the loop with the final, possibly blended mask makes it the `previous` seen by the
  // next frame.
  Source<T> out = ConvertFromImage<T>(mask, graph);
  connect_loop(out);
  return out;
}

// The template definitions live in this file, so callers can link only against the GpuBuffer and
// ImageFrame instantiations produced here.
#define ORV_INSTANTIATE_SEGMENTATION(T)                                  \
  template absl::StatusOr<Source<T>> RunSegmentation<T>(                 \
      Source<T>, absl::string_view, float, bool,                         \
      const kavemi::InferenceCalculatorOptions_Delegate*, bool, Graph&); \
  template absl::StatusOr<Source<T>> RunSegmentation<T>(                 \
      Source<T>, SideSource<orvanta::TfLiteModelPtr>,                    \
      const research::nubrix::api::SegmentationSpecV0&, float, bool,     \
      const kavemi::InferenceCalculatorOptions_Delegate*,                \
      const kavemi::InferenceCalculatorOptions_CacheConfig*, Graph&);    \
  template Source<orvanta::Image> ConvertToImage<T>(Source<T>, Graph&);  \
  template Source<T> ConvertFromImage<T>(Source<orvanta::Image>, Graph&);

ORV_INSTANTIATE_SEGMENTATION(orvanta::GpuBuffer)
ORV_INSTANTIATE_SEGMENTATION(orvanta::ImageFrame)

#undef ORV_INSTANTIATE_SEGMENTATION

}  // namespace kavemi::nubrix
