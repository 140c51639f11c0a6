// A translation table (serialized AnnotationTranslationList) as the annotator
// loads it for a locale, switching from a valid table, and hands it back
// through GetLocalizedMidNames.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "util/embedded/embedded_files.h"
#include "fuzz/quiet_logs.h"
#include "image_search/image_content_annotator.h"

namespace {

// A small valid table loaded first; the embedded ones are large enough to
// make every input slow.
const std::string& ValidTable() {
  static const std::string* const table = [] {
    brenlo_knowledge::AnnotationTranslationList list;
    auto* cat = list.add_translation();
    cat->set_mid("/m/01yrx");
    cat->add_name("cat");
    cat->add_name("house cat");
    auto* dog = list.add_translation();
    dog->set_mid("/m/0bt9lr");
    dog->add_name("dog");
    return new std::string(list.SerializeAsString());
  }();
  return *table;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  ValidTable();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Followed by a NUL, like an embedded entry.
  std::unique_ptr<char[]> bytes(new char[size + 1]);
  std::memcpy(bytes.get(), data, size);
  bytes[size] = '\0';
  const std::string& valid = ValidTable();
  const FileToc tables[] = {
      {"mobile_ica_8bit_v2_labelmap_en.binarypb",
       valid.data(),
       valid.size(),
       {}},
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
