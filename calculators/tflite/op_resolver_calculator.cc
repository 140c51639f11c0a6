// Creates the model toolkit's op resolver when the graph opens and hands it
// out as a side packet. Registered as "::kavemi::nubrix::OpResolverCalculator".

#include <memory>

#include "absl/status/status.h"
#include "calculators/tflite/op_resolver_side_packet.h"
#include "framework/calculator_base.h"
#include "operations/cpu_op_resolver.h"

namespace kavemi::nubrix {

class OpResolverCalculator : public ::orvanta::CalculatorBase {
 public:
  static absl::Status GetContract(::orvanta::CalculatorContract* cc) {
    ::orvanta::DeclareOpResolverSidePacket(cc);
    return absl::OkStatus();
  }

  absl::Status Open(::orvanta::CalculatorContext* cc) override {
    cc->SetOffset(::orvanta::TimestampDiff(0));
    ::orvanta::OutputOpResolverSidePacket(
        cc, std::make_unique<::research::nubrix::CpuOpResolver>());
    return absl::OkStatus();
  }

  absl::Status Process(::orvanta::CalculatorContext*) override {
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(::kavemi::nubrix::OpResolverCalculator);

}  // namespace kavemi::nubrix
