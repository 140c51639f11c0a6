// "::kavemi::nubrix::SingleShotDetector", "…Cpu" and "…Gpu": subgraphs that
// turn the "IMAGE" stream (images, image frames or GPU buffers) into the
// faces of each frame, built in code from what the model declares.

#include "detection/ssd/single_shot_detector.h"

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "detection/ssd/single_shot_detector.pb.h"
#include "framework/calculator.pb.h"
#include "framework/formats/image.h"
#include "framework/formats/image_frame.h"
#include "framework/subgraph.h"
#include "gpu/gl_context_options.pb.h"
#include "gpu/gpu_buffer.h"
#include "segmentation/content.h"
#include "segmentation/graph_builder.h"
#include "segmentation/model_decryption.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {

// T is the type the "IMAGE" input is cast to. The three aliases below register the same
// construction for Image, ImageFrame and GpuBuffer inputs under separate subgraph names.
template <typename T>
class SingleShotDetectorTemplate : public orvanta::Subgraph {
 public:
  // Reads the model once while the graph is built, to learn its input size, value range, border
  // handling, aspect handling and output layout. It then builds the nodes from that spec. An error
  // from reading, decrypting or parsing is returned, and no graph is built.
  absl::StatusOr<kavemi::CalculatorGraphConfig> GetConfig(
      orvanta::SubgraphContext* context) override {
    const SingleShotDetectorOptions& options =
        context->NodeOptions<SingleShotDetectorOptions>();
    const std::string path = ResolvePath(*context, options.model_path());
    SsdModelSpec spec;
    {
      // Only read here; the graph loads the model again when it runs.
      ASSIGN_OR_RETURN(std::unique_ptr<strings::MemBlock> content,
                       GetContentById(path));
      // The stored content goes through DecryptTfLiteModel before ReadSsdSpec, because the spec is
      // parsed from the plain bytes. The inner block releases both buffers before the nodes are
      // built.
      ASSIGN_OR_RETURN(std::unique_ptr<strings::MemBlock> plain,
                       DecryptTfLiteModel(std::move(content)));
      RETURN_IF_ERROR(ReadSsdSpec(
          absl::MakeConstSpan(plain->data(), plain->size()), &spec));
    }

    GraphBuilder graph(options.gpu_origin());
    // GL context options are applied only when the node carries them. The GPU test graph sets
    // gl_context_name "lightpos" this way.
    if (HasGlContextOptions(context->GetNode())) {
      graph.SetGlContextOptions(
          context->NodeOptions<kavemi::GlContextOptions>());
    }
    orvanta::api2::builder::Source<T> image = graph.In("IMAGE").Cast<T>();
    std::optional<orvanta::api2::builder::Source<orvanta::NormalizedRect>> roi;
    // Without a "ROI" input, roi stays empty and the whole image goes to the tensor.
    if (orvanta::HasInput(context->GetNode(), "ROI")) {
      roi = graph.In("ROI").Cast<orvanta::NormalizedRect>();
    }
    // The spec read above only shapes the graph. At run time, the model reaches the nodes through
    // GetModel's side source.
    auto model = GetModel(path, graph);
    // The delegate pointer is null when the options set no inference_delegate, and no cache config
    // is ever passed from here.
    auto detections = RunSingleShotDetection<T>(
        image, roi, model, spec,
        options.has_inference_delegate() ? &options.inference_delegate()
                                         : nullptr,
        /*cache_config=*/nullptr, graph);
    detections.ConnectTo(graph.Out("DETECTIONS"));
    return graph.Build();
  }
};

using SingleShotDetector = SingleShotDetectorTemplate<orvanta::Image>;
using SingleShotDetectorCpu = SingleShotDetectorTemplate<orvanta::ImageFrame>;
using SingleShotDetectorGpu = SingleShotDetectorTemplate<orvanta::GpuBuffer>;
REGISTER_SUBGRAPH(::kavemi::nubrix::SingleShotDetector);
REGISTER_SUBGRAPH(::kavemi::nubrix::SingleShotDetectorCpu);
REGISTER_SUBGRAPH(::kavemi::nubrix::SingleShotDetectorGpu);

}  // namespace kavemi::nubrix
