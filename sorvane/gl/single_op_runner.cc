/*
 * Creates a private GL context and a GPU description once, then runs one GPU operation per Run
 * call inside that context. In each Run the operation is initialised for the stored GpuInfo, the
 * inputs are uploaded into fresh tensors and the outputs are created empty. The program is
 * compiled through the context's program cache, dispatched once, and each output is read back.
 * Timings and last outputs are reset at the start of every Run, so after a failure they hold only
 * what was reached.
 */
#include "sorvane/gl/single_op_runner.h"

#include <memory>
#include <utility>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "sorvane/gl/gl_tensor.h"
#include "sorvane/gl/request_gpu_info.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace gl {

absl::StatusOr<std::unique_ptr<SingleOpRunner>> SingleOpRunner::Create(
    const Options &options) {
  // The constructor is private, hence new rather than make_unique.
  std::unique_ptr<SingleOpRunner> runner(new SingleOpRunner());
  runner->options_ = options;
  ASSIGN_OR_RETURN(runner->context_,
                   orvanta::GlContext::Create(EGL_NO_CONTEXT,
                                              /*create_thread=*/false));
  SingleOpRunner *self = runner.get();
  RETURN_IF_ERROR(runner->context_->Run([self]() -> absl::Status {
    RETURN_IF_ERROR(RequestGpuInfo(&self->gpu_info_));
    // Classified after the real query, so the override name wins over GL_RENDERER for whatever the
    // classification sets.
    if (!self->options_.device_name_override.empty()) {
      GetGpuInfoFromDeviceDescription(self->options_.device_name_override,
                                      GpuApi::kOpenGl, &self->gpu_info_);
    }
    return absl::OkStatus();
  }));
  return runner;
}

SingleOpRunner::~SingleOpRunner() = default;

absl::StatusOr<std::vector<std::vector<float>>> SingleOpRunner::Run(
    GPUOperation operation, const std::vector<Input> &inputs,
    const std::vector<TensorDescriptor> &outputs) {
  return Run(std::make_unique<GPUOperation>(std::move(operation)), inputs,
             outputs);
}

absl::StatusOr<std::vector<std::vector<float>>> SingleOpRunner::Run(
    std::unique_ptr<GPUOperation> operation, const std::vector<Input> &inputs,
    const std::vector<TensorDescriptor> &outputs) {
  // Reset first, so a failed Run leaves no values from the previous one.
  timings_ = Timings();
  last_outputs_.clear();
  std::vector<std::vector<float>> results;
  RETURN_IF_ERROR(context_->Run([&]() -> absl::Status {
    GlOperation op(std::move(operation));
    RETURN_IF_ERROR(op.Init(gpu_info_));
    std::vector<GlSpatialTensor> sources(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      // Copied so the upload fills the copy and the caller's input stays unchanged.
      TensorDescriptor descriptor = inputs[i].descriptor;
      RETURN_IF_ERROR(descriptor.UploadData(inputs[i].values));
      RETURN_IF_ERROR(sources[i].CreateFromDescriptor(descriptor));
      RETURN_IF_ERROR(op.SetSrcTensor(&sources[i], static_cast<int>(i)));
    }
    std::vector<GlSpatialTensor> destinations(outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
      TensorDescriptor descriptor = outputs[i];
      // Data is cleared so each output tensor is created from the descriptor without contents.
      descriptor.SetData({});
      RETURN_IF_ERROR(destinations[i].CreateFromDescriptor(descriptor));
      RETURN_IF_ERROR(op.SetDstTensor(&destinations[i], static_cast<int>(i)));
    }
    RETURN_IF_ERROR(op.Compile(GetProgramCacheForCurrentContext()));
    // Set only when this Compile built the program. On a cache hit it stays at the 0 set by the
    // reset.
    if (op.compiled_program()) timings_.compile_ms = op.compile_ms();
    // The timed span includes reading back every output, not just the dispatch.
    const absl::Time start = absl::Now();
    RETURN_IF_ERROR(op.Dispatch());
    for (size_t i = 0; i < outputs.size(); ++i) {
      TensorDescriptor read;
      RETURN_IF_ERROR(destinations[i].ToDescriptor(&read));
      const BHWDC &shape = outputs[i].GetBHWDCShape();
      // Sized b*h*w*d*c, without padding. The padded descriptor is kept in last_outputs_.
      std::vector<float> values(static_cast<size_t>(shape.b) * shape.h *
                                shape.w * shape.d * shape.c);
      RETURN_IF_ERROR(read.DownloadData(absl::MakeSpan(values)));
      results.push_back(std::move(values));
      last_outputs_.push_back(std::move(read));
    }
    timings_.dispatch_ms = absl::ToDoubleMilliseconds(absl::Now() - start);
    return absl::OkStatus();
  }));
  return results;
}

}  // namespace gl
}  // namespace sorvane
