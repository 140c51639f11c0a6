#ifndef FRAMEWORK_CALCULATOR_BASE_H_
#define FRAMEWORK_CALCULATOR_BASE_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "framework/calculator_contract.h"
#include "framework/deps/registration.h"
#include "framework/timestamp.h"

namespace orvanta {

class CalculatorContext;

// Base class of every calculator. The graph creates one instance per node
// through the calculator registry and calls Open, then Process per input
// set, then Close. A subclass also provides
//   static absl::Status GetContract(CalculatorContract* cc);
// which declares its ports before any instance exists.
class CalculatorBase {
 public:
  CalculatorBase() = default;
  virtual ~CalculatorBase();

  virtual absl::Status Open(CalculatorContext* /*cc*/) {
    return absl::OkStatus();
  }
  virtual absl::Status Process(CalculatorContext* cc) = 0;
  virtual absl::Status Close(CalculatorContext* /*cc*/) {
    return absl::OkStatus();
  }
  // Orders the invocations of source nodes: the smallest next timestamp
  // bound of the output streams, Timestamp::Max() when there are none.
  virtual Timestamp SourceProcessOrder(const CalculatorContext* cc) const;
};

namespace internal {

// What the calculator registry holds per calculator name.
class CalculatorBaseFactory {
 public:
  virtual ~CalculatorBaseFactory();
  // Runs the calculator class's contract function.
  virtual absl::Status GetContract(CalculatorContract* cc) = 0;
  virtual std::unique_ptr<CalculatorBase> CreateCalculator(
      CalculatorContext* calculator_context) = 0;
  // Quoted in validation messages.
  virtual std::string ContractMethodName() { return "GetContract"; }
};

template <class T>
class CalculatorBaseFactoryFor : public CalculatorBaseFactory {
 public:
  absl::Status GetContract(CalculatorContract* cc) override {
    return T::GetContract(cc);
  }
  std::unique_ptr<CalculatorBase> CreateCalculator(
      CalculatorContext* /*calculator_context*/) override {
    return std::make_unique<T>();
  }
};

}  // namespace internal

using CalculatorBaseRegistry =
    GlobalFactoryRegistry<std::unique_ptr<internal::CalculatorBaseFactory>>;

}  // namespace orvanta

// Registers a calculator class under its name as written, at load:
//   REGISTER_CALCULATOR(MyCalculator);
//   REGISTER_CALCULATOR(::lumora::RelightCalculator);
#define REGISTER_CALCULATOR(name)                                            \
  REGISTER_FACTORY_FUNCTION_QUALIFIED(                                       \
      ::orvanta::CalculatorBaseRegistry, calculator_registration, name, [] { \
        return std::unique_ptr<::orvanta::internal::CalculatorBaseFactory>(  \
            new ::orvanta::internal::CalculatorBaseFactoryFor<name>);        \
      })

#endif  // FRAMEWORK_CALCULATOR_BASE_H_
