#include <memory>

#include "absl/status/status.h"
#include "framework/calculator_base.h"
#include "framework/legacy_calculator.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_texture_buffer.h"
#include "gpu/gpu_buffer.h"
#include "gpu/shader_util.h"

namespace kavemi {

using ::orvanta::GlCalculatorHelper;
using ::orvanta::GlTextureBuffer;
using ::orvanta::GpuBuffer;

// Passes GPU frames through once the GPU work that wrote them is finished,
// so that whatever receives them sees complete pixels.
class GlWaiterCalculator : public Calculator {
 public:
  static absl::Status FillExpectations(
      const CalculatorOptions& /*options*/, orvanta::PacketTypeSet* inputs,
      orvanta::PacketTypeSet* outputs,
      orvanta::PacketTypeSet* input_side_packets) {
    inputs->Get("VIDEO", 0).Set<GpuBuffer>();
    outputs->Get("VIDEO", 0).Set<GpuBuffer>();
    return GlCalculatorHelper::SetupInputSidePackets(input_side_packets);
  }

  absl::Status Open() override {
    SetOffset(orvanta::TimestampDiff(0));
    return helper_.Open(InputSidePackets());
  }

  absl::Status Process() override {
    const orvanta::Packet& packet = Inputs().Get("VIDEO", 0).Value();
    return helper_.RunInGlContext([&]() -> absl::Status {
      // A buffer that exists only on the CPU has no GPU work to wait for.
      if (auto texture = packet.Get<GpuBuffer>()
                             .internal_storage<GlTextureBuffer>()) {
        texture->WaitUntilComplete();
      }
      glFlush();
      Outputs().Get("VIDEO", 0).AddPacket(packet);
      return GlhErrorStatus("waiting for a GPU frame");
    });
  }

 private:
  orvanta::GlCalculatorHelper helper_;
};
REGISTER_CALCULATOR(GlWaiterCalculator);

}  // namespace kavemi
