/*
 * Builds the normals chain on a builder graph. The path overload reads the model once for its spec
 * and hands a model side source to the second overload. That overload resizes the image into a
 * tensor of the spec's input size, runs inference and turns the output tensor into a GPU image.
 * The image is sized by the output tensor or by the input image.
 */
#include "relighting/normals.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/types/span.h"
#include "framework/api2/image_size.h"
#include "framework/formats/tensor.h"
#include "relighting/normals_postprocessing_calculator.h"
#include "segmentation/content.h"
#include "segmentation/image_tensor_conversion.h"
#include "segmentation/inference_builder.h"
#include "segmentation/tensor_size_calculator.h"
#include "strings/mem_block.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {

using ::orvanta::GpuBuffer;
using ::orvanta::api2::builder::Graph;
using ::orvanta::api2::builder::SideSource;
using ::orvanta::api2::builder::Source;
using Tensors = std::vector<orvanta::Tensor>;

absl::StatusOr<Source<GpuBuffer>> RunNormalsDetection(
    Source<GpuBuffer> image, absl::string_view model_path,
    const kavemi::InferenceCalculatorOptions_Delegate* delegate,
    bool use_optimal_output_size, Graph& graph) {
  // A missing model or an unreadable spec returns an error before any node is added to `graph`.
  ASSIGN_OR_RETURN(std::unique_ptr<strings::MemBlock> content,
                   GetContentById(model_path));
  ASSIGN_OR_RETURN(
      const research::nubrix::api::NormalsSpecV0 spec,
      research::nubrix::api::ReadNormalsSpec(
          absl::Span<const char>(content->data(), content->size())));
  // The running graph loads the model again through its own nodes.
  content.reset();
  // Adds the model loading to `graph`.
  SideSource<orvanta::TfLiteModelPtr> model = GetModel(model_path, graph);
  return RunNormalsDetection(image, model, spec, delegate,
                             use_optimal_output_size, graph);
}

Source<GpuBuffer> RunNormalsDetection(
    Source<GpuBuffer> image, SideSource<orvanta::TfLiteModelPtr> model,
    const research::nubrix::api::NormalsSpecV0& spec,
    const kavemi::InferenceCalculatorOptions_Delegate* delegate,
    bool use_optimal_output_size, Graph& graph) {
  // Stretches the image to the model's exact input size, without keeping its aspect ratio, with
  // values in 0 to 1 and replicated edges.
  Source<Tensors> tensors =
      ConvertImageToTensor(
          image, std::nullopt, {spec.input_width, spec.input_height},
          {0.0f, 1.0f}, Border::kReplicate, /*keep_aspect_ratio=*/false, graph)
          .tensors;
  Source<Tensors> output = RunInference(tensors, model, delegate, graph);
  // The size source is picked while the graph is built, not per frame.
  Source<std::pair<int, int>> size =
      use_optimal_output_size
          ? GetTensorSize(output, graph)
          : orvanta::api2::builder::GetImageSize(image, graph);
  // The size stream is always connected here, so the post-processing takes its output size from it
  // and never from its width and height options.
  return RunNormalsPostprocessing(output, size, graph);
}

}  // namespace kavemi::nubrix
