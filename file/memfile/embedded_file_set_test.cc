/*
 * Tests that Find returns every entry of sorted and unsorted tables on both sides of the 30-entry
 * threshold. It checks that both searches need an exact match, not a prefix, and that TocComp
 * orders by bytes, then by length.
 */
#include "file/memfile/embedded_file_set.h"

#include <algorithm>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace file::memfile {
namespace {

// A table of `names`; `storage` keeps the names alive.
std::vector<FileToc> MakeToc(const std::vector<std::string>& names) {
  // The entries point into the strings of `names`, which must outlive the returned table.
  std::vector<FileToc> toc;
  for (const std::string& name : names) {
    toc.push_back(FileToc{name.c_str(), name.c_str(), name.size(), {}});
  }
  return toc;
}

std::vector<std::string> ManyNames(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(absl::StrCat("file_", i));
  return names;
}

TEST(EmbeddedFileSetTest, FindsEveryEntryOfSortedAndUnsortedTables) {
  struct Case {
    const char* label;
    int count;
    bool sorted;
  };
  // Reversed tables fail the sort check and use linear search, as do tables of 3 entries. The
  // sorted tables of 40 and 30 entries use bisection; 30 is exactly the threshold.
  for (const Case& c : std::vector<Case>{{"small unsorted", 3, false},
                                         {"large unsorted", 40, false},
                                         {"large sorted", 40, true},
                                         {"smallest bisected", 30, true}}) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> names = ManyNames(c.count);
    if (c.sorted) {
      std::sort(names.begin(), names.end());
    } else {
      std::reverse(names.begin(), names.end());
    }
    const std::vector<FileToc> toc = MakeToc(names);
    const EmbeddedFileSet set(toc);
    for (const std::string& name : names) {
      const FileToc* entry = set.Find(name);
      ASSERT_NE(entry, nullptr) << name;
      EXPECT_EQ(entry->name, name);
    }
    // "file_" is a prefix of every name, "file_10x" extends "file_10", and "" sorts before all, so
    // none of them may match.
    EXPECT_EQ(set.Find("file_"), nullptr);
    EXPECT_EQ(set.Find("file_10x"), nullptr);
    EXPECT_EQ(set.Find(""), nullptr);
  }
}

// With only 5 entries, Find would search linearly. The table is sorted, so BinarySearch is called
// directly.
TEST(EmbeddedFileSetTest, BinarySearchNeedsTheExactName) {
  std::vector<std::string> names = {"a", "ab", "abc", "b", "ba"};
  const std::vector<FileToc> toc = MakeToc(names);
  const EmbeddedFileSet set(toc);
  for (const std::string& name : names) {
    ASSERT_NE(set.BinarySearch(name), nullptr) << name;
    EXPECT_EQ(set.BinarySearch(name)->name, name);
  }
  // lower_bound stops at "ab" for "aa" and at "b" for "abcd". For "c" it reaches the end. Neither
  // stop matches exactly, so the result is null.
  EXPECT_EQ(set.BinarySearch("aa"), nullptr);
  EXPECT_EQ(set.BinarySearch("abcd"), nullptr);
  EXPECT_EQ(set.BinarySearch("c"), nullptr);
  // A name must match in length too, not only as a prefix.
  EXPECT_EQ(set.LinearSearch("ab")->name, std::string("ab"));
  EXPECT_EQ(set.LinearSearch("abcd"), nullptr);
}

TEST(EmbeddedFileSetTest, TocCompOrdersByBytesThenLength) {
  const EmbeddedFileSet::TocComp less;
  const FileToc ab{"ab", nullptr, 0, {}};
  EXPECT_TRUE(less(ab, "abc"));
  EXPECT_FALSE(less(ab, "ab"));
  EXPECT_FALSE(less(ab, "a"));
  EXPECT_TRUE(less("a", ab));
  EXPECT_FALSE(less("b", ab));
  // Bytes compare unsigned: "\xff" sorts after ASCII.
  EXPECT_TRUE(less(ab, "\xff"));
}

}  // namespace
}  // namespace file::memfile
