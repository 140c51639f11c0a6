/*
 * Tests ExternalFileHandler against a 10000-byte temporary file. It covers inline and path
 * sources, regions of a caller's descriptor including an offset that is not page aligned, and each
 * rejection with its status code, message and support-status payload. The fixture writes a fresh
 * file for each test and removes it afterwards.
 */
#include "image_search/task/core/external_file_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tflite::task::core {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Same text as kTfLiteSupportPayload in tflite_support_status.h.
constexpr char kPayloadKey[] = "tflite::support::TfLiteSupportStatus";

std::string Payload(const absl::Status& status) {
  auto payload = status.GetPayload(kPayloadKey);
  // A missing payload reads as an empty string, so the comparison still works instead of failing
  // on an empty optional.
  return payload ? std::string(*payload) : "";
}

class ExternalFileHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name makes the path unique to each test.
    path_ = ::testing::TempDir() + "/external_file_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    content_.resize(10000);
    // Cycling through the letters makes regions distinguishable by content. For example, byte 5000
    // is 'a' + 5000 % 26 = 'i'.
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = 'a' + i % 26;
    WriteFile(path_, content_);
  }
  void TearDown() override { std::remove(path_.c_str()); }

  static void WriteFile(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }

  std::string path_;
  std::string content_;
};

TEST_F(ExternalFileHandlerTest, InlineContentAndPath) {
  optarin::ExternalFile inline_file;
  inline_file.set_file_content("bytes");
  inline_file.set_file_name("/does/not/matter");  // content wins
  auto handler = ExternalFileHandler::CreateFromExternalFile(&inline_file);
  ASSERT_TRUE(handler.ok()) << handler.status();
  EXPECT_EQ((*handler)->GetFileContent(), "bytes");

  optarin::ExternalFile by_path;
  by_path.set_file_name(path_);
  handler = ExternalFileHandler::CreateFromExternalFile(&by_path);
  ASSERT_TRUE(handler.ok()) << handler.status();
  EXPECT_EQ((*handler)->GetFileContent(), content_);
}

TEST_F(ExternalFileHandlerTest, DescriptorRegions) {
  const int fd = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct Case {
    int64_t offset, length;
    std::string expected;
  };
  // A length of 0 means the rest of the file from the offset. The last case reads exactly the
  // final byte.
  for (const Case& c : std::vector<Case>{
           {0, 0, content_},  // the whole file
           {5000, 0, content_.substr(5000)},
           // Not page aligned: mapped from the page below, read from 5000.
           {5000, 7, content_.substr(5000, 7)},
           {9999, 1, content_.substr(9999)},
       }) {
    SCOPED_TRACE(c.offset);
    optarin::ExternalFile file;
    file.mutable_file_descriptor_meta()->set_fd(fd);
    file.mutable_file_descriptor_meta()->set_offset(c.offset);
    file.mutable_file_descriptor_meta()->set_length(c.length);
    auto handler = ExternalFileHandler::CreateFromExternalFile(&file);
    ASSERT_TRUE(handler.ok()) << handler.status();
    EXPECT_EQ((*handler)->GetFileContent(), c.expected);
  }
  // The caller's descriptor stays open.
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  close(fd);
}

TEST_F(ExternalFileHandlerTest, Failures) {
  const int fd = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::string empty_path = path_ + "_empty";
  WriteFile(empty_path, "");
  // A pipe has no size that lseek can report, so it exercises the size check with a valid
  // descriptor.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);

  struct Case {
    std::string name;
    optarin::ExternalFile file;
    absl::StatusCode code;
    std::string message;
    std::string payload;
  };
  auto with_fd = [](int fd, int64_t offset, int64_t length) {
    optarin::ExternalFile file;
    file.mutable_file_descriptor_meta()->set_fd(fd);
    file.mutable_file_descriptor_meta()->set_offset(offset);
    file.mutable_file_descriptor_meta()->set_length(length);
    return file;
  };
  auto with_path = [](const std::string& path) {
    optarin::ExternalFile file;
    file.set_file_name(path);
    return file;
  };
  // Payloads are the decimal support kinds: 100 for file not found, 102 for a read error, 2 for an
  // invalid argument. For "past end", 9000 + 1001 = 10001 is larger than 10000. "offset at end"
  // fails because offset 10000 equals the file length.
  std::vector<Case> cases = {
      {"missing path", with_path("/nonexistent/model.tflite"),
       absl::StatusCode::kNotFound,
       "Unable to open file at /nonexistent/model.tflite", "100"},
      {"empty file", with_path(empty_path), absl::StatusCode::kUnknown,
       "Unable to get file size, errno=", "102"},
      {"pipe", with_fd(pipe_fds[0], 0, 0), absl::StatusCode::kUnknown,
       "Unable to get file size, errno=", "102"},
      {"no source", optarin::ExternalFile(),
       absl::StatusCode::kInvalidArgument,
       "ExternalFile must specify at least one of 'file_content', "
       "'file_name' or 'file_descriptor_meta'.",
       "2"},
      {"negative fd", with_fd(-3, 0, 0), absl::StatusCode::kInvalidArgument,
       "Provided file descriptor is invalid: -3 < 0", "2"},
      {"offset at end", with_fd(fd, 10000, 0),
       absl::StatusCode::kInvalidArgument,
       "Provided file offset (10000) exceeds or matches actual file length "
       "(10000)",
       "2"},
      {"past end", with_fd(fd, 9000, 1001), absl::StatusCode::kInvalidArgument,
       "Provided file length + offset (10001) exceeds actual file length "
       "(10000)",
       "2"},
      // A length near the 64-bit limit must not wrap the end check.
      {"huge length", with_fd(fd, 16, INT64_MAX),
       absl::StatusCode::kInvalidArgument, "exceeds actual file length", "2"},
      {"negative offset", with_fd(fd, -4096, 0),
       absl::StatusCode::kInvalidArgument, "must not be negative", "2"},
  };
  // Every case must fail during creation, before any bytes are read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = ExternalFileHandler::CreateFromExternalFile(&c.file);
    EXPECT_EQ(handler.status().code(), c.code);
    // Only a substring is matched, because some messages end with an errno that varies between
    // systems.
    EXPECT_THAT(std::string(handler.status().message()), HasSubstr(c.message));
    EXPECT_EQ(Payload(handler.status()), c.payload);
  }
  close(fd);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  std::remove(empty_path.c_str());
}

}  // namespace
}  // namespace tflite::task::core
