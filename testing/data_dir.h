#ifndef TESTING_DATA_DIR_H_
#define TESTING_DATA_DIR_H_

#include <string>

#include "absl/strings/string_view.h"

namespace orvanta::testdata {

// The repository root: $ORV_SOURCE_DIR when set (orv_test sets it for CTest),
// else the source tree the test was built from.
std::string SourceDir();

// The repository's data/ folder: public models under models/, photographs
// under images/, each listed in its SHA256SUMS.
std::string DataDir();

// `relative` under SourceDir() and DataDir().
std::string SourcePath(absl::string_view relative);
std::string DataPath(absl::string_view relative);

// The whole file, or an empty string when it cannot be read.
std::string ReadFileOrEmpty(const std::string& path);

}  // namespace orvanta::testdata

#endif  // TESTING_DATA_DIR_H_
