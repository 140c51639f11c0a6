/*
 * Resolves repository and data paths from the environment or the build, and reads whole files.
 */
#include "testing/data_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "absl/strings/str_cat.h"

namespace orvanta::testdata {

std::string SourceDir() {
  const char* source = std::getenv("ORV_SOURCE_DIR");
  // An unset or empty ORV_SOURCE_DIR falls back to the path compiled in.
  return source != nullptr && *source != '\0' ? source : ORV_BUILT_SOURCE_DIR;
}

std::string DataDir() { return absl::StrCat(SourceDir(), "/data"); }

std::string SourcePath(absl::string_view relative) {
  return absl::StrCat(SourceDir(), "/", relative);
}

std::string DataPath(absl::string_view relative) {
  return absl::StrCat(DataDir(), "/", relative);
}

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  // When the open fails, inserting the unopened buffer extracts nothing, so the result is empty.
  contents << in.rdbuf();
  return contents.str();
}

}  // namespace orvanta::testdata
