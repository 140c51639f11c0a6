// A stable delegate's settings file (JSON of the acceleration settings
// table), as the stable inference calculator reads it from the path a graph
// configuration names: parsed, then the loader settings looked up. The
// settings the parser hands out are read whole, as the delegate library may
// read any of them.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "compat/tflite/delegates/tflite_settings_json_parser.h"
#include "compat/tflite/schema/configuration_generated.h"
#include "fuzz/quiet_logs.h"
#include "fuzz/scratch.h"

namespace {

// The settings file, in a directory of our own that only we can write, as
// the parser requires.
const std::string& SettingsPath() {
  // In memory: every input is a file written and read again.
  static const std::string* const path = new std::string(
      orvanta::fuzz::MakeScratchDir("settings", /*in_memory=*/true) +
      "/settings.json");
  return *path;
}

bool WriteSettings(const uint8_t* data, size_t size) {
  // A new file each time: on disk, truncating one makes the file system
  // flush it on close.
  unlink(SettingsPath().c_str());
  const int fd = open(SettingsPath().c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t written = 0;
  while (written < size) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(fd);
  return written == size;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  SettingsPath();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!WriteSettings(data, size)) {
    std::fprintf(stderr, "Cannot write %s\n", SettingsPath().c_str());
    std::abort();
  }
  tflite::delegates::utils::TfLiteSettingsJsonParser parser;
  const tflite::TFLiteSettings* settings = parser.Parse(SettingsPath());
  if (settings == nullptr) return 0;
  // Every field, as a delegate library may read any of them.
  std::unique_ptr<tflite::TFLiteSettingsT> unpacked(settings->UnPack());
  const tflite::StableDelegateLoaderSettings* loader =
      settings->stable_delegate_loader_settings();
  if (loader != nullptr && loader->delegate_path() != nullptr) {
    const std::string path = loader->delegate_path()->str();
    (void)path;
  }
  return 0;
}
