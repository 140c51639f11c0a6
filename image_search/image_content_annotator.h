#ifndef IMAGE_SEARCH_IMAGE_CONTENT_ANNOTATOR_H_
#define IMAGE_SEARCH_IMAGE_CONTENT_ANNOTATOR_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "util/embedded/embedded_files.h"
#include "image_search/classifier_client.h"
#include "image_search/ica/annotation.pb.h"

namespace brenlo_knowledge {

// The embedded translation tables, one serialized AnnotationTranslationList
// per language, named "mobile_ica_8bit_v2_labelmap_<code>.binarypb". The
// table ends with an all-zero entry that ica_embed_size() does not count.
const FileToc* ica_embed_create();
size_t ica_embed_size();

// Annotates images with the classes of the embedded classifier
// "MobileIca8bitV2" and their names in the loaded locale. Used by one thread
// at a time.
class ImageContentAnnotator {
 public:
  // Largest image, in pixels, that AnnotateEncodedImage decodes.
  static constexpr int64_t kMaxDecodedPixels = int64_t{1} << 26;

  // With the embedded translation tables.
  static std::unique_ptr<ImageContentAnnotator> Create();

  // `translation_tables` is a zero-terminated table that outlives the
  // annotator; null means no tables.
  explicit ImageContentAnnotator(const FileToc* translation_tables);

  absl::Status Initialize(absl::string_view locale, float score_threshold);
  absl::Status LoadModel(float score_threshold);
  // A locale without a table is not an error: the names stay as they were.
  absl::Status LoadMidNames(absl::string_view locale);

  // `rgb` holds `height` rows of `width` R, G, B pixels, `line_stride` bytes
  // apart; it is read, not kept.
  absl::StatusOr<AnnotationScoreList> Annotate(const uint8_t* rgb, int width,
                                               int height, int line_stride);
  // `bytes` is one complete JPEG, PNG, WebP, TIFF, BMP or AVIF file.
  absl::StatusOr<AnnotationScoreList> AnnotateEncodedImage(
      const uint8_t* bytes, int size);

  absl::StatusOr<AnnotationTranslationList> GetLocalizedMidNames() const;

 private:
  const FileToc* translation_tables_;  // not owned
  std::unique_ptr<optarin::ClassifierClient> classifier_;
  std::map<std::string, std::vector<std::string>> names_;
  AnnotationTranslationList translations_;
};

}  // namespace brenlo_knowledge

#endif  // IMAGE_SEARCH_IMAGE_CONTENT_ANNOTATOR_H_
