#include "image_search/image_content_annotator.h"

#include <avif/avif.h>
#include <webp/decode.h>
// libjpeg's headers need the standard types first.
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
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
  // Divides rather than multiplies: declared sizes reach 2^32 per side.
  if (width <= 0 || height <= 0 ||
      width > ImageContentAnnotator::kMaxDecodedPixels / height) {
    return absl::InvalidArgumentError(
        absl::StrCat("Decoded image of ", width, "x", height,
                     " pixels is empty or too large."));
  }
  return absl::OkStatus();
}

// See CheckJpegSize.
constexpr int64_t kMaxPixelsPerJpegByte = 512;

absl::Status DecodeError() {
  return absl::InvalidArgumentError("Could not decode image.");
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
    return DecodeError();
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
  if (avifImageYUVToRGB(image, &out) != AVIF_RESULT_OK) return DecodeError();
  return rgb;
}

uint32_t Be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t Be32(const uint8_t* p) { return (Be16(p) << 16) | Be16(p + 2); }
uint32_t Le16(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8); }
int32_t Le32(const uint8_t* p) {
  return static_cast<int32_t>(Le16(p) | (Le16(p + 2) << 16));
}

absl::Status CheckPngSize(const uint8_t* p, size_t size) {
  if (size < 24) return absl::OkStatus();
  return CheckDecodedSize(Be32(p + 16), Be32(p + 20));
}

absl::Status CheckBmpSize(const uint8_t* p, size_t size) {
  if (size < 26) return absl::OkStatus();
  // OS/2 bitmaps have a 12-byte header with 16-bit sizes.
  if (Le32(p + 14) == 12) return CheckDecodedSize(Le16(p + 18), Le16(p + 20));
  const int64_t height = Le32(p + 22);
  return CheckDecodedSize(Le32(p + 18), height < 0 ? -height : height);
}

absl::Status CheckJpegSize(const uint8_t* p, size_t size) {
  // Walks the marker segments to the first start-of-frame. Like the decoder,
  // skips stray bytes between segments, so they cannot hide the frame.
  for (size_t i = 2; i + 9 <= size;) {
    if (p[i] != 0xFF || p[i + 1] == 0xFF || p[i + 1] == 0x00) {
      ++i;
      continue;
    }
    const uint8_t marker = p[i + 1];
    if (marker == 0xDA) break;  // a scan before any frame does not decode
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      i += 2;  // no segment
      continue;
    }
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
                     marker != 0xC8 && marker != 0xCC;
    if (sof) {
      const int64_t width = Be16(p + i + 7);
      const int64_t height = Be16(p + i + 5);
      RETURN_IF_ERROR(CheckDecodedSize(width, height));
      // Huffman-coded data spends at least one bit on every 8x8 block of
      // every component, so a complete file holds at least one byte per
      // 512 pixels. Fewer bytes means data that ends early; the decoder
      // would still allocate the declared size first. Arithmetic-coded
      // frames (0xC9 and up) have no such floor.
      if (marker < 0xC9 && width * height > kMaxPixelsPerJpegByte * int64_t(size)) {
        return DecodeError();
      }
      return absl::OkStatus();
    }
    i += 2 + Be16(p + i + 2);
  }
  return absl::OkStatus();
}

// libjpeg's error manager that records a premature end of the data instead
// of printing it, and turns errors into a jump back to the caller.
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  bool ended_early = false;
};

// Runs libjpeg's entropy decoder over the whole file (scaled to 1/8, which
// skips nearly all other work) and refuses a file whose data ends before its
// last scanline: libjpeg, and so OpenCV, would silently fill the rest of
// such an image with gray.
absl::Status CheckJpegComplete(const uint8_t* p, size_t size) {
  jpeg_decompress_struct info;
  JpegErrors errors;
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = [](j_common_ptr common) {
    std::longjmp(reinterpret_cast<JpegErrors*>(common->err)->jump, 1);
  };
  errors.manager.emit_message = [](j_common_ptr common, int level) {
    auto* errors = reinterpret_cast<JpegErrors*>(common->err);
    if (level < 0 && errors->manager.msg_code == JWRN_JPEG_EOF) {
      errors->ended_early = true;
    }
  };
  jpeg_create_decompress(&info);
  // Locals changed after setjmp are not read after the jump.
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return DecodeError();
  }
  jpeg_mem_src(&info, p, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  info.scale_num = 1;
  info.scale_denom = 8;
  info.dct_method = JDCT_IFAST;
  info.do_fancy_upsampling = FALSE;
  if (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_RGB) {
    info.out_color_space = JCS_GRAYSCALE;  // one channel to convert
  }
  jpeg_start_decompress(&info);
  // From libjpeg's pool: a jump must not skip a destructor.
  JSAMPARRAY row = (*info.mem->alloc_sarray)(
      reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
      info.output_width * info.output_components, 1);
  while (info.output_scanline < info.output_height && !errors.ended_early) {
    jpeg_read_scanlines(&info, row, 1);
  }
  const bool ended_early = errors.ended_early;
  jpeg_destroy_decompress(&info);
  return ended_early ? DecodeError() : absl::OkStatus();
}

absl::Status CheckWebpSize(const uint8_t* p, size_t size) {
  int width = 0;
  int height = 0;
  if (!WebPGetInfo(p, size, &width, &height)) return DecodeError();
  return CheckDecodedSize(width, height);
}

// The size of the first image of a TIFF or BigTIFF file, the one the decoder
// reads, from its first directory. Without a readable size the decoder fails
// too.
absl::Status CheckTiffSize(const uint8_t* p, size_t size) {
  const bool big_endian = p[0] == 'M';
  // An unsigned field of `n` bytes at `offset`, or nullopt past the end.
  auto read = [&](uint64_t offset, int n) -> std::optional<uint64_t> {
    if (offset > size || size - offset < static_cast<uint64_t>(n)) {
      return std::nullopt;
    }
    uint64_t value = 0;
    for (int i = 0; i < n; ++i) {
      const int shift = 8 * (big_endian ? n - 1 - i : i);
      value |= uint64_t{p[offset + i]} << shift;
    }
    return value;
  };
  const bool bigtiff = read(2, 2) == 43;
  // Classic: directory offset at 4, 2-byte entry count, 12-byte entries with
  // the value at 8. BigTIFF: offset at 8, 8-byte count, 20-byte entries with
  // the value at 12.
  const int count_size = bigtiff ? 8 : 2;
  const int entry_size = bigtiff ? 20 : 12;
  const int value_at = bigtiff ? 12 : 8;
  const std::optional<uint64_t> directory =
      bigtiff ? read(8, 8) : read(4, 4);
  const std::optional<uint64_t> count =
      directory ? read(*directory, count_size) : std::nullopt;
  if (!count) return DecodeError();
  std::optional<int64_t> width;
  std::optional<int64_t> length;
  for (uint64_t i = 0; i < *count; ++i) {
    const uint64_t entry = *directory + count_size + i * entry_size;
    const std::optional<uint64_t> tag = read(entry, 2);
    const std::optional<uint64_t> type = read(entry + 2, 2);
    if (!tag || !type) break;
    if (*tag != 256 && *tag != 257) continue;
    // BYTE, SHORT, LONG and LONG8, and their signed forms; the first value
    // sits left-justified in the value field.
    int n = 0;
    bool is_signed = false;
    switch (*type) {
      case 6: is_signed = true; [[fallthrough]];
      case 1: n = 1; break;
      case 8: is_signed = true; [[fallthrough]];
      case 3: n = 2; break;
      case 9: is_signed = true; [[fallthrough]];
      case 4: n = 4; break;
      case 17: is_signed = true; [[fallthrough]];
      case 16: n = bigtiff ? 8 : 0; break;
    }
    const std::optional<uint64_t> raw =
        n > 0 ? read(entry + value_at, n) : std::nullopt;
    if (!raw) return DecodeError();
    constexpr uint64_t kTooLarge = ImageContentAnnotator::kMaxDecodedPixels + 1;
    const bool negative = is_signed && ((*raw >> (8 * n - 1)) & 1);
    const int64_t value =
        negative ? -1 : static_cast<int64_t>(std::min(*raw, kTooLarge));
    std::optional<int64_t>& field = *tag == 256 ? width : length;
    if (!field) field = value;  // the decoder ignores repeated tags
  }
  if (!width || !length) return DecodeError();
  return CheckDecodedSize(*width, *length);
}

// The next decimal number of a PNM or PAM header,
// after white space and "#" comments, saturated above the pixel cap;
// nullopt when something else comes first. Advances `*at` past it.
std::optional<int64_t> ReadHeaderNumber(const uint8_t* p, size_t size,
                                        size_t* at) {
  size_t i = *at;
  while (i < size && !std::isdigit(p[i])) {
    if (p[i] == '#') {
      while (i < size && p[i] != '\n' && p[i] != '\r') ++i;
    } else if (std::isspace(p[i])) {
      ++i;
    } else {
      return std::nullopt;
    }
  }
  if (i == size) return std::nullopt;
  int64_t value = 0;
  for (; i < size && std::isdigit(p[i]); ++i) {
    value = std::min(value * 10 + (p[i] - '0'),
                     ImageContentAnnotator::kMaxDecodedPixels + 1);
  }
  *at = i;
  return value;
}

// PNM (P1 to P6): width and height follow the magic.
absl::Status CheckPnmSize(const uint8_t* p, size_t size) {
  size_t at = 2;
  const std::optional<int64_t> width = ReadHeaderNumber(p, size, &at);
  const std::optional<int64_t> height =
      width ? ReadHeaderNumber(p, size, &at) : std::nullopt;
  if (!height) return DecodeError();
  return CheckDecodedSize(*width, *height);
}

// PAM (P7): "WIDTH n" and "HEIGHT n" lines before "ENDHDR".
absl::Status CheckPamSize(const uint8_t* p, size_t size) {
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  size_t at = 2;
  while (at < size) {
    while (at < size && std::isspace(p[at])) ++at;
    const size_t start = at;
    while (at < size && !std::isspace(p[at])) ++at;
    const std::string_view word(reinterpret_cast<const char*>(p + start),
                                at - start);
    if (word == "ENDHDR") break;
    if (word == "WIDTH" || word == "HEIGHT") {
      (word == "WIDTH" ? width : height) = ReadHeaderNumber(p, size, &at);
    }
    while (at < size && p[at] != '\n') ++at;  // the rest of the line
  }
  if (!width || !height) return DecodeError();
  return CheckDecodedSize(*width, *height);
}

// A JPEG 2000 codestream: the image area of its SIZ segment, which must
// follow the start-of-codestream marker. More than four components is more
// than the decoder converts.
absl::Status CheckJpeg2000CodestreamSize(const uint8_t* p, size_t size) {
  if (size < 42 || Be16(p) != 0xFF4F || Be16(p + 2) != 0xFF51) {
    return DecodeError();
  }
  const uint8_t* siz = p + 2;
  const int64_t x = Be32(siz + 6), y = Be32(siz + 10);
  const int64_t x0 = Be32(siz + 14), y0 = Be32(siz + 18);
  if (Be16(siz + 38) > 4) return DecodeError();
  return CheckDecodedSize(x - x0, y - y0);
}

// A JP2 file: its contiguous-codestream box ("jp2c") among the top-level
// boxes.
absl::Status CheckJp2Size(const uint8_t* p, size_t size) {
  for (size_t at = 0; size - at >= 8;) {
    uint64_t length = Be32(p + at);
    size_t header = 8;
    if (length == 1) {
      if (size - at < 16) break;
      length = (uint64_t{Be32(p + at + 8)} << 32) | Be32(p + at + 12);
      header = 16;
    } else if (length == 0) {
      length = size - at;
    }
    if (std::memcmp(p + at + 4, "jp2c", 4) == 0) {
      return CheckJpeg2000CodestreamSize(p + at + header, size - at - header);
    }
    if (length < header || length > size - at) break;
    at += length;
  }
  return DecodeError();
}

absl::Status UnsupportedFormat() {
  return absl::InvalidArgumentError("Unsupported image format.");
}

// Checks the size that the header declares before the decoder allocates for
// it. Only formats that cv::imdecode decodes from memory pass: its other
// decoders (OpenEXR, Radiance, PFM, Sun raster, DICOM) first copy the bytes
// to a temporary file, and host data is never written to disk.
absl::Status CheckDeclaredSize(const uint8_t* p, size_t size) {
  auto starts_with = [&](std::string_view prefix, size_t at = 0) {
    return size >= at + prefix.size() &&
           std::memcmp(p + at, prefix.data(), prefix.size()) == 0;
  };
  using namespace std::string_view_literals;
  // OpenCV tries the DICOM signature on any file that the decoder of its
  // leading bytes refuses, a JPEG-like one included.
  if (starts_with("DICM"sv, 128)) return UnsupportedFormat();
  if (starts_with("\x89PNG\r\n\x1a\n"sv)) return CheckPngSize(p, size);
  if (starts_with("BM"sv)) return CheckBmpSize(p, size);
  if (starts_with("\xFF\xD8"sv)) return CheckJpegSize(p, size);
  if (starts_with("RIFF"sv) && starts_with("WEBP"sv, 8)) {
    return CheckWebpSize(p, size);
  }
  if (starts_with("II*\0"sv) || starts_with("MM\0*"sv) ||
      starts_with("II+\0"sv) || starts_with("MM\0+"sv)) {
    return CheckTiffSize(p, size);
  }
  if (size >= 3 && p[0] == 'P' && std::isspace(p[2])) {
    if (p[1] >= '1' && p[1] <= '6') return CheckPnmSize(p, size);
    if (p[1] == '7') return CheckPamSize(p, size);
  }
  if (starts_with("\xFF\x4F\xFF\x51"sv)) {
    return CheckJpeg2000CodestreamSize(p, size);
  }
  if (starts_with("\0\0\0\x0CjP  \r\n\x87\n"sv)) return CheckJp2Size(p, size);
  return UnsupportedFormat();
}

absl::StatusOr<cv::Mat> DecodeWithOpenCv(const uint8_t* bytes, int size) {
  RETURN_IF_ERROR(CheckDeclaredSize(bytes, size));
  if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
    RETURN_IF_ERROR(CheckJpegComplete(bytes, size));
  }
  // imdecode does not write through its input.
  const cv::Mat encoded(1, size, CV_8UC1, const_cast<uint8_t*>(bytes));
  cv::Mat image = cv::imdecode(encoded, cv::IMREAD_COLOR);
  if (image.empty()) return DecodeError();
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
    return DecodeError();
  }
  cv::Mat rgb;
  try {
    ASSIGN_OR_RETURN(rgb, IsAvif(bytes, size) ? DecodeAvif(bytes, size)
                                              : DecodeWithOpenCv(bytes, size));
  } catch (const cv::Exception&) {
    // OpenCV reports some malformed files by throwing.
    return DecodeError();
  }
  return Annotate(rgb.data, rgb.cols, rgb.rows, static_cast<int>(rgb.step[0]));
}

absl::StatusOr<AnnotationTranslationList>
ImageContentAnnotator::GetLocalizedMidNames() const {
  return translations_;
}

}  // namespace brenlo_knowledge
