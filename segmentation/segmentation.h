#ifndef SEGMENTATION_SEGMENTATION_H_
#define SEGMENTATION_SEGMENTATION_H_

// The segmentation graph: image to person mask through a model that
// carries segmenter metadata, built on a builder graph. T is
// orvanta::GpuBuffer (GL) or orvanta::ImageFrame (CPU).

#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "calculators/tensor/inference_calculator.pb.h"
#include "framework/api2/builder.h"
#include "framework/formats/image.h"
#include "segmentation/segmenter_utils.h"
#include "util/tflite/tflite_model_loader.h"

namespace kavemi::nubrix {

// Reads the model at `model_path` now (content lookup, decryption step and
// spec) and adds the nodes that load and run it in the graph. With
// `generate_cache_key`, the inference node's cache key is the path, ":"
// and the serialized delegate.
template <typename T>
absl::StatusOr<orvanta::api2::builder::Source<T>> RunSegmentation(
    orvanta::api2::builder::Source<T> image, absl::string_view model_path,
    float combine_with_previous_ratio, bool use_optimal_output_mask_size,
    const kavemi::InferenceCalculatorOptions_Delegate* delegate,
    bool generate_cache_key, orvanta::api2::builder::Graph& graph);

// The same for a model already added to the graph, described by
// `segm_spec`. The mask of each frame is looped back for the next frame:
// for temporal smoothing (ratio above 0) and for models that take the
// previous mask as the input's alpha channel.
template <typename T>
absl::StatusOr<orvanta::api2::builder::Source<T>> RunSegmentation(
    orvanta::api2::builder::Source<T> image,
    orvanta::api2::builder::SideSource<orvanta::TfLiteModelPtr> model,
    const research::nubrix::api::SegmentationSpecV0& segm_spec,
    float combine_with_previous_ratio, bool use_optimal_output_mask_size,
    const kavemi::InferenceCalculatorOptions_Delegate* delegate,
    const kavemi::InferenceCalculatorOptions_CacheConfig* cache_config,
    orvanta::api2::builder::Graph& graph);

// Wraps T as an orvanta::Image ("ToImageCalculator") and back
// ("FromImageCalculator").
template <typename T>
orvanta::api2::builder::Source<orvanta::Image> ConvertToImage(
    orvanta::api2::builder::Source<T> image,
    orvanta::api2::builder::Graph& graph);
template <typename T>
orvanta::api2::builder::Source<T> ConvertFromImage(
    orvanta::api2::builder::Source<orvanta::Image> image,
    orvanta::api2::builder::Graph& graph);

}  // namespace kavemi::nubrix

#endif  // SEGMENTATION_SEGMENTATION_H_
