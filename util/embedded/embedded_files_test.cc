/*
 * Checks that only paths starting with the exact, case-sensitive "embedded:" prefix count as
 * embedded, and that Get returns null for every path.
 */
#include "util/embedded/embedded_files.h"

#include "gtest/gtest.h"

namespace research::nubrix::api {
namespace {

TEST(EmbeddedFilesTest, RecognisesOnlyTheExactPrefix) {
  for (const auto& [path, embedded] :
       std::vector<std::pair<const char*, bool>>{
           {"embedded:", true},
           {"embedded:model.tflite", true},
           {"embedded", false},
           {"Embedded:x", false},
           {"/embedded:x", false},
           {"", false},
       }) {
    EXPECT_EQ(EmbeddedFiles::IsEmbeddedPath(path), embedded) << path;
    // Nothing registers entries, so nothing is found.
    EXPECT_EQ(EmbeddedFiles::Get(path), nullptr) << path;
  }
}

}  // namespace
}  // namespace research::nubrix::api
