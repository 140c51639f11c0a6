/*
 * Runs a model on the runtime's interpreter with the GL delegate applied and checks cases against
 * the oracle. Run keeps one GL context across calls and refills the report list on every run, so
 * CheckGlDelegateCase reads the reports that CheckModel's own run of the road has just left.
 */
#include "sorvane/testing/gl_delegate_road.h"

#include <memory>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "compat/tflite/gpu/gl_delegate.h"
#include "gpu/gl_context.h"
#include "util/task/status_macros.h"

namespace sorvane::testing {

namespace oracle = ::orvanta::engine_oracle;

GlDelegateRoad::GlDelegateRoad() = default;
GlDelegateRoad::~GlDelegateRoad() = default;

absl::StatusOr<oracle::Tensors> GlDelegateRoad::Run(
    absl::string_view model, const oracle::Tensors& inputs) {
  // Cleared first so reports() holds only this run's lines, even when the run fails before the
  // interpreter starts.
  reports_.clear();
  if (context_ == nullptr) {
    ASSIGN_OR_RETURN(context_, orvanta::GlContext::Create(
                                   EGL_NO_CONTEXT, /*create_thread=*/false));
  }
  absl::StatusOr<oracle::Tensors> outputs;
  RETURN_IF_ERROR(context_->Run([&]() -> absl::Status {
    TfLiteDelegate* delegate = TfLiteGpuDelegateCreate(nullptr);
    if (delegate == nullptr) {
      return absl::InternalError("The GL delegate could not be created");
    }
    outputs =
        oracle::RunOnRuntime(model, inputs, /*threads=*/1, delegate, &reports_);
    TfLiteGpuDelegateDelete(delegate);
    return absl::OkStatus();
  }));
  return outputs;
}

oracle::RowResult CheckGlDelegateCase(GlDelegateRoad& road,
                                      const oracle::Case& c) {
  oracle::RowResult r = oracle::CheckModel(road, c.name, c.model, c.inputs);
  // Only a passing row that must be refused is checked further: its op has to appear somewhere in
  // the joined report, or the pass becomes a failure.
  if (!c.must_refuse || !r.passed) return r;
  const std::string report = absl::StrJoin(road.reports(), "\n");
  if (report.find(c.op) == std::string::npos) {
    r.passed = false;
    r.status = absl::FailedPreconditionError(
        absl::StrCat("The report does not name ", c.op, ": ", report));
  }
  return r;
}

void RegisterGlDelegateRoad() {
  // The static local runs the registration once; later calls find it already set.
  static const bool registered = oracle::RegisterRoad(
      "gl_delegate", [] { return std::make_unique<GlDelegateRoad>(); });
  (void)registered;
}

}  // namespace sorvane::testing
