// Creates the graph framework's op resolver when the graph opens and hands
// it out as a side packet: the CPU kernels, or with `use_gpu` only the names
// of the operations a GPU back end runs. Registered as
// "TfLiteCustomOpResolverCalculator".

#include <memory>

#include "absl/status/status.h"
#include "calculators/tflite/op_resolver_side_packet.h"
#include "calculators/tflite/tflite_custom_op_resolver_calculator.pb.h"
#include "framework/calculator_base.h"
#include "operations/cpu_op_resolver.h"

namespace orvanta {

class TfLiteCustomOpResolverCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    DeclareOpResolverSidePacket(cc);
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override {
    cc->SetOffset(TimestampDiff(0));
    const auto& options =
        cc->Options<kavemi::TfLiteCustomOpResolverCalculatorOptions>();
    std::unique_ptr<tflite::ops::builtin::BuiltinOpResolver> resolver;
    if (options.use_gpu()) {
      resolver = std::make_unique<OpResolver>();
    } else {
      resolver = std::make_unique<CpuOpResolver>();
    }
    OutputOpResolverSidePacket(cc, std::move(resolver));
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext*) override { return absl::OkStatus(); }
};
REGISTER_CALCULATOR(TfLiteCustomOpResolverCalculator);

}  // namespace orvanta
