/*
 * Implements the legacy Calculator's accessors over the one context it is bound to, and the
 * wrapper that forwards CalculatorBase calls to it. SetContext binds the context once. Every
 * accessor first checks that binding and aborts with a hint otherwise, so a call made from a
 * constructor fails at once. The wrapper ignores the context each call passes and relies on the
 * binding made when the factory created the calculator.
 */
#include "framework/legacy_calculator.h"

#include <algorithm>

#include "compat/log/check.h"

namespace kavemi {

Calculator::~Calculator() = default;

void Calculator::SetContext(orvanta::CalculatorContext* context) {
  // A second call aborts here, before the null check below is reached.
  CHECK(nullptr == calculator_context_) << "SetContext can only be called once.";
  CHECK(context != nullptr);
  calculator_context_ = context;
}

void Calculator::CheckCalculatorContext() const {
  CHECK(calculator_context_)
      << "Calculator context has not been initialized, you probably are "
         "doing something in the constructor that should be done in Open().";
}

const orvanta::InputStreamSet& Calculator::Inputs() const {
  CheckCalculatorContext();
  return calculator_context_->InputStreams();
}

orvanta::OutputStreamSet& Calculator::Outputs() const {
  CheckCalculatorContext();
  return calculator_context_->OutputStreams();
}

const orvanta::PacketSet& Calculator::InputSidePackets() const {
  CheckCalculatorContext();
  return calculator_context_->InputSidePackets();
}

const CalculatorOptions& Calculator::Options() const {
  CheckCalculatorContext();
  return calculator_context_->Options();
}

orvanta::Timestamp Calculator::InputTimestamp() const {
  CheckCalculatorContext();
  return calculator_context_->InputTimestamp();
}

void Calculator::SetOffset(orvanta::TimestampDiff offset) {
  CheckCalculatorContext();
  // Every output stream gets the same offset.
  for (orvanta::OutputStream* output : Outputs()) output->SetOffset(offset);
}

orvanta::Timestamp Calculator::SourceProcessOrder() const {
  // Starting at Max makes a calculator with no outputs order last. Outputs with bounds 5 and 3
  // give 3.
  orvanta::Timestamp order = orvanta::Timestamp::Max();
  for (const orvanta::OutputStream* output : Outputs()) {
    order = std::min(order, output->NextTimestampBound());
  }
  return order;
}

}  // namespace kavemi

namespace orvanta {
namespace internal {

// The legacy Open reads its bound context, so `cc` is not passed on.
absl::Status LegacyCalculatorWrapper::Open(CalculatorContext* /*cc*/) {
  return impl_->Open();
}

absl::Status LegacyCalculatorWrapper::Process(CalculatorContext* /*cc*/) {
  return impl_->Process();
}

// Called whatever the run's status: a legacy calculator releases what it
// holds (GPU objects, files) in Close() and cannot see the graph's status.
absl::Status LegacyCalculatorWrapper::Close(CalculatorContext* /*cc*/) {
  return impl_->Close();
}

Timestamp LegacyCalculatorWrapper::SourceProcessOrder(
    const CalculatorContext* /*cc*/) const {
  return impl_->SourceProcessOrder();
}

}  // namespace internal
}  // namespace orvanta
