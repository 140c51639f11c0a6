/*
 * Tests reading resources through the default file provider, its rejection of paths with no
 * readable size, and replacement by a custom provider. TearDown clears the process-wide provider,
 * so a provider set by one test never reaches another.
 */
#include "framework/resource_util.h"

#include <sys/stat.h>

#include <string>

#include "framework/deps/file_helpers.h"
#include "framework/deps/file_path.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;

class ResourceUtilTest : public ::testing::Test {
 protected:
  void TearDown() override { SetCustomGlobalResourceProvider(nullptr); }
  std::string Path(const std::string& name) {
    return file::JoinPath(::testing::TempDir(), name);
  }
};

TEST_F(ResourceUtilTest, DefaultProviderReadsFiles) {
  const std::string path = Path("resource.bin");
  // The explicit length keeps the embedded NUL byte. Reading with read_as_binary false must still
  // return these bytes unchanged, carriage return and newline included.
  const std::string data("\x89PNG\0\r\n", 7);
  ASSERT_TRUE(file::SetContents(path, data).ok());
  // Filled beforehand, so the check shows the output is replaced rather than appended to.
  std::string output = "stale";
  ASSERT_TRUE(
      GetResourceContents(path, &output, /*read_as_binary=*/false).ok());
  EXPECT_EQ(output, data);

  ASSERT_TRUE(file::SetContents(Path("empty"), "").ok());
  // An empty regular file has size 0, so the output is resized to empty.
  ASSERT_TRUE(GetResourceContents(Path("empty"), &output).ok());
  EXPECT_EQ(output, "");

  EXPECT_EQ(GetResourceContents(Path("absent"), &output),
            absl::NotFoundError("Can not open file: " + Path("absent")));
  EXPECT_EQ(*PathToResourceAsFile("models/x.tflite"), "models/x.tflite");
}

TEST_F(ResourceUtilTest, FilesWithoutSizeAreErrors) {
  std::string output;
  // The temp directory passes stat but not the regular-file check.
  absl::Status directory = GetResourceContents(::testing::TempDir(), &output);
  EXPECT_EQ(directory.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(directory.message(), HasSubstr("Could not read file: "));

  const std::string fifo = Path("resource.fifo");
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Must neither block on the open nor crash.
  EXPECT_EQ(GetResourceContents(fifo, &output).code(),
            absl::StatusCode::kFailedPrecondition);
  ::unlink(fifo.c_str());
}

TEST_F(ResourceUtilTest, CustomProviderReplacesFileReading) {
  const std::string path = Path("real_file");
  ASSERT_TRUE(file::SetContents(path, "from file").ok());
  SetCustomGlobalResourceProvider(
      [](const std::string& name, std::string* output) {
        *output = "custom:" + name;
        return absl::OkStatus();
      });
  // The provider has no binary flag, so both settings give the same result.
  for (bool binary : {true, false}) {
    std::string output;
    ASSERT_TRUE(GetResourceContents(path, &output, binary).ok());
    EXPECT_EQ(output, "custom:" + path);
  }
  // nullptr becomes an empty function, which restores file reading.
  SetCustomGlobalResourceProvider(nullptr);
  std::string output;
  ASSERT_TRUE(GetResourceContents(path, &output).ok());
  EXPECT_EQ(output, "from file");
}

}  // namespace
}  // namespace orvanta
