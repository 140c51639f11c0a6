/*
 * Implements the subgraph context, the Subgraph base forms, and name lookup. SubgraphContext
 * substitutes self-owned defaults for a null node or service manager, and builds its options map
 * from whichever node it ends up with. The context form of Subgraph::GetConfig forwards to the
 * node form, and the base node form returns Unimplemented. A subclass therefore works by
 * overriding either one. GraphRegistry resolves a name against its own configurations first, then
 * against the borrowed fallback registry.
 */
#include "framework/subgraph.h"

#include <utility>

#include "util/task/status_macros.h"

namespace orvanta {

SubgraphContext::SubgraphContext(kavemi::CalculatorGraphConfig::Node* node,
                                 const GraphServiceManager* service_manager) {
  // The empty node lives in `default_node_` inside this object, and `node_` points at it. A copy
  // would point into the original, which is why copying is deleted.
  if (node == nullptr) {
    default_node_.emplace();
    node = &*default_node_;
  }
  node_ = node;
  if (service_manager == nullptr) {
    default_service_manager_.emplace();
    service_manager = &*default_service_manager_;
  }
  service_manager_ = service_manager;
  // This runs after `node_` is fixed, so NodeOptions always reads from the given node or the empty
  // default.
  options_map_.Initialize(*node_);
}

absl::StatusOr<kavemi::CalculatorGraphConfig> Subgraph::GetConfig(
    SubgraphContext* context) {
  if (context == nullptr) {
    // A null context reaches the node form with an empty node, so options read as defaults.
    return GetConfig(kavemi::CalculatorGraphConfig::Node());
  }
  return GetConfig(context->GetNode());
}

absl::StatusOr<kavemi::CalculatorGraphConfig> Subgraph::GetConfig(
    const kavemi::CalculatorGraphConfig::Node& /*node*/) {
  // A subclass that overrides neither form ends here through either entry point.
  return absl::UnimplementedError("Not implemented.");
}

absl::StatusOr<kavemi::CalculatorGraphConfig> ProtoSubgraph::GetConfig(
    const kavemi::CalculatorGraphConfig::Node& /*node*/) {
  return config_;
}

// The default fallback is the process-wide table that REGISTER_SUBGRAPH fills.
GraphRegistry::GraphRegistry() : GraphRegistry(SubgraphRegistry::functions()) {}

GraphRegistry::GraphRegistry(FunctionRegistry* factories)
    : global_factories_(factories) {}

// Built at load; its local registry stays empty unless code registers in it.
const GraphRegistry GraphRegistry::global_graph_registry;

void GraphRegistry::Register(const std::string& type_name,
                             const kavemi::CalculatorGraphConfig& config) {
  // Copied once here; every creation copies the copy, so later changes to
  // the caller's configuration do not leak in.
  auto stored = std::make_shared<const kavemi::CalculatorGraphConfig>(config);
  // The token is dropped: the registration lasts as long as the registry.
  local_factories_.Register(type_name, [stored] {
    return std::unique_ptr<Subgraph>(new ProtoSubgraph(*stored));
  });
}

bool GraphRegistry::IsRegistered(const std::string& ns,
                                 const std::string& type_name) const {
  return local_factories_.IsRegistered(ns, type_name) ||
         global_factories_->IsRegistered(ns, type_name);
}

absl::StatusOr<kavemi::CalculatorGraphConfig> GraphRegistry::CreateByName(
    absl::string_view ns, absl::string_view type_name,
    SubgraphContext* context) const {
  // A local registration shadows a global one of the same name. A name found in neither reaches
  // the global Invoke, which reports the missing name.
  const FunctionRegistry& factories =
      local_factories_.IsRegistered(ns, type_name) ? local_factories_
                                                   : *global_factories_;
  ASSIGN_OR_RETURN(std::unique_ptr<Subgraph> subgraph,
                   factories.Invoke(ns, type_name));
  if (context != nullptr) return subgraph->GetConfig(context);
  // Without a context, the subgraph gets an empty node and no services.
  SubgraphContext empty_context;
  return subgraph->GetConfig(&empty_context);
}

}  // namespace orvanta
