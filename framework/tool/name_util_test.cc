/*
 * Checks that a suffix is added only to names that several nodes share.
 */
#include "framework/tool/name_util.h"

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace tool {
namespace {

TEST(CanonicalNodeNameTest, SuffixesOnlySharedNames) {
  kavemi::CalculatorGraphConfig config;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"pb(
        node { calculator: "calc" }
        node { calculator: "calc" name: "x" }
        node { calculator: "calc" }
        node { calculator: "other" name: "calc" }
      )pb",
      &config));
  // Node 3's explicit name calc matches the calculator of nodes 0 and 2, so all three are
  // numbered; node 1, named x, is unique and keeps its name.
  EXPECT_EQ(CanonicalNodeName(config, 0), "calc_1");
  EXPECT_EQ(CanonicalNodeName(config, 1), "x");
  EXPECT_EQ(CanonicalNodeName(config, 2), "calc_2");
  EXPECT_EQ(CanonicalNodeName(config, 3), "calc_3");
}

}  // namespace
}  // namespace tool
}  // namespace orvanta
