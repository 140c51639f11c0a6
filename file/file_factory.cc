/*
 * Maps path prefixes to factories in one process-wide registry guarded by a single mutex, and
 * resolves a path to the factory with the longest matching prefix. The in-memory factory is
 * registered at most once, checked through a pointer kept under the same mutex. It keeps file
 * contents in its own map with a separate lock.
 */
#include "file/file_factory.h"

#include <map>
#include <utility>

#include "absl/base/const_init.h"
#include "absl/base/thread_annotations.h"
#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/check.h"

namespace file {
namespace {

ABSL_CONST_INIT absl::Mutex registry_mu(absl::kConstInit);

// Heap-allocated and never destroyed, so the registry outlives static destruction.
std::map<std::string, std::unique_ptr<FileFactory>>& Registry()
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry_mu) {
  static auto* registry =
      new std::map<std::string, std::unique_ptr<FileFactory>>;
  return *registry;
}

// Set once and never cleared, so a second RegisterNewMemFileFactory fails its CHECK.
FileFactory* mem_file_factory ABSL_GUARDED_BY(registry_mu) = nullptr;

}  // namespace

struct MemFileFactory::Files {
  absl::Mutex mu;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, std::string, std::less<>> contents ABSL_GUARDED_BY(mu);
};

MemFileFactory::MemFileFactory() : files_(std::make_unique<Files>()) {}
MemFileFactory::~MemFileFactory() = default;

void MemFileFactory::SetContents(absl::string_view path, std::string contents) {
  absl::MutexLock lock(&files_->mu);
  files_->contents[std::string(path)] = std::move(contents);
}

std::optional<std::string> MemFileFactory::GetContents(absl::string_view path) {
  absl::MutexLock lock(&files_->mu);
  auto it = files_->contents.find(path);
  if (it == files_->contents.end()) return std::nullopt;
  // Returns a copy, so the caller's string stays valid after later SetContents calls.
  return it->second;
}

void RegisterFileFactory(absl::string_view prefix,
                         std::unique_ptr<FileFactory> factory) {
  absl::MutexLock lock(&registry_mu);
  Registry()[std::string(prefix)] = std::move(factory);
}

FileFactory* GetFileFactory(absl::string_view path) {
  absl::MutexLock lock(&registry_mu);
  FileFactory* found = nullptr;
  size_t found_length = 0;
  for (const auto& [prefix, factory] : Registry()) {
    // Map keys are unique, so the longest prefix wins. For "/mem/deep/x", "/mem/deep/" (length 10)
    // beats "/mem/" (length 5).
    if (absl::StartsWith(path, prefix) && prefix.size() >= found_length) {
      found = factory.get();
      found_length = prefix.size();
    }
  }
  return found;
}

void RegisterNewMemFileFactory() {
  // The factory is built before the lock is taken, keeping the allocation out of the critical
  // section.
  auto factory = std::make_unique<MemFileFactory>();
  absl::MutexLock lock(&registry_mu);
  CHECK(mem_file_factory == nullptr)
      << "The in-memory file factory is registered already; was process "
         "initialisation run already?";
  mem_file_factory = factory.get();
  // Replaces any factory that was registered earlier under "/mem/".
  Registry()[std::string(MemFileFactory::kPrefix)] = std::move(factory);
}

}  // namespace file
