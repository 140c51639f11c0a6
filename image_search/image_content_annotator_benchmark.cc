// Measures, in one run, what annotating encoded images costs against the
// least the same work needs: decoding, resizing to the model's input and one
// TensorFlow Lite invoke of the same embedded model.
//   image_content_annotator_benchmark [--iterations=N] IMAGE...
// Prints mean times per image and their ratio. Passes alternate between the
// two paths so that drift in machine load affects both alike.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "absl/strings/string_view.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/interpreter.h"
#include "compat/tflite/interpreter_builder.h"
#include "compat/tflite/model.h"
#include "image_search/image_content_annotator.h"
#include "image_search/mobile_ica_8bit_v2.h"

namespace brenlo_knowledge {
namespace {

using Clock = std::chrono::steady_clock;

// Returns a fractional count, so sub-millisecond totals survive the later division by the number
// of runs.
double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The embedded classifier model, as the annotator loads it.
absl::string_view EmbeddedModel() {
  // Walks the table until an entry with a null name and picks the entry with the model's file
  // name.
  for (const FileToc* toc = optarin::mobile_ica_8bit_v2_tflite_embed_create();
       toc != nullptr && toc->name != nullptr; ++toc) {
    if (std::strcmp(toc->name, "mobile_ica_8bit_v2.tflite") == 0) {
      return absl::string_view(toc->data, toc->size);
    }
  }
  // Not found: Init is then handed an empty buffer.
  return {};
}

// Decode, resize and invoke, nothing else.
class BarePath {
 public:
  bool Init() {
    const absl::string_view model = EmbeddedModel();
    // The model is built over the embedded bytes. model_ stays a member because the interpreter
    // refers to it for its whole lifetime.
    model_ = tflite::FlatBufferModel::BuildFromBuffer(model.data(),
                                                      model.size());
    if (model_ == nullptr) return false;
    tflite::ops::builtin::BuiltinOpResolver resolver;
    // -1 threads, as the annotator's engine asks for.
    if (tflite::InterpreterBuilder(*model_, resolver)(&interpreter_, -1) !=
            kTfLiteOk ||
        interpreter_->AllocateTensors() != kTfLiteOk) {
      return false;
    }
    // The input is read as [batch, height, width, channels], so dims 1 and 2 give the size to
    // resize to.
    const TfLiteTensor* input = interpreter_->input_tensor(0);
    if (input->type != kTfLiteUInt8 || input->dims->size != 4) return false;
    height_ = input->dims->data[1];
    width_ = input->dims->data[2];
    return true;
  }

  // Adds the time of each step to `decode` and `invoke`.
  bool Run(const std::string& bytes, Clock::duration& decode,
           Clock::duration& invoke) {
    const Clock::time_point start = Clock::now();
    // Wraps the bytes without copying them. The const_cast is needed because cv::Mat has no
    // const-data constructor; imdecode only reads the data.
    const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8UC1,
                          const_cast<char*>(bytes.data()));
    cv::Mat image = cv::imdecode(encoded, cv::IMREAD_COLOR);
    if (image.empty()) return false;
    // imdecode yields BGR, while the model takes RGB, as Annotate's input is.
    cv::cvtColor(image, image, cv::COLOR_BGR2RGB);
    // A header over the interpreter's own input tensor, so resize writes straight into it with no
    // extra copy.
    cv::Mat input(height_, width_, CV_8UC3,
                  interpreter_->typed_input_tensor<uint8_t>(0));
    cv::resize(image, input, input.size(), 0, 0, cv::INTER_LINEAR);
    // Decode time covers the color conversion and the resize too.
    const Clock::time_point decoded = Clock::now();
    if (interpreter_->Invoke() != kTfLiteOk) return false;
    const Clock::time_point end = Clock::now();
    // Adds to the totals rather than assigning, so the caller can sum over every image of a pass.
    decode += decoded - start;
    invoke += end - decoded;
    return true;
  }

 private:
  std::unique_ptr<tflite::FlatBufferModel> model_;
  std::unique_ptr<tflite::Interpreter> interpreter_;
  int width_ = 0;
  int height_ = 0;
};

int Main(int argc, char** argv) {
  int iterations = 20;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    // The prefix is 13 characters long. atoi gives 0 for a non-number, which the check below
    // rejects.
    if (std::strncmp(argv[i], "--iterations=", 13) == 0) {
      iterations = std::atoi(argv[i] + 13);
    } else {
      paths.push_back(argv[i]);
    }
  }
  if (paths.empty() || iterations < 1) {
    std::fprintf(stderr,
                 "Usage: image_content_annotator_benchmark [--iterations=N] "
                 "IMAGE...\n");
    return 2;
  }
  std::vector<std::string> images;
  for (const std::string& path : paths) {
    // Reads the whole file; a file that fails to open or is empty stops the run.
    std::ifstream file(path, std::ios::binary);
    images.emplace_back(std::istreambuf_iterator<char>(file),
                        std::istreambuf_iterator<char>());
    if (!file || images.back().empty()) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
  }

  std::unique_ptr<ImageContentAnnotator> annotator =
      ImageContentAnnotator::Create();
  // Uses the same 0.3 threshold that the C interface passes.
  if (absl::Status status = annotator->Initialize("en", 0.3f); !status.ok()) {
    std::fprintf(stderr, "annotator: %s\n", status.ToString().c_str());
    return 1;
  }
  BarePath bare;
  if (!bare.Init()) {
    std::fprintf(stderr, "cannot build the bare interpreter\n");
    return 1;
  }

  Clock::duration annotate{}, decode{}, invoke{};
  // Pass 0 warms both paths up and is not counted.
  for (int pass = 0; pass <= iterations; ++pass) {
    // Per-pass totals, so the warm-up pass can be dropped whole.
    Clock::duration pass_annotate{}, pass_decode{}, pass_invoke{};
    for (const std::string& bytes : images) {
      const Clock::time_point start = Clock::now();
      // The serialization is timed together with the annotation, matching what the C interface
      // does for each call.
      absl::StatusOr<AnnotationScoreList> result =
          annotator->AnnotateEncodedImage(
              reinterpret_cast<const uint8_t*>(bytes.data()),
              static_cast<int>(bytes.size()));
      // The C interface serializes every result.
      const std::string serialized =
          result.ok() ? result->SerializeAsString() : "";
      pass_annotate += Clock::now() - start;
      // The bare path runs on the same image right after the annotator, outside pass_annotate's
      // timing, so the two alternate image by image.
      if (!result.ok() || !bare.Run(bytes, pass_decode, pass_invoke)) {
        std::fprintf(stderr, "an image failed to annotate or decode\n");
        return 1;
      }
    }
    if (pass == 0) continue;
    annotate += pass_annotate;
    decode += pass_decode;
    invoke += pass_invoke;
  }

  // For example, 3 images × 20 iterations gives 60 timed runs per path to average over.
  const double runs = static_cast<double>(iterations) * images.size();
  const double annotate_ms = Milliseconds(annotate) / runs;
  const double decode_ms = Milliseconds(decode) / runs;
  const double invoke_ms = Milliseconds(invoke) / runs;
  std::printf("%zu images x %d iterations, mean per image:\n", images.size(),
              iterations);
  std::printf("  annotation (AnnotateEncodedImage + serialize): %8.2f ms\n",
              annotate_ms);
  std::printf("  bare decode + resize + TFLite invoke:          %8.2f ms\n",
              decode_ms + invoke_ms);
  std::printf("    of which decode + resize:                    %8.2f ms\n",
              decode_ms);
  std::printf("    of which invoke:                             %8.2f ms\n",
              invoke_ms);
  // Above 1 means the annotator costs more than the bare decode, resize and invoke.
  std::printf("  ratio annotation / bare: %.3f\n",
              annotate_ms / (decode_ms + invoke_ms));
  return 0;
}

}  // namespace
}  // namespace brenlo_knowledge

int main(int argc, char** argv) { return brenlo_knowledge::Main(argc, argv); }
