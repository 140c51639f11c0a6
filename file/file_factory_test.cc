/*
 * Tests that lookup picks the longest registered prefix, that in-memory files keep their contents,
 * and that registering the in-memory factory twice is fatal.
 */
#include "file/file_factory.h"

#include <memory>
#include <string>

#include "gtest/gtest.h"

namespace file {
namespace {

class OtherFactory : public FileFactory {};

TEST(FileFactoryTest, LongestPrefixWinsAndMemFilesKeepTheirContents) {
  // This expects that nothing has registered "/mem/" earlier in the process.
  EXPECT_EQ(GetFileFactory("/mem/a"), nullptr);
  RegisterNewMemFileFactory();
  auto* mem = dynamic_cast<MemFileFactory*>(GetFileFactory("/mem/a"));
  ASSERT_NE(mem, nullptr);
  mem->SetContents("/mem/a", "abc");
  EXPECT_EQ(mem->GetContents("/mem/a"), "abc");
  EXPECT_EQ(mem->GetContents("/mem/b"), std::nullopt);

  auto other = std::make_unique<OtherFactory>();
  FileFactory* other_ptr = other.get();
  RegisterFileFactory("/mem/deep/", std::move(other));
  EXPECT_EQ(GetFileFactory("/mem/deep/x"), other_ptr);
  EXPECT_EQ(GetFileFactory("/mem/x"), mem);
  EXPECT_EQ(GetFileFactory("/elsewhere"), nullptr);
}

// The death test runs in a child process. If the first test already registered the factory there,
// the first call in the block dies instead; the message matches either way.
TEST(FileFactoryDeathTest, SecondMemFactoryIsFatal) {
  EXPECT_DEATH(
      {
        RegisterNewMemFileFactory();
        RegisterNewMemFileFactory();
      },
      "mem_file_factory == nullptr.*run already");
}

}  // namespace
}  // namespace file
