// Milliseconds per frame of the segmenter subgraphs on the photograph in
// data/images/, with the adapted person model: "SegmenterGpu" (GL pre- and
// post-processing on the machine's GL driver, inference on the GL delegate)
// and "SegmenterCpu" (inference with XNNPACK). Each frame runs alone: the
// graph idles and the GL queue finishes before the next one.
// Usage: segmenter_benchmark <data dir> <model> [frames]

#include "gpu/graph_benchmark.h"

namespace kavemi::nubrix {
namespace {

constexpr char kSegmenter[] = R"pb(
  input_stream: "image"
  output_stream: "mask"
  node {
    calculator: "kavemi.nubrix.Segmenter$0"
    input_stream: "IMAGE:image"
    output_stream: "MASK:mask"
    options {
      [kavemi.GlContextOptions.ext] { gl_context_name: "segmentation" }
      [kavemi.nubrix.SegmenterOptions.ext] {
        combine_with_previous_ratio: 1.0
        model_path: "$1"
        use_optimal_output_mask_size: true
        gpu_origin: TOP_LEFT
        inference_delegate { $2 }
      }
    }
  })pb";

}  // namespace
}  // namespace kavemi::nubrix

int main(int argc, char** argv) {
  return orvanta::BenchmarkMain(argc, argv, kavemi::nubrix::kSegmenter, "mask",
                                "Segmenter", "257x257 mask",
                                "grace_hopper.bmp");
}
