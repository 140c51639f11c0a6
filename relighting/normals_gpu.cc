// "::kavemi::nubrix::NormalsGpu": the normals chain behind the ports
// IMAGE -> NORMALS, built in code from what the model declares.

#include "absl/status/statusor.h"
#include "framework/api2/builder.h"
#include "framework/calculator.pb.h"
#include "framework/subgraph.h"
#include "gpu/gpu_buffer.h"
#include "relighting/normals.h"
#include "segmentation/graph_builder.h"
#include "segmentation/normals_gpu_options.pb.h"
#include "segmentation/normals_options.pb.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {

// Reads NormalsOptions and NormalsGpuOptions from the same node, builds the chain with a
// GraphBuilder set to the GPU origin, and connects its result to the NORMALS output.
class NormalsGpu : public orvanta::Subgraph {
 public:
  absl::StatusOr<kavemi::CalculatorGraphConfig> GetConfig(
      orvanta::SubgraphContext* context) override {
    const NormalsOptions& options = context->NodeOptions<NormalsOptions>();
    const NormalsGpuOptions& gpu_options =
        context->NodeOptions<NormalsGpuOptions>();
    GraphBuilder graph(gpu_options.gpu_origin());
    orvanta::api2::builder::Source<orvanta::GpuBuffer> image =
        graph.In("IMAGE").Cast<orvanta::GpuBuffer>();
    // The model path is resolved against the subgraph context. The delegate is passed only when
    // the options set one; otherwise it is null. A model that cannot be read makes GetConfig fail.
    ASSIGN_OR_RETURN(
        orvanta::api2::builder::Source<orvanta::GpuBuffer> normals,
        RunNormalsDetection(image, ResolvePath(*context, options.model_path()),
                            options.has_inference_delegate()
                                ? &options.inference_delegate()
                                : nullptr,
                            options.use_optimal_output_size(), graph));
    normals.ConnectTo(graph.Out("NORMALS"));
    return graph.Build();
  }
};
REGISTER_SUBGRAPH(::kavemi::nubrix::NormalsGpu);

}  // namespace kavemi::nubrix
