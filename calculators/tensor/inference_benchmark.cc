// Times one invocation of each model in data/models/ through the CPU runner,
// without a delegate and with XNNPACK (1 and 4 threads), after a warm-up
// run. With "gl": the segmentation model's Process on the GL delegate runner
// of "InferenceCalculatorGl" (copy in, invoke, copy out, to the end of the
// GPU work; the two copies also timed alone) beside the CPU runner with
// XNNPACK on 4 threads, then Open and Process of both GL inference
// calculators in a one-node graph. Usage: inference_benchmark <data dir>
// [invocations] [gl]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "calculators/tensor/inference_calculator_gl.h"
#include "calculators/tensor/inference_interpreter_delegate_runner.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/xnnpack_delegate.h"
#include "framework/formats/tensor.h"
#include "gpu/gl_base.h"
#include "gpu/gl_context.h"
#include "util/task/status_macros.h"
#include "util/tflite/tflite_model_loader.h"

namespace orvanta {
namespace {

// Zero threads gives a null delegate with a no-op deleter, so the runner runs without a delegate.
// Otherwise XNNPACK is created with that many threads and freed by its own delete function.
TfLiteDelegatePtr MakeDelegate(int xnnpack_threads) {
  if (xnnpack_threads == 0) {
    return TfLiteDelegatePtr(nullptr, [](TfLiteDelegate*) {});
  }
  TfLiteXNNPackDelegateOptions options = TfLiteXNNPackDelegateOptionsDefault();
  options.num_threads = xnnpack_threads;
  return TfLiteDelegatePtr(TfLiteXNNPackDelegateCreate(&options),
                           &TfLiteXNNPackDelegateDelete);
}

// Returns 0 on success and 1 on any failure, so that main can add up the failures.
int Bench(const std::string& path, Tensor::ElementType type,
          const Tensor::Shape& shape, int xnnpack_threads, int invocations) {
  auto model = regular_tflite::TfLiteModelLoader::LoadFromPath(path);
  if (!model.ok()) {
    std::fprintf(stderr, "%s\n", model.status().ToString().c_str());
    return 1;
  }
  const tflite::OpResolver* resolver =
      new tflite::ops::builtin::BuiltinOpResolverWithoutDefaultDelegates();
  auto runner = regular_tflite::CreateInferenceInterpreterDelegateRunner(
      *model, api2::FromOldPacket(Adopt(resolver)).As<tflite::OpResolver>(),
      MakeDelegate(xnnpack_threads), -1);
  if (!runner.ok()) {
    std::fprintf(stderr, "%s\n", runner.status().ToString().c_str());
    return 1;
  }
  std::vector<Tensor> inputs;
  // Every byte is set to 1, which gives uint8 inputs the value 1 and float inputs a small nonzero
  // bit pattern. The block closes the write view before the runner reads the tensor.
  inputs.emplace_back(type, shape);
  {
    auto view = inputs[0].GetCpuWriteView();
    std::memset(view.buffer<char>(), 1, inputs[0].bytes());
  }
  const TensorSpan span = MakeTensorSpan(inputs);
  // The warm-up run is not timed, and its failure returns 1 without printing a message.
  if (!(*runner)->Run(nullptr, span).ok()) return 1;  // warm-up
  const absl::Time start = absl::Now();
  for (int i = 0; i < invocations; ++i) {
    if (!(*runner)->Run(nullptr, span).ok()) return 1;
  }
  // Wall-clock average over every timed Run, including anything Run does besides invoking the
  // model.
  const double ms =
      absl::ToDoubleMilliseconds(absl::Now() - start) / invocations;
  // The label is the file name after the last '/', followed by the delegate used.
  std::printf("%-36s %-12s %8.2f ms per invocation\n",
              path.substr(path.rfind('/') + 1).c_str(),
              xnnpack_threads == 0
                  ? "no delegate"
                  : absl::StrCat("XNNPACK x", xnnpack_threads).c_str(),
              ms);
  return 0;
}

// Milliseconds per call of `step` with `context` current, each waiting for
// the GPU to finish.
absl::StatusOr<double> TimeOnGpu(GlContext& context, int invocations,
                                 const std::function<absl::Status()>& step) {
  // Each iteration times the whole context.Run, glFinish included, so queued GPU work counts
  // toward the step that queued it.
  absl::Duration total;
  for (int i = 0; i < invocations; ++i) {
    const absl::Time start = absl::Now();
    absl::Status status = context.Run([&]() -> absl::Status {
      absl::Status done = step();
      glFinish();
      return done;
    });
    total += absl::Now() - start;
    // The time is added before the status is checked; a failing step ends the timing and returns
    // its status.
    if (!status.ok()) return status;
  }
  return absl::ToDoubleMilliseconds(total) / invocations;
}

// A buffer-to-buffer copy of `bytes`, as the runner makes one per input and
// per output.
absl::Status CopyOnce(const Tensor& from, const Tensor& to) {
  // Both tensors are used through their GL buffer views, so data is copied between GL buffers.
  auto read = from.GetOpenGlBufferReadView();
  auto write = to.GetOpenGlBufferWriteView();
  glBindBuffer(GL_COPY_READ_BUFFER, read.name());
  glBindBuffer(GL_COPY_WRITE_BUFFER, write.name());
  // Copies from.bytes() bytes from offset 0 to offset 0, so `to` must be at least as large as
  // `from`. The callers pair tensors of equal shape.
  glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0,
                      static_cast<GLsizeiptr>(from.bytes()));
  // Unbinding leaves no copy buffers bound for later GL calls.
  glBindBuffer(GL_COPY_READ_BUFFER, 0);
  glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
  // glGetError returns any pending error, not only one raised by this copy.
  return glGetError() == GL_NO_ERROR
             ? absl::OkStatus()
             : absl::InternalError("glCopyBufferSubData failed");
}

int BenchGl(const std::string& path, const Tensor::Shape& input_shape,
            const Tensor::Shape& output_shape, int invocations) {
  auto context = GlContext::Create(EGL_NO_CONTEXT, /*create_thread=*/false);
  auto model = regular_tflite::TfLiteModelLoader::LoadFromPath(path);
  // Prints whichever status failed, checking the context first.
  if (!context.ok() || !model.ok()) {
    std::fprintf(
        stderr, "%s\n",
        (context.ok() ? model.status() : context.status()).ToString().c_str());
    return 1;
  }
  const tflite::OpResolver* resolver =
      new tflite::ops::builtin::BuiltinOpResolverWithoutDefaultDelegates();
  // The calculator's default: the GPU delegate with precision loss allowed.
  kavemi::InferenceCalculatorOptions::Delegate delegate;
  delegate.mutable_gpu();
  // The runner is tied to this context, and every call to it below runs inside the context.
  auto runner = api2::CreateGlDelegateRunner(
      *model, api2::FromOldPacket(Adopt(resolver)).As<tflite::OpResolver>(),
      delegate, -1, *context);
  if (!runner.ok()) {
    std::fprintf(stderr, "%s\n", runner.status().ToString().c_str());
    return 1;
  }
  // The input lives in a GL buffer, as a GPU converter leaves it.
  std::vector<Tensor> inputs;
  inputs.emplace_back(Tensor::ElementType::kFloat32, input_shape);
  Tensor input_copy(Tensor::ElementType::kFloat32, input_shape);
  Tensor output(Tensor::ElementType::kFloat32, output_shape);
  Tensor output_copy(Tensor::ElementType::kFloat32, output_shape);
  // The input and output are zeroed through CPU views; input_copy and output_copy are written only
  // by the GPU copies.
  for (const Tensor* t : {&inputs[0], &output}) {
    auto view = t->GetCpuWriteView();
    std::memset(view.buffer<char>(), 0, t->bytes());
  }
  const TensorSpan span = MakeTensorSpan(inputs);
  // Only the status of Run is kept; the output tensors are dropped.
  auto process = [&]() -> absl::Status {
    return (*runner)->Run(nullptr, span).status();
  };
  // Warm-up; it also brings the input and output to their GL buffers.
  absl::Status warm = (*context)->Run([&]() -> absl::Status {
    RETURN_IF_ERROR(process());
    // The warm-up also runs each copy once, so the first timed copy is not the first use of
    // input_copy and output_copy.
    RETURN_IF_ERROR(CopyOnce(inputs[0], input_copy));
    return CopyOnce(output, output_copy);
  });
  if (!warm.ok()) {
    std::fprintf(stderr, "%s\n", warm.ToString().c_str());
    return 1;
  }
  // Each of the three timings is run in full before any of the statuses is checked.
  absl::StatusOr<double> process_ms =
      TimeOnGpu(**context, invocations, process);
  absl::StatusOr<double> copy_in_ms = TimeOnGpu(
      **context, invocations, [&] { return CopyOnce(inputs[0], input_copy); });
  absl::StatusOr<double> copy_out_ms = TimeOnGpu(
      **context, invocations, [&] { return CopyOnce(output, output_copy); });
  // Any failed timing aborts the report with its status.
  for (const auto* ms : {&process_ms, &copy_in_ms, &copy_out_ms}) {
    if (!ms->ok()) {
      std::fprintf(stderr, "%s\n", ms->status().ToString().c_str());
      return 1;
    }
  }
  std::printf(
      "%-36s %-12s %8.2f ms per Process (copy in %.2f, copy out %.2f ms "
      "alone)\n",
      path.substr(path.rfind('/') + 1).c_str(), "GL delegate", *process_ms,
      *copy_in_ms, *copy_out_ms);
  // Destroys the runner here, while the context is still alive.
  runner->reset();
  return 0;
}

}  // namespace

// Times Open and Process of the GL inference calculators; main counts any nonzero result as one
// failure.
int BenchGlCalculators(const std::string& models, int invocations);

}  // namespace orvanta

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <data dir> [invocations] [gl]\n", argv[0]);
    return 2;
  }
  // Models are read from the "models" folder under the given data directory.
  const std::string models = std::string(argv[1]) + "/models/";
  // The count defaults to 10; std::atoi gives 0 for text that is not a number.
  const int invocations = argc > 2 ? std::atoi(argv[2]) : 10;
  using orvanta::Tensor;
  int failures = 0;
  // GL mode times the GL runner, then the CPU runner with XNNPACK on 4 threads on the same model
  // and input shape for comparison, then the calculators.
  if (argc > 3 && std::string(argv[3]) == "gl") {
    const std::string deeplab = models + "deeplabv3_257_mv_gpu.tflite";
    failures += orvanta::BenchGl(deeplab, Tensor::Shape{1, 257, 257, 3},
                                 Tensor::Shape{1, 257, 257, 21}, invocations);
    failures += orvanta::Bench(deeplab, Tensor::ElementType::kFloat32,
                               Tensor::Shape{1, 257, 257, 3}, 4, invocations);
    failures += orvanta::BenchGlCalculators(models, invocations) == 0 ? 0 : 1;
    return failures == 0 ? 0 : 1;
  }
  // Each thread count runs both models; 0 means no delegate.
  for (int threads : {0, 1, 4}) {
    failures += orvanta::Bench(models + "deeplabv3_257_mv_gpu.tflite",
                               Tensor::ElementType::kFloat32,
                               Tensor::Shape{1, 257, 257, 3}, threads,
                               invocations);
    // The quantized model takes uint8 input, so it is filled and timed as uint8.
    failures += orvanta::Bench(models + "mobilenet_v2_1.0_224_quant.tflite",
                               Tensor::ElementType::kUInt8,
                               Tensor::Shape{1, 224, 224, 3}, threads,
                               invocations);
  }
  // Exits with 1 if any benchmark failed.
  return failures == 0 ? 0 : 1;
}
