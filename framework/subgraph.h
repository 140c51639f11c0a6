#ifndef FRAMEWORK_SUBGRAPH_H_
#define FRAMEWORK_SUBGRAPH_H_

#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "framework/calculator.pb.h"
#include "framework/deps/registration.h"
#include "framework/graph_service.h"
#include "framework/graph_service_manager.h"
#include "framework/tool/options_map.h"

namespace orvanta {

// What a subgraph sees while it produces its configuration: the node that
// names it and the graph's services. Borrows both; the caller keeps them
// alive while the context lives.
class SubgraphContext {
 public:
  // A null node stands for an empty node, a null manager for one without
  // services.
  explicit SubgraphContext(
      kavemi::CalculatorGraphConfig::Node* node = nullptr,
      const GraphServiceManager* service_manager = nullptr);
  SubgraphContext(const SubgraphContext&) = delete;
  SubgraphContext& operator=(const SubgraphContext&) = delete;

  const kavemi::CalculatorGraphConfig::Node& GetNode() const { return *node_; }

  template <typename T>
  const T& NodeOptions() const {
    return options_map_.Get<T>();
  }

  template <typename T>
  ServiceBinding<T> Service(const GraphService<T>& service) const {
    return ServiceBinding<T>(service_manager_->GetServiceObject(service));
  }

 private:
  std::optional<kavemi::CalculatorGraphConfig::Node> default_node_;
  kavemi::CalculatorGraphConfig::Node* node_;
  std::optional<GraphServiceManager> default_service_manager_;
  const GraphServiceManager* service_manager_;
  tool::OptionsMap options_map_;
};

// A named graph fragment that a graph uses like a calculator; expansion
// replaces the node by the configuration the subgraph returns. A subclass
// overrides one of the two GetConfig forms.
class Subgraph {
 public:
  Subgraph() = default;
  virtual ~Subgraph() = default;

  // `context` may be null; then the subgraph sees an empty node.
  virtual absl::StatusOr<kavemi::CalculatorGraphConfig> GetConfig(
      SubgraphContext* context);
  virtual absl::StatusOr<kavemi::CalculatorGraphConfig> GetConfig(
      const kavemi::CalculatorGraphConfig::Node& node);

  // The node's options of type T, or T's defaults.
  template <typename T>
  static T GetOptions(const kavemi::CalculatorGraphConfig::Node& node) {
    tool::OptionsMap options_map;
    options_map.Initialize(node);
    return options_map.Get<T>();
  }
};

using SubgraphRegistry = GlobalFactoryRegistry<std::unique_ptr<Subgraph>>;

// A subgraph with a fixed configuration.
class ProtoSubgraph : public Subgraph {
 public:
  explicit ProtoSubgraph(const kavemi::CalculatorGraphConfig& config)
      : config_(config) {}
  ~ProtoSubgraph() override = default;

  absl::StatusOr<kavemi::CalculatorGraphConfig> GetConfig(
      const kavemi::CalculatorGraphConfig::Node& node) override;

 private:
  kavemi::CalculatorGraphConfig config_;
};

// Finds subgraph types by name: first among the configurations registered
// here, then in a fallback registry (by default the process-wide registry of
// subgraph classes). Lookups may run on several threads once registration is
// over.
class GraphRegistry {
 public:
  using FunctionRegistry = orvanta::FunctionRegistry<std::unique_ptr<Subgraph>>;

  GraphRegistry();
  // `factories` is borrowed and must outlive the registry.
  explicit GraphRegistry(FunctionRegistry* factories);
  GraphRegistry(const GraphRegistry&) = delete;
  GraphRegistry& operator=(const GraphRegistry&) = delete;

  // Registers a copy of `config` under `type_name` for this registry's
  // lifetime. A name may be registered once per registry.
  void Register(const std::string& type_name,
                const kavemi::CalculatorGraphConfig& config);

  // Whether `type_name`, as written in a graph within namespace `ns`, names
  // a subgraph.
  bool IsRegistered(const std::string& ns, const std::string& type_name) const;

  // The configuration of subgraph `type_name`; without a context the
  // subgraph sees an empty node and no services.
  absl::StatusOr<kavemi::CalculatorGraphConfig> CreateByName(
      absl::string_view ns, absl::string_view type_name,
      SubgraphContext* context = nullptr) const;

  // Used when expansion is given no registry.
  static const GraphRegistry global_graph_registry;

 private:
  FunctionRegistry local_factories_;
  FunctionRegistry* global_factories_;  // not owned
};

}  // namespace orvanta

// Registers a subgraph class under its name as written, at load.
#define REGISTER_SUBGRAPH(name)                                 \
  REGISTER_FACTORY_FUNCTION_QUALIFIED(                          \
      ::orvanta::SubgraphRegistry, subgraph_registration, name, \
      [] { return std::unique_ptr<::orvanta::Subgraph>(new name); })

#endif  // FRAMEWORK_SUBGRAPH_H_
