#include "image_search/image_content_annotator.h"

#include <cstdint>
#include <string>
#include <vector>

#include <avif/avif.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace brenlo_knowledge {
namespace {

using ::testing::HasSubstr;

std::string TestDataPath(const std::string& name) {
  const char* root = std::getenv("ORV_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/image_search/testdata/" +
         name;
}

cv::Mat ReadRgb(const std::string& name) {
  cv::Mat bgr = cv::imread(TestDataPath(name), cv::IMREAD_COLOR);
  cv::Mat rgb;
  if (!bgr.empty()) cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

absl::StatusOr<AnnotationScoreList> AnnotateMat(
    ImageContentAnnotator& annotator, const cv::Mat& rgb) {
  return annotator.Annotate(rgb.data, rgb.cols, rgb.rows,
                            static_cast<int>(rgb.step[0]));
}

std::string TableName(const std::string& code) {
  return "mobile_ica_8bit_v2_labelmap_" + code + ".binarypb";
}

// A zero-terminated embedded-file table over strings it owns.
class Tables {
 public:
  void Add(const std::string& code, std::string bytes) {
    names_.push_back(TableName(code));
    data_.push_back(std::move(bytes));
  }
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
  std::vector<FileToc> toc_;
};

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

std::string FirstName(const ImageContentAnnotator& annotator) {
  absl::StatusOr<AnnotationTranslationList> list =
      annotator.GetLocalizedMidNames();
  if (!list.ok() || list->translation_size() == 0) return "";
  return list->translation(0).name(0);
}

TEST(ImageContentAnnotatorTest, LocaleSelectsTableByLanguageSubtag) {
  Tables tables;
  for (const char* code : {"fi", "fil", "fr", "in", "nb", "pt"}) {
    tables.Add(code, Table({{"/m/x", {code}}}));
  }
  struct Case {
    const char* locale;
    const char* table;  // "" for none
  };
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
    ImageContentAnnotator annotator(tables.toc());
    ASSERT_TRUE(annotator.LoadMidNames(c.locale).ok());
    EXPECT_EQ(FirstName(annotator), c.table);
  }
}

TEST(ImageContentAnnotatorTest, BadTableFailsAndChangesNothing) {
  Tables tables;
  tables.Add("fr", Table({{"/m/a", {"chat"}}, {"/m/b", {"chien"}}}));
  tables.Add("de", "\xff\xff\xff");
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

  AnnotationTranslationList names = *annotator.GetLocalizedMidNames();
  ASSERT_EQ(names.translation_size(), 2);
  EXPECT_EQ(names.translation(0).name(0), "chat");
}

TEST(ImageContentAnnotatorTest, AnnotateNeedsInitializationAndValidGeometry) {
  ImageContentAnnotator annotator(nullptr);
  const std::vector<uint8_t> pixels(64 * 3, 128);
  EXPECT_EQ(annotator.Annotate(pixels.data(), 8, 8, 24).status().code(),
            absl::StatusCode::kFailedPrecondition);
  ASSERT_TRUE(annotator.Initialize("en", 0.3f).ok());
  struct Case {
    const uint8_t* rgb;
    int width, height, stride;
  };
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
  EXPECT_TRUE(annotator.Annotate(padded.data(), 8, 8, 32).ok());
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
  int previous = 255;
  for (const auto& a : result->annotation()) {
    EXPECT_TRUE(a.has_id() && a.has_confidence() && a.has_mid());
    EXPECT_FALSE(a.has_name());
    EXPECT_GE(a.confidence(), 12);  // 255 x 0.05, truncated
    EXPECT_LE(a.confidence(), previous);
    previous = a.confidence();
  }

  // Names for the first two classes, the first of two names wins; the rest
  // stay unnamed.
  Tables tables;
  tables.Add("fr", Table({{result->annotation(0).mid(), {"chat", "minou"}},
                          {result->annotation(1).mid(), {"félin"}}}));
  ImageContentAnnotator french(tables.toc());
  ASSERT_TRUE(french.Initialize("fr-FR", 0.05f).ok());
  ASSERT_TRUE(french.Initialize("zz", 0.05f).ok());  // keeps the French names
  absl::StatusOr<AnnotationScoreList> named = AnnotateMat(french, cat);
  ASSERT_TRUE(named.ok());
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
  const AnnotationScoreList raw = *AnnotateMat(annotator, cat);

  cv::Mat bgr, bgra, gray;
  cv::cvtColor(cat, bgr, cv::COLOR_RGB2BGR);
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
    if (c.lossless) {
      EXPECT_EQ(decoded->SerializeAsString(), raw.SerializeAsString());
    } else {
      ASSERT_GT(decoded->annotation_size(), 0);
      EXPECT_EQ(decoded->annotation(0).mid(), raw.annotation(0).mid());
    }
    // Truncated files do not decode; a truncated JPEG decodes as far as its
    // data goes.
    if (std::string(c.ext) == ".jpg") continue;
    absl::Status truncated =
        annotator
            .AnnotateEncodedImage(bytes.data(),
                                  static_cast<int>(bytes.size() / 3))
            .status();
    EXPECT_EQ(truncated.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(truncated.message(), "Could not decode image.");
  }

  // Gray input is expanded to three equal channels.
  cv::cvtColor(cat, gray, cv::COLOR_RGB2GRAY);
  cv::Mat gray_rgb;
  cv::cvtColor(gray, gray_rgb, cv::COLOR_GRAY2RGB);
  std::vector<uint8_t> gray_png;
  ASSERT_TRUE(cv::imencode(".png", gray, gray_png));
  EXPECT_EQ(annotator
                .AnnotateEncodedImage(gray_png.data(),
                                      static_cast<int>(gray_png.size()))
                ->SerializeAsString(),
            AnnotateMat(annotator, gray_rgb)->SerializeAsString());

  const std::string garbage = "GIF89a but not really an image";
  for (int size : {0, -1, static_cast<int>(garbage.size())}) {
    EXPECT_EQ(annotator
                  .AnnotateEncodedImage(
                      reinterpret_cast<const uint8_t*>(garbage.data()), size)
                  .status()
                  .message(),
              "Could not decode image.");
  }
}

// Encodes tightly packed RGB as AVIF; empty on failure.
std::vector<uint8_t> EncodeAvif(const cv::Mat& rgb) {
  avifImage* image = avifImageCreate(rgb.cols, rgb.rows, 8,
                                     AVIF_PIXEL_FORMAT_YUV444);
  avifRGBImage pixels;
  avifRGBImageSetDefaults(&pixels, image);
  pixels.format = AVIF_RGB_FORMAT_RGB;
  pixels.pixels = rgb.data;
  pixels.rowBytes = static_cast<uint32_t>(rgb.step[0]);
  std::vector<uint8_t> bytes;
  avifEncoder* encoder = avifEncoderCreate();
  avifRWData out = AVIF_DATA_EMPTY;
  encoder->speed = AVIF_SPEED_FASTEST;
  if (avifImageRGBToYUV(image, &pixels) == AVIF_RESULT_OK &&
      avifEncoderWrite(encoder, image, &out) == AVIF_RESULT_OK) {
    bytes.assign(out.data, out.data + out.size);
  }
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
  EXPECT_EQ(decoded->annotation(0).mid(), raw.annotation(0).mid());
  EXPECT_EQ(annotator
                .AnnotateEncodedImage(avif.data(),
                                      static_cast<int>(avif.size() / 2))
                .status()
                .message(),
            "Could not decode image.");
}

TEST(ImageContentAnnotatorTest, RefusesHugeDeclaredSizesBeforeDecoding) {
  ImageContentAnnotator annotator(nullptr);
  ASSERT_TRUE(annotator.Initialize("en", 0.3f).ok());
  // Headers of 65535 x 65535 images followed by a little data.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\xff\xff\0\0\xff\xff"
                  "\x08\x02\0\0\0",
                  29);
  std::string bmp("BM", 2);
  bmp += std::string(16, '\0') + std::string("\xff\xff\0\0\x01\0\xff\xff", 8) +
         std::string(28, '\0');
  const std::string jpeg("\xff\xd8\xff\xe0\0\x04\0\0\xff\xc0\0\x11\x08\xff\xff"
                         "\xff\xff\x03\x01\x22\0\x02\x11\x01\x03\x11\x01",
                         27);
  for (std::string bytes : {png, bmp, jpeg}) {
    bytes += std::string(1024, '\0');
    absl::Status status =
        annotator
            .AnnotateEncodedImage(reinterpret_cast<const uint8_t*>(bytes.data()),
                                  static_cast<int>(bytes.size()))
            .status();
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(status.message(), HasSubstr("too large"));
  }
}

TEST(ImageContentAnnotatorTest, NoClassAboveThresholdGivesEmptyList) {
  const cv::Mat cat = ReadRgb("cat.bmp");
  ASSERT_FALSE(cat.empty());
  ImageContentAnnotator annotator(nullptr);
  ASSERT_TRUE(annotator.Initialize("en", 0.999f).ok());
  absl::StatusOr<AnnotationScoreList> result = AnnotateMat(annotator, cat);
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(result->annotation_size(), 0);
  EXPECT_EQ(result->SerializeAsString(), "");
}

}  // namespace
}  // namespace brenlo_knowledge
