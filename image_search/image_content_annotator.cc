#include "image_search/image_content_annotator.h"

#include <avif/avif.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "compat/log/log.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "image_search/task/vision/utils/frame_buffer_common_utils.h"
#include "util/task/status_macros.h"

namespace brenlo_knowledge {
namespace {

constexpr char kIcaModel[] = "MobileIca8bitV2";
constexpr char kLabelMapPrefix[] = "mobile_ica_8bit_v2_labelmap_";
constexpr char kLabelMapSuffix[] = ".binarypb";

// The table code of a locale: its language subtag, lower-cased, with the
// legacy codes the tables are named by.
std::string TableCode(absl::string_view locale) {
  std::string code = absl::AsciiStrToLower(
      locale.substr(0, std::min(locale.find_first_of("-_"), locale.size())));
  if (code == "id") return "in";
  if (code == "no") return "nb";
  return code;
}

int Confidence(float score) {
  const float scaled = 255.0f * score;
  if (!(scaled > 0.0f)) return 0;  // also NaN
  if (scaled >= 255.0f) return 255;
  return static_cast<int>(scaled);
}

absl::Status CheckDecodedSize(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0 ||
      width * height > ImageContentAnnotator::kMaxDecodedPixels) {
    return absl::InvalidArgumentError(
        absl::StrCat("Decoded image of ", width, "x", height,
                     " pixels is empty or too large."));
  }
  return absl::OkStatus();
}

bool IsAvif(const uint8_t* bytes, int size) {
  avifROData data{bytes, static_cast<size_t>(size)};
  return avifPeekCompatibleFileType(&data) == AVIF_TRUE;
}

// Decodes to tightly packed RGB.
absl::StatusOr<cv::Mat> DecodeAvif(const uint8_t* bytes, int size) {
  std::unique_ptr<avifDecoder, void (*)(avifDecoder*)> decoder(
      avifDecoderCreate(), avifDecoderDestroy);
  if (decoder == nullptr) return absl::InternalError("Out of memory.");
  decoder->imageSizeLimit =
      static_cast<uint32_t>(ImageContentAnnotator::kMaxDecodedPixels);
  decoder->strictFlags = AVIF_STRICT_DISABLED;
  if (avifDecoderSetIOMemory(decoder.get(), bytes, size) != AVIF_RESULT_OK ||
      avifDecoderParse(decoder.get()) != AVIF_RESULT_OK ||
      avifDecoderNextImage(decoder.get()) != AVIF_RESULT_OK) {
    return absl::InvalidArgumentError("Could not decode image.");
  }
  const avifImage* image = decoder->image;
  RETURN_IF_ERROR(CheckDecodedSize(image->width, image->height));
  cv::Mat rgb(static_cast<int>(image->height), static_cast<int>(image->width),
              CV_8UC3);
  avifRGBImage out;
  avifRGBImageSetDefaults(&out, image);
  out.format = AVIF_RGB_FORMAT_RGB;
  out.depth = 8;
  out.pixels = rgb.data;
  out.rowBytes = static_cast<uint32_t>(rgb.step[0]);
  if (avifImageYUVToRGB(image, &out) != AVIF_RESULT_OK) {
    return absl::InvalidArgumentError("Could not decode image.");
  }
  return rgb;
}

uint32_t Be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t Be32(const uint8_t* p) { return (Be16(p) << 16) | Be16(p + 2); }
int32_t Le32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | (uint32_t{p[1]} << 8) |
                              (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24));
}

// Checks the size that PNG, BMP and JPEG headers declare before the decoder
// allocates for it. Other formats are checked by OpenCV's own limit and after
// decoding.
absl::Status CheckDeclaredSize(const uint8_t* p, int size) {
  if (size >= 24 && std::memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0) {
    return CheckDecodedSize(Be32(p + 16), Be32(p + 20));
  }
  if (size >= 26 && p[0] == 'B' && p[1] == 'M') {
    const int64_t height = Le32(p + 22);
    return CheckDecodedSize(Le32(p + 18), height < 0 ? -height : height);
  }
  if (size >= 4 && p[0] == 0xFF && p[1] == 0xD8) {
    // Walk the marker segments to the first start-of-frame.
    for (int i = 2; i + 9 <= size;) {
      if (p[i] != 0xFF) break;
      const uint8_t marker = p[i + 1];
      if (marker == 0xFF) {
        ++i;
        continue;
      }
      const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
                       marker != 0xC8 && marker != 0xCC;
      if (sof) return CheckDecodedSize(Be16(p + i + 7), Be16(p + i + 5));
      i += 2 + static_cast<int>(Be16(p + i + 2));
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<cv::Mat> DecodeWithOpenCv(const uint8_t* bytes, int size) {
  RETURN_IF_ERROR(CheckDeclaredSize(bytes, size));
  // imdecode does not write through its input.
  const cv::Mat encoded(1, size, CV_8UC1, const_cast<uint8_t*>(bytes));
  cv::Mat image = cv::imdecode(encoded, cv::IMREAD_COLOR);
  if (image.empty()) return absl::InvalidArgumentError("Could not decode image.");
  RETURN_IF_ERROR(CheckDecodedSize(image.cols, image.rows));
  cv::cvtColor(image, image, cv::COLOR_BGR2RGB);
  return image;
}

}  // namespace

std::unique_ptr<ImageContentAnnotator> ImageContentAnnotator::Create() {
  return std::make_unique<ImageContentAnnotator>(ica_embed_create());
}

ImageContentAnnotator::ImageContentAnnotator(const FileToc* translation_tables)
    : translation_tables_(translation_tables) {}

absl::Status ImageContentAnnotator::Initialize(absl::string_view locale,
                                               float score_threshold) {
  RETURN_IF_ERROR(LoadModel(score_threshold));
  RETURN_IF_ERROR(LoadMidNames(locale));
  return absl::OkStatus();
}

absl::Status ImageContentAnnotator::LoadModel(float score_threshold) {
  optarin::ClassifierClientOptions options;
  options.set_classifier_client_name(kIcaModel);
  options.set_score_threshold(score_threshold);
  ASSIGN_OR_RETURN(
      std::unique_ptr<optarin::ClassifierClient> classifier,
      optarin::ClassifierClient::CreateFromOptions(
          options, std::make_unique<tflite::ops::builtin::BuiltinOpResolver>()));
  classifier_ = std::move(classifier);
  return absl::OkStatus();
}

absl::Status ImageContentAnnotator::LoadMidNames(absl::string_view locale) {
  const std::string code = TableCode(locale);
  const std::string name = absl::StrCat(kLabelMapPrefix, code, kLabelMapSuffix);
  LOG(INFO) << "Loading " << name;
  const FileToc* entry = translation_tables_;
  while (entry != nullptr && entry->name != nullptr && name != entry->name) {
    ++entry;
  }
  if (code.empty() || entry == nullptr || entry->name == nullptr) {
    LOG(INFO) << "No translation found for locale '" << code << "'.";
    return absl::OkStatus();
  }
  AnnotationTranslationList list;
  if (entry->size > static_cast<uint64_t>(INT32_MAX) ||
      !list.ParseFromArray(entry->data, static_cast<int>(entry->size))) {
    return absl::InternalError("Couldn't parse translation file.");
  }
  // Checked whole before merging, so a bad table leaves the names untouched.
  for (const auto& translation : list.translation()) {
    if (translation.name_size() == 0) {
      return absl::InternalError(
          absl::StrCat("Missing name for mid ", translation.mid()));
    }
  }
  for (const auto& translation : list.translation()) {
    names_[translation.mid()].assign(translation.name().begin(),
                                     translation.name().end());
  }
  translations_ = std::move(list);
  return absl::OkStatus();
}

absl::StatusOr<AnnotationScoreList> ImageContentAnnotator::Annotate(
    const uint8_t* rgb, int width, int height, int line_stride) {
  if (classifier_ == nullptr) {
    return absl::FailedPreconditionError("The annotator is not initialized.");
  }
  if (rgb == nullptr || width <= 0 || height <= 0 ||
      int64_t{width} * 3 > line_stride ||
      // The image code indexes pixels with int offsets.
      int64_t{line_stride} * height > INT32_MAX) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Invalid RGB image: ", width, "x", height, ", line stride ",
        line_stride, rgb == nullptr ? ", no pixels." : "."));
  }
  std::unique_ptr<tflite::task::vision::FrameBuffer> frame =
      tflite::task::vision::CreateFromRgbRawBuffer(
          rgb, {width, height},
          tflite::task::vision::FrameBuffer::Orientation::kTopLeft,
          absl::Now(), {line_stride, 3});
  ASSIGN_OR_RETURN(optarin::ClassificationResult result,
                   classifier_->Classify(*frame));
  AnnotationScoreList annotations;
  for (const auto& classifications : result.classifications()) {
    for (const auto& c : classifications.classes()) {
      AnnotationScoreList::AnnotationScore* score =
          annotations.add_annotation();
      score->set_id(c.index());
      score->set_confidence(Confidence(c.score()));
      score->set_mid(c.class_name());
      const auto it = names_.find(c.class_name());
      if (it != names_.end() && !it->second.empty()) {
        score->set_name(it->second.front());
      }
    }
  }
  return annotations;
}

absl::StatusOr<AnnotationScoreList> ImageContentAnnotator::AnnotateEncodedImage(
    const uint8_t* bytes, int size) {
  if (bytes == nullptr || size <= 0) {
    return absl::InvalidArgumentError("Could not decode image.");
  }
  cv::Mat rgb;
  try {
    ASSIGN_OR_RETURN(rgb, IsAvif(bytes, size) ? DecodeAvif(bytes, size)
                                              : DecodeWithOpenCv(bytes, size));
  } catch (const cv::Exception&) {
    // OpenCV reports some malformed files by throwing.
    return absl::InvalidArgumentError("Could not decode image.");
  }
  return Annotate(rgb.data, rgb.cols, rgb.rows, static_cast<int>(rgb.step[0]));
}

absl::StatusOr<AnnotationTranslationList>
ImageContentAnnotator::GetLocalizedMidNames() const {
  return translations_;
}

}  // namespace brenlo_knowledge
