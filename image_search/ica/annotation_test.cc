#include <string>

#include "gtest/gtest.h"
#include "image_search/ica/annotation.pb.h"

namespace brenlo_knowledge {
namespace {

// The host parses these bytes with its own copy of the schema, so set fields
// must be written even when they hold zero or an empty string.
TEST(AnnotationTest, SetFieldsAreWrittenEvenWhenEmpty) {
  AnnotationScoreList list;
  EXPECT_EQ(list.SerializeAsString(), "");
  AnnotationScoreList::AnnotationScore* score = list.add_annotation();
  score->set_id(0);
  score->set_confidence(0);
  score->set_mid("");
  EXPECT_EQ(score->SerializeAsString(),
            std::string("\x08\x00\x10\x00\x1a\x00", 6));
}

TEST(AnnotationTest, TranslationKeepsEveryNameInOrder) {
  AnnotationTranslationList list;
  AnnotationTranslationList::AnnotationTranslation* t = list.add_translation();
  t->set_mid("/t/x");
  t->add_name("a");
  t->add_name("b");
  EXPECT_EQ(t->SerializeAsString(), std::string("\x0a\x04/t/x\x12\x01"
                                                "a\x12\x01"
                                                "b"));
  AnnotationTranslationList parsed;
  ASSERT_TRUE(parsed.ParseFromString(list.SerializeAsString()));
  ASSERT_EQ(parsed.translation_size(), 1);
  EXPECT_EQ(parsed.translation(0).name_size(), 2);
  EXPECT_EQ(parsed.translation(0).name(1), "b");
}

}  // namespace
}  // namespace brenlo_knowledge
