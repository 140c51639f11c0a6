/*
 * Keeps the registry in one hash map. A lookup copies the path out, a registration overwrites any
 * earlier path for the same id, and the size counts distinct ids.
 */
#include "effect/asset_registry.h"

namespace ombrix::effect {

std::optional<std::string> AssetRegistry::GetPathForAsset(
    absl::string_view asset_id) const {
  // The string keys use a transparent hash, so find takes the string_view without building a
  // std::string.
  auto it = paths_.find(asset_id);
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

void AssetRegistry::RegisterAsset(absl::string_view asset_id,
                                  absl::string_view path) {
  paths_.insert_or_assign(std::string(asset_id), std::string(path));
}

uint64_t AssetRegistry::GetSize() const { return paths_.size(); }

const AssetRegistry::RegistryMap& AssetRegistry::GetRegistryMap() const {
  return paths_;
}

}  // namespace ombrix::effect
