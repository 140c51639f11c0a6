// "::kavemi::nubrix::SegmenterGpu" and "::kavemi::nubrix::SegmenterCpu":
// subgraphs that turn the "IMAGE" stream (GPU buffers or image frames) into
// the person "MASK" stream, built in code from what the model declares.

#include "absl/status/statusor.h"
#include "framework/api2/builder.h"
#include "framework/calculator.pb.h"
#include "framework/formats/image_frame.h"
#include "framework/subgraph.h"
#include "gpu/gl_context_options.pb.h"
#include "gpu/gpu_buffer.h"
#include "segmentation/graph_builder.h"
#include "segmentation/segmentation.h"
#include "segmentation/segmenter.pb.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {

// Expands one node into a segmentation graph for T, reading its settings from the node's
// SegmenterOptions.
template <typename T>
class SegmenterTemplate : public orvanta::Subgraph {
 public:
  absl::StatusOr<kavemi::CalculatorGraphConfig> GetConfig(
      orvanta::SubgraphContext* context) override {
    const SegmenterOptions& options = context->NodeOptions<SegmenterOptions>();
    // The resolved path, not the raw option, is what RunSegmentation reads.
    const std::string path = ResolvePath(*context, options.model_path());

    GraphBuilder graph(options.gpu_origin());
    // GL context options are copied only when the node carries them; otherwise the builder keeps
    // its own.
    if (HasGlContextOptions(context->GetNode())) {
      graph.SetGlContextOptions(
          context->NodeOptions<kavemi::GlContextOptions>());
    }
    orvanta::api2::builder::Source<T> image = graph.In("IMAGE").Cast<T>();
    // Cache keys are never generated here, and the delegate is passed only when the options set
    // one, otherwise null. Any model or spec error ends the expansion with that status.
    ASSIGN_OR_RETURN(
        orvanta::api2::builder::Source<T> mask,
        RunSegmentation<T>(image, path, options.combine_with_previous_ratio(),
                           options.use_optimal_output_mask_size(),
                           options.has_inference_delegate()
                               ? &options.inference_delegate()
                               : nullptr,
                           /*generate_cache_key=*/false, graph));
    // The input "IMAGE" and output "MASK" tags are the subgraph's external interface.
    mask.ConnectTo(graph.Out("MASK"));
    return graph.Build();
  }
};

using SegmenterGpu = SegmenterTemplate<orvanta::GpuBuffer>;
using SegmenterCpu = SegmenterTemplate<orvanta::ImageFrame>;
// Both instantiations are registered under their fully qualified names.
REGISTER_SUBGRAPH(::kavemi::nubrix::SegmenterGpu);
REGISTER_SUBGRAPH(::kavemi::nubrix::SegmenterCpu);

}  // namespace kavemi::nubrix
