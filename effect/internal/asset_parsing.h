#ifndef EFFECT_INTERNAL_ASSET_PARSING_H_
#define EFFECT_INTERNAL_ASSET_PARSING_H_

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "effect/asset.pb.h"
#include "effect/asset_registry.h"

namespace ombrix::effect {

// The built-in path this platform uses: an "embedded:" default path, else
// the desktop path, else none.
std::optional<std::string> GetPathForCurrentPlatform(
    const AssetRegistryProto::AssetLocation::BuiltInPathInfo& info);

// An "embedded:" path exists when an embedded file has that key; any other
// path only when it is absolute and the file system has it.
bool PathExistsOnCurrentDevice(const std::string& path);

namespace internal {

struct AssetParseResult {
  // One remote file.
  struct Asset {
    std::string url;  // joined to the registry's base URL
    AssetRegistryProto::AssetLocation::ArchiveType archive_type =
        AssetRegistryProto::AssetLocation::UNKNOWN_ARCHIVE;
  };

  std::shared_ptr<AssetRegistry> asset_registry;
  // In the order found.
  std::vector<Asset> remote_assets;
  // Ids of the assets that only a remote location supplies.
  std::set<std::string> remote_asset_ids;
};

// Registers every asset that resolves on this device; collects the remote
// files of the others. Fails for an asset with neither.
absl::StatusOr<AssetParseResult> ParseAssets(
    const AssetRegistryProto& registry_proto);

// Appends the location's remote files, each joined to `base_url`.
void GetRemoteAssets(const AssetRegistryProto::AssetLocation& location,
                     absl::string_view base_url,
                     std::vector<AssetParseResult::Asset>* remote_assets);

}  // namespace internal
}  // namespace ombrix::effect

#endif  // EFFECT_INTERNAL_ASSET_PARSING_H_
