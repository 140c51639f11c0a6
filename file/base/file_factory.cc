/*
 * Implements the process-wide file factory registry, where factories register by name and each
 * path resolves to one of them. FindFactory is the core: it runs a one-time init check, refuses
 * empty paths and, when the options ask, ".." components. It then tries the override hook, else
 * maps a "/<component>" start through kNameRows to a registered name, else searches the prefix
 * registry. On success the matched prefix length cuts out the text checked against the options'
 * allowlist, except under test prefixes. Find wraps it, sending relative paths and NOT_FOUND
 * results to the default factory when "/local" is allowed. Two lazily created, never freed,
 * mutex-guarded maps and an atomic hook pointer are the shared state.
 */
#include "file/base/file_factory.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "absl/base/call_once.h"
#include "absl/base/const_init.h"
#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/substitute.h"
#include "absl/synchronization/mutex.h"
#include "base/init_tavoro.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "file/base/file.h"
#include "file/base/options.h"

// These name constants are the keys of g_factories; lookups compare them by content, and
// FindFileFactoryName returns local_file itself, so FindFactory can test for it by pointer.
const char* const FileFactory::local_file = "local-file";
const char* const FileFactory::autocache_file = "autocache-file";
const char* const FileFactory::hivel_file = "hivel-file";
const char* const FileFactory::cached_file = "cached-file";
const char* const FileFactory::qorlith_file = "qorlith-file";
const char* const FileFactory::qorlith2_file = "qorlith2-file";
const char* const FileFactory::tellan_file = "tellan-file";
const char* const FileFactory::monolis_proxy_file = "monolis-proxy-file";
const char* const FileFactory::ondrel_file = "ondrel-file";
const char* const FileFactory::fastwrite_file = "fastwrite-file";
const char* const FileFactory::dunmere_file = "dunmere-file";
const char* const FileFactory::gzip_file = "gzip-file";
const char* const FileFactory::inline_file = "inline-file";
const char* const FileFactory::lock_server_file = "lock-server-file";
const char* const FileFactory::mem_file = "mem-file";
const char* const FileFactory::mutable_mem_file = "mutable-mem-file";
const char* const FileFactory::namespace_file = "namespace-file";
const char* const FileFactory::plazmor_file = "plazmor-file";
const char* const FileFactory::readahead_file = "readahead-file";
const char* const FileFactory::logmere_file = "logmere-file";
const char* const FileFactory::sulvaro_file = "sulvaro-file";
const char* const FileFactory::striped_file = "striped-file";
const char* const FileFactory::rivnet_remote_file = "rivnet-remote-file";
const char* const FileFactory::zip_file = "zip-file";

namespace {

// `factory` points at a FileFactory name constant and is dereferenced when FactoryNames builds its
// map and when LibraryLabel compares names.
struct NameRow {
  const char* component;
  const char* const* factory;
  const char* library;
};

// First path component -> factory name, and the library that provides it.
const NameRow kNameRows[] = {
    {"autocache", &FileFactory::autocache_file, "file/autocache"},
    {"hivel", &FileFactory::hivel_file, "file/hivel"},
    {"cached-check", &FileFactory::cached_file, "file/cachedfile"},
    {"cached", &FileFactory::cached_file, "file/cachedfile"},
    {"qorlith", &FileFactory::qorlith_file, "file/qorlith"},
    {"qorlith2", &FileFactory::qorlith2_file, "file/qorlith2"},
    {"tellan", &FileFactory::tellan_file, "file/tellan"},
    {"trovik", &FileFactory::monolis_proxy_file, "file/monolis_proxy"},
    {"ondrel", &FileFactory::ondrel_file, "file/ondrel"},
    {"fastwrite", &FileFactory::fastwrite_file, "file/fastwrite"},
    {"dunmere", &FileFactory::dunmere_file, "file/dunmere"},
    {"dunmere-shadow", &FileFactory::dunmere_file, "file/dunmere"},
    {"gzip", &FileFactory::gzip_file, "file/gzip"},
    {"inline", &FileFactory::inline_file, "file/memfile:inlinefile"},
    {"halvern", &FileFactory::lock_server_file, "file/lockserver"},
    {"memfile", &FileFactory::mem_file, "file/memfile"},
    {"mmemfile", &FileFactory::mutable_mem_file,
     "file/memfile:mutable_memfile"},
    {"namespace", &FileFactory::namespace_file, "file/namespace"},
    {"plazmor", &FileFactory::plazmor_file, "file/plazmor"},
    {"readahead", &FileFactory::readahead_file, "file/readahead"},
    {"remote", &FileFactory::rivnet_remote_file, "file/rivnet"},
    {"logmere", &FileFactory::logmere_file, "file/logmere"},
    {"sulvaro", &FileFactory::sulvaro_file, "file/sulvaro"},
    {"striped", &FileFactory::striped_file, "file/striped"},
    {"zip", &FileFactory::zip_file, "file/zip"},
};

using FactoryNameMap = absl::flat_hash_map<absl::string_view, const char*>;

// Built on first use, never changed.
const FactoryNameMap& FactoryNames() {
  // The map is allocated once, on the first call, and never deleted, so the returned reference
  // stays valid for the whole process; its string_view keys point into the row literals.
  static const FactoryNameMap* const names = [] {
    auto* map = new FactoryNameMap;
    for (const NameRow& row : kNameRows) (*map)[row.component] = *row.factory;
    return map;
  }();
  return *names;
}

// Reverse lookup by content, first row wins: "cached-file" matches the "cached-check" row and
// yields "file/cachedfile". A name in no row, such as "local-file", gets "file/localfile".
const char* LibraryLabel(absl::string_view factory_name) {
  for (const NameRow& row : kNameRows) {
    if (factory_name == *row.factory) return row.library;
  }
  return "file/localfile";
}

// Test file systems: never subject to the allowlist.
constexpr absl::string_view kExemptPrefixes[] = {"/ffs/", "/mockable/",
                                                 "/testlocal/"};

// Used only when no prefix factory matches; the library label fills both the factory-name and
// library slots of the error.
struct WellKnownRow {
  const char* prefix;
  const char* library;
};
// File systems provided by libraries outside this one; a path under one of
// them that finds no factory gets the missing-library error naming it.
const WellKnownRow kWellKnownFactories[] = {
    {"/ffs/", "//file/testing/faultyfs"},
    {"/mockable/", "//file/testing/mockablefile"},
    {"/testlocal/", "//file/testing/testlocal"},
    {"/archive/", "//storage/archive/file"},
    {"/objects/", "//storage/objects/file"},
    {"/scratch/", "//storage/scratch/file"},
    {"/snapshots/", "//storage/snapshots/file"},
    {"/tape/", "//storage/tape/file"},
    {"/replicated/", "//storage/replicated/file"},
    {"/cas/", "//storage/cas/file"},
    {"/kv/", "//storage/kv/file"},
    {"/queue/", "//storage/queue/file"},
    {"/export/", "//storage/export/file"},
};

// Guards g_factories, which RegisterFactory creates on first use; FindFactory reads under a reader
// lock, the other users lock exclusively.
ABSL_CONST_INIT absl::Mutex s_factory_mutex(absl::kConstInit);
absl::flat_hash_map<std::string, FileFactory*>* g_factories
    ABSL_GUARDED_BY(s_factory_mutex) = nullptr;

// Keys end with "/".
ABSL_CONST_INIT absl::Mutex s_prefix_factory_mutex(absl::kConstInit);
// Maps normalised prefixes to factories; RegisterPrefixFactory creates it and only
// FindPrefixFactory reads it.
absl::flat_hash_map<std::string, FileFactory*>* g_prefix_factories
    ABSL_GUARDED_BY(s_prefix_factory_mutex) = nullptr;

// Stored with release in SetLookupOverride and loaded with acquire in FindFactory; null means no
// hook.
std::atomic<FileFactoryLookupOverride> override_fn_ptr{nullptr};

// Initialisation never finishes in this library, so the check would report
// on every lookup (with a stack trace each time); once is enough.
absl::once_flag init_check_once;

// Writes only the out pointers the caller supplied; each return of FindFactory goes through it, so
// either may be null.
void SetOuts(FileFactory* found, int length, FileFactory** factory,
             int* prefix_length) {
  if (factory != nullptr) *factory = found;
  if (prefix_length != nullptr) *prefix_length = length;
}

// Splits on every "/", so "/a/../b" is caught while "/a/..b" and "/a/b.." are not; empty parts
// from "//" never match.
bool HasParentComponent(absl::string_view path) {
  for (absl::string_view part : absl::StrSplit(path, '/')) {
    if (part == "..") return true;
  }
  return false;
}

absl::Status ParentTraversalError(absl::string_view path) {
  return absl::InvalidArgumentError(
      absl::StrCat("Path '", path, "' has a parent-directory component"));
}

// The security message is read only when present; without it no path is checked for "..".
bool PreventsParentTraversal(const file::Options& options) {
  return options.has_security() &&
         options.security().prevent_parent_traversal();
}

}  // namespace

FileFactory::~FileFactory() = default;

// Default identity: only the very same object counts, whatever the path.
bool FileFactory::SameAs(absl::string_view /*path*/,
                         const FileFactory* other) const {
  return other == this;
}

// The name is copied into a std::string key, so the caller's buffer need not outlive the call; the
// factory is stored, not owned.
void FileFactory::RegisterFactory(FileFactory* factory,
                                  absl::string_view name) {
  absl::MutexLock lock(&s_factory_mutex);
  if (g_factories == nullptr) {
    g_factories = new absl::flat_hash_map<std::string, FileFactory*>;
  }
  // A second registration is the registering code's error; the host's
  // process goes on with the first factory.
  if (!g_factories->try_emplace(name, factory).second) {
    LOG(ERROR) << "There already exists a FileFactory registered with "
               << "the name: " << name;
  }
}

// Trace: "/memfile/a" gives rest "memfile/a", component "memfile", name "mem-file" and prefix
// length 8, the bytes of "/memfile". Relative paths, unknown components and a bare "/memfile"
// without `accept_bare_component` give local_file and 0.
const char* FindFileFactoryName(absl::string_view path,
                                bool accept_bare_component,
                                int* prefix_length) {
  if (!path.empty() && path[0] == '/') {
    absl::string_view rest = path.substr(1);
    const size_t slash = rest.find('/');
    // With no further slash, substr(0, npos) takes the whole rest as the component.
    if (slash != absl::string_view::npos || accept_bare_component) {
      absl::string_view component = rest.substr(0, slash);
      const FactoryNameMap& names = FactoryNames();
      auto it = names.find(component);
      if (it != names.end()) {
        if (prefix_length != nullptr) {
          *prefix_length = static_cast<int>(component.size()) + 1;
        }
        return it->second;
      }
    }
  }
  if (prefix_length != nullptr) *prefix_length = 0;
  return FileFactory::local_file;
}

// The reader lock is held through the whole scan, including MarkAccessed on the match.
FileFactory* FindPrefixFactory(absl::string_view path, int* prefix_length) {
  absl::ReaderMutexLock lock(&s_prefix_factory_mutex);
  if (g_prefix_factories == nullptr || g_prefix_factories->empty() ||
      path.empty()) {
    return nullptr;
  }
  // The key ends with "/", on the stack when it fits.
  char buffer[256];
  std::unique_ptr<char[]> heap;
  const bool ends_with_slash = path.back() == '/';
  // "/a/b" (4 bytes) becomes the key "/a/b/" (5 bytes); a path already ending in "/" is used as
  // is.
  const size_t key_size = path.size() + (ends_with_slash ? 0 : 1);
  char* key_data = buffer;
  // Keys over 256 bytes go to a heap buffer freed by `heap` on return.
  if (key_size > sizeof(buffer)) {
    heap.reset(new char[key_size]);
    key_data = heap.get();
  }
  std::memcpy(key_data, path.data(), path.size());
  if (!ends_with_slash) key_data[path.size()] = '/';
  const absl::string_view key(key_data, key_size);

  // Registered prefixes end with "/", so only the key's slash positions can
  // end one; the longest is tried first.
  for (size_t end = key.size(); end > 0; --end) {
    // For "/a/b/" the candidates are "/a/b/", "/a/" and "/", longest first. A match reports end -
    // 1, the prefix without its slash, so "/a/" gives 2 and "/" gives 0.
    if (key[end - 1] != '/') continue;
    auto it = g_prefix_factories->find(key.substr(0, end));
    // A prefix registered with a null factory is skipped, so a shorter prefix may still match.
    if (it == g_prefix_factories->end() || it->second == nullptr) continue;
    it->second->MarkAccessed();
    if (prefix_length != nullptr) *prefix_length = static_cast<int>(end) - 1;
    return it->second;
  }
  return nullptr;
}

// An empty allowlist permits everything. The loop never stops early, so a malformed entry anywhere
// fails with INVALID_ARGUMENT even after a match. Entries are compared exactly, so an empty
// prefix, from a length of 0, matches no valid entry.
absl::Status MatchAllowedPrefixes(absl::string_view prefix,
                                  const file::Options& options) {
  const auto& allowed = options.security().allowed_prefixes();
  if (allowed.empty()) return absl::OkStatus();
  bool found = false;
  for (const std::string& entry : allowed) {
    if (entry.empty()) return absl::InvalidArgumentError("Prefix is empty");
    if (entry[0] != '/') {
      return absl::InvalidArgumentError(
          absl::Substitute("Prefix '$0' does not start with a slash", entry));
    }
    if (entry.find('/', 1) != std::string::npos) {
      return absl::InvalidArgumentError(absl::Substitute(
          "Prefix '$0' contains a non-starting slash", entry));
    }
    if (entry == prefix) found = true;
  }
  if (found) return absl::OkStatus();
  return absl::PermissionDeniedError(
      absl::Substitute("Prefix '$0' is not in the allowlist", prefix));
}

// Always FAILED_PRECONDITION, which Find passes on without falling back to the default factory.
absl::Status WarnAboutMissingFactory(absl::string_view factory_name,
                                     absl::string_view library,
                                     absl::string_view path) {
  return absl::FailedPreconditionError(absl::Substitute(
      "FileFactory '$0' not found while resolving path '$1'. The application "
      "has not been linked against the '$2' library or InitTavoro() has not "
      "been called yet.",
      factory_name, path, library));
}

absl::Status UnknownFileFactoryError(absl::string_view path) {
  return absl::UnknownError(
      absl::StrCat(path, " does not map to a valid FileFactory"));
}

absl::Status FileFactory::FindFactory(absl::string_view path,
                                      FileFactory** factory,
                                      int* prefix_length,
                                      const file::Options& options) {
  absl::call_once(init_check_once, [] { CheckInitTavoroIsDone("File"); });
  if (path.empty()) {
    SetOuts(nullptr, 0, factory, prefix_length);
    return absl::InvalidArgumentError(
        "Illegal empty path in call to FileFactory::FindFactory()");
  }
  if (PreventsParentTraversal(options) && HasParentComponent(path)) {
    SetOuts(nullptr, 0, factory, prefix_length);
    return ParentTraversalError(path);
  }
  // Computed before the lookup but applied only after success; it bypasses the allowlist and
  // nothing else.
  bool exempt = false;
  for (absl::string_view prefix : kExemptPrefixes) {
    if (absl::StartsWith(path, prefix)) exempt = true;
  }

  FileFactory* found = nullptr;
  int length = 0;
  FileFactoryLookupOverride hook =
      override_fn_ptr.load(std::memory_order_acquire);
  // A hook that returns true bypasses the registry: its factory and length are used as given and
  // MarkAccessed is not called. Returning false falls through to the normal lookup, which rewrites
  // `found` and `length`.
  if (hook != nullptr && hook(path, &found, &length)) {
    if (found == nullptr) {
      SetOuts(nullptr, 0, factory, prefix_length);
      return absl::NotFoundError("FileFactory global lookup overridden");
    }
  } else {
    // Bare components are accepted, so "/memfile" itself resolves to "mem-file".
    const char* name = FindFileFactoryName(path, true, &length);
    if (name != FileFactory::local_file) {
      FileFactory* registered = nullptr;
      {
        // The lock is scoped so that MarkAccessed and building the error run without it.
        absl::ReaderMutexLock lock(&s_factory_mutex);
        if (g_factories != nullptr) {
          auto it = g_factories->find(name);
          if (it != g_factories->end()) registered = it->second;
        }
      }
      // A known component whose factory is unregistered fails here instead of reaching the prefix
      // registry or the default factory.
      if (registered == nullptr) {
        SetOuts(nullptr, 0, factory, prefix_length);
        return WarnAboutMissingFactory(name, LibraryLabel(name), path);
      }
      registered->MarkAccessed();
      found = registered;
    } else {
      // Replaces `length` with the prefix registry's length: 2 for "/a/x" served by "/a/".
      found = FindPrefixFactory(path, &length);
      if (found == nullptr) {
        SetOuts(nullptr, 0, factory, prefix_length);
        // Paths under well-known roots fail with FAILED_PRECONDITION; only other paths get
        // NOT_FOUND, which lets Find fall back.
        for (const WellKnownRow& row : kWellKnownFactories) {
          if (absl::StartsWith(path, row.prefix)) {
            return WarnAboutMissingFactory(row.library, row.library, path);
          }
        }
        return absl::NotFoundError(
            absl::Substitute("No file factory found for path '$0'", path));
      }
    }
  }
  // The outs are set before the allowlist check, so a PERMISSION_DENIED result still carries the
  // factory and length.
  SetOuts(found, length, factory, prefix_length);
  if (exempt) return absl::OkStatus();
  // The checked prefix is the first `length` bytes: "/memfile/a" with 8 gives "/memfile". max
  // clamps a negative hook length to 0 and min clamps one beyond the path.
  return MatchAllowedPrefixes(
      path.substr(0, std::min(path.size(), static_cast<size_t>(
                                               std::max(length, 0)))),
      options);
}

// Looks up "local-file" by content; null when the registry is missing, has no entry, or maps it to
// null.
FileFactory* FileFactory::GetDefaultFactory() {
  absl::MutexLock lock(&s_factory_mutex);
  if (g_factories == nullptr) return nullptr;
  auto it = g_factories->find(FileFactory::local_file);
  if (it == g_factories->end() || it->second == nullptr) return nullptr;
  it->second->MarkAccessed();
  return it->second;
}

// `factory` must be non-null; it is written on both outcomes.
absl::Status FileFactory::GetDefaultFactory(FileFactory** factory) {
  *factory = GetDefaultFactory();
  if (*factory != nullptr) return absl::OkStatus();
  return absl::FailedPreconditionError(
      "FileFactory 'local_file' not found. The application has not been "
      "linked against the '//file/localfile' library or InitTavoro() has not "
      "been called yet.");
}

// A non-empty allowlist must contain "/local" exactly; the other entries are not validated here,
// unlike in MatchAllowedPrefixes.
absl::Status GetDefaultFactoryIfAllowed(
    FileFactory** factory,
    const google::protobuf::RepeatedPtrField<std::string>& allowed_prefixes) {
  if (!allowed_prefixes.empty() &&
      std::find(allowed_prefixes.begin(), allowed_prefixes.end(), "/local") ==
          allowed_prefixes.end()) {
    *factory = nullptr;
    return absl::PermissionDeniedError(
        "Prefix '/local' is not in the allowlist");
  }
  return FileFactory::GetDefaultFactory(factory);
}

// The traversal check is repeated here because relative paths never reach FindFactory; `factory`
// must be non-null.
absl::Status FileFactory::Find(absl::string_view path, FileFactory** factory,
                               const file::Options& options) {
  if (PreventsParentTraversal(options) && HasParentComponent(path)) {
    *factory = nullptr;
    return ParentTraversalError(path);
  }
  const auto& allowed = options.security().allowed_prefixes();
  // An empty or relative path skips FindFactory, so it does not fail as an empty path; it gets the
  // default factory if the allowlist allows it.
  if (path.empty() || path[0] != '/') {
    return GetDefaultFactoryIfAllowed(factory, allowed);
  }
  absl::Status status = FindFactory(path, factory, nullptr, options);
  // Only NOT_FOUND falls back: a hook refusal or a prefix-registry miss outside the well-known
  // roots. Other failures are returned as they are.
  if (absl::IsNotFound(status)) {
    return GetDefaultFactoryIfAllowed(factory, allowed);
  }
  return status;
}

// Uses the default options, so neither an allowlist nor the parent-traversal check applies.
FileFactory* FindFactoryOrNull(absl::string_view path) {
  FileFactory* factory = nullptr;
  if (!FileFactory::Find(path, &factory, file::Defaults()).ok()) {
    return nullptr;
  }
  return factory;
}

FileFactory* ExtendedMatchPrepare(absl::string_view pattern,
                                  std::string* canonical) {
  // Rejects only a string_view with no buffer; an empty view over real data is canonicalised and
  // looked up.
  if (pattern.data() == nullptr) {
    LOG(ERROR) << "Null pattern passed to ExtendedMatch, "
               << "ExtendedMatchAsync, or MatchStat";
    return nullptr;
  }
  // A null `canonical` aborts the process.
  CHECK(canonical != nullptr);
  *canonical = File::CanonicalizeFileName(pattern);
  return FindFactoryOrNull(*canonical);
}

// Normalises the key as FindPrefixFactory builds its keys: "" becomes "/" and "/a" becomes "/a/".
// A null factory may be stored, but lookups skip it.
void RegisterPrefixFactory(absl::string_view prefix, FileFactory* factory) {
  std::string key(prefix);
  if (key.empty() || key.back() != '/') key.push_back('/');
  absl::MutexLock lock(&s_prefix_factory_mutex);
  if (g_prefix_factories == nullptr) {
    g_prefix_factories = new absl::flat_hash_map<std::string, FileFactory*>;
  }
  (*g_prefix_factories)[key] = factory;
}

// Lookups that start after the store will run the new hook; a null hook restores the normal
// lookup.
void SetLookupOverride(FileFactoryLookupOverride hook) {
  override_fn_ptr.store(hook, std::memory_order_release);
}

namespace file {

// Only logs at ERROR level; the caller decides how the failure proceeds.
void LogUnsupportedFile(absl::string_view name) {
  LOG(ERROR) << "File '" << name << "' is unsupported.  Either "
             << "InitTavoro() has not yet been called (or we are in the "
             << "midst of it and your module initializer is not correctly "
             << "sequenced), or that filename requires libraries not "
             << "linked into this binary.";
}

}  // namespace file
