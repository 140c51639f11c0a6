/*
 * Exposes ImageContentAnnotator through C entry points. A handle struct owns the annotator. Each
 * entry point first checks the handle, then runs the C++ call inside NoThrow. A successful result
 * is serialized into a new[] buffer that the host releases with DeleteAnnoteImageResult. *output
 * and *output_size are written only when the result is ok and both pointers are non-null.
 */
#include "image_search/image_content_annotator_c.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "image_search/image_content_annotator.h"

// Owns the annotator, so DestroyImageContentAnnotator's delete also destroys it.
struct ImageContentAnnotatorHandle {
  std::unique_ptr<brenlo_knowledge::ImageContentAnnotator> annotator;
};

namespace brenlo_knowledge {
namespace {

constexpr float kScoreThreshold = 0.3f;

// Hands `bytes` to the host in a buffer it frees with DeleteAnnoteImageResult.
bool SerializeStringPb(const std::string& bytes, void** output,
                       int* output_size) {
  // output_size is an int, so a serialized message longer than INT32_MAX bytes is refused rather
  // than truncated.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return false;
  const int n = static_cast<int>(bytes.size());
  // For an empty message, new char[0] still returns a distinct non-null pointer, so an empty score
  // list comes back as a zero-length buffer that must still be freed.
  char* buffer = new char[n];
  if (n > 0) std::memcpy(buffer, bytes.data(), n);
  *output = buffer;
  *output_size = n;
  return true;
}

template <typename Message>
bool Output(const absl::StatusOr<Message>& message, void** output,
            int* output_size) {
  // Every failure returns before writing, so the host's variables keep their old values.
  if (!message.ok() || output == nullptr || output_size == nullptr) {
    return false;
  }
  return SerializeStringPb(message->SerializeAsString(), output, output_size);
}

// The host's process must never see one of our exceptions (bad_alloc from a
// huge image, for one).
template <typename F>
bool NoThrow(F f) {
  try {
    return f();
  } catch (...) {
    return false;
  }
}

}  // namespace
}  // namespace brenlo_knowledge

using brenlo_knowledge::ImageContentAnnotator;
using brenlo_knowledge::NoThrow;
using brenlo_knowledge::Output;

extern "C" {

__attribute__((visibility("default"))) ImageContentAnnotatorHandle*
CreateImageContentAnnotator(void) {
  // Not wrapped in NoThrow because that helper returns bool; a throw from allocation or Create
  // becomes a null handle here.
  try {
    return new ImageContentAnnotatorHandle{ImageContentAnnotator::Create()};
  } catch (...) {
    return nullptr;
  }
}

__attribute__((visibility("default"))) void DestroyImageContentAnnotator(
    ImageContentAnnotatorHandle* annotator) {
  delete annotator;
}

__attribute__((visibility("default"))) bool InitImageContentAnnotator(
    ImageContentAnnotatorHandle* annotator, const char* locale) {
  // locale must be NUL-terminated, since its length comes from strlen.
  if (annotator == nullptr || locale == nullptr) return false;
  return NoThrow([&] {
    return annotator->annotator
        ->Initialize(absl::string_view(locale, std::strlen(locale)),
                     brenlo_knowledge::kScoreThreshold)
        .ok();
  });
}

__attribute__((visibility("default"))) bool AnnotateImage(
    ImageContentAnnotatorHandle* annotator, const unsigned char* rgb_bytes,
    int width, int height, int line_stride, void** output, int* output_size) {
  // The output pointers are checked inside Output, after the annotation has run.
  if (annotator == nullptr) return false;
  return NoThrow([&] {
    return Output(annotator->annotator->Annotate(rgb_bytes, width, height,
                                                 line_stride),
                  output, output_size);
  });
}

__attribute__((visibility("default"))) bool AnnotateEncodedImage(
    ImageContentAnnotatorHandle* annotator, const unsigned char* encoded_bytes,
    int num_bytes, void** output, int* output_size) {
  if (annotator == nullptr) return false;
  return NoThrow([&] {
    return Output(
        annotator->annotator->AnnotateEncodedImage(encoded_bytes, num_bytes),
        output, output_size);
  });
}

__attribute__((visibility("default"))) bool GetLocalizedMidNames(
    ImageContentAnnotatorHandle* annotator, void** output, int* output_size) {
  if (annotator == nullptr) return false;
  return NoThrow([&] {
    return Output(annotator->annotator->GetLocalizedMidNames(), output,
                  output_size);
  });
}

__attribute__((visibility("default"))) void DeleteAnnoteImageResult(
    void* bytes) {
  // delete[] pairs with the new[] in SerializeStringPb; deleting null does nothing.
  delete[] static_cast<char*>(bytes);
}

}  // extern "C"
