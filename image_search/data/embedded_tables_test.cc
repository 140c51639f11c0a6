// The embedded label map and translation tables: entry names and order as
// the classifier client and the annotator look them up, and contents that
// parse and cover every class of the model.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "util/embedded/embedded_files.h"
#include "gtest/gtest.h"
#include "image_search/ica/annotation.pb.h"
#include "testing/data_dir.h"

namespace optarin {
// Returns the embedded label map entries; the test below reads it as an array whose entry after
// the last file has a null name.
const FileToc* mobile_ica_8bit_v2_labelmap_embed_create();
}
namespace brenlo_knowledge {
// Returns the translation tables, one entry per language code, in the order that the test checks.
const FileToc* ica_embed_create();
// Gives the number of translation tables, which the test compares with the 23 language codes.
size_t ica_embed_size();
}

namespace {

using ::brenlo_knowledge::ica_embed_create;
using ::brenlo_knowledge::ica_embed_size;
using ::optarin::mobile_ica_8bit_v2_labelmap_embed_create;

using ::brenlo_knowledge::AnnotationTranslationList;

// Reads the checked-in copy of a data file that the embedded bytes are compared against.
std::string DataFile(const std::string& name) {
  return orvanta::testdata::ReadFileOrEmpty(
      orvanta::testdata::SourcePath(absl::StrCat("image_search/data/", name)));
}

// Builds the machine identifiers in class-index order from the class list, taking the third
// tab-separated field of each line, so "a\tb\t/t/x" gives "/t/x"; lines with fewer than three
// fields are dropped.
std::vector<std::string> EmbeddedClassMids() {
  std::vector<std::string> mids;
  for (absl::string_view line : absl::StrSplit(
           DataFile("mobile_ica_8bit_v2_classes.tsv"), '\n', absl::SkipEmpty())) {
    // Indexing the first character is fine here because SkipEmpty drops empty lines.
    if (line[0] == '#') continue;
    const std::vector<std::string> fields = absl::StrSplit(line, '\t');
    if (fields.size() >= 3) mids.push_back(fields[2]);
  }
  return mids;
}

TEST(EmbeddedTablesTest, LabelMapIsTheKeptFile) {
  const FileToc* toc = mobile_ica_8bit_v2_labelmap_embed_create();
  ASSERT_STREQ(toc[0].name, "mobile_ica_8bit_v2_labelmap.binarypb");
  // A null name after the single entry means no other file is embedded with the label map.
  EXPECT_EQ(toc[1].name, nullptr);
  EXPECT_EQ(std::string(toc[0].data, toc[0].size),
            DataFile("mobile_ica_8bit_v2_labelmap.binarypb"));
}

TEST(EmbeddedTablesTest, TranslationTablesNameEveryClassInModelOrder) {
  // These are the table codes in the order that the embedded tables must appear; "in" and "nb" are
  // the legacy codes that TableCode maps "id" and "no" to.
  const std::vector<std::string> codes = {
      "bn", "cs", "da", "de", "en", "es", "fi", "fil", "fr", "hi", "hu", "in",
      "it", "mr", "nb", "nl", "pl", "pt", "ro", "sk", "sv", "tr", "vi"};
  const std::vector<std::string> mids = EmbeddedClassMids();
  ASSERT_EQ(mids.size(), 511u);
  ASSERT_EQ(ica_embed_size(), codes.size());
  const FileToc* toc = ica_embed_create();
  for (size_t i = 0; i < codes.size(); ++i) {
    SCOPED_TRACE(codes[i]);
    ASSERT_NE(toc[i].name, nullptr);
    EXPECT_EQ(std::string(toc[i].name),
              absl::StrCat("mobile_ica_8bit_v2_labelmap_", codes[i], ".binarypb"));
    AnnotationTranslationList list;
    // The protobuf parse takes an int size, so the entry size is narrowed to int here.
    ASSERT_TRUE(list.ParseFromArray(toc[i].data, static_cast<int>(toc[i].size)));
    ASSERT_EQ(list.translation_size(), 511);
    for (int k = 0; k < 511; ++k) {
      // Entry k must carry the identifier of class k, and it needs at least one name, because
      // LoadMidNames refuses any table that has a nameless entry.
      EXPECT_EQ(list.translation(k).mid(), mids[k]);
      EXPECT_GE(list.translation(k).name_size(), 1) << mids[k];
    }
  }
  // The entry after the last language has a null name, so no extra table is embedded.
  EXPECT_EQ(toc[codes.size()].name, nullptr);
}

TEST(EmbeddedTablesTest, TranslationsNameTheirClass) {
  struct Case {
    int table;  // position in the table list
    int class_index;
    std::vector<std::string> names;
  };
  const std::vector<std::string> mids = EmbeddedClassMids();
  ASSERT_EQ(mids.size(), 511u);
  // If a class is missing, find returns end, which gives index 511; the ASSERT_LT checks below
  // catch that.
  const int tabby = std::find(mids.begin(), mids.end(), "/t/tabby") - mids.begin();
  const int hotdog = std::find(mids.begin(), mids.end(), "/t/hotdog") - mids.begin();
  ASSERT_LT(tabby, 511);
  ASSERT_LT(hotdog, 511);
  const FileToc* toc = ica_embed_create();
  // Table positions follow the code list above: 3 is "de", 4 is "en", 8 is "fr" and 17 is "pt".
  for (const Case& c : std::vector<Case>{
           {4, tabby, {"tabby", "tabby cat"}},
           {4, hotdog, {"hotdog", "hot dog"}},
           {3, tabby, {"getigerte Katze"}},
           {8, hotdog, {"hot-dog"}},
           {17, hotdog, {"cachorro-quente"}},
       }) {
    SCOPED_TRACE(toc[c.table].name);
    AnnotationTranslationList list;
    ASSERT_TRUE(list.ParseFromArray(toc[c.table].data,
                                    static_cast<int>(toc[c.table].size)));
    // The whole name list is compared, so both the order and the count of names matter.
    const auto& t = list.translation(c.class_index);
    EXPECT_EQ(std::vector<std::string>(t.name().begin(), t.name().end()),
              c.names);
  }
}

}  // namespace
