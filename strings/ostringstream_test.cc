/*
 * Checks that OStringStream appends after the target's existing text and returns that same string
 * from str(). It also checks that the stream stays good when put() writes the char converted from
 * EOF, which is appended like any other byte.
 */
#include "strings/ostringstream.h"

#include <string>

#include "gtest/gtest.h"

namespace strings {
namespace {

TEST(OStringStreamTest, AppendsToExistingTextAndNeverFails) {
  std::string target = "head:";
  {
    OStringStream stream(&target);
    stream << 'a' << "bc" << 12 << std::string(1000, 'x');
    stream.put(std::char_traits<char>::to_char_type(
        std::char_traits<char>::eof()));
    EXPECT_TRUE(stream.good());
    EXPECT_EQ(stream.str(), &target);
  }
  EXPECT_EQ(target.substr(0, 10), "head:abc12");
  EXPECT_EQ(target.size(), 10u + 1000u + 1u);
}

}  // namespace
}  // namespace strings
