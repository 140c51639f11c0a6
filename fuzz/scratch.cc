/*
 * Makes per-run scratch directories, records them in a process-wide list removed at exit, and maps
 * fuzzed bytes to paths.
 */
#include "fuzz/scratch.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace orvanta::fuzz {
namespace {

std::vector<std::string>& ScratchDirs() {
  // Never destroyed, so the list is still valid when RemoveScratchDirs runs at exit.
  static auto* const dirs = new std::vector<std::string>;
  return *dirs;
}

void RemoveScratchDirs() {
  for (const std::string& dir : ScratchDirs()) {
    // Errors are swallowed, so one directory that cannot be removed does not stop the rest.
    std::error_code error;
    std::filesystem::remove_all(dir, error);
  }
}

}  // namespace

std::string MakeScratchDir(const std::string& name, bool in_memory) {
  const std::filesystem::path base =
      in_memory && std::filesystem::is_directory("/dev/shm")
          ? std::filesystem::path("/dev/shm")
          : std::filesystem::temp_directory_path();
  std::string dir = (base / ("orv_fuzz_" + name + ".XXXXXX")).string();
  // mkdtemp fills in the trailing XXXXXX in place and creates the directory.
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  static std::once_flag once;
  // Registers the cleanup once, however many directories are made.
  std::call_once(once, [] { std::atexit(RemoveScratchDirs); });
  ScratchDirs().push_back(dir);
  return dir;
}

std::string FuzzedPath(const std::string& scratch, const uint8_t* data,
                       size_t size) {
  std::string path(reinterpret_cast<const char*>(data), size);
  if (!path.empty() && path[0] != '/' && path.find('/') != std::string::npos) {
    path = scratch + "/" + path;
  }
  return path;
}

}  // namespace orvanta::fuzz
