/*
 * Tests ImageContentAnnotator through its public calls: loading localized names from an embedded
 * file table chosen by locale, annotating raw RGB buffers with a given stride, and annotating
 * encoded images. Helper functions build the inputs. Tables and Table assemble serialized name
 * lists and the zero-terminated table the annotator is constructed with. ReadRgb and AnnotateMat
 * feed a test photograph, while EncodeAvif, Put and Tiff produce encoded files or hand-written
 * headers. Most tests construct the annotator with a null table and call Initialize before
 * annotating, and error cases check the exact status code and message.
 */
#include "image_search/image_content_annotator.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <avif/avif.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/data_dir.h"

namespace brenlo_knowledge {
namespace {

using ::testing::HasSubstr;

// A photograph of data/images/ as RGB rows.
cv::Mat ReadRgb(const std::string& name) {
  // IMREAD_COLOR yields three 8-bit channels in BGR order, even for gray or alpha files.
  cv::Mat bgr = cv::imread(orvanta::testdata::DataPath("images/" + name),
                           cv::IMREAD_COLOR);
  cv::Mat rgb;
  // On a failed read bgr is empty and the conversion is skipped, so the caller gets an empty Mat
  // to assert on.
  if (!bgr.empty()) cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

absl::StatusOr<AnnotationScoreList> AnnotateMat(
    ImageContentAnnotator& annotator, const cv::Mat& rgb) {
  // Passes step[0], the bytes per row, as the stride, so a Mat with padded rows is described
  // correctly; the Mat must be 8-bit, three-channel RGB.
  return annotator.Annotate(rgb.data, rgb.cols, rgb.rows,
                            static_cast<int>(rgb.step[0]));
}

std::string TableName(const std::string& code) {
  // For example, code "fr" gives "mobile_ica_8bit_v2_labelmap_fr.binarypb"; Tables stores its
  // entries under these names.
  return "mobile_ica_8bit_v2_labelmap_" + code + ".binarypb";
}

// A zero-terminated embedded-file table over strings it owns.
class Tables {
 public:
  // Keeps names_ and data_ index-aligned: entry i of each describes the same table.
  void Add(const std::string& code, std::string bytes) {
    names_.push_back(TableName(code));
    data_.push_back(std::move(bytes));
  }
  // Rebuilds toc_ on every call from the stored strings and ends it with an all-null entry as
  // terminator. The entries point into names_ and data_, so call this after the last Add and keep
  // the Tables alive while any annotator uses the result.
  const FileToc* toc() {
    toc_.clear();
    for (size_t i = 0; i < names_.size(); ++i) {
      toc_.push_back({names_[i].c_str(), data_[i].data(), data_[i].size(), {}});
    }
    toc_.push_back({nullptr, nullptr, 0, {}});
    return toc_.data();
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::string> data_;
  // Holds the array handed out by toc(); each toc() call replaces its contents.
  std::vector<FileToc> toc_;
};

// Serializes an AnnotationTranslationList with one translation per row, in row order. Each row is
// a mid and its names, and an empty name list yields a translation with no name at all.
std::string Table(const std::vector<std::pair<std::string,
                                              std::vector<std::string>>>& rows) {
  AnnotationTranslationList list;
  for (const auto& [mid, names] : rows) {
    auto* t = list.add_translation();
    t->set_mid(mid);
    for (const std::string& name : names) t->add_name(name);
  }
  return list.SerializeAsString();
}

// Returns the first name of the first translation, or "" when loading failed or nothing is loaded.
// A non-empty list must have a name in its first translation, since name(0) is read unchecked.
std::string FirstName(const ImageContentAnnotator& annotator) {
  absl::StatusOr<AnnotationTranslationList> list =
      annotator.GetLocalizedMidNames();
  if (!list.ok() || list->translation_size() == 0) return "";
  return list->translation(0).name(0);
}

// Each table's only name is its own code, so FirstName shows which table a locale picked.
TEST(ImageContentAnnotatorTest, LocaleSelectsTableByLanguageSubtag) {
  Tables tables;
  for (const char* code : {"fi", "fil", "fr", "in", "nb", "pt"}) {
    tables.Add(code, Table({{"/m/x", {code}}}));
  }
  struct Case {
    const char* locale;
    const char* table;  // "" for none
  };
  // The subtag before '-' or '_' is matched case-insensitively ("FR-ca" picks fr), and "fil" is
  // not cut down to "fi". "id" and "no" reach the tables "in" and "nb". A prefix such as "f", an
  // unknown code or an empty leading subtag finds nothing, while LoadMidNames still succeeds.
  for (const Case& c : std::vector<Case>{{"fil", "fil"},
                                         {"fil-PH", "fil"},
                                         {"fi", "fi"},
                                         {"fi_FI", "fi"},
                                         {"FR-ca", "fr"},
                                         {"pt-BR", "pt"},
                                         {"id", "in"},
                                         {"in", "in"},
                                         {"no", "nb"},
                                         {"nb-NO", "nb"},
                                         {"f", ""},
                                         {"zz", ""},
                                         {"", ""},
                                         {"-fr", ""}}) {
    SCOPED_TRACE(c.locale);
    // A fresh annotator for each case, since a locale without a table keeps whatever names were
    // loaded before.
    ImageContentAnnotator annotator(tables.toc());
    ASSERT_TRUE(annotator.LoadMidNames(c.locale).ok());
    EXPECT_EQ(FirstName(annotator), c.table);
  }
}

TEST(ImageContentAnnotatorTest, BadTableFailsAndChangesNothing) {
  Tables tables;
  tables.Add("fr", Table({{"/m/a", {"chat"}}, {"/m/b", {"chien"}}}));
  // These three bytes do not parse as a serialized list, which gives the parse error below.
  tables.Add("de", "\xff\xff\xff");
  // /m/b has no name, which fails with the missing-name message even though /m/a is complete.
  tables.Add("es", Table({{"/m/a", {"gato"}}, {"/m/b", {}}}));
  ImageContentAnnotator annotator(tables.toc());
  ASSERT_TRUE(annotator.LoadMidNames("fr").ok());

  absl::Status status = annotator.LoadMidNames("de");
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(status.message(), "Couldn't parse translation file.");
  status = annotator.LoadMidNames("es");
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(status.message(), "Missing name for mid /m/b");
  // A locale without a table keeps the loaded names too.
  EXPECT_TRUE(annotator.LoadMidNames("zz").ok());

  // Still the two French entries: neither failure nor the missing locale replaced them.
  AnnotationTranslationList names = *annotator.GetLocalizedMidNames();
  ASSERT_EQ(names.translation_size(), 2);
  EXPECT_EQ(names.translation(0).name(0), "chat");
}

TEST(ImageContentAnnotatorTest, AnnotateNeedsInitializationAndValidGeometry) {
  ImageContentAnnotator annotator(nullptr);
  // 64 pixels of three bytes: 8 x 8 with a tight stride of 24.
  const std::vector<uint8_t> pixels(64 * 3, 128);
  // Before Initialize this call fails with kFailedPrecondition even though its geometry is valid.
  EXPECT_EQ(annotator.Annotate(pixels.data(), 8, 8, 24).status().code(),
            absl::StatusCode::kFailedPrecondition);
  ASSERT_TRUE(annotator.Initialize("en", 0.3f).ok());
  struct Case {
    const uint8_t* rgb;
    int width, height, stride;
  };
  // Each case must give kInvalidArgument. The cases are a null buffer, a zero or negative width or
  // height, and a stride below width x 3 (23 < 24) or negative. The last two give sizes beyond int
  // range: 0x40000000 x 3 bytes per row is 3221225472, and 0x10000000 rows of 24 bytes are
  // 6442450944.
  for (const Case& c : std::vector<Case>{{nullptr, 8, 8, 24},
                                         {pixels.data(), 0, 8, 24},
                                         {pixels.data(), 8, 0, 24},
                                         {pixels.data(), -8, 8, 24},
                                         {pixels.data(), 8, -1, 24},
                                         {pixels.data(), 8, 8, 23},
                                         {pixels.data(), 8, 8, -24},
                                         {pixels.data(), 0x40000000, 1, 24},
                                         {pixels.data(), 8, 0x10000000, 24}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " stride "
                                    << c.stride);
    EXPECT_EQ(annotator.Annotate(c.rgb, c.width, c.height, c.stride)
                  .status()
                  .code(),
              absl::StatusCode::kInvalidArgument);
  }
  // A padded stride is fine.
  const std::vector<uint8_t> padded(8 * 32, 128);
  // Stride 32 leaves 8 unused bytes per row; the buffer is 8 rows of 32 = 256 bytes.
  EXPECT_TRUE(annotator.Annotate(padded.data(), 8, 8, 32).ok());
}

// A host's frame may pad its rows at any size, the model's own included.
TEST(ImageContentAnnotatorTest, AcceptsPaddedRowsAtEverySize) {
  cv::Mat cat = ReadRgb("cat.bmp");
  ASSERT_FALSE(cat.empty());
  ImageContentAnnotator annotator(nullptr);
  ASSERT_TRUE(annotator.Initialize("en", 0.3f).ok());
  // A square and a non-square size; the tightly packed result of each is the reference.
  for (const cv::Size size : {cv::Size(224, 224), cv::Size(200, 150)}) {
    cv::Mat tight;
    cv::resize(cat, tight, size, 0, 0, cv::INTER_AREA);
    // The tight stride, for example 200 x 3 = 600 bytes.
    const int row = size.width * 3;
    const absl::StatusOr<AnnotationScoreList> expected =
        annotator.Annotate(tight.data, size.width, size.height, row);
    ASSERT_TRUE(expected.ok()) << expected.status();
    ASSERT_GT(expected->annotation_size(), 0);
    // row + 1 makes rows start at unaligned offsets; row + 64 adds a larger gap.
    for (int stride : {row, row + 1, row + 64}) {
      SCOPED_TRACE(testing::Message() << size << " stride " << stride);
      // Padding bytes that would change the result if they were read.
      std::vector<uint8_t> padded(size_t(stride) * size.height, 0xFF);
      for (int y = 0; y < size.height; ++y) {
        // Copies only the row's pixel bytes; the 0xFF tail of each row stays, and the result must
        // not depend on it.
        std::memcpy(&padded[size_t(y) * stride], tight.ptr(y), row);
      }
      absl::StatusOr<AnnotationScoreList> result =
          annotator.Annotate(padded.data(), size.width, size.height, stride);
      ASSERT_TRUE(result.ok()) << result.status();
      // Compared byte for byte through serialization, so ids, confidences and order must all
      // match.
      EXPECT_EQ(result->SerializeAsString(), expected->SerializeAsString());
    }
    // One byte short of a full row is refused at both sizes.
    EXPECT_EQ(annotator.Annotate(tight.data, size.width, size.height, row - 1)
                  .status()
                  .code(),
              absl::StatusCode::kInvalidArgument);
  }
}

TEST(ImageContentAnnotatorTest, AnnotatesCatWithLocalizedNames) {
  const cv::Mat cat = ReadRgb("cat.bmp");
  ASSERT_FALSE(cat.empty());
  ImageContentAnnotator plain(nullptr);
  // A low threshold so that more than one class is reported.
  ASSERT_TRUE(plain.Initialize("en", 0.05f).ok());
  absl::StatusOr<AnnotationScoreList> result = AnnotateMat(plain, cat);
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_GE(result->annotation_size(), 2);
  // 255 is the top of the confidence scale, so the first annotation passes the order check.
  int previous = 255;
  for (const auto& a : result->annotation()) {
    // The plain annotator has no table, so no annotation carries a name.
    EXPECT_TRUE(a.has_id() && a.has_confidence() && a.has_mid());
    EXPECT_FALSE(a.has_name());
    EXPECT_GE(a.confidence(), 12);  // 255 x 0.05, truncated
    // Annotations must come in non-increasing order of confidence.
    EXPECT_LE(a.confidence(), previous);
    previous = a.confidence();
  }

  // Names for the first two classes, the first of two names wins; the rest
  // stay unnamed.
  Tables tables;
  // The rows use the mids just reported, so the French table is known to cover the top two
  // classes.
  tables.Add("fr", Table({{result->annotation(0).mid(), {"chat", "minou"}},
                          {result->annotation(1).mid(), {"félin"}}}));
  ImageContentAnnotator french(tables.toc());
  ASSERT_TRUE(french.Initialize("fr-FR", 0.05f).ok());
  // An unknown locale in a second Initialize keeps the names loaded by the first.
  ASSERT_TRUE(french.Initialize("zz", 0.05f).ok());  // keeps the French names
  absl::StatusOr<AnnotationScoreList> named = AnnotateMat(french, cat);
  ASSERT_TRUE(named.ok());
  // Adding names changes neither how many classes are reported nor the mids of the unnamed ones.
  ASSERT_EQ(named->annotation_size(), result->annotation_size());
  EXPECT_EQ(named->annotation(0).name(), "chat");
  EXPECT_EQ(named->annotation(1).name(), "félin");
  for (int i = 2; i < named->annotation_size(); ++i) {
    EXPECT_FALSE(named->annotation(i).has_name());
    EXPECT_EQ(named->annotation(i).mid(), result->annotation(i).mid());
  }
}

TEST(ImageContentAnnotatorTest, EncodedFormatsMatchRawPixels) {
  const cv::Mat cat = ReadRgb("cat.bmp");
  ASSERT_FALSE(cat.empty());
  ImageContentAnnotator annotator(nullptr);
  ASSERT_TRUE(annotator.Initialize("en", 0.3f).ok());
  // Reference result from the raw RGB pixels; the lossless encodings must reproduce it exactly.
  const AnnotationScoreList raw = *AnnotateMat(annotator, cat);

  cv::Mat bgr, bgra, gray;
  cv::cvtColor(cat, bgr, cv::COLOR_RGB2BGR);
  // The PNG is encoded from four channels, so an image with alpha is decoded too.
  cv::cvtColor(cat, bgra, cv::COLOR_RGB2BGRA);
  struct Case {
    const char* ext;
    const cv::Mat* image;
    bool lossless;
  };
  for (const Case& c : std::vector<Case>{{".bmp", &bgr, true},
                                         {".png", &bgra, true},
                                         {".tiff", &bgr, true},
                                         {".webp", &bgr, false},
                                         {".jpg", &bgr, false}}) {
    SCOPED_TRACE(c.ext);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(cv::imencode(c.ext, *c.image, bytes));
    absl::StatusOr<AnnotationScoreList> decoded =
        annotator.AnnotateEncodedImage(bytes.data(),
                                       static_cast<int>(bytes.size()));
    ASSERT_TRUE(decoded.ok()) << decoded.status();
    // Lossy formats change pixels, so only the top class is compared for them.
    if (c.lossless) {
      EXPECT_EQ(decoded->SerializeAsString(), raw.SerializeAsString());
    } else {
      ASSERT_GT(decoded->annotation_size(), 0);
      EXPECT_EQ(decoded->annotation(0).mid(), raw.annotation(0).mid());
    }
    // Truncated files do not decode.
    absl::Status truncated =
        annotator
            .AnnotateEncodedImage(bytes.data(),
                                  static_cast<int>(bytes.size() / 3))
            .status();
    // A third of the file is kept from its start, yet the error is the decode error rather than
    // the unsupported-format one.
    EXPECT_EQ(truncated.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(truncated.message(), "Could not decode image.");
  }

  // Gray input is expanded to three equal channels.
  cv::cvtColor(cat, gray, cv::COLOR_RGB2GRAY);
  cv::Mat gray_rgb;
  // The expected input: gray replicated into R, G and B.
  cv::cvtColor(gray, gray_rgb, cv::COLOR_GRAY2RGB);
  std::vector<uint8_t> gray_png;
  // Encodes the one-channel image, so the decoder sees a gray PNG.
  ASSERT_TRUE(cv::imencode(".png", gray, gray_png));
  EXPECT_EQ(annotator
                .AnnotateEncodedImage(gray_png.data(),
                                      static_cast<int>(gray_png.size()))
                ->SerializeAsString(),
            AnnotateMat(annotator, gray_rgb)->SerializeAsString());

  // Starts with a GIF signature followed by plain text.
  const std::string garbage = "GIF89a but not really an image";
  // Sizes 0 and -1 give the decode error for these bytes; the full string gives the
  // unsupported-format error instead.
  for (const auto& [size, message] :
       std::vector<std::pair<int, std::string>>{
           {0, "Could not decode image."},
           {-1, "Could not decode image."},
           {static_cast<int>(garbage.size()), "Unsupported image format."}}) {
    EXPECT_EQ(annotator
                  .AnnotateEncodedImage(
                      reinterpret_cast<const uint8_t*>(garbage.data()), size)
                  .status()
                  .message(),
              message);
  }
}

// Encodes tightly packed RGB as AVIF; empty on failure.
std::vector<uint8_t> EncodeAvif(const cv::Mat& rgb) {
  // 8-bit YUV 4:4:4 keeps chroma at full resolution.
  avifImage* image = avifImageCreate(rgb.cols, rgb.rows, 8,
                                     AVIF_PIXEL_FORMAT_YUV444);
  avifRGBImage pixels;
  avifRGBImageSetDefaults(&pixels, image);
  pixels.format = AVIF_RGB_FORMAT_RGB;
  pixels.pixels = rgb.data;
  // rowBytes comes from step[0] so a Mat with padded rows is read correctly; the Mat must be
  // three-channel RGB.
  pixels.rowBytes = static_cast<uint32_t>(rgb.step[0]);
  std::vector<uint8_t> bytes;
  avifEncoder* encoder = avifEncoderCreate();
  avifRWData out = AVIF_DATA_EMPTY;
  encoder->speed = AVIF_SPEED_FASTEST;
  // Both conversion and encoding must succeed; on either failure bytes stays empty, which the
  // caller asserts against.
  if (avifImageRGBToYUV(image, &pixels) == AVIF_RESULT_OK &&
      avifEncoderWrite(encoder, image, &out) == AVIF_RESULT_OK) {
    bytes.assign(out.data, out.data + out.size);
  }
  // Cleanup runs on both paths; out started as AVIF_DATA_EMPTY, so freeing it is valid even when
  // encoding failed.
  avifRWDataFree(&out);
  avifEncoderDestroy(encoder);
  avifImageDestroy(image);
  return bytes;
}

TEST(ImageContentAnnotatorTest, DecodesAvif) {
  const cv::Mat cat = ReadRgb("cat.bmp");
  ASSERT_FALSE(cat.empty());
  ImageContentAnnotator annotator(nullptr);
  ASSERT_TRUE(annotator.Initialize("en", 0.3f).ok());
  const AnnotationScoreList raw = *AnnotateMat(annotator, cat);
  const std::vector<uint8_t> avif = EncodeAvif(cat);
  ASSERT_FALSE(avif.empty());
  absl::StatusOr<AnnotationScoreList> decoded =
      annotator.AnnotateEncodedImage(avif.data(), static_cast<int>(avif.size()));
  ASSERT_TRUE(decoded.ok()) << decoded.status();
  ASSERT_GT(decoded->annotation_size(), 0);
  // Only the top class is compared, as with the lossy formats above.
  EXPECT_EQ(decoded->annotation(0).mid(), raw.annotation(0).mid());
  // Half the AVIF file gives the decode error.
  EXPECT_EQ(annotator
                .AnnotateEncodedImage(avif.data(),
                                      static_cast<int>(avif.size() / 2))
                .status()
                .message(),
            "Could not decode image.");
}

// Appends `value` as `n` bytes in the given byte order.
void Put(std::string& out, uint64_t value, int n, bool big_endian = false) {
  // Byte i takes bits 8i to 8i+7 when little-endian, or fills the mirrored position when
  // big-endian. Put(out, 0x0102, 2) appends 0x02 0x01, while with big_endian it appends 0x01 0x02.
  // Bits above 8n are dropped.
  for (int i = 0; i < n; ++i) {
    out += static_cast<char>(value >> (8 * (big_endian ? n - 1 - i : i)));
  }
}

struct TiffEntry {
  uint16_t tag;
  uint16_t type;  // 3 SHORT, 4 LONG, 9 SLONG, 16 LONG8
  uint64_t value;
};

// A TIFF (or BigTIFF) header whose first directory, right after it, holds
// `entries`.
std::string Tiff(bool big_endian, bool bigtiff,
                 const std::vector<TiffEntry>& entries) {
  // The header holds a byte-order mark, version 42 or 43, and the offset of the first directory,
  // set to just past the header.
  std::string out(big_endian ? "MM" : "II");
  Put(out, bigtiff ? 43 : 42, 2, big_endian);
  // The 16-byte BigTIFF header ends with the 8-byte directory offset 16, so the directory follows
  // at once; its entry count takes 8 bytes.
  if (bigtiff) {
    Put(out, 8, 2, big_endian);
    Put(out, 0, 2, big_endian);
    Put(out, 16, 8, big_endian);
    Put(out, entries.size(), 8, big_endian);
  } else {
    // The classic header is 8 bytes, so the directory starts at offset 8; its entry count takes 2
    // bytes.
    Put(out, 8, 4, big_endian);
    Put(out, entries.size(), 2, big_endian);
  }
  for (const TiffEntry& e : entries) {
    Put(out, e.tag, 2, big_endian);
    Put(out, e.type, 2, big_endian);
    // Every entry has count 1, in 4 bytes or 8 for BigTIFF, so an entry is 12 bytes, or 20 in
    // BigTIFF.
    Put(out, 1, bigtiff ? 8 : 4, big_endian);
    // The value is left-justified in the value field.
    const int size = e.type == 3 ? 2 : e.type == 16 ? 8 : 4;
    // Zero fill completes the value field: a SHORT in classic TIFF gets 2 pad bytes, a LONG8 in
    // BigTIFF none. Two classic entries give 8 + 2 + 2 x 12 = 34 bytes in all.
    Put(out, e.value, size, big_endian);
    out += std::string((bigtiff ? 8 : 4) - size, '\0');
  }
  return out;
}

TEST(ImageContentAnnotatorTest, RefusesHugeDeclaredSizesBeforeDecoding) {
  ImageContentAnnotator annotator(nullptr);
  ASSERT_TRUE(annotator.Initialize("en", 0.3f).ok());
  // Headers of huge images followed by a little data: decoding them would
  // allocate gigabytes.
  const std::string png_header("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  const std::string png_rest("\x08\x02\0\0\0", 5);
  std::string bmp_os2("BM", 2);
  bmp_os2 += std::string(12, '\0') + std::string("\x0c\0\0\0\xff\xff\xff\xff"
                                                 "\x01\0\x18\0", 12);
  std::string bmp("BM", 2);
  bmp += std::string(16, '\0') + std::string("\xff\xff\0\0\x01\0\xff\xff", 8) +
         std::string(28, '\0');
  const std::string jpeg_sof("\xff\xc0\0\x11\x08\xff\xff\xff\xff\x03\x01\x22\0"
                             "\x02\x11\x01\x03\x11\x01",
                             19);
  const std::string jfif("\xff\xd8\xff\xe0\0\x04\0\0", 8);
  // A lossless WebP of 16384 x 16384: the 14-bit sizes minus one are all
  // ones.
  const std::string webp(
      "RIFF\x12\0\0\0WEBPVP8L\x05\0\0\0\x2f\xff\xff\xff\x0f\0", 26);
  // SIZ of 20000 x 20000 at offset 0, 3 components.
  std::string j2k("\xff\x4f\xff\x51\0\x2f\0\0", 8);
  // Eight 4-byte big-endian values follow the marker bytes, then the component count 3 as 2 bytes.
  for (uint64_t v : {20000, 20000, 0, 0, 20000, 20000, 0, 0}) Put(j2k, v, 4, true);
  Put(j2k, 3, 2, true);
  std::string jp2("\0\0\0\x0cjP  \r\n\x87\n\0\0\0\x14" "ftypjp2 \0\0\0\0jp2 ", 32);
  // The box length counts its own 8 bytes of length and type plus the codestream that follows.
  Put(jp2, 8 + j2k.size(), 4, true);
  jp2 += "jp2c" + j2k;
  struct Case {
    const char* name;
    std::string bytes;
  };
  for (const Case& c : std::vector<Case>{
           {"PNG", png_header + std::string("\0\0\xff\xff\0\0\xff\xff", 8) +
                       png_rest},
           {"PNG of 2^32-1 squared", png_header + std::string(8, '\xff') +
                                         png_rest},
           {"BMP", bmp},
           {"OS/2 BMP", bmp_os2},
           {"JPEG", jfif + jpeg_sof},
           {"JPEG, stray bytes before the frame", jfif + "junk" + jpeg_sof},
           {"WebP", webp},
           {"TIFF", Tiff(false, false, {{256, 4, 65535}, {257, 4, 65535}})},
           {"big-endian TIFF",
            Tiff(true, false, {{257, 3, 65535}, {256, 3, 65535}})},
           {"TIFF, negative width",
            Tiff(false, false, {{256, 9, 0xFFFFFFFF}, {257, 4, 16}})},
           {"BigTIFF", Tiff(false, true, {{256, 16, uint64_t{1} << 40},
                                          {257, 3, 1}})},
           {"big-endian BigTIFF",
            Tiff(true, true, {{256, 4, 1}, {257, 16, ~uint64_t{0}}})},
           {"PPM", "P6\n20000 20000\n255\n"},
           {"PGM with comments", "P5 # a comment\n20000\n# more\n20000 255\n"},
           {"PBM, a number past 64 bits", "P4\n99999999999999999999999 1\n"},
           {"PAM", "P7\nWIDTH 20000\nHEIGHT 20000\nDEPTH 3\nMAXVAL 255\n"
                   "TUPLTYPE RGB\nENDHDR\n"},
           {"JPEG 2000 codestream", j2k},
           {"JP2", jp2},
       }) {
    SCOPED_TRACE(c.name);
    // 1024 zero bytes follow every header, so each input has data beyond its header and the
    // refusal comes from the declared size.
    const std::string bytes = c.bytes + std::string(1024, '\0');
    absl::Status status =
        annotator
            .AnnotateEncodedImage(reinterpret_cast<const uint8_t*>(bytes.data()),
                                  static_cast<int>(bytes.size()))
            .status();
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    // Matched as a substring, so the message may carry more than this phrase.
    EXPECT_THAT(status.message(), HasSubstr("empty or too large"));
  }
}

// Whole files of every format that OpenCV writes annotate; the same files
// cut short do not, a JPEG cut inside its compressed data included.
TEST(ImageContentAnnotatorTest, RefusesTruncatedFilesOfEveryFormat) {
  const cv::Mat cat = ReadRgb("cat.bmp");
  ASSERT_FALSE(cat.empty());
  cv::Mat bgr;
  cv::cvtColor(cat, bgr, cv::COLOR_RGB2BGR);
  cv::resize(bgr, bgr, {160, 107}, 0, 0, cv::INTER_AREA);
  ImageContentAnnotator annotator(nullptr);
  ASSERT_TRUE(annotator.Initialize("en", 0.3f).ok());
  struct Case {
    const char* ext;
    std::vector<int> params;
  };
  for (const Case& c : std::vector<Case>{
           {".jpg", {}},
           {".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}},
           {".png", {}},
           {".png", {cv::IMWRITE_PNG_COMPRESSION, 0}},
           {".webp", {}},
           {".webp", {cv::IMWRITE_WEBP_QUALITY, 101}},  // lossless
           {".bmp", {}},
           {".tiff", {}},
           {".jp2", {}},
           {".ppm", {}},
           {".pam", {}},
       }) {
    SCOPED_TRACE(testing::Message() << c.ext << " " << c.params.size());
    std::vector<uint8_t> bytes;
    // params tune the encoder: progressive JPEG, uncompressed PNG and lossless WebP, while an
    // empty list takes OpenCV's defaults.
    ASSERT_TRUE(cv::imencode(c.ext, bgr, bytes, c.params));
    absl::StatusOr<AnnotationScoreList> whole = annotator.AnnotateEncodedImage(
        bytes.data(), static_cast<int>(bytes.size()));
    // Every whole file must annotate, so the failures below come from the cut alone.
    EXPECT_TRUE(whole.ok()) << whole.status();
    // One cut at two thirds and one just 16 bytes before the end; both must give exactly this
    // decode error, compared as a whole status.
    for (size_t cut : {bytes.size() * 2 / 3, bytes.size() - 16}) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(annotator
                    .AnnotateEncodedImage(bytes.data(), static_cast<int>(cut))
                    .status(),
                absl::InvalidArgumentError("Could not decode image."));
    }
  }
}

// OpenCV decodes these formats by copying the bytes to a temporary file
// first. Host data is never written to disk: they are refused before OpenCV
// sees them.
TEST(ImageContentAnnotatorTest, RefusesFormatsThatOpenCvDecodesThroughAFile) {
  // OpenCV's temporary files go to OPENCV_TEMP_PATH. A watch on it sees a
  // file created there even though OpenCV deletes it again.
  std::string dir = ::testing::TempDir() + "opencv_temp.XXXXXX";
  // mkdtemp replaces the XXXXXX in dir's own buffer, so dir then names the created directory.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  // Set before any decoding, so OpenCV's temporary files land in the watched directory.
  ASSERT_EQ(setenv("OPENCV_TEMP_PATH", dir.c_str(), 1), 0);
  // Non-blocking, so a read with no pending events returns at once instead of waiting.
  const int watch = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_CREATE), 0);
  // True if any event was pending. Each call also drains up to 4096 bytes of events, so the next
  // call sees only newer creations.
  auto files_created = [&] {
    char events[4096];
    return read(watch, events, sizeof(events)) > 0;
  };

  cv::Mat bgr(16, 16, CV_8UC3, cv::Scalar(40, 120, 200));
  cv::Mat hdr;
  // Float pixels in [0, 1] for the formats that store floating-point images.
  bgr.convertTo(hdr, CV_32FC3, 1.0 / 255);
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::vector<Case> cases;
  // OpenCV's own encoders make the PFM, Radiance, OpenEXR and Sun raster inputs.
  for (const auto& [ext, image] :
       std::vector<std::pair<std::string, cv::Mat>>{
           {".pfm", hdr}, {".hdr", hdr}, {".exr", hdr}, {".ras", bgr}}) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(cv::imencode(ext, image, bytes)) << ext;
    cases.push_back({ext, std::string(bytes.begin(), bytes.end())});
  }
  // A minimal DICOM file built by hand: a 128-byte zero preamble, the DICM signature, two elements
  // and zero padding.
  std::string dicom = std::string(128, '\0') + "DICM";
  dicom += std::string("\x28\0\x10\0US\x02\0\x10\0", 10);
  dicom += std::string("\x28\0\x11\0US\x02\0\x10\0", 10);
  cases.push_back({"DICOM", dicom + std::string(64, '\0')});
  // The JPEG decoder refuses this start, and OpenCV then finds the DICOM
  // signature.
  cases.push_back({"JPEG-like DICOM", "\xff\xd8" + std::string(126, 'A') +
                                          "DICM" + std::string(64, '\0')});
  // The encoders spool to the directory too; only the decoding counts.
  files_created();

  // The watch sees OpenCV's own decoding of such a file.
  const std::string& radiance = cases[1].bytes;
  // cases[1] is the .hdr file. Decoding it straight through OpenCV must create a file, which shows
  // the watch works before the checks below rely on its silence.
  const cv::Mat decoded = cv::imdecode(
      std::vector<uint8_t>(radiance.begin(), radiance.end()), cv::IMREAD_COLOR);
  ASSERT_FALSE(decoded.empty());
  ASSERT_TRUE(files_created());

  ImageContentAnnotator annotator(nullptr);
  ASSERT_TRUE(annotator.Initialize("en", 0.3f).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each must be refused as unsupported, and no file may appear in the directory.
    EXPECT_EQ(annotator
                  .AnnotateEncodedImage(
                      reinterpret_cast<const uint8_t*>(c.bytes.data()),
                      static_cast<int>(c.bytes.size()))
                  .status(),
              absl::InvalidArgumentError("Unsupported image format."));
    EXPECT_FALSE(files_created());
  }
  // OpenCV deletes its temporary files, so the directory is empty and rmdir can remove it.
  close(watch);
  rmdir(dir.c_str());
}

TEST(ImageContentAnnotatorTest, HeaderChecksKeepValidFilesAndFailBadOnes) {
  const cv::Mat cat = ReadRgb("cat.bmp");
  ASSERT_FALSE(cat.empty());
  ImageContentAnnotator annotator(nullptr);
  ASSERT_TRUE(annotator.Initialize("en", 0.3f).ok());
  auto annotate = [&](const std::string& bytes) {
    return annotator.AnnotateEncodedImage(
        reinterpret_cast<const uint8_t*>(bytes.data()),
        static_cast<int>(bytes.size()));
  };

  // A JPEG with stray bytes between its segments still decodes.
  cv::Mat bgr;
  cv::cvtColor(cat, bgr, cv::COLOR_RGB2BGR);
  std::vector<uint8_t> encoded;
  ASSERT_TRUE(cv::imencode(".jpg", bgr, encoded));
  std::string jpeg(encoded.begin(), encoded.end());
  ASSERT_EQ(jpeg.substr(2, 2), "\xff\xe0");  // APP0 first
  // The two bytes after the APP0 marker are its big-endian length, which counts those two bytes
  // but not the marker, so 4 + length is the offset of the next marker.
  const size_t after_app0 = 4 + ((uint8_t(jpeg[4]) << 8) | uint8_t(jpeg[5]));
  // The four stray bytes sit between APP0 and the next segment.
  jpeg.insert(after_app0, "junk");
  absl::StatusOr<AnnotationScoreList> result = annotate(jpeg);
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_GT(result->annotation_size(), 0);
  // The top class must match the one from the raw pixels.
  EXPECT_EQ(result->annotation(0).mid(),
            AnnotateMat(annotator, cat)->annotation(0).mid());

  // The same JPEG declaring 8000 x 8000, within the pixel cap but far more
  // than its data can hold, is refused before anything of that size is
  // allocated.
  std::string huge(encoded.begin(), encoded.end());
  // The four bytes from sof + 5, past the marker, the length and the precision byte, are the frame
  // height and width.
  const size_t sof = huge.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  huge.replace(sof + 5, 4, "\x1f\x40\x1f\x40");
  EXPECT_EQ(annotate(huge).status(),
            absl::InvalidArgumentError("Could not decode image."));

  // A 2 x 2 OS/2 bitmap (12-byte header, 16-bit sizes) decodes.
  std::string os2("BM", 2);
  // File header: total size 14 + 12 + 16 = 42 bytes, a zero field, and pixel data at offset 26,
  // right after both headers.
  Put(os2, 14 + 12 + 2 * 8, 4);
  Put(os2, 0, 4);
  Put(os2, 14 + 12, 4);
  // The 12-byte info header: its size in 4 bytes, then 2-byte fields for width 2, height 2, then 1
  // and 24.
  for (uint64_t v : {12, 2, 2, 1, 24}) Put(os2, v, v == 12 ? 4 : 2);
  os2 += std::string(2 * 8, '\x80');  // rows padded to 4 bytes
  // annotate is called a second time only so a failure can print the status.
  EXPECT_TRUE(annotate(os2).ok()) << annotate(os2).status();

  // TIFF headers whose image size cannot be read do not decode.
  std::string past_end = Tiff(false, false, {{256, 4, 8}, {257, 4, 8}});
  // Byte 4 is the low byte of the little-endian directory offset: 8 becomes 0x7f = 127, past the
  // 34 header bytes plus the 64 zero bytes appended below (98 in all).
  past_end[4] = '\x7f';  // directory offset past the end
  // The other cases are a directory with only tag 256, one whose tag 256 entry has type 5, which
  // is not among the types listed for TiffEntry, and a RIFF WebP file whose chunk holds junk.
  for (const std::string& bytes :
       {past_end, Tiff(false, false, {{256, 4, 8}}),
        Tiff(true, false, {{257, 4, 8}, {256, 5, 8}}),
        std::string("RIFF\0\0\0\0WEBPVP8 junk", 20)}) {
    // Each input gets 64 zero bytes of trailing data.
    EXPECT_EQ(annotate(bytes + std::string(64, '\0')).status().message(),
              "Could not decode image.");
  }
}

TEST(ImageContentAnnotatorTest, NoClassAboveThresholdGivesEmptyList) {
  const cv::Mat cat = ReadRgb("cat.bmp");
  ASSERT_FALSE(cat.empty());
  ImageContentAnnotator annotator(nullptr);
  // At 0.999 the threshold lies near the top of the confidence scale (255 x 0.999 = 254.745), and
  // the cat reaches no class that high.
  ASSERT_TRUE(annotator.Initialize("en", 0.999f).ok());
  absl::StatusOr<AnnotationScoreList> result = AnnotateMat(annotator, cat);
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(result->annotation_size(), 0);
  // An empty list serializes to no bytes at all.
  EXPECT_EQ(result->SerializeAsString(), "");
}

}  // namespace
}  // namespace brenlo_knowledge
