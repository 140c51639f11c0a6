/*
 * Loads the embedded MobileIca8bitV2 classifier. A registerer at namespace scope makes the client
 * constructible by its name. InitModelCore looks up the model bytes and the label-map bytes in the
 * embedded-file tables, builds the engine's model from the model bytes with default acceleration,
 * and parses the label map into the client's classification heads.
 */
#include "image_search/mobile_ica_8bit_v2.h"

#include <memory>

#include "absl/strings/string_view.h"
#include "util/task/status_macros.h"

namespace optarin {
namespace {

// Registered from the header that declares the client.
const ClassifierClientRegisterer kRegisterer(
    "MobileIca8bitV2", "image_search/mobile_ica_8bit_v2.h",
    [] { return std::unique_ptr<ClassifierClient>(new MobileIca8bitV2()); });

// The bytes of the first table entry named `name`; empty when absent.
absl::string_view Find(const FileToc* toc, absl::string_view name) {
  // The table ends at the first entry whose name is null, and a null table has no entries. When
  // names repeat, the earliest entry wins.
  for (; toc != nullptr && toc->name != nullptr; ++toc) {
    if (name == toc->name) return absl::string_view(toc->data, toc->size);
  }
  return {};
}

}  // namespace

absl::Status MobileIca8bitV2::InitModelCore() {
  const absl::string_view model = Find(mobile_ica_8bit_v2_tflite_embed_create(),
                                       "mobile_ica_8bit_v2.tflite");
  RETURN_IF_ERROR(engine_->BuildModelFromFlatBuffer(
      model.data(), model.size(), ::acceleration::Acceleration()));
  const absl::string_view label_map =
      Find(mobile_ica_8bit_v2_labelmap_embed_create(),
           "mobile_ica_8bit_v2_labelmap.binarypb");
  ClassifierHeads heads;
  // ParseFromArray takes an int length, hence the cast of the view's size.
  if (!heads.ParseFromArray(label_map.data(),
                            static_cast<int>(label_map.size()))) {
    return absl::InternalError("Could not parse the label map.");
  }
  classification_heads_ = BuildClassificationHeads(heads);
  return absl::OkStatus();
}

}  // namespace optarin
