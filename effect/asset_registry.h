#ifndef EFFECT_ASSET_REGISTRY_H_
#define EFFECT_ASSET_REGISTRY_H_

#include <cstdint>
#include <optional>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"

namespace ombrix::effect {

// An effect's assets: a table from asset id to a path on this device. Filled
// while the effect loads, then only read, by any number of graph threads at
// once.
class AssetRegistry {
 public:
  using RegistryMap = absl::flat_hash_map<std::string, std::string>;

  virtual ~AssetRegistry() = default;

  // Empty when the id is not registered.
  virtual std::optional<std::string> GetPathForAsset(
      absl::string_view asset_id) const;
  // Replaces an earlier path of the same id.
  virtual void RegisterAsset(absl::string_view asset_id,
                             absl::string_view path);
  virtual uint64_t GetSize() const;
  virtual const RegistryMap& GetRegistryMap() const;

 private:
  RegistryMap paths_;
};

}  // namespace ombrix::effect

#endif  // EFFECT_ASSET_REGISTRY_H_
