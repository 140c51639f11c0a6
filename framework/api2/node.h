#ifndef FRAMEWORK_API2_NODE_H_
#define FRAMEWORK_API2_NODE_H_

// Typed calculators. A node lists its ports in a static contract and is
// registered under its name:
//
//   class AddOneCalculator : public Node {
//    public:
//     static constexpr Input<int> kIn{"IN"};
//     static constexpr Output<int> kOut{"OUT"};
//     ORV_NODE_INTERFACE(AddOneCalculator, kIn, kOut);
//     absl::Status Process(CalculatorContext* cc) override {
//       if (!kIn(cc).IsEmpty()) kOut(cc).Send(*kIn(cc) + 1);
//       return absl::OkStatus();
//     }
//   };
//   ORV_REGISTER_NODE(AddOneCalculator);
//
// Ports and name may also live in an interface class (NodeIntf) that the
// implementation derives from through NodeImpl<Interface>; builders then
// name the interface. A node may add its own checks in a static
//   absl::Status UpdateContract(CalculatorContract* cc);
// which runs after the ports are declared, or replace the whole step with a
// static GetContract(CalculatorContract*) that calls kContract.GetContract.

#include <memory>
#include <tuple>
#include <vector>

#include "absl/status/status.h"
#include "framework/api2/port.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/deps/registration.h"
#include "framework/tool/status_util.h"

namespace orvanta {
namespace api2 {

// Base class of typed calculators.
class Node : public CalculatorBase {
 public:
  ~Node() override;
};

// Base of interface classes that declare a node's ports and name apart from
// its implementation.
class NodeIntf {};

// An implementation of the node interface `Intf`.
template <class Intf>
class NodeImpl : public Node, public Intf {};

// Contract items besides ports.

// The node stamps its outputs as it likes: no timestamp offset is declared.
// Without it a node's outputs follow the input timestamp (offset 0).
class TimestampChange {
 public:
  static constexpr TimestampChange Arbitrary() { return TimestampChange(); }

 private:
  constexpr TimestampChange() = default;
};

// The input stream handler the node runs with unless its configuration
// names another.
class StreamHandler {
 public:
  constexpr explicit StreamHandler(const char* name) : name_(name) {}
  constexpr const char* Name() const { return name_; }

 private:
  const char* name_;
};

// The ports and settings of a node, in declaration order.
template <typename... Items>
class Contract {
 public:
  constexpr explicit Contract(const Items&... items) : items_(items...) {}

  // Declares every port; the errors of all ports are returned together
  // ("Multiple errors" when there are several).
  absl::Status GetContract(CalculatorContract* cc) const {
    std::vector<absl::Status> errors;
    bool arbitrary_timestamps = false;
    std::apply(
        [&](const auto&... item) {
          (Apply(item, cc, errors, arbitrary_timestamps), ...);
        },
        items_);
    if (!arbitrary_timestamps) cc->SetTimestampOffset(TimestampDiff(0));
    if (errors.empty()) return absl::OkStatus();
    if (errors.size() == 1) return errors.front();
    return tool::CombinedStatus("Multiple errors", errors);
  }

  // Where each stream port lies on the node of `cc`.
  std::vector<ResolvedPort> ResolveStreamPorts(CalculatorContext* cc) const {
    std::vector<ResolvedPort> ports;
    std::apply(
        [&](const auto&... item) {
          (
              [&] {
                if constexpr (requires { item.ResolveStreams(cc, &ports); }) {
                  item.ResolveStreams(cc, &ports);
                }
              }(),
              ...);
        },
        items_);
    return ports;
  }

 private:
  template <typename Item>
  static void Apply(const Item& item, CalculatorContract* cc,
                    std::vector<absl::Status>& errors,
                    bool& arbitrary_timestamps) {
    if constexpr (std::is_same_v<Item, TimestampChange>) {
      arbitrary_timestamps = true;
    } else if constexpr (std::is_same_v<Item, StreamHandler>) {
      cc->SetInputStreamHandler(item.Name());
    } else {
      absl::Status status = item.AddToContract(cc);
      if (!status.ok()) errors.push_back(std::move(status));
    }
  }

  std::tuple<Items...> items_;
};

template <typename... Items>
constexpr Contract<Items...> MakeContract(const Items&... items) {
  return Contract<Items...>(items...);
}

namespace internal {

// What the calculator registry holds for a node class.
template <class Impl>
class NodeFactory : public orvanta::internal::CalculatorBaseFactory {
 public:
  absl::Status GetContract(CalculatorContract* cc) override {
    if constexpr (requires(CalculatorContract* c) { Impl::GetContract(c); }) {
      // The node's own contract function declares kContract itself.
      return Impl::GetContract(cc);
    } else {
      absl::Status status = Impl::kContract.GetContract(cc);
      if (!status.ok()) return status;
      if constexpr (requires(CalculatorContract* c) {
                      Impl::UpdateContract(c);
                    }) {
        return Impl::UpdateContract(cc);
      }
      return absl::OkStatus();
    }
  }
  std::unique_ptr<CalculatorBase> CreateCalculator(
      CalculatorContext* calculator_context) override {
    // Before any call of the node: its ports then find their streams
    // without a lookup by tag.
    if constexpr (requires { Impl::kContract; }) {
      if (calculator_context != nullptr) {
        calculator_context->SetResolvedPorts(
            Impl::kContract.ResolveStreamPorts(calculator_context));
      }
    }
    return std::make_unique<Impl>();
  }
};

}  // namespace internal
}  // namespace api2
}  // namespace orvanta

// Declares the contract `kContract` of a node or interface from its ports
// and settings.
#define ORV_NODE_CONTRACT(...)                                 \
  static constexpr auto kContract =                            \
      ::orvanta::api2::MakeContract(__VA_ARGS__)

// Declares the registered name `kCalculatorName` (the class name as written,
// e.g. DominantLightSideCalculator or ::kavemi::nubrix::Decoder) and the
// contract.
#define ORV_NODE_INTERFACE(name, ...)                 \
  static constexpr char kCalculatorName[] = #name;    \
  ORV_NODE_CONTRACT(__VA_ARGS__)

// Registers the node class `Impl` at load under its kCalculatorName.
#define ORV_REGISTER_NODE(Impl)                                               \
  static ::orvanta::RegistrationToken ORV_REGISTRATION_CONCAT(               \
      api2_node_registration, __COUNTER__) =                                  \
      ::orvanta::CalculatorBaseRegistry::Register(Impl::kCalculatorName, [] { \
        return std::unique_ptr<::orvanta::internal::CalculatorBaseFactory>(   \
            new ::orvanta::api2::internal::NodeFactory<Impl>);                \
      })

#endif  // FRAMEWORK_API2_NODE_H_
