#include "calculators/core/mux_calculator.h"

#include "util/task/status_macros.h"

namespace orvanta {
namespace api2 {

absl::Status MuxCalculator::Process(CalculatorContext* cc) {
  // A control stream without a packet here selects nothing.
  if (kSelect(cc).IsEmpty()) return absl::OkStatus();
  const int select = *kSelect(cc);
  RET_CHECK(0 <= select && select < kIn(cc).Count());
  if (!kIn(cc)[select].IsEmpty()) kOut(cc).Send(kIn(cc)[select]);
  return absl::OkStatus();
}

ORV_REGISTER_NODE(MuxCalculator);

}  // namespace api2
}  // namespace orvanta
