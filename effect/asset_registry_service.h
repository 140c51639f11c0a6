#ifndef EFFECT_ASSET_REGISTRY_SERVICE_H_
#define EFFECT_ASSET_REGISTRY_SERVICE_H_

#include <string>

#include "absl/status/status.h"
#include "effect/asset_registry.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/graph_service.h"

namespace ombrix::effect {

// The running effect's assets, installed by its processing session. A graph
// without it has no registry: it is never made by default.
inline constexpr orvanta::GraphService<const AssetRegistry>
    kEffectAssetRegistryService("ombrix::effect::AssetRegistryService",
                                orvanta::GraphServiceBase::
                                    kDisallowDefaultInitialization);

// Asset lookups for calculators. The forms without a contract or context act
// on the one the graph runtime is filling or running on this thread, so they
// may only be called from a calculator's contract, open or process step.
class AssetRegistryServiceHelper {
 public:
  // Requests the service as optional, so graphs without it still start.
  static absl::Status UpdateContract();
  static absl::Status UpdateContract(orvanta::CalculatorContract* cc);

  // The graph's registry, or null (no context, or no registry installed).
  static const AssetRegistry* GetAssetRegistry();
  static const AssetRegistry* GetAssetRegistry(orvanta::CalculatorContext* cc);

  // The path registered for `name`, else `name` itself.
  static std::string TryResolve(std::string name);
  static std::string TryResolve(orvanta::CalculatorContext* cc,
                                std::string name);
};

}  // namespace ombrix::effect

#endif  // EFFECT_ASSET_REGISTRY_SERVICE_H_
