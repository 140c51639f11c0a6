#ifndef SORVANE_TESTING_GL_DELEGATE_ROAD_H_
#define SORVANE_TESTING_GL_DELEGATE_ROAD_H_

// The GL delegate road: the runtime's interpreter on one CPU thread with the
// OpenGL ES delegate applied, on a GL context of the road's own (llvmpipe
// here). What the engine does not take runs on the runtime's CPU kernels and
// is named in the runtime's report. For tests, tools and the benchmark only.

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "sorvane/testing/oracle/oracle.h"
#include "sorvane/testing/oracle/road.h"

namespace orvanta {
class GlContext;
}  // namespace orvanta

namespace sorvane::testing {

class GlDelegateRoad : public orvanta::engine_oracle::Road {
 public:
  GlDelegateRoad();
  ~GlDelegateRoad() override;

  std::string name() const override { return "gl_delegate"; }
  orvanta::engine_oracle::Precision precision() const override {
    return orvanta::engine_oracle::Precision::kF32;
  }
  absl::StatusOr<orvanta::engine_oracle::Tensors> Run(
      absl::string_view model,
      const orvanta::engine_oracle::Tensors& inputs) override;

  // The runtime's report lines of the last run: the nodes left to the CPU.
  const std::vector<std::string>& reports() const { return reports_; }
  const std::shared_ptr<orvanta::GlContext>& context() const {
    return context_;
  }

 private:
  std::shared_ptr<orvanta::GlContext> context_;
  std::vector<std::string> reports_;
};

// A case on the road: every row must match the reference, and a row the
// engine must refuse must also be named in the runtime's report of the
// nodes left to the CPU.
orvanta::engine_oracle::RowResult CheckGlDelegateCase(
    GlDelegateRoad& road, const orvanta::engine_oracle::Case& c);

// "gl_delegate" with the oracle (once; later calls do nothing).
void RegisterGlDelegateRoad();

}  // namespace sorvane::testing

#endif  // SORVANE_TESTING_GL_DELEGATE_ROAD_H_
