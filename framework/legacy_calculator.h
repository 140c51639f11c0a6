#ifndef FRAMEWORK_LEGACY_CALCULATOR_H_
#define FRAMEWORK_LEGACY_CALCULATOR_H_

#include <memory>
#include <string>
#include <type_traits>

#include "absl/status/status.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/packet_type.h"
#include "framework/timestamp.h"

namespace kavemi {

// The older calculator interface: bound to one context when created, so
// Open, Process and Close take no argument. A subclass also provides
//   static absl::Status FillExpectations(
//       const kavemi::CalculatorOptions& options,
//       orvanta::PacketTypeSet* inputs, orvanta::PacketTypeSet* outputs,
//       orvanta::PacketTypeSet* input_side_packets);
// It reads only its bound context, which is the node's default one, so it
// runs with a max_in_flight of 1.
class Calculator {
 public:
  Calculator() = default;
  Calculator(const Calculator&) = delete;
  Calculator& operator=(const Calculator&) = delete;
  virtual ~Calculator();

  virtual absl::Status Open() { return absl::OkStatus(); }
  virtual absl::Status Process() = 0;
  virtual absl::Status Close() { return absl::OkStatus(); }
  // The smallest next timestamp bound of the outputs; Max() without outputs.
  virtual orvanta::Timestamp SourceProcessOrder() const;

  // Once per instance; `context` is borrowed and outlives the calculator.
  void SetContext(orvanta::CalculatorContext* context);

 protected:
  void CheckCalculatorContext() const;
  const orvanta::InputStreamSet& Inputs() const;
  orvanta::OutputStreamSet& Outputs() const;
  const orvanta::PacketSet& InputSidePackets() const;
  const CalculatorOptions& Options() const;
  // Unset() outside an invocation.
  orvanta::Timestamp InputTimestamp() const;
  // Only from Open(), as for any calculator.
  void SetOffset(orvanta::TimestampDiff offset);

 private:
  orvanta::CalculatorContext* calculator_context_ = nullptr;
};

}  // namespace kavemi

namespace orvanta {
namespace internal {

// Runs a legacy calculator as a CalculatorBase. The context arguments are
// not used: the legacy calculator reads the context it was bound to.
class LegacyCalculatorWrapper : public CalculatorBase {
 public:
  explicit LegacyCalculatorWrapper(std::unique_ptr<kavemi::Calculator> impl)
      : impl_(std::move(impl)) {}

  absl::Status Open(CalculatorContext* cc) override;
  absl::Status Process(CalculatorContext* cc) override;
  absl::Status Close(CalculatorContext* cc) override;
  Timestamp SourceProcessOrder(const CalculatorContext* cc) const override;

 private:
  std::unique_ptr<kavemi::Calculator> impl_;
};

// The factory of a legacy calculator type: its contract comes from
// FillExpectations, and each instance is bound to the node's default context.
template <class T>
  requires std::is_base_of_v<kavemi::Calculator, T>
class CalculatorBaseFactoryFor<T> : public CalculatorBaseFactory {
 public:
  absl::Status GetContract(CalculatorContract* cc) override {
    return T::FillExpectations(cc->Options(), &cc->Inputs(), &cc->Outputs(),
                               &cc->InputSidePackets());
  }
  std::unique_ptr<CalculatorBase> CreateCalculator(
      CalculatorContext* calculator_context) override {
    auto impl = std::make_unique<T>();
    impl->SetContext(calculator_context);
    return std::make_unique<LegacyCalculatorWrapper>(std::move(impl));
  }
  std::string ContractMethodName() override { return "FillExpectations"; }
};

}  // namespace internal
}  // namespace orvanta

#endif  // FRAMEWORK_LEGACY_CALCULATOR_H_
