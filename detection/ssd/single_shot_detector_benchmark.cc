// Milliseconds per frame of the single-shot detector subgraphs on the
// portrait in data/images/, with the adapted face detector:
// "SingleShotDetectorGpu" (GL image-to-tensor on the machine's GL driver,
// inference on the GL delegate) and "SingleShotDetectorCpu" (inference with
// XNNPACK).
// Usage: single_shot_detector_benchmark <data dir> <model> [frames]

#include "gpu/graph_benchmark.h"

namespace kavemi::nubrix {
namespace {

constexpr char kDetector[] = R"pb(
  input_stream: "image"
  output_stream: "faces"
  node {
    calculator: "kavemi.nubrix.SingleShotDetector$0"
    input_stream: "IMAGE:image"
    output_stream: "DETECTIONS:faces"
    options {
      [kavemi.GlContextOptions.ext] { gl_context_name: "lightpos" }
      [kavemi.nubrix.SingleShotDetectorOptions.ext] {
        model_path: "$1"
        gpu_origin: TOP_LEFT
        inference_delegate { $2 }
      }
    }
  })pb";

}  // namespace
}  // namespace kavemi::nubrix

int main(int argc, char** argv) {
  return orvanta::BenchmarkMain(argc, argv, kavemi::nubrix::kDetector, "faces",
                                "SingleShotDetector", "faces",
                                "grace_hopper.bmp");
}
