/*
 * Matches the "embedded:" prefix and looks up the rest of the path in a process-wide map, which is
 * created on first use.
 */
#include "util/embedded/embedded_files.h"

#include "absl/strings/match.h"

namespace research::nubrix::api {

const std::map<std::string, EmbeddedFiles::MapValue, std::less<>>&
EmbeddedFiles::GetMap() {
  // Never destroyed: lookups may run during static destruction of the host.
  static const auto* map = new std::map<std::string, MapValue, std::less<>>();
  return *map;
}

bool EmbeddedFiles::IsEmbeddedPath(absl::string_view path) {
  return absl::StartsWith(path, kPrefix);
}

const EmbeddedFiles::MapValue* EmbeddedFiles::Get(absl::string_view path) {
  if (!IsEmbeddedPath(path)) return nullptr;
  const auto& map = GetMap();
  // std::less<> lets find take the string_view key without building a std::string.
  auto it = map.find(path.substr(kPrefix.size()));
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace research::nubrix::api
