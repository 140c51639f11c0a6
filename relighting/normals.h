#ifndef RELIGHTING_NORMALS_H_
#define RELIGHTING_NORMALS_H_

// The chain that turns a GPU frame into the image of an image-to-image
// model (surface normals or albedo), built on a builder graph.

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "calculators/tensor/inference_calculator.pb.h"
#include "framework/api2/builder.h"
#include "gpu/gpu_buffer.h"
#include "segmentation/normals_utils.h"
#include "util/tflite/tflite_model_loader.h"

namespace kavemi::nubrix {

// Reads the model at `model_path` now (content lookup and spec) and adds
// the nodes that load it, convert `image` to its input, run it with a copy
// of `delegate` (none when null) and turn its output into an RGBA image:
// at the model's output size with `use_optimal_output_size`, else at the
// size of `image`.
absl::StatusOr<orvanta::api2::builder::Source<orvanta::GpuBuffer>>
RunNormalsDetection(orvanta::api2::builder::Source<orvanta::GpuBuffer> image,
                    absl::string_view model_path,
                    const kavemi::InferenceCalculatorOptions_Delegate* delegate,
                    bool use_optimal_output_size,
                    orvanta::api2::builder::Graph& graph);

// The same for a model already added to the graph, described by `spec`.
orvanta::api2::builder::Source<orvanta::GpuBuffer> RunNormalsDetection(
    orvanta::api2::builder::Source<orvanta::GpuBuffer> image,
    orvanta::api2::builder::SideSource<orvanta::TfLiteModelPtr> model,
    const research::nubrix::api::NormalsSpecV0& spec,
    const kavemi::InferenceCalculatorOptions_Delegate* delegate,
    bool use_optimal_output_size, orvanta::api2::builder::Graph& graph);

}  // namespace kavemi::nubrix

#endif  // RELIGHTING_NORMALS_H_
