// Removes ghosts from a segmentation mask: regions that are weak or small.

#include <memory>

#include "absl/status/status.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gpu_buffer.h"
#include "segmentation/ghost_suppression_calculator.pb.h"
#include "segmentation/ghost_suppression_options.h"
#include "segmentation/ghost_suppressor_gl.h"
#include "util/task/status_macros.h"

namespace orvanta {

// Sends each mask out with weak or small regions scaled towards zero, through a GhostSuppressor
// that is built on the first non-empty mask and then kept.
class GhostSuppressionCalculator : public api2::Node {
 public:
  static constexpr api2::Input<GpuBuffer> kInMask{"MASK"};
  static constexpr api2::Output<GpuBuffer> kOutMask{"MASK"};
  ORV_NODE_INTERFACE(GhostSuppressionCalculator, kInMask, kOutMask);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    return GlCalculatorHelper::UpdateContract(cc);
  }

  // The options are checked before any frame, so that a bad one fails the
  // graph's start.
  absl::Status Open(CalculatorContext* cc) override {
    return CheckGhostSuppressionOptions(Options(cc));
  }

  absl::Status Process(CalculatorContext* cc) override {
    // An empty input at this timestamp produces no output packet.
    if (kInMask(cc).IsEmpty()) return absl::OkStatus();
    const GpuBuffer& mask = *kInMask(cc);
    // Built lazily because the first texel size needs a mask's size; masks of other sizes that
    // come later are handled inside Suppress.
    if (suppressor_ == nullptr) {
      const auto& options = Options(cc);
      // Options are read only once, here; the integer radius becomes a float because the shader's
      // loops count in float.
      ASSIGN_OR_RETURN(suppressor_,
                       CreateGhostSuppressorGl(
                           cc, mask.width(), mask.height(),
                           static_cast<float>(options.space_radius()),
                           options.min_confidence(), options.min_coverage()));
    }
    // The suffix is appended to any error from Suppress, such as an empty mask.
    ASSIGN_OR_RETURN(GpuBuffer output, suppressor_->Suppress(mask),
                     _ << "in GhostSuppressionCalculator");
    kOutMask(cc).Send(std::move(output));
    return absl::OkStatus();
  }

 private:
  // Only the extension in `options`, never `node_options`.
  static const kavemi::GhostSuppressionCalculatorOptions& Options(
      CalculatorContext* cc) {
    return cc->Options().GetExtension(
        kavemi::GhostSuppressionCalculatorOptions::ext);
  }

  // Null until the first non-empty mask arrives; its GL objects are released by its destructor.
  std::unique_ptr<GhostSuppressor> suppressor_;
};
ORV_REGISTER_NODE(GhostSuppressionCalculator);

}  // namespace orvanta
