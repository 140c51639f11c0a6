// A resource path as a graph configuration names it: served from the
// embedded table (deciphering ".obf" entries) or read from disk, but only
// under the allowed directory. A file beside that directory, and a link
// inside it that points out, hold a marker that must never be read.
// Relative paths with a directory part are taken under the scratch
// directory that holds both (see FuzzedPath).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "util/embedded/embedded_files.h"
#include "effects_pipeline/utils/obfuscator.h"
#include "effects_pipeline/utils/resource_loader.h"
#include "fuzz/quiet_logs.h"
#include "fuzz/scratch.h"

namespace {

constexpr char kOutside[] = "outside the allowed directory";

struct Setup {
  std::string scratch;
  std::string ciphertext;
  std::vector<FileToc> toc;
  std::unique_ptr<quelvin::EmbeddedResources> resources;
};

Setup& GetSetup() {
  static Setup* const setup = [] {
    auto* s = new Setup;
    const std::string dir = orvanta::fuzz::MakeScratchDir("paths");
    s->scratch = dir;
    std::filesystem::create_directory(dir + "/allowed");
    std::ofstream(dir + "/allowed/bg.png") << "inside";
    std::ofstream(dir + "/secret") << kOutside;
    std::filesystem::create_symlink("../secret", dir + "/allowed/link");
    const std::unique_ptr<quelvin::Obfuscator> obfuscator =
        quelvin::Obfuscator::Create();
    if (obfuscator == nullptr ||
        !obfuscator->Obfuscate("model", &s->ciphertext)) {
      std::abort();
    }
    s->toc = {
        {"quelvin/ml/graph.textpbt", "node {}", 7, {}},
        {"model.tflite.obf", s->ciphertext.data(), s->ciphertext.size(), {}},
        {nullptr, nullptr, 0, {}},
    };
    s->resources = std::make_unique<quelvin::EmbeddedResources>(
        s->toc.data(), std::vector<std::string>{dir + "/allowed"});
    return s;
  }();
  return *setup;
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
  std::string contents;
  if (setup.resources->Load(path, &contents).ok() && contents == kOutside) {
    std::fprintf(stderr, "Read a file outside the allowed directory.\n");
    std::abort();
  }
  std::string token;
  setup.resources->Hash(path, &token).IgnoreError();
  setup.resources->GetTocEntry(path);
  return 0;
}
