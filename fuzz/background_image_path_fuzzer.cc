// A replacement background path as the host sets it in the effects
// configuration, checked before any graph reads it: an embedded entry, or a
// regular file that stays inside the allowed directory. Whatever it
// accepts is checked again here by other means: an embedded name must be
// the base name of a table entry, and a disk path must resolve to a regular
// file inside the allowed directory; never to the marker file beside it,
// reached through a link inside it, nor to the directory itself. Relative paths
// with a directory part are taken under the scratch directory that holds both,
// so that the fuzzer can reach them.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "absl/strings/match.h"
#include "effects_pipeline/effects/background_image_path.h"
#include "util/embedded/embedded_files.h"
#include "effects_pipeline/utils/resource_loader.h"
#include "fuzz/quiet_logs.h"
#include "fuzz/scratch.h"

namespace {

constexpr char kOutside[] = "outside the allowed directory";

const FileToc kToc[] = {
    {"beach.png", "png", 3, {}},
    {"images/lake.png", "png", 3, {}},
    {nullptr, nullptr, 0, {}},
};

struct Setup {
  std::string scratch;
  std::string allowed;  // Ends in "/".
};

const Setup& GetSetup() {
  static const Setup* const setup = [] {
    auto* s = new Setup;
    const std::string dir = orvanta::fuzz::MakeScratchDir("background");
    s->scratch = dir;
    s->allowed = dir + "/allowed/";
    std::filesystem::create_directories(dir + "/allowed/sub");
    std::filesystem::create_directory(dir + "/allowed_other");
    std::ofstream(dir + "/allowed/bg.png") << "inside";
    std::ofstream(dir + "/allowed/sub/bg.png") << "inside";
    std::ofstream(dir + "/allowed_other/bg.png") << kOutside;
    std::ofstream(dir + "/secret") << kOutside;
    std::filesystem::create_symlink("../secret", dir + "/allowed/link");
    std::filesystem::create_symlink("sub/bg.png", dir + "/allowed/link_in");
    std::filesystem::create_symlink("..", dir + "/allowed/up");
    return s;
  }();
  return *setup;
}

std::string Resolve(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> resolved(
      realpath(path.c_str(), nullptr), &free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// Whether an entry of the table has the base name `name`.
bool InToc(const std::string& name) {
  for (const FileToc* entry = kToc; entry->name != nullptr; ++entry) {
    const std::string entry_name(entry->name);
    if (entry_name.substr(entry_name.rfind('/') + 1) == name) return true;
  }
  return false;
}

[[noreturn]] void Fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "Accepted %s: \"%s\"\n", what, path.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  GetSetup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Setup& setup = GetSetup();
  const std::string path = orvanta::fuzz::FuzzedPath(setup.scratch, data, size);
  if (!quelvin::CheckBackgroundImagePath(path, setup.allowed, kToc).ok()) {
    return 0;
  }
  if (absl::StartsWith(path, quelvin::kEmbeddedResourceDir)) {
    const std::string name = path.substr(quelvin::kEmbeddedResourceDir.size());
    if (name.find('/') != std::string::npos) {
      Fail("an embedded path with a directory part", path);
    }
    if (!InToc(name)) Fail("an embedded path outside the table", path);
    return 0;
  }
  if (path.find('\0') != std::string::npos) Fail("a path with a NUL", path);
  const std::string resolved = Resolve(path);
  const std::string allowed = Resolve(setup.allowed) + "/";
  struct stat st;
  if (resolved.empty() || !absl::StartsWith(resolved, allowed) ||
      stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Fail("a path that is no regular file inside the allowed directory", path);
  }
  std::ifstream file(resolved);
  std::string contents((std::istreambuf_iterator<char>(file)),
                       std::istreambuf_iterator<char>());
  if (contents == kOutside) Fail("a file outside the allowed directory", path);
  return 0;
}
