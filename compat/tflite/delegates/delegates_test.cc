/*
 * Tests the delegate file handling against files laid out in a fresh temporary directory. The
 * cases cover TrustedFile's checks on a path and its directory, loading a stable delegate library
 * through the descriptor of a checked file, and parsing a settings JSON file into TFLiteSettings.
 * The fixture leaves the directory writable by its owner only and gives each file a chosen mode,
 * so each case decides which checks pass. The delegate builds named by ADD_DELEGATE_PATH and
 * ADD_DELEGATE_ABI99_PATH are copied into the directory before use.
 */
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "compat/tflite/delegates/stable_delegate_loader.h"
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
    // realpath removes any symbolic link in the temporary path, so paths built from dir_ match the
    // real_path that TrustedFile reports.
    ASSERT_NE(realpath(templ.c_str(), resolved), nullptr);
    dir_ = resolved;
    // mkdtemp creates the directory with mode 0700; 0755 lets others read it while only the owner
    // can write.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }

  std::string Write(const std::string& name, const std::string& text,
                    mode_t mode = 0644) {
    const std::string path = dir_ + "/" + name;
    // The unnamed stream is flushed and closed at the end of the statement, before the mode is
    // set.
    std::ofstream(path) << text;
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  // A copy of the file at `from`, owner-writable only.
  std::string Copy(const std::string& from, const std::string& name) {
    std::ifstream in(from, std::ios::binary);
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << in.rdbuf();
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
  }

  std::string dir_;
};

TEST_F(DelegateFilesTest, TrustedFileChecksFileAndDirectory) {
  const std::string good = Write("good", "contents");
  const std::string link = dir_ + "/link";
  // The link points to good and must resolve to good's real path.
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  auto in_dir = [&](const std::string& name, mode_t mode) {
    EXPECT_EQ(mkdir((dir_ + "/" + name).c_str(), 0755), 0);
    const std::string file = dir_ + "/" + name + "/file";
    std::ofstream(file) << "x";
    EXPECT_EQ(chmod(file.c_str(), 0644), 0);
    // The file is written first and the directory's mode is set last, so the check finds a 0644
    // file under a directory that group or others can write.
    EXPECT_EQ(chmod((dir_ + "/" + name).c_str(), mode), 0);
    return file;
  };
  const std::string in_open_dir = in_dir("open", 0777);
  const std::string in_group_dir = in_dir("group_dir", 0775);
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
           {in_open_dir, "is writable by group or others"},
           {in_group_dir, "is writable by group or others"},
           {dir_ + "/missing", "No such file"},
       }) {
    SCOPED_TRACE(c.path);
    absl::StatusOr<TrustedFile> file = TrustedFile::Open(c.path);
    if (c.error == nullptr) {
      ASSERT_TRUE(file.ok()) << file.status();
      // The file and the link both report good as their real path and read its contents.
      EXPECT_EQ(file->real_path(), good);
      EXPECT_EQ(file->ReadAll().value_or(""), "contents");
    } else {
      ASSERT_FALSE(file.ok());
      // Each refusal names the path it was given as well as the cause.
      EXPECT_THAT(file.status().message(), HasSubstr(c.path));
      EXPECT_THAT(file.status().message(), HasSubstr(c.error));
    }
  }
}

// The library loaded is the file that was checked, through its descriptor:
// not what its path names afterwards, nor a library loaded earlier through a
// descriptor of the same number.
TEST_F(DelegateFilesTest, LoadsTheCheckedFileThroughItsDescriptor) {
  const std::string path = Copy(ADD_DELEGATE_PATH, "delegate.so");
  {
    absl::StatusOr<TrustedFile> file = TrustedFile::Open(path);
    ASSERT_TRUE(file.ok()) << file.status();
    const std::string other = Copy(ADD_DELEGATE_ABI99_PATH, "other.so");
    // The checked path now names the ABI-99 build, but the load goes through the descriptor held
    // open, so the original build with the expected ABI version is the one loaded.
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    auto library = LoadDelegateFromTrustedFile(*file);
    ASSERT_TRUE(library.ok()) << library.status();
    EXPECT_EQ((*library)->descriptor().abi_version,
              ORV_STABLE_DELEGATE_ABI_VERSION);
  }
  // The library above is released and its descriptor closed; the next file
  // may get the same number.
  for (int i = 0; i < 2; ++i) {
    // Each pass loads the path, which now names the ABI-99 build and must be refused with that
    // version, then a fresh copy of the original, which must load. Descriptor numbers freed by one
    // load may be given to the next, and each load must still report the file it opened.
    auto replaced = LoadDelegateFromSharedLibrary(path);
    ASSERT_FALSE(replaced.ok());
    EXPECT_THAT(replaced.status().message(), HasSubstr("ABI version is 99"));
    auto original = LoadDelegateFromSharedLibrary(
        Copy(ADD_DELEGATE_PATH, absl::StrCat("again", i, ".so")));
    ASSERT_TRUE(original.ok()) << original.status();
  }
}

TEST_F(DelegateFilesTest, ParsesSettingsJson) {
  TfLiteSettingsJsonParser parser;
  // The file sets three tables; cpu_settings, which it leaves out, must come back null.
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
  // An empty object is valid, and a table it leaves out reads as null.
  settings = parser.Parse(Write("empty.json", "{}"));
  ASSERT_NE(settings, nullptr) << parser.error();
  EXPECT_EQ(settings->stable_delegate_loader_settings(), nullptr);
}

}  // namespace
}  // namespace tflite::delegates::utils
