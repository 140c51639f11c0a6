/*
 * Reads a model and image input with defaults, times a model on the TensorFlow Lite C API's CPU
 * interpreter with or without the XNNPACK delegate, and sums up per-run milliseconds as a median
 * and a 90th percentile. CpuTimes loads, builds and fills an interpreter first and only then hands
 * an invoke to TimeRuns, so each timed run is one Invoke on the same inputs. PrintTimes writes a
 * result or its error under the same name column.
 */
#include "sorvane/testing/inference_timing.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "compat/tflite/c_api.h"
#include "testing/data_dir.h"
#include "sorvane/testing/oracle/images.h"

namespace sorvane::testing {

// Steady clock, so changes to the system clock do not shift a measured interval.
double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now() - start)
      .count();
}

// CPU time summed over all threads of the process, so a four-thread run can take more of it than
// of wall time; if clock_gettime fails, t stays zeroed and 0 is returned.
double ProcessCpuMs() {
  timespec t = {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 +
         static_cast<double>(t.tv_nsec) * 1e-6;
}

// Takes the vector by value, so sorting leaves the caller's copy alone, and it leaves cpu unset.
// With 20 runs the median is ms[10] and p90 is ms[min(19, 18)] = ms[18]; with one run both are
// ms[0]; with none both stay at their defaults.
Times Summarise(std::vector<double> ms) {
  Times t;
  if (ms.empty()) return t;
  std::sort(ms.begin(), ms.end());
  t.median = ms[ms.size() / 2];
  t.p90 = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
  return t;
}

// argv[1] is the model and argv[2] the image, each falling back to the project data when absent; a
// model that cannot be read or an image that yields no inputs prints to stderr and returns
// nullopt.
std::optional<BenchmarkInput> ReadBenchmarkInput(int argc, char** argv) {
  BenchmarkInput input;
  input.model_path =
      argc > 1
          ? argv[1]
          : orvanta::testdata::DataPath("models/deeplabv3_257_mv_gpu.tflite");
  const std::string image_path =
      argc > 2 ? argv[2]
               : orvanta::testdata::DataPath("images/grace_hopper.bmp");
  input.model = orvanta::testdata::ReadFileOrEmpty(input.model_path);
  if (input.model.empty()) {
    std::fprintf(stderr, "Cannot read %s\n", input.model_path.c_str());
    return std::nullopt;
  }
  absl::StatusOr<::orvanta::engine_oracle::Tensors> inputs =
      ::orvanta::engine_oracle::ImageInputs(input.model, image_path, 127.5f,
                                            127.5f);
  if (!inputs.ok()) {
    std::fprintf(stderr, "%s\n", inputs.status().ToString().c_str());
    return std::nullopt;
  }
  input.inputs = *std::move(inputs);
  return input;
}

absl::StatusOr<Times> CpuTimes(const std::string& model,
                               const ::orvanta::engine_oracle::Tensors& inputs,
                               int threads, bool xnnpack) {
  // Room past the options for fields a newer runtime may read.
  struct {
    TfLiteXNNPackDelegateOptions options;
    void* reserved[4];
  } padded = {};
  // The defaults fill only the first member; the zeroed pointers after it stay as they are.
  padded.options = TfLiteXNNPackDelegateOptionsDefault();
  padded.options.num_threads = threads;
  // unique_ptr calls no deleter on a null pointer, so the CPU-only path never calls
  // TfLiteXNNPackDelegateDelete. Since it is declared first, the delegate is destroyed after the
  // interpreter that uses it.
  std::unique_ptr<TfLiteDelegate, void (*)(TfLiteDelegate*)> delegate(
      xnnpack ? TfLiteXNNPackDelegateCreate(&padded.options) : nullptr,
      TfLiteXNNPackDelegateDelete);
  std::unique_ptr<TfLiteModel, void (*)(TfLiteModel*)> loaded(
      TfLiteModelCreate(model.data(), model.size()), TfLiteModelDelete);
  std::unique_ptr<TfLiteInterpreterOptions, void (*)(TfLiteInterpreterOptions*)>
      options(TfLiteInterpreterOptionsCreate(), TfLiteInterpreterOptionsDelete);
  if (loaded == nullptr || options == nullptr) {
    return absl::InternalError("The runtime could not load the model");
  }
  // The thread count goes to the interpreter as well as to the delegate, so the 1-thread run
  // without XNNPACK is also limited.
  TfLiteInterpreterOptionsSetNumThreads(options.get(), threads);
  if (delegate != nullptr) {
    TfLiteInterpreterOptionsAddDelegate(options.get(), delegate.get());
  }
  std::unique_ptr<TfLiteInterpreter, void (*)(TfLiteInterpreter*)> interpreter(
      TfLiteInterpreterCreate(loaded.get(), options.get()),
      TfLiteInterpreterDelete);
  if (interpreter == nullptr ||
      TfLiteInterpreterAllocateTensors(interpreter.get()) != kTfLiteOk) {
    return absl::InternalError("The runtime could not build the model");
  }
  // Inputs are matched to the model's inputs by index; a byte count that differs from the tensor's
  // makes the copy fail.
  for (size_t i = 0; i < inputs.size(); ++i) {
    TfLiteTensor* t =
        TfLiteInterpreterGetInputTensor(interpreter.get(), static_cast<int>(i));
    if (TfLiteTensorCopyFromBuffer(t, inputs[i].bytes.data(),
                                   inputs[i].bytes.size()) != kTfLiteOk) {
      return absl::InternalError("An input does not fit the model");
    }
  }
  return TimeRuns([&]() -> absl::Status {
    return TfLiteInterpreterInvoke(interpreter.get()) == kTfLiteOk
               ? absl::OkStatus()
               : absl::InternalError("The model failed to run");
  });
}

void PrintTimes(const char* name, const absl::StatusOr<Times>& t, int width) {
  if (!t.ok()) {
    std::printf("%-*s %s\n", width, name, t.status().ToString().c_str());
    return;
  }
  std::printf("%-*s median %8.1f ms   p90 %8.1f ms   cpu %8.1f ms\n", width,
              name, t->median, t->p90, t->cpu);
}

}  // namespace sorvane::testing
