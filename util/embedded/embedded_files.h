#ifndef UTIL_EMBEDDED_EMBEDDED_FILES_H_
#define UTIL_EMBEDDED_EMBEDDED_FILES_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "absl/strings/string_view.h"

// One entry of a file table compiled into the library (cmake/embed.cmake).
// A table ends with an all-zero entry. `data` starts on a 16-byte boundary and
// is followed by a NUL that `size` does not count, so text entries are also C
// strings. `md5` is the raw digest of the `size` content bytes.
struct FileToc {
  const char* name;
  const char* data;
  uint64_t size;
  unsigned char md5[16];
};

namespace research::nubrix::api {

// Lookup of "embedded:<key>" paths. Nothing registers entries in this
// library, so lookups find nothing; the map exists so that callers of the
// effect framework can ask without caring whether anything was registered.
class EmbeddedFiles {
 public:
  struct MapValue {
    const char* data;  // not owned
    size_t size;
  };

  static constexpr absl::string_view kPrefix = "embedded:";

  // The entry registered for an "embedded:" path, null for any other path or
  // an absent key.
  static const MapValue* Get(absl::string_view path);
  static bool IsEmbeddedPath(absl::string_view path);

 private:
  static const std::map<std::string, MapValue, std::less<>>& GetMap();
};

}  // namespace research::nubrix::api

#endif  // UTIL_EMBEDDED_EMBEDDED_FILES_H_
