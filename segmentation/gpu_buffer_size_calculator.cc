// The size of each GPU frame as a (width, height) pair, for scaling a
// background image to the camera frame.

#include <utility>

#include "absl/status/status.h"
#include "framework/calculator_base.h"
#include "framework/legacy_calculator.h"
#include "framework/timestamp.h"
#include "gpu/gpu_buffer.h"

namespace kavemi::nubrix {
namespace {

class GpuBufferSizeCalculator : public Calculator {
 public:
  static absl::Status FillExpectations(
      const CalculatorOptions& /*options*/, orvanta::PacketTypeSet* inputs,
      orvanta::PacketTypeSet* outputs,
      orvanta::PacketTypeSet* /*input_side_packets*/) {
    inputs->Get("FRAME", 0).Set<orvanta::GpuBuffer>();
    outputs->Get("SIZE", 0).Set<std::pair<int, int>>();
    return absl::OkStatus();
  }

  absl::Status Open() override {
    SetOffset(orvanta::TimestampDiff(0));
    return absl::OkStatus();
  }

  absl::Status Process() override {
    // A buffer without storage reads as 0 x 0.
    const auto& frame = Inputs().Get("FRAME", 0).Get<orvanta::GpuBuffer>();
    Outputs().Get("SIZE", 0).Add(
        new std::pair<int, int>(frame.width(), frame.height()),
        InputTimestamp());
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(GpuBufferSizeCalculator);

}  // namespace
}  // namespace kavemi::nubrix
