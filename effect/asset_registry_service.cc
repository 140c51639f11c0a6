/*
 * Connects calculators to the registry service. The contract step requests the service as
 * optional, later steps fetch the registry from the calculator context, and TryResolve maps an
 * asset name to its registered path. Each form without an argument looks up the contract or
 * context that the runtime has scoped to the current thread, then forwards to the explicit form.
 */
#include "effect/asset_registry_service.h"

#include <optional>
#include <utility>

#include "compat/log/check.h"
#include "framework/legacy_calculator_support.h"

namespace ombrix::effect {

absl::Status AssetRegistryServiceHelper::UpdateContract() {
  orvanta::CalculatorContract* cc =
      orvanta::LegacyCalculatorSupport::Scoped<
          orvanta::CalculatorContract>::current();
  // Unlike the lookups below, which return null, a missing contract is fatal here.
  CHECK(cc != nullptr) << "No contract is being filled on this thread";
  return UpdateContract(cc);
}

absl::Status AssetRegistryServiceHelper::UpdateContract(
    orvanta::CalculatorContract* cc) {
  cc->UseService(kEffectAssetRegistryService).Optional();
  return absl::OkStatus();
}

const AssetRegistry* AssetRegistryServiceHelper::GetAssetRegistry() {
  return GetAssetRegistry(orvanta::LegacyCalculatorSupport::Scoped<
                          orvanta::CalculatorContext>::current());
}

const AssetRegistry* AssetRegistryServiceHelper::GetAssetRegistry(
    orvanta::CalculatorContext* cc) {
  if (cc == nullptr) return nullptr;
  orvanta::ServiceBinding<const AssetRegistry> binding =
      cc->Service(kEffectAssetRegistryService);
  if (!binding.IsAvailable()) return nullptr;
  return &binding.GetObject();
}

std::string AssetRegistryServiceHelper::TryResolve(std::string name) {
  return TryResolve(orvanta::LegacyCalculatorSupport::Scoped<
                        orvanta::CalculatorContext>::current(),
                    std::move(name));
}

std::string AssetRegistryServiceHelper::TryResolve(
    orvanta::CalculatorContext* cc, std::string name) {
  const AssetRegistry* registry = GetAssetRegistry(cc);
  // A missing registry and an unknown id both give back the name unchanged; for example, "bg" with
  // no registry resolves to "bg".
  if (registry == nullptr) return name;
  std::optional<std::string> path = registry->GetPathForAsset(name);
  if (!path.has_value()) return name;
  return *std::move(path);
}

}  // namespace ombrix::effect
