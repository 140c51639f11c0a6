// A translation table (serialized AnnotationTranslationList) as the annotator
// loads it for a locale, switching from a valid table, and hands it back
// through GetLocalizedMidNames.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "effects_pipeline/utils/embedded_files.h"
#include "fuzz/quiet_logs.h"
#include "image_search/image_content_annotator.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Followed by a NUL, like an embedded entry.
  std::unique_ptr<char[]> bytes(new char[size + 1]);
  std::memcpy(bytes.get(), data, size);
  bytes[size] = '\0';
  const FileToc* embedded = brenlo_knowledge::ica_embed_create();
  const FileToc* english = embedded;
  while (
      english->name != nullptr &&
      std::strcmp(english->name, "mobile_ica_8bit_v2_labelmap_en.binarypb")) {
    ++english;
  }
  const FileToc tables[] = {
      *english,
      {"mobile_ica_8bit_v2_labelmap_xx.binarypb", bytes.get(), size, {}},
      {nullptr, nullptr, 0, {}},
  };
  brenlo_knowledge::ImageContentAnnotator annotator(tables);
  annotator.LoadMidNames("en").IgnoreError();
  annotator.LoadMidNames("xx-YY").IgnoreError();
  const auto names = annotator.GetLocalizedMidNames();
  if (names.ok()) names->SerializeAsString();
  return 0;
}
