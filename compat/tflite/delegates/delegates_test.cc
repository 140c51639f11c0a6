#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "compat/tflite/delegates/tflite_settings_json_parser.h"
#include "compat/tflite/delegates/trusted_file.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tflite::delegates::utils {
namespace {

using ::testing::HasSubstr;

// A directory only this user can write, with files of chosen modes.
class DelegateFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = testing::TempDir() + "/trusted_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(templ.c_str(), resolved), nullptr);
    dir_ = resolved;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }

  std::string Write(const std::string& name, const std::string& text,
                    mode_t mode = 0644) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  std::string dir_;
};

TEST_F(DelegateFilesTest, TrustedFileChecksFileAndDirectory) {
  const std::string good = Write("good", "contents");
  const std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkdir((dir_ + "/open").c_str(), 0755), 0);
  const std::string in_open_dir = dir_ + "/open/file";
  std::ofstream(in_open_dir) << "x";
  ASSERT_EQ(chmod(in_open_dir.c_str(), 0644), 0);
  ASSERT_EQ(chmod((dir_ + "/open").c_str(), 0777), 0);
  struct Case {
    std::string path;
    const char* error;  // null: accepted
  };
  for (const Case& c : std::vector<Case>{
           {good, nullptr},
           {link, nullptr},
           {Write("group", "x", 0664), "writable by group or others"},
           {Write("others", "x", 0646), "writable by group or others"},
           {dir_, "not a regular file"},
           {in_open_dir, "is writable by others"},
           {dir_ + "/missing", "No such file"},
       }) {
    SCOPED_TRACE(c.path);
    absl::StatusOr<TrustedFile> file = TrustedFile::Open(c.path);
    if (c.error == nullptr) {
      ASSERT_TRUE(file.ok()) << file.status();
      EXPECT_EQ(file->real_path(), good);
      EXPECT_EQ(file->ReadAll().value_or(""), "contents");
    } else {
      ASSERT_FALSE(file.ok());
      EXPECT_THAT(file.status().message(), HasSubstr(c.path));
      EXPECT_THAT(file.status().message(), HasSubstr(c.error));
    }
  }
}

TEST_F(DelegateFilesTest, ParsesSettingsJson) {
  TfLiteSettingsJsonParser parser;
  const TFLiteSettings* settings = parser.Parse(Write("settings.json", R"({
    "delegate": "XNNPACK",
    "xnnpack_settings": { "num_threads": 3 },
    "stable_delegate_loader_settings": {
      "delegate_path": "/opt/delegate.so",
      "delegate_name": "mine"
    }
  })"));
  ASSERT_NE(settings, nullptr) << parser.error();
  EXPECT_EQ(settings->delegate(), Delegate_XNNPACK);
  EXPECT_EQ(settings->xnnpack_settings()->num_threads(), 3);
  EXPECT_EQ(settings->stable_delegate_loader_settings()->delegate_path()->str(),
            "/opt/delegate.so");
  EXPECT_EQ(settings->cpu_settings(), nullptr);

  // The parser is reusable after a failure.
  for (const char* bad :
       {"{ \"no_such_field\": 1 }", "{ \"delegate\": ", "not json"}) {
    SCOPED_TRACE(bad);
    const std::string path = Write("bad.json", bad);
    EXPECT_EQ(parser.Parse(path), nullptr);
    EXPECT_THAT(parser.error(), HasSubstr(path));
  }
  settings = parser.Parse(Write("empty.json", "{}"));
  ASSERT_NE(settings, nullptr) << parser.error();
  EXPECT_EQ(settings->stable_delegate_loader_settings(), nullptr);
}

}  // namespace
}  // namespace tflite::delegates::utils
