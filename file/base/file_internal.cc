// Settings of the file library's path handling, names it has retired, and
// the canonical form of file names.

#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/flags/flag.h"
#include "absl/strings/match.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"
#include "absl/synchronization/mutex.h"
#include "base/commandlineflags.h"
#include "compat/log/log.h"
#include "file/base/file.h"
#include "file/base/file_internal.h"

// Read by file-name canonicalisation: when true, remote paths that name the
// local machine are kept remote.
DEFINE_V1_FLAG(bool, bool, localmachine_use_rovanet, false,
               "Use the rovanet for localfiles as well")
// Registered so that command lines naming it still parse; nothing reads it.
DEFINE_V1_FLAG(bool, bool, use_replicated_files, false,
               "DEPRECATED flag, will be removed soon. This flag has no effect "
               "since replicated files are no longer in the Tavoro codebase.")

ABSL_RETIRED_FLAG(int32_t, file_attribute_cache_ttl, 0, "retired");
ABSL_RETIRED_FLAG(int32_t, file_attribute_gc_threshold, 0, "retired");
ABSL_RETIRED_FLAG(bool, file_attribute_dunmere_shadow_hack, false, "retired");
ABSL_RETIRED_FLAG(bool, vantokfile_collect_stats, false, "retired");

namespace {

// Replaces the host name while set; for tests.
std::atomic<const std::string*> host_name_override{nullptr};

const std::string& SystemHostName() {
  static const std::string* const name = [] {
    char buffer[256];
    if (gethostname(buffer, sizeof(buffer)) != 0) {
      LOG(ERROR) << "Could not get local host name";
      return new std::string("localhost");
    }
    buffer[sizeof(buffer) - 1] = '\0';
    return new std::string(buffer);
  }();
  return *name;
}

// The local host name, read once per process.
const std::string& LocalHostName() {
  const std::string* name = host_name_override.load(std::memory_order_acquire);
  return name != nullptr ? *name : SystemHostName();
}

// Any number of "/", "/remote/", any number of "/", the local host name,
// then the end or a "/": the rest of the path from that "/", or empty.
// nullopt for any other path.
std::optional<absl::string_view> LocalRemoteRest(absl::string_view path,
                                                 absl::string_view host) {
  size_t i = 0;
  while (i < path.size() && path[i] == '/') ++i;
  if (i == 0) return std::nullopt;
  absl::string_view rest = path.substr(i);
  if (!absl::ConsumePrefix(&rest, "remote/")) return std::nullopt;
  while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  if (host.empty() || !absl::ConsumePrefix(&rest, host)) return std::nullopt;
  if (!rest.empty() && rest[0] != '/') return std::nullopt;
  return rest;
}

}  // namespace

namespace file {
namespace file_internal {

void SetLocalHostNameForTesting(const char* name) {
  static absl::Mutex mu(absl::kConstInit);
  // Names set here stay alive: readers may still hold them.
  static std::vector<std::unique_ptr<std::string>>* kept =
      new std::vector<std::unique_ptr<std::string>>;
  absl::MutexLock lock(&mu);
  if (name == nullptr) {
    host_name_override.store(nullptr, std::memory_order_release);
    return;
  }
  kept->push_back(std::make_unique<std::string>(name));
  host_name_override.store(kept->back().get(), std::memory_order_release);
}

const std::string& LocalHostName() { return ::LocalHostName(); }

}  // namespace file_internal
}  // namespace file

std::string File::CanonicalizeFileName(absl::string_view path) {
  const std::string& host = LocalHostName();
  if (!absl::ConsumePrefix(&path, "localhost:")) {
    if (!host.empty() && path.size() > host.size() &&
        absl::StartsWith(path, host) && path[host.size()] == ':') {
      path.remove_prefix(host.size() + 1);
    }
  }
  if (!FLAGS_localmachine_use_rovanet) {
    if (std::optional<absl::string_view> rest = LocalRemoteRest(path, host)) {
      path = *rest;
    }
  }
  std::string result;
  result.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    const char c = path[i++];
    result.push_back(c);
    if (c != '/') continue;
    // Drop every "/" and "./" that follows.
    while (i < path.size()) {
      if (path[i] == '/') {
        ++i;
      } else if (path[i] == '.' && i + 1 < path.size() && path[i + 1] == '/') {
        i += 2;
      } else {
        break;
      }
    }
  }
  return result;
}
