/*
 * Defines and registers the test calculators described in graph_for_test.h, so test graphs can
 * name them. Each one uses a single untagged input and a single untagged output.
 */
#include "calculators/core/graph_for_test.h"

#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"

namespace orvanta {
namespace {

class TestHeaderAtOpenCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Get("", 0).SetAny();
    cc->Outputs().Get("", 0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    // The header is read only here, so a header set after Open is not seen.
    header_ = cc->Inputs().Get("", 0).Header();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    cc->Outputs().Get("", 0).AddPacket(
        MakePacket<int>(header_.IsEmpty() ? -1 : header_.Get<int>())
            .At(cc->InputTimestamp()));
    return absl::OkStatus();
  }

 private:
  Packet header_;
};
REGISTER_CALCULATOR(TestHeaderAtOpenCalculator);

class TestGateCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Get("", 0).SetAny();
    cc->Outputs().Get("", 0).SetSameAs(&cc->Inputs().Get("", 0));
    // A zero offset keeps the output bound in step with the input, so a dropped -1 still settles
    // its timestamp.
    cc->SetTimestampOffset(TimestampDiff(0));
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    const Packet& packet = cc->Inputs().Get("", 0).Value();
    // The type is checked first, so non-int packets pass through unchanged and Get<int> is never
    // called on them.
    const bool is_int = packet.ValidateAsType<int>().ok();
    if (is_int && packet.Get<int>() == -2) {
      cc->Outputs().Get("", 0).Close();
    } else if (!is_int || packet.Get<int>() != -1) {
      cc->Outputs().Get("", 0).AddPacket(packet);
    }
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(TestGateCalculator);

class TestCloseMarkerCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Get("", 0).SetAny();
    cc->Outputs().Get("", 0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext*) override {
    return absl::OkStatus();
  }
  absl::Status Close(CalculatorContext* cc) override {
    cc->Outputs().Get("", 0).AddPacket(
        MakePacket<int>(1).At(Timestamp::PostStream()));
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(TestCloseMarkerCalculator);

}  // namespace
}  // namespace orvanta
