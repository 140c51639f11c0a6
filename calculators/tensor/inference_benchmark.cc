// Times one invocation of each model in data/models/ through the CPU runner,
// without a delegate and with XNNPACK (1 and 4 threads), after a warm-up
// run. Usage: inference_benchmark <data dir> [invocations] [gl]; "gl" times
// deeplab through the GL inference calculators instead.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "calculators/tensor/inference_interpreter_delegate_runner.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/xnnpack_delegate.h"
#include "framework/formats/tensor.h"
#include "util/tflite/tflite_model_loader.h"

namespace orvanta {
namespace {

TfLiteDelegatePtr MakeDelegate(int xnnpack_threads) {
  if (xnnpack_threads == 0) {
    return TfLiteDelegatePtr(nullptr, [](TfLiteDelegate*) {});
  }
  TfLiteXNNPackDelegateOptions options = TfLiteXNNPackDelegateOptionsDefault();
  options.num_threads = xnnpack_threads;
  return TfLiteDelegatePtr(TfLiteXNNPackDelegateCreate(&options),
                           &TfLiteXNNPackDelegateDelete);
}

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
  inputs.emplace_back(type, shape);
  {
    auto view = inputs[0].GetCpuWriteView();
    std::memset(view.buffer<char>(), 1, inputs[0].bytes());
  }
  const TensorSpan span = MakeTensorSpan(inputs);
  if (!(*runner)->Run(nullptr, span).ok()) return 1;  // warm-up
  const absl::Time start = absl::Now();
  for (int i = 0; i < invocations; ++i) {
    if (!(*runner)->Run(nullptr, span).ok()) return 1;
  }
  const double ms =
      absl::ToDoubleMilliseconds(absl::Now() - start) / invocations;
  std::printf("%-36s %-12s %8.2f ms per invocation\n",
              path.substr(path.rfind('/') + 1).c_str(),
              xnnpack_threads == 0
                  ? "no delegate"
                  : absl::StrCat("XNNPACK x", xnnpack_threads).c_str(),
              ms);
  return 0;
}

}  // namespace

int BenchGlCalculators(const std::string& models, int invocations);

}  // namespace orvanta

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <data dir> [invocations] [gl]\n", argv[0]);
    return 2;
  }
  const std::string models = std::string(argv[1]) + "/models/";
  const int invocations = argc > 2 ? std::atoi(argv[2]) : 10;
  if (argc > 3 && std::strcmp(argv[3], "gl") == 0) {
    return orvanta::BenchGlCalculators(models, invocations) == 0 ? 0 : 1;
  }
  using orvanta::Tensor;
  int failures = 0;
  for (int threads : {0, 1, 4}) {
    failures += orvanta::Bench(models + "deeplabv3_257_mv_gpu.tflite",
                               Tensor::ElementType::kFloat32,
                               Tensor::Shape{1, 257, 257, 3}, threads,
                               invocations);
    failures += orvanta::Bench(models + "mobilenet_v2_1.0_224_quant.tflite",
                               Tensor::ElementType::kUInt8,
                               Tensor::Shape{1, 224, 224, 3}, threads,
                               invocations);
  }
  return failures == 0 ? 0 : 1;
}
