/*
 * Resolves an effect's asset registry description into local paths and remote downloads.
 * ParseAssets walks the entries in order. A raw filename is registered as given, and a built-in
 * path is registered when it exists on this device. Otherwise the entry's remote URLs, joined to
 * the registry's base URL, are appended to the remote list and its id is recorded. An entry with
 * none of these fails the whole parse.
 */
#include "effect/internal/asset_parsing.h"

#include <sys/stat.h>

#include <utility>

#include "absl/strings/str_cat.h"
#include "util/embedded/embedded_files.h"
#include "file/path.h"
#include "util/task/status_macros.h"

namespace ombrix::effect {

using EmbeddedFiles = ::research::nubrix::api::EmbeddedFiles;

// The default relative path wins only when it names an embedded file. Otherwise the desktop full
// path is used, and an empty result means neither is usable.
std::optional<std::string> GetPathForCurrentPlatform(
    const AssetRegistryProto::AssetLocation::BuiltInPathInfo& info) {
  if (info.has_default_relative_path() &&
      EmbeddedFiles::IsEmbeddedPath(info.default_relative_path())) {
    return info.default_relative_path();
  }
  if (info.has_desktop_full_path()) return info.desktop_full_path();
  return std::nullopt;
}

// Embedded paths are checked by lookup among the embedded files. Any other path must be absolute
// and must pass stat.
bool PathExistsOnCurrentDevice(const std::string& path) {
  if (EmbeddedFiles::IsEmbeddedPath(path)) {
    return EmbeddedFiles::Get(path) != nullptr;
  }
  // An empty or relative path is rejected without touching the file system.
  if (path.empty() || path.front() != '/') return false;
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

namespace internal {

// Appends one entry per URL, each joined to base_url. Single URLs and plain file sets get
// UNKNOWN_ARCHIVE, only an archive set keeps its declared type, and an unset location adds
// nothing.
void GetRemoteAssets(const AssetRegistryProto::AssetLocation& location,
                     absl::string_view base_url,
                     std::vector<AssetParseResult::Asset>* remote_assets) {
  using Location = AssetRegistryProto::AssetLocation;
  switch (location.remote_info_case()) {
    case Location::kRemoteUrl:
      remote_assets->push_back(
          {file::JoinPath(base_url, location.remote_url()),
           Location::UNKNOWN_ARCHIVE});
      break;
    case Location::kRemoteFileSet:
      for (const std::string& url : location.remote_file_set().remote_url()) {
        remote_assets->push_back(
            {file::JoinPath(base_url, url), Location::UNKNOWN_ARCHIVE});
      }
      break;
    case Location::kRemoteFileSetArchive: {
      const auto& archive = location.remote_file_set_archive();
      for (const std::string& url : archive.remote_url()) {
        remote_assets->push_back(
            {file::JoinPath(base_url, url), archive.archive_type()});
      }
      break;
    }
    case Location::REMOTE_INFO_NOT_SET:
      break;
  }
}

absl::StatusOr<AssetParseResult> ParseAssets(
    const AssetRegistryProto& registry_proto) {
  auto parse_result = std::make_unique<AssetParseResult>();
  parse_result->asset_registry = std::make_shared<AssetRegistry>();
  for (const AssetRegistryProto::AssetEntry& entry : registry_proto.entry()) {
    // A raw filename takes priority over any location and is registered without an existence
    // check.
    if (entry.has_raw_asset_filename()) {
      parse_result->asset_registry->RegisterAsset(entry.asset_id(),
                                                  entry.raw_asset_filename());
      continue;
    }
    const AssetRegistryProto::AssetLocation& location = entry.asset_location();
    std::optional<std::string> built_in_path;
    // A declared built-in path that is missing on this device does not fail the entry. It falls
    // through to the remote info.
    if (location.has_built_in_path_info()) {
      built_in_path = GetPathForCurrentPlatform(location.built_in_path_info());
      if (built_in_path.has_value() &&
          PathExistsOnCurrentDevice(*built_in_path)) {
        parse_result->asset_registry->RegisterAsset(entry.asset_id(),
                                                    *built_in_path);
        continue;
      }
    }
    // Comparing the count before and after shows whether this entry added any remote URL. For
    // example, an unset location leaves the count unchanged, so the check fails.
    const size_t previous_remote_assets_count =
        parse_result->remote_assets.size();
    GetRemoteAssets(location, registry_proto.remote_base_url(),
                    &parse_result->remote_assets);
    RET_CHECK_GT(parse_result->remote_assets.size(),
                 previous_remote_assets_count)
        << "Asset " << entry.asset_id()
        << " has no remote info and no built-in asset "
        << (built_in_path.has_value()
                ? absl::StrCat("found at declared path: ", *built_in_path)
                : std::string("defined"));
    // Only entries that resolved to remote URLs are recorded as remote.
    parse_result->remote_asset_ids.insert(entry.asset_id());
  }
  // The result is built on the heap and then moved out into the returned value.
  return std::move(*parse_result);
}

}  // namespace internal
}  // namespace ombrix::effect
